// The origin allow-list: which handshake origins a server accepts.
#pragma once

#include <string>
#include <vector>

#include "commons/err.hpp"
#include "server/options.hpp"

namespace gw::server {

/// An origin hook accepting only handshakes whose "Origin" names one of
/// `allowed` ("https://app.example.com", "http://localhost:8080"; "*" may
/// stand for one whole subdomain label: "https://*.example.com"). Scheme, host
/// and port must match exactly, letter case ignored; a default port (80 for
/// http, 443 for https) counts as none. A handshake without an "Origin" is
/// refused. An empty list gives an empty hook (every origin accepted). Fails
/// with the first entry that is no origin.
Result<OnCheckOriginHook> NewOriginCheck(const std::vector<std::string>& allowed);

}  // namespace gw::server
