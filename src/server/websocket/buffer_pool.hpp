// Read buffers lent to a connection only while a frame is read, so an idle one holds none.
#pragma once

#include <cstddef>
#include <utility>

namespace gw::server::websocket {

/// A buffer borrowed from the calling thread's pool; it goes back to the pool
/// of the thread that drops it. Move-only.
class PooledBuffer {
  public:
    PooledBuffer() = default;
    /// Borrows a buffer of `size` bytes.
    static PooledBuffer Take(std::size_t size);

    PooledBuffer(PooledBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

    PooledBuffer& operator=(PooledBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    PooledBuffer(const PooledBuffer&) = delete;
    PooledBuffer& operator=(const PooledBuffer&) = delete;

    ~PooledBuffer() { Release(); }

    /// Gives the buffer back; the handle becomes empty.
    void Release() noexcept;

    [[nodiscard]] char* data() const noexcept { return data_; }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    explicit operator bool() const noexcept { return data_ != nullptr; }

  private:
    PooledBuffer(char* data, std::size_t size) : data_(data), size_(size) {}

    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace gw::server::websocket
