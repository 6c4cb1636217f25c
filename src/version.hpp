// The build's version text, web address and start-up banner.
#pragma once

#include <string_view>

namespace gw::version {

inline constexpr std::string_view Version = "1.0.0";
extern const std::string_view Url;
extern const std::string_view Banner;

}  // namespace gw::version
