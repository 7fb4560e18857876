/*
 * Tests what is read back from the database about earlier practice: which phase and item pairs are
 * done, which of them were perfect, and which clean laps exist, with the surface of their session.
 * The result tests share a fixture that stores rows for one live session and a rule saying which
 * runs still count. The lap test fills a database of its own, and the sector parser is tested on
 * plain text.
 */
#include "programmes/prior_results.hpp"

#include "program_fixtures.hpp"
#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::programmes {
namespace {

using storage::TrackSurface;
using storage::testing::Cells;
using storage::testing::SeededDatabase;

// The smallest outcome that marks one item as a met primary; the item id reaches the database only
// inside this JSON.
std::string met_outcome(const std::string& item) {
    return R"({"objectives":[{"itemId":")" + item + R"(","role":"primary","met":true}]})";
}

class PriorResults : public ::testing::Test {
protected:
    // The live session goes in first, owned by user-1, since each row that result() writes refers
    // to it.
    void SetUp() override { storage::testing::preparation_activation_row(db_, "live-1", "user-1"); }
    void result(const std::string& id, const std::string& phase, const std::string& item, const std::string& outcome,
                std::int64_t is_synced, const std::string& plan = "{}") {
        storage::testing::program_result_row(db_, id, "live-1",
                                             Cells{{"origin", "preparation"},
                                                   {"preparation_id", "prep-1"},
                                                   {"phase_id", phase},
                                                   {"outcome", outcome},
                                                   {"outcome_json", met_outcome(item)},
                                                   {"plan_json", plan},
                                                   {"is_synced", is_synced},
                                                   {"run", std::int64_t{++runs_}}});
    }
    SeededDatabase db_;
    std::int64_t runs_ = 0;  // one live run lands once: every row its own run
    // Only the item "stale" no longer counts for its phase.
    RunCountsForPhase counts_ = [](std::string_view, std::string_view item, std::string_view) {
        // Phase and third argument are ignored, so an item is accepted or turned down in the same
        // way wherever it appears.
        return item != "stale";
    };
};

// The two reads treat uploaded rows differently: done pairs come from rows not yet synced, while
// the perfect flags take synced rows into account as well.
TEST_F(PriorResults, DonePairsAndPerfectFlags) {
    result("r-1", "phase-b", "item-1", "perfect", 0);
    result("r-2", "phase-a", "item-2", "partial", 0);
    result("r-3", "phase-a", "item-2", "partial", 0);  // the same item again: one pair
    result("r-4", "phase-a", "item-3", "perfect", 1);  // uploaded: not done locally, but counts as perfect
    result("r-5", "phase-a", "stale", "perfect", 0);
    result("r-6", "phase-b", "item-1", "partial", 1, R"({"other":1})");  // a second, partial run of item-1

    const auto done = read_done_pairs(db_.db(), "prep-1", "user-1", "prod", counts_);
    ASSERT_TRUE(done);
    // Rows went in with phase-b first, but the pairs come back sorted by phase and item. item-3 is
    // missing as its only row is synced, and stale because the rule rejects it.
    EXPECT_EQ(*done, (std::vector<DonePair>{{"phase-a", "item-2"}, {"phase-b", "item-1"}}));

    const auto flags = read_perfect_flags(db_.db(), "prep-1", "user-1", "prod", counts_);
    ASSERT_TRUE(flags);
    // One partial run is enough to lose the flag: item-1 was perfect in r-1 and partial in r-6, so
    // it is false.
    EXPECT_EQ(*flags, (std::map<DonePair, bool>{{{"phase-a", "item-2"}, false},
                                                {{"phase-a", "item-3"}, true},
                                                {{"phase-b", "item-1"}, false}}));
    // Narrows the flags to one phase and the items asked for. item-9 has no result and gets no
    // entry, which keeps "never run" apart from false.
    EXPECT_EQ(perfect_map(*flags, "phase-a", std::vector<std::string>{"item-3", "item-9"}),
              (std::map<std::string, bool>{{"item-3", true}}));

    // Another account sees nothing.
    EXPECT_TRUE(read_done_pairs(db_.db(), "prep-1", "user-2", "prod", counts_)->empty());
}

// The answer is all or nothing, so a caller never gets a partial list whose positions no longer
// match the sectors.
TEST(CompleteSectorTimes, OnlyWholeNumberedSectors) {
    const auto sectors = [](const std::string& list) { return std::optional<std::string>("{\"sectors\":" + list + "}"); };
    // The sectors are listed as 1, 0 and come back by number, giving 10 and then 20.
    EXPECT_EQ(complete_sector_times(sectors(R"([{"sectorNum":1,"timeMs":20},{"sectorNum":0,"timeMs":10}])")),
              (std::vector<std::uint32_t>{10, 20}));
    // In turn: a gap after 1, a time of 0, numbering that starts at 1, a sector listed twice, text
    // that is not JSON, and no text. Each gives an empty list.
    for (const auto& bad : {sectors(R"([{"sectorNum":0,"timeMs":10},{"sectorNum":1,"timeMs":20},{"sectorNum":3,"timeMs":5}])"),
                            sectors(R"([{"sectorNum":0,"timeMs":10},{"sectorNum":1,"timeMs":0}])"),
                            sectors(R"([{"sectorNum":1,"timeMs":10},{"sectorNum":2,"timeMs":20},{"sectorNum":3,"timeMs":5}])"),
                            sectors(R"([{"sectorNum":0,"timeMs":10},{"sectorNum":0,"timeMs":10}])"),
                            std::optional<std::string>("not json"), std::optional<std::string>()}) {
        EXPECT_TRUE(complete_sector_times(bad).empty()) << bad.value_or("(none)");
    }
}

TEST(CleanLaps, LapsWithTheirSessionSurface) {
    SeededDatabase db;
    // The extra cells go after the defaults, so s-foreign names its owner twice and the test needs
    // the later value, user-2, to win. The lap helper below relies on the same for is_valid.
    const auto session = [&](const std::string& id, const std::string& started, Cells extra) {
        Cells cells{{"sim", "iracing"},
                    {"owner_user_id", "user-1"},
                    {"owner_environment", "prod"},
                    {"race_event_id", "race-1"},
                    {"started_at", started}};
        cells.insert(cells.end(), extra.begin(), extra.end());
        db.session(id, cells);
    };
    // The start times fix the order of the result: newest session first, so s-mixed, s-rain,
    // s-wet.
    session("s-mixed", "2025-01-03T10:00:00+00:00", {{"track_temp_c", 30.5}});
    session("s-rain", "2025-01-02T10:00:00+00:00", {{"precipitation", 0.4}});
    session("s-wet", "2025-01-01T10:00:00+00:00", {{"precipitation", 0.4}});
    session("s-foreign", "2025-01-04T10:00:00+00:00", {{"owner_user_id", "user-2"}});
    const Cells clean{{"is_valid", std::int64_t{1}}, {"is_out_lap", std::int64_t{0}}, {"is_in_lap", std::int64_t{0}}};
    const auto lap = [&](const std::string& id, const std::string& session_id, Cells extra) {
        Cells cells = clean;
        cells.insert(cells.end(), extra.begin(), extra.end());
        db.lap(id, session_id, cells);
    };
    lap("l-1", "s-mixed", {{"lap_number", std::int64_t{2}},
                           {"sector_times", R"({"sectors":[{"sectorNum":0,"timeMs":40000},{"sectorNum":1,"timeMs":50000}]})"}});
    lap("l-2", "s-mixed", {{"lap_number", std::int64_t{3}}, {"lap_time_ms", std::int64_t{0}}});
    // A lap number of five thousand million does not fit in 32 bits; the lap is kept but without
    // its number. Its official time, 91000, is the one expected back.
    lap("l-3", "s-rain", {{"lap_number", std::int64_t{5'000'000'000}}, {"official_lap_time_ms", std::int64_t{91000}}});
    lap("l-4", "s-wet", {{"lap_number", std::int64_t{1}}});
    // Left out of the result because it is not valid; l-6 is left out because it belongs to
    // another account.
    lap("l-5", "s-wet", {{"lap_number", std::int64_t{2}}, {"is_valid", std::int64_t{0}}});
    lap("l-6", "s-foreign", {{"lap_number", std::int64_t{1}}});
    // Gives every stored result its own run number.
    std::int64_t runs = 0;
    const auto conditions = [&](const std::string& id, const std::string& session_id, const std::string& json) {
        db.program_result(id, session_id, {{"conditions_json", json}, {"run", std::int64_t{++runs}}});
    };
    // Dry and wet results within one session make it mixed. s-rain has no results at all, and its
    // precipitation of 0.4 alone also reads as mixed.
    conditions("c-1", "s-mixed", R"({"v":1,"surface":"dry"})");
    conditions("c-2", "s-mixed", R"({"v":1,"surface":"wet"})");
    conditions("c-3", "s-mixed", R"({"v":2,"surface":"dry"})");
    conditions("c-4", "s-wet", R"({"v":1,"surface":"wet"})");
    conditions("c-5", "s-wet", R"({"surface":"dry"})");  // no version: undetermined

    const storage::CleanLapFilter filter{.scope = storage::AccountScope{"user-1", "prod"},
                                         .sim = "iracing",
                                         .car_name = "Car",
                                         .track_name = "Track",
                                         .race_event_id = "race-1",
                                         .preparation_id = "prep-1"};
    const auto laps = read_clean_laps(db.db(), filter);
    ASSERT_TRUE(laps);
    // l-1 to l-4 remain, in the order of their sessions.
    ASSERT_EQ(laps->size(), 4U);
    EXPECT_EQ((*laps)[0], (CleanLap{"s-mixed", 2, 90000, {40000, 50000}, 30.5F, TrackSurface::mixed}));
    EXPECT_EQ((*laps)[1].lap_time_ms, std::nullopt);  // a stored 0 is no time
    EXPECT_EQ((*laps)[2], (CleanLap{"s-rain", std::nullopt, 91000, {}, std::nullopt, TrackSurface::mixed}));
    EXPECT_EQ((*laps)[3].surface, TrackSurface::wet);  // rain keeps a wet session wet
}

}  // namespace
}  // namespace zv::programmes
