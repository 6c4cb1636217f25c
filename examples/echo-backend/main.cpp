// echo-backend: a small backend of the gateway's schema (KavrilonApiServer/exec)
// for trying the gateway and for benchmarks. It serves with gRPC's callback
// API, so no call holds a thread, not even a slow one.
//
//   echo-backend [--addr HOST:PORT] [--fixed TEXT | --echo] [--threads N] [--delay-ms N]
//                [--work-us N]
//
// Address: --addr, else the environment variable ECHO_BACKEND_ADDR, else
// 127.0.0.1:50051. Targets:
//   Echo.say     the params joined by one blank
//   Math.add     the sum of the params (INVALID_ARGUMENT for a param that is no number)
//   Clock.now    the current time, UTC, as 2006-01-02T15:04:05.000Z
//   Clock.sleep  waits params[0] milliseconds (at most 60000), then answers "slept N ms"
// Any other target or method: NOT_FOUND "no such target" / "no such method".
// Fast modes for benchmarks: --fixed TEXT answers every call with TEXT,
// --echo answers every call with its params joined, whatever the target.
// --delay-ms N answers every call N milliseconds late (a backend with work to
// do; no thread is held meanwhile). --work-us N spends N microseconds of the
// handling thread's CPU time on every call first (a backend whose calls cost
// CPU: on one core it answers at most 1e6/N calls a second).
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include "server_grpc.grpc.pb.h"

namespace {

constexpr std::string_view defaultAddr = "127.0.0.1:50051";
constexpr long maxSleepMs = 60000;

enum class Mode { Targets, Fixed, Echo };

struct Settings {
    std::string addr;
    Mode mode = Mode::Targets;
    std::string fixed;
    int threads = 0;   // 0: gRPC's default
    long delayMs = 0;  // each answer this late
    long workUs = 0;   // CPU time spent on each call
};

// Spends us microseconds of this thread's CPU time.
void work(long us) {
    auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    const long long until = cpu() + static_cast<long long>(us) * 1000;
    while (cpu() < until) {
    }
}

std::string joinParams(const ServerInput& in) {
    std::string out;
    for (int i = 0; i < in.params_size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += in.params(i);
    }
    return out;
}

// A number as a person writes it: 3 rather than 3.000000, 0.1 rather than 0.10000000000000001.
std::string formatNumber(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<long long>(v));
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : std::string("NaN");
}

::grpc::Status add(const ServerInput& in, std::string& result) {
    double sum = 0;
    for (const auto& p : in.params()) {
        double v = 0;
        const char* first = p.data();
        const char* last = p.data() + p.size();
        if (first != last && *first == '+') {
            ++first;
        }
        auto [end, ec] = std::from_chars(first, last, v);
        if (p.empty() || ec != std::errc{} || end != last || !std::isfinite(v)) {
            return {::grpc::StatusCode::INVALID_ARGUMENT, "not a number: \"" + p + "\""};
        }
        sum += v;
    }
    result = formatNumber(sum);
    return ::grpc::Status::OK;
}

