// An in-memory WebSocket connection: the test scripts what arrives and reads what was written.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/websocket/connection.hpp"

namespace gw::test {

namespace net = boost::asio;
namespace ws = server::websocket;

class FakeConnection : public ws::Connection {
  public:
    struct Frame {
        int type;
        std::string data;
    };

    explicit FakeConnection(net::any_io_executor ex) : wake_(std::move(ex)) {}

    // ---- the test's side; call on the connection's executor ----

    /// A data message that arrives.
    void Push(int type, std::string data) {
        incoming_.push_back(Incoming{type, std::move(data), std::nullopt});
        wake_.cancel();
        wakeIdle();
    }

    /// The read fails with `err` once what was pushed before has been read.
    void Fail(Err err) {
        incoming_.push_back(Incoming{0, {}, std::move(err)});
        wake_.cancel();
        wakeIdle();
    }

    std::vector<Frame> written;       // data messages
    std::vector<Frame> controls;      // control frames that went out
    std::optional<Err> readFailure;   // ReadAll fails with this when set
    std::optional<Err> writeFailure;  // WriteMessage fails with this when set
    int closes = 0;
    int parks = 0;  // waits armed by WaitIdle
    int writeDeadlines = 0;
    std::int64_t readLimit = -1;

    // ---- Connection ----

    Result<void> Close() override {
        ++closes;
        closed_ = true;
        net::post(wake_.get_executor(), [this] { wake_.cancel(); });
        wakeIdle();
        return Ok();
    }

    [[nodiscard]] net::ip::tcp::endpoint LocalAddr() const override { return {}; }

    [[nodiscard]] net::ip::tcp::endpoint RemoteAddr() const override { return {}; }

    net::awaitable<Result<int>> NextReader() override {
        for (;;) {
            if (failed_) {
                co_return *failed_;
            }
            if (closed_) {
                failed_ = Err("use of closed network connection");
                continue;
            }
            if (!incoming_.empty()) {
                Incoming in = std::move(incoming_.front());
                incoming_.pop_front();
                if (in.err) {
                    failed_ = std::move(in.err);
                    continue;
                }
                current_ = std::move(in.data);
                co_return in.type;
            }
            wake_.expires_at(ws::Clock::time_point::max());
            co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
        }
    }

    net::awaitable<Result<void>> ReadAll(std::string& out) override {
        if (readFailure) {
            co_return *readFailure;
        }
        out += current_;
        current_.clear();
        co_return Ok();
    }

    bool WaitIdle(std::function<void()> ready) override {
        if (failed_ || closed_ || !incoming_.empty()) {
            return false;
        }
        ++parks;
        idle_ = std::move(ready);
        return true;
    }

    void SetPongHandler(ws::PongHandler handler) override { pong_ = std::move(handler); }

    void SetReadDeadline(ws::Deadline) override {}

    void SetReadLimit(std::int64_t limit) override { readLimit = limit; }

    void SetWriteDeadline(ws::Deadline) override { ++writeDeadlines; }

    net::awaitable<Result<void>> WriteControl(int type, std::string_view payload,
                                              ws::Deadline deadline) override {
        if (deadline != ws::Deadline{} && deadline <= ws::Clock::now()) {
            co_return Err(ErrKind::Timeout, "websocket: write timeout");
        }
        controls.push_back(Frame{type, std::string(payload)});
        co_return Ok();
    }

    net::awaitable<Result<void>> WriteMessage(int type, std::string_view data) override {
        if (closed_) {
            co_return Err("use of closed network connection");
        }
        if (writeFailure) {
            co_return *writeFailure;
        }
        written.push_back(Frame{type, std::string(data)});
        co_return Ok();
    }

  private:
    // Ends an armed idle wait: the reader is called soon after, as a socket's would be.
    void wakeIdle() {
        if (idle_) {
            net::post(wake_.get_executor(), std::exchange(idle_, {}));
        }
    }

    struct Incoming {
        int type;
        std::string data;
        std::optional<Err> err;
    };

    std::deque<Incoming> incoming_;
    std::optional<Err> failed_;
    std::string current_;
    bool closed_ = false;
    ws::PongHandler pong_;
    std::function<void()> idle_;  // the reader waiting for input, while parked
    net::steady_timer wake_;
};

}  // namespace gw::test
