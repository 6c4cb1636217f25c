// The per-thread free lists behind the pooled read buffers.
#include "server/websocket/buffer_pool.hpp"

#include <vector>

namespace gw::server::websocket {

namespace {

// Each I/O thread keeps a few free buffers; beyond that they go back to the
// heap, so a burst of busy connections does not pin its peak memory.
constexpr std::size_t kMaxFreePerThread = 16;

struct FreeList {
    std::vector<std::pair<char*, std::size_t>> items;

    FreeList() { items.reserve(kMaxFreePerThread); }

    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;

    ~FreeList() {
        for (auto& [p, size] : items) {
            delete[] p;
        }
    }
};

FreeList& freeList() {
    thread_local FreeList list;
    return list;
}

}  // namespace

PooledBuffer PooledBuffer::Take(std::size_t size) {
    auto& items = freeList().items;
    for (std::size_t i = items.size(); i-- > 0;) {
        if (items[i].second == size) {
            char* p = items[i].first;
            items[i] = items.back();
            items.pop_back();
            return {p, size};
        }
    }
    return {new char[size], size};
}

void PooledBuffer::Release() noexcept {
    if (data_ == nullptr) {
        return;
    }
    auto& items = freeList().items;
    if (items.size() < kMaxFreePerThread) {
        items.emplace_back(data_, size_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

}  // namespace gw::server::websocket
