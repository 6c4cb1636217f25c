// The service's settings record loaded from files and the environment, as start-up loads it.
#include "config/config.hpp"

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/config/configurator.hpp"
#include "commons/config/fixture.hpp"

namespace gw::config {
namespace {

using test::EnvGuard;
using test::TempDir;

using Vars = std::vector<std::pair<std::string, std::string>>;

// Checks what the settings record holds after loading from a JSON file, its environment variant,
// an example file and environment variables, and which source wins. Most tests write files into a
// temporary directory, call the fixture's load on a fresh record and compare fields or the error
// text; the larger ones are tables of rows run through one loop. The last two tests call
// InitConfig instead, which keeps one record per process. That makes their setup matter: the
// failing call runs in a forked child so that the parent still starts without a record.
constexpr std::string_view bothAddrs = R"({"server":{"Addr":":8080"},"gRpc":{"Addr":"b:1"}})";

// Gives each test its own directory, so a config.json written by one test is not found by another.
// A test that writes no file at all therefore exercises the missing-file path.
class Settings : public ::testing::Test {
  protected:
    EnvGuard env;
    TempDir dir;

    // Loads a fresh record the way InitConfig does, from config.json in the temp dir.
    Result<void> load(Config& c, const Vars& vars = {}) {
        // Variables are set before the load because the loader reads them from the process
        // environment. They are not unset here, so they outlast this call; tests that load in a
        // loop hold a guard of their own in each pass.
        for (const auto& [k, v] : vars) {
            EnvGuard::Set(k, v);
        }
        ::testing::internal::CaptureStdout();  // the missing-file messages
        Result<void> err = configurator::Load(c, {dir.Path("config.json")});
        // Each call replaces the text of the call before it, so a test that loads twice sees just
        // the output of its second load.
        stdoutText = ::testing::internal::GetCapturedStdout();
        return err;
    }

