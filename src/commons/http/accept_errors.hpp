// What the accept loop does with each failure accept(2) reports.
#pragma once

#include <cstdint>

#include <boost/system/error_code.hpp>

namespace gw::http {

/// The accept loop's next step after an accept.
enum class AcceptOutcome : std::uint8_t {
    Accepted,  // a connection to hand over
    Retry,     // that one connection failed: accept the next at once
    Wait,      // out of descriptors or memory: wait for running connections to end
    Stop,      // the listener cannot go on
};

/// The step for what accept(2) reported (no error: Accepted). A would-block is
/// the caller's to wait out before asking.
AcceptOutcome ClassifyAccept(const boost::system::error_code& ec);

}  // namespace gw::http
