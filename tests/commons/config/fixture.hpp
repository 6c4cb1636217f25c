// Test support for the settings loader: a guard that restores the process
// environment after each test, and the shared temporary directory.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <unistd.h>

#include "support/temp_dir.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace gw::test {

// The tests run on one thread, so changing the environment is safe here.
// NOLINTBEGIN(concurrency-mt-unsafe)

/// Snapshots the whole environment and puts it back on destruction. It also
/// removes the variables the loader reads, so each test starts from none.
class EnvGuard {
  public:
    EnvGuard() {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            const std::size_t eq = entry.find('=');
            saved.emplace(std::string(entry.substr(0, eq)),
                          eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1)));
        }
        for (const auto& [name, value] : saved) {
            if (name.starts_with("CONFIGOR_") || name.starts_with("Configurator") ||
                name.starts_with("CONFIGURATOR") || name.starts_with("SERVER") ||
                name.starts_with("Server") || name.starts_with("GRPC") ||
                name.starts_with("GRpc")) {
                ::unsetenv(name.c_str());
            }
        }
    }

    ~EnvGuard() {
        std::map<std::string, std::string> now;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            now.emplace(std::string(entry.substr(0, entry.find('='))), "");
        }
        for (const auto& [name, value] : now) {
            if (!saved.contains(name)) {
                ::unsetenv(name.c_str());
            }
        }
        for (const auto& [name, value] : saved) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }

    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    EnvGuard(EnvGuard&&) = delete;
    EnvGuard& operator=(EnvGuard&&) = delete;

    static void Set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    static void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

  private:
    std::map<std::string, std::string> saved;
};

// NOLINTEND(concurrency-mt-unsafe)

}  // namespace gw::test
