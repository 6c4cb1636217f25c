// The google.rpc.Status wire form, as a backend sends it in
// "grpc-status-details-bin", and a status taken apart into plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server_grpc/status.hpp"

namespace gw::server_grpc {

/// One detail entry of a status: a google.protobuf.Any.
struct StatusDetail {
    std::string TypeURL;
    std::string Value;  // the entry's bytes

    friend bool operator==(const StatusDetail&, const StatusDetail&) = default;
};

/// A status as plain values: code, description and detail entries.
struct StatusInfo {
    int Code = 0;
    std::string Message;
    std::vector<StatusDetail> Details;

    friend bool operator==(const StatusInfo&, const StatusInfo&) = default;
};

/// Takes a status apart. The details come from status.Details, a serialized
/// google.rpc.Status; when those bytes do not parse, Details is left empty
/// (code and message are still the status's own).
StatusInfo DescribeStatus(const Status& status);

/// The google.rpc.Status wire form of info.
std::string EncodeStatusDetails(const StatusInfo& info);

/// Parses a serialized google.rpc.Status; false when the bytes are not one.
bool DecodeStatusDetails(std::string_view bytes, StatusInfo& info);

}  // namespace gw::server_grpc
