// The plain-text reply every part of the service gives for refusals and short answers.
#pragma once

#include <string>

#include <boost/beast/http/status.hpp>

#include "commons/http/exchange.hpp"

namespace gw::http {

/// Makes `res` a plain-text reply: the status, "Content-Type: text/plain;
/// charset=utf-8", "X-Content-Type-Options: nosniff" (no browser reads the
/// text as anything else) and the body. Other fields of `res` stay.
void PlainText(Response& res, boost::beast::http::status status, std::string body);

}  // namespace gw::http
