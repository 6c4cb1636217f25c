// The metrics page: the calls as their one record holds them, and the backend state shown.
#include "metrics/page.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "trace/pages.hpp"
#include "trace/recorder.hpp"

namespace gw::metrics {
namespace {

using namespace std::chrono_literals;

// Renders the metrics page as one string and searches it for expected lines. Calls go in through
// trace::RecordCall and must show up both here and in the debug page's chart, while backend
// figures come from functions the test puts into PageSources. The call record outlives a single
// test, so the test that uses it resets it before and after. The expected lines end in a newline,
// so a value of 1 cannot match the start of 10.
bool has(const std::string& page, const std::string& line) {
    return page.find(line) != std::string::npos;
}

TEST(Page, CallsAndLatencyComeFromTheOneRecordTheDebugPageShows) {
    ResetForTest();
    const auto now = std::chrono::system_clock::now();
    trace::RecordCall("Sensor", "read", now, 100us, 0);  // at a bound: that bucket
    trace::RecordCall("Sensor", "read", now, 101us, 5);  // just above it: the next
    trace::RecordCall("Sensor", "read", now, 11s, 14);   // above the last bound
    // Buckets here are cumulative and include their bound. The 100 µs call counts from le="0.0001"
    // on, the 101 µs call from le="0.00025" on, making 2, and the 11 s call only in le="+Inf",
    // making 3.
    const std::string page = Page({});
    for (const char* line : {
             "kavrilon_calls_total{family=\"Sensor.read\",outcome=\"OK\"} 1\n",
             "kavrilon_calls_total{family=\"Sensor.read\",outcome=\"NotFound\"} 1\n",
             "kavrilon_calls_total{family=\"Sensor.read\",outcome=\"Unavailable\"} 1\n",
             "kavrilon_call_duration_seconds_bucket{le=\"0.0001\"} 1\n",
             "kavrilon_call_duration_seconds_bucket{le=\"0.00025\"} 2\n",
             "kavrilon_call_duration_seconds_bucket{le=\"10\"} 2\n",
             "kavrilon_call_duration_seconds_bucket{le=\"+Inf\"} 3\n",
             "kavrilon_call_duration_seconds_count 3\n",
         }) {
        EXPECT_TRUE(has(page, line)) << line << page;
    }
    // The debug page's chart counts the same buckets.
    const std::string debug = trace::RequestsPage();
    // The chart counts each bucket by itself, so ≤250µs shows 1 where the cumulative line above
    // shows 2.
    EXPECT_TRUE(has(debug, "<title>≤100µs: 1</title>")) << debug;
    EXPECT_TRUE(has(debug, "<title>≤250µs: 1</title>")) << debug;
    EXPECT_TRUE(has(debug, "<title>>10s: 1</title>")) << debug;

    // A reset of the record leaves nothing of it on the page.
    ResetForTest();
    const std::string after = Page({});
    EXPECT_FALSE(has(after, "Sensor.read")) << after;
    // The histogram is written even when nothing was recorded, with a count of 0, whereas a family
    // without calls has no line.
    EXPECT_TRUE(has(after, "kavrilon_call_duration_seconds_count 0\n")) << after;
}

TEST(Page, BackendStateShownAsOneOfThree) {
    struct Row {
        BackendState state;
        const char* shown;
    };

    const Row rows[] = {
        {BackendState::Idle, "connecting"},  // a call would wait for the attempt it starts
        {BackendState::Connecting, "connecting"},
        {BackendState::Ready, "ready"},
        {BackendState::TransientFailure, "transient_failure"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        PageSources sources;
        sources.backendState = [s = row.state] { return s; };
        const std::string page = Page(sources);
        // Each state has its own line and exactly one of them holds 1. For Idle that is connecting
        // 1, ready 0 and transient_failure 0.
        for (const char* state : {"connecting", "ready", "transient_failure"}) {
            const std::string line = std::string("kavrilon_backend_connection_state{state=\"") +
                                     state + "\"} " +
                                     (std::string(state) == row.shown ? "1" : "0") + "\n";
            EXPECT_TRUE(has(page, line)) << line;
        }
        EXPECT_FALSE(has(page, "state=\"idle\""));
    }
}

TEST(Page, EachBackendEndpointHasItsStateAndCalls) {
    PageSources sources;
    sources.endpoints = [] {
        return std::vector<EndpointFigures>{{"10.0.0.1:50051", BackendState::Ready, 7},
                                            {"10.0.0.2:50051", BackendState::TransientFailure, 0}};
    };
    const std::string page = Page(sources);
    // Neighbouring literals without a comma between them form one expected line. The second
    // endpoint has had no calls and still gets its line, with 0.
    for (const char* line : {
             "kavrilon_backend_endpoint_state{endpoint=\"10.0.0.1:50051\",state=\"ready\"} 1\n",
             "kavrilon_backend_endpoint_state{endpoint=\"10.0.0.1:50051\",state=\"connecting\"} "
             "0\n",
             "kavrilon_backend_endpoint_state{endpoint=\"10.0.0.2:50051\",state=\"transient_"
             "failure\"} "
             "1\n",
             "kavrilon_backend_endpoint_calls_total{endpoint=\"10.0.0.1:50051\"} 7\n",
             "kavrilon_backend_endpoint_calls_total{endpoint=\"10.0.0.2:50051\"} 0\n",
         }) {
        EXPECT_TRUE(has(page, line)) << line << page;
    }
    // Without an endpoints function the family is left out altogether, not written with zeros.
    EXPECT_FALSE(has(Page({}), "kavrilon_backend_endpoint_state"));
}

}  // namespace
}  // namespace gw::metrics
