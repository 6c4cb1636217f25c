// Unicode upper case and case-insensitive comparison of the loader's texts.
#include "commons/config/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::configurator {
namespace {

TEST(ToUpper, Table) {
    struct Row {
        std::string in;
        std::string out;
    };

    const std::vector<Row> rows = {
        {"", ""},
        {"Configurator_Server_Addr", "CONFIGURATOR_SERVER_ADDR"},
        {"GRpc_Pool_1_x", "GRPC_POOL_1_X"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // été -> ÉTÉ
        {"\xc3\x9f", "\xc3\x9f"},                    // ß has no one-letter upper case
        {"\xc3\xbf", "\xc5\xb8"},                    // ÿ -> Ÿ
        {"\xc4\xb1", "I"},                           // dotless i
        {"\xc5\x82\xc3\xb3"
         "d\xc5\xba",
         "\xc5\x81\xc3\x93"
         "D\xc5\xb9"},                                        // łódź -> ŁÓDŹ
        {"\xce\xb1\xcf\x82", "\xce\x91\xce\xa3"},             // ας -> ΑΣ
        {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",  // привет
         "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2"},
        {"\xd1\x91", "\xd0\x81"},          // ё -> Ё
        {"\xe1\xba\xa1", "\xe1\xba\xa0"},  // ạ -> Ạ
        {"\xef\xbd\x81", "\xef\xbc\xa1"},  // full-width a -> A
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // no case
        {"a\xffz", "A\xffZ"},              // invalid byte kept
        {"\xc0\xaf", "\xc0\xaf"},          // overlong form kept
        {"\xe2\x82", "\xe2\x82"},          // truncated sequence kept
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ToUpper(row.in), row.out) << row.in;
    }
}

TEST(EqualFold, IgnoresLetterCaseOnly) {
    EXPECT_TRUE(EqualFold("Addr", "ADDR"));
    EXPECT_TRUE(EqualFold("addr", "aDdR"));
    EXPECT_TRUE(EqualFold("\xc3\xa9", "\xc3\x89"));
    EXPECT_FALSE(EqualFold("Addr", "Add"));
    EXPECT_FALSE(EqualFold("a_b", "a-b"));
}

}  // namespace
}  // namespace gw::configurator
