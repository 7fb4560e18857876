/*
 * Builds the set of trigger families and the scheduler that runs them. Each family is owned by the
 * slot its id names, inside the scheduler's own trigger state, so the scheduler has to exist
 * before the families are installed.
 */
#include "callouts/families.hpp"

#include <cstddef>

#include "callouts/callout_passes.hpp"
#include "callouts/class_positions.hpp"
#include "callouts/driving_triggers.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/flag_triggers.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/lap_time_speech.hpp"
#include "callouts/opponent_pits.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/program_triggers.hpp"
#include "callouts/session_fuel_triggers.hpp"

namespace zv::callouts {

void install_callout_families(TriggerState& state) {
    install_flag_triggers(state);
    install_pit_lane_triggers(state);
    // The families that share the stint book keep it alive.
    install_session_fuel_families(state);
    put_family(state, TriggerFamilyId::opponent_pits, std::make_unique<OpponentPitTriggers>());
    put_family(state, TriggerFamilyId::position_changes, std::make_unique<PositionChangeTriggers>());
    put_family(state, TriggerFamilyId::gap_alerts, std::make_unique<GapAlertTriggers>());
    put_family(state, TriggerFamilyId::lap_times, make_lap_time_family());
    put_family(state, TriggerFamilyId::programme, make_programme_family());
    // The pace family looks up the shared stint book when a stint changes, not while it is
    // installed, so its place in this order does not matter to it.
    install_driving_triggers(state);
}

std::unique_ptr<CalloutScheduler> make_program_scheduler(std::shared_ptr<const core::Clock> clock) {
    auto scheduler = std::make_unique<CalloutScheduler>(std::move(clock), std::make_shared<NoVoiceObserver>(),
                                                        std::make_shared<SchedulerPasses>());
    install_callout_families(scheduler->triggers);
    return scheduler;
}

}  // namespace zv::callouts
