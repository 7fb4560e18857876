// New call-out settings in a running session: what each family forgets, and
// what is queued re-checked under the new settings.

#include "callouts/apply_settings.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "scheduler_fixture.hpp"

namespace zv::callouts {
namespace {

using testing::SchedulerFixture;

// Matches a whole log entry, such as "gaps none", not a part of one.
bool called(const SchedulerFixture& f, const std::string& call) {
    return std::ranges::find(f.observer->calls, call) != f.observer->calls.end();
}

// The scheduler's own settings are handed back to it, so there is no difference to act on: the
// queued call-out must survive and the observer must hear of no family being forgotten.
TEST(ApplyCalloutSettings, EqualSettingsChangeAndDropNothing) {
    SchedulerFixture f;
    f.scheduler.session = f.key;
    f.scheduler.normal.push_back(f.callout(kind::gap_update, 3));
    apply_callout_settings(f.scheduler, f.scheduler.settings);
    EXPECT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_TRUE(f.observer->calls.empty());
}

// Muting one kind must drop only that kind from the queue: the black flag stays. The pit requests
// are not forgotten here, whereas a change of language does forget them.
TEST(ApplyCalloutSettings, AMutedKindLeavesTheQueueAndTheGeneralViewsAreForgotten) {
    SchedulerFixture f;
    f.scheduler.session = f.key;
    // Set before the settings are copied, so the mute bit is the only difference between the old
    // and the new settings.
    f.scheduler.settings.base_profile.toggles.gaps = true;
    const std::uint8_t trend = kind_byte(CalloutKind::GAP_TREND);
    f.scheduler.normal.push_back(f.callout(trend, 3));
    f.scheduler.normal.push_back(f.callout(kind::flag_black, 1));
    CalloutSettings muted = f.scheduler.settings;
    // The kind must have a mute bit, since the optional is dereferenced unchecked. The one is
    // widened to 64 bits before the shift so that bit positions past 31 stay valid.
    muted.mute_mask |= std::uint64_t{1} << *mute_bit(trend);
    // Read before the call so that the check counts only what this change of settings dropped.
    const std::uint64_t dropped = f.scheduler.counters.dropped_on_clear;
    apply_callout_settings(f.scheduler, muted);
    ASSERT_EQ(f.scheduler.normal.size(), 1u);
    EXPECT_EQ(f.scheduler.normal[0].kind, kind::flag_black);
    EXPECT_EQ(f.scheduler.counters.dropped_on_clear, dropped + 1);
    EXPECT_TRUE(f.scheduler.settings.muted(trend));
    EXPECT_TRUE(called(f, "gaps none"));
    EXPECT_TRUE(called(f, "opponent pits none"));
    EXPECT_FALSE(called(f, "pit requests none"));
}

TEST(ApplyCalloutSettings, AnotherLanguageForgetsThePitRequestsAndSpeedingAndRechecksTheCard) {
    SchedulerFixture f;
    f.scheduler.session = f.key;
    ScheduledCallout shown = f.callout(kind::lap_time, 3);
    // The card ends eight seconds from now and the clock does not move in this test, so if the
    // card goes, the settings took it off and not its age.
    f.scheduler.card = CardSlot{shown, {}, add_ms(f.now(), 8'000), shown.deadline_ms, 3, kind::lap_time};
    CalloutSettings spanish = f.scheduler.settings;
    spanish.language = CalloutLanguage::spanish;
    apply_callout_settings(f.scheduler, spanish);
    EXPECT_TRUE(called(f, "pit requests none"));
    EXPECT_TRUE(called(f, "speeding none"));
    EXPECT_TRUE(called(f, "introduction none"));
    EXPECT_EQ(f.scheduler.language(), CalloutLanguage::spanish);
    EXPECT_TRUE(f.scheduler.card);  // still admitted
    // Muting what the card shows takes it off.
    CalloutSettings muted = spanish;
    // Starts from the Spanish settings already applied, so the second call differs from the first
    // in the mask alone.
    muted.mute_mask |= std::uint64_t{1} << *mute_bit(kind::lap_time);
    apply_callout_settings(f.scheduler, muted);
    EXPECT_FALSE(f.scheduler.card);
}

// Each case starts again from equal settings and changes one field, then checks one family that
// must notice it and one that must not. A comparison that is too wide would forget state for
// nothing; one that is too narrow would keep state built under old settings.
TEST(ApplyCalloutSettings, TheFamilyComparisons) {
    CalloutSettings a;
    CalloutSettings b = a;
    b.disabled_position_purposes.periodic = true;
    EXPECT_FALSE(position_family_settings_equal(a, b));
    EXPECT_TRUE(lap_time_family_settings_equal(a, b));
    b = a;
    b.listed_kinds = {kind_byte(CalloutKind::LAP_PB)};
    EXPECT_FALSE(lap_time_family_settings_equal(a, b));
    EXPECT_TRUE(introduction_family_settings_equal(a, b));
    b = a;
    b.setup_name_patterns.race = readout::SetupNamePattern::unchecked("x");
    EXPECT_FALSE(introduction_family_settings_equal(a, b));
    EXPECT_TRUE(pit_exit_family_settings_equal(a, b));
    b = a;
    b.listed_kinds = {kind_byte(CalloutKind::TYRES_PIT_EXIT)};
    EXPECT_FALSE(pit_exit_family_settings_equal(a, b));
    // Profiles count as effective profiles: an override that narrows nothing is the same.
    b = a;
    b.override_profile = a.base_profile;
    EXPECT_TRUE(position_family_settings_equal(a, b));
}

}  // namespace
}  // namespace zv::callouts
