// The reserve of the io_contexts' lasting records: the strands' mutexes at once, the socket records
// in batches on a thread of its own.
#include "commons/reactor_reserve.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace gw {

namespace {

// Asio picks a strand's mutex from a fixed set (193 by default), lazily made, by a hash of
// the strand's address: this many strands make every one of them but with a chance of
// about one in ten million.
constexpr int kStrandsToMake = 4096;

}  // namespace

/// A context's share: a service of the context, so that the context's own
/// thread finds it from the context alone.
class ReactorReserve::share : public boost::asio::execution_context::service {
  public:
    // The names Asio's service registry looks for.
    using key_type = share;  // NOLINT(readability-identifier-naming)
    // NOLINTNEXTLINE(readability-identifier-naming)
    static inline boost::asio::execution_context::id id;

    share(boost::asio::execution_context& ctx, ReactorReserve* owner)
        : boost::asio::execution_context::service(ctx), owner(owner) {}

    /// A context with no reserve: its share asks for nothing.
    explicit share(boost::asio::execution_context& ctx) : share(ctx, nullptr) {}

    ReactorReserve* const owner;
    std::size_t asked = 0;                 // records asked for; on the context's thread
    std::atomic<std::size_t> reserved{0};  // records made; by the reserve's thread

  private:
    void shutdown() override {}
};

ReactorReserve::ReactorReserve(Settings settings)
    : settings{settings.Contexts == 0 ? 1 : settings.Contexts, settings.Batch},
      null(::open("/dev/null", O_RDONLY | O_CLOEXEC)),  // NOLINT(cppcoreguidelines-pro-type-vararg)
      work(maker.get_executor()),
      thread([this] { maker.run(); }) {}

ReactorReserve::~ReactorReserve() {
    work.reset();
    maker.stop();
    thread.join();
    if (null >= 0) {
        ::close(null);
    }
}

void ReactorReserve::Install(boost::asio::io_context& ioc) {
    boost::asio::make_service<share>(ioc, this);
    for (int i = 0; i < kStrandsToMake; ++i) {
        (void)boost::asio::make_strand(ioc);
    }
}

void ReactorReserve::Opening(boost::asio::io_context& ioc, int fd) {
    auto& mine = boost::asio::use_service<share>(ioc);  // made without an owner if none
    ReactorReserve* owner = mine.owner;
    if (owner == nullptr || owner->settings.Batch == 0 || owner->null < 0) {
        return;
    }
    // The descriptors are numbered from the lowest free one, so `fd` others
    // are open; the contexts take the connections in turn, which leaves this
    // one about fd/Contexts of them, give or take the order of their closes.
    const auto sockets = static_cast<std::size_t>(fd < 0 ? 0 : fd) / owner->settings.Contexts + 1;
    const std::size_t batch = std::max(owner->settings.Batch, mine.asked / 4);
    if (sockets + batch / 2 <= mine.asked) {
        return;
    }
    const std::size_t target = sockets + batch;
    mine.asked = target;
    boost::asio::post(owner->maker, [owner, &ioc, &mine, target, sockets] {
        owner->make(ioc, mine, target, sockets);
    });
}

std::size_t ReactorReserve::Reserved(boost::asio::io_context& ioc) {
    return boost::asio::use_service<share>(ioc).reserved.load(std::memory_order_relaxed);
}

void ReactorReserve::Drain() {
    std::promise<void> done;
    boost::asio::post(maker, [&done] { done.set_value(); });
    done.get_future().wait();
}

void ReactorReserve::make(boost::asio::io_context& ioc, share& of, std::size_t target,
                          std::size_t open) {
    // Each descriptor object registered takes a record: the free ones first,
    // then new ones, made one after the other on this thread's heap. With about
    // `open` sockets of the context's own open, `target` records are then in
    // use; released, these leave theirs free. epoll refuses /dev/null, which
    // Asio takes as a descriptor that never waits: no syscall but that refusal
    // per record, and no descriptor spent.
    std::vector<boost::asio::posix::stream_descriptor> made;
    made.reserve(target - open);
    for (std::size_t i = open; i < target; ++i) {
        boost::system::error_code ec;
        made.emplace_back(ioc).assign(null, ec);
        if (ec) {
            made.pop_back();
            break;
        }
    }
    for (auto& d : made) {
        (void)d.release();  // the record back to the reactor, /dev/null kept open
    }
    of.reserved.store(target, std::memory_order_relaxed);
}

}  // namespace gw
