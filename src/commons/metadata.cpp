// Call metadata: which names may be forwarded, which values are safe, grpc-timeout's text.
#include "commons/metadata.hpp"

#include <array>
#include <cstdint>

#include "commons/ascii.hpp"

namespace gw::metadata {
namespace {

// Headers that belong to one HTTP hop or to the call's own framing.
constexpr std::array<std::string_view, 9> reservedNames = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
    "te",         "host",       "content-type",     "user-agent",
};

// Upper-case letters fail here, so the caller has to lower the name first, as ForwardableName
// does.
bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || ascii::IsDigit(c) || c == '-' || c == '_' || c == '.';
}

Err refused(std::string_view name, std::string_view why) {
    std::string text = "\"";
    text.append(name);
    text += "\" cannot be forwarded: ";
    text.append(why);
    return Err(std::move(text));
}

}  // namespace

Result<std::string> ForwardableName(std::string_view name) {
    if (name.empty()) {
        return refused(name, "an empty name");
    }
    // nameChar would refuse the colon too; testing it first gives the more exact reason.
    if (name.front() == ':') {
        return refused(name, "an HTTP/2 pseudo-header");
    }
    // Lowered before any comparison, because the reserved names, the "grpc-" prefix and the "-bin"
    // suffix are matched in lower case: "Host" is caught as "host".
    std::string lower = ascii::ToLower(name);
    for (char c : lower) {
        if (!nameChar(c)) {
            return refused(name, "not a metadata name (letters, digits, '-', '_' and '.' only)");
        }
    }
    // Whole names only: "te" is refused, while "tenant" passes.
    for (std::string_view reserved : reservedNames) {
        if (lower == reserved) {
            return refused(name, reserved == "content-type" || reserved == "user-agent"
                                     ? "the gateway sets it itself"
                                     : "a connection-specific header");
        }
    }
    if (lower.starts_with("grpc-")) {
        return refused(name, "names beginning \"grpc-\" are reserved by gRPC");
    }
    if (lower.ends_with("-bin")) {
        return refused(name, "names ending \"-bin\" are binary metadata");
    }
    return Result<std::string>(boost::system::in_place_value, std::move(lower));
}

// One refused name fails the whole list, and the names already gathered are dropped with it.
Result<std::vector<std::string>> ForwardableNames(std::string_view setting,
                                                  const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) {
        auto lower = ForwardableName(name);
        if (!lower) {
            std::string text(setting);
            text += ": ";
            text += lower.error().Error();
            return Err(std::move(text));
        }
        // Compared after lowering, so "X-Id" followed by "x-id" yields a single "x-id", at the
        // place of the first.
        bool seen = false;
        for (const std::string& earlier : out) {
            seen = seen || earlier == *lower;
        }
        if (!seen) {
            out.push_back(std::move(*lower));
        }
    }
    return out;
}

bool ValidValue(std::string_view value) {
    for (char c : value) {
        if (c < 0x20 || c > 0x7E) {  // char is signed: bytes of 0x80 and above are negative
            return false;
        }
    }
    // The empty test must come first: front() and back() are undefined on an empty view.
    return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

std::string TimeoutText(std::chrono::milliseconds timeout) {
    constexpr std::int64_t maxDigits = 99'999'999;
    if (timeout.count() <= 0) {
        return "1n";
    }
    // Milliseconds while they fit in 8 digits, then the first coarser unit
    // that holds the timeout rounded up.
    const std::int64_t ms = timeout.count();
    if (ms <= maxDigits) {
        return std::to_string(ms) + "m";
    }

    struct Unit {
        std::int64_t ms;
        char name;
    };

    // Finest unit first, so rounding up adds as little as possible: 99'999'999'001 ms would be
    // 100'000'000 seconds, one too many for 8 digits, and becomes "1666667M".
    for (const Unit u : {Unit{1'000, 'S'}, Unit{60'000, 'M'}, Unit{3'600'000, 'H'}}) {
        // Adding the remainder's 1 after dividing avoids the overflow that ms + u.ms - 1 could
        // cause near the top of the range.
        const std::int64_t n = ms / u.ms + (ms % u.ms != 0 ? 1 : 0);  // rounded up
        if (n <= maxDigits) {
            return std::to_string(n) + u.name;
        }
    }
    // Reached only when even the hours need more than 8 digits; here alone the text is shorter
    // than the timeout asked for.
    return std::to_string(maxDigits) + "H";
}

}  // namespace gw::metadata
