// The serial of the certificate a TLS peer presented, in hex as openssl prints it.
#pragma once

#include <string>

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace gw::test {

/// Empty when the peer of `ssl` presented none.
inline std::string PeerSerial(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) {
        return {};
    }
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string serial = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(cert);
    return serial;
}

}  // namespace gw::test
