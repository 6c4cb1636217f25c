// The WebSocket connection interface: what the server and its clients use of one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "commons/err.hpp"
#include "server/websocket/opcode.hpp"

namespace gw::server::websocket {

namespace net = boost::asio;

using Clock = std::chrono::steady_clock;
/// A deadline; the zero time point means none.
using Deadline = Clock::time_point;

/// Handler of a received pong: payload in.
using PongHandler = std::function<void(std::string_view payload)>;

/// One upgraded WebSocket connection.
///
/// @par Thread Safety
/// Every operation but `Close` must be called on the connection's strand (the
/// executor of its socket). `Close` may be called from any thread.
///
/// Errors that end a read carry their text as the service states it, and
/// their kind: Timeout (the read deadline), TooLarge (the read limit),
/// Violation (the peer broke the protocol; a 1002 close was sent),
/// CloseReceived (the peer's close frame or end of stream, with its close
/// code in `Err::code()`: 1005 for an empty close frame, 1006 for end of
/// stream); any other failure is Unclassified, with code 0. A write fails
/// with kind Timeout past its deadline and CloseSent once the close frame went out.
class Connection {
  public:
    virtual ~Connection() = default;

    /// Closes the network connection at once, without a close frame.
    virtual Result<void> Close() = 0;
    [[nodiscard]] virtual net::ip::tcp::endpoint LocalAddr() const = 0;
    [[nodiscard]] virtual net::ip::tcp::endpoint RemoteAddr() const = 0;

    /// Waits for the next text or binary message, first discarding what is
    /// left unread of the previous one, answering control frames meanwhile,
    /// and gives its type. After one failure every later call fails the same.
    virtual net::awaitable<Result<int>> NextReader() = 0;
    /// Reads the rest of the current message's payload and appends it to
    /// `out`. Fails with the connection's error (the read limit included).
    virtual net::awaitable<Result<void>> ReadAll(std::string& out) = 0;

    /// For a reader with nothing to do until the peer sends: when nothing is
    /// buffered, no message is in progress and no read deadline is set, arms
    /// a wait that calls `ready` on the connection's strand once input has
    /// arrived or the connection has failed or been closed, and gives true;
    /// the waiting connection then holds no coroutine. Otherwise gives false
    /// and `ready` is dropped: read with NextReader at once. After `ready`
    /// the next NextReader may give 0, no message, when only control frames
    /// had arrived (they have been answered): the reader may wait again.
    virtual bool WaitIdle(std::function<void()> ready) {
        (void)ready;
        return false;
    }

    virtual void SetPongHandler(PongHandler handler) = 0;
    virtual void SetReadDeadline(Deadline deadline) = 0;
    virtual void SetReadLimit(std::int64_t limit) = 0;
    /// Applies to the data messages written after it.
    virtual void SetWriteDeadline(Deadline deadline) = 0;

    /// Writes one control frame (payload at most 125 bytes). Fails at once with
    /// "websocket: write timeout" when the deadline has passed; otherwise waits
    /// for a frame write in progress at most until the deadline.
    virtual net::awaitable<Result<void>> WriteControl(int type, std::string_view payload,
                                                      Deadline deadline) = 0;
    /// Sends the whole message as one final frame.
    virtual net::awaitable<Result<void>> WriteMessage(int type, std::string_view data) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace gw::server::websocket
