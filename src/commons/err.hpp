// Error values and the one way operations report failure: Result<T>.
//
// The rule, everywhere in this code base:
//   - an operation that can fail returns Result<T>, or Result<void> when it has no value;
//   - `if (!r)` always means failure, and r.error() is the Err: its text is what gets logged
//     or sent to a client, its kind what code that must tell failures apart asks (never the
//     text);
//   - success without a value is `return Ok();`, a failure `return Err("text");`;
//   - a Result is never dropped unread (the type is [[nodiscard]]);
//   - r.error() returns a copy: name it before taking a reference into it
//     (`for (char c : r.error().Error())` reads freed memory);
//   - an operation that cannot fail returns void, not a Result that is always success;
//   - exceptions stay where a library forces them (Asio, protobuf, yaml-cpp, toml++) and are
//     caught at that boundary and turned into an Err.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>

namespace gw {

/// What a failure was, for the code that must tell failures apart (the metrics' drop
/// causes, a write that may be given up on). Most errors are of no particular kind:
/// only their text tells what happened, and no code depends on it.
enum class ErrKind : std::uint8_t {
    Unclassified,
    Timeout,        // a deadline ran out
    TooLarge,       // input over its limit
    Violation,      // the peer broke the protocol
    CloseReceived,  // the peer closed (close frame or stream end); code(): its close code
    CloseSent,      // this side's close went out: nothing more can be written
};

/// An error value. Its text is what the service logs or sends; its kind and
/// code are for the code that handles it. Cheap to move.
class Err {
  public:
    Err() = default;  // boost::system::result needs a default-constructible error

    explicit Err(std::string text) : text_(std::move(text)) {}

    explicit Err(std::string_view text) : text_(text) {}

    explicit Err(const char* text) : text_(text) {}

    /// An error of a kind; with a number as well (a WebSocket close code).
    Err(ErrKind kind, std::string_view text, int code = 0)
        : text_(text), code_(code), kind_(kind) {}

    Err(ErrKind kind, std::string text, int code = 0)
        : text_(std::move(text)), code_(code), kind_(kind) {}

    Err(ErrKind kind, const char* text, int code = 0) : text_(text), code_(code), kind_(kind) {}

    [[nodiscard]] const std::string& Error() const noexcept { return text_; }

    [[nodiscard]] int code() const noexcept { return code_; }

    [[nodiscard]] ErrKind kind() const noexcept { return kind_; }

    friend bool operator==(const Err&, const Err&) = default;

  private:
    std::string text_;
    int code_ = 0;
    ErrKind kind_ = ErrKind::Unclassified;
};

/// A value or the error that prevented it; Result<void>: success or the error.
template <class T = void>
class [[nodiscard]] Result : public boost::system::result<T, Err> {
  public:
    using boost::system::result<T, Err>::result;

    Result(const boost::system::result<T, Err>& r) : boost::system::result<T, Err>(r) {}

    Result(boost::system::result<T, Err>&& r) : boost::system::result<T, Err>(std::move(r)) {}
};

/// Success of an operation without a value.
/// An exception caught at a library boundary, as an Err: its what(), or
/// "unknown failure" for one that is not a std::exception. e is not null.
[[nodiscard]] inline Err FromException(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return Err(x.what());
    } catch (...) {
        return Err("unknown failure");
    }
}

[[nodiscard]] inline Result<void> Ok() noexcept {
    return {};
}

}  // namespace gw
