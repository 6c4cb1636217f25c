// The time limit's timer: it cancels the socket's operations when it runs out.
#include "commons/http/time_limit.hpp"

#include <utility>

namespace gw::http {

void TimeLimit::Start(std::chrono::nanoseconds limit) {
    auto w = std::make_shared<watch>();
    current_ = w;
    timer_.expires_after(limit);
    // The socket is only touched while armed, when it certainly still exists.
    timer_.async_wait([w, &socket = socket_](boost::system::error_code ec) {
        if (!ec && w->armed) {
            w->expired = true;
            boost::system::error_code ignored;
            socket.cancel(ignored);
        }
    });
}

bool TimeLimit::Stop() {
    const std::shared_ptr<watch> w = std::exchange(current_, nullptr);
    if (!w) {
        return false;
    }
    w->armed = false;
    timer_.cancel();
    return w->expired;
}

}  // namespace gw::http
