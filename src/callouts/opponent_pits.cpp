/*
 * Turns successive readings of the opponents' cars into call-outs that a class leader or close
 * class rival is entering the pits, and keeps those calls checkable until they are said or lapse.
 * Each tick, run_opponent_pits tests the view, compares its header with the last one, rechecks the
 * held calls, moves the per-car slots on, and then raises calls for the entries found. Slots,
 * recent calls and the burst live in one OpponentPitState, and later queries find a call there by
 * its call_id. The second half is a registry, under its own locks, that matches a published
 * call-out to scoring rows that are still fresh.
 */
#include "callouts/opponent_pits.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "callouts/scheduler.hpp"
#include "live/counters.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint64_t kFreshViewMs = 200;
// Compared with a strict less-than, so a gap of exactly 500 ms still passes.
constexpr std::uint64_t kRebaseToleranceMs = 501;
constexpr double kRebaseJumpS = 0.5;
constexpr std::uint64_t kCallLifeMs = 8'000;
constexpr std::uint64_t kCallFirstMs = 2'000;
// Compared with greater-than, so 7,999 ms passes and 8,000 does not, the same edge at which
// kCallLifeMs refuses a call.
constexpr std::uint64_t kRecentEntryMs = 7'999;
// Measured from the last nearby entry, while the span below is measured from the first one of the
// burst.
constexpr std::uint64_t kBurstQuietMs = 12'000;
constexpr std::uint64_t kBurstSpanMs = 2'000;
constexpr std::size_t kGroupCars = 3;

std::uint64_t bump(std::uint64_t& counter) {
    live::bump(counter);
    return counter;
}
// At the top value no further distinct number is left, so raise_opponent_pit_call gives up instead
// of reusing a call id.
bool exhausted(const std::uint64_t& counter) { return counter == std::numeric_limits<std::uint64_t>::max(); }

// Nearby and group calls share one kind, so a single setting turns both on or off.
std::uint8_t kind_of(OpponentPitWho purpose) {
    return purpose == OpponentPitWho::leader ? kind_byte(CalloutKind::OPPONENT_PIT_LEADER)
                                             : kind_byte(CalloutKind::OPPONENT_PIT_NEARBY);
}

// The pointer leads into view.cars and holds only as long as that vector is unchanged; an index
// not listed gives null.
const OpponentPitCarReading* find_car(const OpponentPitView& view, std::uint32_t index) {
    const auto it = std::ranges::find(view.cars, index, &OpponentPitCarReading::car_index);
    return it == view.cars.end() ? nullptr : &*it;
}

bool nearby_position(std::uint32_t position, std::uint32_t driver) {
    // The smaller is taken from the larger because the values are unsigned and would wrap. For a
    // driver in 5th, places 3 to 7 pass; for one in 2nd, places 3 and 4 pass but 1 is left to the
    // leader call.
    const std::uint32_t apart = position > driver ? position - driver : driver - position;
    return position != 1 && apart < 3;
}

// How long ago the view's data were current, by its own freshness budget.
std::uint64_t view_budget_ms(const OpponentPitView& view) {
    // Both values are time left, held at zero when the age has passed the limit. With a limit of
    // 500 and an age of 60, own is 440 and fresh is 140, so the budget is 140 ms.
    const std::uint64_t own = view.freshness_limit_ms > view.age_ms ? view.freshness_limit_ms - view.age_ms : 0;
    const std::uint64_t fresh = kFreshViewMs > view.age_ms ? kFreshViewMs - view.age_ms : 0;
    return std::min(own, fresh);
}

// Calls are marked inactive but stay in the list, so lookups by call_id still find them. The
// header, the last session time and the burst are left as they are.
void clear_watch(OpponentPitState& state) {
    state.slots = {};
    for (RecentPitCall& call : state.recent) call.active = false;
}

bool unknown_or_gone(const OpponentPitCarReading& car) {
    return car.location_unknown || car.surface == kSurfaceNotInWorld || car.surface == kSurfaceOffTrack;
}

