/*
 * Turns the worker's state into immutable status objects and hands them to readers through an
 * atomic cell. A snapshot is stored when its status key or delivery key changed, or when a shown
 * frame's heartbeat is due; between stores, readers ask for a lease cut, which ages a copy of the
 * stored status to their own time. The mutex guards the generation, the keys, the expired-lease
 * bits and the reason window that all these paths share. A generation must be begun before
 * snapshots count, and a blank status ends it.
 */
#include "live/publisher.hpp"

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "live/counters.hpp"
#include "live/frame_json.hpp"
#include "live/frame_readings.hpp"

namespace zv::live {

namespace {

using core::log::logger;

// One minute in microseconds. The window is checked only when a snapshot arrives, so it is logged
// by the first snapshot at or after that age.
constexpr std::uint64_t kReasonWindowUs = 60'000'000;

// Whole milliseconds, rounded up; an instant before the stamp is age 0.
std::uint64_t age_ms(std::uint64_t now_us, std::uint64_t stamp_us) {
    if (now_us <= stamp_us) return 0;
    const std::uint64_t us = now_us - stamp_us;
    // Testing the remainder rounds up without adding 999 first, which could overflow: 1,001 us
    // gives 2 ms, 2,000 us gives 2 ms.
    return us / 1000 + (us % 1000 != 0 ? 1 : 0);
}

// The states in which channels and capabilities are filled in and the heartbeat keeps storing.
bool shows_frame(const LiveState& state) {
    return state.kind == LiveStateKind::active || state.kind == LiveStateKind::stale;
}

FreshnessLease tracked_lease(std::uint64_t now_us, std::uint64_t stamp_us, std::uint64_t budget_ms, bool broke) {
    FreshnessLease lease;
    lease.state = LeaseState::tracked;
    lease.age_ms = age_ms(now_us, stamp_us);
    lease.budget_ms = budget_ms;
    // An age equal to the budget is still in time. As ages round up, a budget of 250 ms expires at
    // 250,001 us, which counts as 251 ms.
    lease.expired = budget_ms < lease.age_ms;
    lease.budget = 1;
    lease.continuity = broke ? 1 : 0;
    return lease;
}

// For a reading without a stamp: the budget is kept, but there is no age, so the lease can never
// expire and age_status passes over it.
FreshnessLease untracked_lease(std::uint64_t budget_ms) {
    FreshnessLease lease;
    lease.state = LeaseState::untracked;
    lease.budget_ms = budget_ms;
    return lease;
}

LiveCapability capability_of(bool usable) {
    return usable ? LiveCapability::available : LiveCapability::not_published;
}

// A lap number shown as a count: negative numbers are out of its range.
LiveChannelValue lap_channel(ChannelCheck check, bool stale) {
    // The check is replaced by an invalid one that keeps the raw bits, so channel_of returns an
    // absent channel with the out-of-range reason and never uses the 0.0.
    if (check.is_usable() && check.i32() < 0) {
        return channel_of(ChannelCheck::invalid(ChannelIssue::out_of_range, check.bits()), 0.0, stale);
    }
    return channel_of(check, check.i32(), stale);
}

// A wetness level beyond a byte is out of its range.
LiveChannelValue wetness_channel(ChannelCheck check, bool stale) {
    if (check.is_usable() && !track_wetness_level(check)) {
        return channel_of(ChannelCheck::invalid(ChannelIssue::out_of_range, check.bits()), 0.0, stale);
    }
    return channel_of(check, check.i32(), stale);
}

}  // namespace

// The stale flag touches usable channels only; an unusable one stays absent with its reason. For
// the session time, session_time_check decides whether it is shown while the value comes from
// frame_clock.
LiveChannels channels_of(const LiveFrame& f, bool stale) {
    return LiveChannels{
        .speed_mps = f32_channel(f.speed, stale),
        .gear = channel_of(f.gear, f.gear.i32(), stale),
        .brake_ratio = f32_channel(f.brake_ratio, stale),
        .throttle_ratio = f32_channel(f.throttle_ratio, stale),
        .lap = lap_channel(f.lap_number, stale),
        .lap_dist_fraction = f32_channel(f.lap_fraction, stale),
        .session_time_s = channel_of(f.session_time_check, f.frame_clock, stale),
        .fuel_litres = f32_channel(f.fuel_amount, stale),
        .fuel_capacity_litres = f32_channel(f.fuel_capacity, stale),
        .virtual_energy_ratio = f32_channel(f.virtual_energy_ratio, stale),
        .air_temp_c = f32_channel(readings_of(f).air_temp_c, stale),
        .track_temp_c = f32_channel(readings_of(f).track_temp_c, stale),
        .track_wetness = wetness_channel(readings_of(f).track_wetness, stale),
    };
}

namespace {

// The list is kept by hand: a channel missing from it would still read as measured or derived in a
// status aged past its telemetry budget.
void make_channels_stale(LiveChannels& channels) {
    for (LiveChannelValue* value :
         {&channels.speed_mps, &channels.gear, &channels.brake_ratio, &channels.throttle_ratio, &channels.lap,
          &channels.lap_dist_fraction, &channels.session_time_s, &channels.fuel_litres,
          &channels.fuel_capacity_litres, &channels.virtual_energy_ratio, &channels.air_temp_c, &channels.track_temp_c,
          &channels.track_wetness}) {
        // derived_origin is left alone, so the JSON of a stale channel can still name where its
        // value came from.
        if (value->status != ChannelStatus::absent) value->status = ChannelStatus::stale;
    }
}

// Pedals and lap position each need both of their channels; one usable half is reported as not
// published.
LiveCapabilities capabilities_of(const LiveFrame& f) {
    return LiveCapabilities{
        .speed = capability_of(f.speed.is_usable()),
        .gear = capability_of(f.gear.is_usable()),
        .pedals = capability_of(f.brake_ratio.is_usable() && f.throttle_ratio.is_usable()),
        .lap_position = capability_of(f.lap_number.is_usable() && f.lap_fraction.is_usable()),
        .lap_summary = capability_of(f.last_lap_time.is_usable()),
        .relative = capability_of(f.scoring_block != nullptr),
        .fuel = capability_of(f.fuel_amount.is_usable()),
        .energy = capability_of(f.virtual_energy_ratio.is_usable()),
    };
}

LiveSession session_of(const LiveFrame& f) {
    // Stands in for a frame without an identity, so the session carries four unknown parts.
    const SessionIdentityDto nothing{IdentityPart::unknown({}), IdentityPart::unknown({}), IdentityPart::unknown({}),
                                     IdentityPart::unknown({})};
    return LiveSession{
        .sim = f.simulator(),
        .kind = f.session_kind,
        .source_session_key = SessionKey{f.session_unique_id, f.session_num},
        .identity = f.identity.value_or(nothing),
        .adapter = f.adapter,
        .car = f.car_name,
        .track = f.track_name,
        .track_config = f.track_config,
        .metadata_revision = f.metadata_revision,
    };
}

LastLapStatus last_lap_of(const LapRecord& lap, std::uint64_t generation) {
    LastLapStatus out;
    out.generation = generation;
    out.ordinal = lap.ordinal;
    // A negative start number is left out, since the cast to unsigned would turn -1 into
    // 4,294,967,295.
    if (lap.start_lap_number && *lap.start_lap_number >= 0) {
        out.lap_number = static_cast<std::uint32_t>(*lap.start_lap_number);
    }
    switch (lap.origin) {
        case LapTimeOrigin::native: out.duration = ClockReading{ClockOrigin::native, lap.seconds.value_or(0.0)}; break;
        case LapTimeOrigin::derived: out.duration = ClockReading{ClockOrigin::derived, lap.seconds.value_or(0.0)}; break;
        case LapTimeOrigin::unavailable: out.duration = ClockReading{}; break;
    }
    out.coverage = lap.partial ? LapCoverageKind::partial : LapCoverageKind::complete;
    // Clamped before narrowing: 4,294,967,296 frames become 4,294,967,295, where a plain cast
    // would give 0.
    out.samples = static_cast<std::uint32_t>(std::min<std::uint64_t>(lap.frames, 0xFFFFFFFFu));
    out.missed_ticks = lap.missed_ticks;
    out.pit = lap.pit;
    out.limitations = lap.flags;
    return out;
}

// Yields 1 for true, 0 for false and 2 for unknown, so a signal going from unknown to false still
// changes the status key.
std::uint8_t tri(SignalTag tag, bool value) {
    if (tag != SignalTag::valid) return 2;
    return value ? 1 : 0;
}

// 1 fresh, 0 older than the stale-after, 2 no stamp.
std::uint8_t freshness_of(const std::optional<std::uint64_t>& stamp, std::uint64_t now_us, std::uint64_t stale_us) {
    if (!stamp) return 2;
    // The first comparison keeps the unsigned subtraction from wrapping; a stamp ahead of now
    // counts as fresh. With a limit of 250,000 us, an age of exactly 250,000 is still fresh.
    return now_us > *stamp && now_us - *stamp > stale_us ? 0 : 1;
}

// Gathers what counts as a change of meaning. Channel values and ages are left out on purpose of
// the key: a new speed alone does not alter it and reaches readers with the next store.
StatusKey status_key_of(const LiveWorkerState& worker, std::uint64_t now_us) {
    StatusKey key;
    key.state = live_state_of_worker(worker, now_us);
    key.generation = worker.generation;
    key.context_revision = worker.context_revision;
    const auto stale_us = static_cast<std::uint64_t>(worker.stale_after.count());
    // Without a frame these parts keep their defaults, so gaining or losing one can show up as
    // several changed parts at once.
    if (const SharedFrame& f = worker.current_frame) {
        key.continuity = f->continuity_unknown ? 1 : 0;
        key.coherence = static_cast<std::uint8_t>(f->coherence);
        key.qualification = static_cast<std::uint8_t>(f->adapter.qualification);
        key.scoring_continuity = f->scoring_continuity;
        key.driving = {tri(f->on_track_tag, f->on_track), tri(f->pit_road_tag, f->on_pit_road)};
        key.scoring_fresh = freshness_of(f->scoring_stamp_us, now_us, stale_us);
    }
    key.clock_ambiguous = worker.clock_ambiguous ? 1 : 0;
    key.metadata_fresh = freshness_of(worker.metadata_stamp, now_us, stale_us);
    key.gaps = worker.counters.gaps;
    key.resets = worker.counters.resets;
    key.incoherent_reads = worker.counters.incoherent_reads;
    key.sink_dropped_frames = worker.counters.sink_dropped_frames;
    key.sink_disconnects = worker.counters.sink_disconnects;
    key.fuel_increases = worker.fuel_increases;
    return key;
}

// The names feed the reason counters, so a differing field that has no line here would go
// uncounted in the log.
std::vector<std::string_view> changed_parts(const StatusKey& a, const StatusKey& b) {
    std::vector<std::string_view> names;
    const auto note = [&](bool changed, std::string_view name) {
        if (changed) names.push_back(name);
    };
    note(a.generation != b.generation, "generation");
    note(a.context_revision != b.context_revision, "contextRevision");
    note(a.state != b.state, "state");
    note(a.continuity != b.continuity, "continuity");
    note(a.coherence != b.coherence, "coherence");
    note(a.qualification != b.qualification, "qualification");
    note(a.clock_ambiguous != b.clock_ambiguous, "clockAmbiguous");
    note(a.scoring_continuity != b.scoring_continuity, "scoringContinuity");
    note(a.scoring_fresh != b.scoring_fresh, "scoringFresh");
    note(a.metadata_fresh != b.metadata_fresh, "metadataFresh");
    note(a.driving != b.driving, "driving");
    note(a.gaps != b.gaps, "gaps");
    note(a.resets != b.resets, "resets");
    note(a.incoherent_reads != b.incoherent_reads, "incoherentReads");
    note(a.sink_dropped_frames != b.sink_dropped_frames, "sinkDroppedFrames");
    note(a.sink_disconnects != b.sink_disconnects, "sinkDisconnects");
    note(a.fuel_increases != b.fuel_increases, "fuelIncreases");
    return names;
}

// The second trigger for a store. A new metadata revision or a newly closed lap must reach readers
// without waiting for the heartbeat, yet is not counted as a change of meaning.
DeliveryKey delivery_key_of(const LiveWorkerState& worker, const LiveState& state) {
    DeliveryKey key;
    key.has_frame = worker.current_frame != nullptr;
    key.metadata_revision = worker.current_frame ? worker.current_frame->metadata_revision : 0;
    key.state = state;
    const bool lap_shown = state.kind == LiveStateKind::active || state.kind == LiveStateKind::stale ||
                           state.kind == LiveStateKind::error;
    // The ordinal enters the key only while the state allows a lap, so a lap closing in another
    // state causes no store by itself.
    if (lap_shown && worker.lap_tracker.last_closed) {
        key.holds_lap = true;
        key.lap_ordinal = worker.lap_tracker.last_closed->ordinal;
    }
    key.generation = worker.generation;
    key.context_revision = worker.context_revision;
    return key;
}

// Writes the counts as one string, such as "first=1 gaps=3", with the window length cut to whole
// seconds. The caller must make sure that now_us is not before opened_us, or the subtraction
// wraps.
void log_reason_window(const ReasonWindow& window, std::uint64_t now_us) {
    std::string cuts;
    for (const auto& [name, count] : window.counts) {
        if (!cuts.empty()) cuts += ' ';
        cuts += name + "=" + std::to_string(count);
    }
    core::log::event(logger<"live::publisher">(), core::log::Level::info, "live semantic lease cuts",
                     {{"cuts", cuts}, {"window_s", (now_us - window.opened_us) / 1'000'000}});
}

}  // namespace

core::Json live_freshness_json(const FreshnessLease& lease) {
    // Both untracked leases and missing ones end here, so a reader never gets an age that was not
    // measured from a stamp.
    if (lease.state != LeaseState::tracked) return core::Json{{"availability", "unavailable"}};
    return core::Json{{"availability", "observed"},
                      {"ageMs", lease.age_ms},
                      {"staleAfterMs", lease.budget_ms},
                      {"stale", lease.expired},
                      {"budget", (lease.budget & 1u) != 0 ? "measured" : "provisional"},
                      {"nativeContinuity", serialize_known((lease.continuity & 1u) != 0)}};
}

// The caller supplies the value already as JSON, and channel.value is not read. An absent channel
// drops that value and gives the reason instead.
core::Json live_channel_json(const LiveChannelValue& channel, core::Json value) {
    switch (channel.status) {
        case ChannelStatus::measured: return core::Json{{"status", "measured"}, {"value", std::move(value)}};
        case ChannelStatus::derived: return core::Json{{"status", "derived"}, {"value", std::move(value)}};
        case ChannelStatus::stale:
            return core::Json{{"status", "stale"},
                              {"value", std::move(value)},
                              {"origin", channel.derived_origin ? "derived" : "measured"}};
        case ChannelStatus::absent: break;
    }
    return core::Json{{"status", "absent"}, {"reason", channel_issue_text(channel.reason)}};
}

core::Json live_session_json(const LiveSession& s) {
    core::Json out{{"sim", serialize_simulator_kind(s.sim)},
                   {"kind", serialize_session_kind(s.kind)},
                   {"sourceSessionKey", serialize_session_key(s.source_session_key)},
                   {"identity", serialize_session_identity(s.identity)},
                   {"adapter", serialize_adapter(s.adapter)},
                   {"car", core::optional_json(s.car)},
                   {"track", core::optional_json(s.track)}};
    // The key is omitted when there is no configuration, whereas car and track are written every
    // time.
    if (s.track_config) out["trackConfig"] = *s.track_config;
    out["metadataRevision"] = s.metadata_revision;
    return out;
}

// Builds a channel from its check and value. For an unusable check the value is dropped, so no
// reader can mistake it for a reading.
LiveChannelValue channel_of(ChannelCheck check, double value, bool stale) {
    LiveChannelValue out;
    if (!check.is_usable()) {
        out.status = ChannelStatus::absent;
        out.reason = check.issue();
        return out;
    }
    const bool derived = check.state() == ChannelState::derived;
    out.value = value;
    out.derived_origin = derived;
    // Stale wins over derived, which is why derived_origin is recorded separately just above.
    out.status = stale ? ChannelStatus::stale : derived ? ChannelStatus::derived : ChannelStatus::measured;
    return out;
}

LiveChannelValue f32_channel(ChannelCheck check, bool stale) { return channel_of(check, check.f32(), stale); }

// The window opens with the first reason counted, not on a fixed schedule. Names stay in order of
// first appearance, and the linear search suits the short list.
void bump_reason_counter(std::optional<ReasonWindow>& window, std::string_view reason, std::uint64_t now_us) {
    if (!window) window = ReasonWindow{now_us, {}};
    for (auto& [name, count] : window->counts) {
        if (name == reason) {
            // Stops at the maximum, so a full counter does not wrap to 0.
            if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
            return;
        }
    }
    window->counts.emplace_back(std::string(reason), 1);
}

// Builds the whole status for one instant. Session and freshness are filled whenever a frame
// exists, even in a state that does not show it; channels and capabilities need a state that does.
LiveStatusDto build_live_status(const LiveWorkerState& worker, std::uint64_t now_us, std::uint64_t revision) {
    LiveStatusDto status;
    status.state = live_state_of_worker(worker, now_us);
    const bool shown = shows_frame(status.state);
    const LiveFrame* frame = worker.current_frame.get();

    LiveQuality& q = status.quality;
    q.counters = worker.counters;
    if (frame != nullptr) {
        q.continuity_unknown = frame->continuity_unknown;
        q.coherence = frame->coherence;
        // With unknown continuity a count of missed ticks would mean nothing, so the field keeps
        // its default.
        if (!frame->continuity_unknown) q.missed_ticks = worker.missed_ticks;

        status.session = session_of(*frame);
        // The stale-after is in microseconds and the leases count milliseconds: 250,000 becomes
        // 250.
        const auto budget = static_cast<std::uint64_t>(worker.stale_after.count()) / 1000;
        LiveFreshness freshness{
            .telemetry = tracked_lease(now_us, frame->published_stamp_us, budget, frame->continuity_unknown),
            .scoring = frame->scoring_stamp_us
                           ? tracked_lease(now_us, *frame->scoring_stamp_us, budget, frame->scoring_continuity != 0)
                           : untracked_lease(budget),
            .metadata = worker.metadata_stamp ? tracked_lease(now_us, *worker.metadata_stamp, budget, false)
                                              : untracked_lease(budget),
        };
        status.freshness = freshness;
        if (shown) {
            status.capabilities = capabilities_of(*frame);
            status.channels = channels_of(*frame, status.state.kind == LiveStateKind::stale);
        }
    }
    // Depends on the state and the tracker only; the lap comes from the worker, not from the
    // current frame.
    if (shown && worker.lap_tracker.last_closed) {
        status.last_lap = last_lap_of(*worker.lap_tracker.last_closed, worker.generation);
    }
    status.generation = worker.generation;
    status.revision = revision;
    status.context_revision = worker.context_revision;
    status.selected_source = worker.selected_source;
    status.source_changed = worker.source_changed;
    return status;
}

// Stores a blank status at once, because publish_inactive_status and compute_live_lease_cuts
// dereference the stored pointer without a null check.
LivePublisher::LivePublisher() { publish_disabled_status(SimulatorKind::iracing, 0, false); }

// Takes no lock. The acquire pairs with the release in store(), so a reader sees the status fully
// built.
SharedStatus LivePublisher::load_published_status() const { return cell_.load(std::memory_order_acquire); }

void LivePublisher::notify_publications(std::shared_ptr<core::WakeSignal> signal) {
    // The signal is read under this same mutex when publications are counted or stored, so it
    // cannot be swapped halfway through a notification.
    const std::scoped_lock lock(mutex_);
    publications_ = std::move(signal);
}

// Call with mutex_ held. The counter also moves when no new status is stored, as when a generation
// begins or a lease expires in a cut.
void LivePublisher::count_publication() {
    saturating_increment(publication_counter_);
    if (publications_) publications_->notify();
}

void LivePublisher::store(LiveStatusDto status) {
    // Stored before the notification, so a woken reader finds the new status. The object is const
    // from here on; ageing works on copies.
    cell_.store(std::make_shared<const LiveStatusDto>(std::move(status)), std::memory_order_release);
    if (publications_) publications_->notify();
}

// Call with mutex_ held. Ends the active generation, so later snapshots are dropped until
// begin_generation, and forgets both keys, so the next accepted snapshot is stored as the first.
void LivePublisher::publish_blank(SimulatorKind selected_source, std::uint64_t generation_value, bool source_changed,
                                  std::uint64_t context_revision) {
    active_ = false;
    count_publication();
    last_status_key_.reset();
    last_delivery_key_.reset();
    expired_bits_ = 0;
    // The revision carries on across blanks and generations, and stops at its maximum.
    revision_ = saturating_add(revision_, 1);
    LiveStatusDto blank;
    blank.generation = generation_value;
    blank.revision = revision_;
    blank.context_revision = context_revision;
    blank.selected_source = selected_source;
    blank.source_changed = source_changed;
    store(std::move(blank));
    // With no publication time the blank status is never aged; readers get the stored object
    // itself.
    last_publication_us_.reset();
}

void LivePublisher::publish_disabled_status(SimulatorKind selected_source, std::uint64_t generation_value,
                                            bool source_changed) {
    const std::scoped_lock lock(mutex_);
    publish_blank(selected_source, generation_value, source_changed, 0);
}

// The first number is checked against the publisher's own generation, and the second is only
// written into the status. A worker that stops late thus cannot blank its successor's status.
void LivePublisher::publish_inactive_status(std::uint64_t generation, std::uint64_t generation_value) {
    const std::scoped_lock lock(mutex_);
    if (!active_ || generation != generation_) return;
    // Read before the blank replaces it, to carry over the source and context revision.
    const SharedStatus current = load_published_status();
    publish_blank(current->selected_source, generation_value, current->source_changed, current->context_revision);
}

// Returns the number that snapshots must present from now on. The stored status is not replaced
// here: readers keep the previous one until the first snapshot.
std::uint64_t LivePublisher::begin_generation() {
    const std::scoped_lock lock(mutex_);
    count_publication();
    last_status_key_.reset();
    last_delivery_key_.reset();
    generation_ = saturating_add(generation_, 1);
    active_ = true;
    expired_bits_ = 0;
    return generation_;
}

std::uint64_t LivePublisher::generation() const {
    const std::scoped_lock lock(mutex_);
    return generation_;
}

bool LivePublisher::active() const {
    const std::scoped_lock lock(mutex_);
    return active_;
}

std::optional<ReasonWindow> LivePublisher::reason_window() const {
    const std::scoped_lock lock(mutex_);
    return reason_window_;
}

// Entry point for the worker. It first settles whether the meaning changed and counts the reasons,
// then decides on a store, so a snapshot that only repeats the last one costs two key comparisons
// and no new status.
void LivePublisher::publish_live_snapshot(std::uint64_t generation, std::uint64_t now_us,
                                          const LiveWorkerState& worker) {
    const std::scoped_lock lock(mutex_);
    if (!active_ || generation != generation_) return;

    const StatusKey key = status_key_of(worker, now_us);
    const bool changed = !last_status_key_ || !(*last_status_key_ == key);
    if (changed) {
        count_publication();
        const std::vector<std::string_view> reasons =
            last_status_key_ ? changed_parts(*last_status_key_, key) : std::vector<std::string_view>{"first"};
        for (const std::string_view reason : reasons) bump_reason_counter(reason_window_, reason, now_us);
    }
    // The first comparison guards the subtraction when the clock reads earlier than the opening
    // time; the window then simply stays open.
    if (reason_window_ && now_us >= reason_window_->opened_us &&
        now_us - reason_window_->opened_us >= kReasonWindowUs) {
        log_reason_window(*reason_window_, now_us);
        reason_window_.reset();
    }
    last_status_key_ = key;

    const DeliveryKey delivery = delivery_key_of(worker, key.state);
    bool store_now = changed || !last_delivery_key_ || !(*last_delivery_key_ == delivery);
    if (!store_now && shows_frame(key.state)) {
        // Stores when nothing was stored yet, when the clock went back, or when the heartbeat
        // interval has passed. States that show no frame get no heartbeat and wait for a key to
        // change.
        store_now = !last_publication_us_ || now_us < *last_publication_us_ ||
                    now_us - *last_publication_us_ >= heartbeat_us_;
    }
    if (!store_now) return;

    // Readers were told of an expired lease, so the fresh status replacing it counts as a
    // publication too. Clearing the bits lets a later expiry be counted again.
    if (expired_bits_ != 0) count_publication();
    expired_bits_ = 0;
    revision_ = saturating_add(revision_, 1);
    store(build_live_status(worker, now_us, revision_));
    last_delivery_key_ = delivery;
    // Must be the same now_us the status was built with: age_status adds the time since this
    // instant to the ages stored then.
    last_publication_us_ = now_us;
}

// Runs the step with the mutex held, so no other thread can begin a generation or blank the status
// until it returns. A false result means the step did not run.
bool LivePublisher::run_for_generation(std::uint64_t generation, const std::function<void()>& step) {
    const std::scoped_lock lock(mutex_);
    if (!active_ || generation != generation_) return false;
    step();
    return true;
}

namespace {

// A status aged to now: the copy (none when nothing ages) and the leases that
// expired with this cut.
struct AgedStatus {
    std::optional<LiveStatusDto> copy;
    std::uint8_t bits = 0;
};

AgedStatus age_status(const LiveStatusDto& stored, std::optional<std::uint64_t> published_us, std::uint64_t now_us) {
    // A blank status has no publication time or freshness, and a cut at or before the publication
    // has nothing to add; both yield no copy.
    const bool ages = published_us && now_us > *published_us && stored.freshness &&
                      stored.freshness->telemetry.state != LeaseState::no_lease;
    if (!ages) return {};

    AgedStatus aged{stored, 0};
    LiveStatusDto& copy = *aged.copy;
    const std::uint64_t elapsed = age_ms(now_us, *published_us);
    LiveFreshness& freshness = *copy.freshness;
    for (FreshnessLease* lease : {&freshness.telemetry, &freshness.scoring, &freshness.metadata}) {
        if (lease->state != LeaseState::tracked) continue;
        // A lease stored at 40 ms and cut 30.2 ms later gains 31 and reads 71, so a budget of 70
        // has expired.
        lease->age_ms = saturating_add(lease->age_ms, elapsed);
        lease->expired = lease->expired || lease->budget_ms < lease->age_ms;
    }
    // Only the telemetry lease changes the state; expired scoring or metadata shows in its own
    // lease alone.
    if (copy.state.kind == LiveStateKind::active && freshness.telemetry.expired) {
        // What was decided from a frame that is now too old falls back to undecided.
        copy.state = LiveState{LiveStateKind::stale, {}};
        if (copy.channels) make_channels_stale(*copy.channels);
    }

    // The order fixes the bits: telemetry 1, scoring 2, metadata 4. The reason names in
    // compute_live_lease_cuts must keep the same order.
    const std::array<std::pair<const FreshnessLease*, const FreshnessLease*>, 3> pairs{{
        {&freshness.telemetry, &stored.freshness->telemetry},
        {&freshness.scoring, &stored.freshness->scoring},
        {&freshness.metadata, &stored.freshness->metadata},
    }};
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& [now, before] = pairs[i];
        // Marks only leases that ran out through ageing; one already expired when stored sets no
        // bit.
        if (now->state == LeaseState::tracked && now->expired && !before->expired &&
            before->state != LeaseState::untracked) {
            aged.bits |= static_cast<std::uint8_t>(1u << i);
        }
    }
    return aged;
}

}  // namespace

