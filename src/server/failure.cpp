// Logging of the failures that end a client's handling.
#include "server/failure.hpp"

#include <string>

#include "commons/http/address.hpp"
#include "commons/http/exchange.hpp"
#include "commons/log/log.hpp"

namespace gw::server {

// Both overloads end in one log line of prefix, peer address and failure text; the exception form
// first extracts that text.
void LogEscapedFailure(const boost::asio::ip::tcp::endpoint& peer, std::string_view failure) {
    log::Printf("%v %v: %v", http::kPanicServing, http::AddrText(peer), std::string(failure));
}

void LogEscapedFailure(const boost::asio::ip::tcp::endpoint& peer, const std::exception_ptr& e) {
    // A coroutine that ended normally passes null to its completion handler.
    if (!e) {
        return;
    }
    LogEscapedFailure(peer, FromException(e).Error());
}

}  // namespace gw::server