// A call counts while each of its cars still holds the slot entry it was raised on. A later entry
// by the same car has a new entry_id, which ends the older call.
bool counts(const OpponentPitState& state, const RecentPitCall& call) {
    return std::ranges::all_of(call.cars, [&](const PitCallCar& car) {
        // An index outside the table reads as an empty slot, so the call does not count.
        const auto& slot = car.car_index < kOpponentSlots ? state.slots[car.car_index] : std::nullopt;
        return slot && slot->identity == car.identity && slot->entry_id == car.entry_id;
    });
}

}  // namespace

void clear_opponent_pit_state(OpponentPitState& state) {
    // Starting from a default state means a field added later is reset too, unless it is copied
    // over here like the two counters.
    OpponentPitState cleared;
    cleared.entry_ids = state.entry_ids;
    cleared.call_ids = state.call_ids;
    state = std::move(cleared);
}

bool opponent_pit_view_usable(const OpponentPitView& view) {
    if (view.suspended || view.unusable[0] || view.unusable[1]) return false;
    // All three bounds are exclusive: an age equal to either limit is already too old, and 64 cars
    // are too many.
    if (view.age_ms >= view.freshness_limit_ms || view.age_ms >= kFreshViewMs || view.cars.size() >= kOpponentSlots) {
        return false;
    }
    std::array<bool, kOpponentSlots> seen{};
    for (const OpponentPitCarReading& car : view.cars) {
        // Watching, grouping and raising index the 64 slots by car_index without a check of their
        // own, so they depend on this one. A repeated index would also make two cars fight over
        // one slot.
        if (car.car_index >= kOpponentSlots || seen[car.car_index]) return false;
        seen[car.car_index] = true;
    }
    // The finite test rejects infinity, which the comparison with zero would let through.
    return std::isfinite(view.session_time) && view.session_time > 0.0 && std::isfinite(view.second_time) &&
           view.second_time > 0.0;
}

// The car's entry_id is not read here, so callers may pass any value for it. A car that has
// reached pit road fails, which means a call lapses once its car crosses from the approach onto
// pit road.
bool opponent_pit_car_rule(const OpponentPitView& view, const PitCallCar& car, OpponentPitWho purpose) {
    const OpponentPitCarReading* now = find_car(view, car.car_index);
    if (!now || now->identity != car.identity || !now->present || now->on_pit_road) return false;
    const bool at_pits =
        (now->surface == kSurfacePitStall || now->surface == kSurfaceApproachingPits) && !now->location_unknown;
    // The second pit flag can stand in for the surface, so a car whose surface is unknown still
    // passes when that flag is set.
    if (!at_pits && !now->second_pit_flag) return false;
    if (purpose == OpponentPitWho::leader) return now->class_position == 1;
    return nearby_position(now->class_position, view.driver_class_position);
}

std::optional<OpponentPit> refresh_opponent_pit_call(const RecentPitCall& call, const OpponentPitView& view) {
    if (!opponent_pit_view_usable(view)) return std::nullopt;
    const std::size_t wanted = call.purpose == OpponentPitWho::group ? kGroupCars : 1;
    if (call.cars.size() != wanted) return std::nullopt;
    OpponentPit pit{{}, call.call_id, static_cast<std::uint8_t>(call.purpose)};
    for (const PitCallCar& car : call.cars) {
        // A group that lists the same car twice is refused, since it would announce fewer than
        // three cars.
        if (std::ranges::count(call.cars, car.car_index, &PitCallCar::car_index) != 1 ||
            !opponent_pit_car_rule(view, car, call.purpose)) {
            return std::nullopt;
        }
        // The position comes from the present view: a car raised in 4th that now reads 5th is
        // given as 5th. The lookup cannot be null here because the rule has just found the car.
        pit.cars.push_back({car.identity, car.car_index, find_car(view, car.car_index)->class_position});
    }
    return pit;
}

std::vector<OpponentPit> current_opponent_pit_calls(const OpponentPitState& state, const OpponentPitView& view,
                                                    std::uint64_t now_ms, const CalloutSettings& settings) {
    std::vector<OpponentPit> calls;
    for (const RecentPitCall& call : state.recent) {
        // The cheap tests come first, as the refresh validates the whole view again for each call.
        if (!call.active || now_ms >= call.second_deadline_ms || !kind_allowed_quiet(settings, kind_of(call.purpose))) {
            continue;
        }
        if (auto pit = refresh_opponent_pit_call(call, view)) calls.push_back(std::move(*pit));
    }
    return calls;
}

