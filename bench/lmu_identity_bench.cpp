// The Le Mans Ultimate identity path: what the identity observer pays each
// 400 ms cycle (the process lease check with its listener table, one
// observation of three local requests) and what the live-observer thread pays
// per frame (identity resolution and admission). This process plays the game:
// it owns the stand-in web service's listener.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <variant>

#include "core/clock.hpp"
#include "live/lmu/identity.hpp"
#include "observation/lmu_identity_observer.hpp"
#include "platform/process_facts.hpp"
#include "platform/tcp_listeners.hpp"
#include "support/lmu_web_service.hpp"

namespace {

using namespace zv;

// The content registry, or an abort when there is none, so the callers can use the reference
// unchecked.
const live::lmu::LmuContentRegistry& registry() {
    const live::lmu::LmuContentRegistry* loaded = live::lmu::content_registry();
    if (loaded == nullptr) std::abort();
    return *loaded;
}

// Started at the first call and shared by the benchmarks that need a listener. It plays the last
// car and track of the registry, so what it reports can be matched against that same registry.
test::LmuWebService& service() {
    static test::LmuWebService stand_in([] {
        test::LmuServiceScript script;
        script.car = registry().cars().back();
        script.track = registry().tracks().back();
        return script;
    }());
    return stand_in;
}

// The creation time goes with the pid because the system can give a pid out again after a process
// ends.
observation::ProcessLease own_lease() {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    return {pid, platform::process_facts(pid).value().creation_time};
}

void BM_ListenerTable(benchmark::State& state) {
    // Fetched before the loop, so that starting the service is not timed.
    const std::uint16_t port = service().port();
    for (auto _ : state) benchmark::DoNotOptimize(platform::ipv4_tcp_listeners(port, observation::kMaxListenerRows));
}
BENCHMARK(BM_ListenerTable)->Unit(benchmark::kMicrosecond);

void BM_LeaseCheck(benchmark::State& state) {
    const std::uint16_t port = service().port();
    const observation::ProcessLease lease = own_lease();
    // Checked once untimed, so that a refused lease ends the run instead of having its refusal
    // measured.
    if (!observation::process_lease_valid(lease, port)) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(observation::process_lease_valid(lease, port));
}
BENCHMARK(BM_LeaseCheck)->Unit(benchmark::kMicrosecond);

void BM_Observation(benchmark::State& state) {
    const auto client = platform::HttpGetClient::create(observation::kConnectTimeout, observation::kRequestTimeout);
    const observation::LocalService local(client.value(), service().port());
    const core::SystemClock clock;
    for (auto _ : state) {
        auto outcome = local.observe(registry(), clock.monotonic_now(), clock);
        // Any outcome but a match aborts, so the figure covers only observations that went all the
        // way through.
        if (!std::holds_alternative<live::lmu::SelectionMatch>(outcome)) std::abort();
        benchmark::DoNotOptimize(outcome);
    }
}
BENCHMARK(BM_Observation)->Unit(benchmark::kMicrosecond);

// Runs without the web service: the identity slot is filled by hand with what an observer would
// have found, and the frame is made to agree with it.
void BM_ResolveAndAdmit(benchmark::State& state) {
    auto [sender, receiver] = live::lmu::binding_channel();
    live::lmu::IdentityLink link{std::move(sender), std::make_shared<live::lmu::LmuIdentitySlot>(),
                                 std::make_shared<live::lmu::SessionRulesSlot>(),
                                 std::make_shared<zv::core::async::Mutex<std::optional<live::lmu::ProducerBinding>>>()};
    const live::lmu::ProducerBinding binding{"authenticated-build", 1, 4242, {7, 3, 0}};
    const std::size_t car = registry().cars().size() - 1;
    const std::size_t track = registry().tracks().size() - 1;
    const core::MonotonicTime now{std::chrono::hours(1)};
    // The stamp carries the same `now` that is later passed to the resolver, so its age is zero in
    // every iteration.
    link.identity->replace(live::lmu::LmuIdentityStamp{binding, car, track, now});
    live::lmu::LmuIdentityFrame frame;
    // The frame holds a pointer to the local binding, which therefore has to live as long as the
    // frame is used.
    frame.binding = &binding;
    frame.fresh_copy = true;
    frame.controller = 0;
    // Both names come from the registry entries whose indices were stamped above; changing one
    // side alone would break the agreement.
    frame.vehicle_name = registry().cars()[car].filename;
    frame.track_name = registry().tracks()[track].native_track_names.back();
    for (auto _ : state) {
        receiver.take();  // the observer's side, so every offer finds room
        auto identity = live::lmu::admit_lmu_identity(live::lmu::resolve_lmu_identity(&link, frame, now));
        // An unknown car aborts, so an unresolved identity is not timed as a resolved one.
        if (!identity.car.is_known()) std::abort();
        benchmark::DoNotOptimize(identity);
    }
}
// No unit is set, so this one reports in the library's default nanoseconds, unlike the
// microseconds above.
BENCHMARK(BM_ResolveAndAdmit);

}  // namespace

BENCHMARK_MAIN();
