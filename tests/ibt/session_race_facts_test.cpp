// A session's race facts from the file's race-facts document: every fact of a
// fully recorded race, how each coverage falls back when the recording misses
// part of the race, the grid source of a race without its own qualifying,
// the stored form of an observation, and the cases that give no facts.

#include "ibt/internal/session_race_facts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ibt/internal/race_facts.hpp"
#include "files/lap_limits.hpp"

namespace zv::ibt {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Builds a race-facts document from observations held in memory, derives the facts of one session
// from it and compares the resulting JSON. A typical test takes the finished race, changes one
// thing in the observation, the base or the stored document, and checks which facts fall back.
// Writing and reading are thus tested together, because the derivation works on the parsed
// document and not on the observation itself. The anchor pair ties session time to the wall clock,
// and the fixed laps decide which clean laps survive.
constexpr std::int32_t kRace = 2;
const core::WallTime kAnchor = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h;
// Session time 90 s corresponds to 12:00:00 on the wall clock. The first record at 100 s is
// therefore 12:00:10, and the finish at 1932.5 s is 1842.5 s later than the anchor, 12:30:42.500.
constexpr double kAnchorTime = 90.0;

// A race watched from the grid to 2 s past the flag without a gap.
Observation finished_race() {
    Observation o;
    o.first_time = 100.0;
    // The duration counts from here and not from the first record: 1932.5 - 130 = 1802.5 s.
    o.racing_start = 130.0;
    o.finish_time = 1932.5;
    o.last_time = 1935.0;
    o.last_crossing_time = 1932.5;
    o.before_start = true;
    o.finish = true;
    o.finish_settled = true;
    o.race_clock_continuous = true;
    o.clock_continuous = true;
    o.incidents_continuous = true;
    o.clean_coverage = true;
    // The reported incidents are the difference between last and first, 5 - 1 = 4, so points from
    // before the recording do not count.
    o.first_incidents = 1;
    o.last_incidents = 5;
    o.first_completed = 0;
    // The distance uses the count at the finish, 20 - 0 = 20. The later value 21 must not leak
    // into it.
    o.finish_completed = 20;
    o.last_completed = 21;
    o.samples = 109'000;
    // Overall position first, then class position.
    o.finish_position = std::pair{3, 2};
    o.clean_laps = {2, 3, 5};
    return o;
}

// The part of the document that does not come from observations: grid, field, roster and ratings.
// Tests change a copy to break one value at a time.
Json race_base() {
    return Json::parse(R"({"official":true,
        "roster":{"aiNonPace":0,"humanNonPlayer":19,"coverage":"complete"},
        "positionsBase":{"grid":{"overall":4,"class":2},"gridSource":"qualifying",
                         "field":{"overall":20,"class":8},"irating":{"player":2100,"class":[1500,2100]}}})");
}

// The document as the reader writes it: session 2 is a race right after
// qualifying session 1, so it takes its grid from that qualifying.
Json document(const ObservationMap& observations, Json base = race_base()) {
    // The order of these types matters: the qualifying session directly before the race is what
    // allows the grid source to be qualifying.
    const SessionTypes types{{1, "Lone Qualify"}, {kRace, "Race"}};
    const std::string text = build_race_facts_document(std::move(base), observations, kRace, types);
    auto parsed = core::parse_strict(text);
    EXPECT_TRUE(parsed);
    // A text that does not parse is reported above, and the null value lets the test go on to its
    // own checks instead of reading an empty result.
    return parsed ? *parsed : Json();
}

// Fills just the three members that matter for picking clean laps: number, session, and the
// verdict from the lap's own samples.
files::RecordedLap race_fact_lap(std::int32_t number, std::int32_t session, std::optional<bool> clean) {
    files::RecordedLap out;
    out.lap_number = number;
    out.session_number = session;
    out.clean = clean;
    return out;
}

// Lap 3 was judged clean while driving but not by the lap's own samples; lap 5 is of another session.
const std::vector<files::RecordedLap> kLaps{race_fact_lap(2, kRace, true), race_fact_lap(3, kRace, false), race_fact_lap(5, 0, true)};

// The defaults describe the finished race; tests override the session or the anchor to move the
// result. The laps are the same in every call.
std::optional<std::string> derive(const Json& doc, std::int32_t session = kRace, core::WallTime anchor = kAnchor,
                                  double anchor_time = kAnchorTime) {
    return derive_session_race_facts(doc, session, anchor, anchor_time, kLaps);
}