bool opponent_pit_call_current(const OpponentPitState& state, const OpponentPit& payload, std::uint64_t now_ms) {
    // Matches on the call id alone and does not compare the cars, unlike
    // opponent_pit_call_waiting.
    return std::ranges::any_of(state.recent, [&](const RecentPitCall& call) {
        return call.call_id == payload.call_id && call.active && now_ms < call.second_deadline_ms;
    });
}

namespace {

// Templated so that a const state yields a const pointer and a mutable one a pointer that can be
// written through. It leads into state.recent and must not be kept across a raise, which may drop
// the oldest call.
template <typename State>
auto* call_named(State& state, const OpponentPit& payload) {
    const auto at = std::ranges::find(state.recent, payload.call_id, &RecentPitCall::call_id);
    return at == state.recent.end() ? nullptr : &*at;
}

// The cars must come in the same order. Class positions are left out because they may change
// between raising and delivery.
bool names_same_cars(const RecentPitCall& call, const OpponentPit& payload) {
    return call.cars.size() == payload.cars.size() &&
           std::ranges::equal(call.cars, payload.cars, [](const PitCallCar& held, const OpponentPitCar& said) {
               return held.car_index == said.car_index && held.identity == said.identity;
           });
}

}  // namespace

bool opponent_pit_precheck(OpponentPitState& state, const OpponentPit& payload, std::uint64_t now_ms) {
    RecentPitCall* call = call_named(state, payload);
    if (call == nullptr) return false;
    if (call->announced && call->active && now_ms < call->second_deadline_ms) return true;
    // This query changes state: once an inactive or expired call loses the mark,
    // opponent_pit_call_waiting refuses it too, and nothing but a new raise sets the mark on a
    // call.
    call->announced = false;
    return false;
}

bool opponent_pit_call_waiting(const OpponentPitState& state, const OpponentPit& payload, std::uint64_t now_ms) {
    const RecentPitCall* call = call_named(state, payload);
    return call != nullptr && call->active && call->announced && !call->delivered &&
           now_ms < call->second_deadline_ms && names_same_cars(*call, payload);
}

void mark_opponent_pit_delivered(OpponentPitState& state, const OpponentPit& payload) {
    // A call already pushed out by newer ones is passed over silently.
    if (RecentPitCall* call = call_named(state, payload)) call->delivered = true;
}

void clear_opponent_pit_announced(OpponentPitState& state, const OpponentPit& payload) {
    if (RecentPitCall* call = call_named(state, payload)) call->announced = false;
}

std::optional<std::uint64_t> opponent_pit_call_deadline(const OpponentPitState& state, const OpponentPit& payload) {
    const RecentPitCall* call = call_named(state, payload);
    // An inactive or expired call still gives its deadline; none means the call is no longer held.
    return call ? std::optional<std::uint64_t>(call->second_deadline_ms) : std::nullopt;
}