    std::string stdoutText;
};

TEST_F(Settings, EnvironmentOnlyTakesEveryDefault) {
    Config c;
    // The two addresses are the settings without a usable default: a blank one fails the load.
    // They are given here so that the remaining fields can show their defaults.
    ASSERT_TRUE(load(c, {{"CONFIGURATOR_SERVER_ADDR", ":8080"},
                         {"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "127.0.0.1:9000"}}));
    // A missing file is reported on stdout but is not an error by itself. The load goes on with
    // the environment and succeeds because that supplies both addresses.
    EXPECT_EQ(stdoutText, "Failed to find configuration " + dir.Path("config.json") + "\n");
    EXPECT_EQ(c.Server.Addr, ":8080");
    EXPECT_FALSE(c.Server.Tls);
    // The defaults differ in kind: the write and read limits stay 0, while the pong and ping
    // limits become 60 and 10 when nothing sets them.
    EXPECT_EQ(c.Websocket.WriteTimeout, 0);
    EXPECT_EQ(c.Websocket.ReadTimeout, 0);
    EXPECT_EQ(c.Websocket.PongTimeout, 60);
    EXPECT_EQ(c.Websocket.PingTimeout, 10);
    EXPECT_EQ(c.Websocket.MaxMessageSize, 1024);
    EXPECT_EQ(c.Websocket.ReadBufferSize, 4096);
    EXPECT_EQ(c.Websocket.WriteBufferSize, 4096);
    EXPECT_FALSE(c.Websocket.UseBinaryMessage);
    EXPECT_TRUE(c.Websocket.AllowedOrigins.empty());
    EXPECT_EQ(c.Server.ShutdownTimeout, 10);
    EXPECT_EQ(c.Server.HeaderTimeout, 10);
    EXPECT_EQ(c.Server.IdleTimeout, 60);
    EXPECT_EQ(c.Server.MaxConnections, 0U);
    EXPECT_EQ(c.Server.Threads, 0);
    EXPECT_EQ(c.GRpc.ServerConfig.Addr, "127.0.0.1:9000");
    EXPECT_EQ(c.GRpc.Pool.InitialCapacity, 1);
    EXPECT_EQ(c.GRpc.Pool.MaxCapacity, 1);
    EXPECT_EQ(c.GRpc.Pool.IncreaseCapacity, 1);
    EXPECT_TRUE(c.GRpc.ForwardHeaders.empty());
    EXPECT_TRUE(c.GRpc.ForwardCallMeta.empty());
    EXPECT_EQ(c.GRpc.CallTimeout, 0U);  // no limit
    EXPECT_EQ(c.Websocket.MaxConcurrentCalls, 1);
    EXPECT_EQ(c.Admin.Addr, "");  // no admin listener
    EXPECT_EQ(c.Server.CertFile, "");
    EXPECT_EQ(c.Server.KeyFile, "");
    EXPECT_EQ(c.GRpc.ServerConfig.CaFile, "");
    EXPECT_EQ(c.GRpc.ServerConfig.CertFile, "");
    EXPECT_EQ(c.GRpc.ServerConfig.KeyFile, "");
    EXPECT_EQ(c.GRpc.ServerConfig.ServerName, "");
}

// Each row is one complete config.json with the expected outcome. A check function is given for
// rows that should load, and an error text for failures whose wording is fixed.
TEST_F(Settings, Files) {
    struct Row {
        std::string what;
        std::string file;  // config.json's content
        bool ok;
        std::function<void(const Config&)> check;
        std::string err;  // the error text when fixed
    };

    // Numbers in a file are strict: for PongTimeout, 300, 10.0, -1 and the string "5" each fail
    // the load instead of being cut down or converted. An empty file fails too, unlike a missing
    // one, which merely gives a message.
    const std::vector<Row> rows = {
        {"empty file", "", false, nullptr, ""},
        {"both addresses", std::string(bothAddrs), true,
         [](const Config& c) {
             EXPECT_EQ(c.Server.Addr, ":8080");
             EXPECT_EQ(c.GRpc.ServerConfig.Addr, "b:1");
         },
         ""},
        {"gRpc without Addr", R"({"server":{"Addr":":8080"},"gRpc":{"pool":{}}})", false, nullptr,
         "Addr is required, but blank"},
        {"server without Addr", R"({"server":{"Tls":true},"gRpc":{"Addr":"b:1"}})", false, nullptr,
         "Addr is required, but blank"},
        {"empty Addr", R"({"server":{"Addr":""},"gRpc":{"Addr":"b:1"}})", false, nullptr,
         "Addr is required, but blank"},
        {"PongTimeout 0 takes the default",
         R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":0,"MaxMessageSize":0},"gRpc":{"Addr":"b:1"}})",
         true,
         [](const Config& c) {
             // A 0 in the file cannot be told from a setting left out, so the default replaces it:
             // PongTimeout 0 ends as 60 and MaxMessageSize 0 as 1024.
             EXPECT_EQ(c.Websocket.PongTimeout, 60);
             EXPECT_EQ(c.Websocket.MaxMessageSize, 1024);
         },
         ""},
        {"PongTimeout 300",
         R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":300},"gRpc":{"Addr":"b:1"}})", false,
         nullptr, ""},
        {"PongTimeout 10.0",
         R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":10.0},"gRpc":{"Addr":"b:1"}})",
         false, nullptr, ""},
        {"PongTimeout -1",
         R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":-1},"gRpc":{"Addr":"b:1"}})", false,
         nullptr, ""},
        {"PongTimeout as text",
         R"({"server":{"Addr":":1"},"websocket":{"PongTimeout":"5"},"gRpc":{"Addr":"b:1"}})", false,
         nullptr, ""},
        {"syntax error", R"({"server":{"Addr":":1"},"gRpc":{"Addr":"b:1"})", false, nullptr, ""},
        {"the listener's limits and the allowed origins",
         R"({"server":{"Addr":":1","ShutdownTimeout":25,"headertimeout":4,"IdleTimeout":1000,"MaxConnections":70000},"websocket":{"AllowedOrigins":["https://a.example.com"]},"gRpc":{"Addr":"b:1","ShutdownTimeout":99}})",
         true,
         [](const Config& c) {
             // The value is 25 and not 99: the same key inside gRpc belongs to no field there and
             // is passed over without an error.
             EXPECT_EQ(c.Server.ShutdownTimeout, 25);
             EXPECT_EQ(c.Server.HeaderTimeout, 4);
             EXPECT_EQ(c.Server.IdleTimeout, 1000);
             // 70000 does not fit in 16 bits but is accepted here, while the next row expects the
             // same number to fail as a ShutdownTimeout.
             EXPECT_EQ(c.Server.MaxConnections, 70000U);
             EXPECT_EQ(c.Websocket.AllowedOrigins,
                       std::vector<std::string>{"https://a.example.com"});
         },
         ""},
        {"a shutdown time limit out of range",
         R"({"server":{"Addr":":1","ShutdownTimeout":70000},"gRpc":{"Addr":"b:1"}})", false,
         nullptr, ""},
        {"keys ignoring case; ServerConfig key ignored",
         R"({"SERVER":{"addr":":2","TLS":true},"grpc":{"ADDR":"b:2","ServerConfig":{"Addr":"no"},"Pool":{"maxcapacity":4}},"websocket":{"pingtimeout":3,"UseBinaryMessage":true}})",
         true,
         [](const Config& c) {
             EXPECT_EQ(c.Server.Addr, ":2");
             EXPECT_TRUE(c.Server.Tls);
             // In a file the backend address sits directly in the gRpc object. A nested
             // ServerConfig object is ignored, so "no" never replaces "b:2", although the C++
             // field is reached through ServerConfig.
             EXPECT_EQ(c.GRpc.ServerConfig.Addr, "b:2");
             EXPECT_EQ(c.GRpc.Pool.MaxCapacity, 4);
             // Setting one pool field leaves its neighbours at their defaults, so the initial
             // capacity is still 1 next to a maximum of 4.
             EXPECT_EQ(c.GRpc.Pool.InitialCapacity, 1);
             EXPECT_EQ(c.Websocket.PingTimeout, 3);
             EXPECT_TRUE(c.Websocket.UseBinaryMessage);
         },
         ""},
        {"the TLS files: server's and backend's, unset by default",
         R"({"server":{"Addr":":4","Tls":true,"CertFile":"c.pem","keyfile":"k.pem"},"gRpc":{"Addr":"b:4","Tls":true,"CaFile":"ca.pem","CertFile":"cc.pem","KeyFile":"ck.pem","ServerName":"b.example"}})",
         true,
         [](const Config& c) {
             EXPECT_EQ(c.Server.CertFile, "c.pem");
             EXPECT_EQ(c.Server.KeyFile, "k.pem");
             // The backend's TLS settings are read from the gRpc object itself, in the same
             // flattened way as its address, and are kept apart from the server's files of the
             // same names.
             EXPECT_TRUE(c.GRpc.ServerConfig.Tls);
             EXPECT_EQ(c.GRpc.ServerConfig.CaFile, "ca.pem");
             EXPECT_EQ(c.GRpc.ServerConfig.CertFile, "cc.pem");
             EXPECT_EQ(c.GRpc.ServerConfig.KeyFile, "ck.pem");
             EXPECT_EQ(c.GRpc.ServerConfig.ServerName, "b.example");
         },
         ""},
        {"admin address",
         R"({"server":{"Addr":":3"},"gRpc":{"Addr":"b:3"},"admin":{"Addr":"127.0.0.1:9100"}})",
         true, [](const Config& c) { EXPECT_EQ(c.Admin.Addr, "127.0.0.1:9100"); }, ""},
        {"call settings",
         R"({"server":{"Addr":":3"},"websocket":{"MaxConcurrentCalls":16},"gRpc":{"Addr":"b:3","ForwardHeaders":["Cookie","X-Forwarded-For"],"forwardcallmeta":["x-request-id"],"CallTimeout":15}})",
         true,
         [](const Config& c) {
             // 16 replaces the default of 1. The row after this one gives 0 and gets 1 back, so 0
             // cannot be used to mean no limit here; for CallTimeout, 0 does mean that.
             EXPECT_EQ(c.Websocket.MaxConcurrentCalls, 16);
             EXPECT_EQ(c.GRpc.ForwardHeaders,
                       (std::vector<std::string>{"Cookie", "X-Forwarded-For"}));
             EXPECT_EQ(c.GRpc.ForwardCallMeta, (std::vector<std::string>{"x-request-id"}));
             EXPECT_EQ(c.GRpc.CallTimeout, 15U);
         },
         ""},
        {"MaxConcurrentCalls 0 is the default 1",
         R"({"server":{"Addr":":3"},"websocket":{"MaxConcurrentCalls":0},"gRpc":{"Addr":"b:3"}})",
         true, [](const Config& c) { EXPECT_EQ(c.Websocket.MaxConcurrentCalls, 1); }, ""},
        {"a negative CallTimeout fails",
         R"({"server":{"Addr":":3"},"gRpc":{"Addr":"b:3","CallTimeout":-1}})", false, nullptr, ""},
        {"ForwardHeaders not a list fails",
         R"({"server":{"Addr":":3"},"gRpc":{"Addr":"b:3","ForwardHeaders":"cookie"}})", false,
         nullptr, ""},
        {"null leaves a setting as it was",
         R"({"server":{"Addr":":3"},"gRpc":{"Addr":"b:3"},"websocket":{"PingTimeout":null}})", true,
         [](const Config& c) { EXPECT_EQ(c.Websocket.PingTimeout, 10); }, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Rewritten for each row under the same name, so a row is loaded from its own text and not
        // from what the previous row left.
        dir.Write("config.json", row.file);
        // A new record per row is needed because loading fills in what is already there; values
        // from an earlier row would otherwise hide missing defaults.
        Config c;
        Result<void> err = load(c);
        EXPECT_EQ(err.has_value(), row.ok) << (err ? "" : err.error().Error());
        // Rows that fail without a text in err are checked for the failure alone, so the wording
        // of parser and range errors can change without breaking this test.
        if (!err && !row.err.empty()) {
            EXPECT_EQ(err.error().Error(), row.err);
        }
        // The check runs after a successful load only, since a failed one can leave the record
        // partly filled.
        if (row.check && err) {
            row.check(c);
        }
    }
}

// Sets one variable at a time, under both spellings of its name, and checks the field it should
// reach. Names follow the C++ field path, so the backend address is GRpc_ServerConfig_Addr here
// even though a file has no ServerConfig level.
TEST_F(Settings, EveryVariableName) {
    struct Row {
        std::string name;
        std::string value;
        std::function<void(const Config&)> check;
    };

    // Values are read in YAML style, which is looser than the file's JSON: yes, on and y are true,
    // 010 is octal and gives 8, and 2_048 gives 2048. A variable can also name a whole record and
    // hold a map of its fields.
    const std::vector<Row> rows = {
        {"Server_Addr", "host:1", [](const Config& c) { EXPECT_EQ(c.Server.Addr, "host:1"); }},
        {"Server_Tls", "yes", [](const Config& c) { EXPECT_TRUE(c.Server.Tls); }},
        {"Server_CertFile", "/etc/gw/cert.pem",
         [](const Config& c) { EXPECT_EQ(c.Server.CertFile, "/etc/gw/cert.pem"); }},
        {"Server_KeyFile", "/etc/gw/key.pem",
         [](const Config& c) { EXPECT_EQ(c.Server.KeyFile, "/etc/gw/key.pem"); }},
        {"Server_ShutdownTimeout", "30",
         [](const Config& c) { EXPECT_EQ(c.Server.ShutdownTimeout, 30); }},
        {"Server_HeaderTimeout", "5",
         [](const Config& c) { EXPECT_EQ(c.Server.HeaderTimeout, 5); }},
        {"Server_IdleTimeout", "300",
         [](const Config& c) { EXPECT_EQ(c.Server.IdleTimeout, 300); }},
        {"Server_MaxConnections", "50000",
         [](const Config& c) { EXPECT_EQ(c.Server.MaxConnections, 50000U); }},
        {"Server_Threads", "4", [](const Config& c) { EXPECT_EQ(c.Server.Threads, 4); }},
        {"Websocket_AllowedOrigins", "[https://a.example.com, 'https://*.example.org']",
         [](const Config& c) {
             // The bracketed text becomes a list of two strings. The quotes around the second
             // entry belong to the notation and do not reach the value.
             EXPECT_EQ(
                 c.Websocket.AllowedOrigins,
                 (std::vector<std::string>{"https://a.example.com", "https://*.example.org"}));
         }},
        {"Websocket_WriteTimeout", "3",
         [](const Config& c) { EXPECT_EQ(c.Websocket.WriteTimeout, 3); }},
        {"Websocket_ReadTimeout", "4",
         [](const Config& c) { EXPECT_EQ(c.Websocket.ReadTimeout, 4); }},
        {"Websocket_PongTimeout", "0x3C",
         [](const Config& c) { EXPECT_EQ(c.Websocket.PongTimeout, 60); }},
        {"Websocket_PingTimeout", "010",
         [](const Config& c) { EXPECT_EQ(c.Websocket.PingTimeout, 8); }},
        {"Websocket_MaxMessageSize", "2_048",
         [](const Config& c) { EXPECT_EQ(c.Websocket.MaxMessageSize, 2048); }},
        {"Websocket_ReadBufferSize", "100",
         [](const Config& c) { EXPECT_EQ(c.Websocket.ReadBufferSize, 100); }},
        {"Websocket_WriteBufferSize", "200",
         [](const Config& c) { EXPECT_EQ(c.Websocket.WriteBufferSize, 200); }},
        {"Websocket_UseBinaryMessage", "on",
         [](const Config& c) { EXPECT_TRUE(c.Websocket.UseBinaryMessage); }},
        {"GRpc_ServerConfig_Addr", "backend:2",
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.Addr, "backend:2"); }},
        {"GRpc_ServerConfig_Tls", "true",
         [](const Config& c) { EXPECT_TRUE(c.GRpc.ServerConfig.Tls); }},
        {"GRpc_ServerConfig_CaFile", "/etc/gw/ca.pem",
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.CaFile, "/etc/gw/ca.pem"); }},
        {"GRpc_ServerConfig_CertFile", "client.pem",
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.CertFile, "client.pem"); }},
        {"GRpc_ServerConfig_KeyFile", "client.key",
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.KeyFile, "client.key"); }},
        {"GRpc_ServerConfig_ServerName", "backend.example",
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.ServerName, "backend.example"); }},
        {"GRpc_Pool_InitialCapacity", "2",
         [](const Config& c) { EXPECT_EQ(c.GRpc.Pool.InitialCapacity, 2); }},
        {"GRpc_Pool_MaxCapacity", "3",
         [](const Config& c) { EXPECT_EQ(c.GRpc.Pool.MaxCapacity, 3); }},
        {"GRpc_Pool_IncreaseCapacity", "4",
         [](const Config& c) { EXPECT_EQ(c.GRpc.Pool.IncreaseCapacity, 4); }},
        {"Admin_Addr", "'127.0.0.1:9090'",
         [](const Config& c) { EXPECT_EQ(c.Admin.Addr, "127.0.0.1:9090"); }},
        {"Admin", "{addr: 'adm:1'}", [](const Config& c) { EXPECT_EQ(c.Admin.Addr, "adm:1"); }},
        {"Server", "{addr: 'whole:1', tls: y}",
         [](const Config& c) {
             // Keys inside a record's value are written in lower case, as in addr and tls, and
             // still reach the fields Addr and Tls.
             EXPECT_EQ(c.Server.Addr, "whole:1");
             EXPECT_TRUE(c.Server.Tls);
         }},
        {"Websocket", "{pingtimeout: 20, maxmessagesize: 99, usebinarymessage: yes}",
         [](const Config& c) {
             EXPECT_EQ(c.Websocket.PingTimeout, 20);
             EXPECT_EQ(c.Websocket.MaxMessageSize, 99);
             EXPECT_TRUE(c.Websocket.UseBinaryMessage);
             // The map does not name this field. Setting a record through a variable still lets
             // the defaults fill what was left out, so 60 is expected.
             EXPECT_EQ(c.Websocket.PongTimeout, 60);
         }},
        {"GRpc", "{serverconfig: {addr: 'g:1'}, pool: {maxcapacity: 9}}",
         [](const Config& c) {
             // Unlike in a file, the serverconfig level is named in this value and is followed.
             EXPECT_EQ(c.GRpc.ServerConfig.Addr, "g:1");
             EXPECT_EQ(c.GRpc.Pool.MaxCapacity, 9);
         }},
        {"GRpc_ServerConfig", "{addr: 'sc:1', tls: on}",
         [](const Config& c) {
             EXPECT_EQ(c.GRpc.ServerConfig.Addr, "sc:1");
             EXPECT_TRUE(c.GRpc.ServerConfig.Tls);
         }},
        {"GRpc_ForwardHeaders", "[Cookie, X-Request-Id, x-forwarded-for]",
         [](const Config& c) {
             EXPECT_EQ(c.GRpc.ForwardHeaders,
                       (std::vector<std::string>{"Cookie", "X-Request-Id", "x-forwarded-for"}));
         }},
        {"GRpc_ForwardCallMeta", "[authorization]",
         [](const Config& c) {
             EXPECT_EQ(c.GRpc.ForwardCallMeta, (std::vector<std::string>{"authorization"}));
         }},
        {"GRpc_CallTimeout", "15", [](const Config& c) { EXPECT_EQ(c.GRpc.CallTimeout, 15U); }},
        {"Websocket_MaxConcurrentCalls", "8",
         [](const Config& c) { EXPECT_EQ(c.Websocket.MaxConcurrentCalls, 8); }},
        {"GRpc", "{forwardheaders: [cookie], calltimeout: 3}",
         [](const Config& c) {
             EXPECT_EQ(c.GRpc.ForwardHeaders, (std::vector<std::string>{"cookie"}));
             EXPECT_EQ(c.GRpc.CallTimeout, 3U);
         }},
        {"GRpc_Pool", "{initialcapacity: 5, increasecapacity: 6}",
         [](const Config& c) {
             EXPECT_EQ(c.GRpc.Pool.InitialCapacity, 5);
             // The map leaves the maximum out, so it falls back to 1, even below the initial
             // capacity of 5. The load does not compare the two.
             EXPECT_EQ(c.GRpc.Pool.MaxCapacity, 1);
             EXPECT_EQ(c.GRpc.Pool.IncreaseCapacity, 6);
         }},
    };
    // The file supplies both required addresses, so a row that sets some other field is not failed
    // for a blank Addr. It also means that the address rows show a variable replacing a file
    // value.
    dir.Write("config.json", bothAddrs);
    for (const Row& row : rows) {
        // The first pass uses the name as joined, such as Configurator_Server_Addr, and the second
        // its upper-case form, CONFIGURATOR_SERVER_ADDR.
        for (const bool upper : {false, true}) {
            std::string name = "Configurator_" + row.name;
            if (upper) {
                for (char& ch : name) {
                    // The cast to unsigned char comes first because toupper is undefined for
                    // negative values other than EOF, and plain char may be signed.
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                }
            }
            SCOPED_TRACE(name + "=" + row.value);
            // A guard for each pass keeps variables from piling up. The GRpc_Pool row shows the
            // need: it expects a maximum of 1 although an earlier row sets GRpc_Pool_MaxCapacity
            // to 3.
            EnvGuard guard;
            Config c;
            Result<void> err = load(c, {{name, row.value}});
            // Stops the whole test at the first failed load, because checking fields of a partly
            // loaded record would just add misleading failures.
            ASSERT_TRUE(err) << err.error().Error();
            row.check(c);
        }
    }
}

