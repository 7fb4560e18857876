// The race list and race programme caches: per-account rows, replacing a
// programme, failure marks, and rows whose time or JSON text is bad.

#include "storage/uploads/race_caches.hpp"

#include "seeded_database.hpp"

#include <gtest/gtest.h>

namespace zv::storage {
namespace {

// The second scope differs from the first in its owner only and the third in its environment only.
// A query that filtered on just one of the two columns would mix up rows and fail these tests.
const AccountScope kAccountA{"user-a", "prod"};
const AccountScope kAccountB{"user-b", "prod"};
const AccountScope kAccountAStaging{"user-a", "staging"};

// The parsed result is dereferenced without a check, so pass only text that is a valid RFC 3339
// time.
core::WallTime at(std::string_view text) { return *core::parse_rfc3339(text); }

// The race is "race-1" throughout, so rows differ by account alone. The updated_at text is no time
// on purpose of these tests: it is stored and read back as plain text, unlike the fetch times.
RaceProgrammeRecord programme(std::string preparation, std::string phases, std::string_view fetched) {
    return {"race-1", std::move(preparation), "backend-updated", std::move(phases), at(fetched)};
}

class RaceCaches : public ::testing::Test {
protected:
    // Joins the row into one text so that a single comparison covers all its columns. The coalesce
    // is needed because in SQL joining with NULL gives NULL, and a row without a failure mark
    // would lose the whole text.
    std::string programme_row(const AccountScope& scope) {
        return db.value<std::string>(
            "SELECT preparation_id || '|' || updated_at || '|' || fetched_at || '|' || "
            "coalesce(last_fetch_failed_at, '-') || '|' || phases_json FROM race_programmes WHERE owner_user_id = '" +
            scope.owner + "' AND environment = '" + scope.environment + "'");
    }
    std::int64_t programmes() { return db.value<std::int64_t>("SELECT count(*) FROM race_programmes"); }

