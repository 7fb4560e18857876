#pragma once

// The detection half of the call-outs: once per tick the trigger families
// run in a fixed order over the tick's live record and raise keyed call-out
// candidates. Nothing here speaks, queues or drops; admission is the
// scheduler's. The checks families apply before raising a kind are here too,
// with the rules of staleness and continuity they share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callouts/calm_inputs.hpp"
#include "callouts/class_race_inputs.hpp"
#include "callouts/driving_inputs.hpp"
#include "callouts/flag_pit_inputs.hpp"
#include "callouts/lap_time_inputs.hpp"
#include "callouts/payload.hpp"
#include "callouts/programme_inputs.hpp"
#include "callouts/scheduler_policy.hpp"
#include "callouts/session_fuel_inputs.hpp"

namespace zv::callouts {

// The session a call-out belongs to.
struct CalloutSessionIdentity {
    std::uint64_t generation = 0;
    std::uint64_t counter = 0;
    std::uint8_t sim = 0;  // 0 iRacing, 1 Le Mans Ultimate

    bool operator==(const CalloutSessionIdentity&) const = default;
};

// What the tick believes the session is; the addressing byte is 1 while the
// driver is talking to the engineer.
struct CalloutSessionKey {
    CalloutSessionIdentity identity;
    std::uint8_t session_type = 0;  // 0 practice, 1 qualifying, 2 race
    std::uint8_t addressing = 0;

    bool operator==(const CalloutSessionKey&) const = default;
};

// The per-tick live record the tick assembles, as far as the step itself
// reads it. A field absent from a frame is an empty optional.
struct TriggerContext {
    bool callouts_held = false;
    CalloutSessionIdentity identity;
    std::uint8_t session_type = 0;
    std::uint8_t track_location = 2;  // 0 on track, 1 in the pit lane, 2 unknown
    std::uint8_t addressing = 0;
    std::uint32_t completed_laps = 0;
    bool lap_timing_valid = false;
    std::uint32_t current_lap = 0;
    std::optional<double> lap_fraction;  // the driver's lap-distance fraction
    std::optional<double> brake;
    std::optional<double> throttle;
    std::optional<double> lap_time_estimate_s;
    FlagAndPitInputs flag_pit;
    ClassRaceInputs class_race;
    LapTimeInputs laps;
    ProgrammeInputs programme;
    SessionFuelInputs session;
    CalmInputs calm;
    DrivingInputs driving;
};

// One raised call-out.
struct CalloutCandidate {
    CalloutPayload payload;
    std::string key;
    std::uint8_t urgency = 2;  // 0 most urgent .. 4
    std::uint8_t kind = 0;
    std::uint8_t variant = 0;  // the cooldown is kept per kind and variant
};

// The key "<KIND>-g<generation>c<counter>-<suffix>" and a variant byte of 0.
CalloutCandidate make_callout_candidate(const TriggerContext& context, std::uint8_t kind, std::uint8_t urgency,
                                        std::string_view suffix, CalloutPayload payload);

class CalloutScheduler;
struct TriggerState;

// The families in their order of evaluation; the candidates of a tick come
// in this order.
enum class TriggerFamilyId : std::uint8_t {
    spotter,
    named_place,
    debris_and_furled,
    crossed_and_to_go,
    caution_cleared,
    start_sequence,
    opponent_pits,
    pit_service_status,
    pit_limiter,
    pit_speeding,
    pit_entry_recap,
    pit_exit_recap,
    start_conditions,
    pit_service_requests,
    personal_incidents,
    pit_lane_counting,
    driver_flags,
    minutes_remaining,
    laps_remaining,
    quali_last_chance,
    reference_changed,
    lap_times,
    position_changes,
    fuel_laps,
    fuel_status,
    gap_alerts,
    pit_window,
    pace,
    brake_verdict,
    programme,
};
inline constexpr std::size_t kTriggerFamilies = static_cast<std::size_t>(TriggerFamilyId::programme) + 1;

// A family with its own memory; it appends what it raises on this tick.
class TriggerFamily {
public:
    virtual ~TriggerFamily() = default;
    virtual void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                          std::vector<CalloutCandidate>& out) = 0;
    // A new session: the memory returns to its initial state, or, for the
    // families that keep some of it across sessions, clears what it must.
    // A family without memory has nothing to do.
    virtual void start_over() {}
    // Live data stopped: the live part of the memory is cleared, the rest kept.
    virtual void clear_live() {}
};

// The families' memories, one slot per family; an empty slot raises nothing.
struct TriggerState {
    std::array<std::unique_ptr<TriggerFamily>, kTriggerFamilies> families;
};

// Every family in order, then the fuel compaction: with a race-covering fuel
// status among the candidates, fuel margins of 0 litres or more go.
std::vector<CalloutCandidate> evaluate_callout_triggers(TriggerState& state, std::uint64_t now_ms,
                                                        const TriggerContext& context,
                                                        const CalloutScheduler& scheduler);
void compact_fuel_candidates(std::vector<CalloutCandidate>& candidates);

// A family's gap test: stale when it was last evaluated 501 ms or more ago
// (a clock that went back is not stale); stores now.
bool family_stale(std::optional<std::uint64_t>& last_evaluated_ms, std::uint64_t now_ms);

// An observation continues the stored one when its 40-byte identity is equal
// and its session time moved forward by more than 0 and at most 0.5 s.
using ObservationIdentity = std::array<std::uint8_t, 40>;
bool observation_continues(const ObservationIdentity& stored, double stored_time_s, const ObservationIdentity& next,
                           double next_time_s);
// The same with a millisecond clock: did not go back, moved at most 500 ms.
bool observation_continues_ms(const ObservationIdentity& stored, std::uint64_t stored_ms,
                              const ObservationIdentity& next, std::uint64_t next_ms);

// The checks families apply before raising a kind.
bool flags_kind_allowed(const CalloutSettings& settings, std::uint8_t kind);
bool green_flag_allowed(const CalloutSettings& settings);
bool fuel_status_allowed(const CalloutSettings& settings);
bool gap_kind_allowed(const CalloutSettings& settings, std::uint8_t kind);
bool kind_allowed_quiet(const CalloutSettings& settings, std::uint8_t kind);
bool spotter_listed(const CalloutSettings& settings);
bool kind_allowed_in_session(const CalloutSettings& settings, std::uint8_t kind, std::uint8_t session_type);

}  // namespace zv::callouts
