// The reserve of an io_context's lasting records: the strands' mutexes at once, the socket records
// in batches.
#include "commons/reactor_reserve.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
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
      settings{settings.Contexts == 0 ? 1 : settings.Contexts, settings.Batch} {}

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
    if (settings.Batch == 0 || sockets + batch / 2 <= reserved) {
        return;
    }
    // All open at once, each takes a record: the free ones first, then new
    // ones, made one after the other. Closed, they leave as many records free
    // beyond the sockets open now.
    std::vector<boost::asio::ip::tcp::socket> made;
    made.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        boost::system::error_code ec;
        made.emplace_back(ioc).open(boost::asio::ip::tcp::v4(), ec);
        if (ec) {
            // Out of descriptors: the next connections make their own records,
            // and the next try waits as long as after a whole batch.
            break;
        }
    }
    reserved = sockets + batch;
}

}  // namespace gw
