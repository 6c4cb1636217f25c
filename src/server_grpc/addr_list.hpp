// The backend address setting: one host:port or a comma-separated list of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commons/err.hpp"

namespace gw::server_grpc {

/// One item of the list as written (spaces around it trimmed), and its parts.
struct AddrItem {
    std::string Text;      // "host:port", "[v6]:port"
    std::string Host;      // without brackets
    std::string Port;      // digits, 1 to 65535
    bool Literal = false;  // Host is an IP address: nothing to resolve
};

/// Parses "host:port" or "a:1,b:2,...": each item a host name, an IPv4
/// address or a bracketed IPv6 address, and a port. Fails with the first bad
/// item named (empty, no port, a port that is not 1 to 65535, stray brackets
/// or spaces, an unbracketed IPv6 address, an item given twice).
Result<std::vector<AddrItem>> ParseAddrList(std::string_view text);

}  // namespace gw::server_grpc
