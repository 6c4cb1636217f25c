// Test support for the settings loader: a temporary directory and a guard
// that restores the process environment after each test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace gw::configurator::testing {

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

/// A fresh directory, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gw-config-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        root = tmpl;
    }

    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    /// The absolute path of `name` inside the directory.
    [[nodiscard]] std::string Path(const std::string& name) const { return (root / name).string(); }

    /// Writes `content` to `name` (parent directories created) and gives its path.
    std::string Write(const std::string& name, std::string_view content) const {
        const std::filesystem::path p = root / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    /// Creates the directory `name` and gives its path.
    std::string Mkdir(const std::string& name) const {
        std::filesystem::create_directories(root / name);
        return Path(name);
    }

  private:
    std::filesystem::path root;
};

}  // namespace gw::configurator::testing
