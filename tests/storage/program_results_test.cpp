// The stored result of a closed programme run: the texts built from the run,
// the owned version-2 evidence with its digests, and the idempotent store.

#include "storage/programmes/program_results.hpp"

#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "program_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::storage {
namespace {

using core::Json;
using testing::sample_closed_run;
using testing::sample_context;
using testing::sample_plan;

// Each call runs on a FakeClock of its own, so created_at comes out the same in every record,
// while each record gets a new id. Tests that care about one input pass just that one and leave
// the rest to the samples.
ProgramResultRecord build(const ClosedProgramRun& run = sample_closed_run(), const ProgramPlan& plan = sample_plan(),
                          const ProgramResultContext& context = sample_context()) {
    core::FakeClock clock;
    return build_program_result_record(run, plan, context, clock);
}

TEST(ProgramResultRecordBuild, WritesPlanAndOutcomeInCanonicalForm) {
    const ProgramResultRecord record = build();
    // The expected text is written out by hand, so it pins the key order, the missing blanks and
    // the number forms as well as the values. The second note has no "done" key at all: an unset
    // flag is left out, not written as false.
    EXPECT_EQ(record.plan_json,
              R"({"onMiss":"retry","origin":{"presetId":"preset-1","type":"preset"},"stageId":"stage-a","stint":)"
              R"({"conditions":[],"id":"stint-1","index":1,"label":"Warm-up","notes":[{"done":true,"itemId":"note-1",)"
              R"("label":"Check pressures"},{"itemId":"note-2","label":"Fuel"}],"primary":{"itemId":"item-1",)"
              R"("label":"Five laps","measure":{"kind":"laps","params":{"consecutive":false,"minLaps":5}}}}})");
    const Json outcome = Json::parse(record.outcome_json);
    // Parsing the stored text and writing it canonically has to give the same text back, which
    // holds only if it was canonical to begin with.
    EXPECT_EQ(record.outcome_json, core::canonical_json(outcome));
    EXPECT_EQ(core::write_json(outcome["objectives"]),
              R"([{"itemId":"item-1","judged":true,"kind":"laps","met":true,"role":"primary","target":5.0,)"
              R"("unit":"laps","value":5.0}])");
    // The two lap counts are separate: "laps" agrees with the objective's value of 5, while
    // "lapsDriven" counts 6.
    EXPECT_EQ(outcome["laps"], 5);
    EXPECT_EQ(outcome["lapsDriven"], 6);
    // Missing values are written in two ways. An absent ideal lap drops its key, but an evidence
    // lap without a time keeps "timeMs" as null.
    EXPECT_FALSE(outcome.contains("idealLapMs"));
    EXPECT_EQ(outcome["evidence"]["laps"][1]["timeMs"], 91000);
    EXPECT_TRUE(outcome["evidence"]["laps"][0]["timeMs"].is_null());

    EXPECT_TRUE(core::parse_uuid(record.id));
    EXPECT_EQ(record.id.size(), 36U);
    EXPECT_EQ(record.origin, "preset");
    // One check covers three optional fields: if even one of them held a value, the expression
    // would be true and the test would fail.
    EXPECT_FALSE(record.race_event_id || record.session_id || record.sync_rejected);
    EXPECT_EQ(record.outcome, "perfect");
    EXPECT_EQ(record.close_reason, "attemptsExhausted");
    EXPECT_EQ(record.is_synced, 0);
    EXPECT_EQ(record.created_at, "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(record.updated_at, record.created_at);
    EXPECT_FALSE(record.sector_splits_json) << "no split entries: NULL, never []";
    EXPECT_FALSE(record.conditions_json);
}

TEST(ProgramResultRecordBuild, PreparationStintSplitsAndConditions) {
    ClosedProgramRun run = sample_closed_run();
    run.origin = programme_model::PreparationOrigin{"prep-1", "race-1", "phase-1", "rev-3"};
    // The run only carries the index of its stint; the stint itself is looked up in the plan. An
    // index that is not found gives a null stint in the plan text, not a failed build.
    run.stint_index = 4;
    run.ideal_lap_ms = 90'100;
    // The second sector has no time. It has to stay in the list as null, because dropping it would
    // shift the later sectors to the wrong position.
    run.sector_splits = {{3, 91'000, true, {30'000, std::nullopt}}};
    RunConditions conditions;
    conditions.surface = TrackSurface::wet;
    conditions.changed = true;
    conditions.changed_reasons = {ConditionChangeReason::track_temp};
    conditions.start.track_temp_c = 31.5;
    // An explicit false must be told apart from an unset value: it is written as false below,
    // while the end snapshot, where nothing was set, has null.
    conditions.start.wet = false;
    // JSON has no infinity, so a reading that is not finite is expected as null, just like one
    // that was never taken.
    conditions.start.fuel_l = std::numeric_limits<double>::infinity();
    run.conditions = conditions;

    const ProgramResultRecord record = build(run);
    EXPECT_EQ(record.origin, "preparation");
    EXPECT_EQ(record.race_event_id, "race-1");
    EXPECT_EQ(record.preparation_id, "prep-1");
    EXPECT_EQ(record.phase_id, "phase-1");
    const Json plan = Json::parse(record.plan_json);
    EXPECT_TRUE(plan["stint"].is_null()) << "stint 4 is not in the plan";
    EXPECT_EQ(core::write_json(plan["origin"]),
              R"({"phaseId":"phase-1","preparationId":"prep-1","raceEventId":"race-1","revision":"rev-3","type":"preparation"})");
    EXPECT_EQ(Json::parse(record.outcome_json)["idealLapMs"], 90100);
    // Splits and conditions are written in a fixed field order ("lap", "lapMs", "clean",
    // "sectorMs"), not with sorted keys as the plan and outcome texts are.
    EXPECT_EQ(record.sector_splits_json, R"([{"lap":3,"lapMs":91000,"clean":true,"sectorMs":[30000,null]}])");
    // This is the tail both snapshots share, everything after "trackTempC". The end snapshot uses
    // it unchanged; the start snapshot differs in one field, patched in below.
    const std::string empty_snapshot =
        R"("trackTempCrewC":null,"airTempC":null,"wetness":null,"wet":null,"declaredWet":null,"precipitationPct":null,)"
        R"("skies":null,"windSpeedMps":null,"windDirDeg":null,"humidityPct":null,"fogPct":null,"timeOfDayS":null,)"
        R"("rubber":null,"dynamicTrack":null,"fuelL":null,"tyreCompound":null})";
    std::string start = R"({"trackTempC":31.5,)" + empty_snapshot;
    // The searched text is 10 characters long, hence the replace length. Its quotes keep it from
    // matching "wetness" or "declaredWet", so just the "wet" field changes.
    start.replace(start.find(R"("wet":null)"), 10, R"("wet":false)");
    EXPECT_EQ(record.conditions_json, R"({"v":1,"surface":"wet","changed":true,"changedReasons":["trackTemp"],"start":)" +
                                          start + R"(,"end":{"trackTempC":null,)" + empty_snapshot + "}");
}

TEST(ProgramResultRecordBuild, ObjectiveValuesAreRoundedByUnit) {
    struct Case {
        ObjectiveUnit unit;
        std::optional<double> value;
        std::string written;
    };
    // Laps round to whole numbers and times to three decimals, halves away from zero: 2.5 gives
    // 3.0 and -2.5 gives -3.0, and 0.0625 s is 62.5 ms, so 63 ms, written 0.063. Metres keep all
    // their decimals. The value stays a floating-point number in the text, so a whole one still
    // ends in ".0". An unset value and NaN both become null.
    const Case cases[] = {
        {ObjectiveUnit::laps, 2.5, "3.0"},           {ObjectiveUnit::laps, -2.5, "-3.0"},
        {ObjectiveUnit::lap_time, 83.2346, "83.235"}, {ObjectiveUnit::seconds, 0.0625, "0.063"},
        {ObjectiveUnit::metres, 12.3456, "12.3456"},   {ObjectiveUnit::litres_per_lap, 3.0, "3.0"},
        {ObjectiveUnit::laps, std::nullopt, "null"},   {ObjectiveUnit::lap_time, std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        ClosedProgramRun run = sample_closed_run();
        run.objectives[0].unit = c.unit;
        run.objectives[0].value = c.value;
        const Json outcome = Json::parse(build(run).outcome_json);
        EXPECT_EQ(core::write_json(outcome["objectives"][0]["value"]), c.written) << c.written;
    }
}

TEST(ProgramResultRecordBuild, TrackTemperatureKeptInRangeToOneDecimal) {
    // The range is tested before rounding: 200.04 would round to 200.0 but is already above the
    // limit and is dropped, while 199.96 is inside and becomes 200.0. The lower limit of -100
    // itself is kept. 21.25 has an exact float form, so it is a true half and shows rounding away
    // from zero, to 21.3.
    const std::pair<float, std::optional<double>> cases[] = {
        {199.96F, 200.0}, {200.04F, std::nullopt},  {-100.5F, std::nullopt}, {-100.0F, -100.0},
        {21.25F, 21.3},   {std::nanf(""), std::nullopt}, {std::numeric_limits<float>::infinity(), std::nullopt},
    };
    for (const auto& [celsius, stored] : cases) {
        ProgramResultContext context = sample_context();
        context.track_surface_temp_c = celsius;
        EXPECT_EQ(build(sample_closed_run(), sample_plan(), context).track_surface_temp_c, stored) << celsius;
    }
    // The sample context carries no track temperature, and the record then has none either.
    EXPECT_FALSE(build().track_surface_temp_c);
}

TEST(ProgramResultRecordBuild, OpenedAtIsClosedAtLessTheRoundedDuration) {
    using std::chrono::milliseconds;
    const auto closed = sample_context().closed_at;
    // The session times are in seconds, and their difference is rounded to whole milliseconds: 700
    // - 100 is 600 s, or 600,000 ms, and 0.0004 s is 0.4 ms, which rounds to 0. A duration that is
    // negative, not a number or too large counts as zero, so the run opens at the moment it closes
    // instead of at a made-up time.
    const struct {
        double open_s, close_s;
        core::WallTime opened;
    } cases[] = {
        {100.0, 700.0, closed - milliseconds(600'000)},
        {0.0, 0.0625, closed - milliseconds(63)},  // half a millisecond rounds away from zero
        {0.0, 0.0004, closed},
        {700.0, 100.0, closed},  // negative
        {0.0, std::nan(""), closed},
        {0.0, 1e-310, closed},  // subnormal
        {0.0, 1e300, closed},   // beyond the representable range
    };
    for (const auto& c : cases) {
        ClosedProgramRun run = sample_closed_run();
        run.open_session_s = c.open_s;
        run.close_session_s = c.close_s;
        const ProgramResultRecord record = build(run);
        // The closing time comes from the context alone; the run's session seconds serve only to
        // find how long it was open.
        EXPECT_EQ(record.closed_at, closed);
        EXPECT_EQ(record.opened_at, c.opened) << c.close_s;
    }
}

TEST(ProgramResultDigest, IsSha256OfSortedCompactText) {
    // Keys are sorted at each depth, including the object inside the array, but array elements
    // keep their order. The 1.0 must not shrink to 1, because the hash is taken over the text and
    // any change of number form would change it.
    const Json value = Json::parse(R"({"b":1,"a":[1.0,"x",null,{"d":true,"c":2.5}]})");
    EXPECT_EQ(json_sha256_hex(value), core::sha256_hex(R"({"a":[1.0,"x",null,{"c":2.5,"d":true}],"b":1})"));
    EXPECT_EQ(json_sha256_hex(Json(nullptr)), core::sha256_hex("null"));
}

class ProgramResultStore : public ::testing::Test {
protected:
    // Reads the text back from the table, because the store may rewrite the evidence on its way in
    // and the caller's record does not show that.
    Json stored_outcome(const std::string& id) {
        return Json::parse(db.value<std::string>("SELECT outcome_json FROM program_results WHERE id = '" + id + "'"));
    }
    // The check is not fatal, so after a failed write the test goes on with an empty id and
    // reports its later failures too. The error text is read only when the check fails.
    std::string write(const ProgramResultRecord& record) {
        auto id = write_program_result(db.db(), record);
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or("");
    }

    testing::SeededDatabase db;
};

TEST_F(ProgramResultStore, OwnedActivationRestampsEvidenceWithDigests) {
    // The activation has to exist before the write: the store matches it to the record's live
    // session and takes the owner and environment from it.
    testing::program_activation_row(db, "live-1", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});
    const std::string id = write(build());
    const Json outcome = stored_outcome(id);
    const Json& e = outcome["evidence"];

    EXPECT_EQ(e["version"], 2);
    EXPECT_EQ(e["policyVersion"], "preparation-v2.1");
    EXPECT_EQ(e["ownerId"], "u1");
    EXPECT_EQ(e["environment"], "prod");
    EXPECT_EQ(e["sourceSessionId"], "live-1");
    EXPECT_EQ(core::write_json(e["driven"]),
              R"({"closedAt":"2025-01-01T10:40:00+00:00","domain":"divuved-live:live-1",)"
              R"("startedAt":"2025-01-01T10:30:00+00:00"})");
    // The evidence has its own words for how a run ended. The record's "perfect" becomes "met"
    // here, whatever its close reason of "attemptsExhausted" says.
    EXPECT_EQ(e["closedReason"], "met");
    EXPECT_EQ(core::write_json(e["combo"]), R"({"carId":"bmw","layoutId":"gp","sim":"lmu","trackId":"spa"})");
    EXPECT_EQ(e["laps"].size(), 3U);
    EXPECT_EQ(e["populationComplete"], true);
    EXPECT_TRUE(e["qualifying"].is_null());
    EXPECT_TRUE(e["nativeIdealTrace"].is_null());

    // Digests over hand-written canonical texts, so the writer is checked too.
    const std::string ideal = R"({"bestLapMs":91000,"laps":3,"ms":90500,"winners":[[1,{"lap":2,"sessionId":"s-1"}]]})";
    // The digests form a chain. The hash of the ideal lap data goes into the baseline as
    // populationDigest, the baseline is hashed with it, and the evidence digest covers both. A
    // change in the ideal data therefore alters all three.
    EXPECT_EQ(core::write_json(e["nativeIdeal"], {core::KeyOrder::Sorted}), ideal);
    const std::string population = core::sha256_hex(ideal);
    const std::string baseline =
        R"({"bestLapMs":91000,"combo":{"carId":"bmw","layoutId":"gp","sim":"lmu","trackId":"spa"},)"
        R"("conditions":"similar","idealLapMs":90500,"populationDigest":")" + population + R"("})";
    EXPECT_EQ(e["baseline"]["populationDigest"], population);
    EXPECT_EQ(e["baseline"]["digest"], core::sha256_hex(baseline));
    // A digest cannot cover itself, so it is removed from a copy before hashing. Anyone checking
    // stored evidence has to do the same, and must hash the canonical text.
    Json unsigned_evidence = e;
    unsigned_evidence.erase("digest");
    EXPECT_EQ(e["digest"], core::sha256_hex(core::canonical_json(unsigned_evidence)));

    EXPECT_EQ(outcome["laps"], 5) << "the rest of the outcome stays";
    EXPECT_EQ(db.value<std::string>("SELECT outcome_json FROM program_results"), core::canonical_json(outcome));
}

TEST_F(ProgramResultStore, QualifyingRunsListTheirAttemptsAndClosedReasonFollowsOutcome) {
    // Each run below closes in a session of its own, and each session needs an owned activation,
    // or its evidence would be stored as it was built.
    testing::program_activation_row(db, "q-1", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});
    testing::program_activation_row(db, "q-2", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});
    testing::program_activation_row(db, "q-3", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});

