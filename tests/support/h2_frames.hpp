// HTTP/2 frames as bytes, for feeding a client session what a server would send.
#pragma once

#include <cstdint>
#include <string>

namespace gw::test {

/// One frame: the 9-byte header (length, type, flags, stream) and its payload.
inline std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                           const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>((payload.size() >> 16U) & 0xffU));
    f.push_back(static_cast<char>((payload.size() >> 8U) & 0xffU));
    f.push_back(static_cast<char>(payload.size() & 0xffU));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    for (int shift = 24; shift >= 0; shift -= 8) {
        f.push_back(static_cast<char>((stream >> static_cast<unsigned>(shift)) & 0xffU));
    }
    return f + payload;
}

/// An HPACK literal header field without indexing, lengths below 127.
inline std::string HpackLiteral(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name +
           static_cast<char>(value.size()) + value;
}

}  // namespace gw::test
