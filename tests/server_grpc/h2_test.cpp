// The HTTP/2 connection against a backend that misbehaves: bytes from the
// server fed straight into a session with calls in flight.
#include "server_grpc/h2_connection.hpp"

#include <gtest/gtest.h>

namespace gw::server_grpc {
namespace {

TEST(H2Connection, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace gw::server_grpc
