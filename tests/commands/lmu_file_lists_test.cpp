// The LMU file views as the front end receives them: the counts over rows in
// every status, one page with its total, and a database failure in the
// command-error form.

#include "commands/files/lmu_file_lists.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "lmu_test_support.hpp"

namespace zv::commands {
namespace {

// Calls the two queries behind the LMU file views directly on the fixture's database and checks
// the JSON text they answer with. Each test arranges rows in lmu_files, runs a query and parses
// the reply before it looks at single fields. Errors are JSON text as well, so the same strict
// parser serves both outcomes.
class LmuFileListsTest : public testing::LmuCommandTest {};

core::Json parse(const std::string& text) {
    auto json = core::parse_strict(text);
    EXPECT_TRUE(json) << text;
    return json ? *json : core::Json();
}

TEST_F(LmuFileListsTest, CountsLeaveDeletedRowsOutAndReadUnknownStatusesAsDiscovered) {
    const auto empty = run(get_lmu_file_counts(db()));
    ASSERT_TRUE(empty) << empty.error();
    const core::Json zeros = parse(*empty);
    // An empty table still yields the full set of counters, each with 0, not an empty object.
    EXPECT_EQ(zeros.size(), 17U);
    for (const auto& [key, count] : zeros.items()) EXPECT_EQ(count, 0) << key;

    insert_file("a", "discovered");
    insert_file("b", "mystery");
    insert_file("c", "parse_error");
    insert_file("d", "skipped_too_large");
    insert_file("e", "deleted_from_cloud");
    const auto counts = run(get_lmu_file_counts(db()));
    ASSERT_TRUE(counts) << counts.error();
    const core::Json json = parse(*counts);
    // Five rows were inserted and the deleted one is left out, which gives 4. The unknown status
    // joins the discovered row, which gives 2 below.
    EXPECT_EQ(json.at("total"), 4);
    EXPECT_EQ(json.at("discovered"), 2);
    EXPECT_EQ(json.at("parseError"), 1);
    EXPECT_EQ(json.at("skippedTooLarge"), 1);
    EXPECT_EQ(json.at("preInstallDiscovered"), 0);
}

TEST_F(LmuFileListsTest, PageListsEveryStatusNewestDiscoveryFirst) {
    insert_file("old", "discovered");
    insert_file("gone", "deleted_from_cloud");
    // The later discovery time moves the deleted row to the front of the page.
    exec("UPDATE lmu_files SET discovered_at = '2024-06-01T00:00:00+00:00' WHERE id = 'gone'");

    const auto page = run(get_lmu_files_paginated(db()));
    ASSERT_TRUE(page) << page.error();
    const core::Json json = parse(*page);
    // Unlike the counts, the page total includes the deleted row.
    EXPECT_EQ(json.at("total"), 2);
    EXPECT_EQ(json.at("hasMore"), false);
    ASSERT_EQ(json.at("files").size(), 2U);
    EXPECT_EQ(json.at("files")[0].at("id"), "gone");
    // The key is left out altogether when there is no estimate, not sent as null.
    EXPECT_FALSE(json.at("files")[0].contains("estimatedLaps"));

    // Both modes at once: no row can be in an error and skipped.
    const auto both = run(get_lmu_files_paginated(db(), {.errors_only = true, .skipped_only = true}));
    ASSERT_TRUE(both);
    EXPECT_EQ(parse(*both).at("total"), 0);
}

TEST_F(LmuFileListsTest, DatabaseFailuresAnswerTheCommandError) {
    exec("DROP TABLE lmu_files");
    // Without the table both queries fail, and both must answer with the same code.
    for (const auto& reply : {run(get_lmu_file_counts(db())), run(get_lmu_files_paginated(db()))}) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(parse(reply.error()).at("code"), "DATABASE_ERROR");
    }
}

}  // namespace
}  // namespace zv::commands
