// The backend client pool: capacities, Get and Put, pre-filling, Destroy, and its log line.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "commons/log/log.hpp"
#include "pool/grpc/service.hpp"

namespace gw::pool::grpcpool {
namespace {

// Connections and clients that count what the pool does with them.
struct World {
    // The counters are atomic because ConcurrentGetPut reaches the creators and Close from eight
    // threads. The flags below them are plain, so a test may change them only while no other
    // thread is using the pool.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<int> made{0};
    bool failConnect = false;
    bool failClient = false;
    bool failClose = false;
    Client sameClient;  // when set, the client creator returns it every time
};

// Counts its own closes as well as the world's total, so a test can tell which connection was
// closed and not just how many. It holds the World by reference, so the World must outlive the
// pool and every client; the tests declare it first for that reason.
class FakeConnection final : public Connection {
  public:
    explicit FakeConnection(World& w) : world(w) {}

    Result<void> Close() override {
        ++closes;
        ++world.closed;
        // Both counters go up before the failure is chosen, so a failed close still counts as a
        // close.
        if (world.failClose) {
            return Err("close failed");
        }
        return Ok();
    }

    World& world;
    std::atomic<int> closes{0};
};

// Shares ownership of its connection, which keeps connectionOf usable after the pool has dropped
// the client. Only ConcurrentGetPut uses inUse, to notice two holders at once.
struct FakeClient {
    explicit FakeClient(ConnectionPtr c = nullptr) : conn(std::move(c)) {}

    ConnectionPtr conn;
    std::atomic<bool> inUse{false};
};

// The returned creator refers to w, so flags set after the pool was built still take effect on the
// next call. A failed dial is not counted in opened.
ConnectionCreator connections(World& w) {
    return [&w]() -> Result<ConnectionPtr> {
        if (w.failConnect) {
            return Err("dial failed");
        }
        ++w.opened;
        return ConnectionPtr(std::make_shared<FakeConnection>(w));
    };
}

// By the time this runs, the pool has already opened c. On failure c is simply not kept here, so
// closing it is left to the pool.
ClientCreator clients(World& w) {
    return [&w](const ConnectionPtr& c) -> Result<Client> {
        if (w.failClient) {
            return Err("client failed");
        }
        ++w.made;
        // The repeated client does not hold c, yet the call still counts as made. The new
        // connection therefore has no client that could close it later.
        if (w.sameClient) {
            return w.sameClient;
        }
        return Client(std::make_shared<FakeClient>(c));
    };
}

// The casts are unchecked: pass only clients that came from clients(w), which carry a
// FakeConnection. The foreign client in ForeignPut holds an int and must not come here.
FakeConnection& connectionOf(const Client& c) {
    return static_cast<FakeConnection&>(*std::static_pointer_cast<FakeClient>(c)->conn);
}

// Captures the log for the life of the object.
class LogCapture {
  public:
    LogCapture() {
        // mkstemp replaces the X characters in path with the name it picked, so path afterwards
        // names the real file for Lines and for the destructor.
        fd = mkstemp(path);
        log::SetOutputFd(fd);
    }

    ~LogCapture() {
        // The log goes back to standard error before the descriptor is closed, so no entry is
        // written to a closed descriptor.
        log::SetOutputFd(2);
        close(fd);
        std::remove(path);
    }

    // A copy would close the same descriptor and remove the same file a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The entries without their date and time prefix.
    std::vector<std::string> Lines() const {
        // Reading goes through a stream of its own, which leaves the write position of fd alone.
        // Each call starts at the top and returns everything logged since the capture began.
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line.size() > 20 ? line.substr(20) : line);
        }
        return lines;
    }

  private:
    char path[32] = "/tmp/gw_pool_log_XXXXXX";
    int fd = -1;
};

using Lines = std::vector<std::string>;

// Rows with several faults at once fix the order of the checks: -1/5 without creators reports the
// capacities, and 1/5 without creators reports the ClientCreator.
TEST(New, ChecksInOrderAndPrefills) {
    struct Case {
        int initCap, maxCap;
        bool creator, connectionCreator;
        std::string failure;  // empty: succeeds with initCap idle clients
    };

    // The edges that still pass are an initial capacity of 0, one equal to the maximum (5/5), and
    // the smallest maximum (0/1). 0/0 fails although the two are equal.
    const std::vector<Case> cases = {
        {-1, 5, true, true, "invalid capacity settings"},
        {0, 0, true, true, "invalid capacity settings"},
        {6, 5, true, true, "invalid capacity settings"},
        {-1, 5, false, false, "invalid capacity settings"},
        {1, 5, false, true, "invalid ClientCreator settings"},
        {1, 5, false, false, "invalid ClientCreator settings"},
        {1, 5, true, false, "invalid ConnectionCreator settings"},
        {0, 5, true, true, ""},
        {1, 5, true, true, ""},
        {5, 5, true, true, ""},
        {0, 1, true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.initCap) + "/" + std::to_string(c.maxCap));
        World w;
        // The capture starts before New because pre-filling already writes log lines.
        LogCapture log;
        auto p = New(c.initCap, c.maxCap, c.creator ? clients(w) : nullptr,
                     c.connectionCreator ? connections(w) : nullptr);
        if (!c.failure.empty()) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().Error(), c.failure);
            EXPECT_EQ(w.opened, 0);
            EXPECT_EQ(log.Lines(), Lines{});
            continue;
        }
        ASSERT_TRUE(p);
        EXPECT_EQ((*p)->Available(), c.initCap);
        EXPECT_EQ((*p)->Capacity(), c.initCap);
        EXPECT_EQ(w.opened, c.initCap);
        // The round brackets pick the constructor that repeats a text, so 5 expects five equal
        // lines and 0 expects none.
        EXPECT_EQ(log.Lines(), Lines(c.initCap, "Client of GRPC is created"));
    }
}