// Covers how variables are read and ranked when several could apply: against each other, against a
// variable for the enclosing record, and against the file.
TEST_F(Settings, VariableValues) {
    struct Row {
        std::string what;
        Vars vars;
        bool ok;
        std::function<void(const Config&)> check;
    };

    // 10.0 is accepted for a ping limit here, while 300 and ten fail. An unquoted [::1]:8080 fails
    // because the bracket opens a list, so such an address needs inner quotes. A ~ empties the
    // server record, including the address from the file, and the load then fails. With the prefix
    // set to "-", names are looked up bare and the prefixed one is ignored.
    const std::vector<Row> rows = {
        {"ping 300 fails", {{"CONFIGURATOR_WEBSOCKET_PINGTIMEOUT", "300"}}, false, nullptr},
        {"ping 10.0 gives 10",
         {{"CONFIGURATOR_WEBSOCKET_PINGTIMEOUT", "10.0"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.Websocket.PingTimeout, 10); }},
        {"ping ten fails", {{"CONFIGURATOR_WEBSOCKET_PINGTIMEOUT", "ten"}}, false, nullptr},
        {"joined name wins",
         {{"Configurator_Server_Addr", "first:1"}, {"CONFIGURATOR_SERVER_ADDR", "second:1"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.Server.Addr, "first:1"); }},
        {"quoted IPv6 address",
         {{"CONFIGURATOR_SERVER_ADDR", "'[::1]:8080'"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.Server.Addr, "[::1]:8080"); }},
        {"unquoted IPv6 address fails",
         {{"CONFIGURATOR_SERVER_ADDR", "[::1]:8080"}},
         false,
         nullptr},
        {"whole record ~ empties it", {{"CONFIGURATOR_SERVER", "~"}}, false, nullptr},
        {"field variable beats the record's",
         {{"CONFIGURATOR_SERVER", "{addr: 'rec:1'}"}, {"CONFIGURATOR_SERVER_ADDR", "field:1"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.Server.Addr, "field:1"); }},
        {"variable over the file",
         {{"CONFIGURATOR_GRPC_SERVERCONFIG_ADDR", "env:1"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.Addr, "env:1"); }},
        {"no prefix: SERVER_ADDR",
         {{"CONFIGOR_ENV_PREFIX", "-"},
          {"SERVER_ADDR", "np:1"},
          {"CONFIGURATOR_SERVER_ADDR", "ignored:1"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.Server.Addr, "np:1"); }},
        {"no prefix: GRpc_ServerConfig_Addr",
         {{"CONFIGOR_ENV_PREFIX", "-"}, {"GRpc_ServerConfig_Addr", "np:2"}},
         true,
         [](const Config& c) { EXPECT_EQ(c.GRpc.ServerConfig.Addr, "np:2"); }},
    };
    dir.Write("config.json", bothAddrs);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Undoes the row's variables before the next one. A prefix setting or a
        // CONFIGURATOR_SERVER left over from one row would change which names the next row reads.
        EnvGuard guard;
        Config c;
        Result<void> err = load(c, row.vars);
        EXPECT_EQ(err.has_value(), row.ok) << (err ? "" : err.error().Error());
        if (row.check && err) {
            row.check(c);
        }
    }
}

