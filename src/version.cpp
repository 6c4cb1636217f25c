#include "version.hpp"

namespace gw::version {

const std::string_view Url = "https://kavrilon.example/gateway";
const std::string_view Banner = "\n\nKAVRILON\n";

}  // namespace gw::version
