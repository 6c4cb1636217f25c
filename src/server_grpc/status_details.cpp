// The google.rpc.Status wire form: what "grpc-status-details-bin" carries.
#include "server_grpc/status_details.hpp"

#include <cstdint>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace gw::server_grpc {

namespace {

using google::protobuf::internal::WireFormatLite;

// google.rpc.Status { int32 code = 1; string message = 2; repeated google.protobuf.Any details = 3;
// } google.protobuf.Any { string type_url = 1; bytes value = 2; }
constexpr int statusCodeField = 1;
constexpr int statusMessageField = 2;
constexpr int statusDetailsField = 3;
constexpr int anyTypeURLField = 1;
constexpr int anyValueField = 2;

// Nesting is one level deep, so the default recursion limit is never an issue.
bool readLengthDelimited(google::protobuf::io::CodedInputStream& in, std::string& out) {
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) {
        return false;
    }
    return in.ReadString(&out, static_cast<int>(length));
}

bool decodeAny(std::string_view bytes, StatusDetail& detail) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    while (std::uint32_t tag = in.ReadTag()) {
        int field = WireFormatLite::GetTagFieldNumber(tag);
        auto type = WireFormatLite::GetTagWireType(tag);
        bool ok = true;
        if (field == anyTypeURLField && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            ok = readLengthDelimited(in, detail.TypeURL);
        } else if (field == anyValueField && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            ok = readLengthDelimited(in, detail.Value);
        } else {
            ok = WireFormatLite::SkipField(&in, tag);
        }
        if (!ok) {
            return false;
        }
    }
    return in.ConsumedEntireMessage();
}

void writeLengthDelimited(google::protobuf::io::CodedOutputStream& out, int field,
                          std::string_view bytes) {
    out.WriteTag(WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    out.WriteVarint32(static_cast<std::uint32_t>(bytes.size()));
    out.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

bool DecodeStatusDetails(std::string_view bytes, StatusInfo& info) {
    google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              static_cast<int>(bytes.size()));
    StatusInfo decoded;
    while (std::uint32_t tag = in.ReadTag()) {
        int field = WireFormatLite::GetTagFieldNumber(tag);
        auto type = WireFormatLite::GetTagWireType(tag);
        bool ok = true;
        if (field == statusCodeField && type == WireFormatLite::WIRETYPE_VARINT) {
            std::uint32_t code = 0;
            ok = in.ReadVarint32(&code);
            decoded.Code = static_cast<std::int32_t>(code);
        } else if (field == statusMessageField &&
                   type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            ok = readLengthDelimited(in, decoded.Message);
        } else if (field == statusDetailsField &&
                   type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            std::string any;
            StatusDetail detail;
            ok = readLengthDelimited(in, any) && decodeAny(any, detail);
            decoded.Details.push_back(std::move(detail));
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
    info = std::move(decoded);
    return true;
}

std::string EncodeStatusDetails(const StatusInfo& info) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream out(&stream);
        if (info.Code != 0) {
            out.WriteTag(WireFormatLite::MakeTag(statusCodeField, WireFormatLite::WIRETYPE_VARINT));
            out.WriteVarint32SignExtended(info.Code);
        }
        if (!info.Message.empty()) {
            writeLengthDelimited(out, statusMessageField, info.Message);
        }
        for (const auto& detail : info.Details) {
            std::string any;
            {
                google::protobuf::io::StringOutputStream anyStream(&any);
                google::protobuf::io::CodedOutputStream anyOut(&anyStream);
                if (!detail.TypeURL.empty()) {
                    writeLengthDelimited(anyOut, anyTypeURLField, detail.TypeURL);
                }
                if (!detail.Value.empty()) {
                    writeLengthDelimited(anyOut, anyValueField, detail.Value);
                }
            }
            writeLengthDelimited(out, statusDetailsField, any);
        }
    }
    return bytes;
}

StatusInfo DescribeStatus(const Status& status) {
    StatusInfo info;
    if (!status.Details.empty()) {
        StatusInfo decoded;
        if (DecodeStatusDetails(status.Details, decoded)) {
            info.Details = std::move(decoded.Details);
        }
    }
    // Code and description are the call's own, even when the details say otherwise.
    info.Code = status.Code;
    info.Message = status.Message;
    return info;
}

}  // namespace gw::server_grpc
