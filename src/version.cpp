// The build's version text, web address and start-up banner.
#include "version.hpp"

namespace gw::version {

const std::string_view Url = "https://kavrilon.example";

// Two line breaks, so that the log prefix stands alone on its line, then the
// letters, a line of blanks as wide as them, and a closing line break.
const std::string_view Banner =
    "\n\n"
    "██╗  ██╗ █████╗ ██╗   ██╗██████╗ ██╗██╗      ██████╗ ███╗   ██╗\n"
    "██║ ██╔╝██╔══██╗██║   ██║██╔══██╗██║██║     ██╔═══██╗████╗  ██║\n"
    "█████╔╝ ███████║██║   ██║██████╔╝██║██║     ██║   ██║██╔██╗ ██║\n"
    "██╔═██╗ ██╔══██║╚██╗ ██╔╝██╔══██╗██║██║     ██║   ██║██║╚██╗██║\n"
    "██║  ██╗██║  ██║ ╚████╔╝ ██║  ██║██║███████╗╚██████╔╝██║ ╚████║\n"
    "╚═╝  ╚═╝╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝╚══════╝ ╚═════╝ ╚═╝  ╚═══╝\n"
    "                                                               \n";

}  // namespace gw::version
