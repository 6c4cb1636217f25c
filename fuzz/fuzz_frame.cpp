// The frame parser fed a client stream in random chunks, skipping payloads
// like the connection does; the first input byte picks the chunk sizes, the
// next two the read limit. Nothing is allocated for an announced length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/websocket/frame.hpp"
#include "support/frame_feed.hpp"

using gw::server::websocket::frame::Header;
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
    std::uint64_t total = 0;
    const auto end = gw::test::FeedFrames(
        parser, in,
        [&] {
            seed = seed * 1103515245U + 12345U;
            return 1 + (seed >> 16) % 17;
        },
        [&](const Header& h) {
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
        });
    if (end.Stalled) {
        std::abort();  // a parser that needs bytes must take them
    }
    if (end.State == State::Violation && parser.reason().empty()) {
        std::abort();
    }
    return 0;
}
