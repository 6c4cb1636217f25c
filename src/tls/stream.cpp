// A TLS session on a socket: OpenSSL's non-blocking steps over a BIO that never raises SIGPIPE.
#include "tls/stream.hpp"

#include <cerrno>
#include <new>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "tls/certificates.hpp"

namespace gw::tls {
namespace {

// The descriptor a socket BIO of ours reads and writes: its session's.
int fdOf(BIO* bio) {
    return static_cast<const Session*>(BIO_get_data(bio))->Fd();
}

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has
// gone and so ends the process; this one sends with MSG_NOSIGNAL, as Asio does.
int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(fdOf(bio), data, size, MSG_NOSIGNAL);
        if (n >= 0) {
            *written = static_cast<std::size_t>(n);
            return 1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        }
        return 0;
    }
}

int socketRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(fdOf(bio), data, size, 0);
        if (n > 0) {
            *read = static_cast<std::size_t>(n);
            return 1;
        }
        if (n == 0) {
            errno = 0;  // the end of the stream, not a failure of the call
            return 0;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
        }
        return 0;
    }
}

long socketCtrl(BIO* /*bio*/, int cmd, long /*num*/, void* /*ptr*/) {
    // Writes are never buffered here; every other request is one it does not know.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// Made once, on first use (the listener's and the dial's first session); never freed.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gw socket");
        if (m != nullptr) {
            BIO_meth_set_write_ex(m, socketWrite);
            BIO_meth_set_read_ex(m, socketRead);
            BIO_meth_set_ctrl(m, socketCtrl);
        }
        return m;
    }();
    return method;
}

}  // namespace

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
    std::unique_ptr<Session> session(new (std::nothrow) Session(ssl, socket.native_handle()));
    if (!session) {
        SSL_free(ssl);
        return Err("TLS: no session: out of memory");
    }
    BIO_METHOD* method = socketMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        return Err("TLS: no session: " + OpenSslReason());
    }
    BIO_set_data(bio, session.get());
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // the SSL owns it from here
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
