// The process's one settings record, created and loaded by the first InitConfig.
#include "config/config.hpp"

#include "commons/config/configurator.hpp"

namespace gw::config {
namespace {

// The process's only settings record: created by the first InitConfig, never
// replaced or released, read-only once start-up has loaded it.
Config* _config = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

Result<void> InitConfig(const std::string& path) {
    if (_config != nullptr) {
        return Ok();
    }
    _config =
        new Config{};  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
    return configurator::Load(*_config, {path});
}

Config* GetConfig() {
    return _config;
}

}  // namespace gw::config
