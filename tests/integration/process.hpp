// Starts the real gateway binary as a child process in a directory of its
// own, with exactly the environment a test gives, and its standard output and
// error in files there. The child is killed when the handle goes.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace gw::test {

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class Process {
  public:
    Process(const std::filesystem::path& dir, const std::map<std::string, std::string>& env)
        : Process(dir, env, gatewayBinary(), {}) {}

    /// Any program with arguments, started the same way.
    Process(const std::filesystem::path& dir, const std::map<std::string, std::string>& env,
            std::string program, std::vector<std::string> args)
        : dir(dir) {
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) {
            envText.push_back(k + "=" + v);
        }
        // The sanitizers' settings of a sanitizer build go along, so that the
        // child's reports fail the run as the test's own would.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
            if (value != nullptr && !env.contains(name)) {
                envText.push_back(std::string(name) + "=" + value);
            }
        }
        std::vector<char*> envp;
        for (auto& e : envText) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv{program.data()};
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Process() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            int st = 0;
            ::waitpid(pid, &st, 0);
        }
    }

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] bool Started() const { return pid > 0; }

    /// The child's process id; -1 when it could not be started.
    [[nodiscard]] pid_t Pid() const { return pid; }

    /// The exit status once the process has ended within `limit`; empty if it still runs.
    std::optional<int> Wait(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!status && pid > 0) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > until) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    /// Waits until standard error holds `text` (true) or the process ended or
    /// the time ran out (false).
    bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (Stderr().find(text) != std::string::npos) {
                return true;
            }
            if (Wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > until) {
                return Stderr().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    [[nodiscard]] std::string Stdout() const { return readFile(dir / "stdout.txt"); }

    [[nodiscard]] std::string Stderr() const { return readFile(dir / "stderr.txt"); }

  private:
    static std::string gatewayBinary() {
        const char* binary = std::getenv("GW_BINARY");  // NOLINT(concurrency-mt-unsafe): tests
        return binary != nullptr ? binary : "kavrilon-gateway";
    }

    std::filesystem::path dir;
    pid_t pid = -1;
    std::optional<int> status;
};

}  // namespace gw::test
