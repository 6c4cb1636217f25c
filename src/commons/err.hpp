// Error values: what failed, as the text that gets logged or sent to a client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>

namespace gw {

/// An error value. Its text is what the service logs or sends; an Err is
/// cheap to move and carries nothing else.
class Err {
public:
    Err() = default;  // boost::system::result needs a default-constructible error
    explicit Err(std::string text) : text_(std::move(text)) {}
    explicit Err(std::string_view text) : text_(text) {}
    explicit Err(const char* text) : text_(text) {}
    /// An error that carries a number as well: a WebSocket close code, a gRPC status code.
    Err(std::string text, int code) : text_(std::move(text)), code_(code) {}

    [[nodiscard]] const std::string& Error() const noexcept { return text_; }
    [[nodiscard]] int code() const noexcept { return code_; }

    friend bool operator==(const Err&, const Err&) = default;

private:
    std::string text_;
    int code_ = 0;
};

/// A value or the error that prevented it.
template <class T>
using Result = boost::system::result<T, Err>;

/// Success (empty) or the error that occurred: `if (auto err = f()) { ... err->Error() ... }`.
using MaybeErr = std::optional<Err>;

}  // namespace gw
