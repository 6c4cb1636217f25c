// The settings loader over one file of any content: the first byte picks the
// file's ending (.json, .yaml, .toml or none, which tries all three readers).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "commons/config/configurator.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const char* const endings[] = {".json", ".yaml", ".toml", ""};
    const std::string path =
        "/tmp/gw-fuzz-loader-" + std::to_string(::getpid()) + "-config" + endings[data[0] % 4];
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);

    gw::config::Config config;
    (void)gw::configurator::processFile(gw::configurator::Target::Of(config), path);
    (void)gw::configurator::processTags(gw::configurator::Target::Of(config), {"Fuzz"});
    std::remove(path.c_str());
    return 0;
}
