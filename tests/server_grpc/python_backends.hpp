// Python grpcio backends (tests/backends/python_backend.py) for the tests: each a process of its
// own.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace gw::test {

/// Makes the backend's message descriptors once; starts backends from them.
class PythonBackends {
  public:
    PythonBackends() {
        const std::string protoc = "protoc --include_imports -I " + src + "/src/server_grpc -I " +
                                   src + "/tests/backends -I /usr/include -o " + descriptors +
                                   " server_grpc.proto rpc_status.proto";
        EXPECT_EQ(std::system(protoc.c_str()), 0) << protoc;  // NOLINT(concurrency-mt-unsafe)
    }

    /// A backend named name (its folder, new for each start) listening on port, once it
    /// says so; extra: more of its options (--host, --label, --delay).
    std::unique_ptr<Process> Start(const std::string& name, int port,
                                   const std::vector<std::string>& extra = {}) {
        using namespace std::chrono_literals;
        std::vector<std::string> args{src + "/tests/backends/python_backend.py", "--port",
                                      std::to_string(port), "--descriptors", descriptors};
        args.insert(args.end(), extra.begin(), extra.end());
        auto backend =
            std::make_unique<Process>(dir.Mkdir(name + "-" + std::to_string(++starts)),
                                      std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}},
                                      "/usr/bin/python3", args);
        EXPECT_TRUE(Eventually(
            [&] {
                return backend->Stdout().find("listening on port") != std::string::npos ||
                       backend->Wait(0ms);
            },
            20s))
            << backend->Stderr();
        EXPECT_NE(backend->Stdout().find("listening on port"), std::string::npos)
            << backend->Stderr();
        return backend;
    }

  private:
    TempDir dir;
    const std::string src = GW_SOURCE_DIR;
    const std::string descriptors = dir.Path("descriptors.pb");
    int starts = 0;
};

}  // namespace gw::test