    testing::SeededDatabase db;
};

TEST_F(RaceCaches, AProgrammeIsStoredReplacedMarkedAndDeletedPerAccount) {
    // The star unwraps the call's result, and the value inside tells whether a row was marked.
    // Without a cached programme that is false, which is not an error, and no row is created to
    // hold the mark.
    EXPECT_FALSE(*mark_race_programme_fetch_failed(db.db(), kAccountA, "race-1", at("2025-01-02T00:00:00Z")))
        << "nothing cached yet";
    EXPECT_EQ(programmes(), 0);

    for (const AccountScope& scope : {kAccountA, kAccountB, kAccountAStaging}) {
        ASSERT_TRUE(store_race_programme(db.db(), scope, programme("prep-" + scope.owner, "[1]", "2025-01-01T00:00:00Z")));
    }
    EXPECT_EQ(programmes(), 3) << "the same race of another owner or environment is another row";

    // Marking touches the failure time alone; the programme and its fetch time stay usable. Half a
    // second is stored as ".500", while whole seconds carry no fraction.
    ASSERT_TRUE(*mark_race_programme_fetch_failed(db.db(), kAccountA, "race-1", at("2025-01-02T00:00:00.5Z")));
    EXPECT_EQ(programme_row(kAccountA),
              "prep-user-a|backend-updated|2025-01-01T00:00:00+00:00|2025-01-02T00:00:00.500+00:00|[1]");
    EXPECT_EQ(programme_row(kAccountB), "prep-user-b|backend-updated|2025-01-01T00:00:00+00:00|-|[1]");

    // A later store replaces everything and clears the failure mark.
    ASSERT_TRUE(store_race_programme(db.db(), kAccountA, programme("prep-2", "[2,3]", "2025-01-03T00:00:00Z")));
    EXPECT_EQ(programme_row(kAccountA), "prep-2|backend-updated|2025-01-03T00:00:00+00:00|-|[2,3]");
    EXPECT_EQ(programmes(), 3);

    EXPECT_EQ(*delete_race_programme(db.db(), kAccountA, "race-1"), 1);
    // Deleting what is already gone succeeds with a count of 0, so a repeated delete is harmless.
    EXPECT_EQ(*delete_race_programme(db.db(), kAccountA, "race-1"), 0);
    EXPECT_EQ(programmes(), 2);
    EXPECT_EQ(programme_row(kAccountAStaging), "prep-user-a|backend-updated|2025-01-01T00:00:00+00:00|-|[1]");
}

TEST_F(RaceCaches, PhasesThatAreNotAJsonArrayAreRefusedAndTheRowStays) {
    ASSERT_TRUE(store_race_programme(db.db(), kAccountA, programme("prep-1", "[1]", "2025-01-01T00:00:00Z")));
    // Valid JSON is not enough, as the object and null show: the text must be an array. The
    // truncated and the empty text are not JSON at all.
    for (const char* phases : {R"({"phases":[]})", "[1", "", "null"}) {
        auto refused = store_race_programme(db.db(), kAccountA, programme("prep-2", phases, "2025-01-02T00:00:00Z"));
        ASSERT_FALSE(refused) << phases;
        EXPECT_TRUE(refused.error().is_sqlite_kind(SqliteErrorKind::ConstraintViolation)) << phases;
    }
    // The refused stores used another preparation and a later time, so the unchanged row shows
    // that no column was replaced on its own.
    EXPECT_EQ(programme_row(kAccountA), "prep-1|backend-updated|2025-01-01T00:00:00+00:00|-|[1]");
}

TEST_F(RaceCaches, TheRaceListOfTheAccountOnly) {
    EXPECT_FALSE(*load_race_list_cache(db.db(), kAccountA));
    // The rows are inserted directly to get time texts in unusual forms: one with a blank and no
    // offset, one with a small "t" and an offset. 11:00 at -02:00 is 13:00 UTC, the time expected
    // below.
    db.insert("race_lists", {{"owner_user_id", "user-a"},
                             {"environment", "prod"},
                             {"fetched_at", "2025-01-01 10:00:00.25"},
                             {"last_fetch_failed_at", "2025-01-01t11:00:00-02:00"},
                             {"races_json", "[{\"id\":1}]"}});
    db.insert("race_lists", {{"owner_user_id", "user-b"},
                             {"environment", "prod"},
                             {"fetched_at", "2025-02-01T00:00:00+00:00"},
                             {"races_json", "[]"}});

    auto mine = load_race_list_cache(db.db(), kAccountA);
    // There are two levels to check: whether the read worked, and whether it found a row. No row
    // is a successful read with an empty value, as the first line of the test expects.
    ASSERT_TRUE(mine && *mine) << (mine ? "none" : mine.error().text());
    EXPECT_EQ((*mine)->fetched_at, at("2025-01-01T10:00:00.25Z")) << "a blank and no offset read as UTC";
    EXPECT_EQ((*mine)->last_fetch_failed_at, at("2025-01-01T13:00:00Z"));
    EXPECT_EQ((*mine)->races_json, "[{\"id\":1}]");
    auto theirs = load_race_list_cache(db.db(), kAccountB);
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ((*theirs)->races_json, "[]");
    EXPECT_FALSE((*theirs)->last_fetch_failed_at);
    EXPECT_FALSE(*load_race_list_cache(db.db(), kAccountAStaging));
}

TEST_F(RaceCaches, APurgeKeepsOnlyTheGivenAccountsListsAndProgrammes) {
    for (const AccountScope* scope : {&kAccountA, &kAccountB, &kAccountAStaging}) {
        ASSERT_TRUE(store_race_programme(db.db(), *scope, programme("prep", "[1]", "2025-01-01T00:00:00Z")));
        db.insert("race_lists", {{"owner_user_id", scope->owner},
                                 {"environment", scope->environment},
                                 {"fetched_at", "2025-01-01T00:00:00+00:00"},
                                 {"races_json", "[]"}});
    }
    // Three accounts have a row in each table, so two go from each. The second purge still finds
    // its two, which shows that the first one left the race lists alone.
    EXPECT_EQ(purge_other_accounts_race_programmes(db.db(), kAccountA), 2);
    EXPECT_EQ(purge_other_accounts_race_lists(db.db(), kAccountA), 2);
    const auto left = [&](std::string_view table) {
        // group_concat joins the owners of all remaining rows, so one row too many would show up
        // in the text.
        return db.value<std::string>("SELECT group_concat(owner_user_id || '/' || environment) FROM " +
                                     std::string(table));
    };
    EXPECT_EQ(left("race_programmes"), "user-a/prod");
    EXPECT_EQ(left("race_lists"), "user-a/prod");
}

TEST_F(RaceCaches, AProgrammeIsReadBackWithItsFailureMarkForItsAccountOnly) {
    EXPECT_EQ(*load_race_programme(db.db(), kAccountA, "race-1"), std::nullopt);
    ASSERT_TRUE(store_race_programme(db.db(), kAccountB, programme("prep-b", "[1]", "2025-01-01T00:00:00Z")));
    // The same race is cached for the other account at this point, so the empty result comes from
    // the account filter and not from an empty table.
    EXPECT_EQ(*load_race_programme(db.db(), kAccountA, "race-1"), std::nullopt) << "another account's row";

    ASSERT_TRUE(store_race_programme(db.db(), kAccountA, programme("prep-a", "[{}]", "2025-01-01T00:00:00Z")));
    ASSERT_TRUE(*mark_race_programme_fetch_failed(db.db(), kAccountA, "race-1", at("2025-01-02T00:00:00Z")));
    auto loaded = load_race_programme(db.db(), kAccountA, "race-1");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->preparation_id, "prep-a");
    EXPECT_EQ((*loaded)->updated_at, "backend-updated");
    EXPECT_EQ((*loaded)->phases_json, "[{}]");
    EXPECT_EQ((*loaded)->fetched_at, at("2025-01-01T00:00:00Z"));
    EXPECT_EQ((*loaded)->last_fetch_failed_at, at("2025-01-02T00:00:00Z"));

