// The framed request and the reading of a reply message.
#include "server_grpc/codec.hpp"

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace gw::server_grpc {

using google::protobuf::internal::WireFormatLite;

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
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    std::string result;
    while (std::uint32_t tag = in.ReadTag()) {
        bool ok = true;
        if (WireFormatLite::GetTagFieldNumber(tag) == resultField &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            std::uint32_t length = 0;
            ok = in.ReadVarint32(&length) && in.ReadString(&result, static_cast<int>(length));
        } else if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP) {
            ok = false;
        } else {
            ok = WireFormatLite::SkipField(&in, tag);
        }
        if (!ok) {
            return false;
        }
    }
    if (!in.ConsumedEntireMessage()) {
        return false;
    }
    out.set_result(std::move(result));
    return true;
}

}  // namespace gw::server_grpc