LeaseCut LivePublisher::compute_live_lease_cuts(std::uint64_t now_us) {
    // The status is copied and aged outside the lock, which the live-observer
    // takes every round: a reader preempted in the middle of a copy would hold
    // the observer back, and a round that comes late can lose a tick. The
    // expired-lease bookkeeping is then done under the lock for the status the
    // cut was taken from; one stored meanwhile makes the reader cut again.
    constexpr int kUnlockedAttempts = 3;
    // Attempts 0 to 2 may work unlocked. The fourth keeps the lock throughout, so no store can
    // come between and the loop ends.
    for (int attempt = 0;; ++attempt) {
        std::unique_lock lock(mutex_);
        // Read under one lock together with the publication time, so that the two belong to the
        // same store.
        const SharedStatus stored = load_published_status();
        const std::optional<std::uint64_t> published_us = last_publication_us_;
        // Ages come in whole milliseconds: a cut of the same status within
        // the same millisecond of age is the one taken before, shared.
        const std::uint64_t elapsed = published_us ? age_ms(now_us, *published_us) : 0;
        std::optional<AgedCut> reused;
        // Comparing pointers is enough: the cached cut keeps its source status alive, so a new
        // status cannot reuse that address. Cuts taken 1.2 ms and 1.9 ms after the store both
        // count as 2 ms and share one copy.
        if (last_cut_ && last_cut_->from == stored && last_cut_->published_us == published_us &&
            last_cut_->elapsed_ms == elapsed && published_us && now_us > *published_us) {
            reused = last_cut_;
        }
        const bool unlocked = !reused && attempt < kUnlockedAttempts;
        if (unlocked) lock.unlock();
        AgedStatus aged = reused ? AgedStatus{} : age_status(*stored, published_us, now_us);
        if (unlocked) {
            lock.lock();
            // The result belongs to a replaced status, so it is dropped; leaving this pass
            // releases the lock before the next one takes it.
            if (load_published_status() != stored) continue;
        }
        SharedStatus cut;
        if (reused) {
            cut = reused->aged;
            aged.bits = reused->bits;
        } else {
            if (aged.copy) cut = std::make_shared<const LiveStatusDto>(std::move(*aged.copy));
            if (published_us && now_us > *published_us) {
                // A null cut is cached as well, recording that this status does not age.
                last_cut_ = AgedCut{stored, published_us, elapsed, cut, aged.bits};
            }
        }
        if (!cut) return LeaseCut{stored, publication_count()};

        // Drops expiries already counted since the last store, so many readers cutting one status
        // count each lease once: bits 5 with 1 already counted leave 4, the metadata lease.
        const std::uint8_t fresh_bits = aged.bits & static_cast<std::uint8_t>(~expired_bits_);
        if (fresh_bits != 0) {
            // Counted before the return reads publication_count(), so the reader's count covers
            // the expiry it is being shown.
            count_publication();
            constexpr std::array<std::string_view, 3> kNames{"expired:telemetry", "expired:scoring",
                                                             "expired:metadata"};
            for (std::size_t i = 0; i < kNames.size(); ++i) {
                if ((fresh_bits >> i) & 1u) bump_reason_counter(reason_window_, kNames[i], now_us);
            }
        }
        expired_bits_ |= aged.bits;
        return LeaseCut{std::move(cut), publication_count()};
    }
}

}  // namespace zv::live
