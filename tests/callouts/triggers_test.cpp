/*
 * Checks which call-outs a tick may raise. The evaluation tests queue candidates on scripted
 * families, run evaluate_callout_triggers and look at the order and at what the fuel compaction
 * removed. The remaining tests call the helpers for staleness, continuity and settings directly.
 * Those on settings change one CalloutSettings step by step, so an expectation depends on the
 * assignments above it.
 */
#include "callouts/triggers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

TEST(CalloutTriggerEvaluation, FamiliesRunInTheirFixedOrder) {
    SchedulerFixture f;
    // Filled in reverse: the order of the result is the families' order.
    f.family(TriggerFamilyId::programme).next.push_back(f.candidate(kind_byte(CalloutKind::PROGRAM_PROGRESS), 4, "n1"));
    f.family(TriggerFamilyId::driver_flags).next.push_back(f.candidate(kind::flag_black, 1, "n1"));
    f.family(TriggerFamilyId::spotter).next.push_back(f.candidate(kind::spotter, 0, "left"));
    const std::vector<CalloutCandidate> out =
        evaluate_callout_triggers(f.scheduler.triggers, f.now(), f.context, f.scheduler);
    // An ASSERT stops the test here on a wrong size, before the indexing below could run past the
    // end.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].key, "SPOTTER-g7c3-left");
    EXPECT_EQ(out[1].key, "FLAG_BLACK-g7c3-n1");
    EXPECT_EQ(out[2].key, "PROGRAM_PROGRESS-g7c3-n1");
    EXPECT_EQ(out[2].variant, 0);
    EXPECT_EQ(out[2].urgency, 4);
}

// Once a status says the fuel covers the race, a spare margin adds nothing. The 0.0 margin is
// dropped, while -1.5 stays as a shortage and NaN stays because it is not known to be spare. The
// 2.0 margin stays because its kind is not the fuel status.
TEST(CalloutTriggerEvaluation, ARaceCoveringFuelStatusDropsSpareMargins) {
    SchedulerFixture f;
    const std::uint8_t status = kind::fuel_status;
    auto& fuel = f.family(TriggerFamilyId::fuel_status);
    auto& window = f.family(TriggerFamilyId::pit_window);
    auto& pace = f.family(TriggerFamilyId::pace);
    fuel.next.push_back(f.candidate(status, 3, "covers", FuelCoversRace{}));
    window.next.push_back(f.candidate(status, 3, "zero", FuelMargin{0.0}));
    window.next.push_back(f.candidate(status, 3, "short", FuelMargin{-1.5}));
    window.next.push_back(f.candidate(status, 3, "unknown", FuelMargin{std::nan("")}));
    window.next.push_back(f.candidate(kind_byte(CalloutKind::PIT_WINDOW), 2, "other", FuelMargin{2.0}));
    // Raised after the compaction: kept.
    pace.next.push_back(f.candidate(status, 3, "late", FuelMargin{3.0}));
    std::vector<std::string> suffixes;
    for (const CalloutCandidate& c : evaluate_callout_triggers(f.scheduler.triggers, f.now(), f.context, f.scheduler)) {
        // Keeps what follows the last hyphen of the key, so the suffixes used here must not
        // contain one.
        suffixes.push_back(c.key.substr(c.key.rfind('-') + 1));
    }
    EXPECT_EQ(suffixes, (std::vector<std::string>{"covers", "short", "unknown", "other", "late"}));

    // With no covering status in the list, the same zero margin survives the compaction.
    std::vector<CalloutCandidate> without{f.candidate(status, 3, "zero", FuelMargin{0.0})};
    compact_fuel_candidates(without);
    EXPECT_EQ(without.size(), 1u);
}