TEST(New, FailedPrefillReturnsTheFailureAndClosesWhatItOpened) {
    World w;
    int calls = 0;
    auto failThird = [&](const ConnectionPtr& c) -> Result<Client> {
        if (++calls == 3) {
            return Err("third fails");
        }
        return Client(std::make_shared<FakeClient>(c));
    };
    // Four clients are wanted. The third client fails after its connection was opened, so 3
    // connections are open with only 2 clients made. All 3 must be closed, and the fourth is never
    // dialled.
    auto p = New(4, 5, failThird, connections(w));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Error(), "third fails");
    EXPECT_EQ(w.opened, 3);
    EXPECT_EQ(w.closed, 3);
}

TEST(Pool, GetPutGetReturnsTheSameClient) {
    World w;
    auto p = *New(1, 5, clients(w), connections(w));
    // Capturing begins after New, so the pre-fill line is left out and any line seen would come
    // from Get or Put.
    LogCapture log;
    auto a = *p->Get();
    EXPECT_EQ(p->Available(), 0);
    p->Put(a);
    EXPECT_EQ(p->Available(), 1);
    auto b = *p->Get();
    EXPECT_EQ(a, b);
    EXPECT_EQ(w.made, 1);
    EXPECT_EQ(log.Lines(), Lines{});
}

TEST(Pool, SecondClientIsMadeAndDestroyedWhenTheQueueIsFull) {
    World w;
    LogCapture log;
    auto p = *New(1, 5, clients(w), connections(w));
    auto first = *p->Get();
    auto second = *p->Get();
    EXPECT_NE(first, second);
    // One line comes from pre-filling and one from the second Get, which found the queue empty.
    EXPECT_EQ(log.Lines(), Lines(2, "Client of GRPC is created"));
    // The order matters: first takes the only place in the queue, so second is the one that gets
    // closed.
    p->Put(first);
    EXPECT_EQ(connectionOf(first).closes, 0);
    p->Put(second);
    EXPECT_EQ(connectionOf(second).closes, 1);
    EXPECT_EQ(connectionOf(first).closes, 0);
    EXPECT_EQ(p->Available(), 1);
    // Its entry is gone: handing it back again finds nothing to close.
    p->Put(second);
    EXPECT_EQ(connectionOf(second).closes, 1);
    EXPECT_EQ(log.Lines().back(), "Connection is not exist");
}

TEST(Pool, SixClientsOutAtOnce) {
    World w;
    auto p = *New(1, 5, clients(w), connections(w));
    std::vector<Client> out;
    // The sixth Get succeeds although the maximum is 5, so that setting does not limit how many
    // clients are out. With an initial capacity of 1, one client is kept on return and the other
    // five are closed.
    for (int i = 0; i < 6; ++i) {
        auto c = p->Get();
        ASSERT_TRUE(c) << i;
        out.push_back(*c);
    }
    EXPECT_EQ(w.made, 6);
    for (auto& c : out) {
        p->Put(c);
    }
    EXPECT_EQ(p->Available(), 1);
    EXPECT_EQ(w.closed, 5);
    EXPECT_EQ(connectionOf(out[0]).closes, 0);  // the first handed back stays
}

TEST(Pool, ZeroCapacityKeepsNothing) {
    World w;
    auto p = *New(0, 5, clients(w), connections(w));
    EXPECT_EQ(p->Available(), 0);
    EXPECT_EQ(p->Capacity(), 0);
    auto a = *p->Get();
    auto b = *p->Get();
    EXPECT_NE(a, b);
    // The queue has no room at all, so each client handed back is closed at once and the next Get
    // has to make a new one.
    p->Put(a);
    p->Put(b);
    EXPECT_EQ(w.closed, 2);
    EXPECT_EQ(p->Available(), 0);
}

