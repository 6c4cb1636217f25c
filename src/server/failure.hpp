// How a failure that ends a client's handling is logged.
#pragma once

#include <exception>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace gw::server {

/// Logs a failure that ended a client's handling (no handler for the protocol,
/// no body, a failed message read, a handler that failed) as the HTTP server
/// logs the failures of its handlers, with the peer's address.
void LogEscapedFailure(const boost::asio::ip::tcp::endpoint& peer, std::string_view failure);

/// The same for an exception that escaped a coroutine; nothing when none.
void LogEscapedFailure(const boost::asio::ip::tcp::endpoint& peer, const std::exception_ptr& e);

}  // namespace gw::server
