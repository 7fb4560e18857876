// The combo check of a live session against a race, the refusal activation
// makes of it, and its log line.

#include "programmes/combo_check.hpp"

#include "sync/races/race_match_read.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

// The live side of the iRacing cases. Its track key ends in 261, the number the race row carries,
// so the two agree until a test changes one of them. The kind is a parameter because the session
// rules depend on it.
observation::ProgrammeLiveSession combo_iracing_session(live::SessionKindTag kind = live::SessionKindTag::practice) {
    observation::ProgrammeLiveSession s;
    s.session_key = "iracing:1:0";
    s.session_kind = live::SessionKind{.tag = kind, .label = {}};
    s.car = "Mazda MX-5 Cup";
    s.track = "Lime Rock Park";
    s.track_config = "Grand Prix";
    s.combo = observation::ComboKeys{"iracing:car:67", "iracing:track:261"};
    s.simulator = core::SimulatorKind::iracing;
    return s;
}

// Car and track names equal those of the Le Mans Ultimate race row, so a refusal in these cases
// comes from the ids or from their absence. Passing no keys stands for a session whose ids are not
// known.
observation::ProgrammeLiveSession combo_lmu_session(std::optional<observation::ComboKeys> keys) {
    observation::ProgrammeLiveSession s;
    s.session_key = "lmu:generation:1";
    s.session_kind = live::SessionKind{.tag = live::SessionKindTag::practice, .label = {}};
    s.car = "Porsche 963";
    s.track = "Imola";
    s.combo = std::move(keys);
    s.simulator = core::SimulatorKind::lmu;
    return s;
}

// The row joins track and layout in one text, "Lime Rock Park - Grand Prix", while the session
// keeps them in two fields. It sets no source car id, which leaves the car to be compared by name.
sync::MatchingRaceRow combo_iracing_race() {
    sync::MatchingRaceRow row;
    row.id = "race-1";
    row.name = "Cup";
    row.track = "Lime Rock Park - Grand Prix";
    row.car = "Mazda MX-5 Cup";
    row.sim = "iRacing";
    row.iracing_track_id = 261;
    return row;
}

// The layout is the only part the callers vary. The car id ends in 2024 while the live key used
// against it ends in 2025, so a ready result also shows that the last part need not agree.
sync::MatchingRaceRow combo_lmu_race(std::string layout) {
    sync::MatchingRaceRow row;
    row.id = "race-2";
    row.name = "Imola 6h";
    row.track = "Imola";
    row.car = "Porsche 963";
    row.sim = "Le Mans Ultimate";
    row.source_car_id = "porsche/963/2024";
    row.source_track_id = "ImolaWEC_2024";
    row.source_layout_id = std::move(layout);
    return row;
}

// The race id goes in apart from the row, since a race can be named while its row is not at hand.
// The Le Mans Ultimate cases pass this id too, although their row is race-2.
const std::optional<std::string> kComboRace = std::string("race-1");

// Warnings are compared as a vector, so their order is part of what is expected: sim comes before
// car.
struct ComboExpect {
    ComboCheckState state;
    std::optional<ComboRefusal> refusal;
    std::vector<ComboWarning> warnings;
};

void combo_expect(const ComboCheckResult& got, const ComboExpect& want, const std::string& label) {
    EXPECT_EQ(got.check.state, want.state) << label;
    EXPECT_EQ(got.check.refusal, want.refusal) << label;
    EXPECT_EQ(got.check.warnings, want.warnings) << label;
}

