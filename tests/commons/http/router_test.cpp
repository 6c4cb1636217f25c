// The router matches exact paths only.
#include "commons/http/router.hpp"

#include <gtest/gtest.h>

namespace gw::http {
namespace {

TEST(Router, ExactPaths) {
    Router router;
    router.Handle("/a", [](Exchange&) -> net::awaitable<void> { co_return; });
    EXPECT_NE(router.find("/a"), nullptr);
    for (std::string_view miss : {"/", "/a/", "/A", "a", "/ab", ""}) {
        EXPECT_EQ(router.find(miss), nullptr) << miss;
    }
}

}  // namespace
}  // namespace gw::http
