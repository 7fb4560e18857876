// The race-facts document of generated recordings: clean laps and the
// incidents charged to them, crossings of the line, start and finish, and the
// base read from the session-info text (field, roster, grid, iRatings).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "ibt/parser.hpp"
#include "ibt/internal/race_facts.hpp"
#include "support/scratch_dir.hpp"
#include "support/ibt_writer.hpp"

namespace zv::ibt {
namespace {

namespace fs = std::filesystem;
using core::Json;
using test::DrivePlan;
using test::LapRecord;

constexpr std::string_view kFactsInfo =
    "---\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Race\n...\n";

class RaceFactsTest : public test::ScratchDirTest {
protected:
    // The observation of session 0 in the document of a recording.
    Json observe(const std::vector<LapRecord>& records) {
        const fs::path path = dir_ / "race.ibt";
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(kFactsInfo)), path, records));
        const auto parsed = parse_ibt_file(path);
        EXPECT_TRUE(parsed && parsed->session_facts.race_facts);
        if (!parsed || !parsed->session_facts.race_facts) return Json();
        const auto document = core::parse_strict(*parsed->session_facts.race_facts);
        EXPECT_TRUE(document);
        return document ? (*document)["observations"]["0"] : Json();
    }
};

// Laps 5 to 8; each crossing of the line judges the lap before it.
std::vector<LapRecord> four_laps() {
    return test::driven_laps(DrivePlan{.first_lap = 5, .laps = 4});
}

constexpr std::size_t kLap8 = 3 * 360;  // first record of lap 8

TEST_F(RaceFactsTest, LapsFromTheLineWithoutIncidentsAreClean) {
    const Json o = observe(four_laps());
    // Lap 5 did not begin at the line; lap 8 has not ended.
    EXPECT_EQ(o["clean_laps"], Json::array({6, 7}));
    EXPECT_EQ(o["clean_coverage"], true);
    EXPECT_EQ(o["lap"]["number"], 8);
    EXPECT_EQ(o["lap"]["from_line"], true);
    EXPECT_EQ(o["last_crossing_time"], 118.0);
    EXPECT_EQ(o["samples"], 1440);
    EXPECT_EQ(o["clock_continuous"], true);
}

TEST_F(RaceFactsTest, IncidentJustAfterTheLineIsChargedToTheLapThatEnded) {
    struct Case {
        double after_line_s;
        Json clean;
    };
    for (const Case& c : {Case{1.5, Json::array({6})}, Case{2.5, Json::array({6, 7})}}) {
        std::vector<LapRecord> records = four_laps();
        const auto from = kLap8 + static_cast<std::size_t>(c.after_line_s * 60.0);
        for (std::size_t i = from; i < records.size(); ++i) records[i].incidents = 1;
        const Json o = observe(records);
        EXPECT_EQ(o["clean_laps"], c.clean) << c.after_line_s;
        EXPECT_EQ(o["lap"]["dirty"], true) << c.after_line_s;
        EXPECT_EQ(o["first_incidents"], 0);
        EXPECT_EQ(o["last_incidents"], 1);
        EXPECT_EQ(o["incidents_continuous"], true);
    }
}

TEST_F(RaceFactsTest, AJumpAcrossTheLineIsNoCrossing) {
    std::vector<LapRecord> records = four_laps();
    // Lap 6 stops at 0.85 and lap 7 starts at 0.05, without a gap in time.
    for (std::size_t i = 360; i < 720; ++i) records[i].lap_dist_pct = std::min(records[i].lap_dist_pct, 0.85);
    for (std::size_t i = 720; i < 740; ++i) records[i].lap_dist_pct = std::max(records[i].lap_dist_pct, 0.05);
    const Json o = observe(records);
    // Neither lap 6 (never judged at a crossing) nor lap 7 (not from the line) is clean.
    EXPECT_EQ(o["clean_laps"], Json::array());
}

TEST_F(RaceFactsTest, CheckeredAfterTheLastCrossingFinishesAndSettlesTheRace) {
    std::vector<LapRecord> records = four_laps();
    for (std::size_t i = 0; i < 120; ++i) records[i].session_state = 3;  // parade laps first
    const auto finish_from = kLap8 + 30;  // checkered shown half a second after the line
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].position = 4;
        records[i].class_position = 2;
        if (i >= finish_from) {
            records[i].session_state = 5;
            records[i].session_flags = 1;
        }
    }
    const Json o = observe(records);
    EXPECT_EQ(o["before_start"], true);
    EXPECT_EQ(o["racing_start"], 102.0);
    EXPECT_EQ(o["race_clock_continuous"], true);
    EXPECT_EQ(o["finish"], true);
    EXPECT_EQ(o["finish_time"], 118.0);
    EXPECT_EQ(o["finish_completed"], 7);
    EXPECT_EQ(o["finish_position"], Json::array({4, 2}));
    EXPECT_EQ(o["finish_settled"], true);
    // Frozen at the first record 2 s after the line: nothing later is counted.
    EXPECT_EQ(o["samples"], kLap8 + 121);
    EXPECT_EQ(o["first_completed"], 4);

    // The same flag while still racing does not end the race.
    for (std::size_t i = finish_from; i < records.size(); ++i) records[i].session_state = 4;
    const Json racing = observe(records);
    EXPECT_EQ(racing["finish"], false);
    EXPECT_EQ(racing["samples"], 1440);
}

