// Test that header file is self-contained.
#include "commons/http/plain_text.hpp"

#include <string>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

namespace gw::http {
namespace {

namespace bhttp = boost::beast::http;

// Sets one field before the call and one after it, to show that PlainText keeps what is there and
// adds its own two behind it.
TEST(PlainText, StatusTypeNosniffAndBodyAfterTheFieldsAlreadySet) {
    Response res;
    res.set(bhttp::field::server, "x");
    PlainText(res, bhttp::status::service_unavailable, "down\n");
    res.set(bhttp::field::cache_control, "no-store");
    EXPECT_EQ(res.result(), bhttp::status::service_unavailable);
    EXPECT_EQ(res.body(), "down\n");
    std::string fields;
    // Beast walks the fields in the order they were added, so the joined text also catches a field
    // that is extra, missing or moved.
    for (const auto& f : res) {
        fields += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    }
    EXPECT_EQ(fields,
              "Server: x\n"
              "Content-Type: text/plain; charset=utf-8\n"
              "X-Content-Type-Options: nosniff\n"
              "Cache-Control: no-store\n");
}

}  // namespace
}  // namespace gw::http
