// Names of gRPC status codes as gRPC spells them in upper camel case.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace gw {

/// "OK", "Canceled", ..., "Unauthenticated" for 0..16; "Code(N)" for any other code.
inline std::string GrpcCodeName(int code) {
    static constexpr std::array<std::string_view, 17> names = {
        "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    if (code >= 0 && code < static_cast<int>(names.size())) {
        return std::string(names[static_cast<std::size_t>(code)]);
    }
    return "Code(" + std::to_string(code) + ")";
}

}  // namespace gw
