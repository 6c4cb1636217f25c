// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace gw::test {

/// A port the system chose for a listener that is closed again before this
/// returns: free a moment ago, for a server a test is about to start, or for
/// an address where nobody answers.
inline std::uint16_t freePort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(
        ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace gw::test
