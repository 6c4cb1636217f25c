// The framed request and the reading of a reply message.
#include "server_grpc/codec.hpp"

#include <cstdint>
#include <utility>

#include "server_grpc/wire.hpp"

namespace gw::server_grpc {

void FrameRequest(const ServerInput& in, std::size_t size, std::string& out) {
    out.resize(5 + size);
    out[0] = 0;
    out[1] = static_cast<char>((size >> 24U) & 0xffU);
    out[2] = static_cast<char>((size >> 16U) & 0xffU);
    out[3] = static_cast<char>((size >> 8U) & 0xffU);
    out[4] = static_cast<char>(size & 0xffU);
    in.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data() + 5));
}

bool DecodeReply(std::string_view bytes, ServerOutput& out) {
    constexpr int resultField = 1;
    std::string result;
    bool ok = wire::ReadFields(bytes, [&](wire::Input& in, int field, wire::Type type) {
        return field == resultField && type == wire::Bytes ? wire::ReadBytes(in, result)
                                                           : wire::Field::Skip;
    });
    if (!ok) {
        return false;
    }
    out.set_result(std::move(result));
    return true;
}

}  // namespace gw::server_grpc