void raise_opponent_pit_call(OpponentPitState& state, OpponentPitWho purpose, const std::vector<PitCallCar>& cars,
                             const OpponentPitView& view, std::uint64_t now_ms, const TriggerContext& context,
                             std::vector<CalloutCandidate>& out) {
    if (cars.empty()) return;
    std::optional<std::uint64_t> entry_ms;
    // Starts as active, announced and not delivered; the id and the times are filled in below once
    // the cars have passed.
    RecentPitCall call{cars, {}, 0, purpose, 0, 0, 0, true, true, false};
    for (const PitCallCar& car : cars) {
        // One car that fails drops the whole call, so a group is never raised in part.
        if (!opponent_pit_car_rule(view, car, purpose)) return;
        const auto& slot = state.slots[car.car_index];
        // The earliest tracked entry sets the clock for all the cars. Group entries at 1,000,
        // 1,500 and 2,500 ms give a final deadline of 9,000.
        if (slot && slot->tracking) entry_ms = std::min(entry_ms.value_or(slot->entry_ms), slot->entry_ms);
        call.class_positions.push_back(find_car(view, car.car_index)->class_position);
    }
    // Without a tracked entry there is no time to count the deadlines from.
    if (!entry_ms || exhausted(state.call_ids)) return;
    // The number is taken before the age test below, so a call refused as too old leaves a gap in
    // the ids.
    call.call_id = bump(state.call_ids);
    if (now_ms >= add_ms(*entry_ms, kCallLifeMs)) return;
    call.entry_ms = *entry_ms;
    call.first_deadline_ms = add_ms(*entry_ms, kCallFirstMs);
    call.second_deadline_ms = add_ms(*entry_ms, kCallLifeMs);
    OpponentPit pit{{}, call.call_id, static_cast<std::uint8_t>(purpose)};
    for (std::size_t i = 0; i < cars.size(); ++i) {
        pit.cars.push_back({cars[i].identity, cars[i].car_index, call.class_positions[i]});
    }
    // Makes room first, so the list stays at eight calls and the oldest is forgotten whatever its
    // marks.
    if (state.recent.size() == kRecentPitCalls) state.recent.pop_front();
    state.recent.push_back(std::move(call));
    // The id makes the key distinct, such as approach7 for call 7. Reading pit.call_id beside the
    // move of pit is sound in either order of evaluation, since moving the record leaves that
    // integer unchanged.
    out.push_back(make_callout_candidate(context, kind_of(purpose), 2, fmt::format("approach{}", pit.call_id),
                                         std::move(pit)));
}

std::vector<PitEntryCandidate> collect_opponent_pit_candidates(std::span<const PitEntryObservation> entries,
                                                               std::span<const PitEntrySlot, kOpponentSlots> slots,
                                                               std::uint64_t now_ms, const void* roster,
                                                               NearbyRosterCheck check, std::size_t limit) {
    std::vector<PitEntryCandidate> out;
    // The size is compared with the limit after a push, so a limit of zero would never be met in
    // the loop.
    if (limit == 0) return out;
    out.reserve(4);
    for (const PitEntryObservation& entry : entries) {
        // The sign is tested before the cast, which would turn a negative slot into a huge index.
        if (entry.superseded || entry.slot < 0 || static_cast<std::size_t>(entry.slot) >= kOpponentSlots) continue;
        const PitEntrySlot& slot = slots[static_cast<std::size_t>(entry.slot)];
        if (!slot.present || elapsed_ms(now_ms, slot.last_seen_ms) > kRecentEntryMs) continue;
        if (!check(roster, entry)) continue;
        out.push_back({entry.identity, slot.word, entry.slot});
        // Stops at the limit, so the earliest in the given order win, not the most recent entries.
        if (out.size() == limit) break;
    }
    return out;
}

std::vector<PitCallCar> group_nearby_pit_entries(const OpponentPitState& state, const OpponentPitView& view,
                                                 std::uint64_t now_ms) {
    std::vector<PitEntryObservation> entries;
    std::array<PitEntrySlot, kOpponentSlots> slots{};
    for (const OpponentPitCarReading& car : view.cars) {
        const auto& slot = state.slots[car.car_index];
        if (!slot) continue;
        // A slot that no longer tracks its entry is passed on as superseded, which drops cars that
        // reached pit road or went back on track.
        entries.push_back({slot->identity, static_cast<std::int32_t>(car.car_index), !slot->tracking});
        slots[car.car_index] = PitEntrySlot{true, slot->entry_id, slot->entry_ms};
    }
    // The lambda captures nothing so that it converts to the plain function pointer; the view
    // therefore travels through the void pointer and must be cast back to the same type.
    const NearbyRosterCheck nearby = [](const void* roster, const PitEntryObservation& entry) {
        const auto& v = *static_cast<const OpponentPitView*>(roster);
        return opponent_pit_car_rule(v, {entry.identity, static_cast<std::uint32_t>(entry.slot), 0},
                                     OpponentPitWho::nearby);
    };
    std::vector<PitCallCar> cars;
    for (const PitEntryCandidate& c :
         collect_opponent_pit_candidates(entries, slots, now_ms, &view, nearby, kGroupCars)) {
        // The word is the entry_id put into the slot above, so the group call can later be tested
        // by counts.
        cars.push_back({c.identity, static_cast<std::uint32_t>(c.slot), c.word});
    }
    return cars;
}

