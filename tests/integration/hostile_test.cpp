// Hostile and broken clients against the real gateway binary: every way one
// client's connection can end badly, slow handshakes, oversized headers, ping
// floods, a client that never reads, and running out of descriptors. After
// each, the process lives and the other clients are served.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "commons/cores.hpp"
#include "integration/faults_support.hpp"
#include "support/ws_client.hpp"

namespace gw::test {
namespace {

using test::WsClient;

// A connected WebSocket client, retried briefly while the listener is busy.
std::unique_ptr<WsClient> connectClient(unsigned short port,
                                        std::chrono::milliseconds limit = 5000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto c = std::make_unique<WsClient>();
        if (!c->Connect(port)) {
            return c;
        }
        if (std::chrono::steady_clock::now() > until) {
            return nullptr;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// One Echo.say call answered in time with its own id ("" when so), else what went wrong.
std::string callFails(WsClient& c, const std::string& tag) {
    const std::string id = "\"" + tag + "\"";
    if (auto ec = c.Send(echoCall(id, tag))) {
        return "send: " + ec.message();
    }
    auto m = c.Read();
    if (m.ec) {
        return "read: " + m.ec.message();
    }
    return m.data == echoReply(id, tag) ? "" : "reply: " + m.data;
}

// A fresh client connects and its call is answered.
std::string freshCallFails(unsigned short port, const std::string& tag) {
    auto c = connectClient(port);
    if (!c) {
        return "no connection";
    }
    std::string failure = callFails(*c, tag);
    c->Close();
    return failure;
}

std::string tail(const std::string& log) {
    return log.size() > 3000 ? log.substr(log.size() - 3000) : log;
}

// ---- every way out of one client's handling ---------------------------------

struct DropCase {
    const char* name;
    bool upgrade;           // handshake first; otherwise `bytes` go out on the bare connection
    std::string bytes;      // sent, then the client waits for the end
    int closeCode;          // the server's close frame: its code, -1 for none, 0 for an empty one
    std::string closeText;  // and its text

    enum End {
        wait,
        halfClose,
        reset
    } end = wait;  // after sending: wait for the server's
                   // end, end our stream, or reset
};

TEST(Hostile, EveryDropPathLeavesTheOthersServed) {
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    auto other = connectClient(stack.port);
    ASSERT_TRUE(other);
    ASSERT_EQ(callFails(*other, "before"), "");

    const std::string valid = echoCall("1", "x");
    std::string hugeLength = "\x81\xff";  // masked, 64-bit length with its top bit set
    hugeLength += std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8);
    hugeLength += "\x12\x34\x56\x78";
    const std::vector<DropCase> cases = {
        {"text that is not JSON", true, clientFrame(1, "not json"), -1, ""},
        {"empty message", true, clientFrame(1, ""), -1, ""},
        {"message of null", true, clientFrame(1, "null"), -1, ""},
        {"envelope that ends early", true, clientFrame(1, R"({"protocol":"jsonrpc","id":1,"bo)"),
         -1, ""},
        {"protocol of the wrong type", true, clientFrame(1, R"({"protocol":7,"id":1,"body":{}})"),
         -1, ""},
        {"unknown protocol", true, clientFrame(1, R"({"protocol":"nope","id":1,"body":{}})"), -1,
         ""},
        {"protocol in capitals", true, clientFrame(1, R"({"protocol":"JSONRPC","id":1,"body":{}})"),
         -1, ""},
        {"missing body", true, clientFrame(1, R"({"protocol":"jsonrpc","id":1})"), -1, ""},
        {"body null", true, clientFrame(1, R"({"protocol":"jsonrpc","id":1,"body":null})"), -1, ""},
        {"after a good call, a bad one", true, clientFrame(1, valid) + clientFrame(1, "[]"), -1,
         ""},
        {"message over the read limit", true, clientFrame(1, std::string(1025, ' ')), 1009, ""},
        {"fragments over the read limit", true,
         clientFrame(1, std::string(600, ' '), false) + clientFrame(0, std::string(600, ' ')), 1009,
         ""},
        {"length with its top bit set", true, hugeLength, 1009, ""},
        {"unmasked frame", true, clientFrame(1, valid, true, 0, false), 1002,
         "incorrect mask flag"},
        {"reserved bit", true, clientFrame(1, valid, true, 4), 1002,
         "unexpected reserved bits 0x40"},
        {"unknown opcode", true, clientFrame(3, ""), 1002, "unknown opcode 3"},
        {"control frame too long", true, clientFrame(9, std::string(126, 'p')), 1002,
         "control frame length > 125"},
        {"fragmented ping", true, clientFrame(9, "p", false), 1002, "control frame not final"},
        {"continuation first", true, clientFrame(0, "x"), 1002,
         "continuation after final message frame"},
        {"new message inside a fragmented one", true,
         clientFrame(1, "{", false) + clientFrame(1, "}"), 1002,
         "message start before final message frame"},
        {"close 1000 with a text", true, clientFrame(8, closePayload(1000, "bye")), 1000, ""},
        {"close 1001", true, clientFrame(8, closePayload(1001)), 1001, ""},
        {"close 4000", true, clientFrame(8, closePayload(4000, "app")), 4000, ""},
        {"empty close", true, clientFrame(8, ""), 0, ""},
        {"close with code 1005", true, clientFrame(8, closePayload(1005)), 1002,
         "invalid close code"},
        {"close with code 5000", true, clientFrame(8, closePayload(5000)), 1002,
         "invalid close code"},
        {"close text not UTF-8", true, clientFrame(8, closePayload(1000, "\xff\xfe")), 1002,
         "invalid utf8 payload in close frame"},
        {"end of stream inside a frame", true, clientFrame(1, valid).substr(0, 9), -1, "",
         DropCase::halfClose},
        {"end of stream inside a header", true, clientFrame(1, valid).substr(0, 1), -1, "",
         DropCase::halfClose},
        {"end of stream between messages", true, clientFrame(1, valid), -1, "",
         DropCase::halfClose},
        {"reset inside a frame", true, clientFrame(1, valid).substr(0, 9), -1, "", DropCase::reset},
        {"reset after a call", true, clientFrame(1, valid), -1, "", DropCase::reset},
        {"data before the handshake completes", false,
         std::string(upgradeRequest) + clientFrame(1, valid), -1, ""},
        {"half a handshake, then reset", false, std::string(upgradeRequest.substr(0, 40)), -1, "",
         DropCase::reset},
        {"half a handshake, then end of stream", false, std::string(upgradeRequest.substr(0, 40)),
         -1, "", DropCase::halfClose},
        {"not HTTP at all", false,  // the start of a TLS ClientHello, NUL bytes included
         std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient bad;
        if (c.upgrade) {
            ASSERT_TRUE(bad.Handshake(stack.port));
        } else {
            ASSERT_TRUE(bad.Connect(stack.port));
        }
        ASSERT_TRUE(bad.Send(c.bytes));
        if (c.end == DropCase::reset) {
            bad.Reset();
        } else if (!c.upgrade) {
            if (c.end == DropCase::halfClose) {
                ::shutdown(bad.fd, SHUT_WR);
            }
            EXPECT_TRUE(bad.WaitClosed(5000ms)) << "still open";
            // At most an HTTP refusal; never an upgrade.
            EXPECT_TRUE(bad.input.empty() || bad.input.starts_with("HTTP/1.1 4")) << bad.input;
        } else {
            if (c.end == DropCase::halfClose) {
                ::shutdown(bad.fd, SHUT_WR);
            }
            EXPECT_TRUE(bad.WaitClosed(5000ms)) << "still open";
            auto frames = bad.Frames();
            // A good call before the failure is answered first.
            if (!frames.empty() && frames.front().first == 1) {
                EXPECT_EQ(frames.front().second, echoReply("1", "x"));
                frames.erase(frames.begin());
            }
            if (c.closeCode < 0) {
                EXPECT_TRUE(frames.empty()) << "got opcode " << frames.front().first;
            } else {
                ASSERT_EQ(frames.size(), 1u);
                EXPECT_EQ(frames[0].first, 8);
                EXPECT_EQ(frames[0].second,
                          c.closeCode == 0 ? "" : closePayload(c.closeCode, c.closeText));
            }
        }
        EXPECT_EQ(callFails(*other, "other"), "");
        EXPECT_EQ(freshCallFails(stack.port, "fresh"), "");
        ASSERT_TRUE(stack.GatewayAlive()) << stack.Log();
    }
    other->Close();
    EXPECT_TRUE(stack.AllDisconnected(5000ms)) << stack.Log();
    EXPECT_GE(stack.Connected(), cases.size());
}

// ---- slow handshakes ---------------------------------------------------------

TEST(Hostile, SlowHandshakesDoNotHoldUpOthers) {
    constexpr int slowClients = 200;
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < slowClients; ++i) {
        slow.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(slow.back()->Connect(stack.port));
    }
    // Meanwhile others connect and call, each within the client's bounds.
    std::atomic<bool> trickling{true};
    std::atomic<int> served{0};
    std::string failure;
    std::thread others([&] {
        for (int i = 0; trickling.load() || i < 3; ++i) {
            std::string f = freshCallFails(stack.port, "during-" + std::to_string(i));
            if (!f.empty()) {
                failure = f;
                return;
            }
            served.fetch_add(1);
        }
    });
    // One byte to each slow client every 20 ms.
    for (std::size_t at = 0; at < upgradeRequest.size(); ++at) {
        for (auto& c : slow) {
            ASSERT_TRUE(c->Send(upgradeRequest.substr(at, 1)));
        }
        std::this_thread::sleep_for(20ms);
    }
    trickling = false;
    others.join();
    EXPECT_EQ(failure, "");
    EXPECT_GE(served.load(), 3);
    // The slow ones are upgraded too, in the end.
    for (auto& c : slow) {
        EXPECT_TRUE(c->ReadHead(5000ms).starts_with("HTTP/1.1 101 "));
    }
    slow.clear();
    EXPECT_TRUE(stack.AllDisconnected(5000ms));
}

// ---- oversized request heads -------------------------------------------------

struct HeadCase {
    const char* name;
    std::string request;
    bool whole;  // small enough to be sent whole while the server drains
};

TEST(Hostile, OversizedHeadersAreRefused) {
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    std::string manyLines;
    for (int i = 0; i < 20000; ++i) {
        manyLines += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
    const std::string start = "GET /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::vector<HeadCase> cases = {
        {"one long header", start + "X-Long: " + std::string((1 << 20) + 1000, 'a') + "\r\n\r\n",
         true},
        {"many header lines", start + manyLines + "\r\n", true},
        {"long target", "GET /rpc?" + std::string((1 << 20) + 1000, 'q') + " HTTP/1.1\r\n\r\n",
         true},
        {"header without end", start + "X-Endless: " + std::string(16 << 20, 'e'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t rssBefore = rssKiB(stack.Pid());
        RawClient hog;
        ASSERT_TRUE(hog.Connect(stack.port));
        bool sent = hog.Send(c.request, 5000ms);
        if (c.whole) {
            EXPECT_TRUE(sent);
        }
        EXPECT_TRUE(hog.WaitClosed(5000ms)) << "still open";
        if (c.whole || hog.endErrno == 0) {
            // Refused with a reply, then the connection ended.
            EXPECT_TRUE(hog.input.starts_with("HTTP/1.1 431 ")) << hog.input.substr(0, 100);
        }
        // The head is bounded, not the request.
        EXPECT_LT(rssKiB(stack.Pid()), rssBefore + 16 * 1024);
        EXPECT_EQ(freshCallFails(stack.port, "after"), "");
        ASSERT_TRUE(stack.GatewayAlive()) << stack.Log();
    }
}

// ---- ping floods ---------------------------------------------------------------

TEST(Hostile, PingFloodDoesNotStarveOthers) {
    // More flooders than the gateway has threads; half of them never read
    // the pongs.
    const int flooders = static_cast<int>(UsableCores()) + 8;
    constexpr auto floodTime = 4000ms;
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    auto other = connectClient(stack.port);
    ASSERT_TRUE(other);

    std::string batch;
    for (int i = 0; i < 256; ++i) {
        batch += clientFrame(9, std::string(125, 'p'));
    }
    std::atomic<bool> flooding{true};
    std::atomic<int> ready{0};
    std::atomic<long> answered{0};  // bytes the reading flooders got back: their pongs
    std::vector<std::thread> threads;
    for (int f = 0; f < flooders; ++f) {
        threads.emplace_back([&, f] {
            RawClient c;
            if (!c.Handshake(stack.port)) {
                return;
            }
            ready.fetch_add(1);
            const bool reads = f % 2 == 0;
            while (flooding.load()) {
                if (!c.Send(batch, 50ms) && c.fd < 0) {
                    break;
                }
                if (reads) {
                    c.ReadFor(0ms);
                    answered.fetch_add(static_cast<long>(c.input.size()));
                    c.input.clear();
                }
            }
            c.Reset();
        });
    }
    for (int i = 0; i < 500 && ready.load() < flooders; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ready.load(), flooders);
    // The other client's calls are answered within its read bound throughout.
    auto until = std::chrono::steady_clock::now() + floodTime;
    int calls = 0;
    std::chrono::steady_clock::duration slowest{};
    while (std::chrono::steady_clock::now() < until) {
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(callFails(*other, "during-" + std::to_string(calls)), "");
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
        ++calls;
    }
    EXPECT_EQ(freshCallFails(stack.port, "fresh"), "");
    flooding = false;
    for (auto& t : threads) {
        t.join();
    }
    std::printf("ping flood: %d calls by another client, slowest %lld ms\n", calls,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
    EXPECT_GT(answered.load(), 0) << "no pong came back";
    EXPECT_TRUE(stack.GatewayAlive());
    other->Close();
    EXPECT_TRUE(stack.AllDisconnected(10000ms)) << tail(stack.Log());
}

// ---- a client that never reads -----------------------------------------------

struct NoReaderCase {
    const char* name;
    std::string websocket;  // the settings
    bool dropped;           // the gateway drops the client (else it stops reading from it)
};

TEST(Hostile, ClientThatNeverReadsCannotGrowMemory) {
    const std::vector<NoReaderCase> cases = {
        {"no write time limit", R"({"WriteTimeout":0})", false},
        {"write time limit 1 s", R"({"WriteTimeout":1})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 60 kB replies fill the socket buffers quickly.
        Stack stack(c.websocket, R"({"InitialCapacity":4,"MaxCapacity":4})",
                    {"--fixed", std::string(60000, 'r')});
        ASSERT_TRUE(stack.Start()) << stack.Log();
        ASSERT_EQ(freshCallFails(stack.port, "warm").substr(0, 7), "reply: ");  // the fixed text
        const std::size_t rssBefore = rssKiB(stack.Pid());

        RawClient hog;
        ASSERT_TRUE(hog.Handshake(stack.port));
        const std::string frame = clientFrame(1, echoCall("1", "x"));
        std::string burst;
        for (int i = 0; i < 64; ++i) {
            burst += frame;
        }
        // Send until the gateway takes no more for 2 s, or ends the connection.
        std::size_t sent = 0;
        bool blocked = false;
        auto lastProgress = std::chrono::steady_clock::now();
        const auto until = lastProgress + 30s;
        while (std::chrono::steady_clock::now() < until) {
            ssize_t n = ::send(hog.fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                lastProgress = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                break;  // the gateway ended the connection
            }
            if (std::chrono::steady_clock::now() - lastProgress > 2s) {
                blocked = true;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        const std::size_t rssAfter = rssKiB(stack.Pid());
        std::printf("%s: %zu calls sent, RSS %zu -> %zu KiB\n", c.name, sent / frame.size(),
                    rssBefore, rssAfter);
        // Far below what the calls sent would need were their replies kept
        // (50,000 of 60 kB), with room for a sanitizer's quarantine.
        EXPECT_LT(rssAfter, rssBefore + 64 * 1024);
        // Others are served meanwhile.
        EXPECT_EQ(freshCallFails(stack.port, "other").substr(0, 7), "reply: ");
        if (c.dropped) {
            EXPECT_TRUE(stack.AllDisconnected(10000ms)) << "the client was not dropped";
        } else {
            EXPECT_TRUE(blocked) << "the gateway kept reading";
            EXPECT_EQ(stack.Connected(), stack.Disconnected() + 1);
            hog.Reset();
            EXPECT_TRUE(stack.AllDisconnected(10000ms)) << "the client's end went unnoticed";
        }
        EXPECT_TRUE(stack.GatewayAlive())
            << "status " << stack.gateway->Wait(0ms).value_or(-1) << "\n"
            << tail(stack.Log());
    }
}

// ---- out of descriptors ----------------------------------------------------------

TEST(Hostile, OutOfDescriptorsAtAcceptBacksOffAndRecovers) {
    Stack stack;
    ASSERT_TRUE(stack.Start()) << stack.Log();
    auto early = connectClient(stack.port);
    ASSERT_TRUE(early);
    ASSERT_EQ(callFails(*early, "before"), "");
    // Room for a few more descriptors only.
    const rlim_t limit = openFds(stack.Pid()) + 24;
    rlimit low{limit, limit};
    ASSERT_EQ(::prlimit(stack.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < 100; ++i) {
        hogs.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(hogs.back()->Connect(stack.port));  // the backlog takes the rest
    }
    ASSERT_TRUE(stack.gateway->WaitForStderr("Too many open files", 5000ms)) << stack.Log();
    // Out of descriptors, the accept loop waits instead of spinning.
    const long ticks = cpuTicks(stack.Pid());
    std::this_thread::sleep_for(3000ms);
    const long used = cpuTicks(stack.Pid()) - ticks;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    std::printf("CPU while out of descriptors: %ld ticks in 3 s (%ld per second)\n", used,
                perSecond);
    EXPECT_LT(used, perSecond / 2) << "the process spins";
    ASSERT_TRUE(stack.GatewayAlive()) << stack.Log();

    hogs.clear();
    EXPECT_EQ(freshCallFails(stack.port, "after"), "");
    // The client from before is still served (its backend call may need a retry
    // while the backend connection recovers from the shortage).
    std::string reply;
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(early->Send(echoCall("2", "again")));
        auto m = early->Read();
        ASSERT_FALSE(m.ec) << m.ec.message();
        reply = m.data;
        if (reply == echoReply("2", "again")) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(reply, echoReply("2", "again"));
    early->Close();
    EXPECT_TRUE(stack.AllDisconnected(5000ms));
    EXPECT_TRUE(stack.GatewayAlive());
}

}  // namespace
}  // namespace gw::test