// A file with the environment's name before its extension is laid over config.json. Just the keys
// it holds change, and the rest keep the base file's values.
TEST_F(Settings, EnvironmentVariantOverrides) {
    dir.Write("config.json",
              R"({"server":{"Addr":":1"},"gRpc":{"Addr":"base:1"},"websocket":{"PingTimeout":5}})");
    dir.Write("config.production.json", R"({"gRpc":{"Addr":"prod:1"}})");
    dir.Write("config.development.json", R"({"gRpc":{"Addr":"dev:1"}})");
    Config dev;
    // No environment is named, and the development file is the one applied.
    ASSERT_TRUE(load(dev));
    EXPECT_EQ(dev.GRpc.ServerConfig.Addr, "dev:1");
    Config prod;
    ASSERT_TRUE(load(prod, {{"CONFIGOR_ENV", "production"}}));
    EXPECT_EQ(prod.GRpc.ServerConfig.Addr, "prod:1");
    // The production file says nothing about websocket, so the 5 from the base file has to survive
    // the overlay.
    EXPECT_EQ(prod.Websocket.PingTimeout, 5);
    EXPECT_EQ(stdoutText, "");
}

// With config.json absent, config.example.json beside it is loaded in its place. The message names
// both files, so the substitution can be seen at start-up.
TEST_F(Settings, ExampleFileIsTheFallback) {
    dir.Write("config.example.json", bothAddrs);
    Config c;
    ASSERT_TRUE(load(c));
    EXPECT_EQ(stdoutText, "Failed to find configuration " + dir.Path("config.json") +
                              ", using example file " + dir.Path("config.example.json") + "\n");
    EXPECT_EQ(c.Server.Addr, ":8080");
}