namespace {

struct NewEntry {
    OpponentPitWho purpose = OpponentPitWho::leader;
    PitCallCar car;
};

// The header may change under the same session for a moment (the simulator
// re-reading its roster); anything else starts the watch over.
bool rebase(OpponentPitState& state, const OpponentPitView& view, std::uint64_t now_ms) {
    // With no header held there is nothing to compare, so the view is adopted as it is. This is
    // the state at the start and after an unusable view.
    if (!state.header) {
        state.key = view.key;
        state.header = view.header;
        return true;
    }
    if (*state.header == view.header) return true;
    // Without an earlier time the view's own is used, which makes the jump zero.
    const double last_time = state.last_session_time.value_or(view.session_time);
    const bool time_back = view.session_time < last_time;
    const bool tick_back = view.tick_counter < state.last_tick;
    if (time_back || tick_back) clear_watch(state);
    const double jump = view.session_time - last_time;
    // With the same key and a first header change, or one at most 500 ms after the last, a session
    // clock 0.3 s further on keeps the armed cars, while 0.7 s clears them.
    const bool tolerated = state.key == view.key &&
                           (!state.rebase_ms || elapsed_ms(now_ms, *state.rebase_ms) < kRebaseToleranceMs) &&
                           !time_back && jump <= kRebaseJumpS;
    state.rebase_ms = now_ms;
    if (!tolerated) {
        clear_watch(state);
        state.key = view.key;
    }
    state.header = view.header;
    return true;
}

void watch_car(OpponentPitState& state, const OpponentPitCarReading& car, const OpponentPitView& view,
               std::uint64_t now_ms, const CalloutSettings& settings, std::vector<NewEntry>& entries) {
    std::optional<OpponentPitSlot>& slot = state.slots[car.car_index];
    // The first reading of a car, or of another car in the same slot, sets up the slot and fires
    // nothing. A car first seen already approaching the pits is not armed, so it gives no entry
    // until it has been read on track.
    if (!slot || slot->identity != car.identity) {
        slot = OpponentPitSlot{false, 0, car.identity, now_ms,
                               car.surface == kSurfaceOnTrack && !car.on_pit_road && !car.second_pit_flag,
                               car.surface};
        return;
    }
    OpponentPitSlot& s = *slot;
    const bool was_armed = s.armed;
    s.surface = car.surface;
    // Reaching pit road ends the entry; the car must be read on track again before it can fire
    // once more.
    if (car.on_pit_road) {
        s.tracking = s.armed = false;
        return;
    }
    if (car.second_pit_flag) {
        // With a known surface the slot is left untouched: a tracked entry goes on, and an armed
        // car stays armed without firing.
        if (unknown_or_gone(car)) s.tracking = s.armed = false;
        return;
    }
    if (unknown_or_gone(car)) {
        s.tracking = s.armed = false;
        return;
    }
    // Arms the car for its next stop and also ends an entry that turned back onto the track.
    if (car.surface == kSurfaceOnTrack) {
        s.armed = true;
        s.tracking = false;
        return;
    }
    // A car that is still approaching on later ticks stops here, as firing disarmed it, and its
    // tracking and entry_id stay as they were.
    if (car.surface != kSurfaceApproachingPits || !was_armed) return;

    s.entry_id = bump(state.entry_ids);
    // Dates the entry back by the part of the 200 ms already used up. With a budget of 140 the
    // entry is set 60 ms before now, so the call's deadlines run from the data and not from the
    // tick.
    const std::uint64_t behind = kFreshViewMs - view_budget_ms(view);
    s.entry_ms = now_ms > behind ? now_ms - behind : 0;
    s.tracking = true;
    s.armed = false;
    // Tracking is already set at this point, so the slot records the entry even when the car
    // raises no call of its own.
    if (!car.eligible) return;
    std::optional<OpponentPitWho> purpose;
    if (car.class_position == 1) {
        purpose = OpponentPitWho::leader;
    } else if (nearby_position(car.class_position, view.driver_class_position)) {
        purpose = OpponentPitWho::nearby;
    }
    // The entry is only noted here; raising waits until all the cars of the view have been
    // watched.
    if (purpose && kind_allowed_quiet(settings, kind_of(*purpose))) {
        entries.push_back({*purpose, {car.identity, car.car_index, s.entry_id}});
    }
}

}  // namespace

