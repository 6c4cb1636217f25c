// The call tracing: what is recorded and how the debug pages show it.
#include "trace/recorder.hpp"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trace/pages.hpp"

namespace gw::trace {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after each hit, so overlapping matches would count too.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

TEST(Trace, RequestsPageShowsFamiliesOutcomesAndHistogram) {
    // The recorder's tables are shared by the whole process, so each test empties them first.
    // Families left from another test would change the chart count below.
    ResetForTest();
    const auto now = std::chrono::system_clock::now();
    // A family is service plus method, so the two Sensor calls share one although their outcomes
    // differ. Four calls make three families, hence 1 + 3 = 4 charts.
    RecordCall("Sensor", "read", now, 150us, 0);
    RecordCall("Sensor", "read", now, 3ms, 14);
    RecordCall("Nope", "x", now, 2s, 5);
    RecordCall("Any", "y", now, 1ms, OutcomeNoClient);
    std::string page = RequestsPage();
    EXPECT_NE(page.find("Sensor.read"), std::string::npos);
    EXPECT_NE(page.find("Unavailable"), std::string::npos);
    EXPECT_NE(page.find("NotFound"), std::string::npos);
    EXPECT_NE(page.find("no backend client"), std::string::npos);
    // One chart for all families and one per family.
    EXPECT_EQ(count(page, "<svg"), 4u);
    EXPECT_NE(page.find("150 µs"), std::string::npos);
}

TEST(Trace, NamesFromClientsAreEscapedAndBounded) {
    ResetForTest();
    const auto now = std::chrono::system_clock::now();
    RecordCall("<script>", "x&\"", now, 1ms, 0);
    std::string page = RequestsPage();
    // This holds only while the page has no bare script tag of its own.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;.x&amp;&quot;"), std::string::npos);

    // Many distinct names: at most MaxFamilies of their own, the rest in "(other)",
    // and at most CallsPerFamily recent calls each.
    for (std::size_t i = 0; i < MaxFamilies + 10; ++i) {
        for (std::size_t k = 0; k < CallsPerFamily + 5; ++k) {
            RecordCall("T" + std::to_string(i), "m", now, 1ms, 0);
        }
    }
    page = RequestsPage();
    EXPECT_NE(page.find("(other)"), std::string::npos);
    // The escaped name above already holds one family slot, so this T name comes long after the
    // table is full. The angle brackets tie the match to a whole cell's text.
    EXPECT_EQ(page.find(">T" + std::to_string(MaxFamilies + 5) + ".m<"), std::string::npos);
    // The extra 1 is for "(other)", and the 20 per family leaves room for further rows that start
    // with the same tags.
    EXPECT_LE(count(page, "<tr><td>"), (MaxFamilies + 1) * (CallsPerFamily + 20));
}

TEST(Trace, EventsAreKeptNewestFirstAndBounded) {
    ResetForTest();
    EXPECT_NE(EventsPage().find("No events yet"), std::string::npos);
    // Records 20 events more than are kept, so events 0 to 19 must have been dropped.
    for (std::size_t i = 0; i < MaxEvents + 20; ++i) {
        RecordEvent("client", "event " + std::to_string(i));
    }
    std::string page = EventsPage();
    EXPECT_EQ(page.find(">event 0<"), std::string::npos);
    auto newest = page.find(">event " + std::to_string(MaxEvents + 19) + "<");
    auto older = page.find(">event " + std::to_string(MaxEvents + 18) + "<");
    ASSERT_NE(newest, std::string::npos);
    EXPECT_LT(newest, older);
    EXPECT_EQ(count(page, ">client<"), MaxEvents);
}

TEST(Trace, ConcurrentRecordingLosesNothing) {
    ResetForTest();
    constexpr int threads = 8;
    constexpr int calls = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < calls; ++i) {
                // The parity of t splits eight threads over two families, so threads compete
                // within a family as well as between families.
                RecordCall("F", std::to_string(t % 2), std::chrono::system_clock::now(), 1us, 0);
            }
            RecordEvent("client", "done");
        });
    }
    std::string page;
    for (int i = 0; i < 5; ++i) {
        page = RequestsPage();  // pages render while calls are recorded
    }
    // Joining makes the totals final before the last page is rendered, and destroying a thread
    // that is still joinable would end the process.
    for (auto& t : ts) {
        t.join();
    }
    page = RequestsPage();
    // Four threads of 2000 calls feed each family, so a total of 8000 must appear; one lost update
    // would give a smaller number.
    EXPECT_NE(page.find(">" + std::to_string(threads / 2 * calls) + "<"), std::string::npos)
        << page;
}

TEST(Trace, ConcurrentEventsStayWholeAndBounded) {
    ResetForTest();
    constexpr int threads = 8;
    constexpr int events = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < events; ++i) {
                // The text carries both thread and index, so a row mixed from two events would not
                // fit the pattern checked below.
                RecordEvent("backend",
                            "thread " + std::to_string(t) + " event " + std::to_string(i));
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        EventsPage();  // pages render while events are recorded
    }
    for (auto& t : ts) {
        t.join();
    }
    const std::string page = EventsPage();
    EXPECT_EQ(count(page, ">backend<"), MaxEvents);
    // Every row is one event as it was recorded, never parts of two.
    const std::regex row(R"(<td>backend</td><td>([^<]*)</td>)");
    // The digit range follows from the eight threads and must change with that constant.
    const std::regex whole(R"(thread [0-7] event [0-9]+)");
    std::size_t rows = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it, ++rows) {
        EXPECT_TRUE(std::regex_match((*it)[1].str(), whole)) << (*it)[1].str();
    }
    // Without this check, a row pattern that matched nothing would let the loop pass without
    // testing anything.
    EXPECT_EQ(rows, MaxEvents);
}

TEST(Trace, FamilyIndexesNameTheFamiliesInTheOrderFirstRecorded) {
    ResetForTest();
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(RecordCall("A", "x", now, 1ms, 0), 0u);
    EXPECT_EQ(RecordCall("B", "y", now, 1ms, 0), 1u);
    // A different outcome does not make a new family, so the index stays 0.
    EXPECT_EQ(RecordCall("A", "x", now, 1ms, 5), 0u);
    // Starts at 2 because A.x and B.y hold 0 and 1, and fills the table up to its last index.
    for (std::size_t i = 2; i < MaxFamilies; ++i) {
        EXPECT_EQ(RecordCall("T" + std::to_string(i), "m", now, 1ms, 0), i);
    }
    EXPECT_EQ(RecordCall("Late", "z", now, 1ms, 0), OtherFamily);
    const auto names = FamilyNames();
    // Calls beyond the limit add no name to the list. The test stops here on a wrong size, since
    // the lines below index into it.
    ASSERT_EQ(names.size(), MaxFamilies);
    EXPECT_EQ(names[0], "A.x");
    EXPECT_EQ(names[1], "B.y");
    EXPECT_EQ(names[MaxFamilies - 1], "T" + std::to_string(MaxFamilies - 1) + ".m");
    EXPECT_EQ(OutcomeName(OutcomeSlot(0)), "OK");
    EXPECT_EQ(OutcomeName(OutcomeSlot(5)), "NotFound");
    EXPECT_EQ(OutcomeName(OutcomeSlot(OutcomeNoClient)), "no backend client");
    EXPECT_EQ(OutcomeName(OutcomeSlot(99)), "other code");
    ResetForTest();
}

}  // namespace
}  // namespace gw::trace