// A failed InitConfig keeps its record stored, partly filled. The process's
// record can be made only once, so the failure runs in a child process.
TEST_F(Settings, InitConfigFailureKeepsThePartRecord) {
    // The gRpc address is left out on purpose. The file parses and fills the server and websocket
    // settings, and the check for required fields then fails.
    dir.Write("config.json", R"({"server":{"Addr":"part:1"},"websocket":{"PingTimeout":7}})");
    // The child gets a copy of the parent's memory, so the record it creates is never seen by the
    // parent, and InitConfigOnce can still expect to find none.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Leaves through _exit, which skips exit handlers and the flushing of stdio buffers copied
        // from the parent. Status 2 keeps this case apart from a wrong result, which is 1.
        if (GetConfig() != nullptr) {
            ::_exit(2);
        }
        std::fclose(stdout);  // the child has nothing to say
        Result<void> err = InitConfig(dir.Path("config.json"));
        const Config* c = GetConfig();
        // The last two conditions matter most: a second InitConfig on the same bad file reports
        // success and leaves the same record in place. A failure is therefore reported once, and a
        // caller that ignores it goes on with partial settings.
        const bool ok = !err && err.error().Error() == "Addr is required, but blank" &&
                        c != nullptr && c->Server.Addr == "part:1" &&
                        c->Websocket.PingTimeout == 7 && InitConfig(dir.Path("config.json")) &&
                        GetConfig() == c;
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this has to hold before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the record existed before; 1: wrong result";
}

