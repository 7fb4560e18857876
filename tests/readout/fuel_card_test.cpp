// The fuel card on hand-built observations: the window's average, the
// verdict with its margin, and every refusal in the order it is decided.

#include "readout/frame/fuel_card.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fuel_card_fixtures.hpp"

namespace zv::readout {
namespace fuel_card_test {

using frame_fixtures::active_status;
using frame_fixtures::measured;
using fuel_fixtures::lap;
using fuel_fixtures::Race;

// Seven laps, four at 9.0 litres and then 2.0, 2.5 and 3.0. The three-lap window averages the tail
// alone, 7.5 / 3 = 2.5, while the stint takes the early laps in too: (36 + 7.5) / 7 = 43.5 / 7.
// The gap between the two shows at once if a window starts at the wrong end.
TEST(FuelPerLap, TheWindowsLastLapsOnlyAndOnlyCleanOnes) {
    Race race(20.0F, 6.0, {lap(1, 9.0), lap(2, 9.0), lap(3, 9.0), lap(4, 9.0), lap(5, 2.0), lap(6, 2.5), lap(7, 3.0)});
    const auto three = fuel_per_lap(race.o, FuelWindow::Last3);
    ASSERT_TRUE(three);
    EXPECT_DOUBLE_EQ(three->average, 2.5);
    EXPECT_EQ(three->laps, 3U);
    EXPECT_DOUBLE_EQ(fuel_per_lap(race.o, FuelWindow::Stint)->average, 43.5 / 7.0);
    // The population label has to tell windows apart, so that an average over five laps is not
    // taken for one over three.
    EXPECT_NE(fuel_per_lap(race.o, FuelWindow::Last5)->population, three->population);

    // Index 3 is inside the five-lap window, indices 2 to 6, and outside the three-lap one,
    // indices 4 to 6. A barely observed lap makes the whole window refuse. It is not skipped with
    // an older lap taken in its place.
    race.o.windows[3].observed_samples = 1;  // the fourth-last lap
    EXPECT_FALSE(fuel_per_lap(race.o, FuelWindow::Last5)) << "one lap of the five was barely observed";
    EXPECT_TRUE(fuel_per_lap(race.o, FuelWindow::Last3));

    struct Case {
        const char* what;
        std::function<void(kernel::FuelPitObservations&)> change;
    };
    // Edits aimed at single laps hit indices 4, 5 or 6, the three that Last3 reads, since a change
    // further back would leave its average standing. Stamps are 100 plus the lap number, so a
    // revision of 1 on the last lap falls below the 106 of the lap before it.
    const Case cases[] = {
        {"a single lap", [](auto& o) { o.windows.resize(1); }},
        {"nine laps kept", [](auto& o) { o.windows.resize(9, lap(9, 2.5)); }},
        {"a lap without a figure", [](auto& o) { o.windows[5].consumed_litres.value.reset(); }},
        {"a lap that used no fuel", [](auto& o) { o.windows[6].consumed_litres.value = 0.0; }},
        {"another population", [](auto& o) { o.windows[4].population = "observedSomethingElse"; }},
        {"laps out of order", [](auto& o) { o.windows[6].lap_counter = 5; }},
        {"a lap stamped before the one before it", [](auto& o) { o.windows[6].snapshot_revision = 1; }},
        {"suspended", [](auto& o) { o.suspended = true; }},
        {"another continuity method", [](auto& o) { o.policy = "observed-continuous-v1"; }},
    };
    for (const Case& c : cases) {
        // The windows are copied for each case, so one edit does not leak into the next. Lap 4 is
        // still the barely observed one here, but it lies outside Last3 and cannot cause these
        // refusals.
        Race r(20.0F, 6.0, race.o.windows);
        c.change(r.o);
        EXPECT_FALSE(fuel_per_lap(r.o, FuelWindow::Last3)) << c.what;
    }
}

TEST(FuelCard, EnoughOrShortWithTheMarginToSpare) {
    // 20 litres at 2.5 per lap last 8 laps; less the margin of 1 and the 6 laps to go, 1 lap is
    // left over.
    const FuelCard enough = Race(20.0F, 6.0).card();
    EXPECT_EQ(enough.status, FuelCardStatus::enough_fuel);
    EXPECT_DOUBLE_EQ(enough.surplus, 1.0) << "8 laps of fuel, 1 kept back, 6 to go";
    EXPECT_DOUBLE_EQ(enough.average, 2.5);
    EXPECT_EQ(enough.remaining_laps, 6U);
    EXPECT_EQ(enough.total_laps, 30U);
    EXPECT_EQ(enough.card_reference, 77U);
    EXPECT_EQ(enough.remaining_freshness_ms, 490U);

    // With 8 laps to go the same fuel gives 8 - 1 - 8 = -1, and the negative surplus turns the
    // verdict.
    const FuelCard shorter = Race(20.0F, 8.0).card();
    EXPECT_EQ(shorter.status, FuelCardStatus::short_of_fuel);
    EXPECT_DOUBLE_EQ(shorter.surplus, -1.0);

    // The margin's upper bound is inclusive: 10.0 still gets a verdict, 8 - 10 - 6 = -8 laps,
    // while 10.0001 and anything negative end in an error instead of being clamped.
    EXPECT_EQ(Race().card(10.0).status, FuelCardStatus::short_of_fuel) << "the largest margin is accepted";
    EXPECT_EQ(Race().card(10.0001).error, FuelCardError::margin_out_of_range);
    EXPECT_EQ(Race().card(-0.5).error, FuelCardError::margin_out_of_range);

    EXPECT_TRUE(cards_equal(enough, Race(20.0F, 6.0).card()));
    EXPECT_FALSE(cards_equal(enough, shorter));
    // The key leaves out the verdict and the surplus but includes the window, as the Stint card in
    // the next check shows.
    EXPECT_TRUE(card_keys_equal(enough, shorter)) << "same evidence, other verdict";
    EXPECT_FALSE(card_keys_equal(enough, Race(20.0F, 6.0).card(1.0, FuelWindow::Stint)));
    Race other_session;
    // The observations are given the changed session as well, so that the pair still belongs
    // together. The digest itself is taken from the status alone and must change with the session
    // number.
    other_session.status.session->source_session_key.session_num = 3;
    other_session.o.source_session = other_session.status.session;
    EXPECT_NE(context_digest(other_session.status), context_digest(Race().status));
}

TEST(FuelCard, RefusedWithTheFirstReasonMet) {
    using enum FuelCardError;
    struct Case {
        const char* what;
        std::function<void(Race&)> change;
        FuelCardError error;
    };
    // Each edit starts from a race that would get a verdict. An edit to one side, such as the
    // adapter's layout version in the observations, makes them disagree with the status and gives
    // evidence_mismatch.
    const Case cases[] = {
        {"observations of another attachment", [](Race& r) { r.o.generation = 5; }, evidence_mismatch},
        {"another adapter", [](Race& r) { r.o.adapter.layout_version = "3"; }, evidence_mismatch},
        {"continuity unknown", [](Race& r) { r.o.continuity_unknown = true; }, evidence_mismatch},
        {"no lap counter", [](Race& r) { r.status.channels->lap = {}; }, evidence_mismatch},
        {"an adapter not reviewed",
         [](Race& r) {
             // The new adapter id is written to the status and to both places in the observations.
             // If one were missed, the disagreement would be reported first and the review check
             // would not be reached.
             r.status.session->adapter.id = "iracing-sdk-v1";
             r.o.adapter = r.status.session->adapter;
             r.o.source_session = r.status.session;
         },
         adapter_not_reviewed},
        {"session part stale", [](Race& r) { r.o.session_freshness.age_ms = 2000; }, observations_stale},
        {"no laps remaining", [](Race& r) { r.o.session_limits->laps_remaining.value = 0.0; }, session_laps_undetermined},
        {"more laps left than the race has",
         [](Race& r) { r.o.session_limits->laps_remaining.value = 31.0; }, session_laps_undetermined},
        {"a timed race", [](Race& r) { r.o.session_limits->max_laps.state = live::LimitState::unbounded; },
         session_laps_undetermined},
        {"the status shows other fuel", [](Race& r) { r.status.channels->fuel_litres = measured(19.5); },
         evidence_mismatch},
        {"no fuel reading", [](Race& r) { r.o.current_fuel.reset(); }, evidence_mismatch},
        {"a lap from a later snapshot", [](Race& r) { r.o.windows[2].snapshot_revision = 121; }, evidence_mismatch},
        {"too few laps", [](Race& r) { r.o.windows.resize(1); }, no_average},
    };
    for (const Case& c : cases) {
        Race race;
        c.change(race);
        const FuelCard card = race.card();
        EXPECT_EQ(card.status, FuelCardStatus::error) << c.what;
        EXPECT_EQ(card.error, c.error) << c.what;
    }
    Race lmu;
    lmu.status = active_status(live::SimulatorKind::lmu);
    lmu.o = frame_fixtures::observations_for(lmu.status);
    // The race starts from the default observations, so its laps, limits and fuel hold up, and
    // borrows the default channels so that lap counter and fuel agree. With simulator, session and
    // adapter lined up too, the adapter is the reason left to refuse. The lambda reads the old
    // lmu.status before the assignment replaces it.
    lmu = [&] {
        Race r;
        r.status = lmu.status;
        r.status.channels = Race().status.channels;
        r.o.sim = live::SimulatorKind::lmu;
        r.o.source_session = r.status.session;
        r.o.adapter = r.status.session->adapter;
        return r;
    }();
    EXPECT_EQ(lmu.card().error, adapter_not_reviewed) << "Le Mans Ultimate publishes no lap-counted session to plan on";
}

TEST(FuelCard, InvalidLapListUpToAStamp) {
    // The default laps are stamped 101, 102 and 103, so a limit of 200 covers all three.
    Race race;
    EXPECT_FALSE(lap_list_has_invalid(race.o, 200));
    race.o.windows[1].consumed_litres.value = 2500.0;
    EXPECT_TRUE(lap_list_has_invalid(race.o, 200));
    EXPECT_FALSE(lap_list_has_invalid(race.o, 101)) << "the bad lap is stamped later";
    // NaN fails every ordered comparison, so a plain test for too small or too large would let it
    // through. The limit of 102 equals this lap's own stamp, which shows that the limit is
    // inclusive.
    race.o.windows[1].consumed_litres.value = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(lap_list_has_invalid(race.o, 102));
}

}  // namespace fuel_card_test
}  // namespace zv::readout
