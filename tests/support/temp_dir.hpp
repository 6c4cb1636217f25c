// A fresh directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace gw::test {

/// A new, empty directory under the system's temporary directory; the
/// destructor removes it and everything in it.
class TempDir {
  public:
    TempDir() : path(make()) {}

    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;

    /// The absolute path of `name` inside the directory.
    [[nodiscard]] std::string Path(const std::string& name) const { return (path / name).string(); }

    /// Writes `content` to `name` (parent directories created) and gives its path.
    std::string Write(const std::string& name, std::string_view content) const {
        const std::filesystem::path p = path / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    /// Creates the directory `name` and gives its path.
    std::string Mkdir(const std::string& name) const {
        std::filesystem::create_directories(path / name);
        return Path(name);
    }

    /// The directory itself: absolute, without symbolic links.
    const std::filesystem::path path;

  private:
    static std::filesystem::path make() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gw-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();  // no directory, no test: nothing sensible is left to do
        }
        return std::filesystem::canonical(tmpl);
    }
};

}  // namespace gw::test