    // A blank between date and time reads; a time that does not read fails the read.
    db.exec("UPDATE race_programmes SET fetched_at = '2025-01-01 00:00:00', last_fetch_failed_at = NULL "
            "WHERE owner_user_id = 'user-a'");
    EXPECT_EQ((*load_race_programme(db.db(), kAccountA, "race-1"))->fetched_at, at("2025-01-01T00:00:00Z"));
    db.exec("UPDATE race_programmes SET fetched_at = 'soon' WHERE owner_user_id = 'user-a'");
    auto unreadable = load_race_programme(db.db(), kAccountA, "race-1");
    ASSERT_FALSE(unreadable);
    // The error names both column and table, so a bad row can be found from the message alone.
    EXPECT_NE(unreadable.error().text().find("fetched_at of race_programmes"), std::string::npos);
}

TEST_F(RaceCaches, ARaceListRowThatDoesNotReadFailsInsteadOfGivingAPartialRecord) {
    struct Case {
        const char* fetched_at;
        const char* failed_at;
        const char* races;
        const char* column;
    };
    // Rows an older or damaged file may hold; the table's checks are switched
    // off to write them.
    db.exec("PRAGMA ignore_check_constraints = ON");
    // Each case spoils one column and names it as the one the error must mention: a word for a
    // time, a month 13, an object in place of the array, and an array that breaks off.
    for (const Case& c : std::vector<Case>{{"yesterday", nullptr, "[]", "fetched_at"},
                                           {"2025-01-01T00:00:00Z", "2025-13-01T00:00:00Z", "[]", "last_fetch_failed_at"},
                                           {"2025-01-01T00:00:00Z", nullptr, "{\"races\":[]}", "races_json"},
                                           {"2025-01-01T00:00:00Z", nullptr, "[{", "races_json"}}) {
        // All cases use the same account, so the row of the case before has to go first.
        db.exec("DELETE FROM race_lists");
        db.insert("race_lists", {{"owner_user_id", "user-a"},
                                 {"environment", "prod"},
                                 {"fetched_at", c.fetched_at},
                                 {"last_fetch_failed_at", c.failed_at ? testing::Cell(c.failed_at) : nullptr},
                                 {"races_json", c.races}});
        auto loaded = load_race_list_cache(db.db(), kAccountA);
        ASSERT_FALSE(loaded) << c.column;
        // The kind shows that the reader itself refused the value; it is not a constraint error
        // from SQLite, whose checks are off here.
        EXPECT_EQ(loaded.error().other_error()->kind, OtherErrorKind::conversion_failed) << c.column;
        EXPECT_NE(loaded.error().text().find(c.column), std::string::npos) << loaded.error().text();
    }
    db.exec("PRAGMA ignore_check_constraints = OFF");
}

}  // namespace
}  // namespace zv::storage
