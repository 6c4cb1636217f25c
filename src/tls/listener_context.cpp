// The listener's TLS context: its certificate chain and key, TLS 1.2 and 1.3, ALPN http/1.1.
#include "tls/listener_context.hpp"

#include <array>
#include <exception>

#include <openssl/ssl.h>

namespace gw::tls {
namespace {

// ALPN's wire form of the one protocol: a length byte, then the name.
constexpr std::array<unsigned char, 9> alpnHttp11 = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Selects http/1.1 from what the client offers; without it the handshake fails with the
// no_application_protocol alert (RFC 7301, 3.2).
int selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void* /*arg*/) {
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, alpnHttp11.data(), alpnHttp11.size(), in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<Loaded> LoadListenerContext(const File& certFile, const File& keyFile) {
    std::shared_ptr<boost::asio::ssl::context> ctx;
    try {
        ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    } catch (...) {
        return Err("TLS: no server context: " + FromException(std::current_exception()).Error());
    }
    SSL_CTX* h = ctx->native_handle();
    SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION);
    SSL_CTX_set_options(
        h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_clear_options(h, SSL_OP_NO_TICKET);  // resumption by session tickets
    // Tickets are stateless: the client brings its session back, so the server keeps none.
    // OpenSSL's server cache would hold every session made (two per TLS 1.3 connection, a
    // few KiB each, for five minutes) and sweep the whole cache under the context's lock
    // every 255 handshakes.
    SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
    // One TLS 1.3 ticket per connection (OpenSSL sends two): a client resumes one
    // connection with it, and each further connection it opens brings it a ticket of its
    // own. Each ticket costs a session copy, its encoding and encryption.
    SSL_CTX_set_num_tickets(h, 1);
    // An idle connection gives its read and write buffers (some 34 KiB) back. The chain
    // sent is the file's, as it is: OpenSSL would otherwise try to build one from the
    // context's (empty) store on every handshake when the file holds the leaf alone.
    SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
    SSL_CTX_set_alpn_select_cb(h, selectProtocol, nullptr);
    auto warning = UseCertificateAndKey(h, certFile, keyFile);
    if (!warning) {
        return warning.error();
    }
    return Loaded{std::move(ctx), std::move(*warning)};
}

}  // namespace gw::tls