// For tests that look at single facts. A missing result is reported here and gives null, so the
// caller does not dereference an empty optional.
Json derive_json(const Json& doc, std::int32_t session = kRace) {
    const auto text = derive(doc, session);
    EXPECT_TRUE(text);
    return text ? Json::parse(*text) : Json();
}

TEST(SessionRaceFacts, FinishedRaceGivesEveryFactInCompactSortedText) {
    const auto text = derive(document({{kRace, finished_race()}}));
    ASSERT_TRUE(text);
    // The whole text is compared, so key order and spacing count too. Of the clean laps 2, 3 and 5
    // just lap 2 remains: 3 was rejected by its own samples and 5 belongs to session 0. Whole
    // seconds are written without a fraction, others with three digits.
    EXPECT_EQ(*text,
              R"({"cleanLapCoverage":"complete","cleanLapNumbers":[2],)"
              R"("coverage":{"continuous":true,"finishObserved":true,"startObserved":true},)"
              R"("distance":{"completedLaps":20,"coverage":"complete","elapsedMs":1802500},)"
              R"("endedAt":"2025-03-01T12:30:42.500+00:00",)"
              R"("incidents":{"count":4,"coverage":"complete","source":"PlayerCarMyIncidentCount"},)"
              R"("official":true,)"
              R"("positions":{"coverage":"complete","field":{"class":8,"overall":20},"finish":{"class":2,"overall":3},)"
              R"("grid":{"class":2,"overall":4},"gridSource":"qualifying","irating":{"class":[1500,2100],"player":2100}},)"
              R"("roster":{"aiNonPace":0,"coverage":"complete","humanNonPlayer":19},)"
              R"("source":{"kind":"ibt","version":1},"startedAt":"2025-03-01T12:00:10+00:00","version":1})");
}