// The race row matches the session in these first cases, so a refusal can only come from the
// session itself. Without a session the answer is no_simulator, even with a race and its row
// given.
TEST(ProgrammeComboCheck, SessionRulesComeBeforeTheRace) {
    const auto race = combo_iracing_race();
    combo_expect(run_combo_check(std::nullopt, kComboRace, race), {ComboCheckState::blocked, ComboRefusal::no_simulator, {}},
           "no simulator");
    combo_expect(run_combo_check(combo_iracing_session(live::SessionKindTag::unknown), kComboRace, race),
           {ComboCheckState::blocked, ComboRefusal::session_pending, {}}, "kind unknown");
    combo_expect(run_combo_check(combo_iracing_session(live::SessionKindTag::race), kComboRace, race),
           {ComboCheckState::blocked, ComboRefusal::not_practice, {}}, "race session");
    // Offline testing passes like practice does.
    combo_expect(run_combo_check(combo_iracing_session(live::SessionKindTag::offline_testing), kComboRace, race),
           {ComboCheckState::ready, std::nullopt, {}}, "offline testing");

    // With no race there is nothing to compare: the result is ready, has neither match nor
    // expected side, but still reports the live side.
    const auto preset = run_combo_check(combo_iracing_session(), std::nullopt, std::nullopt);
    combo_expect(preset, {ComboCheckState::ready, std::nullopt, {}}, "preset");
    EXPECT_FALSE(preset.match);
    EXPECT_FALSE(preset.check.expected);
    ASSERT_TRUE(preset.check.live);
    EXPECT_EQ(preset.check.live->sim, "iracing");
    EXPECT_EQ(preset.check.live->track_config, "Grand Prix");

    // A race id without its row must not pass as ready, because nothing was compared; it gets a
    // state of its own.
    const auto unchecked = run_combo_check(combo_iracing_session(), kComboRace, std::nullopt);
    combo_expect(unchecked, {ComboCheckState::unchecked, std::nullopt, {}}, "race without row");
    EXPECT_FALSE(unchecked.check.expected);
}

TEST(ProgrammeComboCheck, IracingComparesTrackNumbersThenNames) {
    auto by_id = run_combo_check(combo_iracing_session(), kComboRace, combo_iracing_race());
    combo_expect(by_id, {ComboCheckState::ready, std::nullopt, {}}, "same number");
    ASSERT_TRUE(by_id.match);
    // The track is settled by number, 261 from the live key against 261 in the row. The row gives
    // no car id, so the car falls back to its name.
    EXPECT_EQ(by_id.match->track_by, ComboMatchBasis::id);
    EXPECT_EQ(by_id.match->car_by, ComboMatchBasis::name);
    ASSERT_TRUE(by_id.check.expected);
    EXPECT_EQ(by_id.check.expected->sim, "iracing");
    EXPECT_FALSE(by_id.check.expected->track_config);

    auto spelled = combo_iracing_race();
    // The names now differ, yet equal numbers decide and not even a warning is left.
    spelled.track = "Lime Rock";
    combo_expect(run_combo_check(combo_iracing_session(), kComboRace, spelled), {ComboCheckState::ready, std::nullopt, {}},
           "same number, other spelling");

    auto other_number = combo_iracing_race();
    // When the numbers differ, 999 against 261, the names decide how serious it is. Equal names
    // give only a track warning, the same track with another layout is refused as layout, and
    // another track is refused as track.
    other_number.iracing_track_id = 999;
    combo_expect(run_combo_check(combo_iracing_session(), kComboRace, other_number),
           {ComboCheckState::warning, std::nullopt, {ComboWarning::track}}, "other number, names match");
    other_number.track = "Lime Rock Park - Chicanes";
    combo_expect(run_combo_check(combo_iracing_session(), kComboRace, other_number),
           {ComboCheckState::blocked, ComboRefusal::layout, {}}, "other number, other layout");
    other_number.track = "Road America";
    combo_expect(run_combo_check(combo_iracing_session(), kComboRace, other_number),
           {ComboCheckState::blocked, ComboRefusal::track, {}}, "other number, other track");

    auto lmu = combo_iracing_race();
    // A simulator text that is recognised and differs blocks at once, though track and car still
    // match.
    lmu.sim = "lmu";
    combo_expect(run_combo_check(combo_iracing_session(), kComboRace, lmu), {ComboCheckState::blocked, ComboRefusal::sim, {}},
           "other simulator");

    // An unknown simulator text is only a warning, and the names decide the rest.
    auto unknown = combo_iracing_race();
    // The car differs here as well. With the simulator unknown that is a second warning and no
    // refusal, and the track gives none because its names agree.
    unknown.sim = std::nullopt;
    unknown.car = "Ferrari 296";
    const auto by_names = run_combo_check(combo_iracing_session(), kComboRace, unknown);
    combo_expect(by_names, {ComboCheckState::warning, std::nullopt, {ComboWarning::sim, ComboWarning::car}},
           "no simulator text");
    EXPECT_EQ(by_names.check.expected->sim, "other");

    auto no_car = combo_iracing_session();
    // A live car that is not known cannot be shown to be wrong, so it warns instead of blocking.
    no_car.car.reset();
    combo_expect(run_combo_check(no_car, kComboRace, combo_iracing_race()),
           {ComboCheckState::warning, std::nullopt, {ComboWarning::car}}, "live car unknown");
}

