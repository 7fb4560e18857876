#pragma once

// The live publisher: turns the worker's state into one immutable
// `LiveStatusDto` that any thread reads without waiting on the worker, and
// keeps it honest between publications by lease cuts (a reader asking later
// than the status was published sees the freshness leases that ran out as
// expired). It counts why the status changed and logs a summary each minute.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/wake_signal.hpp"
#include "live/frame.hpp"
#include "live/worker.hpp"

namespace zv::live {

inline constexpr std::uint32_t kLiveStatusSchemaVersion = 3;

struct LiveQuality {
    std::optional<std::uint64_t> missed_ticks;
    SessionCounters counters;
    bool continuity_unknown = true;
    GuardState coherence = GuardState::unknown;

    bool operator==(const LiveQuality&) const = default;
};

struct LiveSession {
    SimulatorKind sim = SimulatorKind::iracing;
    SessionKind kind;
    SessionKey source_session_key;
    SessionIdentityDto identity;
    AdapterDto adapter;
    std::optional<std::string> car;
    std::optional<std::string> track;
    std::optional<std::string> track_config;  // the key is left out when absent
    std::uint64_t metadata_revision = 0;

    bool operator==(const LiveSession&) const = default;
};

// The session record as the front end and the strategy digest read it ("trackConfig" left out when absent).
core::Json live_session_json(const LiveSession& session);

enum class LapCoverageKind : std::uint8_t { complete = 0, partial = 1, indeterminate = 2 };

struct LastLapStatus {
    std::uint64_t generation = 0;
    std::uint32_t ordinal = 0;
    std::optional<std::uint32_t> lap_number;
    ClockReading duration;
    LapCoverageKind coverage = LapCoverageKind::indeterminate;
    std::uint32_t samples = 0;
    std::optional<std::uint64_t> missed_ticks;
    Validity sim_validity = Validity::unknown;
    PitObservation pit;
    std::vector<std::uint8_t> limitations;  // lap flag indices

    bool operator==(const LastLapStatus&) const = default;
};

enum class LeaseState : std::uint8_t { tracked = 0, untracked = 1, no_lease = 2 };

struct FreshnessLease {
    LeaseState state = LeaseState::no_lease;
    bool expired = false;
    std::uint8_t budget = 0;      // bit 0: the age is measured from a stamp
    std::uint8_t continuity = 0;  // bit 0: the part's continuity broke
    std::uint64_t age_ms = 0;
    std::uint64_t budget_ms = 0;

    bool operator==(const FreshnessLease&) const = default;
};

struct LiveFreshness {
    FreshnessLease telemetry;
    FreshnessLease scoring;
    FreshnessLease metadata;

    bool operator==(const LiveFreshness&) const = default;
};

// 3 available; else unavailable: 0 not published, 1 not implemented, 2 no source.
enum class LiveCapability : std::uint8_t { not_published = 0, not_implemented = 1, no_source = 2, available = 3 };

struct LiveCapabilities {
    LiveCapability speed = LiveCapability::no_source;
    LiveCapability gear = LiveCapability::no_source;
    LiveCapability pedals = LiveCapability::no_source;
    LiveCapability lap_position = LiveCapability::no_source;
    LiveCapability lap_summary = LiveCapability::no_source;
    LiveCapability relative = LiveCapability::no_source;
    LiveCapability fuel = LiveCapability::no_source;
    LiveCapability energy = LiveCapability::no_source;

    bool operator==(const LiveCapabilities&) const = default;
};

enum class ChannelStatus : std::uint8_t { measured, derived, stale, absent };

// One channel as the front end sees it. `value` holds the f32, u32, gear or
// f64 value widened; a stale value remembers whether it was derived.
struct LiveChannelValue {
    ChannelStatus status = ChannelStatus::absent;
    double value = 0.0;
    bool derived_origin = false;
    ChannelIssue reason = ChannelIssue::not_published;

    bool operator==(const LiveChannelValue&) const = default;
};

// One freshness lease: {"availability": "unavailable"} unless tracked.
core::Json live_freshness_json(const FreshnessLease& lease);

// One channel with its value already written (a number, null, a gear, a boolean).
core::Json live_channel_json(const LiveChannelValue& channel, core::Json value);

// A channel as the front end sees it: absent with its issue unless usable,
// stale when `stale`, derived or measured by the check's state.
LiveChannelValue channel_of(ChannelCheck check, double value, bool stale);
LiveChannelValue f32_channel(ChannelCheck check, bool stale);

struct LiveChannels {
    LiveChannelValue speed_mps;
    LiveChannelValue gear;  // value: -1 reverse, 0 neutral, n forward
    LiveChannelValue brake_ratio;
    LiveChannelValue throttle_ratio;
    LiveChannelValue lap;
    LiveChannelValue lap_dist_fraction;
    LiveChannelValue session_time_s;
    LiveChannelValue fuel_litres;
    LiveChannelValue fuel_capacity_litres;
    LiveChannelValue virtual_energy_ratio;
    // The track and weather readings of the frame, where its simulator publishes them.
    LiveChannelValue air_temp_c;
    LiveChannelValue track_temp_c;
    LiveChannelValue track_wetness;  // the level, 0 to 255

