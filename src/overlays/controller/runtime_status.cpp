/*
 * Gives the overlay status and refusals their text and JSON forms, and keeps the running
 * performance figures. Enum values become fixed strings, which the JSON builder combines with the
 * optional members, writing null for those that are absent. The counters are separate atomics:
 * adding a sample updates an average, a maximum and a count, and a reset zeroes them all before it
 * raises a generation number.
 */
#include "overlays/controller/runtime_status.hpp"

#include <limits>

namespace zv::overlays {

namespace {

using core::Json;

template <class T, class Text>
Json optional_text(const std::optional<T>& value, Text text) {
    return value ? Json(std::string(text(*value))) : Json(nullptr);
}

Json pair_json(const PerfPair& pair) { return Json{{"avg", pair.avg}, {"max", pair.max}}; }

// Stays at the maximum because a wrap to 0 would make PerfCounter::add take the next sample for
// the first one.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

std::string_view overlay_runtime_state_text(OverlayRuntimeState state) {
    switch (state) {
        case OverlayRuntimeState::Disabled: return "disabled";
        case OverlayRuntimeState::WaitingForSim: return "waitingForSim";
        case OverlayRuntimeState::PendingQualification: return "pendingQualification";
        case OverlayRuntimeState::Visible: return "visible";
        case OverlayRuntimeState::SimInBackground: return "simInBackground";
        case OverlayRuntimeState::HiddenEmergency: return "hiddenEmergency";
        case OverlayRuntimeState::BridgeStalled: return "bridgeStalled";
        case OverlayRuntimeState::WaitingForCar: return "waitingForCar";
        case OverlayRuntimeState::Error: return "error";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can still warn when a new state is left out.
    return "error";
}

std::string_view sim_window_mode_text(SimWindowMode mode) {
    switch (mode) {
        case SimWindowMode::Windowed: return "windowed";
        case SimWindowMode::BorderlessAssumed: return "borderlessAssumed";
        case SimWindowMode::FullscreenUnverified: return "fullscreenUnverified";
    }
    // An unknown value falls back to the mode that decide_overlay declines to show over.
    return "fullscreenUnverified";
}

// Leaves out the time stamp and the performance figures, so two statuses that differ only in those
// compare as the same.
bool same_status_members(const OverlayRuntimeStatus& a, const OverlayRuntimeStatus& b) {
    return a.armed == b.armed && a.state == b.state && a.sim == b.sim && a.window_mode == b.window_mode &&
           a.session_kind == b.session_kind && a.scene_id == b.scene_id;
}

OverlayRuntimeStatus default_overlay_runtime_status(std::uint64_t now_ms) {
    OverlayRuntimeStatus status;
    status.updated_at_ms = now_ms;
    return status;
}

std::uint64_t unix_time_ms(core::WallTime time) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // A time before 1970 gives a negative count, which the unsigned cast would turn into a huge
    // number; it becomes 0.
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// Every key is written whatever the status holds, so a reader can tell an absent value by its
// null.
Json overlay_runtime_status_json(const OverlayRuntimeStatus& status) {
    Json out = Json::object();
    out["armed"] = status.armed;
    out["state"] = std::string(overlay_runtime_state_text(status.state));
    out["sim"] = optional_text(status.sim, core::simulator_kind_text);
    out["windowMode"] = optional_text(status.window_mode, sim_window_mode_text);
    out["sessionKind"] = optional_text(status.session_kind, readout::scene_session_kind_text);
    out["sceneId"] = status.scene_id ? Json(*status.scene_id) : Json(nullptr);
    out["updatedAtMs"] = status.updated_at_ms;
    if (status.perf) {
        const OverlayPerf& perf = *status.perf;
        out["perf"] = Json{{"overlayStateUs", pair_json(perf.overlay_state_us)},
                           {"frameBuildUs", pair_json(perf.frame_build_us)},
                           {"dispatchUs", pair_json(perf.dispatch_us)},
                           {"frameBytes", pair_json(perf.frame_bytes)},
                           {"deliveriesPerS", perf.deliveries_per_s},
                           {"droppedFrames", perf.dropped_frames}};
    } else {
        out["perf"] = nullptr;
    }
    return out;
}

std::string_view overlay_refusal_text(OverlayRefusal refusal) {
    switch (refusal) {
        case OverlayRefusal::PermissionDenied: return "permissionDenied";
        case OverlayRefusal::UnsupportedPlatform: return "unsupportedPlatform";
        case OverlayRefusal::Unavailable: return "unavailable";
        case OverlayRefusal::ConfigurationDisabled: return "configurationDisabled";
    }
    return "unavailable";
}

Json overlay_refusal_to_value(OverlayRefusal refusal) { return Json(std::string(overlay_refusal_text(refusal))); }

// The first sample becomes the average; later ones move it by a tenth of the difference. From 100,
// a sample of 200 gives 110, and then 50 gives 104, as 60 / 10 is taken off. Differences under 10
// divide to 0 and leave it unchanged. The two branches keep the unsigned subtraction from going
// below zero. Loads and stores are separate steps, so this expects one adding thread at a time.
void PerfCounter::add(std::uint64_t sample) {
    const std::uint64_t count = count_.load(std::memory_order_relaxed);
    std::uint64_t average = average_.load(std::memory_order_relaxed);
    if (count == 0) {
        average = sample;
    } else if (sample >= average) {
        average += (sample - average) / 10;
    } else {
        average -= (average - sample) / 10;
    }
    average_.store(average, std::memory_order_relaxed);
    if (sample > maximum_.load(std::memory_order_relaxed)) maximum_.store(sample, std::memory_order_relaxed);
    count_.store(saturating_increment(count), std::memory_order_relaxed);
}

// Two independent loads: while samples are being added, the average and the maximum may come from
// different moments.
PerfPair PerfCounter::pair() const {
    return {average_.load(std::memory_order_relaxed), maximum_.load(std::memory_order_relaxed)};
}

std::uint64_t ns_to_us(std::uint64_t ns) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Rounds to the nearest microsecond, halves up: 1499 gives 1 and 1500 gives 2. The test comes
    // first because adding 500 near the top of the range would wrap to a tiny value.
    return ns > kMax - 500 ? kMax / 1000 : (ns + 500) / 1000;
}

void OverlayPerfCounters::reset() {
    for (PerfCounter* counter : {&overlay_state_ns, &frame_build_ns, &dispatch_ns, &frame_bytes}) {
        counter->average_.store(0, std::memory_order_relaxed);
        counter->maximum_.store(0, std::memory_order_relaxed);
        counter->count_.store(0, std::memory_order_relaxed);
    }
    for (auto* word : {&delivered_frames, &replaced_presentations, &over_cap_documents, &failed_handovers}) {
        word->store(0, std::memory_order_relaxed);
    }
    // Raised last and with release order, so a thread that reads the new generation with acquire
    // order also sees the zeroes stored above, or newer values.
    reset_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace zv::overlays
