#pragma once

// The trigger families that speak of the session as a whole and of fuel: the
// session's start conditions and the setup name warning, personal incidents,
// minutes and laps remaining with the last lap, the last chance in
// qualifying, fuel laps, a fuel load that covers the race, the pit window and
// the fuel margins; and the stint bookkeeping (pit entries and exits, the
// stint number, laps since the last exit) other families read.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "callouts/introduction.hpp"
#include "callouts/payload.hpp"
#include "callouts/session_fuel_inputs.hpp"

namespace zv::callouts {

// Pit entries and exits as the track location changes, and the stints they
// start: an exit within 5 s of the last one starts no new stint.
struct StintBook {
    std::optional<std::uint8_t> location;
    std::uint32_t pit_entries = 0;
    std::uint32_t pit_exits = 0;
    std::optional<std::uint64_t> last_exit_ms;
    std::uint32_t stint = 0;
    std::uint32_t laps_since_exit = 0;
    std::optional<std::uint32_t> completed_laps;

    void observe_location(std::uint8_t track_location, std::uint64_t now_ms);
    void observe_completed_laps(std::uint32_t completed);
    // A new stint without a pit exit (a new pace stint counts as one).
    void start_stint();
};

struct TriggerState;

// Puts the session and fuel families in their slots; the stint book they
// share is returned for the families that read it or start a stint.
std::shared_ptr<StintBook> install_session_fuel_families(TriggerState& state);
// The stint book of the installed session families, for a family that starts
// a stint of its own; none when they are not installed.
std::shared_ptr<StintBook> shared_stint_book(const TriggerState& state);
// The introduction's state in the trigger state, once installed.
IntroductionState* introduction_state(TriggerState& state);
const IntroductionState* introduction_state(const TriggerState& state);
// The open incident episode's expiry: the deadline of its call-outs.
std::optional<std::uint64_t> personal_incidents_deadline(const TriggerState& state);

// The race-covering fuel call-out last raised: not to be said before
// `not_before_ms`, gone at `expires_ms` or once it stops being current.
struct FuelCoversRaceStatus {
    std::uint64_t candidate = 0;
    std::uint64_t not_before_ms = 0;
    std::uint64_t expires_ms = 0;
    bool current = false;
    bool pending = false;  // raised and not yet said or gone
    bool spoken = false;
    FuelToFinishSnapshot snapshot;  // refreshed while current
};
std::optional<FuelCoversRaceStatus> fuel_covers_race_status(const TriggerState& state);

// The race-covering fuel call-out is still the one raised, pending and not
// yet said, on the published view it was raised on.
bool fuel_callout_holds(const TriggerState& state, const FuelCoversRace& payload);
// Said to the end before the state's deadline: no longer pending, spoken.
void book_fuel_spoken(TriggerState& state, const FuelCoversRace& payload, std::uint64_t now_ms);
// Left unsaid while it still held: no longer pending.
void book_fuel_gone(TriggerState& state, const FuelCoversRace& payload);
// A new call-out's deadline capped by the state's, which a call-out that
// still holds lowers to the result; none without a state.
std::optional<std::uint64_t> cap_fuel_deadline(TriggerState& state, const FuelCoversRace& payload,
                                               std::uint64_t deadline_ms);

// The open incident episode is the payload's: the same raise, total and increase.
bool incidents_hold(const TriggerState& state, const PersonalIncidents& payload);
// What the dispatch confirms before it delivers: it holds, has not been
// announced and the episode has not expired.
bool incidents_confirmed(const TriggerState& state, const PersonalIncidents& payload, std::uint64_t now_ms);
// A delivered incident call-out announces the episode until it rises again.
void book_incidents_delivered(TriggerState& state, const PersonalIncidents& payload);

}  // namespace zv::callouts
