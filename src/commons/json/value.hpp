// A JSON value tree for the few places that build a value to write (the
// error record's data). Envelopes and bodies never go through it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commons/json/raw.hpp"

namespace gw::json {

struct Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in writing order

/// Bytes written as standard Base64 text with padding.
struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
};

struct Value {
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Bytes,
                 Array, Object, Raw>
        v = nullptr;

    Value() = default;
    template <class T>

    requires std::is_constructible_v<decltype(v), T&&>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the constraint excludes Value
    Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT(google-explicit-constructor)

    friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace gw::json