std::string now() {
    using namespace std::chrono;
    auto t = system_clock::now();
    std::time_t secs = system_clock::to_time_t(t);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// Finishes after a delay without holding a thread: a callback alarm fires on
// one of gRPC's own threads.
class SleepReactor final : public ::grpc::ServerUnaryReactor {
  public:
    SleepReactor(ServerOutput* out, long ms) : out_(out), ms_(ms) {
        alarm_.Set(std::chrono::system_clock::now() + std::chrono::milliseconds(ms),
                   [this](bool fired) {
                       if (fired) {
                           out_->set_result("slept " + std::to_string(ms_) + " ms");
                           Finish(::grpc::Status::OK);
                       } else {
                           Finish({::grpc::StatusCode::CANCELLED, "cancelled"});
                       }
                   });
    }

    void OnCancel() override { alarm_.Cancel(); }

    void OnDone() override { delete this; }

  private:
    ServerOutput* out_;
    long ms_;
    ::grpc::Alarm alarm_;
};

// Finishes with a status decided at once, `ms` later, without holding a thread.
class DelayReactor final : public ::grpc::ServerUnaryReactor {
  public:
    DelayReactor(long ms, ::grpc::Status status) : status_(std::move(status)) {
        alarm_.Set(std::chrono::system_clock::now() + std::chrono::milliseconds(ms),
                   [this](bool fired) {
                       Finish(fired ? status_
                                    : ::grpc::Status{::grpc::StatusCode::CANCELLED, "cancelled"});
                   });
    }

    void OnCancel() override { alarm_.Cancel(); }

    void OnDone() override { delete this; }

  private:
    ::grpc::Status status_;
    ::grpc::Alarm alarm_;
};

class Service final : public KavrilonApiServer::CallbackService {
  public:
    explicit Service(const Settings& s) : settings_(s) {}

    ::grpc::ServerUnaryReactor* exec(::grpc::CallbackServerContext* ctx, const ServerInput* in,
                                     ServerOutput* out) override {
        if (settings_.mode == Mode::Fixed) {
            out->set_result(settings_.fixed);
            return finish(ctx, ::grpc::Status::OK);
        }
        if (settings_.mode == Mode::Echo) {
            out->set_result(joinParams(*in));
            return finish(ctx, ::grpc::Status::OK);
        }
        const std::string& target = in->target();
        const std::string& method = in->method();
        std::string result;
        if (target == "Echo") {
            if (method != "say") {
                return finish(ctx, {::grpc::StatusCode::NOT_FOUND, "no such method"});
            }
            out->set_result(joinParams(*in));
            return finish(ctx, ::grpc::Status::OK);
        }
        if (target == "Math") {
            if (method != "add") {
                return finish(ctx, {::grpc::StatusCode::NOT_FOUND, "no such method"});
            }
            auto st = add(*in, result);
            out->set_result(result);
            return finish(ctx, st);
        }
        if (target == "Clock") {
            if (method == "now") {
                out->set_result(now());
                return finish(ctx, ::grpc::Status::OK);
            }
            if (method == "sleep") {
                long ms = 0;
                const std::string p = in->params_size() > 0 ? in->params(0) : "";
                auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), ms);
                if (p.empty() || ec != std::errc{} || end != p.data() + p.size() || ms < 0 ||
                    ms > maxSleepMs) {
                    return finish(ctx, {::grpc::StatusCode::INVALID_ARGUMENT,
                                        "want milliseconds from 0 to 60000"});
                }
                return new SleepReactor(out, ms);
            }
            return finish(ctx, {::grpc::StatusCode::NOT_FOUND, "no such method"});
        }
        return finish(ctx, {::grpc::StatusCode::NOT_FOUND, "no such target"});
    }

  private:
    ::grpc::ServerUnaryReactor* finish(::grpc::CallbackServerContext* ctx,
                                       const ::grpc::Status& st) const {
        if (settings_.workUs > 0) {
            work(settings_.workUs);
        }
        if (settings_.delayMs > 0) {
            return new DelayReactor(settings_.delayMs, st);
        }
        auto* r = ctx->DefaultReactor();
        r->Finish(st);
        return r;
    }

    const Settings& settings_;
};

[[noreturn]] void usage(const char* why) {
    std::cerr << "echo-backend: " << why << "\n"
              << "usage: echo-backend [--addr HOST:PORT] [--fixed TEXT | --echo] [--threads N] "
                 "[--delay-ms N] [--work-us N]\n";
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

Settings parseArgs(int argc, char** argv) {
    Settings s;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (const char* env = std::getenv("ECHO_BACKEND_ADDR"); env != nullptr && *env != '\0') {
        s.addr = env;
    } else {
        s.addr = defaultAddr;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage("missing value");
            }
            return argv[++i];
        };
        if (a == "--addr") {
            s.addr = value();
        } else if (a == "--fixed") {
            s.mode = Mode::Fixed;
            s.fixed = value();
        } else if (a == "--echo") {
            s.mode = Mode::Echo;
        } else if (a == "--threads") {
            s.threads = std::atoi(value().c_str());
        } else if (a == "--delay-ms") {
            const std::string v = value();
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s.delayMs);
            if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || s.delayMs < 0 ||
                s.delayMs > maxSleepMs) {
                usage("--delay-ms wants milliseconds from 0 to 60000");
            }
        } else if (a == "--work-us") {
            const std::string v = value();
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s.workUs);
            if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || s.workUs < 0 ||
                s.workUs > 1000000) {
                usage("--work-us wants microseconds from 0 to 1000000");
            }
        } else if (a == "-h" || a == "--help") {
            usage("help");
        } else {
            usage("unknown option");
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings = parseArgs(argc, argv);
    // Stop cleanly on SIGINT/SIGTERM: block them before gRPC starts its
    // threads (which inherit the mask), then wait for one on this thread.
    // A SIGINT ignored at start (a shell's background job) stays ignored: a
    // blocked signal would be taken by sigwait even so.
    sigset_t set;
    sigemptyset(&set);

    struct sigaction interrupt {};

    if (::sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) {
        sigaddset(&set, SIGINT);
    }
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Service service(settings);

    ::grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(settings.addr, ::grpc::InsecureServerCredentials(), &port);
    // Two servers must never share a port silently.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.RegisterService(&service);
    if (settings.threads > 0) {
        ::grpc::ResourceQuota quota("echo-backend");
        quota.SetMaxThreads(settings.threads);
        builder.SetResourceQuota(quota);
    }
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::cerr << "echo-backend: cannot listen on " << settings.addr << "\n";
        return 1;
    }
    std::cerr << "echo-backend: listening on " << settings.addr << " (port " << port << ")\n";

    int sig = 0;
    sigwait(&set, &sig);
    std::cerr << "echo-backend: stopping\n";
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    return 0;
}
