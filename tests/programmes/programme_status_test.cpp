/*
 * Checks the status a reader of the programme state is given, and when building it asks for a
 * suggestion lookup. The status joins three sources: the programme held by the controller, the
 * slot view read from the live kernel, and the live session with the signed-in account. A
 * programme is shown when both the controller and the slot have it; otherwise a practice session
 * may start a lookup, which is handed back to the caller while the controller remembers that it is
 * pending. The last test covers the key that identifies such a lookup.
 */
#include "programmes/programme_status.hpp"

#include "programme_model/engine.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::programmes {
namespace {

using core::Json;

const ProgrammeAccount kStatusAccount{"user-1", "production"};

// The origin is filled by position: preparation, race event, phase, revision. All are strings, so
// a swap would compile and show up only in the JSON compared below.
programme_model::ProgramPlan one_stint_plan() {
    return programme_model::ProgramPlan{
        .origin = programme_model::PreparationOrigin{"prep-1", "race-1", "phase-1", "2025-01-01T00:00:00+00:00"},
        .title = "Practice",
        .session_type = programme_model::PracticeType::fp2,
        .stints = {programme_model::PlannedStint{.index = 1, .id = "s1", .label = "Stint",
                                         .primary = {"p1", "Laps", programme_model::LapsV1{{.min_laps = 3}}}}}};
}

// Origin, title and practice type are set beside the plan with the same values, because the
// controller's record holds them separately.
ActiveProgramme active_programme() {
    ActiveProgramme active;
    active.origin = one_stint_plan().origin;
    active.title = "Practice";
    active.practice_type = programme_model::PracticeType::fp2;
    active.plan = one_stint_plan();
    // The null layout is kept on purpose: the status must write it as null and not leave the key
    // out.
    active.prepare = PreparedFor{"Car", "Track", Json{{"sim", "iracing"}, {"carId", "77"}, {"trackId", "12"},
                                                      {"layoutId", nullptr}}};
    active.plan_sync = programme_model::PlanSync{.offline_fetched_at_ms = 1700000000000ULL};
    return active;
}

// Builds a fresh engine on each call. The same plan gives equal views, so a test can compare the
// status with a second call.
programme_model::ProgrammeObjectiveView engine_view() {
    auto engine = programme_model::build_programme_engine(programme_model::ProgrammeActivation{.activation_id = "a", .plan = one_stint_plan()});
    EXPECT_TRUE(engine.has_value());
    return programme_model::build_programme_objective_view(*engine);
}

// A session that meets the conditions for a lookup once a driver is signed in. Tests change one
// property at a time to find what stops it; an empty key stands for a session without one.
StatusLiveSession practice_session(std::string key = "iracing:9:0") {
    return StatusLiveSession{.session_key = std::move(key),
                             .kind = {live::SessionKindTag::practice, ""},
                             .car = "Car",
                             .track = "Track",
                             .combo_keys = std::pair<std::string, std::string>{"iracing:car:77", "iracing:track:12"}};
}

// The slot as the live kernel shows it: the programme when `view` is given.
ProgrammeSlotReader slot_with(std::optional<programme_model::ProgrammeObjectiveView> view, std::vector<StageLaps> laps = {}) {
    return [view, laps]() -> std::optional<ProgrammeSlotView> {
        return ProgrammeSlotView{.view = view, .laps = laps, .driving = "onTrack"};
    };
}

// One fixed instant for each call, so no time passes between two reads and a pending lookup cannot
// change through age.
core::MonotonicTime at_start() { return core::MonotonicTime{}; }

TEST(ProgrammeStatus, RunningProgrammeIsShownWithItsLedgersWhateverTheCacheHolds) {
    ProgrammeController controller(nullptr);
    // The locked controller is used within this one statement and not kept, so the lock is not
    // still held when the status is built.
    lock_programme_controller(controller)->active = active_programme();
    // Lap numbers here are the session's, while the status also counts laps within the run. Laps
    // 11, 12 and 13 become ordinals 1, 2 and 3, so counted {11, 13} is written as [1,3] and window
    // {13} as [3].
    programme_model::StintRunSummary summary{.open = true, .run = 4, .attempt = 2, .driven = 3,
                                     .window_mean_s = std::numeric_limits<double>::quiet_NaN(),
                                     .current = programme_model::CurrentLap{programme_model::LapPhase::flying, programme_model::RunBreak::off_track},
                                     .counted = {11, 13}, .window = {13}};
    // Lap 12 has no time, which must come out as null and not as 0.
    summary.laps = {{.lap = 11, .ms = 91000, .mark = programme_model::LapMark::clean},
                    {.lap = 12, .mark = programme_model::LapMark::broken},
                    {.lap = 13, .ms = 90500, .mark = programme_model::LapMark::clean, .closing = true}};
    // The session and account would ask for a lookup if no programme ran, so the missing lookup
    // shows that the running programme takes precedence.
    const auto built = build_programme_status(controller, slot_with(engine_view(), {{"s1", summary}}),
                                              practice_session(), kStatusAccount, at_start());
    EXPECT_FALSE(built.lookup);
    ASSERT_TRUE(built.status.active);
    const Json written = programme_status_json(built.status);
    EXPECT_EQ(core::write_json(written["active"]["source"]),
              R"({"kind":"preparation","preparationId":"prep-1","raceEventId":"race-1","phaseId":"phase-1",)"
              R"("revision":"2025-01-01T00:00:00+00:00"})");
    EXPECT_EQ(written["active"]["sessionType"], "fp2");
    EXPECT_EQ(core::write_json(written["active"]["prepare"]),
              R"({"car":"Car","track":"Track","combo":{"sim":"iracing","carId":"77","trackId":"12","layoutId":null}})");
    EXPECT_EQ(written["active"]["view"], programme_model::programme_view_json(engine_view()));
    EXPECT_EQ(core::write_json(written["active"]["planSync"]), R"({"state":"offline","fetchedAtMs":1700000000000})");
    // A mean that is not finite is written as null.
    EXPECT_EQ(core::write_json(written["active"]["laps"]),
              R"([{"stageId":"s1","run":4,"attempt":2,"open":true,"laps":[)"
              R"({"ordinal":1,"lap":11,"ms":91000,"mark":"clean","reason":null,"outlier":false,"closing":false},)"
              R"({"ordinal":2,"lap":12,"ms":null,"mark":"broken","reason":null,"outlier":false,"closing":false},)"
              R"({"ordinal":3,"lap":13,"ms":90500,"mark":"clean","reason":null,"outlier":false,"closing":true}],)"
              R"("current":{"phase":"flying","broken":"offTrack"},"truncated":false,)"
              R"("window":{"ordinals":[3],"meanS":null,"sigmaS":null},"counting":[1,3],"grade":null,"fast":null,)"
              R"("quali":null}])");
    const auto text = write_programme_status(built.status);
    ASSERT_TRUE(text);
    // Searches for the tail of the text only, since the active part was compared piece by piece
    // above. The leading comma and closing brace fix these keys as the last ones, in this order.
    EXPECT_NE(text->find(R"(,"suggestion":null,"suggestionPending":false,"noPreparation":null,"driving":"onTrack",)"
                         R"("sessionKind":{"kind":"practice"},"activationBlocked":null,"combo":null})"),
              std::string::npos)
        << *text;
    // The cache was neither read nor filled.
    EXPECT_TRUE(lock_programme_controller(controller)->suggestions.cache.empty());
}

// Building a status can change the controller. When the slot answers without a view, the held
// programme is dropped and logged; the second build finds nothing held, so the log line appears
// once however often the status is read.
TEST(ProgrammeStatus, AProgrammeTheEngineNoLongerRunsIsForgottenOnce) {
    ProgrammeController controller(nullptr);
    lock_programme_controller(controller)->active = active_programme();
    test::LogCapture logs;
    const auto first = build_programme_status(controller, slot_with(std::nullopt), std::nullopt, std::nullopt, at_start());
    EXPECT_FALSE(first.status.active);
    EXPECT_EQ(first.status.driving, "onTrack");
    EXPECT_FALSE(lock_programme_controller(controller)->active);
    const auto second = build_programme_status(controller, slot_with(std::nullopt), std::nullopt, std::nullopt, at_start());
    EXPECT_EQ(logs.count("[programme] the active programme is no longer running"), 1U);
    // No live host at all: nothing known, nothing failed.
    lock_programme_controller(controller)->active = active_programme();
    // Driving reads unknown here, unlike the onTrack of a slot that answers without a programme,
    // so the two cases stay distinct for the reader.
    const auto without_host = build_programme_status(controller, ProgrammeSlotReader(), std::nullopt, std::nullopt, at_start());
    EXPECT_EQ(core::write_json(programme_status_json(without_host.status)),
              R"({"active":null,"suggestion":null,"suggestionPending":false,"noPreparation":null,"driving":"unknown",)"
              R"("sessionKind":null,"activationBlocked":null,"combo":null})");
    // A programme in the slot that the controller does not hold is not shown.
    const auto stray = build_programme_status(controller, slot_with(engine_view()), std::nullopt, std::nullopt, at_start());
    EXPECT_FALSE(stray.status.active);
}

TEST(ProgrammeStatus, OnlyAPracticeSessionOfASignedInDriverAsksForASuggestion) {
    struct Case {
        const char* what;
        StatusLiveSession session;
        bool signed_in;
        bool asks;
    };
    auto of_kind = [](live::SessionKindTag tag) {
        auto session = practice_session();
        // Only the other kind carries a text. The whole kind is compared later, so the text has to
        // pass through the status unchanged.
        session.kind = {tag, tag == live::SessionKindTag::other ? "Hot lap" : ""};
        return session;
    };
    auto without_track = practice_session();
    // The track text is needed even though the combo keys still name the track.
    without_track.track.reset();
    const std::vector<Case> cases{
        {"practice", practice_session(), true, true},
        {"offline testing", of_kind(live::SessionKindTag::offline_testing), true, true},
        {"signed out", practice_session(), false, false},
        {"race", of_kind(live::SessionKindTag::race), true, false},
        {"qualifying", of_kind(live::SessionKindTag::qualifying), true, false},
        {"warm-up", of_kind(live::SessionKindTag::warmup), true, false},
        {"another kind", of_kind(live::SessionKindTag::other), true, false},
        {"no session key", practice_session(""), true, false},
        {"no track text", without_track, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new controller for each case, because a lookup left pending by one would hide the
        // request of the next.
        ProgrammeController controller(nullptr);
        // Both arms must have the same type, hence the explicit empty optional for a signed-out
        // driver.
        const std::optional<ProgrammeAccount> account =
            c.signed_in ? std::optional(kStatusAccount) : std::optional<ProgrammeAccount>();
        const auto first = build_programme_status(controller, slot_with(std::nullopt), c.session, account, at_start());
        // The lookup to run and the pending mark must go together: pending without a lookup on the
        // first read would leave nothing to fill in the answer.
        EXPECT_EQ(first.lookup.has_value(), c.asks);
        EXPECT_EQ(first.status.suggestion.pending, c.asks);
        EXPECT_FALSE(first.status.suggestion.suggestion);
        EXPECT_FALSE(first.status.suggestion.no_preparation);
        ASSERT_TRUE(first.status.session_kind);
        EXPECT_EQ(*first.status.session_kind, c.session.kind);
        // Cases that ask for nothing leave no lookup under way, so there is no second read to
        // check.
        if (!c.asks) continue;
        // The second read of the same session finds the lookup under way.
        const auto second = build_programme_status(controller, slot_with(std::nullopt), c.session, account, at_start());
        EXPECT_FALSE(second.lookup);
        EXPECT_TRUE(second.status.suggestion.pending);
    }
}

// Keys have the form simulator, kind, value. For iRacing the value is read as a number, so
// iracing:car:77 gives 77; for Le Mans Ultimate the text is kept and split into car, track and
// layout.
TEST(ProgrammeStatus, TheLookupKeyCarriesTheCanonicalNumbersOrTheLeMansUltimateTriple) {
    const SuggestionKey iracing = suggestion_key_of(practice_session(), kStatusAccount);
    EXPECT_EQ(iracing.sim, "iracing");
    EXPECT_EQ(iracing.iracing_car_id, 77);
    EXPECT_EQ(iracing.iracing_track_id, 12);
    EXPECT_FALSE(iracing.lmu_car);
    auto signed_numbers = practice_session();
    // A plus sign and leading zeros are accepted, so +0045 is the same track as 45. Each half is
    // read on its own, and a bad car number does not discard the track.
    signed_numbers.combo_keys = std::pair<std::string, std::string>{"iracing:car:-5", "iracing:track:+0045"};
    const SuggestionKey read = suggestion_key_of(signed_numbers, kStatusAccount);
    EXPECT_FALSE(read.iracing_car_id) << "a minus sign is no key number";
    EXPECT_EQ(read.iracing_track_id, 45U) << "the track is read though the car is not";

    auto lmu = practice_session("lmu:generation:3");
    lmu.simulator = live::SimulatorKind::lmu;
    lmu.track_config = "WEC";
    // The car keeps its slashes as one value. The track value is cut at the layout mark:
    // Imola#layout=WEC gives track Imola and layout WEC.
    lmu.combo_keys = std::pair<std::string, std::string>{"lmu:car:ferrari/499p/2024", "lmu:track:Imola#layout=WEC"};
    const SuggestionKey key = suggestion_key_of(lmu, kStatusAccount);
    EXPECT_EQ(key.sim, "lmu");
    EXPECT_FALSE(key.iracing_car_id);
    EXPECT_EQ(key.lmu_car, "ferrari/499p/2024");
    EXPECT_EQ(key.lmu_track, "Imola");
    EXPECT_EQ(key.lmu_layout, "WEC");
    // The session's own track config is carried beside the layout from the combo key; both happen
    // to read WEC here.
    EXPECT_EQ(key.track_config, "WEC");

    // Without combo keys the car is empty and the key compares unequal, so a session whose combo
    // is not yet known is not taken for the same lookup as one whose combo is.
    lmu.combo_keys.reset();
    const SuggestionKey bare = suggestion_key_of(lmu, kStatusAccount);
    EXPECT_FALSE(bare.lmu_car);
    EXPECT_NE(bare, key);
}

}  // namespace
}  // namespace zv::programmes
