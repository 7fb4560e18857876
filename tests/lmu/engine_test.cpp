/*
 * Exercises the engine's read-only connection against DuckDB databases written on the spot to a
 * temporary folder. Results travel in one direction: query gives a result, check_kind tells
 * whether a column may be read as a given kind, next_chunk hands over rows, and the typed getters
 * read single cells.
 */
#include "lmu/internal/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lmu_files.hpp"

namespace zv::lmu {
namespace {

TEST(LmuEngine, TheLibraryIsTheReleaseTheHeaderCameFrom) {
    // The first value comes from the library in use at run time, the second is a macro fixed at
    // compile time, so a mismatched pair fails here.
    EXPECT_STREQ(duckdb_library_version(), ZV_DUCKDB_VERSION);
}

TEST(LmuEngine, ATelemetryFileCanNeitherChangeNorReachOutside) {
    testing::TempFolder folder;
    const auto path = testing::write_or_fail(folder / "session.duckdb", test::make_lmu_session(test::timed_laps(1, 30.0)));
    auto connection = engine::Connection::open_read_only(path);
    ASSERT_TRUE(connection) << connection.error();
    const std::string outside = (folder / "outside.duckdb").string();
    const std::string statements[] = {
        "CREATE TABLE notes(text VARCHAR)",
        "DELETE FROM \"Lap\"",
        "SELECT * FROM read_csv('" + path.string() + "')",
        "COPY \"Lap\" TO '" + (folder / "laps.csv").string() + "'",
        "ATTACH '" + outside + "'",
        "INSTALL sqlite",
        "LOAD sqlite",
    };
    for (const auto& sql : statements) EXPECT_FALSE(connection->query(sql)) << sql;
    // A refused statement could still have left a file behind, so the disk is checked as well as
    // the result.
    EXPECT_FALSE(std::filesystem::exists(folder / "laps.csv"));
    EXPECT_FALSE(std::filesystem::exists(outside));
}

TEST(LmuEngine, ReadsNumbersOfEveryWidthAndRefusesOtherKinds) {
    testing::TempFolder folder;
    test::LmuFile file;
    file.extra_sql.push_back(
        "CREATE TABLE numbers AS SELECT 3::TINYINT AS a, 70000::INTEGER AS b, 1.25::FLOAT AS c, 12.345::DECIMAL(9,3) AS d, "
        "5000000000::BIGINT AS e, true AS f, 'x' AS g");
    const auto path = testing::write_or_fail(folder / "numbers.duckdb", file);
    auto connection = engine::Connection::open_read_only(path);
    ASSERT_TRUE(connection) << connection.error();
    auto result = connection->query("SELECT a, b, c, d, e, f, g FROM numbers");
    ASSERT_TRUE(result) << result.error();
    for (std::size_t c = 0; c < 5; ++c) EXPECT_TRUE(result->check_kind(c, engine::ValueKind::real)) << c;
    EXPECT_TRUE(result->check_kind(5, engine::ValueKind::flag));
    EXPECT_THAT(result->check_kind(6, engine::ValueKind::real).error(), ::testing::HasSubstr("VARCHAR"));
    // Column 2 is a FLOAT: it reads as real, but not as an integer.
    EXPECT_FALSE(result->check_kind(2, engine::ValueKind::int32));
    auto chunk = result->next_chunk();
    ASSERT_TRUE(chunk && *chunk);
    const engine::Chunk& row = **chunk;
    EXPECT_EQ(row.real(0, 0), 3.0);
    EXPECT_EQ(row.real(1, 0), 70'000.0);
    EXPECT_EQ(row.real(2, 0), 1.25);
    // Exact equality: the DECIMAL has to arrive as the very double nearest to 12.345.
    EXPECT_EQ(row.real(3, 0), 12.345);
    EXPECT_EQ(row.int32(1, 0), 70'000);
    // 5,000,000,000 is above 2,147,483,647, so the getter reports an error for this cell instead
    // of wrapping.
    EXPECT_THAT(row.int32(4, 0).error(), ::testing::HasSubstr("does not fit a 32-bit integer"));
    EXPECT_TRUE(row.flag(5, 0));
    EXPECT_EQ(row.text(6, 0), "x");
}

}  // namespace
}  // namespace zv::lmu
