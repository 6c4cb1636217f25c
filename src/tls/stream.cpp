// A TLS session on a socket's descriptor: OpenSSL's non-blocking steps, their failures as error
// codes.
#include "tls/stream.hpp"

#include <cerrno>
#include <climits>
#include <new>

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "tls/certificates.hpp"

namespace gw::tls {

Result<std::unique_ptr<Session>> Session::make(net::ssl::context& ctx, tcp::socket& socket,
                                               bool accepting) {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        return Err("TLS: " + ec.message());
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx.native_handle());
    if (ssl == nullptr) {
        return Err("TLS: no session: " + OpenSslReason());
    }
    // Owned from here, freed by the session's destructor on any failure below.
    std::unique_ptr<Session> session(new (std::nothrow) Session(ssl));
    if (!session) {
        SSL_free(ssl);
        return Err("TLS: no session: out of memory");
    }
    if (SSL_set_fd(ssl, socket.native_handle()) != 1) {
        return Err("TLS: no session: " + OpenSslReason());
    }
    // A write cut short by a full socket goes on from another address with the same bytes
    // (the WebSocket writer's frames are on the coroutine's frame, Beast's in its buffers).
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
    if (accepting) {
        SSL_set_accept_state(ssl);
    } else {
        SSL_set_connect_state(ssl);
    }
    return session;
}

Result<std::unique_ptr<Session>> Session::Accepting(net::ssl::context& ctx, tcp::socket& socket) {
    return make(ctx, socket, true);
}

Result<std::unique_ptr<Session>> Session::Connecting(net::ssl::context& ctx, tcp::socket& socket) {
    return make(ctx, socket, false);
}

Session::~Session() {
    SSL_free(ssl_);
}

error_code Session::failure(int ret) {
    const int saved = errno;
    const int e = SSL_get_error(ssl_, ret);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            want_ = Want::Read;
            return net::error::would_block;
        case SSL_ERROR_WANT_WRITE:
            want_ = Want::Write;
            return net::error::would_block;
        case SSL_ERROR_ZERO_RETURN:
            return net::error::eof;
        case SSL_ERROR_SYSCALL: {
            const unsigned long queued = ERR_get_error();
            ERR_clear_error();
            if (queued != 0) {
                return {static_cast<int>(queued), net::error::get_ssl_category()};
            }
            if (saved != 0 && saved != EAGAIN) {
                return {saved, boost::system::system_category()};
            }
            return net::error::eof;
        }
        default: {
            const unsigned long queued = ERR_peek_last_error();
            ERR_clear_error();
            // The peer's TCP stream ended without close_notify: browsers do so, and the
            // framing above (HTTP's lengths, WebSocket's frames) tells a cut-off message.
            if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                return net::error::eof;
            }
            if (queued == 0) {
                return net::error::connection_aborted;
            }
            return {static_cast<int>(queued), net::error::get_ssl_category()};
        }
    }
}

void Session::Handshake(error_code& ec) {
    const int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        ec.clear();
        return;
    }
    ec = failure(ret);
}

std::size_t Session::Read(void* data, std::size_t size, error_code& ec) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, data, size, &n) == 1) {
        ec.clear();
        return n;
    }
    ec = failure(0);
    return 0;
}

std::size_t Session::Write(const void* data, std::size_t size, error_code& ec) {
    std::size_t n = 0;
    if (size == 0) {
        ec.clear();
        return 0;
    }
    if (SSL_write_ex(ssl_, data, size, &n) == 1) {
        ec.clear();
        return n;
    }
    ec = failure(0);
    return 0;
}

void Session::Shutdown() {
    if (shutdownSent_ || !SSL_is_init_finished(ssl_)) {
        return;
    }
    shutdownSent_ = true;
    // 0: sent (the peer's is not awaited); a full socket or a broken session: no
    // close_notify, the TCP close still follows.
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
}

bool Session::Pending() const noexcept {
    // Decrypted bytes only: with read-ahead off (the default) OpenSSL reads a record at a
    // time, and a record it has part of needs the socket.
    return SSL_pending(ssl_) > 0;
}

}  // namespace gw::tls
