// The origin allow-list: parsing the allowed origins and matching a handshake's Origin.
#include "server/origins.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "commons/ascii.hpp"

namespace gw::server {
namespace {

// An origin taken apart: lower-case scheme and host labels, the port ("" for
// the scheme's default).
struct origin {
    std::string scheme;
    // Left to right as written. A bracketed IPv6 host is a single label, brackets included.
    std::vector<std::string> labels;
    std::string port;
};

// Expects lower-case text, since an upper-case letter fails the check. "*" passes only as a whole
// label: "app*" is refused even in a pattern.
bool validLabel(std::string_view label, bool pattern) {
    // Catches an empty host as well as a leading, trailing or doubled dot, each of which yields an
    // empty label.
    if (label.empty()) {
        return false;
    }
    if (pattern && label == "*") {
        return true;
    }
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || ascii::IsDigit(c) || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// "scheme://host[:port]", nothing after; IPv6 hosts in brackets. With
// `pattern`, a label may be "*".
std::optional<origin> parseOrigin(std::string_view text, bool pattern) {
    const auto sep = text.find("://");
    // The opaque origin "null" that browsers may send ends here, as it has no "://".
    if (sep == std::string_view::npos || sep == 0) {
        return std::nullopt;
    }
    origin o;
    o.scheme = ascii::ToLower(text.substr(0, sep));
    for (char c : o.scheme) {
        if (!((c >= 'a' && c <= 'z') || ascii::IsDigit(c) || c == '+' || c == '-' || c == '.')) {
            return std::nullopt;
        }
    }
    std::string_view rest = text.substr(sep + 3);
    std::string_view host = rest;
    std::string_view port;
    // Brackets are handled apart because the address itself contains colons, which the search for
    // the port's colon below would take for the separator.
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = rest.substr(0, close + 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) {
                return std::nullopt;
            }
            port = after.substr(1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
        o.labels.push_back(ascii::ToLower(host));
    } else {
        if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
        // `h` and `label` are views into `lower`, so it has to outlive the loop; the labels are
        // copied out of it.
        const std::string lower = ascii::ToLower(host);
        std::string_view h = lower;
        for (;;) {
            const auto dot = h.find('.');
            std::string_view label = h.substr(0, dot);
            if (!validLabel(label, pattern)) {
                return std::nullopt;
            }
            o.labels.emplace_back(label);
            if (dot == std::string_view::npos) {
                break;
            }
            h.remove_prefix(dot + 1);
        }
    }
    for (char c : port) {
        if (!ascii::IsDigit(c)) {
            return std::nullopt;
        }
    }
    if (port.size() > 5) {
        return std::nullopt;
    }
    if ((o.scheme == "http" && port == "80") || (o.scheme == "https" && port == "443")) {
        port = {};
    }
    o.port = std::string(port);
    return o;
}

bool matches(const origin& pattern, const origin& o) {
    if (pattern.scheme != o.scheme || pattern.port != o.port ||
        pattern.labels.size() != o.labels.size()) {
        return false;
    }
    for (std::size_t i = 0; i < o.labels.size(); ++i) {
        if (pattern.labels[i] != "*" && pattern.labels[i] != o.labels[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

Result<OnCheckOriginHook> NewOriginCheck(const std::vector<std::string>& allowed) {
    // Success with an empty hook, which callers must not invoke directly; Options::Validate
    // replaces it with one that accepts everything.
    if (allowed.empty()) {
        return Result<OnCheckOriginHook>(boost::system::in_place_value, OnCheckOriginHook{});
    }
    std::vector<origin> patterns;
    patterns.reserve(allowed.size());
    for (const std::string& entry : allowed) {
        auto p = parseOrigin(entry, true);
        if (!p) {
            return Err("invalid allowed origin \"" + entry + "\"");
        }
        patterns.push_back(std::move(*p));
    }
    // The list is parsed once and owned by the hook, so `allowed` need not outlive this call. A
    // handshake parses only its own origin and never changes the patterns.
    OnCheckOriginHook check = [patterns = std::move(patterns)](const http::Request& req) {
        const auto field = req.find("Origin");
        if (field == req.end()) {
            return false;
        }
        // Parsed without `pattern`: a "*" sent by a client is refused here instead of being
        // compared with a pattern's "*".
        const auto o = parseOrigin(field->value(), false);
        if (!o) {
            return false;
        }
        for (const origin& p : patterns) {
            if (matches(p, *o)) {
                return true;
            }
        }
        return false;
    };
    return Result<OnCheckOriginHook>(boost::system::in_place_value, std::move(check));
}

}  // namespace gw::server
