// Unicode upper case of UTF-8 texts and case-insensitive comparison for the loader.
#include "commons/config/text.hpp"

#include <cstdint>

#include "commons/utf8.hpp"

namespace gw::configurator {
namespace {

// Upper case of one code point; the code point itself when it has none.
char32_t upperOf(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    }
    if (c == 0xB5) {
        return 0x39C;  // micro sign -> capital mu
    }
    // These small letters stand 0x20 above their capitals, so 0xE9 becomes 0xC9. The division sign
    // 0xF7 lies inside the range but is no letter.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return c - 0x20;
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c >= 0x100 && c <= 0x17F) {
        if (c == 0x131) {
            return 'I';  // dotless i
        }
        if (c == 0x17F) {
            return 'S';  // long s
        }
        // In these two runs the capital is the odd code and the small letter the even one after
        // it, so 0x13A becomes 0x139. The rest of the block pairs the other way round, as 0x101
        // with 0x100.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c % 2 == 0) ? c - 1 : c;
        }
        if (c == 0x130 || c == 0x138 || c == 0x149 || c == 0x178) {
            return c;
        }
        return (c % 2 == 1) ? c - 1 : c;
    }
    if (c >= 0x3B1 && c <= 0x3CB) {
        return c == 0x3C2 ? 0x3A3 : c - 0x20;  // final sigma -> capital sigma
    }
    switch (c) {
        case 0x3AC:
            return 0x386;
        case 0x3AD:
            return 0x388;
        case 0x3AE:
            return 0x389;
        case 0x3AF:
            return 0x38A;
        case 0x3CC:
            return 0x38C;
        case 0x3CD:
            return 0x38E;
        case 0x3CE:
            return 0x38F;
        default:
            break;
    }
    if (c >= 0x430 && c <= 0x44F) {
        return c - 0x20;
    }
    if (c >= 0x450 && c <= 0x45F) {
        return c - 0x50;
    }
    // The excluded codes are a sign and combining marks, which have no case; subtracting 1 would
    // turn them into other characters.
    if (c >= 0x460 && c <= 0x4FF && c != 0x482 && !(c >= 0x483 && c <= 0x489)) {
        if (c >= 0x4C1 && c <= 0x4CE) {
            return (c % 2 == 0) ? c - 1 : c;
        }
        // This letter's capital stands apart at 0x4C0, before the run of odd capitals handled
        // above, so neither parity rule reaches it.
        if (c == 0x4CF) {
            return 0x4C0;
        }
        return (c % 2 == 1 && c != 0x4C0) ? c - 1 : c;
    }
    if (c >= 0x561 && c <= 0x586) {
        return c - 0x30;
    }
    if (c >= 0x10D0 && c <= 0x10FA) {
        return c + 0xBC0;  // Georgian Mkhedruli -> Mtavruli
    }
    // The codes left out have no one-to-one partner next to them and stay unchanged.
    if (c >= 0x1E00 && c <= 0x1EFF && !(c >= 0x1E96 && c <= 0x1E9F)) {
        return (c % 2 == 1) ? c - 1 : c;
    }
    if (c >= 0xFF41 && c <= 0xFF5A) {
        return c - 0x20;
    }
    return c;
}

}  // namespace

std::string ToUpper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(upperOf(b));
            ++i;
            continue;
        }
        const utf8::Decoded d = utf8::Decode(text, i);
        if (d.length == 0) {
            out += text[i];  // not UTF-8: kept as it is
            // Advancing by a single byte guarantees progress and lets decoding resume at the next
            // possible character.
            ++i;
            continue;
        }
        // The upper case may take fewer or more bytes than the original: dotless i shrinks from
        // two to one. The input therefore advances by the decoded length, not by what was written.
        utf8::Append(out, upperOf(d.code));
        i += static_cast<std::size_t>(d.length);
    }
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    return ToUpper(a) == ToUpper(b);
}

}  // namespace gw::configurator
