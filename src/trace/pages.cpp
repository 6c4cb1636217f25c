// The debug pages of the call tracing, rendered from the recorder's snapshots.
#include "trace/pages.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include <time.h>

#include "trace/recorder.hpp"

namespace gw::trace {
namespace {

using Clock = std::chrono::system_clock;

// Covers the five characters that matter in HTML text and in quoted attribute values, so the
// result fits either place. Control bytes below 0x20, tab and newline among them, become a
// reference to U+FFFD, the replacement character. Every other byte passes unchanged, and UTF-8 is
// not validated.
void appendEscaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                // Where char is signed, the bytes of a multi-byte UTF-8 character are negative;
                // without the cast they would compare below 0x20 and be replaced.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "&#xfffd;";
                } else {
                    out += c;
                }
        }
    }
}

std::string escaped(std::string_view s) {
    std::string out;
    appendEscaped(out, s);
    return out;
}

// Gives local time in the process's time zone, to the microsecond. localtime_r fills the caller's
// own tm, so threads rendering pages at once share no buffer.
std::string formatTime(Clock::time_point t) {
    std::time_t secs = Clock::to_time_t(t);
    // The part of the time below one second: 1700000000.250000 s since the epoch leaves 250000,
    // printed as .250000.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() %
              1000000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us));
    return buf;
}

// Picks the unit by size: 1234000 ns is 1234 µs and prints as 1.234 ms. The choice is made before
// rounding, so 999600 ns still prints as 1000 µs.
std::string formatDuration(std::chrono::nanoseconds d) {
    char buf[64];
    double us = static_cast<double>(d.count()) / 1000.0;
    if (us < 1000) {
        std::snprintf(buf, sizeof buf, "%.0f µs", us);
    } else if (us < 1000000) {
        std::snprintf(buf, sizeof buf, "%.3f ms", us / 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%.3f s", us / 1000000);
    }
    return buf;
}

// Index i below the number of bounds names the bucket by its upper bound; the index after them is
// the open bucket above the last bound.
std::string bucketLabel(std::size_t i) {
    auto label = [](std::int64_t us) {
        if (us < 1000) {
            return std::to_string(us) + "µs";
        }
        // One decimal at most, cut off rather than rounded, and left out for whole values: 2500
        // gives 2.5ms, 5000 gives 5ms, and 1290 would give 1.2ms.
        if (us < 1000000) {
            return std::to_string(us / 1000) +
                   (us % 1000 ? "." + std::to_string(us % 1000 / 100) : "") + "ms";
        }
        return std::to_string(us / 1000000) +
               (us % 1000000 ? "." + std::to_string(us % 1000000 / 100000) : "") + "s";
    };
    if (i < LatencyBoundsUs.size()) {
        return "≤" + label(LatencyBoundsUs[i]);
    }
    return ">" + label(LatencyBoundsUs.back());
}

// A bar chart of the latency buckets as inline SVG.
void appendHistogram(std::string& out, const std::array<std::uint64_t, LatencyBuckets>& counts) {
    constexpr int barW = 44;
    constexpr int chartH = 120;
    // Room above the tallest bar for its count: that bar starts at y = 16 and its count stands at
    // y = 13.
    constexpr int top = 16;
    constexpr int labelH = 30;
    // Starts at 1, not 0, so a histogram without calls divides by 1 below and draws bars of height
    // 0.
    std::uint64_t maxCount = 1;
    for (auto c : counts) {
        maxCount = std::max(maxCount, c);
    }
    const int width = static_cast<int>(LatencyBuckets) * barW;
    out += "<svg class=\"histogram\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(top + chartH + labelH) +
           "\" role=\"img\" aria-label=\"latency histogram\">";
    for (std::size_t i = 0; i < LatencyBuckets; ++i) {
        // Heights are relative to the fullest bucket, which gets all of chartH: 5 calls against a
        // maximum of 20 give 5 * 120 / 20 = 30. The product is taken in double, so a large count
        // cannot overflow it.
        int h = static_cast<int>(static_cast<double>(counts[i]) * chartH /
                                 static_cast<double>(maxCount));
        // One call against a maximum of 1000 scales to 0.12 and truncates to 0; one pixel keeps a
        // bucket that has calls visible.
        if (counts[i] > 0 && h < 1) {
            h = 1;
        }
        // Each bucket has a slot of 44 with a bar of 36 centred in it: for i = 2 the slot starts
        // at 88, the bar spans 92 to 128, and both texts centre on 110.
        int x = static_cast<int>(i) * barW;
        out += "<rect x=\"" + std::to_string(x + 4) + "\" y=\"" + std::to_string(top + chartH - h) +
               "\" width=\"" + std::to_string(barW - 8) + "\" height=\"" + std::to_string(h) +
               "\" fill=\"#4a7bd0\"><title>" + bucketLabel(i) + ": " + std::to_string(counts[i]) +
               "</title></rect>";
        out += "<text x=\"" + std::to_string(x + barW / 2) + "\" y=\"" +
               std::to_string(top + chartH - h - 3) +
               "\" font-size=\"10\" text-anchor=\"middle\">" + std::to_string(counts[i]) +
               "</text>";
        out += "<text x=\"" + std::to_string(x + barW / 2) + "\" y=\"" +
               std::to_string(top + chartH + 14) + "\" font-size=\"10\" text-anchor=\"middle\">" +
               bucketLabel(i) + "</text>";
    }
    out += "</svg>";
}

// Ends inside the title element, which pageStyle closes, so a page must append pageHead, its title
// text and pageStyle in that order.
constexpr std::string_view pageHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>)";