    ClosedProgramRun by_count = sample_closed_run();
    // A run counts as qualifying in either of two ways: the evidence carries an attempt count, as
    // here, or the plan's primary objective is a qualifying measure, as in the second run. The
    // third run has neither, and its "qualifying" is null.
    by_count.evidence->qualifying_attempts = 2;
    by_count.close_reason = ProgramCloseReason::suspended;
    by_count.outcome = ProgramOutcome::partial;
    const Json q1 = stored_outcome(write(build(by_count, sample_plan(), sample_context("q-1"))))["evidence"];
    EXPECT_EQ(core::write_json(q1["qualifying"], {core::KeyOrder::Sorted}),
              R"({"attempts":[{"lapId":"lap-1","ordinal":1}],"closed":false,"outlapObserved":true,)"
              R"("pitExitObserved":false})");
    // A partial outcome is reported as "missed"; the evidence has no word for it in between.
    EXPECT_EQ(q1["closedReason"], "missed");

    ProgramPlan plan = sample_plan();
    plan.stints[0].primary.measure = programme_model::QualifyingV2{{.attempts = 3, .max_delta_pct = 1.0}};
    ClosedProgramRun by_plan = sample_closed_run();
    by_plan.outcome = ProgramOutcome::interrupted;
    const Json q2 = stored_outcome(write(build(by_plan, plan, sample_context("q-2"))))["evidence"];
    // One attempt is listed although the plan asks for three, and still the set is closed, while
    // the first run, with one of two, is open. The number of attempts driven does not decide it.
    EXPECT_EQ(q2["qualifying"]["closed"], true);
    EXPECT_EQ(q2["qualifying"]["attempts"].size(), 1U);
    EXPECT_EQ(q2["closedReason"], "interrupted");

