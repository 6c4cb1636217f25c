#include "commons/log/log.hpp"
#include "version.hpp"

int main() {
    gw::log::Printf("Version: %s\n", gw::version::Version);
    return 0;
}
