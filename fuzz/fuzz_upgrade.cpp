// The upgrade checks on any request Beast's parser accepts, and the accept key
// of any Sec-WebSocket-Key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/websocket/close.hpp"
#include "server/websocket/upgrade.hpp"

namespace ws = gw::server::websocket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    boost::beast::http::request_parser<boost::beast::http::string_body> parser;
    // Eager parsing lets the single put below go on past the header into the body.
    parser.eager(true);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    // Only the header has to be complete: a request whose Content-Length body is still short goes
    // on to the checks.
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    const auto& req = parser.get();
    ws::UpgradeOptions opts;
    const auto refusal = ws::CheckRequest(req, opts);
    if (refusal) {
        const int s = refusal->Status;
        // A refusal must carry one of these three statuses and a text that is not empty.
        if ((s != 400 && s != 405 && s != 403) || refusal->Error.Error().empty()) {
            std::abort();
        }
        return 0;
    }
    // Accepted: a base64 SHA-1 is 28 characters.
    if (ws::AcceptKey(req["Sec-WebSocket-Key"]).size() != 28) {
        std::abort();
    }
    return 0;
}
