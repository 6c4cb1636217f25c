// The metrics page, rendered from the summed counters, the call tracing's
// family names and the process figures.
#include "metrics/page.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "metrics/process.hpp"
#include "metrics/prometheus.hpp"
#include "trace/recorder.hpp"

namespace gw::metrics {
namespace {

using prometheus::Labels;
using prometheus::Type;

// Renders the metrics page from top to bottom into one prometheus::Writer: first the counters from
// a single Collect, then the figures the caller's functions supply, the process figures and the
// build version. Each family's header goes out before its samples, through single for a family of
// one unlabelled sample and through a Family call followed by a loop for labelled ones. Integer
// counters pass through d because the writer takes doubles. Refusals and drops appear even at
// zero, while calls at zero and figures without a source are left out.
double d(std::int64_t v) {
    return static_cast<double>(v);
}

void single(prometheus::Writer& w, std::string_view name, std::string_view help, Type type,
            double value) {
    w.Family(name, help, type);
    w.Sample(name, {}, value);
}

void process(prometheus::Writer& w) {
    const ProcessFigures f = ReadProcessFigures();
    // An empty figure leaves out its whole family, header included, so a reading that failed shows
    // as absent and not as a misleading 0.
    auto optional = [&](std::string_view name, std::string_view help, Type type,
                        const std::optional<double>& v) {
        if (v) {
            single(w, name, help, type, *v);
        }
    };
    optional("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             Type::Counter, f.cpuSeconds);
    optional("process_open_fds", "Number of open file descriptors.", Type::Gauge,
             f.openDescriptors);
    optional("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge,
             f.maxDescriptors);
    optional("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge,
             f.virtualBytes);
    optional("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge,
             f.residentBytes);
    optional("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             Type::Gauge, f.startTimeSeconds);
}

}  // namespace

std::string Page(const PageSources& sources) {
    // Taken once, so the counters below all come from the same summing; the family names and the
    // functions in sources are read later and may be slightly newer.
    const Snapshot s = Collect();
    prometheus::Writer w;

    single(w, "kavrilon_connections_open", "WebSocket connections open.", Type::Gauge,
           d(s.connectionsOpen));
    single(w, "kavrilon_connections_accepted_total", "WebSocket connections accepted.",
           Type::Counter, d(s.connectionsAccepted));

    w.Family("kavrilon_handshakes_refused_total", "WebSocket handshakes refused, by reason.",
             Type::Counter);
    // Every reason gets a sample, zero or not, so its series exists from the first page on. The
    // cast holds because the enumerators run from 0 without gaps and RefusalCount is derived from
    // the last; a reason added after Other would not be shown.
    for (std::size_t i = 0; i < RefusalCount; ++i) {
        w.Sample("kavrilon_handshakes_refused_total", {{"reason", Name(static_cast<Refusal>(i))}},
                 d(s.refusals[i]));
    }

    single(w, "kavrilon_messages_read_total", "WebSocket data messages read from clients.",
           Type::Counter, d(s.messagesRead));
    single(w, "kavrilon_messages_written_total", "Replies written to clients.", Type::Counter,
           d(s.messagesWritten));

    w.Family("kavrilon_clients_dropped_total", "Clients dropped by the gateway, by cause.",
             Type::Counter);
    for (std::size_t i = 0; i < DropCount; ++i) {
        w.Sample("kavrilon_clients_dropped_total", {{"cause", Name(static_cast<Drop>(i))}},
                 d(s.drops[i]));
    }

    w.Family("kavrilon_calls_total", "Backend calls, by family (Target.method) and outcome.",
             Type::Counter);
    const std::vector<std::string> names = trace::FamilyNames();
    static const std::string otherName = "(other)";
    for (std::size_t f = 0; f < CallFamilies; ++f) {
        // The catch-all slot is tested first, so its label does not depend on the names read. With
        // three names, slot 1 takes names[1], while slot 5 stays null and falls back to the
        // catch-all text below.
        const std::string* family = f == trace::OtherFamily ? &otherName
                                    : f < names.size()      ? &names[f]
                                                            : nullptr;
        for (std::size_t o = 0; o < trace::OutcomeSlots; ++o) {
            // Pairs of family and outcome that never occurred get no line; with no calls at all
            // only the header is written.
            if (s.calls[f][o] == 0) {
                continue;
            }
            // Labels holds only views, so this string and names must stay alive until Sample
            // returns.
            const std::string outcome = trace::OutcomeName(o);
            // A family whose name is no longer known (the tracing was reset
            // between the two reads) is shown as "(other)".
            w.Sample("kavrilon_calls_total",
                     {{"family", family != nullptr ? *family : otherName}, {"outcome", outcome}},
                     d(s.calls[f][o]));
        }
    }

    w.Family("kavrilon_call_duration_seconds", "Backend call latency in seconds.", Type::Histogram);
    std::array<double, trace::LatencyBoundsUs.size()> bounds{};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Microseconds to seconds, the unit in the metric's name: a bound of 2500 becomes 0.0025.
        bounds[i] = static_cast<double>(trace::LatencyBoundsUs[i]) / 1e6;
    }
    // The counts go in per bucket because Histogram adds them up itself; cumulative ones would be
    // summed twice. The latency sum turns from nanoseconds into seconds, 1500000000 giving 1.5.
    w.Histogram("kavrilon_call_duration_seconds", {}, bounds, s.latency,
                static_cast<double>(s.latencySumNs) / 1e9);

    single(w, "kavrilon_backend_clients_created_total", "Backend clients made.", Type::Counter,
           d(s.backendClientsMade));
    single(w, "kavrilon_backend_clients_destroyed_total", "Backend clients destroyed.",
           Type::Counter, d(s.backendClientsDestroyed));
    if (sources.idleClients) {
        single(w, "kavrilon_backend_clients_idle", "Idle backend clients in the pool.", Type::Gauge,
               sources.idleClients());
    }
    if (sources.backendState) {
        // Asked once, so the samples all describe the same state. They are compared by name, not
        // by enumerator: Idle shares the name "connecting", so an idle connection sets that sample
        // to 1, where comparing enumerators would leave every sample at 0.
        const std::string_view now = Name(sources.backendState());
        w.Family("kavrilon_backend_connection_state",
                 "State of the backend connection: 1 for the state it is in, 0 for the others.",
                 Type::Gauge);
        for (const BackendState state : ShownBackendStates) {
            w.Sample("kavrilon_backend_connection_state", {{"state", Name(state)}},
                     Name(state) == now ? 1 : 0);
        }
    }

    if (sources.endpoints) {
        // One call serves both families, so states and call counts belong to the same list. An
        // empty list still writes both headers.
        const auto endpoints = sources.endpoints();
        w.Family("kavrilon_backend_endpoint_state",
                 "State of each backend endpoint: 1 for the state it is in, 0 for the others.",
                 Type::Gauge);
        for (const auto& e : endpoints) {
            const std::string_view now = Name(e.state);
            for (const BackendState state : ShownBackendStates) {
                w.Sample("kavrilon_backend_endpoint_state",
                         {{"endpoint", e.addr}, {"state", Name(state)}},
                         Name(state) == now ? 1 : 0);
            }
        }
        w.Family("kavrilon_backend_endpoint_calls_total",
                 "Backend calls that ended on each endpoint.", Type::Counter);
        // A second loop over the endpoints, because the format wants the samples of one family
        // together under its header.
        for (const auto& e : endpoints) {
            w.Sample("kavrilon_backend_endpoint_calls_total", {{"endpoint", e.addr}},
                     static_cast<double>(e.calls));
        }
    }

    process(w);

    w.Family("kavrilon_build_info", "The gateway's build: its version as a label, value 1.",
             Type::Gauge);
    w.Sample("kavrilon_build_info", {{"version", sources.version}}, 1);
    return w.Take();
}

}  // namespace gw::metrics