TEST(SessionRaceFacts, CoverageFallsBackWithWhatTheRecordingMissed) {
    struct Case {
        const char* name;
        std::function<void(Observation&)> change;
        const char* incidents;
        const char* distance;
        const char* clean;
        bool start_observed;
    };
    // Each case spoils one flag of the finished race. A lost start, an unsettled finish or a jump
    // of the race clock lowers all three coverages; a jump outside the race or an unjudged record
    // touches the clean laps alone, and unreadable incidents touch the incidents alone.
    const std::vector<Case> cases{
        {"first record already racing", [](Observation& o) { o.before_start = false; }, "partial", "partial",
         "partial", false},
        {"finish not yet settled", [](Observation& o) { o.finish_settled = false; }, "partial", "partial", "partial",
         true},
        {"race clock jumped", [](Observation& o) { o.race_clock_continuous = false; }, "partial", "partial",
         "partial", true},
        {"session clock jumped before the start", [](Observation& o) { o.clock_continuous = false; }, "complete",
         "complete", "partial", true},
        {"a record could not be judged", [](Observation& o) { o.clean_coverage = false; }, "complete", "complete",
         "partial", true},
        {"incident count unreadable once", [](Observation& o) { o.incidents_continuous = false; }, "partial",
         "complete", "complete", true},
        {"no incident count at all",
         [](Observation& o) {
             o.incidents_continuous = false;
             // Without any reading the coverage is unknown. In the case before, first and last
             // readings exist, so the same cleared flag gives partial.
             o.first_incidents.reset();
             o.last_incidents.reset();
         },
         "unknown", "complete", "complete", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh observation each time, so one case cannot carry its change into the
        // next.
        Observation o = finished_race();
        c.change(o);
        const Json facts = derive_json(document({{kRace, o}}));
        EXPECT_EQ(facts["incidents"]["coverage"], c.incidents);
        EXPECT_EQ(facts["distance"]["coverage"], c.distance);
        EXPECT_EQ(facts["cleanLapCoverage"], c.clean);
        EXPECT_EQ(facts["coverage"]["startObserved"], c.start_observed);
    }
}

TEST(SessionRaceFacts, PositionsCoverageNeedsAFinishAndGridWithinAValidField) {
    struct Case {
        const char* name;
        std::function<void(Observation&, Json&)> change;
        const char* coverage;
    };
    // The field is 20 overall and 8 in class, so finish 21 and class grid 9 lie outside it. One
    // usable side, finish or grid, still gives partial; coverage is unknown when both are gone.
    const std::vector<Case> cases{
        {"finish beyond the field", [](Observation& o, Json&) { o.finish_position = std::pair{21, 2}; }, "partial"},
        {"grid class beyond the class field",
         [](Observation&, Json& b) { b["positionsBase"]["grid"]["class"] = 9; }, "partial"},
        {"grid without an overall position",
         [](Observation&, Json& b) { b["positionsBase"]["grid"].erase("overall"); }, "partial"},
        {"no finish position", [](Observation& o, Json&) { o.finish_position.reset(); }, "partial"},
        {"neither finish nor grid",
         [](Observation& o, Json& b) {
             o.finish_position.reset();
             b["positionsBase"]["grid"] = nullptr;
         },
         "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observation o = finished_race();
        Json base = race_base();
        c.change(o, base);
        EXPECT_EQ(derive_json(document({{kRace, o}}, base))["positions"]["coverage"], c.coverage);
    }

    // A field that is not two counts is left out, and then nothing is complete.
    Json base = race_base();
    // A negative number is not a count, so the whole field is dropped, including the valid class
    // count. Without a field the positions cannot be checked against anything.
    base["positionsBase"]["field"]["overall"] = -1;
    const Json positions = derive_json(document({{kRace, finished_race()}}, base))["positions"];
    EXPECT_EQ(positions["field"], nullptr);
    EXPECT_EQ(positions["coverage"], "partial");
}

TEST(SessionRaceFacts, QualifyingGridBelongsOnlyToTheRaceAfterThatQualifying) {
    // Both sessions have the same observation and share one base. Session 2 follows the
    // qualifying, session 0 does not, so the same grid is reported as assigned for session 0.
    const Json doc = document({{0, finished_race()}, {kRace, finished_race()}});
    EXPECT_EQ(derive_json(doc, kRace)["positions"]["gridSource"], "qualifying");
    EXPECT_EQ(derive_json(doc, 0)["positions"]["gridSource"], "assigned");

    // Without a grid there is no source to report.
    Json base = race_base();
    // The base still says qualifying as its source, but a source without a grid would describe
    // nothing, so it becomes null.
    base["positionsBase"]["grid"] = nullptr;
    EXPECT_EQ(derive_json(document({{kRace, finished_race()}}, base))["positions"]["gridSource"], nullptr);
}

TEST(SessionRaceFacts, CountsAndTimesFromTheObservation) {
    // Exact halves round away from zero: -62.5 ms to -63, 62.5 ms to 63.
    Observation o;
    o.first_time = 0.0;
    o.racing_start = 0.0;
    // There is no finish time, so the duration runs to the last record. One sixteenth of a second
    // is exact in binary, so 62.5 ms is a true half and tests the rounding itself.
    o.last_time = 0.0625;
    o.samples = 5;
    o.first_incidents = 4;
    o.last_incidents = 2;  // went down: no count
    o.first_completed = 3;
    o.last_completed = 1;  // went back: no laps
    Json facts = derive_json(document({{kRace, o}}));
    // The anchor now lies 62.5 ms after the first record. The offset of -62.5 ms rounds to -63,
    // which puts the start at 11:59:59.937.
    const auto at = derive(document({{kRace, o}}), kRace, kAnchor, 0.0625);
    ASSERT_TRUE(at);
    EXPECT_EQ(Json::parse(*at)["startedAt"], "2025-03-01T11:59:59.937+00:00");
    EXPECT_EQ(facts["distance"]["elapsedMs"], 63);
    EXPECT_EQ(facts["distance"]["completedLaps"], nullptr);
    EXPECT_EQ(facts["incidents"]["count"], nullptr);
    // The readings exist even though they give no usable count, so the coverage is partial and not
    // unknown.
    EXPECT_EQ(facts["incidents"]["coverage"], "partial");

    // A finish before the racing start gives no negative duration.
    o.finish_time = -3.0;
    o.racing_start = 10.0;
    facts = derive_json(document({{kRace, o}}));
    // From 10 s to -3 s would be -13 s; the duration is held at 0.
    EXPECT_EQ(facts["distance"]["elapsedMs"], 0);
    // The finish at -3 s also lies before the first record at 0 s, so the end is moved up to the
    // start and the session never ends before it begins.
    EXPECT_EQ(facts["endedAt"], facts["startedAt"]);

    // Without an end there is no end time and no duration.
    Observation first_only;
    first_only.first_time = 100.0;
    facts = derive_json(document({{kRace, first_only}}));
    EXPECT_EQ(facts["endedAt"], nullptr);
    EXPECT_EQ(facts["distance"]["elapsedMs"], nullptr);
    // One record marks a start but no stretch of time, so not even a partial distance is claimed.
    EXPECT_EQ(facts["distance"]["coverage"], "unknown");
}

TEST(SessionRaceFacts, ObservationReadsAsObjectOrAsArrayInFieldOrder) {
    const Observation o = finished_race();
    const auto expected = derive(document({{kRace, o}}));
    ASSERT_TRUE(expected);

    // observation_to_json keeps the fields in their order.
    const Json as_object = observation_to_json(o);
    Json as_array = Json::array();
    // Drops the keys and keeps the values. This works only while the object lists its members in
    // the order the array form expects, so a reordered member would break stored arrays.
    for (const auto& [key, value] : as_object.items()) as_array.push_back(value);
    Json doc = document({});
    // Observations are stored under the session number written as text.
    doc["observations"][std::to_string(kRace)] = as_array;
    // Both forms must lead to the same text, character for character.
    EXPECT_EQ(derive(doc), expected);

    // An optional member missing from the object reads as absent.
    Json without = as_object;
    // Leaving out an optional member loses that one fact. A missing required member, as tested
    // below, makes the whole observation unreadable.
    without.erase("finish_position");
    doc["observations"][std::to_string(kRace)] = without;
    const auto facts = derive(doc);
    ASSERT_TRUE(facts);
    EXPECT_EQ(Json::parse(*facts)["positions"]["finish"], nullptr);
}

TEST(SessionRaceFacts, NoFactsWithoutAReadableObservationOrAPlaceOnTheClock) {
    const Json good = document({{kRace, finished_race()}});
    // The untouched document must give facts first, otherwise the failures below would prove
    // nothing about the changes that cause them.
    ASSERT_TRUE(derive(good));

    Observation no_time = finished_race();
    // The start time is placed on the wall clock from the first record, so without it there is
    // nothing to anchor and no facts are given.
    no_time.first_time.reset();
    EXPECT_FALSE(derive(document({{kRace, no_time}}))) << "first record without a valid SessionTime";
    EXPECT_FALSE(derive(good, 7)) << "session without an observation";
    EXPECT_FALSE(derive(Json::array())) << "document not an object";

    struct Broken {
        const char* name;
        std::function<void(Json&)> change;
    };
    // One malformed member is enough to refuse the session's facts altogether; none of them is
    // skipped or replaced by a default. The array form has no keys to show what is missing, so its
    // length must match exactly.
    const std::vector<Broken> broken{
        {"required member missing", [](Json& o) { o.erase("finish"); }},
        {"count of the wrong type", [](Json& o) { o["samples"] = "many"; }},
        {"lap number not an integer", [](Json& o) { o["clean_laps"] = Json::array({2.5}); }},
        {"finish position of three", [](Json& o) { o["finish_position"] = Json::array({1, 2, 3}); }},
        {"tracked lap without its number", [](Json& o) { o["lap"] = Json::object({{"known", true}}); }},
        {"array one short", [](Json& o) {
             Json values = Json::array();
             for (const auto& [key, value] : o.items()) values.push_back(value);
             values.erase(values.size() - 1);
             o = values;
         }},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        Json doc = good;
        // Changes the stored observation in place, inside a copy of the good document.
        b.change(doc["observations"][std::to_string(kRace)]);
        EXPECT_FALSE(derive(doc));
    }

    // Times that cannot be placed on the wall clock.
    EXPECT_FALSE(derive(good, kRace, kAnchor, -1e17)) << "offset beyond 2^63 ms";
    // The start is 10 s after the anchor, but the anchor is 1 s short of the latest time the clock
    // can hold. The sum has to be refused instead of wrapping around.
    EXPECT_FALSE(derive(good, kRace, core::WallTime::max() - 1s, kAnchorTime)) << "start past the clock's range";
}

}  // namespace
}  // namespace zv::ibt
