// The listener's current TLS context, asked for on every new handshake and replaced by Reload.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "commons/err.hpp"
#include "tls/certificates.hpp"

namespace gw::tls {

/// Holds the context new handshakes use. Reload loads a new one and, once it has loaded,
/// puts it in place of the old at once: handshakes that start later get the new context,
/// connections already open keep the one they started with (each SSL holds a reference to
/// its SSL_CTX), and a context that fails to load changes nothing.
///
/// @par Thread Safety
/// Current may be called from every io thread at once, beside Reload: it is one atomic
/// load of a pointer, with no lock. Reload takes a mutex of its own, so that two reloads at
/// once load one after the other and the later one stays; the handshake path never takes
/// it. So that a handshake that read the pointer just before a reload never meets a freed
/// context, every context loaded stays until the holder goes: a few KiB per reload, which
/// is an operator's rare act. (std::atomic<std::shared_ptr> would free them, but
/// libstdc++ 12's load reads the pointer under a spin bit that it releases with a relaxed
/// store: a data race with the next store, which ThreadSanitizer reports.)
class ContextHolder {
  public:
    using Loader = std::function<Result<Loaded>()>;

    /// Starts with `first` (not null); each Reload calls `load` for the next context.
    ContextHolder(std::shared_ptr<boost::asio::ssl::context> first, Loader load);

    /// The context for a handshake that starts now; it lives as long as the holder.
    [[nodiscard]] boost::asio::ssl::context& Current() const noexcept;

    /// Loads the next context and puts it in place. Returns its warning (often empty), or
    /// the loader's Err, in which case the current context stays.
    Result<std::string> Reload();

  private:
    Loader load;
    std::mutex reloadMTX;  // guards loaded; held for a whole reload, never by Current
    std::vector<std::shared_ptr<boost::asio::ssl::context>> loaded;  // the current one last
    std::atomic<boost::asio::ssl::context*> current;                 // loaded.back(), for Current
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
