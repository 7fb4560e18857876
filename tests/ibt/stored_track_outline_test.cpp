// Reading stored track outlines back under a read budget.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "ibt/internal/stored_track_outline.hpp"
#include "storage/schema/schema_sql.hpp"
#include "support/temp_dir.hpp"

namespace zv::ibt {
namespace {

using telemetry::LapReadFailure;

// The second point lists its keys in another order and mixes whole numbers with fractions, so a
// reader that went by position would fail. The fractions are exact in binary, which lets the test
// compare with ==.
constexpr std::string_view kPoints = R"([{"x":0.5,"y":1,"distPct":0.25},{"distPct":0.75,"y":-2.5,"x":3}])";
// minX is 0 although the smallest x in kPoints is 0.5, so bounds worked out from the points would
// differ from the stored ones.
constexpr std::string_view kBounds = R"({"minX":0,"maxX":3,"minY":-2.5,"maxY":1})";

class StoredTrackOutlineTest : public ::testing::Test {
protected:
    StoredTrackOutlineTest()
        : db_(*storage::Connection::open(dir_ / "outlines.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) {
        EXPECT_TRUE(db_.execute_batch(storage::sql::kCreateTrackOutlines));
    }

    // Every row belongs to track 7, the track both readers below ask for, so only the
    // configuration tells layouts apart. A failed ASSERT leaves this helper only; the test itself
    // goes on.
    void outline(std::string_view id, const std::optional<std::string>& config, const std::string& points,
                 const std::string& bounds = std::string(kBounds)) {
        const auto added = db_.execute(
            "INSERT INTO track_outlines(id,track_id,track_config,points,bounds,created_at) "
            "VALUES(?1,7,?2,?3,?4,'2025-01-01T00:00:00Z')",
            id, config, points, bounds);
        ASSERT_TRUE(added) << added.error().text();
    }
    // The points of the outline read, "none", or the failure.
    std::string read(const std::optional<std::string>& config) {
        // Two layers: the outer result carries a failure to read, the inner optional says whether
        // there was an outline to give.
        const auto read = read_stored_track_outline(db_, 7, config, budget_);
        if (!read) return std::string(telemetry::lap_read_failure_text(read.error()));
        if (!*read) return "none";
        return std::to_string((*read)->points.size()) + " points";
    }
    // Folds a failure and a missing outline into nullopt; use read() where the difference matters.
    std::optional<TrackOutline> outline_of(const std::optional<std::string>& config) {
        auto read = read_stored_track_outline(db_, 7, config, budget_);
        return read ? *read : std::nullopt;
    }

    // Order matters: db_ opens a path inside dir_ and is destroyed before it, and budget_ takes
    // both the time and the address of clock_.
    test::TempDir dir_;
    storage::Connection db_;
    core::FakeClock clock_;
    telemetry::ReadBudget budget_{{}, clock_.monotonic_now() + std::chrono::seconds(3), &clock_};
};

TEST_F(StoredTrackOutlineTest, ReadsTheOneOutlineOfALayout) {
    outline("a", "GP", std::string(kPoints));
    // Its y of 2 lies above the maxY of 1 in kBounds, yet it is read below as one point: points
    // are not checked against the stored bounds.
    outline("b", std::nullopt, R"([{"x":1,"y":2,"distPct":0}])");
    const auto gp = outline_of("GP");
    ASSERT_TRUE(gp.has_value());
    EXPECT_EQ(gp->points, (std::vector<TrackOutlinePoint>{{0.5, 1.0, 0.25F}, {3.0, -2.5, 0.75F}}));
    EXPECT_EQ(gp->bounds, (TrackOutlineBounds{0.0, 3.0, -2.5, 1.0}));
    // No configuration is a layout of its own, not a wildcard: it finds only "b", with one point,
    // and not the two points of "GP".
    EXPECT_EQ(read(std::nullopt), "1 points");
    EXPECT_EQ(read("Oval"), "none");
}

TEST_F(StoredTrackOutlineTest, DoubtfulRowsGiveNoOutline) {
    // The table's unique key lets layouts without a configuration repeat.
    outline("a", std::nullopt, std::string(kPoints));
    outline("b", std::nullopt, std::string(kPoints));
    // Even two identical rows give nothing; the reader does not pick one of them.
    EXPECT_EQ(read(std::nullopt), "none");

    struct Case {
        std::string points;
        std::string bounds;
    };
    // Each row spoils one thing only. The long bounds text is valid JSON with the right keys and
    // fails on its 1,100 spaces, past 1,024 bytes; the long points text is the cap plus its two
    // brackets.
    const Case cases[] = {
        {R"([{"x":1,"y":2,"distPct":0,"z":4}])", std::string(kBounds)},   // extra key
        {R"([{"x":1,"y":2}])", std::string(kBounds)},                      // missing key
        {R"([[1,2,0]])", std::string(kBounds)},                            // array form
        {R"([{"x":1,"y":2,"distPct":0,"x":1}])", std::string(kBounds)},  // repeated key
        {R"({"x":1,"y":2,"distPct":0})", std::string(kBounds)},            // not an array
        {R"([{"x":"1","y":2,"distPct":0}])", std::string(kBounds)},        // not a number
        {std::string(kPoints), R"({"minX":0,"maxX":3,"minY":0,"maxY":1,"z":0})"},
        {std::string(kPoints), R"({"minX":0,"maxX":3,"minY":0})"},
        {std::string(kPoints), "{" + std::string(1100, ' ') + R"("minX":0,"maxX":3,"minY":0,"maxY":1})"},  // over 1 KiB
        {"[" + std::string(kMaxTrackOutlinePointsBytes, ' ') + "]", std::string(kBounds)},                  // over 8 MiB
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A configuration per case keeps each row the only one of its layout, so "none" comes from
        // its text and not from a repeat.
        const std::string config = "case" + std::to_string(i);
        outline(config, config, cases[i].points, cases[i].bounds);
        EXPECT_EQ(read(config), "none") << config;
    }
    // Exactly at the cap is still read.
    std::string padded(kPoints);
    // Spaces after the opening bracket are legal JSON, and cap minus size of them brings the text
    // to exactly the cap with the same two points.
    padded.insert(1, kMaxTrackOutlinePointsBytes - padded.size(), ' ');
    outline("at-cap", "at-cap", padded);
    EXPECT_EQ(read("at-cap"), "2 points");
}

TEST_F(StoredTrackOutlineTest, AnEndedBudgetReadsNothing) {
    outline("a", "GP", std::string(kPoints));
    // Lands exactly on the deadline, not past it: a budget has ended as soon as the time is
    // reached.
    clock_.advance(std::chrono::seconds(3));
    EXPECT_EQ(read("GP"), "deadline");
    // The deadline is still over at this point, so the answer shows that cancelling takes
    // precedence.
    budget_.cancel.cancel();
    EXPECT_EQ(read("GP"), "cancelled");
    ASSERT_TRUE(db_.execute_batch("DROP TABLE track_outlines"));
    // The old budget is both cancelled and late and would hide the missing table. The new deadline
    // counts from the advanced clock, and a failing query is reported as a failure, not as "none".
    budget_ = telemetry::ReadBudget{{}, clock_.monotonic_now() + std::chrono::seconds(3), &clock_};
    EXPECT_EQ(read("GP"), "sourceUnavailable");
}

}  // namespace
}  // namespace zv::ibt
