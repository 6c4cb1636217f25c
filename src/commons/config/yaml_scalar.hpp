// YAML 1.1 plain scalars: what an unquoted scalar's text means (null, a
// boolean, an integer, a float or text); yaml-cpp leaves them as text.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace gw::configurator::yaml
