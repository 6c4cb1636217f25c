// The message-envelope cases shared by the in-memory and the wire tests.
#pragma once

#include <string>
#include <vector>

#include "support/recording_handler.hpp"

namespace gw::test {

// One message and everything it should lead to. The rows fill the fields by position, so a field
// moved or inserted here shifts the values of each row in the table.
struct EnvelopeCase {
    const char* name;
    std::string message;
    // An empty script makes the handler answer {"result":"done"}, which is what most replies in
    // the table show.
    RecordingHandler::Script script;
    std::string reply;              // the one reply; empty: none, the client is dropped
    bool replyIsPrefix = false;     // `reply` is only the reply's beginning
    // Raw text, spaces included. Empty means that the message was turned away before it reached
    // the handler.
    std::vector<std::string> body;  // the bodies the handler got
    // Looked for when the client is dropped or the reply is a prefix. Rows with a full reply leave
    // it empty, and there the client test expects no log line at all.
    std::string logged;             // a log entry holds this (besides the drop's own)
};

// The bytes are not checked here, so a row can make the handler return broken JSON such as {"a":
// or nothing at all.
inline RecordingHandler::Script bytes(std::string b) {
    return {RecordingHandler::Answer::Bytes, std::move(b), {}};
}

// For answers that need no data of their own; the table uses it for Neither and Throw. The error
// record is filled in whichever answer is asked for.
inline RecordingHandler::Script answer(RecordingHandler::Answer a) {
    return {a, {}, {-32000, "failed", {}}};
}

// The error is taken by value and moved on, so a row can build it in place, with data that may not
// be writable as JSON.
inline RecordingHandler::Script errorWith(protocol::Error e) {
    return {RecordingHandler::Answer::Error, {}, std::move(e)};
}

// The table is built on the first call and shared by later ones, so callers get a reference that
// stays valid until the program ends and must not change it.
inline const std::vector<EnvelopeCase>& EnvelopeCases() {
    using A = RecordingHandler::Answer;
    static const std::vector<EnvelopeCase> cases = {
        {"id absent",
         R"({"protocol":"jsonrpc","body":{"x":1}})",
         {},
         R"({"protocol":"jsonrpc","id":null,"body":{"result":"done"}})",
         false,
         {R"({"x":1})"},
         ""},
        {"id null",
         R"({"protocol":"jsonrpc","id":null,"body":1})",
         {},
         R"({"protocol":"jsonrpc","id":null,"body":{"result":"done"}})",
         false,
         {"1"},
         ""},
        {"id compacted and escaped",
         R"({"protocol":"jsonrpc","id": { "n" : "a<b" } ,"body":{ "x" : 1 }})",
         {},
         R"({"protocol":"jsonrpc","id":{"n":"a\u003cb"},"body":{"result":"done"}})",
         false,
         {R"({ "x" : 1 })"},
         ""},
        {"number kept as written",
         R"({"protocol":"jsonrpc","id":1.50,"body":"s"})",
         {},
         R"({"protocol":"jsonrpc","id":1.50,"body":{"result":"done"}})",
         false,
         {R"("s")"},
         ""},
        {"keys in other case",
         R"({"PROTOCOL":"jsonrpc","Id":7,"Body":[1, 2]})",
         {},
         R"({"protocol":"jsonrpc","id":7,"body":{"result":"done"}})",
         false,
         {"[1, 2]"},
         ""},
        {"extra keys ignored",
         R"({"protocol":"jsonrpc","x":{"y":[1]},"id":2,"body":true})",
         {},
         R"({"protocol":"jsonrpc","id":2,"body":{"result":"done"}})",
         false,
         {"true"},
         ""},
        {"value after the envelope ignored",
         R"({"protocol":"jsonrpc","id":3,"body":{}} {"protocol":"other"} not json)",
         {},
         R"({"protocol":"jsonrpc","id":3,"body":{"result":"done"}})",
         false,
         {"{}"},
         ""},
        {"second protocol wins",
         R"({"protocol":"nope","protocol":"jsonrpc","id":4,"body":0})",
         {},
         R"({"protocol":"jsonrpc","id":4,"body":{"result":"done"}})",
         false,
         {"0"},
         ""},
        {"reply compacted and escaped",
         R"({"protocol":"jsonrpc","id":5,"body":0})",
         bytes("{ \"r\" : \"<&>\xe2\x80\xa8\" , \"n\" : 1.50 }"),
         R"({"protocol":"jsonrpc","id":5,"body":{"r":"\u003c\u0026\u003e\u2028","n":1.50}})",
         false,
         {"0"},
         ""},
        {"error record",
         R"({"protocol":"jsonrpc","id":6,"body":0})",
         errorWith({-32000, "rpc <error>", json::Value(json::Object{{"code", std::int64_t{14}}})}),
         R"({"protocol":"jsonrpc","id":6,"error":{"code":-32000,"message":"rpc \u003cerror\u003e","data":{"code":14}},"body":null})",
         false,
         {"0"},
         ""},
        {"neither",
         R"({"protocol":"jsonrpc","id":8,"body":0})",
         answer(A::Neither),
         R"({"protocol":"jsonrpc","id":8,"body":null})",
         false,
         {"0"},
         ""},
        {"reply not one JSON value",
         R"({"protocol":"jsonrpc","id":9,"body":0})",
         bytes(R"({"a":)"),
         R"({"protocol":"jsonrpc","id":9,"error":{"code":-32603,"message":"reply cannot be encoded: )",
         true,
         {"0"},
         "reply cannot be encoded: "},
        {"reply empty",
         R"({"protocol":"jsonrpc","id":10,"body":0})",
         bytes(""),
         R"({"protocol":"jsonrpc","id":10,"error":{"code":-32603,"message":"reply cannot be encoded: )",
         true,
         {"0"},
         "reply cannot be encoded: "},
        {"error data unwritable",
         R"({"protocol":"jsonrpc","id":11,"body":0})",
         errorWith({-32000, "x", json::Value(json::Raw("[1,"))}),
         R"({"protocol":"jsonrpc","id":11,"error":{"code":-32603,"message":"reply cannot be encoded: )",
         true,
         {"0"},
         "reply cannot be encoded: "},
        // Dropped without a reply.
        {"protocol in capitals",
         R"({"protocol":"JSONRPC","id":1,"body":0})",
         {},
         "",
         false,
         {},
         R"(no handler for protocol "JSONRPC")"},
        {"unknown protocol",
         R"({"protocol":"other","id":1,"body":0})",
         {},
         "",
         false,
         {},
         R"(no handler for protocol "other")"},
        {"no body", R"({"protocol":"jsonrpc","id":1})", {}, "", false, {}, "request has no body"},
        {"null body",
         R"({"protocol":"jsonrpc","id":1,"body":null})",
         {},
         "",
         false,
         {},
         "request has no body"},
        {"empty message", "", {}, "", false, {}, R"(no handler for protocol "")"},
        {"not JSON", "hello", {}, "", false, {}, R"(no handler for protocol "")"},
        {"top-level array",
         R"([{"protocol":"jsonrpc","body":0}])",
         {},
         "",
         false,
         {},
         R"(no handler for protocol "")"},
        {"top-level null", "null", {}, "", false, {}, R"(no handler for protocol "")"},
        {"protocol of the wrong type",
         R"({"protocol":1,"id":1,"body":0})",
         {},
         "",
         false,
         {},
         R"(no handler for protocol "")"},
        {"handler throws",
         R"({"protocol":"jsonrpc","id":1,"body":0})",
         answer(A::Throw),
         "",
         false,
         {"0"},
         "handler failed"},
    };
    return cases;
}

}  // namespace gw::test

namespace gw::test {

/// Whether the case's message makes the envelope decoder fail (and log its text).
inline bool DecodeFails(const EnvelopeCase& c) {
    // Copied into a string because == on two char pointers would compare addresses. Cases are
    // matched by name, so renaming one of these rows, or adding one whose message fails to decode,
    // needs a change here too, or the log line count goes wrong. "top-level null" is left out on
    // purpose: it decodes without an error and leaves the protocol empty, so its one log line is
    // the drop's.
    const std::string n = c.name;
    return n == "empty message" || n == "not JSON" || n == "top-level array" ||
           n == "protocol of the wrong type";
}

}  // namespace gw::test