// Each call stores its time in last, even when the clock goes back, so every line measures from
// the one before. From 1'000 to 1'500 is 500 ms and still fresh; from 1'500 to 2'001 is 501 ms and
// stale.
TEST(CalloutTriggerContinuity, StalenessAndObservations) {
    std::optional<std::uint64_t> last;
    EXPECT_FALSE(family_stale(last, 1'000));  // nothing before
    EXPECT_FALSE(family_stale(last, 1'500));
    EXPECT_TRUE(family_stale(last, 2'001));
    EXPECT_FALSE(family_stale(last, 1'000));  // the clock went back
    EXPECT_EQ(last, 1'000u);

    ObservationIdentity a{};
    ObservationIdentity b{};
    // The two identities differ at this one index, so a comparison that stops earlier would take
    // them for the same.
    b[39] = 1;
    // In seconds, the new time must be later than the old by at most 0.5.
    EXPECT_TRUE(observation_continues(a, 10.0, a, 10.5));
    EXPECT_FALSE(observation_continues(a, 10.0, a, 10.0));  // the same time is a new observation
    EXPECT_FALSE(observation_continues(a, 10.0, a, 10.6));
    EXPECT_FALSE(observation_continues(a, 10.0, a, 9.9));
    EXPECT_FALSE(observation_continues(a, 10.0, b, 10.1));
    EXPECT_FALSE(observation_continues(a, 10.0, a, std::numeric_limits<double>::infinity()));
    // The millisecond form differs at the lower end: an equal time continues the observation. The
    // upper limit of 500 ms is inclusive.
    EXPECT_TRUE(observation_continues_ms(a, 100, a, 100));
    EXPECT_TRUE(observation_continues_ms(a, 100, a, 600));
    EXPECT_FALSE(observation_continues_ms(a, 100, a, 601));
    EXPECT_FALSE(observation_continues_ms(a, 100, a, 99));
}

// The mute mask is indexed by a kind's row, not by its byte value, and the two differ for
// FLAG_CROSSED: its row is bit 20.
TEST(CalloutTriggerChecks, KindsAreCheckedByTheirRowPosition) {
    CalloutSettings s;
    const std::uint8_t crossed = kind_byte(CalloutKind::FLAG_CROSSED);
    EXPECT_TRUE(flags_kind_allowed(s, crossed));
    s.mute_mask = std::uint64_t{1} << crossed;  // bit 22 is FIVE_TO_GO's row
    EXPECT_TRUE(flags_kind_allowed(s, crossed));
    EXPECT_FALSE(flags_kind_allowed(s, kind_byte(CalloutKind::FIVE_TO_GO)));
    s.mute_mask = std::uint64_t{1} << 20;
    EXPECT_FALSE(flags_kind_allowed(s, crossed));
    s.mute_mask = 0;

    // Quiet still lets the crossed flag and the leader's stop through but holds back the green
    // flag and fuel status; OnlyWhenSpokenTo refuses the first two as well.
    s.base_profile.verbosity = CalloutVerbosity::Quiet;
    EXPECT_TRUE(flags_kind_allowed(s, crossed));
    EXPECT_FALSE(green_flag_allowed(s));
    EXPECT_FALSE(fuel_status_allowed(s));
    EXPECT_TRUE(kind_allowed_quiet(s, kind_byte(CalloutKind::OPPONENT_PIT_LEADER)));
    s.base_profile.verbosity = CalloutVerbosity::OnlyWhenSpokenTo;
    EXPECT_FALSE(flags_kind_allowed(s, crossed));
    EXPECT_FALSE(kind_allowed_quiet(s, kind_byte(CalloutKind::OPPONENT_PIT_LEADER)));
    s.base_profile.verbosity = CalloutVerbosity::Normal;

    EXPECT_FALSE(gap_kind_allowed(s, kind::gap_update));  // the gaps switch is off by default
    s.base_profile.toggles.gaps = true;
    EXPECT_TRUE(gap_kind_allowed(s, kind::gap_update));
    EXPECT_TRUE(green_flag_allowed(s));
    EXPECT_TRUE(fuel_status_allowed(s));
    // Voice and card are separate outputs, and one of them being on is enough.
    s.voice = false;
    EXPECT_FALSE(green_flag_allowed(s));
    s.card = true;
    EXPECT_TRUE(green_flag_allowed(s));

    EXPECT_FALSE(spotter_listed(s));
    s.listed_kinds = {kind::spotter};
    EXPECT_TRUE(spotter_listed(s));
}

TEST(CalloutTriggerChecks, KindAllowedInSession) {
    CalloutSettings s;
    const std::uint8_t pb = kind_byte(CalloutKind::LAP_PB);
    EXPECT_TRUE(kind_allowed_in_session(s, kind::lap_time, 0));
    EXPECT_FALSE(kind_allowed_in_session(s, kind::lap_time, 2));  // never in a race
    EXPECT_TRUE(kind_allowed_in_session(s, pb, 2));
    s.base_profile.toggles.lap_times = false;
    EXPECT_FALSE(kind_allowed_in_session(s, pb, 2));
    s.base_profile.toggles.lap_times = true;
    s.base_profile.verbosity = CalloutVerbosity::Quiet;
    EXPECT_TRUE(kind_allowed_in_session(s, pb, 2));  // lap times pass quiet
    s.base_profile.verbosity = CalloutVerbosity::OnlyWhenSpokenTo;
    EXPECT_FALSE(kind_allowed_in_session(s, pb, 2));
    s.base_profile.verbosity = CalloutVerbosity::Normal;
    // Mode 1 admits a listed kind only; the threshold is not an escape here.
    EXPECT_FALSE(kind_allowed_in_session(s, kind::flag_blue, 0));
    s.listed_kinds = {kind::flag_blue};
    EXPECT_TRUE(kind_allowed_in_session(s, kind::flag_blue, 0));
    EXPECT_FALSE(kind_allowed_in_session(s, kNoKind, 0));
    // Session value 3 is refused, although the same kind passed for 2 earlier.
    EXPECT_FALSE(kind_allowed_in_session(s, pb, 3));
}

}  // namespace
}  // namespace zv::callouts
