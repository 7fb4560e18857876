/*
 * Opens the imported-save store and the intentions journal under good and bad conditions, and
 * checks that a file is either accepted with its exact schema and settings or refused as a whole.
 * Bad files are arranged by write_store(), raw_connection() and insert_save(), which bypass the
 * opening functions and their checks. Besides checking, opening the imported-save store also
 * changes interrupted rows. The last test shows that one refused store does not keep the workspace
 * from opening.
 */
#include "workspace/private_stores.hpp"

#include "core/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zv::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStoreWorkspace = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";

// Opens or creates the file with plain SQLite settings and none of the store checks; its folder
// must already exist. The check is an EXPECT because ASSERT can't be used in a function that
// returns a value.
storage::Connection raw_connection(const fs::path& file) {
    auto connection = storage::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(connection);
    return std::move(*connection);
}

// A store file written by hand: a creating statement and its two pragmas.
void write_store(const fs::path& folder, std::string_view database, std::string_view create, std::int64_t application_id,
                 int user_version) {
    fs::create_directories(folder);
    auto connection = raw_connection(folder / database);
    // The creating statement is passed without its semicolon, which is added here, so the schema
    // constants can be used as they are.
    const std::string batch = std::string(create) + "; PRAGMA application_id=" + std::to_string(application_id) +
                              "; PRAGMA user_version=" + std::to_string(user_version) + ";";
    ASSERT_TRUE(connection.execute_batch(batch));
}

// Binds 13 values by position. The digests do not belong to the three bytes, and opening still
// accepts such rows, so these tests depend on the state, the time and the number of rows alone.
void insert_save(storage::Connection& store, std::string_view operation, std::string_view state,
                 std::optional<std::int64_t> first_dispatch_ms) {
    const std::string digest(64, 'b');
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    const auto done = store.execute(
        "INSERT INTO imported_saves VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)", "owner", "production",
        kStoreWorkspace, operation, "{}", digest, storage::Blob(bytes), storage::Blob(bytes), digest, digest, 5,
        state, first_dispatch_ms);
    ASSERT_TRUE(done) << done.error().text();
}

fs::path imported_store_file(const test::TempDir& dir) { return dir / kImportedSaveFolder / kImportedSaveDatabase; }
fs::path intentions_file(const test::TempDir& dir) { return dir / kIntentionsFolder / kIntentionsDatabase; }

TEST(PrivateStores, NewStoresCarryTheirSchemaAndSettings) {
    test::TempDir dir;
    auto store = open_imported_save_store(dir.path());
    ASSERT_TRUE(store) << store.error().detail;
    // SQLite keeps the text of the creating statement, so the schema can be compared character for
    // character.
    EXPECT_EQ(store->query_value<std::string>("SELECT sql FROM sqlite_master WHERE name='imported_saves'"),
              kImportedSavesTableSql);
    EXPECT_EQ(store->query_value<std::int64_t>("PRAGMA application_id"), 0x5A4E494D);  // "ZNIM"
    EXPECT_EQ(store->query_value<std::int64_t>("PRAGMA user_version"), 1);
    EXPECT_EQ(store->query_value<std::string>("PRAGMA journal_mode"), "delete");
    // The value 2 is FULL. This and the page limit belong to the connection, not to the file, so
    // they have to be read through the one that the open call returned.
    EXPECT_EQ(store->query_value<std::int64_t>("PRAGMA synchronous"), 2);
    const auto page_size = store->query_value<std::int64_t>("PRAGMA page_size");
    ASSERT_TRUE(page_size);
    // The limit is set in bytes, 160 MiB, and turned into pages: with 4096-byte pages it is 40960.
    EXPECT_EQ(store->query_value<std::int64_t>("PRAGMA max_page_count"), 167'772'160 / *page_size);

    auto journal = open_intentions_journal_at_startup(dir.path());
    ASSERT_TRUE(journal) << journal.error().detail;
    EXPECT_EQ(journal->query_value<std::string>("SELECT sql FROM sqlite_master WHERE name='intentions'"),
              kIntentionsTableSql);
    // Existing journals are compared with this exact text, so an edit to it would make them
    // unavailable; the fixed length makes such an edit show up here.
    EXPECT_EQ(kIntentionsTableSql.size(), 271u);
    EXPECT_EQ(journal->query_value<std::int64_t>("PRAGMA application_id"), 0x5A4E4558);  // "ZNEX"
    // With 4096-byte pages, 512 pages are 2,097,152 bytes, or 2 MiB.
    EXPECT_EQ(journal->query_value<std::int64_t>("PRAGMA max_page_count"), 512);
    EXPECT_EQ(journal->query_value<std::int64_t>("PRAGMA trusted_schema"), 0);

    // Both open again as existing stores.
    store->close();
    journal->close();
    EXPECT_TRUE(open_imported_save_store(dir.path()));
    EXPECT_TRUE(open_intentions_journal_at_startup(dir.path()));
}