// InitConfig keeps one record for the whole process, so this is the only test that calls it.
TEST_F(Settings, InitConfigOnce) {
    // Holds because the other tests load records of their own and the one earlier InitConfig call
    // ran in a child process.
    EXPECT_EQ(GetConfig(), nullptr);
    dir.Write("config.json", R"({"server":{"Addr":"first:1"},"gRpc":{"Addr":"b:1"}})");
    // Both addresses differ from the first file's, so a second load would show in the final
    // checks.
    dir.Write("other.json", R"({"server":{"Addr":"second:1"},"gRpc":{"Addr":"b:2"}})");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(InitConfig(dir.Path("config.json")));
    Config* first = GetConfig();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Server.Addr, "first:1");
    // Later calls succeed without replacing anything, whether the path names another valid file
    // or, as in the next call, one that does not exist.
    EXPECT_TRUE(InitConfig(dir.Path("other.json")));
    EXPECT_TRUE(InitConfig(dir.Path("missing.json")));
    ::testing::internal::GetCapturedStdout();
    // The pointer must stay the same as well as the content, since callers may hold on to what
    // GetConfig returned.
    EXPECT_EQ(GetConfig(), first);
    EXPECT_EQ(first->Server.Addr, "first:1");
    EXPECT_EQ(first->GRpc.ServerConfig.Addr, "b:1");
}

}  // namespace
}  // namespace gw::config
