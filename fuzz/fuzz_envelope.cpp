// The envelope decoder on any client message, as the server reads it (the
// first value, whatever was filled in even after an error), and the reply
// built from what it read: the id and body are single JSON values, the reply
// always encodes, is one valid JSON object, and reads back with the same
// protocol, id and body. An error reply with any message text encodes too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commons/json/reader.hpp"
#include "commons/json/scanner.hpp"
#include "commons/json/writer.hpp"
#include "server/message.hpp"

namespace {

namespace scan = gw::json::scan;
using gw::server::Request;
using gw::server::Response;

void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

std::string compacted(const gw::json::Raw& r) {
    std::string out;
    if (r.present()) {
        check(gw::json::AppendCompact(out, r.view()).has_value());
    }
    return out;
}

// The reply reads back as an envelope with the same protocol, id and body.
void checkReply(const std::string& wire, const Request& req, bool withBody) {
    check(scan::Whole(wire).has_value());
    check(wire.front() == '{' && wire.back() == '}');
    Request back;
    check(gw::json::Decode(wire, back).has_value());
    check(back.Protocol == req.Protocol);
    check(compacted(back.ID) == compacted(req.ID));
    check(back.ID.present() == req.ID.present());
    if (withBody) {
        check(compacted(back.Body) == compacted(req.Body));
    } else {
        check(!back.Body.present());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    Request req;
    const auto read = gw::json::DecodeFirst(payload, req);
    if (!read) {
        const gw::Err failure = read.error();  // error() gives a copy: keep it while reading it
        for (char c : failure.Error()) {
            const auto u = static_cast<unsigned char>(c);
            check(u >= 0x20 && u < 0x7F);  // the client's bytes only escaped
        }
    }
    for (const gw::json::Raw* r : {&req.ID, &req.Body}) {
        if (r->present()) {
            const auto span = scan::Whole(r->view());
            check(span && span->begin == 0 && span->end == r->Text.size());
        }
    }

    // A result reply carrying the request's body as the handler's bytes.
    Response ok{req.Protocol, req.ID, std::nullopt, std::nullopt};
    if (req.Body.present()) {
        ok.Body = req.Body.Text;
    }
    const auto okWire = gw::server::EncodeResponse(ok);
    check(okWire.has_value());
    checkReply(*okWire, req, true);

    // An error reply whose message is the raw payload.
    Response bad{req.Protocol, req.ID,
                 gw::protocol::Error{-32700, std::string(payload), std::nullopt}, std::nullopt};
    const auto badWire = gw::server::EncodeResponse(bad);
    check(badWire.has_value());
    checkReply(*badWire, req, false);

    // A body that is not one JSON value fails cleanly.
    Response broken{req.Protocol, req.ID, std::nullopt, std::string(payload)};
    const auto brokenWire = gw::server::EncodeResponse(broken);
    check(brokenWire.has_value() == scan::Whole(payload).has_value());
    return 0;
}
