// Test that header file is self-contained.
#include "server/websocket/frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/websocket/close.hpp"
#include "support/frame_feed.hpp"

namespace gw::server::websocket::frame {
namespace {

// Checks WebSocket frame parsing, frame writing and close payload handling against byte strings
// with known results. Most parser tests build input with Serialize, or by hand when a malformed
// header is needed, and pass it through run, which feeds a fresh Parser in chunks and returns the
// final state, the reason and the headers seen. Repeating one input with several chunk sizes shows
// that results do not depend on where reads split it. The remaining tests compare Serialize, Mask,
// ParseClose and the close error helpers directly with literal bytes or texts.
const MaskKey kKey{0x11, 0x22, 0x33, 0x44};

// Uses the shared kKey, so a test can compare the key the parser reports with a known value.
std::string masked(bool fin, std::uint8_t op, std::string_view payload) {
    return Serialize(fin, op, payload, kKey);
}

// Raw bytes of a header with the given first byte, masked, payload length 0.
std::string rawHead(std::uint8_t b0, std::uint8_t len7 = 0) {
    // The mask bit is set but no key or extended length follows, so a violation on these two bytes
    // must come from the header bits alone. With len7 126 the second byte is 0xFE.
    std::string s;
    s += static_cast<char>(b0);
    s += static_cast<char>(0x80 | len7);
    return s;
}

// State and reason are taken after feeding ends; frames holds the headers in arrival order,
// including control frames between fragments.
struct Outcome {
    State state;
    std::string reason;
    std::vector<Header> frames;
};

// Feeds `bytes` in chunks of `chunk`, skipping each frame's payload.
Outcome run(const std::string& bytes, std::size_t chunk, std::int64_t limit = 0) {
    // A new parser for each run keeps fragment state and the running message size from leaking
    // between cases or chunk sizes.
    Parser p(limit);
    Outcome out{State::NeedMore, {}, {}};
    const auto end = test::FeedFrames(
        p, bytes, [&] { return chunk; }, [&](const Header& h) { out.frames.push_back(h); });
    // A feed that stops making progress is reported here, apart from the parser state the caller
    // checks.
    EXPECT_FALSE(end.Stalled);
    out.state = end.State;
    out.reason = p.reason();
    return out;
}

// The name goes into the failure output, because one test body loops over all rows.
struct ViolationCase {
    const char* name;
    std::string bytes;
    std::string reason;
};

TEST(FrameParser, EveryViolationInAnyChunking) {
    // The raw first byte combines FIN 0x80, reserved bits 0x70 and the opcode in the low four
    // bits: 0xC1 is 0x80 + 0x40 + opcode 1. The 0xC3 row breaks two rules, a reserved bit and
    // unknown opcode 3, and fixes the order of checks: the reserved bits are reported. In the
    // two-frame rows the first frame is valid and only sets up the message state that makes the
    // second one wrong.
    const std::vector<ViolationCase> cases = {
        {"rsv1", rawHead(0xC1), "unexpected reserved bits 0x40"},
        {"rsv2", rawHead(0xA1), "unexpected reserved bits 0x20"},
        {"rsv3", rawHead(0x91), "unexpected reserved bits 0x10"},
        {"all rsv", rawHead(0xF1), "unexpected reserved bits 0x70"},
        {"rsv before opcode", rawHead(0xC3), "unexpected reserved bits 0x40"},
        {"opcode 3", rawHead(0x83), "unknown opcode 3"},
        {"opcode 7", rawHead(0x87), "unknown opcode 7"},
        {"opcode 11", rawHead(0x8B), "unknown opcode 11"},
        {"opcode 15", rawHead(0x8F), "unknown opcode 15"},
        {"ping 126", rawHead(0x89, 126), "control frame length > 125"},
        {"close 127", rawHead(0x88, 127), "control frame length > 125"},
        {"ping not final", rawHead(0x09), "control frame not final"},
        {"pong not final", rawHead(0x0A), "control frame not final"},
        {"lone continuation", masked(true, ContinuationFrame, "x"),
         "continuation after final message frame"},
        {"continuation after final",
         masked(true, TextMessage, "a") + masked(true, ContinuationFrame, "b"),
         "continuation after final message frame"},
        {"start inside message", masked(false, TextMessage, "a") + masked(true, BinaryMessage, "b"),
         "message start before final message frame"},
        {"unmasked", Serialize(true, TextMessage, "hi"), "incorrect mask flag"},
        {"unmasked 16-bit length", Serialize(true, BinaryMessage, std::string(300, 'x')),
         "incorrect mask flag"},
        {"unmasked ping", Serialize(true, PingMessage, ""), "incorrect mask flag"},
    };
    for (const auto& c : cases) {
        // A chunk of 1 splits even the two-byte header, while 1000 exceeds the longest input here,
        // the unmasked 300-byte frame with its 4-byte header.
        for (std::size_t chunk : {1, 2, 3, 1000}) {
            auto out = run(c.bytes, chunk);
            EXPECT_EQ(out.state, State::Violation) << c.name << " chunk " << chunk;
            EXPECT_EQ(out.reason, c.reason) << c.name << " chunk " << chunk;
        }
    }
}

TEST(FrameParser, ViolationsAreFoundWithoutWaitingForLaterBytes) {
    // The opcode rules need the first two bytes only.
    Parser p;
    p.Feed(std::string("\x83\x80", 2));
    EXPECT_EQ(p.state(), State::Violation);
    // An unmasked frame is refused as soon as its length is known, without a key.
    Parser q;
    // 0x7e is 126 without the mask bit, so a 16-bit length follows and only its first byte is
    // present. The parser must still wait here.
    q.Feed(std::string("\x82\x7e\x01", 3));
    EXPECT_EQ(q.state(), State::NeedMore);
    // This completes the length as 0x0100, or 256. The explicit size is needed because a plain
    // "\x00" literal would construct an empty string.
    q.Feed(std::string("\x00", 1));
    EXPECT_EQ(q.state(), State::Violation);
    EXPECT_EQ(q.reason(), "incorrect mask flag");
}

TEST(FrameParser, LengthsFragmentsAndControlFramesBetween) {
    // The payload sizes cover the three length encodings: 125 fits the 7-bit field, 126 needs 16
    // bits and 70000 needs 64. The ping sits between fragments of an open text message and must
    // not end it, or the next continuation would be refused.
    const std::string bytes =
        masked(false, TextMessage, std::string(125, 'a')) + masked(true, PingMessage, "abc") +
        masked(false, ContinuationFrame, std::string(126, 'b')) +
        masked(true, ContinuationFrame, std::string(70000, 'c')) + masked(true, BinaryMessage, "") +
        masked(true, CloseMessage, "\x03\xe8");
    for (std::size_t chunk : {1, 5, 13, 1 << 20}) {
        auto out = run(bytes, chunk);
        // After the last complete frame the parser is waiting for another header, so NeedMore is
        // the success state here.
        ASSERT_EQ(out.state, State::NeedMore) << out.reason;
        // Must stop the test on a mismatch, since the loop below indexes out.frames by the size of
        // want.
        ASSERT_EQ(out.frames.size(), 6U);
        const std::vector<std::tuple<bool, int, std::uint64_t>> want = {
            {false, TextMessage, 125},       {true, PingMessage, 3},
            {false, ContinuationFrame, 126}, {true, ContinuationFrame, 70000},
            {true, BinaryMessage, 0},        {true, CloseMessage, 2}};
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(out.frames[i].Fin, std::get<0>(want[i])) << i;
            EXPECT_EQ(out.frames[i].Opcode, std::get<1>(want[i])) << i;
            EXPECT_EQ(out.frames[i].Length, std::get<2>(want[i])) << i;
            EXPECT_TRUE(out.frames[i].Masked);
            EXPECT_EQ(out.frames[i].Key, kKey);
        }
    }
}

// A limit of 0 means no configured limit.
struct LimitCase {
    const char* name;
    std::string bytes;
    std::int64_t limit;
    State want;
};

TEST(FrameParser, ReadLimitSumsTheFramesOfOneMessage) {
    // The limit is inclusive and applies to the sum of a message's fragments: 1000 + 24 = 1024
    // passes, 1000 + 25 = 1025 is too big. A 100-byte ping inside a 4-byte message adds nothing,
    // and two separate 4-byte messages pass a limit of 4 because the sum restarts. The handwritten
    // headers are 14 bytes: 2 fixed, 8 of length and 4 of key. Their explicit size keeps the zero
    // bytes in the string.
    const std::vector<LimitCase> cases = {
        {"exactly N", masked(true, TextMessage, std::string(1024, 'a')), 1024, State::NeedMore},
        {"N+1", masked(true, TextMessage, std::string(1025, 'a')), 1024, State::TooBig},
        {"fragments add up to N",
         masked(false, TextMessage, std::string(1000, 'a')) +
             masked(true, ContinuationFrame, std::string(24, 'b')),
         1024, State::NeedMore},
        {"fragments cross N",
         masked(false, TextMessage, std::string(1000, 'a')) +
             masked(true, ContinuationFrame, std::string(25, 'b')),
         1024, State::TooBig},
        {"control frames do not count",
         masked(false, TextMessage, std::string(4, 'a')) +
             masked(true, PingMessage, std::string(100, 'p')) + masked(true, ContinuationFrame, ""),
         4, State::NeedMore},
        {"each message starts from zero",
         masked(true, TextMessage, std::string(4, 'a')) +
             masked(true, BinaryMessage, std::string(4, 'b')),
         4, State::NeedMore},
        {"no limit", masked(true, TextMessage, std::string(5000, 'a')), 0, State::NeedMore},
        // 2^63 announced: beyond every limit, even with none set; never read.
        {"2^63", std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04", 14), 0,
         State::TooBig},
        {"2^64-1", std::string("\x82\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x02\x03\x04", 14),
         1 << 20, State::TooBig},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {1, 7, 1 << 20}) {
            EXPECT_EQ(run(c.bytes, chunk, c.limit).state, c.want) << c.name << " chunk " << chunk;
        }
    }
}

