// The plain-text reply: its status, type, nosniff and body.
#include "commons/http/plain_text.hpp"

#include <utility>

#include <boost/beast/http/field.hpp>

namespace gw::http {

void PlainText(Response& res, boost::beast::http::status status, std::string body) {
    res.result(status);
    res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(body);
}

}  // namespace gw::http
