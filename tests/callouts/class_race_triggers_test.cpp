/*
 * Drives opponent pit, position change and gap families together through one scheduler for three
 * ticks and checks the order of what they raise. The same context is refilled before each
 * evaluation with a gap reading, a lap number and a snapshot of the leader's car. The first two
 * ticks give the families a past to compare with; the third changes lap and surface at once, and
 * its candidates alone are checked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "callouts/class_positions.hpp"
#include "callouts/gap_alerts.hpp"
#include "callouts/opponent_pits.hpp"
#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

// The three families in their slots of the evaluation: the leader pitting
// on the tick the gap update is due comes first, in the families' order.
TEST(ClassRaceTriggers, RunInTheirSlotsOfTheEvaluation) {
    testing::SchedulerFixture f;
    auto& families = f.scheduler.triggers.families;
    families[static_cast<std::size_t>(TriggerFamilyId::opponent_pits)] = std::make_unique<OpponentPitTriggers>();
    families[static_cast<std::size_t>(TriggerFamilyId::position_changes)] = std::make_unique<PositionChangeTriggers>();
    families[static_cast<std::size_t>(TriggerFamilyId::gap_alerts)] = std::make_unique<GapAlertTriggers>();
    f.scheduler.settings.base_profile.toggles.gaps = true;
    f.scheduler.settings.gap_update_interval_laps = 1;

    TriggerContext& c = f.context;
    c.track_location = 0;
    c.class_race.driver_flags = RaceFlagReading{};
    ClassGapView gaps;
    gaps.session_generation = 7;
    gaps.session_counter = 3;
    gaps.ahead = ClassGapReading{};
    gaps.ahead->gap_s = 4.0;
    OpponentPitView pits;
    pits.age_ms = 10;
    pits.session_time = pits.second_time = 100.0;
    pits.driver_class_position = 4;
    OpponentPitCarReading leader;
    leader.car_index = 3;
    leader.class_position = 1;
    leader.surface = kSurfaceOnTrack;
    leader.eligible = leader.present = true;
    pits.cars = {leader};

    std::vector<CalloutCandidate> last;
    for (std::uint32_t tick = 0; tick < 3; ++tick) {
        // Laps run 10, 10, 11, so with an interval of one lap the gap update falls due on the last
        // tick.
        c.class_race.lap_number = 10 + (tick == 2 ? 1 : 0);
        gaps.ahead->sample_time_s = gaps.ahead->current_time_s = 50.0 + tick * 0.1;
        c.class_race.class_gaps = gaps;
        pits.session_time += 0.1;
        pits.second_time += 0.1;
        // Two ticks on track come first, so the pit approach is a change seen on the same tick as
        // the new lap.
        if (tick == 2) pits.cars[0].surface = kSurfaceApproachingPits;
        c.class_race.opponent_pits = pits;
        last = evaluate_callout_triggers(f.scheduler.triggers, f.now() + tick * 100, c, f.scheduler);
    }
    // Stops the test here on a wrong count, since the next lines index both elements.
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].kind, kind_byte(CalloutKind::OPPONENT_PIT_LEADER));
    EXPECT_EQ(last[1].kind, kind_byte(CalloutKind::GAP_UPDATE));
}

}  // namespace
}  // namespace zv::callouts
