#pragma once

// The live worker's state and frame acceptance. Every frame a source delivers
// passes `accept_live_frame` on the live-observer thread before anybody sees
// it: wrong-simulator and non-canonical frames are refused, the tick step is
// classified, the session counters and the validity tokens are kept, the lap
// tracker advances, and the frame becomes the current one. Only that thread
// touches the state; the tokens' alive flags are what other threads read.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "live/demand_generation.hpp"
#include "live/frame.hpp"
#include "live/gates.hpp"
#include "live/lap_tracker.hpp"
#include "live/observation.hpp"

namespace zv::live {

using TokenHandle = std::shared_ptr<ValidityToken>;

// Clears the token's flag and lets it go; a null token is left alone.
void invalidate_token(TokenHandle& token);

// The motion state reading of the frame that opened the window, kept while
// frames follow it closely.
struct TristateWindow {
    std::uint8_t reading = 2;
    AdapterKind adapter_kind = AdapterKind::none;
    SessionKey session_key;
    std::uint64_t context_id = 0;
    std::int64_t opening_tick = 0;
    std::int64_t last_tick = 0;
    std::optional<double> opening_session_time;
    std::optional<double> last_session_time;
    std::uint64_t opening_stamp_us = 0;
    std::uint64_t last_stamp_us = 0;
    bool above_first_context = false;
    bool fresh_start = false;
    bool advanced = false;
    TokenHandle token;
};

struct LapResult {
    std::optional<std::int32_t> start_lap_number;
    std::optional<std::int32_t> lap_number;
    std::uint32_t time_ms = 0;
    std::uint32_t ordinal = 0;  // the lap record it came from
    TokenHandle token;
};

struct PendingWindow {
    std::optional<TimingView> view;
    bool started = false;
    std::int64_t tick = 0;
    double session_time = 0.0;
    std::optional<DueItem> due;
    TokenHandle due_token;
    std::optional<LapResult> last_lap;
};

struct CapabilityHolds {
    // Shared with the per-car blocks it was written into: a frame whose view
    // is the same as the last one's takes the same record, not a copy.
    std::shared_ptr<const CapabilityView> view;
    bool started = false;
    std::int64_t tick = 0;
    double session_time = 0.0;
    std::uint64_t stamp_us = 0;
    std::array<TokenHandle, kCapabilityEntries> tokens{};
};

// The last line crossing seen in a continuous run.
struct CrossingHold {
    std::uint64_t context_id = 0;
    std::uint64_t stamp_us = 0;
    double frame_clock = 0.0;
    double crossing_clock = 0.0;
    std::uint32_t records_built = 0;
    std::uint32_t restarts = 0;
    std::uint32_t laps_completed = 0;
    Tri armed = Tri::unknown;
    TokenHandle token;
};

struct CrossingRun {
    bool started = false;
    std::uint32_t restarts_at_start = 0;
    Tri armed = Tri::unknown;
    std::int64_t last_tick = 0;
    double last_clock = 0.0;
};

struct TimingWindow {
    TimingRecord record;
    std::uint64_t armed_changes = 0;
    std::uint64_t result_changes = 0;
    bool advanced = false;
    TokenHandle token;
};

// The counters of one context, published under "quality"; a context reset zeroes them.
struct SessionCounters {
    std::uint64_t frames_accepted = 0;
    std::uint64_t duplicate_ticks = 0;
    std::uint64_t gaps = 0;
    std::uint64_t resets = 0;
    std::uint64_t incoherent_reads = 0;
    std::uint64_t sink_dropped_frames = 0;
    std::uint64_t sink_disconnects = 0;

    bool operator==(const SessionCounters&) const = default;
};

enum class LiveStateKind : std::uint8_t {
    disabled = 0,
    waiting_for_simulator = 1,
    waiting_for_session = 2,
    active = 3,
    stale = 4,
    error = 5,
};

struct LiveState {
    LiveStateKind kind = LiveStateKind::disabled;
    std::string code;  // the refusal or source error text of `error`

    bool operator==(const LiveState&) const = default;
};

inline constexpr std::string_view kRefusalSourceMismatch = "source_mismatch";
inline constexpr std::string_view kRefusalNoncanonicalIdentity = "noncanonical_identity";

struct LiveWorkerState {
    std::optional<std::uint64_t> first_context_id;
    std::optional<std::uint64_t> highest_context_id;
    std::optional<TristateWindow> tristate_window;
    std::optional<std::uint64_t> metadata_stamp;
    std::optional<std::uint64_t> missed_ticks;
    SessionCounters counters;
    LapTracker lap_tracker = new_lap_tracker(0, std::nullopt);
    std::shared_ptr<const CarRoster> roster;
    PendingWindow pending_window;
    CapabilityHolds capability_holds;
    std::optional<CrossingHold> crossing_hold;
    CrossingRun crossing_run;
    std::optional<TimingWindow> timing_window;
    std::optional<StepKey> last_step_key;
    std::chrono::microseconds stale_after{500'000};
    std::chrono::microseconds idle_period{250'000};
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    SharedFrame current_frame;
    std::optional<std::string> status_text;
    std::uint64_t fuel_increases = 0;
    std::optional<SourceSessionKey> last_source_session_key;
    SimulatorKind selected_source = SimulatorKind::iracing;
    bool source_changed = false;
    bool frame_accepted_now = false;
    bool simulator_present = false;
    bool clock_ambiguous = false;

    // Whether this run's start was fresh (a generation never started for the
    // simulator); a tri-state window's token is alive only after a fresh start.
    bool fresh_start = false;
    std::shared_ptr<DemandGenerations> demand;
};

LiveWorkerState new_worker_state(SimulatorKind selected_source, bool source_changed, bool fresh_start,
                                 std::shared_ptr<DemandGenerations> demand);

// Takes ownership of the frame: it becomes the current frame or is discarded.
void accept_live_frame(LiveWorkerState& worker, LiveFrame frame);

// A new context: a new demand generation, the session counters back to zero,
// every derived window and token dropped, the lap tracker restarted with
// `reason` as its start kind (4 session changed, 5 context changed).
void reset_worker_context(LiveWorkerState& worker, std::uint8_t reason);

// Drops the pending record, the timing window, the crossing hold and the
// capability holds and invalidates every token, the tri-state window's too.
void reset_worker_windows(LiveWorkerState& worker);

LiveState live_state_of_worker(const LiveWorkerState& worker, std::uint64_t now_us);

}  // namespace zv::live