constexpr std::string_view pageStyle = R"(</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin-bottom: 1em; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
td.num { text-align: right; font-family: monospace; }
tr.err td { color: #a00; }
code { font-family: monospace; }
</style></head><body>
)";

}  // namespace

// Families() is called once and the summary, the total histogram and the sections all use that
// result, so their figures agree and the links match their sections.
std::string RequestsPage() {
    auto families = Families();
    std::string out;
    out += pageHead;
    out += "/debug/requests";
    out += pageStyle;
    out += "<h1>Backend calls</h1>\n";
    out +=
        "<p>Recent calls of <code>/KavrilonApiServer/exec</code> by family (target.method); "
        "the last " +
        std::to_string(CallsPerFamily) + " calls of each family are kept.</p>\n";
    // The page goes on after this note, with a summary table of headings only and an all-zero
    // histogram.
    if (families.empty()) {
        out += "<p id=\"no-calls\">No calls yet.</p>\n";
    }
    // Summary, then one section per family.
    out +=
        "<table id=\"families\"><tr><th>family</th><th>calls</th><th>ok</th><th>errors</th>"
        "<th>mean</th></tr>\n";
    std::array<std::uint64_t, LatencyBuckets> allBuckets{};
    for (const auto& f : families) {
        // Outcome 0 is success; the errors column is whatever remains of the total.
        std::uint64_t ok = f.outcomes[OutcomeSlot(0)];
        // A family without calls shows a mean of 0 instead of dividing by zero.
        std::int64_t mean = f.total ? f.totalNs / static_cast<std::int64_t>(f.total) : 0;
        // The anchor is the family's position in the list, so the name need not be usable as an
        // id. The loop variable must stay a reference: the address of a copy would give no valid
        // position. The section headings below compute the same number.
        out += "<tr><td><a href=\"#f-" + std::to_string(&f - families.data()) + "\">" +
               escaped(f.name) + "</a></td><td class=\"num\">" + std::to_string(f.total) +
               "</td><td class=\"num\">" + std::to_string(ok) + "</td><td class=\"num\">" +
               std::to_string(f.total - ok) + "</td><td class=\"num\">" +
               formatDuration(std::chrono::nanoseconds(mean)) + "</td></tr>\n";
        for (std::size_t i = 0; i < LatencyBuckets; ++i) {
            allBuckets[i] += f.buckets[i];
        }
    }
    out += "</table>\n<h2>Latency, all families</h2>\n";
    appendHistogram(out, allBuckets);
    for (const auto& f : families) {
        out += "\n<h2 id=\"f-" + std::to_string(&f - families.data()) + "\">" + escaped(f.name) +
               "</h2>\n<table class=\"outcomes\"><tr><th>outcome</th><th>calls</th></tr>";
        for (std::size_t i = 0; i < OutcomeSlots; ++i) {
            if (f.outcomes[i] > 0) {
                out += "<tr><td>" + escaped(OutcomeName(i)) + "</td><td class=\"num\">" +
                       std::to_string(f.outcomes[i]) + "</td></tr>";
            }
        }
        out += "</table>\n";
        appendHistogram(out, f.buckets);
        out += "\n<table class=\"recent\"><tr><th>start</th><th>duration</th><th>outcome</th></tr>";
        for (const auto& c : f.recent) {
            out += c.outcome == 0 ? "<tr>" : "<tr class=\"err\">";
            // The name comes from the outcome's slot, the same index the outcomes table uses; the
            // number itself follows in brackets only when it is positive.
            out += "<td>" + formatTime(c.start) + "</td><td class=\"num\">" +
                   formatDuration(c.duration) + "</td><td>" +
                   escaped(OutcomeName(OutcomeSlot(c.outcome))) +
                   (c.outcome > 0 ? " (" + std::to_string(c.outcome) + ")" : "") + "</td></tr>";
        }
        out += "</table>\n";
    }
    out += "</body></html>\n";
    return out;
}

// Rows appear in the order Events() returns them; nothing is sorted here, so the "newest first" in
// the text depends on that order.
std::string EventsPage() {
    const std::vector<Event> events = Events();
    std::string out;
    out += pageHead;
    out += "/debug/events";
    out += pageStyle;
    out += "<h1>Events</h1>\n<p>The last " + std::to_string(MaxEvents) +
           " events, newest first: clients connected and disconnected, backend clients created "
           "and destroyed, backend connection states.</p>\n";
    if (events.empty()) {
        out += "<p id=\"no-events\">No events yet.</p>\n";
    }
    out += "<table id=\"events\"><tr><th>time</th><th>family</th><th>event</th></tr>\n";
    for (const auto& e : events) {
        out += "<tr><td>" + formatTime(e.when) + "</td><td>" + escaped(e.family) + "</td><td>" +
               escaped(e.text) + "</td></tr>\n";
    }
    out += "</table>\n</body></html>\n";
    return out;
}

}  // namespace gw::trace
