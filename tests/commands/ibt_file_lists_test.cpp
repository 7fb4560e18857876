// The read-only iRacing file views: counts and pages over the registry, the
// processed files, the discovered files of the last days and the lap
// estimate read from the files' own headers.

#include "commands/files/ibt_file_lists.hpp"

#include "ibt_test_support.hpp"
#include "support/ibt_writer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zv::commands {
namespace {

using core::Json;
using ibt::testing::FileRow;
namespace fs = std::filesystem;
using testing::IbtCommandTest;

// Rows go straight into ibt_files, the list commands run over the same database, and their JSON
// replies are compared. The fake clock stands at noon UTC on 10 June 2025, so every cutoff counted
// back from it is a fixed date.
class IbtFileListsTest : public IbtCommandTest {
protected:
    // The path is only text in the row and no file is created, so a test that needs one on disk
    // must write it itself. The modification time and lap estimate are set by a second statement,
    // after the insert.
    void add(const std::string& id, std::string_view status, std::string_view modified_at,
             std::optional<std::int64_t> estimated_laps = std::nullopt) {
        ibt::testing::insert_ibt_file(*db_, FileRow{.id = id, .path = (dir_ / (id + ".ibt")).string(),
                                                    .status = std::string(status)});
        exec("UPDATE ibt_files SET file_modified_at = ?1, estimated_laps = ?2 WHERE id = ?3", std::string(modified_at),
             estimated_laps, id);
    }
    // error() is evaluated only when the expectation fails, so a good reply never reaches it. A
    // failed one parses as null and the test carries on.
    Json ok(const CommandReply& reply) {
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return Json::parse(reply.value_or("null"));
    }
    core::FakeClock clock_{core::MonotonicTime{}, core::parse_rfc3339("2025-06-10T12:00:00Z").value()};
};

TEST_F(IbtFileListsTest, ListsCountsAndPagesLeaveOutFilesRemovedInTheCloud) {
    // Files are one second apart in index order: r000 at 00:00:00, r149 at 00:02:29.
    for (int i = 0; i < 150; ++i) add(fmt::format("r{:03}", i), "ready", fmt::format("2025-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60));
    // Dated after all the others, so it would head each list if its status were not filtered out.
    add("gone", "deleted_from_cloud", "2030-01-01T00:00:00+00:00");

    const Json counts = ok(run(get_ibt_file_counts(*db_)));
    EXPECT_EQ(counts["total"], 150);
    EXPECT_EQ(counts["ready"], 150);

    const Json first = ok(run(get_ibt_files(*db_, {})));
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first[0]["id"], "r149") << "newest first, the removed file never listed";

    // Rows 100 to 149 remain after the offset; 100 + 50 reaches the total, hence no further page.
    const Json page = ok(run(get_ibt_files_paginated(*db_, {.limit = 100, .offset = 100})));
    EXPECT_EQ(page["files"].size(), 50u);
    EXPECT_EQ(page["total"], 150);
    EXPECT_EQ(page["hasMore"], false);

    // This command answers paths instead of ids, and a plain string with no error side. Its 100
    // entries run from r149 down to r050.
    const Json processed = Json::parse(run(get_processed_ibt_files(*db_)));
    ASSERT_EQ(processed.size(), 100u);
    EXPECT_EQ(processed[0], (dir_ / "r149.ibt").string());
    EXPECT_EQ(processed[99], (dir_ / "r050.ibt").string());
}

TEST_F(IbtFileListsTest, StorageFailuresAnswerTheCommandErrorOrAnEmptyList) {
    exec("DROP TABLE ibt_files");
    for (const auto& reply : {run(get_ibt_file_counts(*db_)), run(get_ibt_files(*db_, {})),
                              run(get_ibt_files_paginated(*db_, {})), run(get_files_by_date_range(*db_, 1, clock_)),
                              run(get_discovered_file_ids_by_date_range(*db_, 1, clock_)),
                              run(estimate_ibt_laps(*db_, runtime_.blocking_executor()))}) {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(Json::parse(reply.error())["code"], "DATABASE_ERROR");
    }
    // With no way to report an error, the failed query reads as an empty array.
    EXPECT_EQ(run(get_processed_ibt_files(*db_)), "[]");
}

TEST_F(IbtFileListsTest, DateRangesCountDiscoveredFilesFromTheCutoff) {
    add("old", "discovered", "2025-06-01T00:00:00+00:00", 3);
    add("recent", "discovered", "2025-06-08T00:00:00+00:00", 4);
    add("newest", "discovered", "2025-06-10T11:00:00+00:00");
    add("ready", "ready", "2025-06-10T11:30:00+00:00", 9);

    // Three days back is 7 June 12:00, which drops "old". "newest" has no estimate and adds
    // nothing to the 4, and "ready" falls in the range but has the wrong status.
    EXPECT_EQ(ok(run(get_files_by_date_range(*db_, 3, clock_))).dump(),
              R"({"fileCount":2,"estimatedLaps":4,"oldestFile":"2025-06-08T00:00:00+00:00",)"
              R"("newestFile":"2025-06-10T11:00:00+00:00"})");
    EXPECT_EQ(ok(run(get_discovered_file_ids_by_date_range(*db_, 30, clock_))), Json({"newest", "recent", "old"}));
    // Zero days puts the cutoff at noon today, after "newest" at 11:00, so the range is empty and
    // both dates are null.
    EXPECT_EQ(ok(run(get_files_by_date_range(*db_, 0, clock_))).dump(),
              R"({"fileCount":0,"estimatedLaps":0,"oldestFile":null,"newestFile":null})");
    // A cutoff before any time the calendar can write takes every discovered file.
    EXPECT_EQ(discovered_cutoff(std::numeric_limits<std::uint32_t>::max(), clock_), std::nullopt);
    EXPECT_EQ(ok(run(get_files_by_date_range(*db_, std::numeric_limits<std::uint32_t>::max(), clock_)))["fileCount"],
              3);
    EXPECT_EQ(discovered_cutoff(1, clock_), "2025-06-09T12:00:00+00:00");
}

TEST_F(IbtFileListsTest, LapEstimateReadsOnlyTheHeadersOfDiscoveredFiles) {
    EXPECT_EQ(ok(run(estimate_ibt_laps(*db_, runtime_.blocking_executor()))).dump(),
              R"({"totalFiles":0,"totalEstimatedLaps":0,"filesReadable":0,"filesLocked":0})");

    // The assertion returns from the lambda alone: if the write fails, the test goes on without
    // that row.
    const auto header_file = [&](const std::string& id, std::int32_t laps) {
        test::IbtWriter writer;
        writer.set_disk_header({.lap_count = laps});
        ASSERT_TRUE(writer.write_file(dir_ / (id + ".ibt"), 0, {}));
        add(id, "discovered", "2025-01-01T00:00:00+00:00");
    };
    header_file("seven", 7);
    header_file("eight", 8);
    // A negative lap count still makes the file readable but adds zero to the sum, not -5.
    header_file("negative", -5);
    header_file("not-waiting", 50);
    exec("UPDATE ibt_files SET status = 'ready' WHERE id = 'not-waiting'");
    add("missing", "discovered", "2025-01-01T00:00:00+00:00");
    // Too short for the lap count to be read, so it is counted as locked, like the missing file.
    ASSERT_TRUE(test::write_bytes(dir_ / "short.ibt", std::vector<std::byte>(143)));
    add("short", "discovered", "2025-01-01T00:00:00+00:00");

    // Five discovered rows: 7 + 8 + 0 laps from three readable files, and two that could not be
    // read.
    EXPECT_EQ(ok(run(estimate_ibt_laps(*db_, runtime_.blocking_executor()))).dump(),
              R"({"totalFiles":5,"totalEstimatedLaps":15,"filesReadable":3,"filesLocked":2})");
}

}  // namespace
}  // namespace zv::commands