void run_opponent_pits(OpponentPitState& state, std::uint64_t now_ms, const TriggerContext& context,
                       const CalloutSettings& settings, std::vector<CalloutCandidate>& out) {
    const std::optional<OpponentPitView>& input = context.class_race.opponent_pits;
    if (!input || !opponent_pit_view_usable(*input)) {
        clear_watch(state);
        // Dropping the header makes the next usable view be adopted without the comparison in
        // rebase.
        state.header.reset();
        return;
    }
    const OpponentPitView& view = *input;
    // Must run before the last time and tick are overwritten below, because it compares the view
    // with them.
    rebase(state, view, now_ms);
    // An unchanged session time means no new data, so nothing is watched or raised. The watch
    // survives such repeats until the budget of the last new reading runs out.
    if (state.last_session_time && view.session_time == *state.last_session_time) {
        if (now_ms > state.freshness_deadline_ms) clear_watch(state);
        return;
    }
    state.last_session_time = view.session_time;
    state.last_tick = view.tick_counter;
    state.freshness_deadline_ms = add_ms(now_ms, view_budget_ms(view));

    for (RecentPitCall& call : state.recent) {
        if (!call.active || !kind_allowed_quiet(settings, kind_of(call.purpose))) continue;
        // Runs before the cars are watched, so the slots still hold the entries of the previous
        // reading. An inactive call is not made active again; a call of a disabled kind is skipped
        // and keeps its mark.
        if (!refresh_opponent_pit_call(call, view) || !counts(state, call)) call.active = false;
    }

    std::array<bool, kOpponentSlots> listed{};
    std::vector<NewEntry> entries;
    for (const OpponentPitCarReading& car : view.cars) {
        listed[car.car_index] = true;
        watch_car(state, car, view, now_ms, settings, entries);
    }
    for (std::size_t i = 0; i < kOpponentSlots; ++i) {
        // A car missing from the view loses its slot, so on its return it counts as first seen and
        // must be armed again.
        if (!listed[i]) state.slots[i].reset();
    }

    // Raising after the full pass lets a group include cars that entered on this same tick: of
    // three nearby entries at once, two are called singly and the third brings the group call.
    for (const NewEntry& entry : entries) {
        if (entry.purpose == OpponentPitWho::leader) {
            raise_opponent_pit_call(state, OpponentPitWho::leader, {entry.car}, view, now_ms, context, out);
            continue;
        }
        // A new burst needs 12 s without a nearby entry. Leader entries do not touch the burst.
        if (!state.burst || elapsed_ms(now_ms, state.burst->last_ms) >= kBurstQuietMs) {
            state.burst = NearbyBurst{now_ms, now_ms, 0, false};
        }
        NearbyBurst& burst = *state.burst;
        burst.last_ms = now_ms;
        // The last entry time has already been moved on, so entries past the span stay silent and
        // still prolong the burst. With a start at 0 and an entry at 3,000 ms, the next burst can
        // open at 15,000.
        if (elapsed_ms(now_ms, burst.start_ms) >= kBurstSpanMs) continue;
        if (burst.singles < 2) {
            // Counted before raising, so a single that is refused still uses up one of the two.
            ++burst.singles;
            raise_opponent_pit_call(state, OpponentPitWho::nearby, {entry.car}, view, now_ms, context, out);
        } else if (!burst.group_raised) {
            const std::vector<PitCallCar> group = group_nearby_pit_entries(state, view, now_ms);
            // With fewer than three cars still tracked the group stays open, and a later entry
            // within the span may try again.
            if (group.size() == kGroupCars) {
                burst.group_raised = true;
                raise_opponent_pit_call(state, OpponentPitWho::group, group, view, now_ms, context, out);
            }
        }
    }
}