TEST_F(RaceFactsTest, GapsInTheRecordingAreNotContinuous) {
    std::vector<LapRecord> records = four_laps();
    for (std::size_t i = 0; i < 120; ++i) records[i].session_state = 3;  // racing starts after the parade
    for (std::size_t i = 500; i < records.size(); ++i) records[i].session_time += 0.5;
    records[900].incidents = -1;  // unreadable for one record
    const Json o = observe(records);
    EXPECT_EQ(o["clock_continuous"], false);
    EXPECT_EQ(o["race_clock_continuous"], true);  // half a second is within a racing step
    EXPECT_EQ(o["incidents_continuous"], false);
    EXPECT_EQ(o["clean_coverage"], false);
}

// ---- the base ------------------------------------------------------------------------

constexpr std::string_view kRoster =
    "WeekendInfo:\n Official: 1\n"
    "QualifyResultsInfo:\n Results:\n"
    " - Position: 2\n   ClassPosition: 1\n   CarIdx: 1\n   FastestTime: 92.5\n"
    " - Position: 0\n   ClassPosition: 0\n   CarIdx: 0\n   FastestTime: 91.0\n"
    "DriverInfo:\n DriverCarIdx: 1\n Drivers:\n"
    " - CarIdx: 0\n   CarIsAI: 0\n   CarIsPaceCar: 0\n   IsSpectator: 0\n   CarClassID: 74\n   IRating: 2100\n"
    " - CarIdx: 1\n   CarIsAI: 0\n   CarIsPaceCar: 0\n   IsSpectator: 0\n   CarClassID: 74\n   IRating: 1800\n"
    " - CarIdx: 2\n   CarIsAI: 1\n   CarIsPaceCar: 0\n   IsSpectator: 0\n   CarClassID: 74\n   IRating: 1350\n"
    " - CarIdx: 3\n   CarIsAI: 0\n   CarIsPaceCar: 0\n   IsSpectator: 0\n   CarClassID: 12\n   IRating: 3000\n"
    " - CarIdx: 64\n   CarIsAI: 0\n   CarIsPaceCar: 1\n   IsSpectator: 0\n   CarClassID: 11\n"
    "SplitTimeInfo:\n Sectors:\n";

