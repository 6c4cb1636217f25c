// The message envelope: the request a client message carries and the reply written back.
#pragma once

#include <optional>
#include <string>

#include "commons/err.hpp"
#include "commons/json/raw.hpp"
#include "commons/record.hpp"
#include "protocol/hadler.hpp"

namespace gw::server {

/// The request envelope. The id and the body are raw JSON text, never parsed
/// by the server; either is none when its key is absent or its value is null.
struct Request {
    std::string Protocol;
    json::Raw ID;
    json::Raw Body;
};

GW_RECORD(Request, GW_FIELD(Request, Protocol, R"(json:"protocol")"),
          GW_FIELD(Request, ID, R"(json:"id")"), GW_FIELD(Request, Body, R"(json:"body")"))

/// The reply envelope, written as
/// {"protocol":P,"id":ID|null[,"error":{...}],"body":BODY|null}.
struct Response {
    std::string Protocol;
    json::Raw ID;                          // null when none
    std::optional<protocol::Error> Error;  // left out when none
    std::optional<std::string> Body;       // the handler's reply bytes; null when none
};

/// The wire form of a reply: no whitespace between tokens, id and body
/// compacted and escaped. Fails when the body is not exactly one JSON value
/// or the error's data cannot be written.
Result<std::string> EncodeResponse(const Response& r);

}  // namespace gw::server
