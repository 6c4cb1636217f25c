// Call metadata: the names that may travel to the backend, safe values, and the grpc-timeout text.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/err.hpp"

namespace gw {

/// Metadata of one backend call: (name, value) pairs in sending order, names
/// in lower case, each name at most once.
using Metadata = std::vector<std::pair<std::string, std::string>>;

}  // namespace gw

namespace gw::metadata {

/// The most metadata (the sum of every name's and value's length) a call may
/// carry: well within the header block a backend accepts (gRPC servers take
/// 8 KiB to 16 KiB of headers in all, the call's own included).
inline constexpr std::size_t MaxMetadataBytes = 8 * 1024;

/// `name` in lower case when it may be sent as call metadata, else an Err
/// whose text says why it never can be: an HTTP/2 pseudo-header (":path"), a
/// connection-specific header (connection, keep-alive, proxy-connection,
/// transfer-encoding, upgrade, te, host), content-type and user-agent (the
/// gateway's own), a name beginning "grpc-" (gRPC's reserved names) or ending
/// "-bin" (binary metadata), and anything but a gRPC metadata name: one or
/// more of the letters a-z (either case), digits, '-', '_' and '.'. That is
/// narrower than an HTTP header name token, whose other characters ('!', '#',
/// '~', ...) gRPC servers refuse.
Result<std::string> ForwardableName(std::string_view name);

/// `names` (a setting's list) as ForwardableName gives them, in order and each
/// once; fails with the first that cannot be forwarded, its text naming the
/// setting and the name: `gRpc.ForwardHeaders: "Host" cannot be forwarded: ...`.
Result<std::vector<std::string>> ForwardableNames(std::string_view setting,
                                                  const std::vector<std::string>& names);

/// Whether `value` may be sent as a metadata value: printable ASCII and the
/// space (0x20 to 0x7E), neither beginning nor ending with a space; empty is
/// allowed. That is what gRPC allows in a text value; HTTP/2 itself refuses
/// NUL, CR, LF and a value with blanks at either end, and a peer that meets
/// one resets the stream. Tab, DEL, other control characters and bytes of
/// 0x80 and above (obs-text, UTF-8) are refused: gRPC servers differ in what
/// they do with them.
bool ValidValue(std::string_view value);

/// The grpc-timeout header value for `timeout`: at most 8 digits and a unit,
/// in milliseconds while they fit ("1500m"), else in the first of seconds,
/// minutes and hours that holds it rounded up ("100001S"): a deadline is
/// never moved earlier, nor sent as 0 (zero or less gives "1n", already
/// over). Beyond 99999999 hours it is that.
std::string TimeoutText(std::chrono::milliseconds timeout);

}  // namespace gw::metadata
