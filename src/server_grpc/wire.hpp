// Reading a protobuf message field by field, as protobuf's own parser reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace gw::server_grpc::wire {

using Input = google::protobuf::io::CodedInputStream;
using Type = google::protobuf::internal::WireFormatLite::WireType;
inline constexpr Type Varint = google::protobuf::internal::WireFormatLite::WIRETYPE_VARINT;
inline constexpr Type Bytes = google::protobuf::internal::WireFormatLite::WIRETYPE_LENGTH_DELIMITED;

/// What a field reader made of one field.
enum class Field { Read, Skip, Broken };

/// Calls onField(in, number, type) for each field of the message in bytes:
/// it reads the field's value from in and says Read, or Broken when that
/// failed, or leaves in untouched and says Skip (the field is skipped as
/// protobuf skips unknown fields). False when the bytes are not a protobuf
/// message: a field cut short, a bad varint, a wire type that does not exist,
/// field number 0, a stray end-group, or a reader's Broken.
template <class OnField>
bool ReadFields(std::string_view bytes, OnField onField) {
    using google::protobuf::internal::WireFormatLite;
    Input in(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    while (std::uint32_t tag = in.ReadTag()) {
        switch (onField(in, WireFormatLite::GetTagFieldNumber(tag),
                        WireFormatLite::GetTagWireType(tag))) {
            case Field::Read:
                break;
            case Field::Broken:
                return false;
            case Field::Skip:
                // An end-group with no group open fails here too.
                if (!WireFormatLite::SkipField(&in, tag)) {
                    return false;
                }
                break;
        }
    }
    return in.ConsumedEntireMessage();
}

/// Reads a length-delimited value (string, bytes or message) into out.
inline Field ReadBytes(Input& in, std::string& out) {
    std::uint32_t length = 0;
    return in.ReadVarint32(&length) && in.ReadString(&out, static_cast<int>(length))
               ? Field::Read
               : Field::Broken;
}

}  // namespace gw::server_grpc::wire