    ClosedProgramRun missed = sample_closed_run();
    missed.outcome = ProgramOutcome::missed;
    const Json q3 = stored_outcome(write(build(missed, sample_plan(), sample_context("q-3"))))["evidence"];
    EXPECT_TRUE(q3["qualifying"].is_null());
    EXPECT_EQ(q3["closedReason"], "missed");
}

TEST_F(ProgramResultStore, NativeEvidenceStaysWithoutAnOwnedActivation) {
    testing::program_activation_row(db, "no-env", {{"owner_user_id", "u1"}});
    testing::program_activation_row(db, "owned", {{"owner_user_id", "u1"}, {"owner_environment", "prod"}});

    // Four reasons to leave the evidence alone: the activation lacks an environment, there is no
    // activation, the evidence already names an owner, or the outcome has no evidence.
    const ProgramResultRecord no_env = build(sample_closed_run(), sample_plan(), sample_context("no-env"));
    const ProgramResultRecord no_activation = build(sample_closed_run(), sample_plan(), sample_context("nobody"));
    ProgramResultRecord already_owned = build(sample_closed_run(), sample_plan(), sample_context("owned"));
    Json outcome = Json::parse(already_owned.outcome_json);
    outcome["evidence"]["ownerId"] = "someone-else";
    already_owned.outcome_json = core::write_json(outcome);
    ProgramResultRecord no_evidence = build(sample_closed_run(), sample_plan(), sample_context("owned"));
    // Session "owned" is used by two records, so this one takes another run number and is not
    // taken for the same run stored again.
    no_evidence.run = 2;
    no_evidence.outcome_json = R"({"objectives":[],"laps":0})";

    // The list mixes pointers to const and non-const records, and a braced list needs one element
    // type, so the last two are cast.
    for (const ProgramResultRecord* record : {&no_env, &no_activation, static_cast<const ProgramResultRecord*>(&already_owned),
                                              static_cast<const ProgramResultRecord*>(&no_evidence)}) {
        const std::string id = write(*record);
        // The texts are compared byte for byte: an outcome that is not restamped must not even be
        // written anew in another key order.
        EXPECT_EQ(db.value<std::string>("SELECT outcome_json FROM program_results WHERE id = '" + id + "'"),
                  record->outcome_json)
            << record->live_session_id;
    }
}

