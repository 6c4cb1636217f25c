// The wire form of the reply envelope.
#include "server/message.hpp"

#include <utility>

#include "commons/json/writer.hpp"

namespace gw::server {

// Builds the envelope left to right in one string. When an append fails, the error is returned
// with a prefix naming the part, and the partial text goes with the local string, so no
// half-written reply gets out.
Result<std::string> EncodeResponse(const Response& r) {
    std::string out;
    // An estimate, not a bound: the fixed keys and punctuation take 27 characters and the
    // protocol's quotes 2 more. Error text is not counted, and the string grows for it.
    out.reserve(32 + r.Protocol.size() + r.ID.Text.size() + (r.Body ? r.Body->size() : 0));
    out += R"({"protocol":)";
    json::AppendString(out, r.Protocol);
    out += R"(,"id":)";
    if (r.ID.present()) {
        if (auto a = json::AppendCompact(out, r.ID.view()); !a) {
            return Err("reply id: " + a.error().Error());
        }
    } else {
        out += "null";
    }
    if (r.Error) {
        out += R"(,"error":)";
        if (auto appended = protocol::AppendError(out, *r.Error); !appended) {
            return Err("reply error data: " + appended.error().Error());
        }
    }
    out += R"(,"body":)";
    // An empty string is not the same as none: it goes to AppendCompact and, being no JSON value,
    // fails the reply.
    if (r.Body) {
        if (auto a = json::AppendCompact(out, *r.Body); !a) {
            return Err("reply body: " + a.error().Error());
        }
    } else {
        out += "null";
    }
    out.push_back('}');
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace gw::server