TEST(ProgrammeComboCheck, LeMansUltimateComparesCanonicalIds) {
    // The live track key holds track and layout in one text, split by "#layout=". IMOLAWEC there
    // and IMOLAELMS in the row count as the same layout, and porsche/963/2025 matches
    // porsche/963/2024.
    const observation::ComboKeys imola{"lmu:car:porsche/963/2025", "lmu:track:ImolaWEC_2024#layout=IMOLAWEC"};
    combo_expect(run_combo_check(combo_lmu_session(imola), kComboRace, combo_lmu_race("IMOLAELMS")),
           {ComboCheckState::ready, std::nullopt, {}}, "Imola alias, car by first part");
    combo_expect(run_combo_check(combo_lmu_session(imola), kComboRace, combo_lmu_race("OTHER")),
           {ComboCheckState::blocked, ComboRefusal::layout, {}}, "other layout");
    // Track and layout agree exactly, which leaves the car as the only cause. The shared 2024 at
    // the end of both car ids does not help.
    const observation::ComboKeys bmw{"lmu:car:bmw/m4/2024", "lmu:track:ImolaWEC_2024#layout=IMOLAWEC"};
    combo_expect(run_combo_check(combo_lmu_session(bmw), kComboRace, combo_lmu_race("IMOLAWEC")),
           {ComboCheckState::blocked, ComboRefusal::car, {}}, "other car");

    // The names would match, but a race with ids is not judged by names while the live ids are
    // absent: the check refuses until they are there.
    combo_expect(run_combo_check(combo_lmu_session(std::nullopt), kComboRace, combo_lmu_race("IMOLAWEC")),
           {ComboCheckState::blocked, ComboRefusal::identity_pending, {}}, "no keys, race with ids");
    auto names_only = combo_lmu_race("IMOLAWEC");
    // Dropping the car id alone is enough to switch to names, although the row still has its track
    // and layout ids.
    names_only.source_car_id.reset();
    combo_expect(run_combo_check(combo_lmu_session(std::nullopt), kComboRace, names_only), {ComboCheckState::ready, std::nullopt, {}},
           "no keys, race without ids");
}

// The row is stored under the driver's id first, because refresh_status_combo gets no row and has
// to find it through that id.
TEST(ProgrammeComboCheck, TheStatusChecksTheRaceGivenElseTheSuggestedOne) {
    sync::remember_matching_race("combo-driver", combo_iracing_race());
    ProgrammeStatus status;
    // A leftover check is put in so that the first refresh has to clear it, not merely leave the
    // field unset.
    status.combo = ComboCheck{.race_event_id = "stale"};
    // Neither given nor suggested: no combo, but the session's own refusal.
    refresh_status_combo(status, combo_iracing_session(live::SessionKindTag::race), "combo-driver", std::nullopt);
    EXPECT_EQ(status.activation_blocked, ComboRefusal::not_practice);
    EXPECT_FALSE(status.combo);

    // The suggestion is read from the status itself, so it must be in place before the refresh
    // that is to use it.
    status.suggestion.suggestion = ProgrammeSuggestion{.race_event_id = "race-1", .race_title = "Cup"};
    refresh_status_combo(status, combo_iracing_session(), "combo-driver", std::nullopt);
    EXPECT_FALSE(status.activation_blocked);
    ASSERT_TRUE(status.combo);
    EXPECT_EQ(*status.combo, run_combo_check(combo_iracing_session(), kComboRace, combo_iracing_race()).check);
    ASSERT_TRUE(status.combo->expected);  // the remembered row was compared

    // The race given wins over the suggestion; without a driver nothing is remembered.
    refresh_status_combo(status, combo_iracing_session(), std::nullopt, std::string("race-9"));
    ASSERT_TRUE(status.combo);
    EXPECT_EQ(status.combo->race_event_id, "race-9");
    EXPECT_EQ(status.combo->state, ComboCheckState::unchecked);
    refresh_status_combo(status, combo_iracing_session(), std::nullopt, std::nullopt);
    EXPECT_EQ(status.combo->state, ComboCheckState::unchecked) << "the suggested race, with no row remembered";
    EXPECT_FALSE(status.combo->expected);
}

