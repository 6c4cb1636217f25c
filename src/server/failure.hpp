// The failure that ends a client's handling, and how such a failure is logged.
#pragma once

#include <exception>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

namespace gw::server {

/// A failure that ends the handling of a message and with it the client's
/// read loop: no handler for the protocol, no body, a failed message read.
/// It is caught where the connection is served and logged there once, with
/// the peer's address.
class EscapedFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Logs a failure that escaped a client's handling as the HTTP server logs
/// the failures of its handlers, with the peer's address; nothing when none.
void LogEscapedFailure(const boost::asio::ip::tcp::endpoint& peer, const std::exception_ptr& e);

}  // namespace gw::server
