// The front end's file lists and counts over ibt_files and lmu_files: the
// filter rules of each kind, search, sort keys, paging, the per-status counts
// with upload progress, and the records' JSON forms.

#include "storage/recordings/file_list.hpp"

#include "seeded_database.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace zv::storage {
namespace {

using testing::Cell;
using testing::Cells;
using testing::SeededDatabase;
using S = TelemetryFileStatus;

// Feeds identical rows to the ibt and lmu list and count functions and checks where the two agree
// and where they differ. The fixture writes each file into both tables and links both kinds to a
// session, so a case needs one setup and two expectations. The page tests loop over case tables: a
// filter goes to both query functions, and the returned ids or totals are compared. Upload
// progress comes from the linked sessions and laps, which upload_sessions supplies. The JSON tests
// need no database.
constexpr const char* kTables[] = {"ibt_files", "lmu_files"};

class FileListTest : public ::testing::Test {
protected:
    // The same row in both tables; the file name is the id unless `more` says otherwise.
    void file(std::string_view id, std::string_view status, const Cells& more = {}) {
        for (const char* table : kTables) s.file(table, id, status, more);
    }
    // Links the file of both kinds to a session.
    void link(std::string_view id, std::string_view session) {
        // A link names the kind as well as the id, because the same id exists in both tables.
        // Without the second row the lmu file would stay unlinked and count as pending.
        for (const char* kind : {"ibt", "lmu"}) {
            s.insert("source_file_sessions",
                     {{"file_kind", kind}, {"file_id", std::string(id)}, {"session_id", std::string(session)}});
        }
    }
    // A session uploaded whole, and one whose lap exhausted its upload retries.
    void upload_sessions() {
        s.session("uploaded", {{"is_synced", std::int64_t{1}}});
        s.lap("uploaded-1", "uploaded", {{"is_synced", std::int64_t{1}}});
        // The session itself is uploaded, so the outcome hangs on its lap: unsynced with 10
        // errors, which makes a linked ready file read as stuck.
        s.session("stuck", {{"is_synced", std::int64_t{1}}});
        s.lap("stuck-1", "stuck", {{"is_synced", std::int64_t{0}}, {"sync_error_count", std::int64_t{10}}});
    }

    template <class Page>
    static std::vector<std::string> ids(const Page& page) {
        // Works for both page types, since each holds files with an id. The page's order is kept
        // so that sort results can be compared.
        std::vector<std::string> out;
        for (const auto& f : page.files) out.push_back(f.id);
        return out;
    }

    // GoogleTest builds a new fixture for each test, so rows do not leak between tests; within a
    // test they stay across the cases of a loop.
    SeededDatabase s;
};

using Ids = std::vector<std::string>;

TEST_F(FileListTest, EachKindAppliesItsOwnFilterRules) {
    upload_sessions();
    file("d1", "discovered");
    file("p1", "processing");
    file("r1", "ready");
    // A ready file can still carry an error code. Both kinds then list it under errors, beside the
    // parse_error row and the file whose upload is stuck.
    file("r2", "ready", {{"error_code", "LAP_TOO_LARGE"}});
    file("r3", "ready");
    link("r3", "stuck");
    // r4 is linked to a session uploaded whole and r1 has no link at all; neither counts as an
    // error.
    file("r4", "ready");
    link("r4", "uploaded");
    file("e1", "parse_error");
    file("s1", "skipped");
    file("s2", "skipped_too_large");
    file("s3", "skipped_too_many_laps");
    // Only the lmu list shows this row; ibt hides it even when its status is asked for.
    file("x1", "deleted_from_cloud");

    struct Case {
        const char* name;
        TelemetryFileFilter filter;
        Ids ibt;
        Ids lmu;
    };
    const Ids errors = {"e1", "r2", "r3"};
    const Ids skipped = {"s1", "s2", "s3"};
    // Where flags and status meet, the kinds differ. For ibt a flag replaces the status, and
    // errors_only wins over skipped_only, so both together list e1, r2, r3. For lmu all conditions
    // must hold, so parse_error with errors_only leaves e1, and both flags together leave nothing.
    const std::vector<Case> cases = {
        {"no condition", {}, {"d1", "e1", "p1", "r1", "r2", "r3", "r4", "s1", "s2", "s3"},
         {"d1", "e1", "p1", "r1", "r2", "r3", "r4", "s1", "s2", "s3", "x1"}},
        {"status", {.status = S::ready}, {"r1", "r2", "r3", "r4"}, {"r1", "r2", "r3", "r4"}},
        {"errors only", {.errors_only = true}, errors, errors},
        {"errors only with a status", {.status = S::parse_error, .errors_only = true}, errors, {"e1"}},
        {"skipped only", {.skipped_only = true}, skipped, skipped},
        {"skipped only with status ready", {.status = S::ready, .skipped_only = true}, skipped, {}},
        {"errors and skipped only", {.errors_only = true, .skipped_only = true}, errors, {}},
        {"status deleted_from_cloud", {.status = S::deleted_from_cloud}, {}, {"x1"}},
    };
    // Taken by value because the sort key is written into the filter. The file name is the id
    // here, so name order puts the ids in the order expected above.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.filter.sort_by = "name_asc";
        auto ibt = query_ibt_files_page(s.db(), c.filter);
        auto lmu = query_lmu_files_page(s.db(), c.filter);
        ASSERT_TRUE(ibt) << ibt.error().text();
        ASSERT_TRUE(lmu) << lmu.error().text();
        EXPECT_EQ(ids(*ibt), c.ibt);
        EXPECT_EQ(ids(*lmu), c.lmu);
        // The total counts the rows that match the filter, not the whole table; all matches fit on
        // one page here, so it equals the number of ids.
        EXPECT_EQ(ibt->total, c.ibt.size());
        EXPECT_EQ(lmu->total, c.lmu.size());
    }

