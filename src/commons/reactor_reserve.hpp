// Makes the records the io_contexts keep for good ahead of the connections, apart from their
// memory.
#pragma once

#include <cstddef>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace gw {

/// An io_context keeps, for as long as it lives, two kinds of records that
/// connections make: one per socket its reactor has ever had open at once
/// (reused, never freed: an event already taken from epoll may still point at
/// one), and the mutexes its strands share. Made one at a time while a storm
/// of connections is set up, each lands between the allocations of
/// connections on the io thread's heap; once the connections have gone, those
/// records keep every page around them resident, and trimming the heap cannot
/// give it back.
///
/// The reserve makes them ahead of the connections instead: the strands'
/// mutexes all at once when a context is installed (by main, before any
/// connection), the socket records in batches on a thread of the reserve's
/// own, whose heap holds nothing else, so that they lie next to each other. A
/// record is made by registering a descriptor with the context's reactor; the
/// batch's are released at once, their records left free for the connections
/// that follow.
///
/// A context asks for a batch when the sockets it may have open, a guess from
/// the descriptor about to be registered, come within half a batch of the
/// records asked for; batches grow with the reserve (a quarter of it, at
/// least `Batch`), so a storm asks for few. A connection costs a lookup and a
/// comparison on its own thread; asking is a post, never a wait.
///
/// @par Thread Safety
/// `Install` before the contexts run; `Opening` on a context's own thread.
class ReactorReserve {
  public:
    struct Settings {
        std::size_t Contexts = 1;  // io_contexts taking the process's connections in turn
        std::size_t Batch = 64;    // the fewest socket records made at once; 0 makes none
    };

    /// Starts the reserve's thread; best before the io threads start, so that
    /// its heap is a new one.
    explicit ReactorReserve(Settings settings);

    ReactorReserve(const ReactorReserve&) = delete;
    ReactorReserve& operator=(const ReactorReserve&) = delete;

    /// Stops the reserve's thread, a batch under way finished first; before
    /// the contexts go.
    ~ReactorReserve();

    /// Gives `ioc` its share of the reserve and makes its strands' mutexes now.
    void Install(boost::asio::io_context& ioc);

    /// A connection's socket, descriptor `fd`, is about to be registered with
    /// `ioc`'s reactor: asks for a batch of records when it is time. Nothing
    /// when `ioc` has no reserve.
    static void Opening(boost::asio::io_context& ioc, int fd);

    /// The sockets the records made for `ioc` cover (0 without a reserve);
    /// for tests, once the reserve is idle.
    [[nodiscard]] static std::size_t Reserved(boost::asio::io_context& ioc);

    /// Waits until the batches asked for so far are made; for tests.
    void Drain();

  private:
    class share;

    void make(boost::asio::io_context& ioc, share& of, std::size_t target, std::size_t open);

    const Settings settings;
    const int null;                 // /dev/null, registered to make records
    boost::asio::io_context maker;  // run by `thread` only
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

}  // namespace gw
