// The process-wide logger: every entry goes to standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "), each written whole.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "commons/err.hpp"

namespace gw::log {

/// Default text form of a value: texts unchanged, bools as true/false,
/// numbers in decimal, an error as its text.
inline std::string ToText(std::string_view v) {
    return std::string(v);
}

inline std::string ToText(const std::string& v) {
    return v;
}

inline std::string ToText(const char* v) {
    return v;
}

inline std::string ToText(bool v) {
    return v ? "true" : "false";
}

inline std::string ToText(const Err& v) {
    return v.Error();
}
template <class T>

requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) std::string
    ToText(T v) {
    return std::to_string(v);
}

inline std::string ToText(char v) {
    return std::string(1, v);
}

std::string ToText(double v);

/// Writes one entry: prefix, text, and a newline unless the text ends with one.
void Print(std::string_view text);

/// Go-style formatting: %v, %s, %t and %d take the next operand in its
/// default form; %% is a percent sign.
std::string Format(std::string_view format, std::initializer_list<std::string> operands);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
    Print(Format(format, {ToText(args)...}));
}

/// Print-line form: operands in their default form separated by one blank, then a newline.
template <class... Args>
void Println(const Args&... args) {
    std::string text;
    ((text += ToText(args), text += ' '), ...);
    if (!text.empty()) {
        text.back() = '\n';
    } else {
        text = "\n";
    }
    Print(text);
}

/// Writes the entry in print-line form, then ends the process with status 1
/// at once: standard output is flushed first (the loader's messages), no
/// on-exit step runs.
[[noreturn]] void FatalText(std::string_view line);

template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
    std::string text;
    ((text += ToText(args), text += ' '), ...);
    if (!text.empty()) {
        text.pop_back();
    }
    FatalText(text);
}

/// Ends the process at once with `status`, from any thread: standard output
/// is flushed first and an entry being written is finished; no on-exit step runs.
[[noreturn]] void Exit(int status);

/// For tests: send entries to another file descriptor (default 2). Once it
/// returns, no entry is written to the previous descriptor any more.
void SetOutputFd(int fd);

/// The prefix for a point in time given as seconds since the epoch, in local time.
std::string Prefix(std::int64_t epochSeconds);

}  // namespace gw::log
