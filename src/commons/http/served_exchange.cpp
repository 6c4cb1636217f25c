// The served exchange: its reply's start and the take-over of the connection.
#include "commons/http/served_exchange.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>

namespace gw::http {
namespace {

constexpr std::string_view hijackedText = "http: connection has been hijacked";

}  // namespace

ServedExchange::ServedExchange(std::shared_ptr<const Request> req, tcp::socket& socket,
                               tls::Stream* stream, boost::beast::flat_buffer& buffer,
                               const tcp::endpoint& remote, const tcp::endpoint& local)
    : req_(std::move(req)),
      socket_(socket),
      stream_(stream),
      buffer_(buffer),
      remote_(remote),
      local_(local) {
    res_.version(req_->version());
    res_.result(boost::beast::http::status::ok);
}

Result<Hijacked> ServedExchange::Hijack() {
    if (taken_) {
        return Err(hijackedText);
    }
    taken_ = true;
    std::string leftover = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();  // the taken-over connection may live long: keep no spare memory
    std::unique_ptr<tls::Session> session = stream_ != nullptr ? stream_->release() : nullptr;
    return Hijacked{std::move(socket_), std::move(leftover), local_, remote_, std::move(session)};
}

}  // namespace gw::http
