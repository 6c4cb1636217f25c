// The google.rpc.Status wire form: what "grpc-status-details-bin" carries.
#include "server_grpc/status_details.hpp"

#include <cstdint>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "server_grpc/wire.hpp"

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

// Fills detail in place, so a false return can leave it half filled; DecodeStatusDetails then
// drops it. A field that occurs twice keeps its last value, and one that is absent stays empty.
bool decodeAny(std::string_view bytes, StatusDetail& detail) {
    return wire::ReadFields(bytes, [&](wire::Input& in, int field, wire::Type type) {
        if (field == anyTypeURLField && type == wire::Bytes) {
            return wire::ReadBytes(in, detail.TypeURL);
        }
        if (field == anyValueField && type == wire::Bytes) {
            return wire::ReadBytes(in, detail.Value);
        }
        return wire::Field::Skip;
    });
}

// Writes tag, length, then the bytes: "abc" as field 2 gives 12 03 61 62 63, the tag being 2 << 3
// | 2 = 0x12.
void writeLengthDelimited(google::protobuf::io::CodedOutputStream& out, int field,
                          std::string_view bytes) {
    out.WriteTag(WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    out.WriteVarint32(static_cast<std::uint32_t>(bytes.size()));
    out.WriteRaw(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

bool DecodeStatusDetails(std::string_view bytes, StatusInfo& info) {
    // Parsing goes into a local, so the caller's info is untouched when the bytes turn out broken
    // halfway.
    StatusInfo decoded;
    bool ok = wire::ReadFields(bytes, [&](wire::Input& in, int field, wire::Type type) {
        if (field == statusCodeField && type == wire::Varint) {
            std::uint32_t code = 0;
            if (!in.ReadVarint32(&code)) {
                return wire::Field::Broken;
            }
            // A negative int32 travels as a ten-byte varint; ReadVarint32 keeps the low 32 bits,
            // so -1 arrives as 0xFFFFFFFF and the cast restores it.
            decoded.Code = static_cast<std::int32_t>(code);
            return wire::Field::Read;
        }
        if (field == statusMessageField && type == wire::Bytes) {
            return wire::ReadBytes(in, decoded.Message);
        }
        if (field == statusDetailsField && type == wire::Bytes) {
            // Nesting is one level deep, so protobuf's recursion limit is never reached.
            std::string any;
            // Made anew for each entry, so nothing carries over from the one before.
            StatusDetail detail;
            // One malformed entry fails the whole status, not just that entry.
            if (wire::ReadBytes(in, any) == wire::Field::Broken || !decodeAny(any, detail)) {
                return wire::Field::Broken;
            }
            decoded.Details.push_back(std::move(detail));
            return wire::Field::Read;
        }
        // Also reached by a known field number with an unexpected wire type, which is skipped
        // rather than refused.
        return wire::Field::Skip;
    });
    if (!ok) {
        return false;
    }
    info = std::move(decoded);
    return true;
}

std::string EncodeStatusDetails(const StatusInfo& info) {
    std::string bytes;
    {
        // The streams must be destroyed before bytes is returned: the string is grown ahead of the
        // writing, and the destructors trim the unused tail.
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream out(&stream);
        // Zero is proto3's default and is left out; the decoder gets it back from StatusInfo's
        // initial value.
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
                // Each entry is built in a string of its own because its length must be written
                // before its content. The inner scope trims that string in time.
                google::protobuf::io::StringOutputStream anyStream(&any);
                google::protobuf::io::CodedOutputStream anyOut(&anyStream);
                if (!detail.TypeURL.empty()) {
                    writeLengthDelimited(anyOut, anyTypeURLField, detail.TypeURL);
                }
                if (!detail.Value.empty()) {
                    writeLengthDelimited(anyOut, anyValueField, detail.Value);
                }
            }
            // Written even when any is empty (1A 00), so the number of entries survives a round
            // trip.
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
            // Only the entries are taken over; the decoded code and message are dropped.
            info.Details = std::move(decoded.Details);
        }
    }
    // Code and description are the call's own, even when the details say otherwise.
    info.Code = status.Code;
    info.Message = status.Message;
    return info;
}

}  // namespace gw::server_grpc
