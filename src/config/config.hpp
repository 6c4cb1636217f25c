// The service's settings record, loaded once at start-up by the layered
// settings loader from "config.json", its variants and the environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commons/err.hpp"
#include "commons/record.hpp"

namespace gw::config {

/// The listening side: its address, transport security flag, time limits
/// (whole seconds) and connection limit.
struct ServerConfig {
    std::string Addr;                 // host:port; an empty host listens on all interfaces
    bool Tls{};                       // HTTPS and wss:// with the pair below
    std::string CertFile;             // PEM: the certificate, then any intermediates
    std::string KeyFile;              // PEM: its private key
    std::uint16_t ShutdownTimeout{};  // the longest drain after SIGTERM/SIGINT
    std::uint16_t HeaderTimeout{};    // a plain HTTP request head must arrive within it
    std::uint16_t IdleTimeout{};      // a plain HTTP keep-alive connection may idle this long
    std::uint32_t MaxConnections{};   // WebSocket connections at once; 0: no limit
    std::uint16_t Threads{};          // io threads; 0: one per core the process may run on
};

/// A TCP address and its transport security settings: the backend in GRpc.
struct AddrConfig {
    std::string Addr;        // host:port
    bool Tls{};              // HTTP/2 over TLS with the files below
    std::string CaFile;      // PEM roots to verify the backend against; empty: the system's
    std::string CertFile;    // PEM client certificate (mutual TLS); with KeyFile
    std::string KeyFile;     // its PEM private key
    std::string ServerName;  // the name to verify the backend for; empty: Addr's host
};

/// WebSocket time limits (whole seconds) and sizes (bytes).
struct WebsocketConfig {
    std::uint8_t WriteTimeout{};  // 0: none
    std::uint8_t ReadTimeout{};   // 0: none
    std::uint8_t PongTimeout{};
    std::uint8_t PingTimeout{};
    std::int64_t MaxMessageSize{};
    std::int64_t ReadBufferSize{};
    std::int64_t WriteBufferSize{};
    bool UseBinaryMessage{};
    std::vector<std::string> AllowedOrigins;  // empty: every origin
    std::uint16_t MaxConcurrentCalls{};       // calls in flight at once per connection
};

/// Backend pool capacities.
struct PoolConfig {
    std::uint8_t InitialCapacity{};
    std::uint8_t MaxCapacity{};
    std::uint8_t IncreaseCapacity{};
};

/// The backend: its address (the embedded ServerConfig, whose fields stand
/// directly in the "gRpc" object) and its pool.
struct GRpcConfig {
    AddrConfig ServerConfig;  // embedded: declared under the name ServerConfig
    PoolConfig Pool;
    std::vector<std::string> ForwardHeaders;   // upgrade request headers sent as metadata
    std::vector<std::string> ForwardCallMeta;  // names a call's "meta" may send
    std::uint32_t CallTimeout{};               // seconds a backend call may take; 0: no limit
    std::uint32_t ResolveInterval{};           // seconds between resolutions of Addr's names
    std::uint32_t HealthCheck{};               // seconds between health checks; 0: none
};

/// The admin listener (metrics, health checks, debug pages).
struct AdminConfig {
    std::string Addr;  // host:port; empty: no admin listener
};

/// The whole settings record.
struct Config {
    ServerConfig Server;
    WebsocketConfig Websocket;
    GRpcConfig GRpc;
    AdminConfig Admin;
};

GW_RECORD(ServerConfig, GW_FIELD(ServerConfig, Addr, R"(required:"true")"),
          GW_FIELD(ServerConfig, Tls, R"(default:"false")"), GW_FIELD(ServerConfig, CertFile, ""),
          GW_FIELD(ServerConfig, KeyFile, ""),
          GW_FIELD(ServerConfig, ShutdownTimeout, R"(default:"10")"),
          GW_FIELD(ServerConfig, HeaderTimeout, R"(default:"10")"),
          GW_FIELD(ServerConfig, IdleTimeout, R"(default:"60")"),
          GW_FIELD(ServerConfig, MaxConnections, R"(default:"0")"),
          GW_FIELD(ServerConfig, Threads, R"(default:"0")"))

GW_RECORD(AddrConfig, GW_FIELD(AddrConfig, Addr, R"(required:"true")"),
          GW_FIELD(AddrConfig, Tls, R"(default:"false")"), GW_FIELD(AddrConfig, CaFile, ""),
          GW_FIELD(AddrConfig, CertFile, ""), GW_FIELD(AddrConfig, KeyFile, ""),
          GW_FIELD(AddrConfig, ServerName, ""))

GW_RECORD(WebsocketConfig, GW_FIELD(WebsocketConfig, WriteTimeout, R"(default:"0")"),
          GW_FIELD(WebsocketConfig, ReadTimeout, R"(default:"0")"),
          GW_FIELD(WebsocketConfig, PongTimeout, R"(default:"60")"),
          GW_FIELD(WebsocketConfig, PingTimeout, R"(default:"10")"),
          GW_FIELD(WebsocketConfig, MaxMessageSize, R"(default:"1024")"),
          GW_FIELD(WebsocketConfig, ReadBufferSize, R"(default:"4096")"),
          GW_FIELD(WebsocketConfig, WriteBufferSize, R"(default:"4096")"),
          GW_FIELD(WebsocketConfig, UseBinaryMessage, R"(required:"false" default:"false")"),
          GW_FIELD(WebsocketConfig, AllowedOrigins, ""),
          GW_FIELD(WebsocketConfig, MaxConcurrentCalls, R"(default:"1")"))

GW_RECORD(PoolConfig, GW_FIELD(PoolConfig, InitialCapacity, R"(default:"1")"),
          GW_FIELD(PoolConfig, MaxCapacity, R"(default:"1")"),
          GW_FIELD(PoolConfig, IncreaseCapacity, R"(default:"1")"))

GW_RECORD(GRpcConfig, GW_EMBED(GRpcConfig, ServerConfig, ""),
          GW_FIELD(GRpcConfig, Pool, R"(json:"pool")"), GW_FIELD(GRpcConfig, ForwardHeaders, ""),
          GW_FIELD(GRpcConfig, ForwardCallMeta, ""),
          GW_FIELD(GRpcConfig, CallTimeout, R"(default:"0")"),
          GW_FIELD(GRpcConfig, ResolveInterval, R"(default:"30")"),
          GW_FIELD(GRpcConfig, HealthCheck, R"(default:"0")"))

GW_RECORD(AdminConfig, GW_FIELD(AdminConfig, Addr, ""))

GW_RECORD(Config, GW_FIELD(Config, Server, R"(json:"server")"),
          GW_FIELD(Config, Websocket, R"(json:"websocket")"),
          GW_FIELD(Config, GRpc, R"(json:"gRpc")"), GW_FIELD(Config, Admin, R"(json:"admin")"))

/// Creates the process's settings record on the first call and loads it from
/// `path` (with its variants and the environment); the loader's error is
/// returned unchanged and the record stays stored, partly filled. Later calls
/// do nothing and return no error.
///
/// @par Thread Safety
/// Not guarded: called once on the main thread before any other thread exists.
Result<void> InitConfig(const std::string& path);

/// The settings record; nullptr before the first InitConfig. Read-only after start-up.
Config* GetConfig();

}  // namespace gw::config