void OpponentPitTriggers::evaluate(std::uint64_t now_ms, const TriggerContext& context,
                                   const CalloutScheduler& scheduler, std::vector<CalloutCandidate>& out) {
    run_opponent_pits(state, now_ms, context, scheduler.settings, out);
}

// ---- the published row views -------------------------------------------------------

bool OpponentPitObservation::same_subject(const OpponentPitObservation& o) const {
    // The source is left out here; find compares it separately.
    return words == o.words && values == o.values && optionals == o.optionals && block == o.block &&
           identity_word == o.identity_word && sim == o.sim && candidates == o.candidates && car_slots == o.car_slots;
}

void OpponentPitRowViews::publish(std::shared_ptr<OpponentPitRowView> view) {
    const std::scoped_lock guard(lock_);
    // Publication order is kept and decides which match find takes. The pointer must not be null,
    // as both lookups dereference it.
    views_.push_back(std::move(view));
}

void OpponentPitRowViews::withdraw(const OpponentPitRowView* view) {
    const std::scoped_lock guard(lock_);
    // Removes by address. Evidence already handed out shares ownership, so its view outlives the
    // withdrawal.
    std::erase_if(views_, [&](const auto& v) { return v.get() == view; });
}

namespace {

bool rows_fresh(const OpponentPitRowView& view, core::MonotonicTime now) {
    // A view without rows counts as stale.
    if (!view.rows) return false;
    const std::scoped_lock guard(view.rows->lock);
    return readout::deadlines_hold(view.rows->record.deadlines, now);
}

std::vector<std::uint32_t> cars_of(const readout::ScoringRowsViewRecord& record) {
    std::vector<std::uint32_t> cars;
    // Keeps the order of the rows, so two records with the same cars in a different order compare
    // as different.
    for (const readout::ScoringRow& row : record.rows) cars.push_back(row.car_index);
    return cars;
}

}  // namespace

std::optional<OpponentPitEvidence> OpponentPitRowViews::find(const OpponentPitObservation& requested,
                                                             core::MonotonicTime now) const {
    const std::scoped_lock guard(lock_);
    for (const auto& view : views_) {
        std::optional<OpponentPitEvidence> evidence;
        {
            // Taken while the registry lock is held; code that needs both must lock in this order,
            // or two threads could deadlock.
            const std::scoped_lock view_guard(view->lock);
            if (!view->observation.same_subject(requested)) continue;
            // A match read from another live source is not this call's proof.
            if (view->observation.source != requested.source) continue;
            evidence = OpponentPitEvidence{requested.candidates, requested.car_slots, requested.identity_word,
                                           requested.sim, view};
        }
        // A stale match ends the search with none, and later views that would also match are not
        // tried.
        if (!rows_fresh(*view, now)) return std::nullopt;
        return evidence;
    }
    return std::nullopt;
}

bool OpponentPitRowViews::rows_registered(const readout::ScoringRowsViewRecord& record,
                                          const std::vector<std::uint32_t>& car_slots) const {
    const std::scoped_lock guard(lock_);
    return std::ranges::any_of(views_, [&](const auto& view) {
        const std::scoped_lock view_guard(view->lock);
        if (!view->rows || view->observation.car_slots != car_slots) return false;
        // The third lock in the order registry, view, rows, held while the record's fields are
        // compared.
        const std::scoped_lock rows_guard(view->rows->lock);
        const readout::ScoringRowsViewRecord& held = view->rows->record;
        return held.key == record.key && cars_of(held) == cars_of(record) && held.progress == record.progress &&
               held.player_car == record.player_car && held.player_key == record.player_key;
    });
}

std::optional<OpponentPitEvidence> find_opponent_pit_evidence(const OpponentPitRowViews* registry,
                                                              const OpponentPitObservation& requested,
                                                              const core::Clock& clock) {
    // Having no registry gives the same answer as having no matching view.
    if (!registry) return std::nullopt;
    return registry->find(requested, clock.monotonic_now());
}

}  // namespace zv::callouts