// Only the dispatched row changes state, and it keeps its first dispatch time of 1000. Prepared
// and uncertain rows come through a reopening as they were.
TEST(PrivateStores, OpeningMarksInterruptedDispatchesUncertain) {
    test::TempDir dir;
    {
        auto store = open_imported_save_store(dir.path());
        ASSERT_TRUE(store);
        insert_save(*store, "a", "prepared", std::nullopt);
        insert_save(*store, "b", "dispatched", 1000);
        insert_save(*store, "c", "uncertain", 2000);
    }
    auto store = open_imported_save_store(dir.path());
    ASSERT_TRUE(store);
    auto states = store->prepare("SELECT operation,state,first_dispatch_ms FROM imported_saves ORDER BY operation");
    ASSERT_TRUE(states);
    std::vector<std::string> seen;
    while (*states->step()) {
        // A null time is shown as 0, so "a:prepared:0" means that the row has no dispatch time.
        seen.push_back(*states->get<std::string>(0) + ":" + *states->get<std::string>(1) + ":" +
                       std::to_string(states->get<std::optional<std::int64_t>>(2)->value_or(0)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a:prepared:0", "b:uncertain:1000", "c:uncertain:2000"}));
}

// Each case breaks one condition in an otherwise acceptable arrangement. The end of the test
// covers the accepted side of the row limit, 32 against the 33 refused here.
TEST(PrivateStores, ImportedSaveStoreBreakingAnyCheckIsUnavailable) {
    struct Case {
        const char* name;
        std::function<void(const test::TempDir&)> arrange;
    };
    // The altered statement still has to run, as write_store() asserts, so the refusal comes from
    // comparing the text and not from broken SQL.
    const std::string spaced = std::string(kImportedSavesTableSql).replace(27, 1, "  ");
    const std::vector<Case> cases{
        {"schema differing by one space",
         [&](const test::TempDir& dir) {
             write_store(dir / kImportedSaveFolder, kImportedSaveDatabase, spaced, kImportedSaveApplicationId, 1);
         }},
        {"user_version 2",
         [](const test::TempDir& dir) {
             write_store(dir / kImportedSaveFolder, kImportedSaveDatabase, kImportedSavesTableSql,
                         kImportedSaveApplicationId, 2);
         }},
        {"another application id",
         [](const test::TempDir& dir) {
             // This id is a valid one, but it belongs to the other store.
             write_store(dir / kImportedSaveFolder, kImportedSaveDatabase, kImportedSavesTableSql,
                         kIntentionsApplicationId, 1);
         }},
        {"an extra index",
         [](const test::TempDir& dir) {
             write_store(dir / kImportedSaveFolder, kImportedSaveDatabase, kImportedSavesTableSql,
                         kImportedSaveApplicationId, 1);
             auto connection = raw_connection(imported_store_file(dir));
             ASSERT_TRUE(connection.execute_batch("CREATE INDEX by_state ON imported_saves(state)"));
         }},
        {"33 rows",
         [](const test::TempDir& dir) {
             // Lets the opening function make a correct store and closes it at once, so the number
             // of rows is all that is wrong.
             ASSERT_TRUE(open_imported_save_store(dir.path()));
             auto connection = raw_connection(imported_store_file(dir));
             for (int row = 0; row < 33; ++row) insert_save(connection, std::to_string(row), "prepared", std::nullopt);
         }},
        {"the folder is a link",
         [](const test::TempDir& dir) {
             fs::create_directory(dir / "real");
             fs::create_directory_symlink(dir / "real", dir / kImportedSaveFolder);
         }},
        {"a side file that is a folder",
         [](const test::TempDir& dir) {
             // There is no database yet, so the folder with the side file's name is enough to
             // refuse creating one.
             fs::create_directories(dir / kImportedSaveFolder / "payloads.sqlite-journal");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.arrange(dir);
        // The capture starts after arrange(), because a case may open the store itself; what is
        // found in the log then belongs to the refused opening.
        test::LogCapture log;
        const auto store = open_imported_save_store(dir.path());
        EXPECT_FALSE(store);
        EXPECT_TRUE(log.contains("divuved_imported_save_journal_unavailable"));
    }
    // 32 rows are still within the limit.
    test::TempDir dir;
    ASSERT_TRUE(open_imported_save_store(dir.path()));
    {
        auto connection = raw_connection(imported_store_file(dir));
        for (int row = 0; row < 32; ++row) insert_save(connection, std::to_string(row), "prepared", std::nullopt);
    }
    EXPECT_TRUE(open_imported_save_store(dir.path()));
}

TEST(PrivateStores, IntentionsJournalBreakingAnyCheckIsUnavailable) {
    struct Case {
        const char* name;
        std::function<void(const test::TempDir&)> arrange;
    };
    const std::vector<Case> cases{
        {"an extra index",
         [](const test::TempDir& dir) {
             ASSERT_TRUE(open_intentions_journal_at_startup(dir.path()));
             auto connection = raw_connection(intentions_file(dir));
             ASSERT_TRUE(connection.execute_batch("CREATE INDEX by_state ON intentions(state)"));
         }},
        {"schema differing by one space",
         [](const test::TempDir& dir) {
             std::string spaced(kIntentionsTableSql);
             // Adds one space before the first parenthesis, which means the same to SQLite but is
             // no longer the same text.
             spaced.replace(spaced.find('('), 1, " (");
             write_store(dir / kIntentionsFolder, kIntentionsDatabase, spaced, kIntentionsApplicationId, 1);
         }},
        {"user_version 0",
         [](const test::TempDir& dir) {
             write_store(dir / kIntentionsFolder, kIntentionsDatabase, kIntentionsTableSql, kIntentionsApplicationId,
                         0);
         }},
        {"a file over 2 MiB",
         [](const test::TempDir& dir) {
             fs::create_directories(dir / kIntentionsFolder);
             // 2,097,153 is 2 MiB plus one byte, the smallest size that is over the limit.
             fs::resize_file(dir.write(std::string(kIntentionsFolder) + "/intentions.sqlite", ""), 2'097'153);
         }},
        {"the data folder reached through a link",
         [](const test::TempDir& dir) {
             fs::create_directory(dir / "real");
             // Here the link is above the journal's folder, not the folder itself, so the check
             // has to cover the parent path as well.
             fs::create_directory_symlink(dir / "real", dir / "data");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        c.arrange(dir);
        // Only the link case makes an entry called data; the others open the temp folder directly.
        const fs::path data = fs::exists(dir / "data") ? dir / "data" : dir.path();
        EXPECT_FALSE(open_intentions_journal_at_startup(data));
    }
}

TEST(PrivateStores, AnUnavailableStoreLeavesTheRestOfTheWorkspace) {
    test::TempDir dir;
    // Version 2 makes the imported-save store unavailable, while the journal does not exist yet
    // and can be created normally.
    write_store(dir / kImportedSaveFolder, kImportedSaveDatabase, kImportedSavesTableSql, kImportedSaveApplicationId,
                2);
    core::SystemClock clock;
    const AnalysisWorkspace workspace = open_analysis_workspace(dir.path(), clock);
    EXPECT_TRUE(workspace.identity.available());
    EXPECT_EQ(workspace.imported_saves, nullptr);
    ASSERT_NE(workspace.intentions, nullptr);
    // Tests that the query succeeds, not the number it returns, which is 0 for a new journal.
    EXPECT_TRUE(workspace.intentions->lock()->query_value<std::int64_t>("SELECT count(*) FROM intentions"));
}

}  // namespace
}  // namespace zv::workspace
