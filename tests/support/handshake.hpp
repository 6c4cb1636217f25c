// The opening handshake a WebSocket client sends (RFC 6455 section 4.1), as a
// request and as the bytes on the wire.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/http/write.hpp>

namespace gw::test {

/// The key of RFC 6455's example handshake; its accept value is
/// "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
inline constexpr std::string_view sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

/// A valid upgrade request for `target`, with the sample key.
inline boost::beast::http::request<boost::beast::http::string_body> UpgradeRequest(
    std::string_view host = "127.0.0.1", std::string_view target = "/rpc") {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, host);
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, "websocket");
    req.set(bhttp::field::sec_websocket_version, "13");
    req.set(bhttp::field::sec_websocket_key, sampleKey);
    return req;
}

/// UpgradeRequest() as the bytes a client writes, up to and including the
/// blank line that ends the header.
inline std::string UpgradeRequestText(std::string_view host = "127.0.0.1",
                                      std::string_view target = "/rpc") {
    std::ostringstream out;
    out << UpgradeRequest(host, target).base();
    return out.str();
}

}  // namespace gw::test
