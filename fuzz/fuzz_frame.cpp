// The frame parser fed a client stream in random chunks, skipping payloads
// like the connection does; the first input byte picks the chunk sizes, the
// next two the read limit. Nothing is allocated for an announced length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/websocket/frame.hpp"

using gw::server::websocket::frame::Parser;
using gw::server::websocket::frame::State;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    std::uint32_t seed = data[0];
    const std::int64_t limit = (data[1] << 8) | data[2];
    const std::string_view in(reinterpret_cast<const char*>(data + 3), size - 3);
    Parser parser(limit);
    std::size_t pos = 0;
    std::uint64_t skip = 0;
    std::uint64_t total = 0;
    while (pos < in.size()) {
        if (skip > 0) {
            const auto n = std::min<std::uint64_t>(skip, in.size() - pos);
            pos += n;
            skip -= n;
            continue;
        }
        seed = seed * 1103515245U + 12345U;
        const std::size_t chunk = 1 + (seed >> 16) % 17;
        const std::size_t used = parser.Feed(in.substr(pos, std::min(chunk, in.size() - pos)));
        pos += used;
        switch (parser.state()) {
            case State::Frame: {
                const auto& h = parser.header();
                // Every frame that passes is masked, within the control limit,
                // and its message within the read limit.
                if (!h.Masked || (h.IsControl() && (h.Length > 125 || !h.Fin))) {
                    std::abort();
                }
                if (!h.IsControl()) {
                    total = h.Opcode == 0 ? total + h.Length : h.Length;
                    if (limit > 0 && total > static_cast<std::uint64_t>(limit)) {
                        std::abort();
                    }
                }
                skip = h.Length;
                break;
            }
            case State::NeedMore:
                if (used == 0) {
                    std::abort();  // a parser that needs bytes must take them
                }
                break;
            case State::Violation:
                if (parser.reason().empty()) {
                    std::abort();
                }
                return 0;
            case State::TooBig:
                return 0;
        }
    }
    return 0;
}
