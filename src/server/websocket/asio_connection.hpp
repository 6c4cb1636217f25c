// The Connection over a TCP socket or a TLS stream: RFC 6455 server-side framing.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "server/websocket/connection.hpp"
#include "tls/stream.hpp"

namespace gw::server::websocket {

/// Wraps an upgraded TCP connection (the handshake is done). The socket's
/// executor is the connection's strand. `readBufferSize` is the chunk in
/// which frames are read; the buffer is borrowed only while bytes are read.
/// `holder` is kept until the connection is gone, its socket closed (the
/// server counts its connections with it). `local` and `remote`, when known
/// (a port other than 0), spare asking the socket for its two ends.
ConnectionPtr NewConnection(net::ip::tcp::socket socket, std::size_t readBufferSize,
                            std::shared_ptr<void> holder = {},
                            const net::ip::tcp::endpoint& local = {},
                            const net::ip::tcp::endpoint& remote = {});

/// The same over a TLS stream, whose handshake is done: frames are read and
/// written through its session.
ConnectionPtr NewConnection(tls::Stream stream, std::size_t readBufferSize,
                            std::shared_ptr<void> holder = {},
                            const net::ip::tcp::endpoint& local = {},
                            const net::ip::tcp::endpoint& remote = {});

}  // namespace gw::server::websocket
