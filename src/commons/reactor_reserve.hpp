// Makes the records an io_context keeps for good ahead of the connections, so they do not pin their
// memory.
#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace gw {

/// An io_context keeps, for as long as it lives, two kinds of records that
/// connections make: one per socket its reactor has ever had open at once
/// (reused, never freed: an event the reactor is still handing out may point
/// at one), and the mutexes its strands share. Made one at a time while a
/// storm of connections is set up, each sits between the allocations of
/// connections on the thread's heap; once the connections have gone, those
/// records keep every page around them resident, and trimming the heap
/// cannot give it back.
///
/// The reserve, a service of the io_context, makes them ahead of the
/// connections instead: the strands' mutexes all at once when it is made (by
/// main, before any connection), the socket records in batches, one after the
/// other, when the sockets the context may have open (a guess from the
/// descriptor about to be registered) come within half a batch of the records
/// made. A record is made by registering a descriptor with the context's
/// reactor; the batch's are released at once, their records left free for the
/// connections that follow. Batches grow with the reserve (a quarter of it, at least
/// `Batch`), so a storm makes few of them; a connection otherwise costs a
/// lookup and a comparison.
///
/// @par Thread Safety
/// `Reserve` runs on the context's thread.
class ReactorReserve : public boost::asio::execution_context::service {
  public:
    struct Settings {
        std::size_t Contexts = 1;  // io_contexts taking the process's connections in turn
        std::size_t Batch = 64;    // the fewest socket records made at once; 0 makes none
    };

    // The names Asio's service registry looks for.
    using key_type = ReactorReserve;  // NOLINT(readability-identifier-naming)
    // NOLINTNEXTLINE(readability-identifier-naming)
    static inline boost::asio::execution_context::id id;

    /// Made by Install.
    ReactorReserve(boost::asio::execution_context& ctx, Settings settings);

    /// With the default settings (Asio's service registry needs it).
    explicit ReactorReserve(boost::asio::execution_context& ctx) : ReactorReserve(ctx, {}) {}

    /// Gives `ioc` a reserve and makes its strands' mutexes now; before the
    /// context runs, on the thread that makes it.
    static ReactorReserve& Install(boost::asio::io_context& ioc, Settings settings);

    ReactorReserve(const ReactorReserve&) = delete;
    ReactorReserve& operator=(const ReactorReserve&) = delete;
    ~ReactorReserve() override;

    /// Before the socket with descriptor `fd` is registered with `ioc`'s
    /// reactor: makes a batch of records first when it is time. Nothing when
    /// `ioc` has no reserve.
    static void Reserve(boost::asio::io_context& ioc, int fd);

    /// The sockets the records made so far cover.
    [[nodiscard]] std::size_t Reserved() const { return reserved; }

  private:
    void shutdown() override {}

    void reserve(boost::asio::io_context& ioc, int fd);

    const Settings settings;
    const int null;            // /dev/null, registered to make records
    std::size_t reserved = 0;  // on the context's thread
};

}  // namespace gw
