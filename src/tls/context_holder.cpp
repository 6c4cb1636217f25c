// The listener's current TLS context, asked for on every new handshake and replaced by Reload.
#include "tls/context_holder.hpp"

#include <utility>

#include "tls/listener_context.hpp"

namespace gw::tls {

ContextHolder::ContextHolder(std::shared_ptr<boost::asio::ssl::context> first, Loader load)
    : load(std::move(load)), loaded{std::move(first)}, current(loaded.back().get()) {}

boost::asio::ssl::context& ContextHolder::Current() const noexcept {
    // Acquire: the context's making, on the reloading thread, happened before.
    return *current.load(std::memory_order_acquire);
}

Result<std::string> ContextHolder::Reload() {
    const std::lock_guard<std::mutex> lock(reloadMTX);
    auto next = load();
    if (!next) {
        return next.error();
    }
    loaded.push_back(std::move(next->Context));
    current.store(loaded.back().get(), std::memory_order_release);
    return Result<std::string>(boost::system::in_place_value, std::move(next->Warning));
}

Result<ListenerContexts> NewListenerContexts(const File& certFile, const File& keyFile) {
    auto first = LoadListenerContext(certFile, keyFile);
    if (!first) {
        return first.error();
    }
    auto holder = std::make_shared<ContextHolder>(std::move(first->Context), [certFile, keyFile] {
        return LoadListenerContext(certFile, keyFile);
    });
    return ListenerContexts{std::move(holder), std::move(first->Warning)};
}

}  // namespace gw::tls
