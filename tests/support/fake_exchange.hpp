// An http::Exchange over a socket the test has accepted itself: the request,
// the bytes read beyond it and the hand-over, without the HTTP server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/http/exchange.hpp"

namespace gw::test {

class FakeExchange final : public http::Exchange {
  public:
    FakeExchange(http::Request req, std::optional<http::tcp::socket> socket,
                 std::string leftover = {})
        : req_(std::make_shared<const http::Request>(std::move(req))),
          socket_(std::move(socket)),
          leftover_(std::move(leftover)) {}

    [[nodiscard]] const http::Request& request() const override { return *req_; }

    [[nodiscard]] std::shared_ptr<const http::Request> SharedRequest() const override {
        return req_;
    }

    [[nodiscard]] http::tcp::endpoint RemoteAddr() const override { return {}; }

    [[nodiscard]] http::tcp::endpoint LocalAddr() const override { return {}; }

    http::Response& response() override { return resp_; }

    Result<http::Hijacked> Hijack() override {
        if (hijacked_ || !socket_) {
            return Err(hijackError);
        }
        hijacked_ = true;
        http::Hijacked out{std::move(*socket_), std::move(leftover_)};
        socket_.reset();
        return out;
    }

    [[nodiscard]] bool hijacked() const override { return hijacked_; }

    /// The failure of Hijack when there is no socket to hand over.
    std::string hijackError = "http: connection cannot be taken over";

  private:
    std::shared_ptr<const http::Request> req_;
    http::Response resp_;
    std::optional<http::tcp::socket> socket_;
    std::string leftover_;
    bool hijacked_ = false;
};

}  // namespace gw::test
