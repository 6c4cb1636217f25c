// The debug pages of the call tracing: recent backend calls and events as HTML documents.
#pragma once

#include <string>

namespace gw::trace {

/// The page for "/debug/requests": a complete HTML document.
std::string RequestsPage();

/// The page for "/debug/events": a complete HTML document.
std::string EventsPage();

}  // namespace gw::trace
