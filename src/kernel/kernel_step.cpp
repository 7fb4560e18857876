/*
 * Advances the analysis kernel by one input, either a live observation or a notice that the source
 * was lost. The input is admitted by epoch, and an observed frame then updates the lap windows:
 * samples go into the open window, a line crossing moves it to the pending queue, and a matching
 * official record or a full queue moves it on to the retained ones. The native trackers, the frame
 * analysis and the running programme follow and read the observation core already updated, so this
 * order matters. Programme runs that closed are handed to settlement last, also when a programme
 * is replaced or shut down.
 */
#include "kernel/kernel_step.hpp"
#include "kernel/lap/sector_timer.hpp"
#include "kernel/programme/program_engine_step.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kernel/frame_step.hpp"
#include "core/rig_diagnostic.hpp"
#include "core/simulator_kind.hpp"
#include "live/counters.hpp"
#include "live/frame_json.hpp"
#include "live/lap_tracker.hpp"
#include "live/observation.hpp"

namespace zv::kernel {

namespace {

using live::LiveFrame;

// ---- frame readings --------------------------------------------------------------

std::uint8_t continuity_byte(const LiveFrame& frame) { return frame.continuity_unknown ? 1 : 0; }
std::uint8_t coherence_byte(const LiveFrame& frame) { return static_cast<std::uint8_t>(frame.coherence); }
// Every state other than guard_verified counts as limited, an unknown one included.
bool coherence_limited(const LiveFrame& frame) { return frame.coherence != live::GuardState::guard_verified; }
bool frame_guard_verified(const LiveFrame& frame) {
    return frame.adapter.qualification == live::AdapterQualification::qualified;
}

// Tag and status come from the check, the seconds from the frame's own clock. An absent clock
// holds 0.0, so callers must ask `present()` before they use the seconds.
SampleClock session_clock_of(const LiveFrame& frame) {
    const TaggedReading tagged = reading_of(frame.session_time_check);
    return SampleClock{tagged.tag, tagged.status, tagged.present() ? frame.frame_clock : 0.0};
}

// No value means the counter could not be read, which differs from lap 0.
std::optional<std::int32_t> lap_counter_of(const LiveFrame& frame) {
    if (!frame.lap_number.is_usable()) return std::nullopt;
    return frame.lap_number.i32();
}

// Tags are stored as raw bytes because the provenance digest hashes them; renumbering their enums
// would change the digests.
SampleRecord sample_of(const LiveFrame& frame) {
    return SampleRecord{
        .clock = session_clock_of(frame),
        .lap_fraction = reading_of(frame.lap_fraction),
        .speed = reading_of(frame.speed),
        .brake = reading_of(frame.brake_ratio),
        .throttle = reading_of(frame.throttle_ratio),
        .track_signal = static_cast<std::uint8_t>(frame.on_track_tag),
        .context_continuity = static_cast<std::uint8_t>(frame.on_track ? 1 : 0),
        .pit_state_unknown = static_cast<std::uint8_t>(frame.pit_road_tag),
        .in_pit_lane = static_cast<std::uint8_t>(frame.on_pit_road ? 1 : 0),
        .session_state = 2,  // no simulator publishes a session-state byte into the frame
    };
}

// The frames' identity as the kernel compares it: canonical identity, adapter
// with its guard flag, continuity and coherence-limited flags.
bool same_frame_identity(const LiveFrame& a, const LiveFrame& b) {
    // Coherence is compared as the limited flag, so a move between two limited states does not
    // break the run of frames.
    return a.identity == b.identity && a.adapter == b.adapter && a.continuity_unknown == b.continuity_unknown &&
           coherence_limited(a) == coherence_limited(b);
}

// With unknown native continuity the frames are compared directly; otherwise
// their observation stamps are.
live::ObservationStep kernel_step_class(const LiveFrame* previous, const LiveFrame& current) {
    using live::DiscontinuityReason;
    using live::ObservationStep;
    using live::StepKind;
    if (previous == nullptr) return ObservationStep{};
    // Sources with known continuity can report gaps here; the direct comparison below never does,
    // so their missed ticks stay at zero.
    if (!current.continuity_unknown) return live::classify_observation_step(previous, current);
    const auto discontinuity = [](DiscontinuityReason reason) {
        return ObservationStep{StepKind::discontinuity, 0, reason};
    };
    // Context and session are tested before the clocks, because a new session may well start its
    // clock lower and should be reported as a changed session.
    if (current.context_id != previous->context_id) return discontinuity(DiscontinuityReason::context_changed);
    if (current.session_unique_id != previous->session_unique_id || current.session_num != previous->session_num) {
        return discontinuity(DiscontinuityReason::session_changed);
    }
    // Both session times must be present; a missing one is not taken as a step back.
    const bool clock_down =
        previous->session_time && current.session_time && *current.session_time < *previous->session_time;
    if (current.published_stamp_us < previous->published_stamp_us || clock_down) {
        return discontinuity(DiscontinuityReason::clock_regressed);
    }
    // An equal publication stamp means the frame was already seen, and the caller drops it as a
    // duplicate.
    if (current.published_stamp_us == previous->published_stamp_us) return ObservationStep{StepKind::same, 0, {}};
    return ObservationStep{StepKind::next, 0, {}};
}

// ---- provenance digest -------------------------------------------------------------

// A sample's bytes, gathered and handed to the digest in one update: one
// update a value cost more than hashing the bytes themselves.
class SampleBytes {
public:
    // The end of the array is not checked. The longest sample takes 24 + 1 + 20 + 4 = 49 bytes, so
    // another field in `digest_sample` needs a larger array first.
    void byte(std::uint8_t value) { bytes_[size_++] = value; }
    // Writes the lowest byte first by shifting, so the digest does not depend on the machine's
    // byte order: 0x01020304 becomes 04 03 02 01.
    void u32(std::uint32_t value) {
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void into(core::Sha256& digest) const { digest.update(std::span<const std::uint8_t>(bytes_.data(), size_)); }

private:
    // The longest sample: three words, a tag, four readings of five bytes, two pairs.
    std::array<std::uint8_t, 3 * 8 + 1 + 4 * 5 + 2 * 2> bytes_{};
    // Bytes in use; the rest of the array is never hashed.
    std::size_t size_ = 0;
};

// The tag goes first, so a missing reading cannot hash like a reading of zero. The exact bits of
// the float follow, which keeps even 0.0 and -0.0 apart.
void digest_reading(SampleBytes& bytes, const TaggedReading& reading) {
    bytes.byte(reading.tag);
    if (reading.present()) {
        bytes.u32(std::bit_cast<std::uint32_t>(reading.value));
    } else if (reading.tag == 2) {
        bytes.byte(reading.status);
    }
}

// (state, flag) as 2 and the flag when the state is 2, else (state is 1) and bit 0 of the flag.
void digest_state_pair(SampleBytes& bytes, std::uint8_t state, std::uint8_t flag) {
    // Only state 2 keeps its flag byte whole. Any other state is folded to 0 or 1, so states 0 and
    // 3 with the same flag hash alike.
    if (state == 2) {
        bytes.byte(2);
        bytes.byte(flag);
        return;
    }
    bytes.byte(state == 1 ? 1 : 0);
    bytes.byte(flag & 1U);
}

void digest_byte(core::Sha256& digest, std::uint8_t byte) { digest.update(std::span<const std::uint8_t>(&byte, 1)); }

// The digest begins with the scope of the window: contracts, simulator, epochs, session, adapter
// and lap counter. Two windows with equal samples but different scopes therefore get different
// digests. Order and encoding of these fields are part of the result, and changing either changes
// the digest of every window.
std::unique_ptr<core::Sha256> start_window_digest(const LiveFrame& frame, const ObservationEpoch& epoch,
                                                  std::uint64_t scope_epoch) {
    auto digest = std::make_unique<core::Sha256>();
    digest_bytes(*digest, kNativeMetricsContract);
    digest_bytes(*digest, kSpatialObservationContract);
    digest_bytes(*digest, simulator_text(epoch.simulator));
    digest_u64(*digest, epoch.generation);
    digest_u64(*digest, epoch.context_revision);
    digest_u64(*digest, frame.context_id);
    digest_u64(*digest, scope_epoch);
    const live::SessionKey key{frame.session_unique_id, frame.session_num};
    digest_text(*digest, core::write_json(live::serialize_session_key(key)));
    // A missing identity is hashed as the text "null", so the field is never simply skipped.
    digest_text(*digest, frame.identity ? core::write_json(live::serialize_session_identity(*frame.identity))
                                        : std::string("null"));
    digest_text(*digest, core::write_json(live::serialize_adapter(frame.adapter)));
    // Here 1 means known continuity, the opposite of `continuity_byte`, which gives 1 for unknown.
    digest_byte(*digest, frame.continuity_unknown ? 0 : 1);
    digest_byte(*digest, coherence_byte(frame));
    const std::optional<std::int32_t> counter = lap_counter_of(frame);
    digest_bytes(*digest, counter ? std::to_string(*counter) : std::string("null"));
    return digest;
}

// Runs once for every observed frame, in arrival order, with the publication stamp and tick ahead
// of the readings. The clock follows the same scheme as a reading, with eight bytes instead of
// four.
void digest_sample(core::Sha256& digest, const LiveFrame& frame, const SampleRecord& sample) {
    SampleBytes bytes;
    bytes.u64(frame.published_stamp_us);
    bytes.u64(static_cast<std::uint64_t>(frame.tick));
    bytes.byte(sample.clock.tag);
    if (sample.clock.present()) {
        bytes.u64(std::bit_cast<std::uint64_t>(sample.clock.seconds));
    } else if (sample.clock.tag == 2) {
        bytes.byte(sample.clock.status);
    }
    for (const TaggedReading* reading : {&sample.lap_fraction, &sample.speed, &sample.brake, &sample.throttle}) {
        digest_reading(bytes, *reading);
        // A reading with tag 3 ends the list: its tag is hashed and the readings after it are not.
        if (reading->tag == 3) break;
    }
    digest_state_pair(bytes, sample.track_signal, sample.context_continuity);
    digest_state_pair(bytes, sample.pit_state_unknown, sample.in_pit_lane);
    bytes.into(digest);
}

// ---- source boundary -----------------------------------------------------------------

core::RigReason source_boundary_reason(const KernelInput& input, StepResult result) {
    // The first matching reason wins, so the order is a ranking. An input without an observation
    // is a source-lost notice and counts as a reset, and dropped frames are named before an
    // interval gap in the frame itself.
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    if (observation == nullptr || observation->starts_run) return core::RigReason::reset;
    if (result == StepResult::stale) return core::RigReason::obsolete;
    if (result == StepResult::wrong_simulator) return core::RigReason::source_mismatch;
    if (observation->dropped != 0) return core::RigReason::frame_port_gap;
    const LiveFrame* frame = observation->frame.get();
    if (frame != nullptr && frame->native_timing && live::native_interval_gap(*frame->native_timing)) {
        return core::RigReason::interval_gap;
    }
    if (frame != nullptr && frame->continuity_unknown) return core::RigReason::continuity_unknown;
    return core::RigReason::observed;
}

// Writes where the frames stand against their source whenever the stamp, that
// standing or the running programme changes; steady observation logs nothing.
void note_source_boundary(KernelState& state, const KernelInput& input, StepResult result) {
    // A source-lost notice is itself the context, while an observation carries one, so both kinds
    // of input yield an epoch here.
    const ObservationEpoch epoch = std::visit(
        [](const auto& message) {
            if constexpr (std::is_same_v<std::decay_t<decltype(message)>, live::SinkContext>) {
                return epoch_of(message);
            } else {
                return epoch_of(message.context);
            }
        },
        input);
    SourceBoundaryMark mark{epoch, source_boundary_reason(input, result), std::nullopt};
    // The activation is part of the mark, so starting or replacing a programme writes a new record
    // even when the source stands unchanged.
    if (state.programme) mark.activation = state.programme->activation_id;
    if (state.source_boundary == mark) return;
    state.source_boundary = mark;
    const std::string_view sim = simulator_text(epoch.simulator);
    // Generation 3 with context revision 12 gives the simulator's name followed by ":3:12".
    const std::string source =
        std::string(sim) + ":" + std::to_string(epoch.generation) + ":" + std::to_string(epoch.context_revision);
    core::RigDiagnostic record{
        .boundary = core::RigBoundary::divuved,
        .reason = mark.reason,
        .sim = std::string(core::rig_sim_label(sim)),
        .ids = {core::rig_identifier("source", source)},
        .generation = epoch.generation,
        .context_revision = epoch.context_revision,
    };
    if (mark.activation) record.ids.push_back(core::rig_identifier("activation", *mark.activation));
    core::emit_rig_diagnostic(record, *state.clock);
}

// ---- windows --------------------------------------------------------------------------

ObservationWindow open_window(const ObservationCore& core, const LiveFrame& frame, const ObservationEpoch& epoch,
                              bool on_vouched_line) {
    // The header copies what identifies the lap from its first frame. Later samples move only the
    // last acquisition stamp and, with known continuity, the last tick.
    ObservationWindow window;
    WindowHeader& header = window.header;
    header.session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
    header.adapter = frame.adapter;
    header.guard_verified = frame_guard_verified(frame);
    header.identity = frame.identity;
    header.lap_counter = lap_counter_of(frame);
    header.epoch = epoch;
    header.observation_scope_epoch = core.observation_scope_epoch;
    header.source_instance = frame.context_id;
    header.first_acquisition_us = frame.published_stamp_us;
    header.last_acquisition_us = frame.published_stamp_us;
    header.native_continuity = continuity_byte(frame);
    header.coherence = coherence_byte(frame);
    // Ticks mean something only with known continuity, so only then are they recorded and the
    // missed count started at a definite 0.
    if (header.continuity_known()) {
        header.first_native_tick = frame.tick;
        header.last_native_tick = frame.tick;
        window.completeness.native_missed_ticks = 0;
    }
    auto& flags = window.completeness.limitations;
    // The flag is also set when the line was crossed but its delivery was not vouched for, since
    // the first samples of the lap may then be missing.
    if (!on_vouched_line) add_limitation(flags, Limitation::started_mid_lap);
    if (frame.continuity_unknown) add_limitation(flags, Limitation::native_continuity_unknown);
    if (coherence_limited(frame)) add_limitation(flags, Limitation::coherence_limited);
    if (!header.guard_verified) add_limitation(flags, Limitation::source_unqualified);
    window.completeness.state = Completeness::partial;
    window.samples = CircularBuffer<SampleRecord>(core.sample_capacity);
    // Hashes the scope now; `add_sample` goes on with the same digest until the lap closes.
    window.digest = start_window_digest(frame, epoch, core.observation_scope_epoch);
    return window;
}

// The line was crossed somewhere between two frames, so the crossing time is kept as an interval:
// frames at 90.00 and 90.02 seconds give exactly these bounds. Equal times are accepted. A missing
// previous frame, an absent or non-finite clock or a falling one gives an empty bracket.
ClockBracket closing_bracket(const LiveFrame* previous, const LiveFrame& current) {
    if (previous == nullptr) return {};
    const SampleClock before = session_clock_of(*previous);
    const SampleClock now = session_clock_of(current);
    if (!before.present() || !now.present() || !std::isfinite(before.seconds) || !std::isfinite(now.seconds) ||
        before.seconds > now.seconds) {
        return {};
    }
    return ClockBracket{true, before.seconds, now.seconds};
}

// Takes the window by value and consumes it. Without a record the window is finished without an
// official lap, which happens when the pending queue overflows. The retained copy is shared as
// const, so its holders cannot change it.
void retain_window(ObservationCore& core, ObservationWindow window, const OfficialLapRecord* record) {
    core.push_retained(std::make_shared<const RetainedWindow>(finish_retained_window(std::move(window), record)));
}

// Steps 7.1 to 7.5: one sample into the open window.
void add_sample(ObservationWindow& window, const LiveFrame& frame) {
    const SampleRecord sample = sample_of(frame);
    auto& flags = window.completeness.limitations;
    // A missing reading passes; the limitation marks values that are there but cannot be used.
    const auto finite_when_present = [](const TaggedReading& reading) {
        return !reading.present() || std::isfinite(reading.value);
    };
    const bool clock_finite = !sample.clock.present() || std::isfinite(sample.clock.seconds);
    if (!clock_finite || !finite_when_present(sample.lap_fraction) || !finite_when_present(sample.speed) ||
        !finite_when_present(sample.brake) || !finite_when_present(sample.throttle)) {
        add_limitation(flags, Limitation::non_finite);
    }
    if (const SampleRecord* last = window.samples.last()) {
        if (last->lap_fraction.present() && sample.lap_fraction.present()) {
            const float before = last->lap_fraction.value;
            const float now = sample.lap_fraction.value;
            // Standing still is allowed here: 0.40 followed by 0.40 passes and 0.39 sets the
            // limitation.
            if (!std::isfinite(before) || !std::isfinite(now) || now < before) {
                add_limitation(flags, Limitation::spatial_regressed);
            }
        }
        if (last->clock.present() && sample.clock.present()) {
            const double before = last->clock.seconds;
            const double now = sample.clock.seconds;
            // Stricter than the lap fraction: the session clock must rise, so an equal time is
            // marked as well.
            if (!std::isfinite(before) || !std::isfinite(now) || !(now > before)) {
                add_limitation(flags, Limitation::clock_regressed);
            }
        }
    }
    // A missing signal and a signal that says no are separate limitations, and only one of them is
    // added per sample.
    if (sample.track_signal >= 2) {
        add_limitation(flags, Limitation::missing_track_signal);
    } else if (sample.context_continuity == 0) {
        add_limitation(flags, Limitation::context_discontinuity);
    }
    // A true result means an older sample had to make room. The lap then no longer has all its
    // samples, so the loss is counted and flagged.
    if (window.samples.push(sample)) {
        live::bump(window.completeness.evicted_samples);
        add_limitation(flags, Limitation::buffer_eviction);
    }
    // Counts the samples seen, including those evicted since.
    live::bump(window.completeness.observed_samples);
    window.header.last_acquisition_us = frame.published_stamp_us;
    if (window.header.continuity_known()) window.header.last_native_tick = frame.tick;
    // Hashing each sample on arrival lets the digest cover samples the buffer has already evicted.
    digest_sample(*window.digest, frame, sample);
}

// Pending windows whose lap the official record names are finished with it.
bool attach_official_record(ObservationCore& core, const TimingView& timing, const ObservationEpoch& epoch) {
    // A record of another generation could carry the same lap number, so it must not reach the
    // windows of this one.
    if (timing.publication_serial == 0 || !timing.official || timing.official->generation != epoch.generation) {
        return false;
    }
    const OfficialLapRecord& record = *timing.official;
    bool retained = false;
    // Popping empties the queue, so windows that do not match are gathered here and put back
    // afterwards; without that, one matching record would lose all the others.
    CircularBuffer<PendingWindow> kept(kPendingWindowCapacity);
    while (auto entry = core.pending.pop()) {
        // Both numbers are completed-lap counts: the window closed when the counter reached 5
        // waits for the record of lap 5.
        if (entry->completed_lap != record.lap_number) {
            kept.push(std::move(*entry));
            continue;
        }
        entry->window.official = OfficialLapContext{record, timing.publication_serial};
        retain_window(core, std::move(entry->window), &record);
        retained = true;
    }
    core.pending = std::move(kept);
    return retained;
}

// A loss within the current epoch drops only the candidate records, while a newer epoch is adopted
// in full. An older one changes nothing and is reported as stale, so a late notice cannot disturb
// the present run.
StepResult apply_source_lost(KernelState& state, const live::SinkContext& context) {
    ObservationCore& core = state.observation;
    const ObservationEpoch epoch = epoch_of(context);
    if (!core.epoch) {
        core.adopt_observation_epoch(epoch);
        return StepResult::source_lost_applied;
    }
    switch (order_epoch(*core.epoch, epoch)) {
        case EpochOrder::stale: return StepResult::stale;
        case EpochOrder::equal: core.reset_candidate_lap_records(); break;
        case EpochOrder::newer: core.adopt_observation_epoch(epoch); break;
    }
    return StepResult::source_lost_applied;
}

// Logs which Le Mans Ultimate combo the simulator runs. Unchanged identity and
// texts are looked at again only every few seconds.
void note_simulator_resource(KernelState& state, const LiveFrame& frame, const ObservationEpoch& epoch) {
    RigResourceSeen& seen = state.rig_resource_seen;
    const core::MonotonicTime now = state.clock->monotonic_now();
    const bool unchanged =
        seen.identity == frame.identity && seen.track_text == state.track_text && seen.car_text == state.car_text;
    // The elapsed time is cut to whole seconds and compared inclusively, so a recheck interval of
    // n seconds ends once n + 1 full seconds have passed.
    if (unchanged && seen.at &&
        std::chrono::floor<std::chrono::seconds>(now - *seen.at) <= kRigResourceRecheck) {
        return;
    }
    // Stored before the simulator and combo checks below, so inputs that lead to no record also
    // wait for the next recheck.
    seen = RigResourceSeen{frame.identity, state.track_text, state.car_text, now};
    const std::string_view sim = simulator_text(state.simulator);
    if (core::parse_simulator_kind(sim) != live::SimulatorKind::lmu || !frame.identity) return;
    const auto combo = parse_lmu_combo(identity_combo_value(*frame.identity));
    if (!combo) return;
    const std::string source = std::string(sim) + ":" + std::to_string(epoch.generation) + ":" +
                               std::to_string(epoch.context_revision);
    const core::RigDiagnostic record{
        .boundary = core::RigBoundary::divuved,
        .reason = core::RigReason::simulator_resource,
        .sim = std::string(core::rig_sim_label(sim)),
        .ids = {core::rig_identifier("source", source),
                core::rig_identifier("combo", combo->car_id + "#" + combo->track_id + "#" + combo->layout_id)},
        .generation = epoch.generation,
        .context_revision = epoch.context_revision,
    };
    core::emit_rig_diagnostic(record, *state.clock);
    // The resource log receives the same record and time as the diagnostic, plus the parsed combo.
    state.rig_resource_log->enter(record, *combo, now);
}

// Works through the numbered steps and returns early for an input that must leave the windows
// alone. The order carries the logic: admission settles the epoch, continuity decides whether the
// previous frame still counts, and only then are the counters compared and the windows changed.
StepResult apply_frame(KernelState& state, const live::LiveObservation& input, const TimingView& timing) {
    ObservationCore& core = state.observation;
    if (!input.frame) return StepResult::no_timing_block;
    const LiveFrame& frame = *input.frame;
    const ObservationEpoch epoch = epoch_of(input.context);

    // 2. Admission.
    if (simulator_byte(frame.simulator()) != epoch.simulator) return StepResult::wrong_simulator;
    if (core.epoch) {
        const EpochOrder order = order_epoch(*core.epoch, epoch);
        if (order == EpochOrder::stale) return StepResult::stale;
        // An equal epoch falls through and continues the current run.
        if (order == EpochOrder::newer) core.adopt_observation_epoch(epoch);
    } else {
        core.adopt_observation_epoch(epoch);
    }

    // 3. Without its timing block a frame is admitted but not observed.
    if (!frame.step_observable) return StepResult::no_timing_block;
    state.simulator = epoch.simulator;
    if (frame.track_name != state.track_text) state.track_text = frame.track_name;
    if (frame.car_name != state.car_text) state.car_text = frame.car_name;
    note_simulator_resource(state, frame, epoch);

    // 4. Continuity.
    const LiveFrame* previous = core.previous_frame.get();
    // A new run or changed frame identity starts over even when the epoch itself is equal. The
    // local pointer is cleared with it, so no bracket or step is built across the break.
    if (previous != nullptr && (input.starts_run || !same_frame_identity(*previous, frame))) {
        core.adopt_observation_epoch(epoch);
        previous = nullptr;
    }
    std::uint64_t missed_ticks = 0;
    const live::ObservationStep step = kernel_step_class(previous, frame);
    switch (step.kind) {
        case live::StepKind::discontinuity:
            core.adopt_observation_epoch(epoch);
            previous = nullptr;
            break;
        // Returns before counters, windows and samples are touched, so a repeated frame is not
        // counted twice.
        case live::StepKind::same: return StepResult::duplicate;
        // Skipped ticks include frames dropped in delivery, which are counted separately: 5
        // skipped with 2 dropped leave 3 missed. When the drops explain them all the result is 0,
        // and the subtraction cannot wrap.
        case live::StepKind::gap: missed_ticks = step.skipped > input.dropped ? step.skipped - input.dropped : 0; break;
        case live::StepKind::none:
        case live::StepKind::next: break;
    }

    // 5. Lap boundary from the timing view's counters.
    bool lap_complete = false;
    // Without earlier counters no crossing can be recognised, so such a frame can open a window
    // but not close one.
    if (core.counters) {
        const LapCounters& before = *core.counters;
        const bool restarted = timing.second_counter > before.second_counter;
        // From 7 to 8 one lap was completed; from 7 to 9 a crossing went unseen and the open
        // window would span two laps. The first test keeps the subtraction from running below
        // zero.
        const bool jumped = timing.completed_laps > before.completed_laps &&
                            timing.completed_laps - before.completed_laps > 1;
        // The observations start over here, so no lap is closed on this frame.
        if (restarted || jumped) {
            core.adopt_observation_epoch(epoch);
            previous = nullptr;
        } else {
            lap_complete = timing.completed_laps == before.completed_laps + 1;
        }
    }

    // 6. Windows.
    bool retained = false;
    // Counted before the window closes. A loss at the line may lie on either side of it, so the
    // new window receives the same counts further down.
    if (core.open) add_gap_counts(core.open->completeness, input.dropped, missed_ticks);
    ClockBracket opening;
    if (lap_complete && core.open) {
        ObservationWindow closed = std::move(*core.open);
        core.open.reset();
        closed.closing = closing_bracket(previous, frame);
        // One crossing ends a lap and starts the next, so both windows share the same bracket.
        opening = closed.closing;
        if (!timing.vouches_delivery()) add_limitation(closed.completeness.limitations, Limitation::transport_gap);
        // The window waits for its official record, which may come with a later frame. If the
        // queue is full, the window pushed out is retained without one.
        if (auto pushed_out = core.pending.push(PendingWindow{std::move(closed), timing.completed_laps})) {
            retain_window(core, std::move(pushed_out->window), nullptr);
            retained = true;
        }
    }
    // From here on a window is always open, which the sample step relies on. The frame that closes
    // a lap becomes the first sample of the next.
    if (!core.open) {
        const bool on_vouched_line = lap_complete && timing.vouches_delivery();
        core.open = open_window(core, frame, epoch, on_vouched_line);
        if (lap_complete) {
            core.open->opening = opening;
            add_gap_counts(core.open->completeness, input.dropped, missed_ticks);
        }
    }
    // Comes after the closed window was queued, so a record that arrives with the same frame
    // already finds it.
    if (attach_official_record(core, timing, epoch)) retained = true;

    // 7. The sample.
    add_sample(*core.open, frame);
    // Stored this late because the boundary test above needs the counters of the frame before.
    core.counters = LapCounters{timing.completed_laps, timing.second_counter, timing.delivery_flags};

    // 8. The frame becomes the previous one; its official record a candidate.
    core.previous_frame = input.frame;
    if (timing.publication_serial != 0 && timing.official && timing.official->generation == epoch.generation) {
        bool held = false;
        // The timing view repeats the last closed lap on each frame, so the record is added only
        // when no equal one is held.
        core.candidates.for_each([&](const OfficialLapRecord& record) { held = held || record == *timing.official; });
        if (!held) core.candidates.push(*timing.official);
    }
    return retained ? StepResult::retained : StepResult::frame_applied;
}

// Translates the tracker's lap record into the kernel's form. Validity is set to unknown, because
// nothing in the tracker's record is taken as a verdict on the lap.
OfficialLapRecord official_record_of(const live::LapRecord& record, std::uint64_t generation) {
    OfficialLapRecord out;
    out.generation = generation;
    // The lap's own counter (as the frames of the lap carried it), not the
    // counter at the closing line: the window of the lap keeps the same one.
    if (record.start_lap_number && *record.start_lap_number >= 0) {
        out.lap_counter = static_cast<std::uint32_t>(*record.start_lap_number);
    }
    out.lap_number = record.ordinal;
    switch (record.origin) {
        case live::LapTimeOrigin::native: out.official_time.origin = live::ClockOrigin::native; break;
        case live::LapTimeOrigin::derived: out.official_time.origin = live::ClockOrigin::derived; break;
        case live::LapTimeOrigin::unavailable: out.official_time.origin = live::ClockOrigin::unavailable; break;
    }
    // Origin and seconds stand or fall together: a native origin without seconds is reset to an
    // empty reading, so the record never claims a source for a time it lacks.
    if (record.seconds && out.official_time.origin != live::ClockOrigin::unavailable) {
        out.official_time.seconds = *record.seconds;
    } else {
        out.official_time = live::ClockReading{};
    }
    out.validity = live::Validity::unknown;
    // Any flag at all makes the lap partial, not only those counted as discontinuities below.
    out.completeness = record.partial || !record.flags.empty() ? Completeness::partial : Completeness::complete;
    out.native_missed_ticks = record.missed_ticks;
    for (const std::uint8_t flag : record.flags) {
        if (flag == live::kStartSessionChanged || flag == live::kStartReconnected || flag == live::kStartDiscontinuity) {
            ++out.discontinuity_count;
        }
    }
    out.pit = record.pit;
    return out;
}

// The line was reached with gap-free delivery: the latest lap is whole and no
// gap or unseen crossing marks it.
bool delivered_without_gap(const live::LapRecord& record) {
    // Flags are stored as bytes, so the enum is cast before the comparison. Only the gap and
    // unseen crossing flags matter here, which makes this a narrower test than completeness in the
    // official record.
    const auto flagged = [&](live::LapFlag flag) {
        return std::find(record.flags.begin(), record.flags.end(), static_cast<std::uint8_t>(flag)) !=
               record.flags.end();
    };
    return !record.partial && !flagged(live::LapFlag::gap) && !flagged(live::LapFlag::crossing_unseen);
}

// The native trackers of an admitted input, in their order. They compare the
// observation scope epoch (not the candidate reset count) with the retained
// windows', so brackets keep matching after a source-lost notice that only
// cleared the candidate records.
void run_native_chain(KernelState& state, const KernelInput& input, const TimingView* timing) {
    const std::uint64_t scope = state.observation.observation_scope_epoch;
    track_native_metrics(state.native_metrics, input, timing, state.observation, scope);
    const auto* observation = std::get_if<live::LiveObservation>(&input);
    // Lost frames or a new run break the fuel history. Clearing it before the update lets this
    // frame begin a new one.
    if (observation == nullptr || observation->starts_run || observation->dropped != 0) {
        reset_fuel_lap_observation(state.fuel_laps);
    }
    // Without a frame or timing the history is thrown away as well, since a later frame could not
    // join on to it.
    if (observed_frame_of(input) != nullptr && timing != nullptr) {
        update_fuel_lap_observation(state.fuel_laps, input, *timing, state.observation);
    } else {
        reset_fuel_lap_observation(state.fuel_laps);
    }
    // Cleared ahead of the update for the same reason, so the scoring window does not span a
    // break.
    if (observation == nullptr || observation->starts_run || observation->dropped != 0) state.scoring_window.clear();
    if (observation != nullptr && timing != nullptr) {
        update_scoring_window(state.scoring_window, *observation, timing->publication_serial,
                              state.observation.previous_frame != nullptr);
    }
    track_clock_bounds(state.clock_bounds, input, timing, scope);
}

// The texts are those of the last observed frame, as `apply_frame` stored them.
ProgrammeSessionTexts programme_session_texts(const KernelState& kernel) {
    return {.simulator = kernel.simulator, .car = kernel.car_text, .track = kernel.track_text};
}

}  // namespace

std::optional<KernelState> KernelState::build(std::size_t sample_capacity, std::size_t retained_capacity) {
    auto core = ObservationCore::build(sample_capacity, retained_capacity);
    if (!core) return std::nullopt;
    return KernelState(std::move(*core));
}

ObservationEpoch epoch_of(const live::SinkContext& context) {
    return ObservationEpoch{context.generation, context.context_revision, simulator_byte(context.selected_source)};
}

// Derives the kernel's counters from the lap tracker. The counts come straight from it, while the
// delivery flag and the official record are worked out from its pending and last closed laps.
TimingView timing_view_of(const live::LiveObservation& observation) {
    const live::LapTracker& tracker = observation.lap_tracker;
    TimingView view;
    view.completed_laps = tracker.records_built;
    view.second_counter = tracker.restarts;
    view.publication_serial = observation.serial;
    const live::LapRecord* latest = nullptr;
    // Only the lap that brought the count to its present value may vouch for the delivery. With
    // six records built, lap 6 is taken from the pending slot or else the closed one, and a closed
    // lap 5 is passed over.
    if (tracker.pending && tracker.pending->record.ordinal == tracker.records_built) {
        latest = &tracker.pending->record;
    } else if (tracker.last_closed && tracker.last_closed->ordinal == tracker.records_built) {
        latest = &*tracker.last_closed;
    }
    if (latest != nullptr && delivered_without_gap(*latest)) view.delivery_flags |= 1U;
    // Taken from the closed lap even when a newer one is pending, so the record may name an
    // earlier lap than the counter. Queued windows are therefore matched by number.
    if (tracker.last_closed) view.official = official_record_of(*tracker.last_closed, observation.context.generation);
    return view;
}

// Points into the state's optional, so it must not be kept across a call that replaces the
// programme.
static ProgrammeRunState* running_programme(KernelState& state) { return state.programme ? &*state.programme : nullptr; }

// Both kinds of input take the same path: observation core, boundary log, native trackers, frame
// analysis. A stale input, or one from another simulator, stops after the log and reaches none of
// the trackers.
StepResult step_analysis_kernel(KernelState& state, const KernelInput& input) {
    if (const auto* context = std::get_if<live::SinkContext>(&input)) {
        const StepResult result = apply_source_lost(state, *context);
        note_source_boundary(state, input, result);
        if (result != StepResult::stale) {
            run_native_chain(state, input, nullptr);
            advance_frame_analysis(state.frame_analysis, state.lap_machine, input, epoch_of(*context), nullptr,
                                   running_programme(state), state.programme_judges_laps);
        }
        return result;
    }
    const auto& observation = std::get<live::LiveObservation>(input);
    const TimingView timing = timing_view_of(observation);
    const StepResult result = apply_frame(state, observation, timing);
    note_source_boundary(state, input, result);
    // Duplicates and frames without a timing block still go on, since the trackers also have to
    // see inputs that added no sample.
    if (result != StepResult::stale && result != StepResult::wrong_simulator) {
        run_native_chain(state, input, &timing);
        advance_frame_analysis(state.frame_analysis, state.lap_machine, input, epoch_of(observation.context), &timing,
                               running_programme(state), state.programme_judges_laps);
        // Comes last, so runs closed while this input was analysed are settled within the same
        // step.
        drain_closed_programme_runs(state);
    }
    return result;
}

void drain_closed_programme_runs(KernelState& kernel) {
    if (!kernel.programme || kernel.programme->closed_runs.empty()) return;
    // The exchange leaves an empty list behind, so each record goes to settlement once.
    std::vector<ClosedRunRecord> records = std::exchange(kernel.programme->closed_runs, {});
    settle_closed_programme_runs(std::move(records), *kernel.programme, programme_session_texts(kernel),
                                 kernel.programme_settlement);
}

std::vector<ClosedRunRecord> replace_programme_run(KernelState& kernel, std::optional<ProgrammeRunState> next) {
    // The run being driven closes as deactivated, so its result is stored with the others.
    if (kernel.programme) flush_pending_evaluation(*kernel.programme, programme_model::CloseReason::deactivated);
    // Settles while the old programme is still in place, because settlement needs the programme
    // its runs belong to.
    drain_closed_programme_runs(kernel);
    // Read from `next` before it is moved into the kernel; no programme gives false.
    kernel.programme_judges_laps = next && is_staged_plan(*next);
    // The new programme learns the track's sectors the kernel already knows.
    if (next) next->engine.sector_fractions = sector_start_fractions(kernel.frame_analysis.split_points);
    std::optional<ProgrammeRunState> old = std::exchange(kernel.programme, std::move(next));
    if (!old) return {};
    // Takes what the old programme still lists after the first drain, and settles it against the
    // old programme although the kernel already holds the new one.
    std::vector<ClosedRunRecord> closed = std::exchange(old->closed_runs, {});
    settle_closed_programme_runs(std::move(closed), *old, programme_session_texts(kernel), kernel.programme_settlement);
    // Runs that are listed again after settlement go back to the caller, because the old programme
    // is destroyed next.
    std::vector<ClosedRunRecord> remaining = std::move(old->closed_runs);
    old.reset();
    // Leftovers of the old programme must not be attributed to its successor. When there was no
    // old programme the early return leaves both lists as they are.
    kernel.programme_settlement.pending_writes.clear();
    kernel.programme_settlement.staged.clear();
    return remaining;
}

// Replacing the programme with none flushes and settles its last run, and only afterwards is the
// writer released. True means settlement retained no results.
bool close_programme_for_shutdown(KernelState& kernel) {
    replace_programme_run(kernel, std::nullopt);
    kernel.programme_settlement.writer.reset();
    return kernel.programme_settlement.retained.empty();
}

}  // namespace zv::kernel
