// The dial of a backend: resolve, connect, and the CONNECT tunnel that the
// proxy environment variables ask for.
#include "server_grpc/dial.hpp"

#include <cstdlib>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "commons/ascii.hpp"
#include "tls/backend_context.hpp"

namespace gw::server_grpc {

namespace net = boost::asio;

namespace {

constexpr std::size_t maxProxyReply = 16 * 1024;

// An unset variable and an empty one both give an empty view. The view points into the process
// environment, so it holds only while that variable is not changed.
std::string_view env(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
    return value != nullptr ? std::string_view(value) : std::string_view();
}

// no_proxy is read only when no_grpc_proxy is unset or empty; the two lists are not merged. Host
// and entries are lowercased, so the match ignores case.
bool excluded(std::string_view host) {
    std::string_view list = env("no_grpc_proxy");
    if (list.empty()) {
        list = env("no_proxy");
    }
    std::string name = ascii::ToLower(host);
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string entry = ascii::ToLower(ascii::TrimBlanks(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return true;
        }
        if (entry.front() == '.') {
            entry.erase(0, 1);
        }
        // A suffix counts only at a dot: the entry "example.com" matches "example.com" and
        // "api.example.com", but in "badexample.com" the character before the suffix is 'd', so
        // that host still goes through the proxy. A leading dot was removed above, so
        // ".example.com" matches the same hosts.
        if (name == entry || (name.size() > entry.size() && name.ends_with(entry) &&
                              name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// The TLS handshake over the connected socket, for `host`.
net::awaitable<Result<void>> shakeHands(Dialled& out, const DialTls& tls, const std::string& host) {
    auto session = tls::Session::Connecting(*tls.Context, out.Socket);
    if (!session) {
        co_return session.error();
    }
    // Must precede the handshake: the host name goes out in the client's first message, and the
    // check of the peer's certificate has to be set up before that certificate arrives.
    if (auto prepared = tls::PrepareForHost((*session)->Native(), host); !prepared) {
        co_return prepared.error();
    }
    tls::Stream stream(std::move(out.Socket), std::move(*session));
    boost::system::error_code ec;
    co_await stream.async_handshake(net::redirect_error(net::use_awaitable, ec));
    auto checked = tls::CheckHandshake(stream.session().Native(), ec);
    // The stream only borrows the socket and session for the handshake. Both go back into out,
    // even after a failure; the caller then drops them with the error.
    out.Socket = std::move(stream.socket());
    out.Tls = stream.release();
    co_return checked;
}

// The connection as dialled, over TLS when tls asks for it: the handshake for
// tls.ServerName, else for the host of addr.
net::awaitable<Result<Dialled>> secured(Dialled out, DialTls tls, std::string addr) {
    // The parameters are taken by value so that they live in this coroutine's frame while
    // shakeHands, which holds references to them, is suspended.
    if (!tls.Context) {
        co_return std::move(out);
    }
    // The server speaks after the client's hello: nothing can have come before it.
    if (!out.Early.empty()) {
        co_return Err("TLS: the backend sent bytes before the handshake");
    }
    std::string host = tls.ServerName;
    if (host.empty()) {
        if (auto backend = SplitHostPort(addr)) {
            host = std::move(backend->Host);
        }
    }
    if (auto shaken = co_await shakeHands(out, tls, host); !shaken) {
        co_return shaken.error();
    }
    co_return std::move(out);
}

}  // namespace

// Splits at the last colon. "[::1]:443" gives "::1" and "443", while "::1:443" is refused, because
// without brackets the end of the address is ambiguous. The port must not be empty, but it is not
// checked to be a number.
std::optional<HostPort> SplitHostPort(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == addr.size()) {
        return std::nullopt;
    }
    std::string_view host = addr.substr(0, colon);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
        return std::nullopt;
    }
    return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

std::optional<HostPort> ProxyFor(std::string_view addr) {
    std::string_view proxy;
    // The first variable that is not empty decides. If its value turns out to be unusable below,
    // the result is no proxy, not the next variable.
    for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy"}) {
        proxy = env(name);
        if (!proxy.empty()) {
            break;
        }
    }
    if (proxy.empty()) {
        return std::nullopt;
    }
    auto target = SplitHostPort(addr);
    if (!target || excluded(target->Host)) {
        return std::nullopt;
    }
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) {
        if (ascii::ToLower(proxy.substr(0, scheme)) != "http") {
            return std::nullopt;
        }
        proxy.remove_prefix(scheme + 3);
    }
    // Searches for the last '@', so that one inside the user info does not end up in the host.
    // What stands before it is dropped and plays no part in the CONNECT request.
    if (auto at = proxy.rfind('@'); at != std::string_view::npos) {
        proxy.remove_prefix(at + 1);
    }
    while (proxy.ends_with('/')) {
        proxy.remove_suffix(1);
    }
    auto hostPort = SplitHostPort(proxy);
    if (!hostPort) {
        // No port: HTTP's.
        if (proxy.empty() || proxy.find_first_of(":/") != std::string_view::npos) {
            return std::nullopt;
        }
        return HostPort{std::string(proxy), "80"};
    }
    return hostPort;
}

std::string ConnectRequest(std::string_view addr) {
    std::string out = "CONNECT ";
    out += addr;
    out += " HTTP/1.1\r\nHost: ";
    out += addr;
    out += "\r\n\r\n";
    return out;
}

bool ConnectAccepted(std::string_view head) {
    // "HTTP/1.x 2xx ..."
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
        return false;
    }
    return head[9] == '2' && head[10] >= '0' && head[10] <= '9' && head[11] >= '0' &&
           head[11] <= '9';
}

net::awaitable<Result<Dialled>> Dial(net::any_io_executor ex, std::string addr, DialTls tls) {
    auto proxy = ProxyFor(addr);
    // target is where the socket connects, addr stays the backend. Through a proxy only the
    // proxy's name is resolved here; the backend's goes into the CONNECT request as text.
    auto target = proxy ? proxy : SplitHostPort(addr);
    if (!target) {
        co_return Err("the address \"" + addr + "\" is not host:port");
    }
    boost::system::error_code ec;
    net::ip::tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(target->Host, target->Port,
                                                     net::redirect_error(net::use_awaitable, ec));
    if (ec) {
        co_return Err("resolving " + target->Host + ": " + ec.message());
    }
    Dialled out{net::ip::tcp::socket(ex), {}};
    co_await net::async_connect(out.Socket, endpoints, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
        co_return Err((proxy ? "connecting to the proxy: " : "") + ec.message());
    }
    // ec is not looked at afterwards: a socket that refuses the option is still used.
    out.Socket.set_option(net::ip::tcp::no_delay(true), ec);
    if (!proxy) {
        co_return co_await secured(std::move(out), std::move(tls), addr);
    }
    std::string request = ConnectRequest(addr);
    co_await net::async_write(out.Socket, net::buffer(request),
                              net::redirect_error(net::use_awaitable, ec));
    std::string head;
    std::size_t n = 0;
    if (!ec) {
        // The read stops with an error when no blank line comes within maxProxyReply bytes, which
        // bounds what a proxy can make this process hold.
        n = co_await net::async_read_until(out.Socket, net::dynamic_buffer(head, maxProxyReply),
                                           "\r\n\r\n", net::redirect_error(net::use_awaitable, ec));
    }
    if (ec || !ConnectAccepted(head)) {
        co_return Err("the proxy refused the tunnel" +
                      (ec ? ": " + ec.message() : ": " + head.substr(0, head.find('\r'))));
    }
    // The read may take in more than the head, and n counts up to and including the blank line. If
    // head holds 48 bytes and n is 39, the last 9 are the backend's own and would be lost to the
    // session if not passed on.
    out.Early = head.substr(n);
    co_return co_await secured(std::move(out), std::move(tls), addr);
}

}  // namespace gw::server_grpc
