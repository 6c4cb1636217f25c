// The protocol contract's error record: its wire form and its construction.
#include "protocol/hadler.hpp"

#include <gtest/gtest.h>

namespace gw::protocol {
namespace {

TEST(Error, WireForm) {
    struct Row {
        const char* name;
        Error e;
        const char* want;
    };

    json::Object status{{"code", std::int64_t{14}},
                        {"message", std::string("grpc: the connection is unavailable")}};
    const Row rows[] = {
        {"no data: no data member",
         {-32700, "bad", std::nullopt},
         R"({"code":-32700,"message":"bad"})"},
        {"with data",
         {-32000, "rpc error: code = Unavailable desc = grpc: the connection is unavailable",
          json::Value(status)},
         R"({"code":-32000,"message":"rpc error: code = Unavailable desc = grpc: the connection is unavailable","data":{"code":14,"message":"grpc: the connection is unavailable"}})"},
        {"escaping",
         {-32603, "a<b>c&d \"q\"\n", std::nullopt},
         R"({"code":-32603,"message":"a\u003cb\u003ec\u0026d \"q\"\n"})"},
        {"empty message kept", {0, "", std::nullopt}, R"({"code":0,"message":""})"},
        {"positive code", {42, "x", std::nullopt}, R"({"code":42,"message":"x"})"},
    };
    for (const auto& r : rows) {
        // Starting with text already in place shows that AppendError adds to the string and does
        // not replace it.
        std::string out = "prefix:";
        EXPECT_TRUE(AppendError(out, r.e)) << r.name;
        EXPECT_EQ(out, std::string("prefix:") + r.want) << r.name;
    }
}

TEST(Error, UnwritableDataAppendsNothing) {
    std::string out = "keep";
    // The raw value is JSON that breaks off after a colon. The record's code and message could be
    // written, so the check on out makes sure that no half-written record stays behind when the
    // data fails.
    Error e{-32000, "x", json::Value(json::Raw("{\"open\":"))};
    auto r = AppendError(out, e);
    ASSERT_FALSE(r);
    // The wording of the failure is left open; it only has to say something.
    EXPECT_NE(r.error().Error(), "");
    EXPECT_EQ(out, "keep");
}

TEST(Error, NewErrorTakesTheFailureText) {
    // The text of the Err becomes Message unchanged, without a prefix.
    Error e = NewError(-32603, Err("pool: no client"), json::Value(std::int64_t{3}));
    EXPECT_EQ(e.Code, -32603);
    EXPECT_EQ(e.Message, "pool: no client");
    EXPECT_EQ(e.Data, json::Value(std::int64_t{3}));
    // Leaving out the third argument gives a record without data, and an empty failure text stays
    // empty instead of getting a default.
    Error empty = NewError(-32700, Err(""));
    EXPECT_EQ(empty.Message, "");
    EXPECT_FALSE(empty.Data);
}

}  // namespace
}  // namespace gw::protocol
