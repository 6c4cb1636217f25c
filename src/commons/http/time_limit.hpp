// A time limit on what a plain HTTP connection waits for.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "commons/http/exchange.hpp"

namespace gw::http {

/// When a started limit runs out, the socket's operations are cancelled, so
/// that the wait in progress fails. Lives on the connection's strand, as do
/// the socket and the timer; the socket outlives it.
class TimeLimit {
  public:
    explicit TimeLimit(tcp::socket& socket) : timer_(socket.get_executor()), socket_(socket) {}

    /// Starts the limit, for the one wait that follows.
    void Start(std::chrono::nanoseconds limit);

    /// Ends the limit started last; whether it had run out.
    bool Stop();

  private:
    // Shared with the timer's handler, which may run after a Stop.
    struct watch {
        bool armed = true;
        bool expired = false;
    };

    net::steady_timer timer_;
    tcp::socket& socket_;
    std::shared_ptr<watch> current_;
};

}  // namespace gw::http
