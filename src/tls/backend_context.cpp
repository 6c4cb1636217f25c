// The backend's TLS context and the checks of one connection to it.
#include "tls/backend_context.hpp"

#include <array>
#include <exception>
#include <string>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace gw::tls {
namespace {

// ALPN's wire form of h2: a length byte, then the name.
constexpr std::array<unsigned char, 3> alpnH2 = {2, 'h', '2'};
constexpr std::string_view h2 = "h2";

// The roots the peer's chain must end in: those of CaFile, else the system's.
Result<void> trustRoots(SSL_CTX* ctx, const File& caFile) {
    if (caFile.Path.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            return Err("TLS: the system's trusted roots cannot be loaded: " + OpenSslReason());
        }
        return Ok();
    }
    auto roots = ReadCertificates(caFile);
    if (!roots) {
        return roots.error();
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const Certificate& root : *roots) {
        if (X509_STORE_add_cert(store, root.get()) != 1) {
            return Err(caFile.Setting + " \"" + caFile.Path +
                       "\": a certificate is refused: " + OpenSslReason());
        }
    }
    return Ok();
}

// The SSL's flag that its server asked for a client certificate (ex_data: a non-null
// pointer), set by certificateRequested.
int requestedIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Called in the handshake of a context without a client certificate when the server
// asks for one: notes it and sends none.
int certificateRequested(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
    static char requested = 1;
    SSL_set_ex_data(ssl, requestedIndex(), &requested);
    return 0;
}

}  // namespace

bool ClientCertificateRequested(SSL* ssl) {
    return SSL_get_ex_data(ssl, requestedIndex()) != nullptr;
}

Result<Loaded> LoadBackendContext(const BackendFiles& files) {
    const bool cert = !files.CertFile.Path.empty();
    const bool key = !files.KeyFile.Path.empty();
    if (cert != key) {
        const File& missing = cert ? files.KeyFile : files.CertFile;
        const File& given = cert ? files.CertFile : files.KeyFile;
        return Err(missing.Setting + " is not set, but " + given.Setting +
                   " is: a client certificate needs both");
    }
    std::shared_ptr<boost::asio::ssl::context> ctx;
    try {
        ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    } catch (...) {
        return Err("TLS: no client context: " + FromException(std::current_exception()).Error());
    }
    SSL_CTX* h = ctx->native_handle();
    SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION);
    SSL_CTX_set_options(h, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(h, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
    // Returns 0 on success, unlike the rest of OpenSSL.
    if (SSL_CTX_set_alpn_protos(h, alpnH2.data(), alpnH2.size()) != 0) {
        return Err("TLS: ALPN h2 cannot be offered: " + OpenSslReason());
    }
    if (auto roots = trustRoots(h, files.CaFile); !roots) {
        return roots.error();
    }
    std::string warning;
    if (cert) {
        auto used = UseCertificateAndKey(h, files.CertFile, files.KeyFile);
        if (!used) {
            return used.error();
        }
        warning = std::move(*used);
    } else {
        (void)requestedIndex();  // made now, before any handshake on the io threads
        SSL_CTX_set_client_cert_cb(h, certificateRequested);
    }
    return Loaded{std::move(ctx), std::move(warning)};
}

Result<void> PrepareForHost(SSL* ssl, std::string_view host) {
    if (host.empty()) {
        return Err("TLS: the backend's host name is empty");
    }
    const std::string name(host);
    boost::system::error_code notIp;
    (void)boost::asio::ip::make_address(name, notIp);
    if (!notIp) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
            return Err("TLS: the backend's address " + name + " is refused: " + OpenSslReason());
        }
        return Ok();
    }
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        return Err("TLS: the backend's host name " + name + " is refused: " + OpenSslReason());
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) {
        return Err("TLS: the backend's host name " + name + " is refused: " + OpenSslReason());
    }
    return Ok();
}

std::string VerifyFailureText(long result) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

Result<void> CheckHandshake(SSL* ssl, const boost::system::error_code& ec) {
    if (ec) {
        const long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            return Err(VerifyFailureText(verified));
        }
        return Err("TLS handshake failed: " + ec.message());
    }
    const unsigned char* selected = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl, &selected, &length);
    if (length == 0) {
        return Err("TLS: the backend selected no protocol by ALPN, where h2 is needed");
    }
    // ALPN names are bytes; h2's are ASCII.
    const std::string_view protocol(reinterpret_cast<const char*>(selected), length);
    if (protocol != h2) {
        return Err("TLS: the backend selected " + std::string(protocol) +
                   " by ALPN, where h2 is needed");
    }
    return Ok();
}

}  // namespace gw::tls