    // Page rows are the registry's records, upload state included.
    auto page = query_ibt_files_page(s.db(), {.errors_only = true, .sort_by = "name_asc"});
    // Errors sorted by name are e1, r2, r3, so index 2 is the file linked to the stuck session.
    auto lmu_page = query_lmu_files_page(s.db(), {.errors_only = true, .sort_by = "name_asc"});
    ASSERT_TRUE(page && lmu_page);
    EXPECT_EQ(page->files.at(2), **get_ibt_file_by_id(s.db(), "r3"));
    EXPECT_EQ(lmu_page->files.at(2), **get_lmu_file_by_id(s.db(), "r3"));
    EXPECT_EQ(page->files.at(2).upload_state, FileUploadState::stuck);
}

// The search text is bound, never spliced: quotes are plain characters,
// while % and _ act as LIKE wildcards and ASCII letters match in any case.
TEST_F(FileListTest, SearchLooksInNameTrackAndCar) {
    file("a", "discovered", {{"file_name", "lap50%.ibt"}});
    file("b", "discovered", {{"file_name", "lap500.ibt"}});
    // c and d keep their id as file name, so only the track or the car can match the searches
    // meant for them.
    file("c", "discovered", {{"track_name", "Road America"}});
    file("d", "processing", {{"car_name", "Mazda MX-5"}});
    file("e", "discovered", {{"file_name", "o'brien.ibt"}});

    struct Case {
        const char* search;
        std::optional<TelemetryFileStatus> status;
        Ids expected;
    };
    // 50% also finds lap500 because % stands for any run of characters, and _ finds every row
    // because it needs just one character. The quote cases show the binding: o'brien is found as
    // written, and the OR text finds nothing instead of everything. Status and search must both
    // hold, so mx-5 with discovered misses the processing row.
    const std::vector<Case> cases = {
        {"50%", std::nullopt, {"a", "b"}},
        {"ROAD", std::nullopt, {"c"}},
        {"mx-5", std::nullopt, {"d"}},
        {"mx-5", S::processing, {"d"}},
        {"mx-5", S::discovered, {}},
        {"o'brien", std::nullopt, {"e"}},
        {"' OR 1=1 --", std::nullopt, {}},
        {"_", std::nullopt, {"a", "b", "c", "d", "e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        const TelemetryFileFilter filter{.status = c.status, .search = c.search, .sort_by = "name_asc"};
        auto ibt = query_ibt_files_page(s.db(), filter);
        auto lmu = query_lmu_files_page(s.db(), filter);
        ASSERT_TRUE(ibt) << ibt.error().text();
        ASSERT_TRUE(lmu) << lmu.error().text();
        Ids ibt_ids = ids(*ibt), lmu_ids = ids(*lmu);
        std::ranges::sort(ibt_ids);  // sorted by file name, compared by id
        std::ranges::sort(lmu_ids);
        EXPECT_EQ(ibt_ids, c.expected);
        EXPECT_EQ(lmu_ids, c.expected);
        EXPECT_EQ(lmu->total, c.expected.size());
    }
}

TEST_F(FileListTest, SortKeysComeFromAFixedListWithEachKindsDefault) {
    // Four rows whose eight orders are all different.
    auto at = [](int day) { return fmt::format("2025-01-0{}T00:00:00+00:00", day); };
    // The ranks are mixed on purpose: a is third by name, second by size, first by modification
    // and last by discovery. Sorting by a wrong column or direction therefore gives a different
    // list.
    file("a", "discovered", {{"file_name", "c.x"}, {"file_size_bytes", std::int64_t{200}},
                             {"file_modified_at", at(1)}, {"discovered_at", at(4)}});
    file("b", "discovered", {{"file_name", "a.x"}, {"file_size_bytes", std::int64_t{400}},
                             {"file_modified_at", at(2)}, {"discovered_at", at(3)}});
    file("c", "discovered", {{"file_name", "d.x"}, {"file_size_bytes", std::int64_t{300}},
                             {"file_modified_at", at(3)}, {"discovered_at", at(1)}});
    file("d", "discovered", {{"file_name", "b.x"}, {"file_size_bytes", std::int64_t{100}},
                             {"file_modified_at", at(4)}, {"discovered_at", at(2)}});
    const Ids modified_asc = {"a", "b", "c", "d"}, modified_desc = {"d", "c", "b", "a"};
    const Ids name_asc = {"b", "d", "a", "c"}, name_desc = {"c", "a", "d", "b"};
    const Ids size_asc = {"d", "a", "c", "b"}, size_desc = {"b", "c", "a", "d"};
    const Ids discovered_asc = {"c", "d", "b", "a"}, discovered_desc = {"a", "b", "d", "c"};

    struct Case {
        std::optional<std::string> sort_by;
        Ids ibt;
        Ids lmu;
    };
    // Both kinds take the six short keys. lmu also takes a column name with ASC or DESC, which ibt
    // treats as unknown. An unknown or absent key gives the kind's default, newest modification
    // for ibt and newest discovery for lmu. Keys must match exactly, so NAME_ASC and the key with
    // a statement appended give the default too.
    const std::vector<Case> cases = {
        {std::nullopt, modified_desc, discovered_desc},
        {"date_desc", modified_desc, modified_desc},
        {"date_asc", modified_asc, modified_asc},
        {"name_asc", name_asc, name_asc},
        {"name_desc", name_desc, name_desc},
        {"size_asc", size_asc, size_asc},
        {"size_desc", size_desc, size_desc},
        {"file_modified_at ASC", modified_desc, modified_asc},
        {"file_modified_at DESC", modified_desc, modified_desc},
        {"file_name ASC", modified_desc, name_asc},
        {"file_name DESC", modified_desc, name_desc},
        {"file_size_bytes ASC", modified_desc, size_asc},
        {"file_size_bytes DESC", modified_desc, size_desc},
        {"discovered_at ASC", modified_desc, discovered_asc},
        {"discovered_at DESC", modified_desc, discovered_desc},
        {"NAME_ASC", modified_desc, discovered_desc},
        {"file_name ASC; DROP TABLE lmu_files", modified_desc, discovered_desc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sort_by.value_or("(none)"));
        const TelemetryFileFilter filter{.sort_by = c.sort_by};
        auto ibt = query_ibt_files_page(s.db(), filter);
        auto lmu = query_lmu_files_page(s.db(), filter);
        ASSERT_TRUE(ibt) << ibt.error().text();
        ASSERT_TRUE(lmu) << lmu.error().text();
        EXPECT_EQ(ids(*ibt), c.ibt);
        EXPECT_EQ(ids(*lmu), c.lmu);
    }
}

TEST_F(FileListTest, PagesFollowLimitAndOffset) {
    // Two digits keep name order equal to number order; without the padding f10 would sort before
    // f2. With 21 rows, two pages of ten leave one row over.
    for (int i = 0; i < 21; ++i) file(fmt::format("f{:02}", i), "discovered");
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::optional<std::uint32_t> limit;
        std::optional<std::uint32_t> offset;
        Ids expected;
        bool has_more;
    };
    Ids all;
    for (int i = 0; i < 21; ++i) all.push_back(fmt::format("f{:02}", i));
    // Copies n ids starting at from. The iterators are not checked, so from + n must stay within
    // the 21 ids.
    const auto slice = [&](std::size_t from, std::size_t n) { return Ids(all.begin() + from, all.begin() + from + n); };
    // has_more holds when the page ends before the total: 10 + 10 = 20 is below 21, 11 + 10 = 21
    // is not. A limit of 0 is honoured as an empty page with more to come, not read as a missing
    // limit, and an offset of 30 gives an empty page rather than an error.
    const std::vector<Case> cases = {
        {10, 10, slice(10, 10), true},  // 20 < 21
        {10, 11, slice(11, 10), false},
        {10, 20, slice(20, 1), false},
        {std::nullopt, std::nullopt, all, false},  // at most 100
        {5, std::nullopt, slice(0, 5), true},
        {0, std::nullopt, {}, true},
        {std::nullopt, 30, {}, false},
        {kMax, kMax, {}, false},  // the sum does not wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit.value_or(0), c.offset.value_or(0)));
        const TelemetryFileFilter filter{.limit = c.limit, .offset = c.offset, .sort_by = "name_asc"};
        auto ibt = query_ibt_files_page(s.db(), filter);
        auto lmu = query_lmu_files_page(s.db(), filter);
        ASSERT_TRUE(ibt) << ibt.error().text();
        ASSERT_TRUE(lmu) << lmu.error().text();
        // The page types differ, so their ids, total and has_more are put into tuples that one
        // loop can check. The total stays 21 even for empty pages, as limit and offset do not
        // reduce it.
        for (const auto& [page_ids, total, more] :
             {std::tuple{ids(*ibt), ibt->total, ibt->has_more}, std::tuple{ids(*lmu), lmu->total, lmu->has_more}}) {
            EXPECT_EQ(page_ids, c.expected);
            EXPECT_EQ(total, 21u);
            EXPECT_EQ(more, c.has_more);
        }
    }
}

TEST_F(FileListTest, CountsPerStatusAndUploadProgress) {
    upload_sessions();
    // Supplies the installation time for the pre-install count: d1 from 2024 lies before it, d2
    // from June 2025 after it.
    s.insert("ibt_settings", {{"id", std::int64_t{1}},
                              {"installed_at", "2025-01-01T00:00:00+00:00"},
                              {"created_at", "c"},
                              {"updated_at", "u"}});
    file("d1", "discovered", {{"file_modified_at", "2024-06-01T00:00:00+00:00"}});
    file("d2", "discovered", {{"file_modified_at", "2025-06-01T00:00:00+00:00"}});
    file("p1", "processing");
    // The ready files split by upload state: r1 and r2 have no link and are pending, r3 is stuck,
    // r4 is synced. The stuck file's 7 laps still count as pending laps, beside the 5 of r1.
    file("r1", "ready", {{"laps_count", std::int64_t{5}}});
    file("r2", "ready", {{"laps_count", nullptr}});
    file("r3", "ready", {{"laps_count", std::int64_t{7}}});
    link("r3", "stuck");
    file("r4", "ready", {{"laps_count", std::int64_t{11}}});
    link("r4", "uploaded");
    file("e1", "parse_error");
    file("s1", "skipped");
    file("s2", "skipped_too_large");
    file("s3", "skipped_too_many_laps");
    file("s4", "skipped_too_many_laps");
    file("w1", "waiting");  // a status text the program does not know
    file("x1", "deleted_from_cloud");

    // For ibt the unknown status w1 enters the total but no status field: 2 + 1 + 4 + 1 + 1 + 1 +
    // 2 = 12, one short of 13.
    TelemetryFileCounts ibt;
    ibt.total = 13;  // all but the deleted row, the unknown one included
    ibt.discovered = 2;
    ibt.processing = 1;
    ibt.ready = 4;
    ibt.parse_error = 1;
    ibt.skipped = 1;
    ibt.skipped_too_large = 1;
    ibt.skipped_too_many_laps = 2;
    ibt.pre_install_discovered = 1;
    ibt.total_laps = 11;    // only the uploaded file's laps
    ibt.pending_laps = 12;  // 5 + NULL + 7
    ibt.upload_pending = 2;
    ibt.upload_synced = 1;
    ibt.upload_stuck = 1;
    // The unknown text counts as "discovered"; the sum of the seven is the total.
    TelemetryFileCounts lmu = ibt;
    // Here w1 joins d1 and d2, which brings the sum to 13. The pre-install count is 0 for this
    // kind although d1 is older than the installation.
    lmu.discovered = 3;
    lmu.pre_install_discovered = 0;

    auto counted_ibt = count_ibt_files_by_status(s.db());
    auto counted_lmu = count_lmu_files_by_status(s.db());
    ASSERT_TRUE(counted_ibt) << counted_ibt.error().text();
    ASSERT_TRUE(counted_lmu) << counted_lmu.error().text();
    // Comparing whole structs also checks the fields not set above, which must keep their
    // defaults.
    EXPECT_EQ(*counted_ibt, ibt);
    EXPECT_EQ(*counted_lmu, lmu);
}

TEST_F(FileListTest, FilesBeforeTheInstallationCompareTimes) {
    file("d1", "discovered", {{"file_modified_at", "2024-06-01T00:00:00+00:00"}});
    file("d2", "discovered", {{"file_modified_at", "2025-06-01T09:00:00+00:00"}});
    file("d3", "discovered", {{"file_modified_at", "2026-01-01T00:00:00+00:00"}});
    // By far the oldest row, but in processing: only discovered rows enter the pre-install count,
    // so no expectation exceeds 3.
    file("p1", "processing", {{"file_modified_at", "2020-01-01T00:00:00+00:00"}});
    struct Case {
        const char* name;
        bool row;
        std::optional<std::string> installed_at;
        std::uint32_t expected;
    };
    // Without an installation time all three discovered files count as older. With 2025-01-01 only
    // d1 does; with 12:00 on 2025-06-01 d2 joins it, being modified at 09:00 that day.
    const std::vector<Case> cases = {
        {"no settings row", false, std::nullopt, 3},
        {"no installation time", true, std::nullopt, 3},
        {"installed in between", true, "2025-01-01T00:00:00+00:00", 1},
        // The migration's datetime('now') text sorts before d2's text although
        // d2 was modified three hours earlier.
        {"installed later the same day, SQLite text form", true, "2025-06-01 12:00:00", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's row, so that each case sees its own installation time or
        // none.
        s.exec("DELETE FROM ibt_settings");
        if (c.row) {
            s.insert("ibt_settings", {{"id", std::int64_t{1}},
                                      {"installed_at", c.installed_at ? Cell(*c.installed_at) : Cell(nullptr)},
                                      {"created_at", "c"},
                                      {"updated_at", "u"}});
        }
        auto counts = count_ibt_files_by_status(s.db());
        ASSERT_TRUE(counts) << counts.error().text();
        EXPECT_EQ(counts->pre_install_discovered, c.expected);
    }
}

TEST_F(FileListTest, EmptyTablesCountNothingAndOversizedSumsFail) {
    // The two functions share a signature, so one loop can call both. A sum over no rows is NULL
    // in SQL, yet an empty table must give the default counts and not an error.
    for (auto count : {&count_ibt_files_by_status, &count_lmu_files_by_status}) {
        auto counts = count(s.db());
        ASSERT_TRUE(counts) << counts.error().text();
        EXPECT_EQ(*counts, TelemetryFileCounts{});
    }

    // The file is ready and unlinked, so its laps go into the pending sum, a 32-bit unsigned field
    // that ends at 4,294,967,295. Cut to that width, 5,000,000,000 would read as 705,032,704; the
    // whole count fails instead.
    file("big", "ready", {{"laps_count", std::int64_t{5'000'000'000}}});
    for (auto count : {&count_ibt_files_by_status, &count_lmu_files_by_status}) {
        auto counts = count(s.db());
        ASSERT_FALSE(counts);
        ASSERT_NE(counts.error().other_error(), nullptr);
        EXPECT_EQ(counts.error().other_error()->kind, OtherErrorKind::out_of_range);
    }
}

TEST(FileListJson, CountsAndPagesWriteTheirKeysInOrder) {
    TelemetryFileCounts counts;
    // Each field gets its own number, so a swapped or misnamed key changes the text. The list
    // follows the JSON key order, and a new field has to be added both here and in the expected
    // string.
    std::uint32_t n = 1;
    for (std::uint32_t* field :
         {&counts.total, &counts.discovered, &counts.processing, &counts.ready, &counts.syncing, &counts.synced,
          &counts.parse_error, &counts.sync_error, &counts.skipped_too_large, &counts.skipped_too_many_laps,
          &counts.skipped, &counts.pre_install_discovered, &counts.total_laps, &counts.pending_laps,
          &counts.upload_pending, &counts.upload_synced, &counts.upload_stuck}) {
        *field = n++;
    }
    EXPECT_EQ(core::write_json(to_json(counts)),
              R"({"total":1,"discovered":2,"processing":3,"ready":4,"syncing":5,"synced":6,"parseError":7,)"
              R"("syncError":8,"skippedTooLarge":9,"skippedTooManyLaps":10,"skipped":11,"preInstallDiscovered":12,)"
              R"("totalLaps":13,"pendingLaps":14,"uploadPending":15,"uploadSynced":16,"uploadStuck":17})");

    LmuFileRecord record;
    record.id = "l";
    // A total above 2,147,483,647 shows that the value is written as unsigned.
    const TelemetryFilePage<LmuFileRecord> page{{record}, 4000000000u, true};
    EXPECT_EQ(core::write_json(to_json(page)),
              fmt::format(R"({{"files":[{}],"total":4000000000,"hasMore":true}})", core::write_json(to_json(record))));
    EXPECT_EQ(core::write_json(to_json(TelemetryFilePage<IbtFileRecord>{})), R"({"files":[],"total":0,"hasMore":false})");
}

TEST(FileListJson, FilterReadsOptionalKeysStrictly) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<core::JsonErrorKind> error;
        TelemetryFileFilter expected;
    };
    // null counts as absent for the optional keys but is a type error for the two flags.
    // 4294967295 is the largest limit that fits; 4294967296 and -1 are invalid values, while 1.0
    // is an invalid type because it is not written as an integer. Unknown keys such as page are
    // ignored, and status texts must match in case.
    const std::vector<Case> cases = {
        {"empty object", "{}", std::nullopt, {}},
        {"every key",
         R"({"status":"skipped_too_large","errorsOnly":true,"skippedOnly":false,"limit":4294967295,)"
         R"("offset":3,"search":"spa","sortBy":"name_asc"})",
         std::nullopt,
         {S::skipped_too_large, true, false, 4294967295u, 3u, "spa", "name_asc"}},
        {"nulls and unknown keys", R"({"status":null,"limit":null,"search":null,"page":2})", std::nullopt, {}},
        {"unknown status", R"({"status":"archived"})", core::JsonErrorKind::UnknownVariant, {}},
        {"status in another case", R"({"status":"Ready"})", core::JsonErrorKind::UnknownVariant, {}},
        {"null flag", R"({"errorsOnly":null})", core::JsonErrorKind::InvalidType, {}},
        {"flag as text", R"({"skippedOnly":"true"})", core::JsonErrorKind::InvalidType, {}},
        {"negative limit", R"({"limit":-1})", core::JsonErrorKind::InvalidValue, {}},
        {"offset beyond 32 bits", R"({"offset":4294967296})", core::JsonErrorKind::InvalidValue, {}},
        {"fractional limit", R"({"limit":1.0})", core::JsonErrorKind::InvalidType, {}},
        {"array", "[]", core::JsonErrorKind::InvalidType, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = core::parse_strict(c.json);
        // The failing inputs are valid JSON too, so their errors can only come from the filter
        // reader.
        ASSERT_TRUE(value);
        // Both kinds read a filter alike; they differ in how their queries apply it.
        for (auto read : {&ibt_file_filter_from_json, &lmu_file_filter_from_json}) {
            auto filter = read(*value);
            if (c.error) {
                ASSERT_FALSE(filter);
                EXPECT_EQ(filter.error().kind, *c.error) << filter.error().message;
            } else {
                ASSERT_TRUE(filter) << filter.error().message;
                EXPECT_EQ(*filter, c.expected);
                // Written back and read again, it is the same filter.
                auto again = read(to_json(*filter));
                ASSERT_TRUE(again);
                EXPECT_EQ(*again, *filter);
            }
        }
    }
}

}  // namespace
}  // namespace zv::storage
