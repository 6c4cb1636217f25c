// The Prometheus text exposition format, version 0.0.4: metric families with
// their HELP and TYPE lines, labelled samples, escaping and number format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::metrics::prometheus {

/// The Content-Type of a page in this format.
inline constexpr std::string_view ContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class Type : std::uint8_t { Counter, Gauge, Histogram };

/// Label names and values of one sample, in the order written.
using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

/// A HELP text escaped: backslash and line feed.
std::string EscapeHelp(std::string_view text);
/// A label value escaped: backslash, double quote and line feed.
std::string EscapeLabelValue(std::string_view value);
/// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN",
/// otherwise the shortest text that reads back as the same double.
std::string FormatValue(double value);

/// Writes one page. Each family is started with Family and its samples
/// follow; names and label names are the caller's (fixed texts of the
/// program), label values and help texts are escaped here.
class Writer {
  public:
    /// "# HELP name help" and "# TYPE name type".
    void Family(std::string_view name, std::string_view help, Type type);
    /// "name{label="value",...} value".
    void Sample(std::string_view name, const Labels& labels, double value);
    /// The samples of one histogram: name_bucket for each bound (cumulative,
    /// with le) and +Inf, then name_sum and name_count. `counts` has one
    /// entry per bound plus one for what lies above the last, not cumulative.
    void Histogram(std::string_view name, const Labels& labels, std::span<const double> bounds,
                   std::span<const std::int64_t> counts, double sum);

    /// The page written so far.
    [[nodiscard]] const std::string& Text() const { return out_; }

    std::string Take() { return std::move(out_); }

  private:
    std::string out_;
};

}  // namespace gw::metrics::prometheus
