// The listener's TLS context: its certificate chain and key, TLS 1.2 and 1.3, ALPN http/1.1.
#pragma once

#include "commons/err.hpp"
#include "tls/certificates.hpp"

namespace gw::tls {

/// The protocol the listener selects by ALPN: the only one it speaks.
inline constexpr std::string_view ListenerProtocol = "http/1.1";

/// A server context from `certFile` (PEM: the leaf, then any intermediates) and `keyFile`
/// (its PEM private key). TLS 1.2 and 1.3 only, with OpenSSL's default cipher list; ALPN
/// selects http/1.1, and a client that offers ALPN without http/1.1 is refused with the
/// no_application_protocol alert (it would speak a protocol the listener does not); a
/// client offering no ALPN is served. Session tickets are on (one per TLS 1.3 connection)
/// and are the only resumption: the server keeps no session cache. The chain sent is the
/// file's as it is; the buffers of an idle connection are released. Fails with a text naming the
/// file and what is wrong; a chain out of its validity period loads, with Loaded::Warning saying
/// so.
///
/// @par Thread Safety
/// Loading touches nothing shared. The context is safe to use from many threads at once
/// for new streams (OpenSSL's SSL_CTX is reference-counted and locked internally).
Result<Loaded> LoadListenerContext(const File& certFile, const File& keyFile);

}  // namespace gw::tls