    bool operator==(const LiveChannels&) const = default;
};

// A frame's basic channels as the status shows them; every usable one stale when `stale`.
LiveChannels channels_of(const LiveFrame& frame, bool stale);

struct LiveStatusDto {
    LiveQuality quality;
    std::optional<LiveSession> session;
    std::optional<LastLapStatus> last_lap;
    LiveState state;
    std::optional<LiveFreshness> freshness;
    LiveCapabilities capabilities;
    std::optional<LiveChannels> channels;
    std::uint64_t generation = 0;
    std::uint64_t revision = 0;
    std::uint64_t context_revision = 0;
    std::uint32_t schema_version = kLiveStatusSchemaVersion;
    SimulatorKind selected_source = SimulatorKind::iracing;
    bool source_changed = false;

    bool operator==(const LiveStatusDto&) const = default;
};

using SharedStatus = std::shared_ptr<const LiveStatusDto>;

// The status read at some instant, with the publication counter's value then.
struct LeaseCut {
    SharedStatus status;
    std::uint64_t publication_count = 0;
};

// What a stored status was built from; a change forces a new store even when
// the status key is unchanged.
struct DeliveryKey {
    bool has_frame = false;
    std::uint64_t metadata_revision = 0;
    LiveState state;
    bool holds_lap = false;
    std::optional<std::uint32_t> lap_ordinal;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;

    bool operator==(const DeliveryKey&) const = default;
};

// The parts of a status whose change is worth a reason in the log.
struct StatusKey {
    LiveState state;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint8_t continuity = 2;  // 0 known, 1 unknown, 2 no frame
    std::uint8_t coherence = 3;   // GuardState, 3 no frame
    std::uint8_t qualification = 3;
    std::uint8_t clock_ambiguous = 0;
    std::uint8_t scoring_continuity = 0xFF;
    std::uint8_t scoring_fresh = 2;  // 1 fresh, 0 old, 2 no stamp
    std::uint8_t metadata_fresh = 2;
    std::array<std::uint8_t, 2> driving{2, 2};  // on track, on pit road: 0, 1 or 2 unknown
    std::uint64_t gaps = 0;
    std::uint64_t resets = 0;
    std::uint64_t incoherent_reads = 0;
    std::uint64_t sink_dropped_frames = 0;
    std::uint64_t sink_disconnects = 0;
    std::uint64_t fuel_increases = 0;

    bool operator==(const StatusKey&) const = default;
};

// Reasons counted since the window opened, in the order they first appeared.
struct ReasonWindow {
    std::uint64_t opened_us = 0;
    std::vector<std::pair<std::string, std::uint32_t>> counts;
};

void bump_reason_counter(std::optional<ReasonWindow>& window, std::string_view reason, std::uint64_t now_us);

class LivePublisher {
public:
    // Starts inactive with the disabled status of iRacing.
    LivePublisher();

    SharedStatus load_published_status() const;
    // Counts publications and lease events; readers watch it to learn of news.
    std::uint64_t publication_count() const { return publication_counter_.load(std::memory_order_acquire); }
    // Notified with every count and every status stored, so that a reader
    // with nothing to do until the status moves can sleep until it does.
    // Set before the first reader waits; the signal may be shared with
    // other news that reader waits for.
    void notify_publications(std::shared_ptr<core::WakeSignal> signal);

    void publish_disabled_status(SimulatorKind selected_source, std::uint64_t generation_value, bool source_changed);
    // Only for the running generation: the blank status, keeping the selected
    // source, source-changed flag and context revision of the current one.
    void publish_inactive_status(std::uint64_t generation, std::uint64_t generation_value);
    // A worker starts: a new publisher generation, active, nothing remembered.
    std::uint64_t begin_generation();
    std::uint64_t generation() const;
    bool active() const;

    void publish_live_snapshot(std::uint64_t generation, std::uint64_t now_us, const LiveWorkerState& worker);
    // Runs `step` under the publisher's lock only while the publisher is
    // active with `generation`, so a stopped run hands nothing on; false when
    // it did not run. `step` must not call back into the publisher.
    bool run_for_generation(std::uint64_t generation, const std::function<void()>& step);
    LeaseCut compute_live_lease_cuts(std::uint64_t now_us);

    // The reasons counted in the open window (for tests and diagnostics).
    std::optional<ReasonWindow> reason_window() const;

private:
    void count_publication();
    void store(LiveStatusDto status);
    void publish_blank(SimulatorKind selected_source, std::uint64_t generation_value, bool source_changed,
                       std::uint64_t context_revision);

    // The last lease cut with what it was cut from; a null `aged` is a status
    // that did not age.
    struct AgedCut {
        SharedStatus from;
        std::optional<std::uint64_t> published_us;
        std::uint64_t elapsed_ms = 0;
        SharedStatus aged;
        std::uint8_t bits = 0;
    };

    mutable std::mutex mutex_;
    std::optional<AgedCut> last_cut_;
    std::optional<std::uint64_t> last_publication_us_;
    std::optional<ReasonWindow> reason_window_;
    std::optional<DeliveryKey> last_delivery_key_;
    std::optional<StatusKey> last_status_key_;
    std::uint64_t revision_ = 0;
    std::uint64_t generation_ = 0;
    bool active_ = false;
    std::uint8_t expired_bits_ = 0;
    std::atomic<SharedStatus> cell_;
    std::atomic<std::uint64_t> publication_counter_{1};
    // Under `mutex_`, as every count and store is.
    std::shared_ptr<core::WakeSignal> publications_;
    std::uint64_t heartbeat_us_ = 100'000;
};

// The status as the worker state shows it at `now_us` (what a store writes).
LiveStatusDto build_live_status(const LiveWorkerState& worker, std::uint64_t now_us, std::uint64_t revision);

}  // namespace zv::live