TEST(FrameParser, LimitIsCheckedAtTheHeaderBeforeThePayload) {
    Parser p(10);
    // Six bytes are the whole masked header, 2 fixed plus 4 of key. The 11 payload bytes are cut
    // off, so TooBig can only come from the announced length.
    const std::string head = masked(true, TextMessage, std::string(11, 'x')).substr(0, 6);
    EXPECT_EQ(p.Feed(head), head.size());
    EXPECT_EQ(p.state(), State::TooBig);
}

TEST(FrameWriter, HeadersUseTheShortestLengthAndMaskRoundTrips) {
    struct Case {
        std::size_t size;
        std::size_t headSize;
    };

    // The sizes sit on both sides of each change of encoding. headSize leaves out the key, which
    // adds 4 bytes to a masked frame.
    for (auto c : std::vector<Case>{{0, 2}, {125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
        const std::string payload(c.size, 'z');
        const std::string plain = Serialize(true, BinaryMessage, payload);
        EXPECT_EQ(plain.size(), c.headSize + c.size);
        // 0x82 is FIN 0x80 plus the binary opcode 2.
        EXPECT_EQ(static_cast<std::uint8_t>(plain[0]), 0x82);
        EXPECT_EQ(static_cast<std::uint8_t>(plain[1]) & 0x80, 0);
        const std::string m = Serialize(false, TextMessage, payload, kKey);
        ASSERT_EQ(m.size(), c.headSize + 4 + c.size);
        std::string body = m.substr(c.headSize + 4);
        // Unmasking in two pieces gives the payload back.
        const std::size_t half = body.size() / 2 + 1;
        // Mask changes the buffer in place and returns the key position for the next piece.
        // Restarting at 0 would garble the second piece whenever the first length is not a
        // multiple of 4.
        auto off = Mask(body.data(), std::min(half, body.size()), kKey, 0);
        if (half < body.size()) {
            Mask(body.data() + half, body.size() - half, kKey, off);
        }
        EXPECT_EQ(body, payload);
    }
    EXPECT_EQ(Serialize(true, TextMessage, "Hello"), std::string("\x81\x05Hello"));
    // RFC 6455 5.7: a masked "Hello".
    EXPECT_EQ(Serialize(true, TextMessage, "Hello", MaskKey{0x37, 0xfa, 0x21, 0x3d}),
              std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
}

// An empty violation means the payload was accepted; code and text are compared in either case.
struct CloseCase {
    std::string payload;
    int code;
    std::string text;
    std::string violation;
};

TEST(ClosePayload, CodesAndTexts) {
    // The code is two bytes, high byte first: 0x03 0xe8 is 3 * 256 + 232 = 1000. A payload shorter
    // than two bytes gives 1005 with no violation, whereas 1005 actually sent as a code is
    // refused, so Code alone cannot tell them apart. Bad UTF-8 still returns the code and the raw
    // text beside the violation. The "bye" literal is split because b is a hex digit and would
    // otherwise extend the \xe8 escape.
    const std::vector<CloseCase> cases = {
        {"", 1005, "", ""},
        {"\x03", 1005, "", ""},
        {"\x03\xe8", 1000, "", ""},
        {"\x03\xe8"
         "bye",
         1000, "bye", ""},
        {"\x03\xe9", 1001, "", ""},
        {"\x0f\xa0", 4000, "", ""},
        {"\x03\xec", 1004, "", "invalid close code"},
        {"\x03\xed", 1005, "", "invalid close code"},
        {"\x03\xee", 1006, "", "invalid close code"},
        {"\x03\xf7", 1015, "", "invalid close code"},
        {"\x0b\xb7", 2999, "", "invalid close code"},
        {"\x13\x88", 5000, "", "invalid close code"},
        {"\x03\xe8\xff", 1000, "\xff", "invalid utf8 payload in close frame"},
        {"\x03\xe8\xc3\xa9", 1000, "\xc3\xa9", ""},
    };
    for (const auto& c : cases) {
        auto got = ParseClose(c.payload);
        EXPECT_EQ(got.Code, c.code);
        EXPECT_EQ(got.Text, c.text);
        EXPECT_EQ(got.Violation, c.violation) << c.code;
    }
}

TEST(CloseCodes, AcceptedSet) {
    std::vector<int> accepted;
    for (int code = 0; code < 6000; ++code) {
        // Leaves out 3000 to 4999, which would add up to 2000 entries to the list; the ends of
        // that range are checked separately below.
        if (IsAcceptedCloseCode(code) && (code < 3000 || code > 4999)) {
            accepted.push_back(code);
        }
    }
    EXPECT_EQ(accepted,
              (std::vector<int>{1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013}));
    EXPECT_TRUE(IsAcceptedCloseCode(3000));
    EXPECT_TRUE(IsAcceptedCloseCode(4999));
    EXPECT_FALSE(IsAcceptedCloseCode(2999));
    EXPECT_FALSE(IsAcceptedCloseCode(5000));
}

TEST(CloseError, Texts) {
    // The name in parentheses appears only for codes that have one: 1012 and 4000 print just the
    // number. The colon and text are dropped when the text is empty.
    const std::vector<std::tuple<int, std::string, std::string>> cases = {
        {1000, "text", "websocket: close 1000 (normal): text"},
        {1001, "", "websocket: close 1001 (going away)"},
        {1002, "", "websocket: close 1002 (protocol error)"},
        {1003, "", "websocket: close 1003 (unsupported data)"},
        {1005, "", "websocket: close 1005 (no status)"},
        {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
        {1007, "", "websocket: close 1007 (invalid payload data)"},
        {1008, "", "websocket: close 1008 (policy violation)"},
        {1009, "", "websocket: close 1009 (message too big)"},
        {1010, "", "websocket: close 1010 (mandatory extension missing)"},
        {1011, "", "websocket: close 1011 (internal server error)"},
        {1015, "", "websocket: close 1015 (TLS handshake error)"},
        {1012, "", "websocket: close 1012"},
        {4000, "x", "websocket: close 4000: x"},
    };
    for (const auto& [code, text, want] : cases) {
        const Err err = CloseError(code, text);
        EXPECT_EQ(err.Error(), want);
        EXPECT_EQ(err.code(), code);
    }
    EXPECT_EQ(ProtocolError("incorrect mask flag").Error(), "websocket: incorrect mask flag");
    // A protocol error carries code 0, which separates it from the close errors above, whose code
    // is the close code.
    EXPECT_EQ(ProtocolError("x").code(), 0);
    // 1005 stands for the absence of a code, so it is written as an empty payload, which
    // ParseClose turns back into 1005.
    EXPECT_EQ(FormatCloseMessage(1005, ""), "");
    EXPECT_EQ(FormatCloseMessage(1002, "why"), std::string("\x03\xea"
                                                           "why"));
}

}  // namespace
}  // namespace gw::server::websocket::frame
