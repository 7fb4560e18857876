/*
 * Decides whether a live frame may be used for timing work, and builds and compares the small
 * records that consumers cache against a frame. Shared predicates for review, soundness, track
 * position and clock feed the session, lap-timing, record and motion gates, which refuse on
 * missing data instead of assuming a value. Cached keys and views are copied from one frame and
 * later compared field by field with another. A due item passes only when the frame is ready for
 * timing, its timing view still matches and its scheduled point has been reached. Nothing here
 * keeps state between calls.
 */
#include "live/gates.hpp"

#include <array>
#include <cmath>

#include "live/adapters.hpp"
#include "live/per_car_codes.hpp"

namespace zv::live {

namespace {

bool reviewed(const LiveFrame& frame) { return is_reviewed_adapter(frame.adapter, frame.simulator()); }

bool reviewed_iracing(const LiveFrame& frame) {
    return frame.simulator() == SimulatorKind::iracing && reviewed(frame);
}

// Coherent, continuous and not a replay: what every gate asks first.
bool sound_sample(const LiveFrame& frame) {
    return frame.coherence == GuardState::guard_verified && !frame.continuity_unknown && !frame.replay_unknown &&
           !frame.replay_playing;
}

bool on_track(const LiveFrame& frame) { return frame.on_track_tag == SignalTag::valid && frame.on_track; }

// An invalid tag makes this false, so an unknown pit-road state is not taken as being off it.
// `!off_pit_road` therefore does not mean that the car is on pit road.
bool off_pit_road(const LiveFrame& frame) { return frame.pit_road_tag == SignalTag::valid && !frame.on_pit_road; }

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Tag 0 passes without a look at the other fields. Tag 4 needs `a` and `b` finite and above zero
// and `c` exactly zero; other tags fail.
bool clean_clock(const ClockState& clock) {
    if (clock.tag == 0) return true;
    return clock.tag == 4 && positive_finite(clock.a) && positive_finite(clock.b) && clock.c == 0.0;
}

// Car (when asked) and track keys known and the identity canonical for iRacing.
bool iracing_identity_ready(const LiveFrame& frame, bool need_car) {
    return frame.identity && is_canonical_identity(*frame.identity, false) && frame.identity->track.is_known() &&
           (!need_car || frame.identity->car.is_known());
}

bool session_num_complete(const LiveFrame& frame) { return frame.session_num && *frame.session_num >= 0; }

// Equal as numbers; absent equals absent only and NaN never equals.
bool same_time(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// A block counts only while it carries the frame's own publish stamp, so one kept from an earlier
// frame yields null even if it is not marked stale.
const PerCarBlock* current_block(const LiveFrame& frame) {
    const PerCarBlock* block = frame.per_car.get();
    return block != nullptr && block->stamp_us == frame.published_stamp_us && !block->stale ? block : nullptr;
}

// Player-row masks by entry; entries 7, 8, 9, 18, 19 and 20 come from elsewhere.
constexpr std::array<std::uint32_t, kCapabilityEntries> kPlayerRowMasks{
    0xE000C604, 0x80, 0x800, 0x1000, 0x40, 0x80000, 0xC10C, 0, 0, 0, 0x90000,
    0x100000,   0x20000, 0x10, 0xC108, 0x20, 0x2, 0x1, 0, 0, 0,
};

}  // namespace

bool frame_clock_consistent(const LiveFrame& frame) {
    return frame.session_time_check.is_valid() && frame.session_time && std::isfinite(frame.frame_clock) &&
           frame.frame_clock >= 0.0 && frame.frame_clock == *frame.session_time;
}

bool frame_session_clean(const LiveFrame& frame) {
    return reviewed_iracing(frame) && clean_clock(frame.clock_state) && sound_sample(frame) && on_track(frame);
}

bool frame_timing_ready(const LiveFrame& frame) {
    if (!reviewed_iracing(frame) || !sound_sample(frame) || !on_track(frame) || !off_pit_road(frame) ||
        !frame_clock_consistent(frame) || evaluate_competition_gate(frame) != kLapCodeOnTrack) {
        // From here the identity, position and scoring slot have not been looked at; this gate
        // does not ask for them, unlike `evaluate_timing_gate`. It also takes only the on-track
        // lap code, where that gate accepts the armed code too.
        return false;
    }
    const PerCarBlock* block = frame.per_car.get();
    if (block == nullptr || !block->player_row_present || (block->player_row_bits & 1u) != 0) return false;
    const std::uint8_t timing = reviewed_frame_status_byte(frame);
    // The iRacing reviewed kind must show exactly the timed-lap code, while the next four kinds
    // accept codes 0 to 3. The last two kinds leave the switch and are refused.
    switch (frame.adapter_kind()) {
        case AdapterKind::iracing_reviewed: return timing == kTimingCodeTimedLap;
        case AdapterKind::none:
        case AdapterKind::undecided_a:
        case AdapterKind::undecided_b:
        case AdapterKind::lmu_reviewed: return timing < 4;
        case AdapterKind::named:
        case AdapterKind::no_adapter: break;
    }
    return false;
}

std::expected<TimingRecord, std::uint8_t> evaluate_timing_gate(const LiveFrame& frame, SimulatorKind expected_source,
                                                               std::uint64_t value_a, std::uint64_t value_b) {
    const auto refuse = std::unexpected(kTimingGateNotReady);
    if (frame.adapter_kind() != AdapterKind::iracing_reviewed || frame.simulator() != expected_source ||
        !reviewed_iracing(frame) || !sound_sample(frame) || reviewed_frame_status_byte(frame) != kTimingCodeTimedLap ||
        !on_track(frame) || !off_pit_road(frame) || !frame.session_unique_id || !session_num_complete(frame)) {
        return refuse;
    }
    const ScoringSlot& slot = frame.scoring_slot;
    // An absent `copy` differs from `primary`, so all three slot numbers must be present and
    // equal. Checking the echo here also matters below: two absent car keys would otherwise
    // compare equal.
    if (!frame.identity_echo || slot.primary != slot.secondary || slot.copy != slot.primary) return refuse;
    if (!iracing_identity_ready(frame, false) || frame.identity->car.key != frame.identity_echo) return refuse;
    const ChannelCheck position = frame.class_position;
    if (!position.is_valid() || position.u32() < 1 || position.u32() > 64) return refuse;
    if (!frame.laps_completed.is_valid() || !frame_clock_consistent(frame)) return refuse;

    const std::uint8_t code = evaluate_competition_gate(frame);
    if (code != kLapCodeOnTrack && code != kLapCodeArmed) {
        // The refusal folds lap codes into a smaller range. Code 2 becomes 3, code 4 becomes 0 and
        // code 9 becomes 5. The split at 4 keeps the subtraction from going below zero.
        return std::unexpected(static_cast<std::uint8_t>(code < 4 ? 3 : code - 4));
    }
    const PerCarBlock* block = frame.per_car.get();
    if (block == nullptr || !block->player_row_present) return refuse;
    const std::uint32_t bits = block->player_row_bits;
    // The optionals dereferenced here were proved present above: the identity and its echo
    // directly, the session time through `frame_clock_consistent`. Removing one of those checks
    // makes this undefined behaviour. `armed` can be set by row bit 0x10 even when the lap code is
    // the on-track one.
    return TimingRecord{
        .adapter = frame.adapter,
        .identity = *frame.identity,
        .identity_echo = *frame.identity_echo,
        .session_key = SessionKey{frame.session_unique_id, frame.session_num},
        .session_time = *frame.session_time,
        .context_id = frame.context_id,
        .tick = frame.tick,
        .frame_clock = frame.frame_clock,
        .published_stamp_us = frame.published_stamp_us,
        .slot = slot.primary,
        .value_a = value_a,
        .value_b = value_b,
        .laps_completed = frame.laps_completed.u32(),
        .armed = code == kLapCodeArmed || (bits & 0x10u) != 0,
        .on_track = (bits & 0x3u) != 0,
    };
}

std::uint8_t frame_state_tristate(const LiveFrame& frame) {
    constexpr std::uint8_t unknown = 2;
    const std::uint64_t tag = frame.clock_state.tag;
    if (!reviewed_iracing(frame) || frame.coherence != GuardState::guard_verified || tag == 2 || tag == 5 ||
        frame.continuity_unknown || !iracing_identity_ready(frame, true) || !session_num_complete(frame) ||
        static_cast<std::uint8_t>(frame.adapter_kind()) > 4 || reviewed_frame_status_byte(frame) == kTimingCodeUnknown) {
        return unknown;
    }
    // The stamps are unsigned, so their order is tested before the subtraction; a read stamp later
    // than the publish stamp would otherwise wrap to a huge age. An age of 199,999 microseconds
    // passes and 200,000 does not.
    if (!frame.read_stamp_us || frame.published_stamp_us < *frame.read_stamp_us ||
        frame.published_stamp_us - *frame.read_stamp_us > 199'999) {
        return unknown;
    }
    if (frame.replay_unknown || frame.replay_playing || !frame_clock_consistent(frame) || !frame.speed.is_valid()) {
        return unknown;
    }
    const float speed = frame.speed.f32();
    // Standing still is decided without asking whether the car is on track or has a scoring slot.
    // Moving needs both, with a slot of zero or more. A speed of 12.5 off track is thus unknown,
    // as are negative and NaN speeds.
    if (speed == 0.0f) return 1;
    if (std::isfinite(speed) && speed > 0.0f && on_track(frame)) {
        return frame.scoring_slot.copy && *frame.scoring_slot.copy >= 0 ? 0 : unknown;
    }
    return unknown;
}

bool frame_lap_position_ready(const LiveFrame& frame) {
    if (!frame.lap_number.is_valid() || !frame.lap_fraction.is_valid()) return false;
    const float fraction = frame.lap_fraction.f32();
    return std::isfinite(fraction) && fraction >= 0.0f && fraction < 1.0f;
}

CachedFrameKey cached_frame_key_of(const LiveFrame& frame) {
    // The key shares ownership of the scoring block, so the block's address cannot be reused while
    // the key lives. That is what lets the match compare pointers instead of contents.
    return CachedFrameKey{frame.scoring_block,    frame.published_stamp_us, frame.context_id, frame.tick,
                          frame.session_time,     frame.session_unique_id,  frame.session_num, frame.adapter};
}

bool cached_frame_key_matches(const CachedFrameKey& cached, const LiveFrame& frame) {
    // A key without a scoring block matches nothing, not even a frame that also lacks one, so a
    // default key is a miss.
    return cached.scoring_block && cached.scoring_block == frame.scoring_block &&
           cached.stamp_us == frame.published_stamp_us && cached.context_id == frame.context_id &&
           cached.tick == frame.tick && same_time(cached.session_time, frame.session_time) &&
           cached.session_unique_id == frame.session_unique_id && cached.session_num == frame.session_num &&
           cached.adapter == frame.adapter;
}

CapabilityTable build_capability_table(const LiveFrame& frame) {
    // Entries that no step below fills keep their default value.
    CapabilityTable table{};
    const PerCarBlock* block = current_block(frame);
    if (block != nullptr && block->player_row_present) {
        for (std::size_t i = 0; i < kCapabilityEntries; ++i) {
            // The flag is set even when the masked bits are zero, which keeps "row present, bits
            // clear" apart from "no row". Masks overlap: row bit 0x80000 appears in both entry 5
            // and entry 10.
            if (kPlayerRowMasks[i] != 0) table[i] = {true, block->player_row_bits & kPlayerRowMasks[i]};
        }
    }
    if (!frame.car_left_right_missing) table[7] = {true, frame.car_left_right};
    const bool pit_road_known = frame.pit_road_tag == SignalTag::valid;
    // Entries 8 and 9 need the car on pit road, entries 19 and 20 need it off. With an invalid
    // pit-road tag none of the four is filled. Entry 9 repeats entry 8 only at a speed of exactly
    // zero.
    if (block != nullptr && pit_road_known && frame.on_pit_road && !block->pit_flag) {
        table[8] = {true, block->pit_value};
        if (frame.speed.is_valid() && frame.speed.f32() == 0.0f) table[9] = table[8];
    }
    if (block != nullptr && block->second_row) table[18] = {true, *block->second_row};
    if (pit_road_known && !frame.on_pit_road) {
        table[19] = {true, 1};
        if (!frame.track_surface_missing && frame.track_surface == kSurfaceOnTrack && frame_lap_position_ready(frame)) {
            table[20] = {true, 1};
        }
    }
    return table;
}

// Applies no gate to the frame it copies; `cached_view_matches_frame` puts the cleanliness check
// on the frame being compared. Each field added here needs its comparison there, or a change in it
// goes unnoticed.
CachedFrameView cached_view_of(const LiveFrame& frame, ViewScope scope) {
    return CachedFrameView{
        .scope = scope,
        .context_id = frame.context_id,
        .session_key = SessionKey{frame.session_unique_id, frame.session_num},
        .identity = frame.identity,
        .slot_copy = frame.scoring_slot.copy,
        .adapter = frame.adapter,
        .adapter_kind = frame.adapter_kind(),
        .adapter_name = frame.source ? frame.source->adapter_name : std::string(),
        .timing_code = reviewed_frame_status_byte(frame),
        .on_pit_road = frame.on_pit_road,
        .capabilities = build_capability_table(frame),
    };
}

bool cached_view_matches_frame(const CachedFrameView& view, const ViewScope& key, const LiveFrame& frame) {
    if (!(view.scope == key) || !frame_session_clean(frame) || view.context_id != frame.context_id) return false;
    if (!(view.session_key == SessionKey{frame.session_unique_id, frame.session_num}) ||
        view.identity != frame.identity || view.slot_copy != frame.scoring_slot.copy || view.adapter != frame.adapter) {
        return false;
    }
    // The same fallback as in `cached_view_of`: a frame without a source compares as an empty
    // name, here without copying the string.
    const std::string_view name = frame.source ? std::string_view(frame.source->adapter_name) : std::string_view();
    if (view.adapter_kind != frame.adapter_kind() || view.adapter_name != name) return false;
    if (view.timing_code != reviewed_frame_status_byte(frame)) return false;
    if (frame.pit_road_tag != SignalTag::valid || view.on_pit_road != frame.on_pit_road) return false;
    // Rebuilds the whole table, so a change in one masked row bit ends the match. A bit outside
    // every mask, such as 0x2000, can change without effect.
    return view.capabilities == build_capability_table(frame);
}

namespace {

// Guards the dereferences of `identity` and `scoring_slot.copy` in both functions below, so it
// must run first in each.
bool has_timing_view(SimulatorKind source, const LiveFrame& frame) {
    return frame.identity && frame.identity->track.is_known() && frame.session_unique_id &&
           session_num_complete(frame) && frame.simulator() == source && frame.scoring_slot.copy;
}

}  // namespace

bool is_timing_view_of(const TimingView& view, SimulatorKind source, const LiveFrame& frame) {
    return has_timing_view(source, frame) && view.source == source && view.adapter == frame.adapter &&
           view.identity == *frame.identity &&
           view.session_key == SessionKey{frame.session_unique_id, frame.session_num} &&
           view.adapter_kind == frame.adapter_kind() && view.source_session_key == frame.source_session_key &&
           view.context_id == frame.context_id && view.slot == *frame.scoring_slot.copy;
}

// Fills the same fields that `is_timing_view_of` compares; the two lists have to change together.
std::optional<TimingView> build_timing_view(SimulatorKind source, const LiveFrame& frame) {
    if (!has_timing_view(source, frame)) return std::nullopt;
    return TimingView{
        .source = source,
        .adapter = frame.adapter,
        .identity = *frame.identity,
        .session_key = SessionKey{frame.session_unique_id, frame.session_num},
        .adapter_kind = frame.adapter_kind(),
        .source_session_key = frame.source_session_key,
        .context_id = frame.context_id,
        .slot = *frame.scoring_slot.copy,
    };
}

bool is_due_for_frame(const DueItem& item, SimulatorKind source, const LiveFrame& frame, const SessionKey& key) {
    if (!item.token || !item.token->alive() || !frame_timing_ready(frame)) return false;
    if (!is_timing_view_of(item.view, source, frame)) return false;
    // Tick, session time and stamp must all have been reached. An item set for tick 100 and time
    // 50.0 is not due on a frame with tick 101 and time 49.9. The caller's key is checked against
    // the item's own, besides the view's match with the frame.
    return key == item.session_key && frame.tick >= item.tick && frame.session_time &&
           std::isfinite(*frame.session_time) && *frame.session_time >= item.session_time &&
           frame.published_stamp_us >= item.stamp_us;
}

}  // namespace zv::live
