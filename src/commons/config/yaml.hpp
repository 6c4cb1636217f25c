// The YAML 1.1 reader of the settings loader: environment values, defaults
// and ".yaml"/".yml" files. yaml-cpp parses; plain scalars are resolved here
// (yaml-cpp leaves them as text) and stored by the rules of the field kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/config/target.hpp"
#include "commons/err.hpp"

namespace gw::configurator::yaml {

/// What a plain (unquoted) scalar means.
struct Scalar {
    enum class Type : std::uint8_t { Null, Bool, Int, Uint, Float, Text };
    Type type = Type::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
};

/// Resolves a plain scalar:
///  - "~", "null", "Null", "NULL" and "" are null;
///  - y/Y/yes/Yes/YES/true/True/TRUE/on/On/ON are true, n/N/no/No/NO/false/False/FALSE/off/Off/OFF
///  false;
///  - .nan/.NaN/.NAN, [+].inf/.Inf/.INF and -.inf/-.Inf/-.INF are floats;
///  - text that begins with a digit, "+" or "-" loses its "_" and is then a signed 64-bit integer
///    (decimal, "0x" hexadecimal, leading-"0" octal, optional sign), else an unsigned one, else a
///    float of the form [sign]digits[.digits][(e|E)(+|-)digits] (1e+3 is a number, 1e3 is not),
///    else a base-2 integer after "0b" or "-0b", else text;
///  - text that begins with "." is a float when it reads as one;
///  - everything else is text.
Scalar ResolvePlain(std::string_view text);

/// Decodes a YAML document into `target`. A text without a document (only
/// blanks or comments) leaves the target unchanged. Null resets the target to
/// its zero value; a mapping fills a record field by field (keys: the name
/// part of the `yaml` annotation, else the whole tag text when it has no ":",
/// else the declared name in lower case; the merge key "<<" is honoured). A
/// value that does not fit its field is an error; the other fields are still
/// filled and the first such error is returned.
Result<void> Decode(std::string_view text, const Target& target);

}  // namespace gw::configurator::yaml