TEST_F(ProgramResultStore, StoringTheSameRunAgainKeepsRowAndUploadStateUnlessContentChanged) {
    ProgramResultRecord first = build();
    const std::string id = write(first);
    // Puts the row in a state the store itself did not write, as if an upload had happened, so
    // that keeping and resetting it can be told apart.
    db.exec("UPDATE program_results SET is_synced = 1, sync_rejected = 'late', session_id = NULL");

    ProgramResultRecord again = build();  // new id and times, same content
    // Closing time, car name and updated_at do not count as content. They are written over in the
    // stored row, yet is_synced stays 1 and nothing is sent again for them.
    again.closed_at += std::chrono::seconds(1);
    again.car_name = "Renamed car";
    again.updated_at = "2025-01-02T00:00:00+00:00";
    EXPECT_EQ(write(again), id);
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM program_results"), 1);
    EXPECT_EQ(db.value<std::string>("SELECT sync_rejected FROM program_results"), "late");
    EXPECT_EQ(db.value<std::string>("SELECT created_at FROM program_results"), first.created_at);
    EXPECT_EQ(db.value<std::string>("SELECT updated_at FROM program_results"), again.updated_at);
    EXPECT_EQ(db.value<std::string>("SELECT car_name FROM program_results"), "Renamed car");
    EXPECT_EQ(db.value<std::string>("SELECT closed_at FROM program_results"), "2025-01-01T10:40:01+00:00");

    ProgramResultRecord changed = build();
    // The outcome does count as content. The row keeps its id, but is_synced drops to 0 and the
    // old rejection is cleared, since it concerned the earlier content.
    changed.outcome = "missed";
    EXPECT_EQ(write(changed), id);
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM program_results"), 0);
    EXPECT_EQ(db.value<std::int64_t>("SELECT sync_rejected IS NULL FROM program_results"), 1);
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM program_results"), 1);
}

TEST_F(ProgramResultStore, RefusedRowsLeaveNothingStored) {
    // Each record breaks one rule: a stint index of 7, conditions that are valid JSON but 4110
    // characters long, and a plan that is an array instead of an object.
    ProgramResultRecord bad_stint = build();
    bad_stint.stint_index = 7;
    ProgramResultRecord long_conditions = build();
    long_conditions.conditions_json = R"({"pad":")" + std::string(4100, 'x') + R"("})";
    ProgramResultRecord bad_plan = build();
    bad_plan.plan_json = "[]";
    for (const auto* record : {&bad_stint, &long_conditions, &bad_plan}) {
        auto id = write_program_result(db.db(), *record);
        // This check must be fatal, because the next line reads an error that exists only after a
        // refused write.
        ASSERT_FALSE(id);
        EXPECT_TRUE(id.error().is_sqlite_kind(SqliteErrorKind::ConstraintViolation)) << id.error().text();
    }
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM program_results"), 0);
    EXPECT_TRUE(db.db().in_autocommit()) << "the failed transaction was rolled back";
}

}  // namespace
}  // namespace zv::storage
