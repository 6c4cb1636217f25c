// The Prometheus text format writer: escaping, number format, families and histograms.
#include "metrics/prometheus.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace gw::metrics::prometheus {
namespace {

// Compares the writer's output character by character with the expected Prometheus text. Two
// tables check the building blocks, escaping and number format. The other tests drive a Writer,
// which gathers text from call to call: Family writes the HELP and TYPE lines, and the samples or
// the histogram that belong to it must follow before the next Family.
TEST(Prometheus, Escaping) {
    struct Row {
        std::string in;
        std::string help;
        std::string label;
    };

    // Both forms escape backslash and newline, but only label values escape the double quote,
    // because they stand between quotes in the output.
    const Row rows[] = {
        {"plain text", "plain text", "plain text"},
        {R"(a\b)", R"(a\\b)", R"(a\\b)"},
        {"line\nbreak", R"(line\nbreak)", R"(line\nbreak)"},
        {R"(say "hi")", R"(say "hi")", R"(say \"hi\")"},
        {"(other)", "(other)", "(other)"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
        {"", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(EscapeHelp(row.in), row.help);
        EXPECT_EQ(EscapeLabelValue(row.in), row.label);
    }
}

TEST(Prometheus, Values) {
    struct Row {
        double in;
        std::string out;
    };

    // Whole numbers have no decimal point, and 1e15 is still written out while 1e300 takes an
    // exponent. Comparing text also makes the NaN row work, as NaN never equals itself.
    const Row rows[] = {
        {0, "0"},
        {42, "42"},
        {-3, "-3"},
        {1e15, "1000000000000000"},
        {0.0001, "0.0001"},
        {0.00025, "0.00025"},
        {2.5, "2.5"},
        {0.006098066, "0.006098066"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
        {1e300, "1e+300"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FormatValue(row.in), row.out);
    }
}

TEST(Prometheus, FamiliesAndSamples) {
    Writer w;
    w.Family("up_total", "Things\\seen\nso far.", Type::Counter);
    // An empty label list leaves out the braces as well.
    w.Sample("up_total", {}, 3);
    w.Sample("up_total", {{"family", "A.b"}, {"outcome", "no backend client"}}, 1);
    w.Sample("up_total", {{"family", "x\"y\\z\n"}}, 2);
    w.Family("temp", "A gauge.", Type::Gauge);
    w.Sample("temp", {}, 0.5);
    EXPECT_EQ(w.Text(),
              "# HELP up_total Things\\\\seen\\nso far.\n"
              "# TYPE up_total counter\n"
              "up_total 3\n"
              "up_total{family=\"A.b\",outcome=\"no backend client\"} 1\n"
              "up_total{family=\"x\\\"y\\\\z\\n\"} 2\n"
              "# HELP temp A gauge.\n"
              "# TYPE temp gauge\n"
              "temp 0.5\n");
}

TEST(Prometheus, HistogramIsCumulativeWithInfSumAndCount) {
    Writer w;
    const std::array<double, 3> bounds = {0.001, 0.01, 1};
    // Counts are per bucket and one longer than the bounds. The writer adds them up: 2, 2+0=2,
    // 2+5=7 and 7+1=8, and the last total is also the count line.
    const std::array<std::int64_t, 4> counts = {2, 0, 5, 1};  // the last: above 1
    w.Family("lat_seconds", "Latency.", Type::Histogram);
    // The sum is handed in, since it cannot be worked out from bucket counts. The le label comes
    // after the caller's own labels.
    w.Histogram("lat_seconds", {{"path", "/rpc"}}, bounds, counts, 3.25);
    EXPECT_EQ(w.Text(),
              "# HELP lat_seconds Latency.\n"
              "# TYPE lat_seconds histogram\n"
              "lat_seconds_bucket{path=\"/rpc\",le=\"0.001\"} 2\n"
              "lat_seconds_bucket{path=\"/rpc\",le=\"0.01\"} 2\n"
              "lat_seconds_bucket{path=\"/rpc\",le=\"1\"} 7\n"
              "lat_seconds_bucket{path=\"/rpc\",le=\"+Inf\"} 8\n"
              "lat_seconds_sum{path=\"/rpc\"} 3.25\n"
              "lat_seconds_count{path=\"/rpc\"} 8\n");
}

}  // namespace
}  // namespace gw::metrics::prometheus
