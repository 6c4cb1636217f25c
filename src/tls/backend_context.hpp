// The backend's TLS context and the checks of one connection to it: the peer verified
// against trusted roots for the backend's host name, an optional client certificate, ALPN h2.
#pragma once

#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>

#include "commons/err.hpp"
#include "tls/certificates.hpp"

namespace gw::tls {

/// The backend side's files. An empty CaFile path trusts the system's roots; CertFile and
/// KeyFile, both set or both empty, are the client certificate for mutual TLS.
struct BackendFiles {
    File CaFile;
    File CertFile;
    File KeyFile;
};

/// A client context: TLS 1.2 and 1.3, the peer's certificate verified against the roots in
/// CaFile (else the system's, SSL_CTX_set_default_verify_paths), the client certificate
/// when given, ALPN h2, idle buffers released. Fails with a text naming the file and what
/// is wrong; a client certificate out of its validity period loads, with a warning.
///
/// @par Thread Safety
/// As LoadListenerContext's: the context serves new streams on many threads at once.
Result<Loaded> LoadBackendContext(const BackendFiles& files);

/// Prepares one stream's SSL, before its handshake, for the backend `host`: the host of
/// gRpc.Addr, or gRpc.ServerName when that is set. A name goes out as SNI and the peer's
/// certificate must be valid for it (wildcards for one whole label only); an IP address is
/// not sent (SNI carries names only) and must be one of the certificate's IP addresses.
/// Fails on an empty host or when OpenSSL refuses it.
Result<void> PrepareForHost(SSL* ssl, std::string_view host);

/// The outcome of a stream's handshake with the backend: its failure as a text for the log
/// ("certificate verify failed: <reason>" when the peer's certificate did not verify, else
/// "TLS handshake failed: <reason>"), or, after a handshake that succeeded, the failure of
/// a backend that did not select h2.
Result<void> CheckHandshake(SSL* ssl, const boost::system::error_code& ec);

/// Whether the backend asked for a client certificate in the handshake on `ssl`, of a
/// context without one (mutual TLS, CertFile not set). A TLS 1.3 server refuses the
/// missing certificate after the client's handshake has ended, often by closing without a
/// word: this says why.
bool ClientCertificateRequested(SSL* ssl);

/// The text for a failed verification: "certificate verify failed: " and OpenSSL's text of
/// the X509_V_ERR_* `result` (SSL_get_verify_result).
std::string VerifyFailureText(long result);

}  // namespace gw::tls