TEST(Pool, AfterDestroy) {
    World w;
    auto p = *New(2, 5, clients(w), connections(w));
    auto out = *p->Get();  // handed out: left alone by Destroy
    p->Destroy();
    // Of the two pre-filled clients one is out, so Destroy closes just the idle one.
    EXPECT_EQ(w.closed, 1);
    EXPECT_EQ(connectionOf(out).closes, 0);
    EXPECT_EQ(p->Available(), 0);
    EXPECT_EQ(p->Capacity(), 0);
    auto fresh = *p->Get();
    // Get still works after Destroy: two clients came from pre-filling and this is the third.
    EXPECT_EQ(w.made, 3);
    p->Put(fresh);
    EXPECT_EQ(connectionOf(fresh).closes, 1);
    p->Put(out);
    EXPECT_EQ(connectionOf(out).closes, 1);
    p->Destroy();  // nothing left to do
    // One was closed by Destroy, then fresh and out were each closed by their own Put. The second
    // Destroy adds nothing.
    EXPECT_EQ(w.closed, 3);
    EXPECT_EQ(p->Available(), 0);
}

TEST(Pool, GetFailures) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing.
        void (*arrange)(World&);
        std::string failure;
        // 0 when the dial itself fails; 1 when the connection was open before the client step went
        // wrong.
        int closed;  // connections closed by the failed Get
        bool firstSucceeds;
    };

    const std::vector<Case> cases = {
        {"connection creator fails", [](World& w) { w.failConnect = true; }, "dial failed", 0,
         false},
        {"client creator fails", [](World& w) { w.failClient = true; }, "client failed", 1, false},
        {"client creator repeats a client",
         [](World& w) { w.sameClient = std::make_shared<FakeClient>(); }, "Connection alread exist",
         1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        auto p = *New(0, 5, clients(w), connections(w));
        // The faults are set after New, which with an initial capacity of 0 has not called either
        // creator yet.
        c.arrange(w);
        // A repeated client is refused only once the pool knows it, so the first Get has to
        // succeed and the second one fails.
        if (c.firstSucceeds) {
            ASSERT_TRUE(p->Get());
        }
        LogCapture log;
        int closedBefore = w.closed;
        auto r = p->Get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Error(), c.failure);
        EXPECT_EQ(w.closed - closedBefore, c.closed);
        EXPECT_EQ(log.Lines(), Lines{});  // no "created" line
    }
}

TEST(Pool, ForeignPut) {
    World w;
    auto p = *New(1, 5, clients(w), connections(w));
    LogCapture log;
    // A client the pool never made, and not even a FakeClient: the pool has to treat it as an
    // opaque pointer.
    Client foreign = std::make_shared<int>(7);
    p->Put(foreign);  // queue full: nothing to destroy
    EXPECT_EQ(log.Lines(), Lines{"Connection is not exist"});
    EXPECT_EQ(w.closed, 0);
    EXPECT_EQ(p->Available(), 1);
    // With room, it is kept like any other and handed out again.
    auto own = *p->Get();
    p->Put(foreign);
    EXPECT_EQ(*p->Get(), foreign);
    p->Put(own);
}

TEST(Pool, FailedCloseIsLogged) {
    World w;
    auto p = *New(1, 5, clients(w), connections(w));
    auto a = *p->Get();
    auto b = *p->Get();
    p->Put(a);
    // Set only after a has filled the queue, so the close that fails is the one for b. Put returns
    // nothing, which leaves the log as the only place where the failure shows.
    w.failClose = true;
    LogCapture log;
    p->Put(b);
    EXPECT_EQ(log.Lines(), Lines{"close failed"});
}

// Run under ThreadSanitizer as well: every client is held by one caller at a
// time, and every connection opened is closed once its client is destroyed.
TEST(Pool, ConcurrentGetPut) {
    World w;
    LogCapture log;  // keeps the "created" lines off the terminal
    auto p = *New(2, 5, clients(w), connections(w));
    std::atomic<int> overlaps{0};
    std::atomic<bool> destroyed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread gives it the same sequence of yields in every run,
            // though the interleaving still varies.
            std::minstd_rand rng(static_cast<unsigned>(t));
            for (int i = 0; i < 2000; ++i) {
                auto c = p->Get();
                if (!c) {
                    // A failed Get is counted together with real overlaps, so one check after the
                    // join covers both.
                    ++overlaps;
                    continue;
                }
                auto client = std::static_pointer_cast<FakeClient>(*c);
                // exchange returns the old value, so true means another thread still holds this
                // client.
                if (client->inUse.exchange(true)) {
                    ++overlaps;
                }
                if (rng() % 4 == 0) {
                    std::this_thread::yield();
                }
                // Must come before Put: once the client is back, another thread may take it and
                // would find the flag still set.
                client->inUse.store(false);
                p->Put(*c);
                // Thread 0 destroys the pool between two of its own rounds, while the other
                // threads may be in the middle of a Get or Put.
                if (t == 0 && i == 1500) {
                    p->Destroy();
                    destroyed = true;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_TRUE(destroyed);
    // Nothing is queued after Destroy, including clients that were out at that moment and came
    // back later.
    EXPECT_EQ(p->Available(), 0);
    EXPECT_EQ(w.opened, w.made);
    EXPECT_EQ(w.closed, w.opened);  // after Destroy every client handed back was destroyed
}

}  // namespace
}  // namespace gw::pool::grpcpool
