// The listener's current TLS context, asked for on every new handshake and replaced by Reload.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "commons/err.hpp"
#include "tls/certificates.hpp"

namespace gw::tls {

/// Holds the context new handshakes use. Reload loads a new one and, once it has loaded,
/// puts it in place of the old at once: handshakes that start later get the new context,
/// connections already open keep the one they started with (each SSL holds a reference to
/// its SSL_CTX, which outlives the holder's), and a context that fails to load changes
/// nothing.
///
/// @par Thread Safety
/// Current may be called from every io thread at once, beside Reload: it is one load of a
/// std::atomic<std::shared_ptr>. (libstdc++ guards that with a spin bit in the pointer, held
/// only while the reference count is raised: a few instructions, never across a wait; the
/// handshake that follows costs thousands of times more.) Reload takes a mutex of its own,
/// so that two reloads at once load one after the other and the later one stays; the
/// handshake path never takes it.
class ContextHolder {
  public:
    using Loader = std::function<Result<Loaded>()>;

    /// Starts with `first`; each Reload calls `load` for the next context.
    ContextHolder(std::shared_ptr<boost::asio::ssl::context> first, Loader load);

    /// The context for a handshake that starts now; never null.
    [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> Current() const noexcept;

    /// Loads the next context and puts it in place. Returns its warning (often empty), or
    /// the loader's Err, in which case the current context stays.
    Result<std::string> Reload();

  private:
    std::atomic<std::shared_ptr<boost::asio::ssl::context>> current;
    Loader load;
    std::mutex reloadMTX;  // held by Reload for the whole of a reload; never by Current
};

/// A holder of the listener's context from `certFile` and `keyFile`, each Reload reading
/// both files again (LoadListenerContext), and the warning of the first load.
struct ListenerContexts {
    std::shared_ptr<ContextHolder> Holder;
    std::string Warning;
};

/// Loads the listener's context, for a holder that reloads it from the same files.
Result<ListenerContexts> NewListenerContexts(const File& certFile, const File& keyFile);

}  // namespace gw::tls
