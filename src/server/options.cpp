// The server's options: defaults, the copy, the build from settings and the UUID identifiers.
#include "server/options.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace gw::server {
namespace {

using std::chrono::seconds;

constexpr Duration defaultPongTimeout = seconds(60);
constexpr Duration defaultPingPeriod = seconds(54);
constexpr std::int64_t defaultMaxMessageSize = 1024;
constexpr std::int64_t defaultBufferSize = 4096;

// Fills `buf` from the kernel's secure random source; EINTR and short reads
// are retried, any other failure is reported.
Result<void> fillRandom(unsigned char* buf, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::getrandom(buf, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::array<char, 256> text{};  // strerror_r: strerror is not thread safe
            return Err(std::string("random source failed: ") +
                       ::strerror_r(errno, text.data(), text.size()));
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return Ok();
}

}  // namespace

IDGeneratorFunc DefaultIDGenerator = [](const http::Request&) { return NewUUID(); };

namespace {

// Random bytes for identifiers, taken from the kernel a block at a time per
// thread rather than one system call per identifier.
class randomBlock {
  public:
    Result<void> take(unsigned char* out, std::size_t n) {
        if (left < n) {
            if (auto r = fillRandom(block.data(), block.size()); !r) {
                return r;
            }
            left = block.size();
        }
        unsigned char* from = block.data() + (block.size() - left);
        std::memcpy(out, from, n);
        std::memset(from, 0, n);  // bytes handed out are not kept
        left -= n;
        return Ok();
    }

  private:
    std::array<unsigned char, 256> block{};
    std::size_t left = 0;
};

}  // namespace

Result<std::string> NewUUID() {
    thread_local randomBlock random;
    std::array<unsigned char, 16> b{};
    if (auto r = random.take(b.data(), b.size()); !r) {
        return r.error();
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

void Options::Validate() {
    if (!OnError) {
        OnError = [](http::Response&, const http::Request&, int, const Err&) {};
    }
    if (!OnCheckOrigin) {
        OnCheckOrigin = [](const http::Request&) { return true; };
    }
    if (WriteTimeout < Duration::zero()) {
        WriteTimeout = Duration::zero();
    }
    if (ReadTimeout < Duration::zero()) {
        ReadTimeout = Duration::zero();
    }
    if (PongTimeout < Duration::zero()) {
        PongTimeout = defaultPongTimeout;  // 0 stays 0
    }
    if (PingPeriod <= Duration::zero()) {
        PingPeriod = defaultPingPeriod;
    }
    if (MaxMessageSize <= 0) {
        MaxMessageSize = defaultMaxMessageSize;
    }
    if (ReadBufferSize <= 0) {
        ReadBufferSize = defaultBufferSize;
    }
    if (WriteBufferSize <= 0) {
        WriteBufferSize = defaultBufferSize;
    }
    if (MaxConcurrentCalls < 1) {
        MaxConcurrentCalls = 1;
    }
    if (!IDGenerator) {
        IDGenerator = DefaultIDGenerator;  // the value it holds now
    }
}

void Options::SetForTest(Options& target) const {
    target = *this;
}

Options NewOptions(const Settings& settings) {
    Options o;
    o.WriteTimeout = seconds(settings.WriteTimeout);
    o.ReadTimeout = seconds(settings.ReadTimeout);
    o.PongTimeout = seconds(settings.PongTimeout);
    o.PingTimeout = seconds(settings.PingTimeout);
    o.MaxMessageSize = settings.MaxMessageSize;
    o.ReadBufferSize = settings.ReadBufferSize;
    o.WriteBufferSize = settings.WriteBufferSize;
    o.BinaryMessage = settings.UseBinaryMessage;
    o.Validate();
    // After Validate on purpose: a PingTimeout of 0 leaves PingPeriod at 0
    // here, and New's own Validate puts the default in.
    o.PingPeriod = o.PingTimeout * 9 / 10;
    return o;
}

}  // namespace gw::server