// An unchecked combo passes once acknowledged. Without that, the refusal carries a rewritten copy
// in which the state is warning and the reason is race, so the caller sees something to
// acknowledge.
TEST(ProgrammeComboCheck, RefusalFollowsStateAndAcknowledgement) {
    const auto ready = run_combo_check(combo_iracing_session(), kComboRace, combo_iracing_race()).check;
    EXPECT_FALSE(combo_refusal(ready, false));

    const auto unchecked = run_combo_check(combo_iracing_session(), kComboRace, std::nullopt).check;
    EXPECT_FALSE(combo_refusal(unchecked, true));
    const auto rewritten = combo_refusal(unchecked, false);
    ASSERT_TRUE(rewritten && rewritten->combo);
    EXPECT_EQ(rewritten->combo->state, ComboCheckState::warning);
    EXPECT_EQ(rewritten->combo->warnings, std::vector{ComboWarning::race});
    EXPECT_TRUE(format_programme_error(*rewritten).starts_with("programComboUnverified: {"));

    auto other = combo_iracing_race();
    other.sim = std::nullopt;
    // Only the missing simulator text gives a warning here, and acknowledging it is enough to let
    // the activation through.
    const auto warning = run_combo_check(combo_iracing_session(), kComboRace, other).check;
    EXPECT_FALSE(combo_refusal(warning, true));
    EXPECT_TRUE(combo_refusal(warning, false));

    // A blocked check is refused even when acknowledged. The error text starts with the code of
    // its own refusal, followed by a JSON object.
    const auto blocked = run_combo_check(combo_iracing_session(live::SessionKindTag::race), kComboRace, std::nullopt).check;
    const auto refused = combo_refusal(blocked, true);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(format_programme_error(*refused).starts_with("programNotPractice: {"));
}

TEST(ProgrammeComboCheck, LogLineLeavesOutWhatWasNotCompared) {
    // The capture has to exist before the calls whose lines it is to hold.
    test::LogCapture log;
    const auto checked = run_combo_check(combo_iracing_session(), kComboRace, combo_iracing_race());
    log_combo_check("preparation", checked.check, checked.match, false, true);
    const auto preset = run_combo_check(combo_iracing_session(), std::nullopt, std::nullopt);
    log_combo_check("preset", preset.check, preset.match, false, true);
    log_combo_check_live_busy("preset");
    const std::string text = log.text();
    EXPECT_NE(text.find("[programme] combo check origin=preparation race=race-1 state=Ready refusal=None "
                        "warnings=[] track_by=id layout=id car_by=name live_sim=iracing"),
              std::string::npos)
        << text;
    // Without a race or a match, the race id and the track_by, layout and car_by fields drop out,
    // so live_sim follows the warnings directly.
    EXPECT_NE(text.find("[programme] combo check origin=preset state=Ready refusal=None warnings=[] live_sim=iracing"),
              std::string::npos)
        << text;
    // The race's own texts are not dropped in that case but written as empty quotes, which keeps
    // these fields present in the line.
    EXPECT_NE(text.find(R"(race_sim="" race_car="" race_track="" acknowledged=false allowed=true)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("origin=preset refusal=liveBusy allowed=false"), std::string::npos) << text;
}

}  // namespace
}  // namespace zv::programmes
