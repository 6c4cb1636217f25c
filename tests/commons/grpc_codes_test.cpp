// The gRPC code names: each of the 17 codes as gRPC spells it, any other as its number.
#include "commons/grpc_codes.hpp"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(GrpcCodes, Names) {
    struct Row {
        int code;
        const char* name;
    };

    const Row rows[] = {
        {0, "OK"},        {1, "Canceled"},     {2, "Unknown"},          {4, "DeadlineExceeded"},
        {5, "NotFound"},  {14, "Unavailable"}, {16, "Unauthenticated"}, {17, "Code(17)"},
        {-1, "Code(-1)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(GrpcCodeName(row.code), row.name) << row.code;
    }
}

}  // namespace
}  // namespace gw
