// The gRPC message prefix, the framed request, and the reading of a reply.
#include "server_grpc/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "server_grpc/wire.hpp"

namespace gw::server_grpc {

namespace {

// Accepts the base type alone or followed by '+' or ';', such as "application/grpc+proto";
// "application/grpc-web" fails because '-' follows the base. The size test comes first, so the
// character after the base is read only when there is one.
bool isGrpcContentType(std::string_view type) {
    constexpr std::string_view base = "application/grpc";
    if (!type.starts_with(base)) {
        return false;
    }
    return type.size() == base.size() || type[base.size()] == '+' || type[base.size()] == ';';
}

Status notGrpcContentType(const std::string& type) {
    return {CodeUnknown,
            "grpc: the reply's content type is not application/grpc: \"" + type + "\"",
            {}};
}

// The length of the whole message Body holds, prefix included; Body holds the prefix.
std::size_t framedLength(const std::string& body) {
    return MessagePrefixSize + ReadMessagePrefix(body).Length;
}

}  // namespace

void WriteMessagePrefix(std::uint32_t length, char* out) {
    out[0] = 0;
    out[1] = static_cast<char>((length >> 24U) & 0xffU);
    out[2] = static_cast<char>((length >> 16U) & 0xffU);
    out[3] = static_cast<char>((length >> 8U) & 0xffU);
    out[4] = static_cast<char>(length & 0xffU);
}

// Each char goes through uint8_t before it is widened: where char is signed, a byte such as 0x80
// would otherwise spread its sign over the higher bytes. The bytes 00 00 00 01 02 read as
// uncompressed, length 258.
MessagePrefix ReadMessagePrefix(std::string_view bytes) {
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    return {byte(0) != 0, (static_cast<std::uint32_t>(byte(1)) << 24U) |
                              (static_cast<std::uint32_t>(byte(2)) << 16U) |
                              (static_cast<std::uint32_t>(byte(3)) << 8U) |
                              static_cast<std::uint32_t>(byte(4))};
}

// Encodes straight into out behind the prefix, without a second buffer. The encoding relies on the
// sizes that ByteSizeLong cached in the message, so in must not change between that call and this
// one, and size must fit the prefix's 32 bits.
void FrameRequest(const ServerInput& in, std::size_t size, std::string& out) {
    out.resize(MessagePrefixSize + size);
    WriteMessagePrefix(static_cast<std::uint32_t>(size), out.data());
    in.SerializeWithCachedSizesToArray(
        reinterpret_cast<std::uint8_t*>(out.data() + MessagePrefixSize));
}

// out is written only after the whole message has been read: malformed bytes leave it as it was,
// and a message without field 1 sets an empty result.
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

std::optional<Status> ReadReplyHeader(IncomingReply& reply, std::string_view name,
                                      std::string_view value, bool trailers) {
    // The count runs over headers and trailers together, since both arrive through here with the
    // same reply.
    reply.HeaderBytes += name.size() + value.size();
    if (reply.HeaderBytes > MaxReplyHeaderBytes) {
        return Status{
            CodeResourceExhausted,
            "grpc: the reply's headers exceed " + std::to_string(MaxReplyHeaderBytes) + " bytes",
            {}};
    }
    if (trailers) {
        reply.SawTrailers = true;
    }
    if (name == ":status") {
        int status = 0;
        // "200" builds up as 2, 20, 200. A character that is not a digit gives 1000, and from
        // there each further character keeps 1000, so "2x0" cannot pass for a real status and a
        // long value cannot overflow the int. An empty value gives 0, the same as no status at
        // all.
        for (char ch : value) {
            status = ch >= '0' && ch <= '9' && status < 1000 ? status * 10 + (ch - '0') : 1000;
        }
        reply.HttpStatus = status;
    } else if (name == "content-type") {
        reply.ContentType.assign(value);
    } else if (name == "grpc-status") {
        reply.GrpcStatus.emplace(value);
    } else if (name == "grpc-message") {
        reply.GrpcMessage.assign(value);
    } else if (name == "grpc-status-details-bin") {
        reply.GrpcDetails.assign(value);
    }
    return std::nullopt;
}

std::optional<Status> ReadReplyData(IncomingReply& reply, std::string_view bytes) {
    auto fail = [&](Status status) {
        reply.Body.clear();
        return std::optional<Status>(std::move(status));
    };
    std::size_t had = reply.Body.size();
    if (had < MessagePrefixSize) {
        // Only the prefix is needed before the limit can be checked.
        std::size_t take = std::min(bytes.size(), MessagePrefixSize - had);
        // DATA can be split anywhere, even inside the prefix: with 3 bytes held and 10 arriving, 2
        // complete the prefix and 8 go on to the message.
        reply.Body.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (reply.Body.size() < MessagePrefixSize) {
            return std::nullopt;
        }
        MessagePrefix prefix = ReadMessagePrefix(reply.Body);
        if (prefix.Compressed) {
            return fail(
                {CodeInternal, "grpc: the reply message is compressed, with no grpc-encoding", {}});
        }
        // Checked before the reserve below, so that a length over the limit never becomes an
        // allocation.
        if (prefix.Length > static_cast<std::uint32_t>(MaxMessageSize)) {
            return fail(ReceiveTooLarge(prefix.Length));
        }
        reply.Body.reserve(MessagePrefixSize + prefix.Length);
    }
    // With an announced length of 10 the body may grow to 15 bytes; a 16th ends the call.
    if (reply.Body.size() + bytes.size() > framedLength(reply.Body)) {
        return fail({CodeInternal, "grpc: more than one reply message to a unary call", {}});
    }
    reply.Body.append(bytes);
    return std::nullopt;
}

// The order of the tests decides which cause is reported. A grpc-status that arrived wins over the
// reset code and the HTTP status; without one, the reset code comes first, then the HTTP status,
// then the content type, and missing trailers come last.
CallReply ReplyOutcome(IncomingReply& reply, std::uint32_t errorCode) {
    if (reply.GrpcStatus) {
        auto status = FromTrailers(*reply.GrpcStatus, reply.GrpcMessage, reply.GrpcDetails);
        if (!status.ok()) {
            return {std::move(status), {}};
        }
        if (reply.HttpStatus != 200) {
            return {FromHttpStatus(reply.HttpStatus), {}};
        }
        if (!isGrpcContentType(reply.ContentType)) {
            return {notGrpcContentType(reply.ContentType), {}};
        }
        // An OK status still needs one whole message. The size test guards framedLength, which
        // reads the five prefix bytes; a body cut short of its announced length fails here too.
        if (reply.Body.size() < MessagePrefixSize ||
            reply.Body.size() != framedLength(reply.Body)) {
            return {{CodeInternal, "grpc: the backend sent no reply message", {}}, {}};
        }
        return {std::move(status), reply.Body.substr(MessagePrefixSize)};
    }
    if (errorCode != 0) {
        return {FromResetCode(errorCode), {}};
    }
    if (reply.HttpStatus != 0 && reply.HttpStatus != 200) {
        return {FromHttpStatus(reply.HttpStatus), {}};
    }
    if (reply.HttpStatus == 200 && !isGrpcContentType(reply.ContentType)) {
        return {notGrpcContentType(reply.ContentType), {}};
    }
    if (reply.SawTrailers) {
        return {{CodeUnknown, "grpc: the reply's trailers carry no grpc-status", {}}, {}};
    }
    return {{CodeInternal, "grpc: the backend closed the stream without sending trailers", {}}, {}};
}

}  // namespace gw::server_grpc
