// Threads that run one io_context for a test, stopped and joined when it ends.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace gw::test {

/// Declared after the io_context (and whatever its handlers use), it is
/// destroyed first: the context stops and every thread is joined before the
/// rest goes.
class IoThreads {
  public:
    IoThreads() = default;

    ~IoThreads() { Stop(); }

    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;
    IoThreads(IoThreads&&) = delete;
    IoThreads& operator=(IoThreads&&) = delete;

    /// `n` threads each running `ioc` until Stop.
    void Run(boost::asio::io_context& ioc, int n) {
        ioc_ = &ioc;
        for (int i = 0; i < n; ++i) {
            threads_.emplace_back([&ioc] { ioc.run(); });
        }
    }

    void Stop() {
        if (ioc_ != nullptr) {
            ioc_->stop();
        }
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

  private:
    boost::asio::io_context* ioc_ = nullptr;
    std::vector<std::thread> threads_;
};

}  // namespace gw::test
