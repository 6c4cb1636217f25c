// The upgrade request's headers that a connection's calls carry to the backend as metadata.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "commons/http/exchange.hpp"
#include "commons/metadata.hpp"

namespace gw::server {

/// The metadata of `names` (lower case, forwardable) taken from `request`, in
/// the order of `names`: each header the request carries under that name (in
/// any letter case) under its lower-case name, a header given several times as
/// its values joined by ", " ("; " for cookie). "x-forwarded-for" gets `peer`
/// appended as a proxy appends itself ("a, b, peer"; the peer alone when the
/// request had none). A value that cannot travel as metadata (a control
/// character, a byte above 0x7E) is left out rather than have the backend
/// reset every call. Null when nothing is forwarded.
std::shared_ptr<const Metadata> ForwardedHeaders(const http::Request& request,
                                                 const std::vector<std::string>& names,
                                                 const boost::asio::ip::address& peer);

}  // namespace gw::server
