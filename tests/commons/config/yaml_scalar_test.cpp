// YAML plain-scalar resolution: a table of texts and what each one means.
#include "commons/config/yaml_scalar.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gw::configurator::yaml {
namespace {

using Type = Scalar::Type;

// Every row makes one ResolvePlain call. The type is checked first, and only then the one value
// member that type selects. Null and Text rows carry 0 in num merely as filler.
TEST(YamlResolvePlain, Table) {
    struct Row {
        std::string in;
        Type type;
        double num;  // the value for Bool (0/1), Int, Uint and Float rows
    };

    // Infinity equals itself, so it can sit in the table like other numbers; NaN equals nothing
    // and is checked apart, after the loop.
    const double inf = std::numeric_limits<double>::infinity();
    // Word forms count only in the listed spellings, so "NULL" is Null but "nULL" is Text. A
    // leading 0 means octal: "010" gives 8, while "09" has no octal reading and becomes Float 9.
    // An exponent needs a sign unless the number starts with a dot: "1e3" is Text, "1e+3" is 1000
    // and ".5e3" is 500. Whole numbers widen from Int to Uint to Float as they outgrow 64 bits,
    // but "1e+400", beyond the range of double, stays Text.
    const std::vector<Row> rows = {
        {"", Type::Null, 0},
        {"~", Type::Null, 0},
        {"null", Type::Null, 0},
        {"Null", Type::Null, 0},
        {"NULL", Type::Null, 0},
        {"nULL", Type::Text, 0},
        {"y", Type::Bool, 1},
        {"Y", Type::Bool, 1},
        {"yes", Type::Bool, 1},
        {"Yes", Type::Bool, 1},
        {"YES", Type::Bool, 1},
        {"true", Type::Bool, 1},
        {"True", Type::Bool, 1},
        {"TRUE", Type::Bool, 1},
        {"on", Type::Bool, 1},
        {"On", Type::Bool, 1},
        {"ON", Type::Bool, 1},
        {"n", Type::Bool, 0},
        {"N", Type::Bool, 0},
        {"no", Type::Bool, 0},
        {"NO", Type::Bool, 0},
        {"false", Type::Bool, 0},
        {"FALSE", Type::Bool, 0},
        {"off", Type::Bool, 0},
        {"Off", Type::Bool, 0},
        {"OFF", Type::Bool, 0},
        {"yEs", Type::Text, 0},
        {"oN", Type::Text, 0},
        {".inf", Type::Float, inf},
        {".Inf", Type::Float, inf},
        {"+.INF", Type::Float, inf},
        {"-.inf", Type::Float, -inf},
        {"-.Inf", Type::Float, -inf},
        {".iNf", Type::Text, 0},
        {"0", Type::Int, 0},
        {"-0", Type::Int, 0},
        {"42", Type::Int, 42},
        {"+42", Type::Int, 42},
        {"-42", Type::Int, -42},
        {"1_000", Type::Int, 1000},
        {"0x0A", Type::Int, 10},
        {"0xff", Type::Int, 255},
        {"-0x10", Type::Int, -16},
        {"010", Type::Int, 8},
        {"-010", Type::Int, -8},
        {"0X1F", Type::Text, 0},
        {"0o17", Type::Text, 0},
        {"0x", Type::Text, 0},
        {"09", Type::Float, 9},
        {"0b101", Type::Int, 5},
        {"-0b11", Type::Int, -3},
        {"0b", Type::Text, 0},
        {"9223372036854775807", Type::Int, 9223372036854775807.0},
        {"-9223372036854775808", Type::Int, -9223372036854775808.0},
        {"9223372036854775808", Type::Uint, 9223372036854775808.0},
        {"18446744073709551615", Type::Uint, 18446744073709551615.0},
        {"18446744073709551616", Type::Float, 18446744073709551616.0},
        {"10.9", Type::Float, 10.9},
        {"-.5", Type::Float, -0.5},
        {"1e+3", Type::Float, 1000},
        {"1E-2", Type::Float, 0.01},
        {"1.5e+2", Type::Float, 150},
        {"1e3", Type::Text, 0},
        {"1.", Type::Text, 0},
        {"1.e+3", Type::Text, 0},
        {"1e+400", Type::Text, 0},
        {".5", Type::Float, 0.5},
        {".5e3", Type::Float, 500},
        {".", Type::Text, 0},
        {".x", Type::Text, 0},
        {"ten", Type::Text, 0},
        {"127.0.0.1:8080", Type::Text, 0},
        {"-", Type::Text, 0},
        {"+", Type::Text, 0},
        {"localhost", Type::Text, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("plain scalar [" + row.in + "]");
        const Scalar s = ResolvePlain(row.in);
        // A wrong type ends the whole test here, because the switch below picks the member to read
        // by that type.
        ASSERT_EQ(s.type, row.type);
        switch (s.type) {
            case Type::Bool:
                EXPECT_EQ(s.b, row.num == 1);
                break;
            case Type::Int:
                // Near the 64-bit limits double cannot hold every integer: 9223372036854775807
                // rounds to 9223372036854775808 on both sides. There the type check above is what
                // tells the neighbouring Int and Uint rows apart.
                EXPECT_EQ(static_cast<double>(s.i), row.num);
                break;
            case Type::Uint:
                EXPECT_EQ(static_cast<double>(s.u), row.num);
                break;
            case Type::Float:
                // Allows a few units in the last place, so decimals such as 10.9 need not match
                // bit for bit.
                EXPECT_DOUBLE_EQ(s.f, row.num);
                break;
            default:
                break;
        }
    }
    const Scalar nan = ResolvePlain(".NaN");
    EXPECT_EQ(nan.type, Type::Float);
    EXPECT_TRUE(std::isnan(nan.f));
}

}  // namespace
}  // namespace gw::configurator::yaml