std::string with(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST(RaceFactsBase, FieldGridRosterAndRatingsOfThePlayer) {
    const Json base = scan_race_facts_base(kRoster);
    EXPECT_EQ(base["official"], true);
    const Json& p = base["positionsBase"];
    EXPECT_EQ(p["field"], (Json{{"class", 3}, {"overall", 4}}));
    EXPECT_EQ(p["grid"], (Json{{"class", 2}, {"overall", 3}}));
    EXPECT_EQ(p["gridSource"], "qualifying");
    EXPECT_EQ(p["irating"]["player"], 1800);
    EXPECT_EQ(p["irating"]["class"], Json::array({1350, 1800, 2100}));
    // The pace car in slot 64 is accepted and not counted.
    EXPECT_EQ(base["roster"], (Json{{"aiNonPace", 1}, {"coverage", "complete"}, {"humanNonPlayer", 2}}));
}

TEST(RaceFactsBase, DoubtfulInputsGiveNullsOrPartialCoverage) {
    // A grid without a qualifying lap was assigned.
    const Json assigned = scan_race_facts_base(with(std::string(kRoster), "FastestTime: 92.5", "FastestTime: -1"));
    EXPECT_EQ(assigned["positionsBase"]["gridSource"], "assigned");

    // Two player indexes: nobody is the player.
    const Json two = scan_race_facts_base(with(std::string(kRoster), " Drivers:\n", " DriverCarIdx: 2\n Drivers:\n"));
    EXPECT_EQ(two["positionsBase"]["grid"], nullptr);
    EXPECT_EQ(two["positionsBase"]["field"], nullptr);
    EXPECT_EQ(two["positionsBase"]["irating"], (Json{{"class", nullptr}, {"player", nullptr}}));
    EXPECT_EQ(two["roster"]["coverage"], "partial");

    // Slot 64 is only for the pace car.
    const Json slot = scan_race_facts_base(
        with(std::string(kRoster), "CarIsAI: 0\n   CarIsPaceCar: 1", "CarIsAI: 0\n   CarIsPaceCar: 0"));
    EXPECT_EQ(slot["roster"]["coverage"], "partial");

    // A class member without a rating leaves the class ratings unknown.
    const Json unrated = scan_race_facts_base(with(std::string(kRoster), "IRating: 1350", "IRating: x"));
    EXPECT_EQ(unrated["positionsBase"]["irating"]["class"], nullptr);
    EXPECT_EQ(unrated["positionsBase"]["irating"]["player"], 1800);

    const Json empty = scan_race_facts_base("");
    EXPECT_EQ(empty["official"], nullptr);
    EXPECT_EQ(empty["roster"]["coverage"], "partial");
}

TEST(RaceFactsBase, MoreThan64DriversCutTheRoster) {
    std::string text = "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n";
    for (int i = 0; i < 70; ++i) {
        text += " - CarIdx: " + std::to_string(i) +
                "\n   CarIsAI: 1\n   CarIsPaceCar: 0\n   IsSpectator: 0\n   CarClassID: 1\n";
    }
    const Json base = scan_race_facts_base(text);
    EXPECT_EQ(base["roster"]["coverage"], "partial");
    // Read up to the 65th entry: slot 64 is no pace car and the player is not counted.
    EXPECT_EQ(base["roster"]["aiNonPace"], 63);
}

TEST(RaceFactsDocument, RaceAfterQualifyingTakesItsGridFromThatSession) {
    const SessionTypes types{{0, "Practice"}, {1, "Lone Qualify"}, {2, "Race"}};
    ObservationMap observations;
    observations[2].samples = 3;
    observations[10].clean_laps = {4};
    const std::string text =
        build_race_facts_document(scan_race_facts_base(""), observations, 2, types);
    const auto document = core::parse_strict(text);
    ASSERT_TRUE(document);
    EXPECT_EQ((*document)["base"]["positionsBase"]["qualifyingGridSession"], 2);
    // Keys in byte order at every level: "10" before "2".
    EXPECT_TRUE(text.starts_with(R"({"base":{"official":null,"positionsBase":{"field":null,)")) << text;
    EXPECT_LT(text.find(R"("10":)"), text.find(R"("2":)"));
    EXPECT_EQ((*document)["observations"]["10"]["clean_laps"], Json::array({4}));

    const auto practice = core::parse_strict(build_race_facts_document(Json::object(), {}, 0, types));
    EXPECT_EQ((*practice)["base"]["positionsBase"]["qualifyingGridSession"], nullptr);
    EXPECT_EQ(session_type_lowercase(types, 1), "lone qualify");
    EXPECT_FALSE(session_type_lowercase(types, 5));
}

TEST(RaceFactsRecords, FinishPositionIsNullOrAPair) {
    Json object = Json::object();
    serialize_finish_position_entry(object, std::nullopt);
    EXPECT_EQ(core::write_json(object), R"({"finish_position":null})");
    serialize_finish_position_entry(object, std::pair{3, 1});
    EXPECT_EQ(core::write_json(object), R"({"finish_position":[3,1]})");
}

TEST(RaceFactsRecords, CleanLapReadsFromArrayOrObject) {
    const CleanLap full{7, true, 0.5F, 2, true, false};
    struct Case {
        const char* text;
        std::optional<CleanLap> read;  // none: the read fails
        std::string_view error = {};    // part of the error text
    };
    const std::vector<Case> cases{
        {"null", std::nullopt},
        {R"([7,true,0.5,2,true,false])", full},
        {R"({"dirty":false,"known":true,"incidents":2,"last_fraction":0.5,"from_line":true,"number":7,"x":1})",
         full},
        {R"({"number":7,"from_line":true,"last_fraction":0.5,"known":true,"dirty":false})",
         CleanLap{7, true, 0.5F, std::nullopt, true, false}},
        {R"([7,true,0.5,null,true,false])", CleanLap{7, true, 0.5F, std::nullopt, true, false}},
        {R"({"number":7,"from_line":true,"last_fraction":0.5,"incidents":2,"dirty":false})", std::nullopt, "known"},
        {R"([7,true,0.5,2,true])", std::nullopt, "5"},
        {R"([7,true,0.5,2,true,false,1])", std::nullopt, "7"},
        {R"([-1,true,0.5,2,true,false])", std::nullopt, "-1"},
        {R"([7,true,0.5,-2,true,false])", std::nullopt, "-2"},
        {R"([7.5,true,0.5,2,true,false])", std::nullopt, "7.5"},
        {R"([2147483648,true,0.5,2,true,false])", std::nullopt, "2147483648"},
        {R"([7,true,"0.5",2,true,false])", std::nullopt, "0.5"},
        {R"("lap")", std::nullopt, "CleanLap"},
    };
    for (const Case& c : cases) {
        const Json value = core::parse_strict(c.text).value();
        const auto read = deserialize_optional_clean_lap(value);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().message;
            EXPECT_EQ(*read, c.read) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.text << ": " << read.error().message;
        }
    }
    // Any number is narrowed to the observer's float.
    const auto wide = deserialize_optional_clean_lap(core::parse_strict("[1,false,1e300,null,false,true]").value());
    ASSERT_TRUE(wide);
    EXPECT_TRUE(std::isinf((*wide)->last_fraction));
    // An object holding a key twice (built, since the strict parser refuses it) names the key.
    Json twice = core::parse_strict(R"({"number":7,"from_line":true,"last_fraction":0.5,"known":true})").value();
    twice.get_ref<Json::object_t&>().emplace_back("number", 8);
    const auto repeated = deserialize_optional_clean_lap(twice);
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().message.find("number"), std::string::npos) << repeated.error().message;
}

}  // namespace
}  // namespace zv::ibt
