#include "server_grpc/status.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace gw::server_grpc {

namespace {

using google::protobuf::internal::WireFormatLite;

// google.rpc.Status { int32 code = 1; string message = 2; repeated google.protobuf.Any details = 3; }
// google.protobuf.Any { string type_url = 1; bytes value = 2; }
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

// The description in core's debug error string, "<CODE>:<description> {<properties>}".
std::string_view coreDescription(std::string_view debugError) {
    auto colon = debugError.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    return debugError.substr(colon + 1);
}

// The peer of a call is the transport's address (with its scheme) once the
// transport has delivered the call's trailers; before that, it is the target.
bool isTransportPeer(std::string_view peer) {
    for (std::string_view scheme : {"ipv4:", "ipv6:", "unix:", "unix-abstract:", "vsock:"}) {
        if (peer.starts_with(scheme)) {
            return true;
        }
    }
    return false;
}

// "<prefix>(N vs. M)" exactly, with N and M decimal.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseSizes(std::string_view text,
                                                                  std::string_view prefix) {
    if (!text.starts_with(prefix) || !text.ends_with(")")) {
        return std::nullopt;
    }
    text.remove_prefix(prefix.size());
    if (!text.starts_with("(")) {
        return std::nullopt;
    }
    text.remove_prefix(1);
    text.remove_suffix(1);
    auto vs = text.find(" vs. ");
    if (vs == std::string_view::npos) {
        return std::nullopt;
    }
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return value;
    };
    auto size = number(text.substr(0, vs));
    auto limit = number(text.substr(vs + 5));
    if (!size || !limit) {
        return std::nullopt;
    }
    return std::pair{*size, *limit};
}

std::string sizesText(std::string_view prefix, std::uint64_t size, std::uint64_t limit) {
    return std::string(prefix) + "(" + std::to_string(size) + " vs. " + std::to_string(limit) + ")";
}

constexpr std::string_view coreReceivedTooLarge = "Received message larger than max ";
constexpr std::string_view coreSentTooLarge = "Sent message larger than max ";
constexpr std::string_view receivedTooLarge = "grpc: received message larger than max ";
constexpr std::string_view sentTooLarge = "grpc: trying to send message larger than max ";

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
        } else if (field == statusMessageField && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            ok = readLengthDelimited(in, decoded.Message);
        } else if (field == statusDetailsField && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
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

StatusInfo DescribeStatus(const ::grpc::Status& status) {
    StatusInfo info;
    if (!status.error_details().empty()) {
        StatusInfo decoded;
        if (DecodeStatusDetails(status.error_details(), decoded)) {
            info.Details = std::move(decoded.Details);
        }
    }
    // Code and description are the call's own, even when the details say otherwise.
    info.Code = static_cast<int>(status.error_code());
    info.Message = status.error_message();
    return info;
}

::grpc::Status SendTooLarge(std::size_t size) {
    return {::grpc::StatusCode::RESOURCE_EXHAUSTED, sizesText(sentTooLarge, size, MaxMessageSize)};
}

namespace {

bool viaTrailers(const CallEnd& end) {
    return coreDescription(end.DebugError).starts_with("Error received from peer ");
}

}  // namespace

bool AwaitsChannelState(const ::grpc::Status& status, const CallEnd& end) {
    return status.error_code() == ::grpc::StatusCode::UNAVAILABLE && !end.DebugError.empty() &&
           viaTrailers(end) && isTransportPeer(end.Peer) && end.State == GRPC_CHANNEL_READY;
}

// Telling the client's own statuses from the backend's (gRPC C++ 1.51).
//
// The C++ status carries no origin, so the call's end is read from three
// facts core leaves behind:
//  - core's debug error string. A status that arrived in trailers is recorded
//    as "Error received from peer <peer>"; a status made before any reply
//    (the pick failed: no connection to send on) carries core's own
//    description instead. Only core writes that description, a backend
//    cannot.
//  - the call's peer. Core sets it to the transport's address ("ipv4:...")
//    when the transport hands the call its trailers. The client's size check
//    on a received message ends the call above the transport, so the peer
//    stays the bare target there, while a backend's own status always comes
//    through the transport.
//  - the channel's state when the call completes. A transport that died
//    under a call fails it with status 14 and takes the channel out of
//    READY; a backend's 14 arrives over a connection that stays READY. The
//    two news travel separately inside core, so a 14 seen on a READY channel
//    is looked at again after a short wait (AwaitsChannelState, Exec).
// The texts are matched exactly as well, so each rewrite needs both the text
// and the origin. Oversized requests never reach core: Exec refuses them first.
::grpc::Status MapClientStatus(const ::grpc::Status& status, const CallEnd& end) {
    if (status.ok() || end.DebugError.empty()) {
        return status;
    }
    bool trailers = viaTrailers(end);
    bool viaTransport = trailers && isTransportPeer(end.Peer);
    const auto& message = status.error_message();

    switch (status.error_code()) {
        case ::grpc::StatusCode::UNAVAILABLE:
            if (!trailers) {
                // No connection to send on: transient failure, or the attempt
                // the call waited for failed.
                return {::grpc::StatusCode::UNAVAILABLE, std::string(ErrConnectionUnavailable)};
            }
            if (viaTransport && end.State != GRPC_CHANNEL_READY) {
                // The connection failed under the call: the transport's own description.
                return {::grpc::StatusCode::INTERNAL, message};
            }
            break;
        case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
            if (trailers && !viaTransport) {
                if (auto sizes = parseSizes(message, coreReceivedTooLarge)) {
                    return {::grpc::StatusCode::RESOURCE_EXHAUSTED,
                            sizesText(receivedTooLarge, sizes->first, sizes->second)};
                }
                if (auto sizes = parseSizes(message, coreSentTooLarge)) {
                    return {::grpc::StatusCode::RESOURCE_EXHAUSTED,
                            sizesText(sentTooLarge, sizes->first, sizes->second)};
                }
            }
            break;
        default:
            break;
    }
    return status;
}

}  // namespace gw::server_grpc
