// Bytes from a client into the listener's server-side TLS session (tls::Session of the
// listener's own context, a self-signed P-256 certificate made once) over a socketpair, in
// pieces: a ClientHello, a cut one, or whatever arrives instead. The first byte picks the
// piece size. Whatever arrives, nothing crashes, and once the client has gone the
// handshake ends with an error instead of waiting for the socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/tls_listener.hpp"
#include "tls/stream.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Made once: a key and a certificate per input would be most of the run.
net::ssl::context& listenerContext() {
    static const auto ctx = gw::test::SelfSignedListenerContext();
    if (!ctx) {
        std::abort();
    }
    return *ctx;
}

// Reads and drops whatever the server has written, so that its writes never fill the socket.
void drain(int fd) {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        return 0;
    }
    net::io_context io;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fds[0]);
    auto session = gw::tls::Session::Accepting(listenerContext(), socket);
    if (!session) {
        std::abort();
    }
    const std::size_t piece = size > 0 ? 1 + std::size_t{data[0]} * 16 : 1;
    boost::system::error_code ec = net::error::would_block;
    for (std::size_t at = size > 0 ? 1 : 0; at < size && ec == net::error::would_block;
         at += piece) {
        const std::size_t n = size - at < piece ? size - at : piece;
        if (::write(fds[1], data + at, n) != static_cast<ssize_t>(n)) {
            break;
        }
        (*session)->Handshake(ec);
        drain(fds[1]);
    }
    if (!ec) {
        // Garbage that made a whole handshake would be a client's Finished forged without
        // its keys.
        std::abort();
    }
    (void)(*session)->Pending();
    (*session)->Shutdown();
    ::close(fds[1]);
    if (ec == net::error::would_block) {
        (*session)->Handshake(ec);
        if (!ec || ec == net::error::would_block) {
            std::abort();
        }
    }
    return 0;
}
