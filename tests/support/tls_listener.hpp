// A listener TLS context with a self-signed ECDSA P-256 certificate made in the process
// (OpenSSL's API; no key is ever written but to a temporary directory), and a plain OpenSSL
// client context for it: for the fuzz target and the handshake micro-benchmark.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "support/temp_dir.hpp"
#include "tls/listener_context.hpp"

namespace gw::test {

namespace detail {

// The PEM text of what `write` puts into a memory BIO.
template <class Write>
std::string pemOf(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get()) != 1) {
        return {};
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(n)};
}

}  // namespace detail

/// A certificate for 127.0.0.1, valid for a day, and its key, both PEM; empty on failure.
struct SelfSigned {
    std::string CertPem;
    std::string KeyPem;
};

inline SelfSigned MakeSelfSigned() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        return {};
    }
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return {};
    }
    return {detail::pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
            detail::pemOf([&](BIO* b) {
                return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                nullptr);
            })};
}

/// The listener's own context (tls::LoadListenerContext) with a fresh self-signed pair, or
/// null when it cannot be made.
inline std::shared_ptr<boost::asio::ssl::context> SelfSignedListenerContext() {
    const SelfSigned pair = MakeSelfSigned();
    if (pair.CertPem.empty() || pair.KeyPem.empty()) {
        return nullptr;
    }
    const TempDir dir;
    auto loaded = tls::LoadListenerContext({"server.CertFile", dir.Write("cert.pem", pair.CertPem)},
                                           {"server.KeyFile", dir.Write("key.pem", pair.KeyPem)});
    return loaded ? loaded->Context : nullptr;
}

/// A client context as a browser's, for a handshake with that listener: TLS 1.2 and 1.3,
/// ALPN http/1.1, the certificate not verified, no session kept (each handshake a full one).
inline std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ClientContext() {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (ctx) {
        static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    }
    return ctx;
}

}  // namespace gw::test
