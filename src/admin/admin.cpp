// The admin listener's pages and its listener.
#include "admin/admin.hpp"

#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "commons/http/plain_text.hpp"
#include "metrics/page.hpp"
#include "metrics/prometheus.hpp"
#include "trace/pages.hpp"

namespace gw::admin {
namespace {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;

// Sets no-store after the text is in place, so a cache doesn't answer a later probe with an old
// state.
void plain(http::Response& res, bhttp::status status, std::string body) {
    http::PlainText(res, status, std::move(body));
    res.set(bhttp::field::cache_control, "no-store");
}

// The handler keeps only the function pointer and calls it on each request, so every load shows a
// freshly rendered page.
http::Handler htmlPage(std::string (*render)()) {
    return [render](http::Exchange& ex) -> net::awaitable<void> {
        http::Response& res = ex.response();
        res.set(bhttp::field::content_type, "text/html; charset=utf-8");
        res.body() = render();
        co_return;
    };
}

// Why the gateway is not ready, or nothing when it is.
const char* notReadyReason(const Options& o) {
    // Draining is asked first, so its text wins when the backend is down too. A callback that is
    // not set never makes the gateway unready.
    if (o.Draining && o.Draining()) {
        return DrainingText;
    }
    // Only TransientFailure counts as down; any other backend state leaves the gateway ready.
    if (o.BackendState && o.BackendState() == gw::BackendState::TransientFailure) {
        return BackendDownText;
    }
    return nullptr;
}

}  // namespace

void MountDebugPages(http::Router& router, bool loopbackOnly) {
    if (loopbackOnly) {
        router.HandleLoopbackOnly(RequestsPath, htmlPage(&trace::RequestsPage));
        router.HandleLoopbackOnly(EventsPath, htmlPage(&trace::EventsPage));
    } else {
        router.Handle(RequestsPath, htmlPage(&trace::RequestsPage));
        router.Handle(EventsPath, htmlPage(&trace::EventsPage));
    }
}

http::Router NewRouter(const Options& options) {
    // The handlers run after this call has returned, so they share one constant copy instead of
    // referring to the caller's options.
    auto opts = std::make_shared<const Options>(options);
    http::Router router;
    router.Handle(MetricsPath, [opts](http::Exchange& ex) -> net::awaitable<void> {
        http::Response& res = ex.response();
        res.set(bhttp::field::content_type, metrics::prometheus::ContentType);
        res.set(bhttp::field::cache_control, "no-store");
        res.body() =
            metrics::Page({opts->BackendState, opts->IdleClients, opts->Endpoints, opts->Version});
        co_return;
    });
    // Health looks at neither draining nor the backend: it answers ok whenever the listener can
    // serve, while readiness may be refusing with 503.
    router.Handle(HealthPath, [](http::Exchange& ex) -> net::awaitable<void> {
        plain(ex.response(), bhttp::status::ok, "ok");
        co_return;
    });
    router.Handle(ReadyPath, [opts](http::Exchange& ex) -> net::awaitable<void> {
        // The state is worked out anew on each request; a null reason means ready.
        if (const char* reason = notReadyReason(*opts)) {
            plain(ex.response(), bhttp::status::service_unavailable, reason);
        } else {
            plain(ex.response(), bhttp::status::ok, ReadyText);
        }
        co_return;
    });
    MountDebugPages(router, false);
    return router;
}

// The router holds its own copy of the options, so the caller's object need not outlive this call,
// though whatever its callbacks refer to must last as long as requests are served.
Result<std::shared_ptr<http::Server>> Listen(net::io_context& ioc, const std::string& addr,
                                             const Options& options,
                                             http::ServeErrorFunc onServeError) {
    return http::Listen(ioc, addr, NewRouter(options), std::move(onServeError));
}

}  // namespace gw::admin
