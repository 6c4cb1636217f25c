// The Prometheus text format writer.
#include "metrics/prometheus.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace gw::metrics::prometheus {
namespace {

// Builds the page by appending to the writer's one string: Family writes the header lines, Sample
// a single line, and Histogram a run of bucket lines followed by two samples. Sample and Histogram
// share appendSampleName for the name and labels and FormatValue for the numbers. Nothing checks
// the order of calls, so the caller must write a family's header before its samples.
std::string_view typeName(Type t) {
    switch (t) {
        case Type::Counter:
            return "counter";
        case Type::Gauge:
            return "gauge";
        case Type::Histogram:
            break;
    }
    return "histogram";
}

void appendSampleName(std::string& out, std::string_view name, const Labels& labels,
                      std::string_view extraName = {}, std::string_view extraValue = {}) {
    out += name;
    if (labels.empty() && extraName.empty()) {
        return;
    }
    out += '{';
    bool first = true;
    auto label = [&](std::string_view n, std::string_view v) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += n;
        out += "=\"";
        out += EscapeLabelValue(v);
        out += '"';
    };
    for (const auto& [n, v] : labels) {
        label(n, v);
    }
    if (!extraName.empty()) {
        label(extraName, extraValue);
    }
    out += '}';
}

}  // namespace

// Double quotes stay as they are, since a help text is not quoted; a raw line feed would end the
// comment line early.
std::string EscapeHelp(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // A single pass over the input, so the backslashes added here are not escaped again.
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatValue(double value) {
    // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    char buf[64];
    // Whole numbers within the exact range of a double are written as integers.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        // The bound also keeps the cast within int64_t; negative zero comes out as "0".
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
        return std::string(buf, end);
    }
    // Plain decimals where they stay short ("0.0001", not "1e-04").
    const double magnitude = std::fabs(value);
    // 0.0025 is written as "0.0025", 0.00000025 as "2.5e-07".
    const auto format = magnitude >= 1e-6 && magnitude < 1e15 ? std::chars_format::fixed
                                                              : std::chars_format::general;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    return std::string(buf, end);
}

void Writer::Family(std::string_view name, std::string_view help, Type type) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += EscapeHelp(help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += typeName(type);
    out_ += '\n';
}

void Writer::Sample(std::string_view name, const Labels& labels, double value) {
    appendSampleName(out_, name, labels);
    out_ += ' ';
    out_ += FormatValue(value);
    out_ += '\n';
}

void Writer::Histogram(std::string_view name, const Labels& labels, std::span<const double> bounds,
                       std::span<const std::int64_t> counts, double sum) {
    const std::string bucket = std::string(name) + "_bucket";
    std::int64_t cumulative = 0;
    // Runs one step past the bounds for the +Inf bucket: bounds 0.1 and 0.5 with counts 2, 3, 1
    // give 2, 5 and 6. Missing counts add 0, and entries beyond the +Inf one are ignored.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        cumulative += i < counts.size() ? counts[i] : 0;
        const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
        appendSampleName(out_, bucket, labels, "le", le);
        out_ += ' ';
        out_ += FormatValue(static_cast<double>(cumulative));
        out_ += '\n';
    }
    Sample(std::string(name) + "_sum", labels, sum);
    // Reuses the final running total, so _count equals the +Inf bucket.
    Sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

}  // namespace gw::metrics::prometheus
