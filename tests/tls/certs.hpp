// The TLS tests' certificates, made fresh by make_certs.sh (the openssl command) in a
// temporary directory that goes with the fixture, and the tests' other uses of that command.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/wait.h>

#include "support/temp_dir.hpp"

namespace gw::test {

/// Runs `command` with /bin/sh and gives its exit status and what it wrote (stdout and
/// stderr together).
struct Ran {
    int Status = -1;
    std::string Output;
};

inline Ran runShell(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return ran;
    }
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        ran.Output.append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    ran.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

/// The certificates listed at the top of make_certs.sh, in a directory of their own.
class TestCerts {
  public:
    TestCerts() {
        const char* source = std::getenv("GW_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe): tests
        const std::string script =
            std::string(source != nullptr ? source : "../..") + "/tests/tls/make_certs.sh";
        made = runShell(script + " " + dir.path.string()).Status == 0;
    }

    /// Whether every file was made (else see Path("openssl.log")).
    [[nodiscard]] bool Made() const { return made; }

    /// The path of a file the script made ("server.pem") or of any other in the directory.
    [[nodiscard]] std::string Path(const std::string& name) const { return dir.Path(name); }

    const TempDir dir;

  private:
    bool made = false;
};

/// The serial of the first certificate in `text` (any text with a PEM certificate in it),
/// as the openssl command prints it ("1001"); empty when there is none.
inline std::string serialIn(const TempDir& dir, const std::string& text) {
    const std::string file = dir.Write("serial-input.txt", text);
    Ran ran = runShell("openssl x509 -noout -serial -in " + file);
    const std::string key = "serial=";
    const auto at = ran.Output.find(key);
    if (ran.Status != 0 || at == std::string::npos) {
        return {};
    }
    return ran.Output.substr(at + key.size(), ran.Output.find('\n', at) - at - key.size());
}

}  // namespace gw::test
