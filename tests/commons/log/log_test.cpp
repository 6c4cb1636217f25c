// The logger: entry forms and prefix, whole entries under concurrency, output switch, Fatal.
#include "commons/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace gw::log {
namespace {

// Captures what the logger writes through a pipe.
class Capture {
  public:
    // The read end does not block, so take() can stop at an empty pipe while the write end is
    // still open. The pipe is enlarged to 1 MiB because nothing reads while entries are written,
    // and a full pipe would block the logger. The logger is switched last, once the pipe is ready.
    Capture() {
        EXPECT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        SetOutputFd(fds_[1]);
    }

    // The logger goes back to standard error before the pipe closes; otherwise later entries would
    // go to a closed descriptor, or to whatever file reuses its number.
    ~Capture() {
        SetOutputFd(2);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // A copy would close the same two descriptors a second time.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Returns what has been written so far. An empty pipe makes read return -1, which ends the
    // loop, so writers in other threads must be joined before this call.
    std::string take() {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fds_[2]{-1, -1};
};

// The trailing space belongs to the match, so the length of the match is where an entry's own text
// begins.
const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(Log, EntryForms) {
    struct Row {
        std::function<void()> write;
        std::string text;  // what follows the prefix
    };

    // A newline is added only where the text has none, so both Print rows end in exactly one.
    // Println puts spaces between its arguments and without arguments leaves just the prefix and a
    // newline.
    const Row rows[] = {
        {[] { Print("plain"); }, "plain\n"},
        {[] { Print("ends with newline\n"); }, "ends with newline\n"},
        {[] { Printf("Version: %s\n", std::string("1.0.0")); }, "Version: 1.0.0\n"},
        {[] { Printf("Address: %s, UseTLS: %t", "127.0.0.1:8080", true); },
         "Address: 127.0.0.1:8080, UseTLS: true\n"},
        {[] { Printf("%v%% of %d", 50, -3); }, "50% of -3\n"},
        {[] { Println("ping:", Err("websocket: write timeout")); },
         "ping: websocket: write timeout\n"},
        {[] { Println("Client have been connected"); }, "Client have been connected\n"},
        {[] { Println(); }, "\n"},
    };
    for (const Row& row : rows) {
        // A fresh pipe for each row, so that take() returns this row's entry alone.
        Capture cap;
        row.write();
        std::string got = cap.take();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(got, m, prefix)) << got;
        EXPECT_EQ(got.substr(m.length()), row.text);
    }
}

TEST(Log, PrefixIsLocalDateAndTime) {
    ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): single-threaded here
    ::tzset();
    // The argument is in seconds since the epoch; with the zone set to UTC the expected texts do
    // not depend on the machine.
    EXPECT_EQ(Prefix(0), "1970/01/01 00:00:00 ");
    EXPECT_EQ(Prefix(1700000000), "2023/11/14 22:13:20 ");
}

// Short entries (written side by side) and entries longer than a pipe's
// atomic write (written alone) from several threads at once.
TEST(Log, ConcurrentEntriesNeverInterleave) {
    Capture cap;
    constexpr int threads = 8;
    // Threads 3 and 7 write long entries. With the 20-byte prefix and a newline that is 2 * 40 *
    // 5021 + 6 * 200 * 321 = 786880 bytes, below the pipe's 1048576.
    auto isLong = [](int t) { return t % 4 == 3; };
    std::vector<std::thread> pool;
    std::size_t expected = 0;
    for (int t = 0; t < threads; ++t) {
        const int count = isLong(t) ? 40 : 200;  // all of it fits in the pipe
        expected += static_cast<std::size_t>(count);
        pool.emplace_back([t, count, isLong] {
            // Each thread repeats its own letter, so a line alone tells who wrote it and how long
            // it must be.
            std::string line(isLong(t) ? 5000 : 300, static_cast<char>('a' + t));
            for (int i = 0; i < count; ++i) {
                Print(line);
            }
        });
    }
    for (auto& th : pool) {
        th.join();
    }
    std::string got = cap.take();
    std::size_t lines = 0;
    std::size_t pos = 0;
    while (pos < got.size()) {
        std::size_t end = got.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = got.substr(pos, end - pos);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, prefix)) << line;
        std::string text = line.substr(m.length());
        ASSERT_FALSE(text.empty());
        // The letter leads back to the thread: 'd' is thread 3, a long one, so 5000 bytes are
        // expected. A shorter or longer text means that an entry was cut or joined.
        ASSERT_EQ(text.size(), isLong(text[0] - 'a') ? 5000U : 300U);
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
        pos = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, expected);
}

// Once SetOutputFd returns, nothing is written to the previous descriptor any
// more, so the caller may close it: no entry is lost or split between the two.
TEST(Log, SwitchingOutputWhileOthersWriteLosesNothing) {
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    auto openPipe = [](int fds[2]) {
        ASSERT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    };
    // Counts entries by their newlines and takes over the descriptor. The caller must have moved
    // the logger away and closed the write end first, or entries could still arrive after the
    // count.
    auto drainAndClose = [](int readFd) {
        std::size_t lines = 0;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(readFd, buf, sizeof buf)) > 0) {
            lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
        }
        ::close(readFd);
        return lines;
    };
    int current[2];
    openPipe(current);
    SetOutputFd(current[1]);
    std::atomic<int> running{threads};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&running] {
            for (int i = 0; i < perThread; ++i) {
                Print("entry");
            }
            // Lowered after the thread's last Print, so once the count is zero every entry has
            // been written to one of the pipes.
            --running;
        });
    }
    std::size_t lines = 0;
    // Swaps pipes for as long as a writer is active. All 8000 entries take 26 bytes each, 208000
    // in total, so even a single pipe could hold them and no writer waits for a reader.
    while (running > 0) {
        int next[2];
        openPipe(next);
        SetOutputFd(next[1]);
        ::close(current[1]);  // all its entries are complete: read it to the end
        lines += drainAndClose(current[0]);
        current[0] = next[0];
        current[1] = next[1];
    }
    for (auto& w : writers) {
        w.join();
    }
    // The pipe that was current when the loop ended still holds entries; it is drained after the
    // logger has left it, in the same order as in the loop.
    SetOutputFd(2);
    ::close(current[1]);
    lines += drainAndClose(current[0]);
    EXPECT_EQ(lines, static_cast<std::size_t>(threads * perThread));
}

TEST(Log, FatalWritesEntryAndExitsWithOne) {
    // The statement runs in a child process whose standard error is matched, so the logger must be
    // writing to descriptor 2 at this point. The digits are spelled [0-9] because \d is not part
    // of POSIX regular expressions.
    EXPECT_EXIT(Fatal("Config", "error"), ::testing::ExitedWithCode(1),
                "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Config error\n");
}

}  // namespace
}  // namespace gw::log
