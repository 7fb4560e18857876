/*
 * Tests the rules that decide whether a call-out may be given and for how long: the policy table,
 * the gate over settings and profiles, cooldowns, the memory of used keys, deadlines and the
 * saturating time arithmetic under them. The second half builds scene widgets and checks the
 * settings that derive_callout_settings makes of them, which are the same settings the gate reads.
 * Most expected numbers sit on either side of a limit, so a change to a table row or a default is
 * likely to show here first.
 */
#include "callouts/scheduler_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "readout/scene/scene_document.hpp"

namespace zv::callouts {
namespace {

// Session types as the gate takes them. The byte 3 is used further down as one the table does not
// know.
constexpr std::uint8_t kPractice = 0;
constexpr std::uint8_t kQualifying = 1;
constexpr std::uint8_t kRace = 2;

std::uint8_t kind_of(CalloutKind k) { return kind_byte(k); }

// The rows stand in the engineer card's catalogue order, so a kind's mute
// bit is its catalogue position, not its number.
TEST(CalloutPolicyTable, RowsStandInMuteBitOrder) {
    EXPECT_EQ(mute_bit(kind::spotter), 27u);
    EXPECT_EQ(mute_bit(kind::corner_name), 26u);
    EXPECT_EQ(mute_bit(kind::start_ready), 0u);
    EXPECT_EQ(mute_bit(kind_of(CalloutKind::FLAG_FURLED_CLEARED)), 25u);
    EXPECT_EQ(mute_bit(kind::flag_black), 28u);
    // The confirmation has no row in the table, so no mute bit can silence it.
    EXPECT_EQ(mute_bit(kNoKind), std::nullopt);
    for (std::size_t i = 0; i < callout_policies.size(); ++i) {
        EXPECT_EQ(readout::callout_catalogue_position(callout_policies[i].kind), i);
        // Fuel laps is the one kind with another value in this column, so a new row has to carry 5
        // to pass.
        EXPECT_EQ(callout_policies[i].spare, callout_policies[i].kind == kind::fuel_laps ? 1 : 5);
    }
    // The cooldown test below counts on these 20 seconds.
    const CalloutPolicy& blue = *callout_policy(kind::flag_blue);
    EXPECT_EQ(blue.cooldown, CooldownRule::seconds);
    EXPECT_EQ(blue.cooldown_seconds, 20);
    EXPECT_EQ(blue.expiry_seconds, 4);
    // Without speech the card is its one way out, which the output test below relies on.
    EXPECT_FALSE(callout_policy(kind::reference_changed)->speakable);
    EXPECT_EQ(callout_policy(kind_of(CalloutKind::PACE_DEG_TREND))->cooldown, CooldownRule::per_stint);
    EXPECT_EQ(callout_policy(kind::flag_white)->expiry, ExpiryRule::rest_of_lap);
}

// Voice is on by default, so both outputs are open and a refusal in the tests that use this comes
// from another rule.
CalloutSettings voice_and_card() {
    CalloutSettings s;
    s.card = true;
    return s;
}

TEST(CalloutGate, MuteMaskAndSessionTypes) {
    CalloutSettings s = voice_and_card();
    // Bit 27 is the spotter's catalogue position, as the table test shows.
    s.mute_mask = std::uint64_t{1} << 27;
    EXPECT_EQ(gate_callout(s, kind::spotter, 0, kRace), GateVerdict::muted_or_session);
    s.mute_mask = 1;  // bit 0 is START_READY, not SPOTTER
    // The spotter has to be listed to get through at all; an empty list would refuse it with the
    // same verdict and hide what the mute mask does.
    s.listed_kinds = {kind::spotter};
    EXPECT_EQ(gate_callout(s, kind::spotter, 0, kRace), GateVerdict::admitted);
    EXPECT_EQ(gate_callout(s, kind::start_ready, 1, kRace), GateVerdict::muted_or_session);
    // Cleared so that the cases below turn on session and urgency alone. The list still holds just
    // the spotter.
    s.mute_mask = 0;

    struct Case {
        CalloutKind kind;
        std::uint8_t urgency;
        std::uint8_t session;
        GateVerdict verdict;
    };
    // A lower urgency number is more urgent. FLAG_BLUE in practice has threshold 2: urgency 2 only
    // equals it and is refused, urgency 1 is beneath it and passes. CORNER_NAME at urgency 3
    // passes in practice and fails in the other two sessions, so the session decides there and not
    // the urgency.
    const Case cases[] = {
        {CalloutKind::CORNER_NAME, 3, kPractice, GateVerdict::admitted},
        {CalloutKind::CORNER_NAME, 3, kQualifying, GateVerdict::muted_or_session},
        {CalloutKind::CORNER_NAME, 3, kRace, GateVerdict::muted_or_session},
        {CalloutKind::RACE_START_CONDITIONS, 3, kRace, GateVerdict::admitted},
        {CalloutKind::RACE_START_CONDITIONS, 3, kPractice, GateVerdict::muted_or_session},
        {CalloutKind::QUALI_LAST_CHANCE, 2, kQualifying, GateVerdict::admitted},
        {CalloutKind::QUALI_LAST_CHANCE, 2, kRace, GateVerdict::muted_or_session},
        // Not listed, and its urgency equals its threshold.
        {CalloutKind::FLAG_BLUE, 2, kPractice, GateVerdict::muted_or_session},
        {CalloutKind::FLAG_BLUE, 1, kPractice, GateVerdict::admitted},
        // Mode 2: only more urgent than the threshold.
        {CalloutKind::FUEL_LAPS, 2, kQualifying, GateVerdict::muted_or_session},
        {CalloutKind::FUEL_LAPS, 1, kQualifying, GateVerdict::admitted},
        // A session type the table does not know admits nothing.
        {CalloutKind::FLAG_BLACK, 1, 3, GateVerdict::muted_or_session},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gate_callout(s, kind_of(c.kind), c.urgency, c.session), c.verdict) << callout_kind_name(c.kind);
    }
    // Listing the kind admits the very urgency 2 that was refused in the table above.
    s.listed_kinds = {kind::flag_blue};
    EXPECT_EQ(gate_callout(s, kind::flag_blue, 2, kPractice), GateVerdict::admitted);
    EXPECT_EQ(gate_callout(s, 70, 2, kRace), GateVerdict::muted_or_session);  // no row
}

TEST(CalloutGate, ProfileTopicsAndVerbosity) {
    CalloutSettings s = voice_and_card();
    // Switched on so that the gaps topic cannot be what refuses the gap update; the verbosity is
    // left to decide.
    s.base_profile.toggles.gaps = true;
    s.base_profile.verbosity = CalloutVerbosity::Quiet;
    // Quiet is not a plain cut by urgency: a lap time at 3 passes here, while the gap update at 3
    // does not.
    EXPECT_EQ(gate_callout(s, kind::lap_time, 3, kPractice), GateVerdict::admitted);
    EXPECT_EQ(gate_callout(s, kind::gap_update, 3, kRace), GateVerdict::topic_or_verbosity);
    EXPECT_EQ(gate_callout(s, kind::pit_speeding, 2, kRace), GateVerdict::admitted);

    s.base_profile.verbosity = CalloutVerbosity::OnlyWhenSpokenTo;
    // Under the strictest verbosity urgency 1 still gets through, and the pit speeding call at 2,
    // admitted under Quiet, does not.
    EXPECT_EQ(gate_callout(s, kind::flag_black, 1, kRace), GateVerdict::admitted);
    EXPECT_EQ(gate_callout(s, kind::spotter, 0, kRace), GateVerdict::muted_or_session);  // not listed
    EXPECT_EQ(gate_callout(s, kind::pit_speeding, 2, kRace), GateVerdict::topic_or_verbosity);

    // The override narrows the base: its flags switch off and its stricter verbosity win.
    s.base_profile.verbosity = CalloutVerbosity::Normal;
    // Starts as a copy of the base, so gaps stay on in both and the two changes below are the
    // whole difference.
    CalloutProfile override = s.base_profile;
    override.toggles.flags = false;
    override.verbosity = CalloutVerbosity::Quiet;
    s.override_profile = override;
    EXPECT_EQ(gate_callout(s, kind::flag_yellow, 2, kRace), GateVerdict::topic_or_verbosity);
    EXPECT_EQ(gate_callout(s, kind::flag_black, 1, kRace), GateVerdict::admitted);  // urgent passes every topic
    // Gaps are on in base and override, so it is the override's Quiet that refuses this.
    EXPECT_EQ(gate_callout(s, kind::gap_update, 3, kRace), GateVerdict::topic_or_verbosity);
    const CalloutProfile effective = effective_callout_profile(s.base_profile, s.override_profile);
    EXPECT_FALSE(effective.toggles.flags);
    EXPECT_TRUE(effective.toggles.gaps);
    EXPECT_EQ(effective.verbosity, CalloutVerbosity::Quiet);
}

TEST(CalloutGate, OutputsAndTheConfirmation) {
    CalloutSettings s;  // voice on, card off
    // This kind cannot be spoken and the card is off, so nothing could carry it.
    EXPECT_EQ(gate_callout(s, kind::reference_changed, 4, kRace), GateVerdict::no_output);
    EXPECT_EQ(gate_callout(s, kind::flag_black, 1, kRace), GateVerdict::admitted);
    s.voice = false;
    EXPECT_EQ(gate_callout(s, kind::flag_black, 1, kRace), GateVerdict::no_output);
    s.card = true;
    EXPECT_EQ(gate_callout(s, kind::reference_changed, 4, kRace), GateVerdict::admitted);

    CalloutSettings c;
    // The confirmation passes at 3 and fails at 2, the reverse of the thresholds above, where a
    // lower number gets through more easily.
    EXPECT_EQ(gate_callout(c, kNoKind, 3, kRace), GateVerdict::admitted);
    EXPECT_EQ(gate_callout(c, kNoKind, 2, kRace), GateVerdict::muted_or_session);
    // Quiet silences the confirmation although its urgency is the accepted one.
    c.base_profile.verbosity = CalloutVerbosity::Quiet;
    EXPECT_EQ(gate_callout(c, kNoKind, 3, kRace), GateVerdict::topic_or_verbosity);
    c.base_profile.verbosity = CalloutVerbosity::Normal;
    c.voice = false;
    c.card = true;  // the confirmation is only ever spoken
    EXPECT_EQ(gate_callout(c, kNoKind, 3, kRace), GateVerdict::no_output);
}

// Without further arguments there is no valid lap timing and no lap estimate, so just the time is
// known.
CooldownClock at(std::uint64_t now, bool lap_valid = false, std::uint32_t lap = 0, std::uint32_t stint = 0,
                 std::optional<double> estimate_s = std::nullopt) {
    return {now, lap_valid, lap, stint, estimate_s};
}

TEST(CalloutCooldown, SecondsLapsAndStints) {
    CooldownMap map;
    const std::uint64_t t0 = 1'000'000;
    map.write(kind::flag_blue, 0, at(t0));
    EXPECT_TRUE(map.cooling(kind::flag_blue, 0, at(t0 + 19'900)));
    // The limit is exclusive: at exactly 20 s the cooldown is over.
    EXPECT_FALSE(map.cooling(kind::flag_blue, 0, at(t0 + 20'000)));
    EXPECT_FALSE(map.cooling(kind::flag_blue, 1, at(t0 + 1)));  // another variant byte

    map.write(kind::pace_drop, 0, at(t0, true, 10));
    // Written on lap 10 with a cooldown of five laps, it still holds on lap 14 and ends on lap 15.
    // The 10,000 seconds in between do not count while lap timing is valid.
    EXPECT_TRUE(map.cooling(kind::pace_drop, 0, at(t0 + 10'000'000, true, 14)));
    EXPECT_FALSE(map.cooling(kind::pace_drop, 0, at(t0, true, 15)));
    EXPECT_TRUE(map.cooling(kind::pace_drop, 0, at(t0, true, 3)));  // a lap number that went back
    // Without valid lap timing the cooldown counts five lap times.
    EXPECT_TRUE(map.cooling(kind::pace_drop, 0, at(t0 + 449'999, false, 0, 0, 90.0)));
    // Five laps at the estimated 90 s are 450,000 ms, again with the limit itself already free.
    EXPECT_FALSE(map.cooling(kind::pace_drop, 0, at(t0 + 450'000, false, 0, 0, 90.0)));
    EXPECT_TRUE(map.cooling(kind::pace_drop, 0, at(t0 + 599'999, false)));
    // With no estimate either, a lap is taken as 120 s: five of them make 600,000 ms.
    EXPECT_FALSE(map.cooling(kind::pace_drop, 0, at(t0 + 600'000, false)));

    const std::uint8_t deg = kind_byte(CalloutKind::PACE_DEG_TREND);
    map.write(deg, 1, at(t0, true, 1, 4));
    // Neither 29 laps nor 10,000 seconds end a per-stint cooldown; the change from stint 4 to 5
    // does, even at the same lap and time.
    EXPECT_TRUE(map.cooling(deg, 1, at(t0 + 10'000'000, true, 30, 4)));
    EXPECT_FALSE(map.cooling(deg, 1, at(t0, true, 1, 5)));
    // A kind without a cooldown rule still writes its entry but never cools.
    map.write(kind::flag_yellow, 0, at(t0));
    EXPECT_FALSE(map.cooling(kind::flag_yellow, 0, at(t0)));
}

TEST(CalloutDedupe, ForgetsTheOldestBeyond512) {
    DedupeKeys keys;
    for (int i = 0; i < 512; ++i) keys.remember("k" + std::to_string(i));
    // Being seen again does not renew a key's place, so k0 is still the oldest and is the one to
    // go when k512 arrives.
    keys.remember("k0");  // already known: nothing moves
    EXPECT_EQ(keys.size(), 512u);
    EXPECT_TRUE(keys.contains("k0"));
    keys.remember("k512");
    EXPECT_FALSE(keys.contains("k0"));
    EXPECT_TRUE(keys.contains("k1"));
    EXPECT_EQ(keys.size(), 512u);
    // Once forgotten, k0 comes in as the newest key, and k1, by then the oldest, makes room for
    // it.
    keys.remember("k0");
    EXPECT_TRUE(keys.contains("k0"));
    EXPECT_FALSE(keys.contains("k1"));
}

TEST(CalloutDeadline, ByExpiryRule) {
    const std::uint64_t now = 5'000;
    const CalloutPolicy& white = *callout_policy(kind::flag_white);
    // With 0.4 of a 100 s lap done, 60 s are left; a quarter on top and 2 s more give 77 s.
    EXPECT_EQ(expiry_deadline(white, now, 100.0, 0.4).at_ms, now + 77'000);
    EXPECT_EQ(expiry_deadline(white, now, 100.0, 3.4).at_ms, now + 77'000);  // the fraction's fractional part
    // A fraction that is not a number counts as a lap just begun: 100 s, a quarter on top and 2 s
    // make 127 s.
    EXPECT_EQ(expiry_deadline(white, now, 100.0, std::nan("")).at_ms, now + 127'000);
    // The missing estimate becomes 120 s, so 150 s and 2 s make 152 s.
    EXPECT_EQ(expiry_deadline(white, now, std::nullopt, std::nullopt).at_ms, now + 152'000);
    EXPECT_TRUE(expiry_deadline(white, now, 100.0, 0.4).lap_bound);

    const CalloutPolicy& fuel = *callout_policy(kind::fuel_laps);
    EXPECT_EQ(expiry_deadline(fuel, now, std::nullopt, 0.5).at_ms, now + 120'000);
    // This rule adds one whole estimated lap with no margin and leaves the fraction out, even at
    // 0.5. Parts of a millisecond are cut off, so 91.2345 s adds 91,234 ms.
    EXPECT_EQ(expiry_deadline(fuel, now, 91.2345, 0.5).at_ms, now + 91'234);
    // A negative estimate adds nothing, so the deadline falls on now and not before it.
    EXPECT_EQ(expiry_deadline(fuel, now, -3.0, 0.5).at_ms, now);

    const CalloutPolicy& yellow = *callout_policy(kind::flag_yellow);
    // A fixed expiry ignores both the estimate and the fraction passed in, and is not marked as
    // bound to the lap.
    const CalloutDeadline fixed = expiry_deadline(yellow, now, 90.0, 0.5);
    EXPECT_EQ(fixed.at_ms, now + 6'000);
    EXPECT_FALSE(fixed.lap_bound);

    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    // Adding 6 s to a time 10 ms short of the maximum would wrap to a deadline long past; it stops
    // at the maximum instead.
    EXPECT_EQ(expiry_deadline(yellow, never - 10, 90.0, 0.5).at_ms, never);
    // An estimate too large for the millisecond count ends at the same maximum.
    EXPECT_EQ(expiry_deadline(fuel, now, 1e300, 0.5).at_ms, never);
}

TEST(CalloutTime, SaturatingArithmetic) {
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(add_ms(never - 1, 5), never);
    // A start later than now, here 20 against 10, gives zero and not a huge unsigned difference.
    EXPECT_EQ(elapsed_ms(10, 20), 0u);
    EXPECT_EQ(mul_ms(never / 2, 3), never);
    EXPECT_EQ(whole_ms(std::nan("")), 0u);
    EXPECT_EQ(whole_ms(-0.5), 0u);
    // 2e19 is above the 64-bit maximum of about 1.8e19. Converting such a double directly is
    // undefined in C++, so the limit has to be tested before the cast.
    EXPECT_EQ(whole_ms(2e19), never);
    // Cuts off the fraction, as the fuel deadline above relies on.
    EXPECT_EQ(whole_ms(1234.9), 1234u);
}

}  // namespace
}  // namespace zv::callouts

namespace zv::callouts {
namespace {

// K sets both the widget's kind and the type of its settings, so the two cannot disagree here. A
// test that wants a mismatch has to swap the settings afterwards.
template <readout::WidgetKind K>
readout::Widget widget_of(readout::SettingsRecord<K> settings, bool enabled) {
    readout::Widget w;
    w.kind = K;
    w.enabled = enabled;
    w.settings = readout::WidgetSettings::of<K>(std::move(settings));
    return w;
}

readout::Widget engineer_card(readout::EngineerCardSettings settings, bool enabled = true) {
    return widget_of<readout::WidgetKind::EngineerCard>(std::move(settings), enabled);
}

readout::Widget pace_widget(readout::PaceSettings settings, bool enabled = true) {
    return widget_of<readout::WidgetKind::Pace>(std::move(settings), enabled);
}

TEST(CalloutSettingsFromCard, TheEngineerCardWidget) {
    readout::EngineerCardSettings card;
    // The spotter is muted here and switched on below. Both reach the settings: it is muted and
    // still appears among the listed kinds, and leaving it out is the gate's business.
    card.disabled_callouts.bits = std::uint64_t{1} << 27;
    card.profile.toggles.gaps = true;
    card.profile.verbosity = CalloutVerbosity::Quiet;
    card.straights_only = false;
    card.display_s = 12;
    card.gap_alerts.threshold_ms = 2'000;
    card.spotter_enabled = true;
    card.optional_callouts.fuel_laps = true;
    const std::vector<readout::Widget> widgets = {engineer_card(card)};
    const CalloutSettings s = derive_callout_settings(widgets, readout::SceneSessionKind::Race, CalloutLanguage::spanish);
    EXPECT_TRUE(s.card);
    EXPECT_TRUE(s.voice);
    EXPECT_TRUE(s.muted(kind::spotter));
    EXPECT_EQ(s.override_profile, card.profile);
    // Follows from straights_only being off; without a card the default is to wait.
    EXPECT_FALSE(s.wait_for_calm);
    EXPECT_EQ(s.card_hold_s, 12u);
    EXPECT_EQ(s.gap_alerts.threshold_ms, 2'000u);
    // The card's two opt-in switches become entries in the list, the spotter first. The comparison
    // is for exact order.
    EXPECT_EQ(s.listed_kinds, (std::vector<std::uint8_t>{kind::spotter, kind::fuel_laps}));
    EXPECT_EQ(s.language, CalloutLanguage::spanish);
    // Nothing set on the card above feeds these limits; they are values that the derivation
    // supplies itself.
    EXPECT_EQ(s.min_gap_ms, 8'000u);
    EXPECT_EQ(s.normal_queue_limit, 3u);
    EXPECT_EQ(s.urgent_queue_limit, 2u);
    EXPECT_EQ(s.deliveries_per_lap, 4u);
    EXPECT_EQ(s.deliveries_per_calm_window, 1u);
    EXPECT_EQ(s.gap_update_interval_laps, 3u);
    // The card's gaps switch is what decides: a race leaves every topic but lap times on.
    EXPECT_EQ(gate_callout(s, kind::gap_update, 2, 2), GateVerdict::admitted);
    EXPECT_TRUE(callout_settings_equal(s, derive_callout_settings(widgets, readout::SceneSessionKind::Race, CalloutLanguage::spanish)));
    // The language is part of the comparison, so switching it alone makes the settings count as
    // changed.
    EXPECT_FALSE(callout_settings_equal(s, derive_callout_settings(widgets, readout::SceneSessionKind::Race, CalloutLanguage::english)));
}

TEST(CalloutSettingsFromCard, WithoutCardOrValidSettings) {
    const CalloutSettings none = derive_callout_settings({}, readout::SceneSessionKind::Race, CalloutLanguage::english);
    EXPECT_FALSE(none.card);
    // No card means no override at all, which is different from an override with default values.
    EXPECT_FALSE(none.override_profile.has_value());
    EXPECT_TRUE(none.wait_for_calm);
    EXPECT_EQ(none.card_hold_s, 8u);
    // A card that is switched off does not count as a card output.
    const std::vector<readout::Widget> hidden = {engineer_card({}, false)};
    EXPECT_FALSE(derive_callout_settings(hidden, readout::SceneSessionKind::Race, CalloutLanguage::english).card);

    readout::EngineerCardSettings broken;
    // One invalid field discards the whole record: the mute bit set next to it is lost too, and
    // the hold goes back to 8 s.
    broken.display_s = 0;  // a hold the card does not offer
    broken.disabled_callouts.bits = 1;
    // Makes sure the record really is invalid, 2 being the result for a valid one; otherwise the
    // defaults checked below would prove nothing.
    ASSERT_NE(readout::validate_widget_settings(
                  readout::WidgetSettings::of<readout::WidgetKind::EngineerCard>(broken)),
              2);
    const std::vector<readout::Widget> widgets = {engineer_card(broken)};
    const CalloutSettings s = derive_callout_settings(widgets, readout::SceneSessionKind::Race, CalloutLanguage::english);
    EXPECT_TRUE(s.card);
    EXPECT_EQ(s.mute_mask, 0u);
    ASSERT_TRUE(s.override_profile.has_value());
    EXPECT_FALSE(s.override_profile->toggles.gaps);
    EXPECT_TRUE(s.override_profile->toggles.lap_times);
    EXPECT_EQ(s.override_profile->verbosity, CalloutVerbosity::Normal);
    EXPECT_EQ(s.card_hold_s, 8u);
    // The default card has no opt-in kind switched on, so nothing is listed.
    EXPECT_TRUE(s.listed_kinds.empty());
}

// Practice in English unless a test says otherwise, so that two results differ through their
// widgets alone.
CalloutSettings derived(const std::vector<readout::Widget>& widgets,
                        readout::SceneSessionKind kind = readout::SceneSessionKind::Practice) {
    return derive_callout_settings(widgets, kind, CalloutLanguage::english);
}

TEST(CalloutSettingsFromScene, AnEmptySceneGivesTheDefaults) {
    const CalloutSettings s = derived({});
    EXPECT_FALSE(s.pace_alerts_enabled);
    // The pace limits hold defaults even while the alerts are off, so they can be read without
    // checking the switch first.
    EXPECT_EQ(s.pace_drop_threshold_s, 0.4);
    EXPECT_EQ(s.pace_deg_slope_s_per_lap, 0.08);
    EXPECT_EQ(s.pace_drop_laps, 2u);
    EXPECT_FALSE(s.override_profile.has_value());
    EXPECT_EQ(s.gap_alerts, (readout::GapAlertSettings{1000, 30, 1500}));
    EXPECT_EQ(s.pit_speeding_tone_volume, 50u);
    EXPECT_FALSE(s.pit_speeding_tone_enabled);
    EXPECT_EQ(s.card_hold_s, 8u);
    EXPECT_EQ(s.limiter_reminders, (readout::LimiterReminders{true, true, true}));
    EXPECT_EQ(s.setup_name_patterns, readout::default_setup_name_patterns());
}

TEST(CalloutSettingsFromScene, TheCardsSettingsCountWhenTheyAreItsOwnAndValidWhetherOrNotItIsOn) {
    // Settings of another kind: the card's default profile, not none.
    readout::Widget foreign = engineer_card({});
    // The widget still calls itself an engineer card but now carries pace settings, so they must
    // not be read as the card's own.
    foreign.settings = readout::WidgetSettings::of<readout::WidgetKind::Pace>({});
    const CalloutSettings s = derived({foreign});
    ASSERT_TRUE(s.override_profile.has_value());
    EXPECT_TRUE(s.override_profile->toggles.flags);
    EXPECT_TRUE(s.override_profile->toggles.lap_times);
    EXPECT_EQ(s.override_profile->verbosity, CalloutVerbosity::Normal);

    readout::EngineerCardSettings card;
    card.pit_speeding_tone_enabled = true;
    card.pit_speeding_tone_volume = 80;
    card.pit_limiter_reminders.dropped = false;
    card.display_s = 5;
    // Switching the card off closes the card output and nothing else: the tone, the reminders, the
    // hold and the profile are still taken from it.
    const CalloutSettings off = derived({engineer_card(card, false)});
    EXPECT_FALSE(off.card);
    EXPECT_TRUE(off.pit_speeding_tone_enabled);
    EXPECT_EQ(off.pit_speeding_tone_volume, 80u);
    EXPECT_FALSE(off.limiter_reminders.dropped);
    EXPECT_EQ(off.card_hold_s, 5u);
    EXPECT_EQ(off.override_profile, card.profile);
}

TEST(CalloutSettingsFromScene, ThePaceLimitsCountOnlyWhileBothHaveThePaceAlertsOn) {
    readout::PaceSettings pace;
    // In order: the drop threshold in seconds, the laps it takes, and the slope in seconds per
    // lap. None of them equals its default, so a value that was not carried over would show.
    pace.alerts = {0.8, 3, 0.15};
    const CalloutSettings on = derived({pace_widget(pace)});
    EXPECT_TRUE(on.pace_alerts_enabled);
    EXPECT_EQ(on.pace_drop_threshold_s, 0.8);
    EXPECT_EQ(on.pace_drop_laps, 3u);
    EXPECT_EQ(on.pace_deg_slope_s_per_lap, 0.15);

    // The window and the band are not call-out settings.
    readout::PaceSettings other_look = pace;
    other_look.window_n = 8;
    other_look.band_pct = 1.0;
    // If the altered look were invalid, a difference or a match below could come from the
    // validation instead of the two fields changed.
    ASSERT_EQ(readout::validate_widget_settings(pace_widget(other_look).settings), 2);
    EXPECT_TRUE(callout_settings_equal(on, derived({pace_widget(other_look)})));
    readout::PaceSettings lower = pace;
    lower.alerts.drop_threshold_s = 0.4;
    // One changed limit is enough to make the settings differ while the alerts are on.
    EXPECT_FALSE(callout_settings_equal(on, derived({pace_widget(lower)})));

    // A pace widget switched off: no alerts, and its limits alone change nothing.
    const CalloutSettings off = derived({pace_widget(pace, false)});
    EXPECT_FALSE(off.pace_alerts_enabled);
    // The same 0.8 against 0.4 that counted above makes no difference here, and the line below
    // finds a disabled widget equal to no widget at all.
    EXPECT_TRUE(callout_settings_equal(off, derived({pace_widget(lower, false)})));
    EXPECT_TRUE(callout_settings_equal(off, derived({})));
    EXPECT_FALSE(callout_settings_equal(off, on));
}

TEST(CalloutSettingsFromScene, TheSessionKindsProfileIsNarrowedByTheCards) {
    struct Case {
        readout::SceneSessionKind kind;
        readout::CalloutToggles toggles;
        CalloutVerbosity verbosity;
    };
    // Qualifying keeps two of the six topics and is the one kind that starts at Quiet.
    const Case cases[] = {
        {readout::SceneSessionKind::Practice, {true, true, true, false, true, true}, CalloutVerbosity::Normal},
        {readout::SceneSessionKind::Qualify, {true, false, false, false, false, true}, CalloutVerbosity::Quiet},
        {readout::SceneSessionKind::Race, {true, true, true, true, false, true}, CalloutVerbosity::Normal},
    };
    readout::EngineerCardSettings silent;
    silent.profile.verbosity = CalloutVerbosity::OnlyWhenSpokenTo;
    // Everything on in the card, to show that an override cannot bring back a topic that the
    // session kind leaves off.
    silent.profile.toggles = {true, true, true, true, true, true};
    for (const Case& c : cases) {
        const CalloutSettings alone = derived({}, c.kind);
        EXPECT_EQ(alone.base_profile.toggles, c.toggles) << static_cast<int>(c.kind);
        EXPECT_EQ(alone.base_profile.verbosity, c.verbosity) << static_cast<int>(c.kind);
        const CalloutSettings quiet = derived({engineer_card(silent)}, c.kind);
        // The topics stay those of the session kind, because a topic needs both sides on. The
        // verbosity comes from the card, as the stricter of the two.
        const CalloutProfile effective = effective_callout_profile(quiet.base_profile, quiet.override_profile);
        EXPECT_EQ(effective.verbosity, CalloutVerbosity::OnlyWhenSpokenTo) << static_cast<int>(c.kind);
        EXPECT_EQ(effective.toggles, c.toggles) << static_cast<int>(c.kind);
        EXPECT_FALSE(callout_settings_equal(alone, quiet));
    }
    // With no widgets on either side, the session kind's own profile is what tells the two apart.
    EXPECT_FALSE(callout_settings_equal(derived({}, readout::SceneSessionKind::Practice),
                                        derived({}, readout::SceneSessionKind::Race)));
}

}  // namespace
}  // namespace zv::callouts
