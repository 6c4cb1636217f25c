// Certificates and private keys read from PEM files into OpenSSL contexts, with texts that
// name the file and say what is wrong with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>

#include "commons/err.hpp"

namespace gw::tls {

/// A file one setting names: the setting for the texts ("server.CertFile"), and the path.
struct File {
    std::string Setting;
    std::string Path;
};

/// A context ready for use and what its loading has to tell the operator.
struct Loaded {
    std::shared_ptr<boost::asio::ssl::context> Context;
    std::string Warning;  // empty, or a line to log: a certificate outside its validity period
};

struct FreeCertificate {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};

struct FreeKey {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

using Certificate = std::unique_ptr<X509, FreeCertificate>;
using PrivateKey = std::unique_ptr<EVP_PKEY, FreeKey>;

/// The certificates of a PEM file in the file's order: a chain (the leaf first, then its
/// intermediates) or a bundle of trusted roots. Fails when the file is missing or cannot be
/// read, holds no certificate, or holds one that does not decode.
Result<std::vector<Certificate>> ReadCertificates(const File& file);

/// The private key of a PEM file (any of OpenSSL's key types; one protected by a passphrase
/// is refused, never prompted for). Fails as ReadCertificates does.
Result<PrivateKey> ReadPrivateKey(const File& file);

/// Empty, or the warning for the first certificate of `chain` that has expired or is not yet
/// valid. Such a chain still loads: its validity is the operator's to mend.
std::string ValidityWarning(const File& file, const std::vector<Certificate>& chain);

/// Puts the chain of `certFile` and the key of `keyFile` into `ctx`: the leaf, its
/// intermediates, the key. Fails when either file fails to read, the key does not match the
/// leaf, or OpenSSL refuses the pair (a key too weak for its security level). Returns the
/// ValidityWarning of the chain.
Result<std::string> UseCertificateAndKey(SSL_CTX* ctx, const File& certFile, const File& keyFile);

/// The reason of the newest error in this thread's OpenSSL error queue ("unknown" when it
/// is empty); the queue is emptied.
std::string OpenSslReason();

}  // namespace gw::tls
