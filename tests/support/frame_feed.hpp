// Feeds a client's byte stream to the frame parser the way the connection
// does: header bytes in chunks, each frame's payload skipped. Shared by the
// frame tests and the frame fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/websocket/frame.hpp"

namespace gw::test {

/// How a fed stream ended.
struct FeedEnd {
    /// NeedMore when every byte was taken (between frames or inside one),
    /// else the Violation or TooBig that stopped the parser.
    server::websocket::frame::State State = server::websocket::frame::State::NeedMore;
    /// The parser needed bytes but took none of a chunk: a parser fault.
    bool Stalled = false;
};

/// Feeds `bytes` to `parser`, at most `nextChunk()` bytes (at least 1) per
/// call, calls `onFrame(header)` for each complete frame header and then skips
/// that frame's payload.
template <class NextChunk, class OnFrame>
FeedEnd FeedFrames(server::websocket::frame::Parser& parser, std::string_view bytes,
                   NextChunk&& nextChunk, OnFrame&& onFrame) {
    using server::websocket::frame::State;
    std::size_t pos = 0;
    std::uint64_t skip = 0;
    while (pos < bytes.size()) {
        if (skip > 0) {
            const auto n = std::min<std::uint64_t>(skip, bytes.size() - pos);
            pos += n;
            skip -= n;
            continue;
        }
        const std::size_t chunk = std::max<std::size_t>(1, nextChunk());
        const std::size_t used =
            parser.Feed(bytes.substr(pos, std::min(chunk, bytes.size() - pos)));
        pos += used;
        switch (parser.state()) {
            case State::Frame:
                onFrame(parser.header());
                skip = parser.header().Length;
                break;
            case State::NeedMore:
                if (used == 0) {
                    return {State::NeedMore, true};
                }
                break;
            case State::Violation:
            case State::TooBig:
                return {parser.state(), false};
        }
    }
    return {};
}

}  // namespace gw::test
