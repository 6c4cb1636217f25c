// A raw JSON value: the exact text of one value as it stood in the input.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace gw::json {

/// The text of one JSON value, held without parsing. Empty means none (the
/// key was absent or its value was null): a present value is never empty.
struct Raw {
    std::string Text;

    Raw() = default;

    explicit Raw(std::string text) : Text(std::move(text)) {}

    [[nodiscard]] bool present() const noexcept { return !Text.empty(); }

    [[nodiscard]] std::string_view view() const noexcept { return Text; }

    friend bool operator==(const Raw&, const Raw&) = default;
};

}  // namespace gw::json
