// The reserve of an io_context's lasting records: the strands' mutexes at once, the socket records
// in batches.
#include "commons/reactor_reserve.hpp"

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

namespace gw {

namespace {

// Asio picks a strand's mutex from a fixed set (193 by default), lazily made, by a hash of
// the strand's address: this many strands make every one of them but with a chance of
// about one in ten million.
constexpr int kStrandsToMake = 4096;

}  // namespace

ReactorReserve::ReactorReserve(boost::asio::execution_context& ctx, Settings settings)
    : boost::asio::execution_context::service(ctx),
      settings{settings.Contexts == 0 ? 1 : settings.Contexts, settings.Batch},
      null(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
}  // NOLINT(cppcoreguidelines-pro-type-vararg)

ReactorReserve::~ReactorReserve() {
    if (null >= 0) {
        ::close(null);
    }
}

ReactorReserve& ReactorReserve::Install(boost::asio::io_context& ioc, Settings settings) {
    auto& made = boost::asio::make_service<ReactorReserve>(ioc, settings);
    for (int i = 0; i < kStrandsToMake; ++i) {
        (void)boost::asio::make_strand(ioc);
    }
    return made;
}

void ReactorReserve::Reserve(boost::asio::io_context& ioc, int fd) {
    if (boost::asio::has_service<ReactorReserve>(ioc)) {
        boost::asio::use_service<ReactorReserve>(ioc).reserve(ioc, fd);
    }
}

void ReactorReserve::reserve(boost::asio::io_context& ioc, int fd) {
    // The descriptors are numbered from the lowest free one, so `fd` others
    // are open; the contexts take the connections in turn, which leaves this
    // one about fd/Contexts of them, give or take the order of their closes.
    const auto sockets = static_cast<std::size_t>(fd < 0 ? 0 : fd) / settings.Contexts + 1;
    const std::size_t batch = std::max(settings.Batch, reserved / 4);
    if (settings.Batch == 0 || null < 0 || sockets + batch / 2 <= reserved) {
        return;
    }
    // Each descriptor object registered takes a record: the free ones first,
    // then new ones, made one after the other. Released, they leave as many
    // records free beyond the sockets open now. epoll refuses /dev/null, which
    // Asio takes as a descriptor that never waits: no syscall but that refusal
    // per record, and no descriptor spent.
    std::vector<boost::asio::posix::stream_descriptor> made;
    made.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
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
    reserved = sockets + batch;
}

}  // namespace gw
