// The exchange of one request read from a plain HTTP connection, and its take-over.
#pragma once

#include <memory>

#include <boost/beast/core/flat_buffer.hpp>

#include "commons/http/exchange.hpp"

namespace gw::http {

/// The exchange the connection loop hands a handler: the request, the reply
/// the loop sends after it, and the take-over of the loop's socket, TLS
/// stream (null on a plain connection; the socket is its) and read buffer,
/// which all outlive it.
class ServedExchange final : public Exchange {
  public:
    ServedExchange(std::shared_ptr<const Request> req, tcp::socket& socket, tls::Stream* stream,
                   boost::beast::flat_buffer& buffer, const tcp::endpoint& remote,
                   const tcp::endpoint& local);

    // Exchange
    [[nodiscard]] const Request& request() const override { return *req_; }

    [[nodiscard]] std::shared_ptr<const Request> SharedRequest() const override { return req_; }

    [[nodiscard]] tcp::endpoint RemoteAddr() const override { return remote_; }

    [[nodiscard]] tcp::endpoint LocalAddr() const override { return local_; }

    Response& response() override { return res_; }

    [[nodiscard]] bool hijacked() const override { return taken_; }

    Result<Hijacked> Hijack() override;

  private:
    const std::shared_ptr<const Request> req_;
    tcp::socket& socket_;
    tls::Stream* stream_;
    boost::beast::flat_buffer& buffer_;
    tcp::endpoint remote_;
    tcp::endpoint local_;
    Response res_;
    bool taken_ = false;
};

}  // namespace gw::http
