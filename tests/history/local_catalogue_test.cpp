// The local side of the analysis index: rows of one owner scope only, their
// order, tombstones, telemetry and simulator; truncation at the listing
// limits; rows with unusable ids left out with the snapshot marked; an ended
// budget; and the blob lookup of one stored lap.

#include "history/local_catalogue.hpp"

#include "core/uuid.hpp"
#include "seeded_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using storage::testing::SeededDatabase;
using telemetry::CatalogueCompleteness;
using telemetry::CatalogueEntryKind;
using telemetry::CatalogueIssue;
using telemetry::CatalogueSimulator;
using telemetry::CatalogueTelemetry;

const core::Uuid kCatalogueOwner = *core::parse_uuid("0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b");
const std::string kCatalogueOther = "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716";

// Ids that sort by their number: 1000000n-0000-4000-8000-00000000000n.
std::string catalogue_id(char family, int n) {
    // Room for the 36 characters of an id and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%c%07d-0000-4000-8000-%012d", family, n, n);
    return text;
}

// An empty owner stands for the signed-out scope, which sees only rows stored without an owner.
// The environment can be set, because it is matched by the part before the colon.
core::OwnerScope catalogue_scope(std::optional<core::Uuid> owner, std::string environment = "production:3f2a") {
    return core::OwnerScope{std::move(environment), *core::parse_uuid("3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), 1,
                            owner};
}

class LocalCatalogueTest : public ::testing::Test {
protected:
    telemetry::CatalogueSnapshot read(const core::OwnerScope& scope) {
        return read_local_catalogue(s.db(), LocalCatalogueRequest{.scope = scope, .start = std::chrono::steady_clock::now()});
    }
    // Cells passed in are appended after the defaults, and the tests count on the later value
    // winning: session 6 replaces production with staging, session 2 replaces iracing with
    // rfactor.
    void owned_session(const std::string& id, const std::string& owner, const storage::testing::Cells& cells = {}) {
        storage::testing::Cells all{{"owner_user_id", owner}, {"owner_environment", "production"}, {"sim", "iracing"}};
        for (const auto& cell : cells) all.push_back(cell);
        s.session(id, all);
    }
    std::vector<std::string> ids(const telemetry::CatalogueSnapshot& snapshot) {
        std::vector<std::string> out;
        for (const auto& entry : snapshot.entries) out.push_back(entry.id.to_string());
        return out;
    }

    SeededDatabase s;
};

TEST_F(LocalCatalogueTest, ListsOnlyTheScopesRowsInTheirOrder) {
    const std::string mine = kCatalogueOwner.to_string();
    // Sessions 1 to 4 belong to the scope. Session 3 has the latest start but is removed, so it
    // shows that removal outweighs the date; session 4 has no readable start. The other three each
    // miss the scope in their own way: another owner, another environment, no owner.
    owned_session(catalogue_id('1', 1), mine, {{"started_at", "2025-03-01T10:00:00Z"}});
    owned_session(catalogue_id('1', 2), mine, {{"started_at", "2025-03-02T10:00:00Z"}, {"sim", "rfactor"}});
    owned_session(catalogue_id('1', 3), mine, {{"started_at", "2025-03-03T10:00:00Z"}, {"is_synced", std::int64_t{2}}});
    owned_session(catalogue_id('1', 4), mine, {{"started_at", "not a time"}, {"sim", "lmu"}});
    owned_session(catalogue_id('1', 5), kCatalogueOther);
    owned_session(catalogue_id('1', 6), mine, {{"owner_environment", "staging"}});
    s.session(catalogue_id('1', 7));  // no owner
    // Laps 1 and 2 share a session, one live and one removed. Lap 4 is live itself but sits in the
    // removed session 3, so it has to take that state over.
    s.lap(catalogue_id('2', 1), catalogue_id('1', 1), {{"telemetry_blob", std::string("\x1f\x8b", 2)}});
    s.lap(catalogue_id('2', 2), catalogue_id('1', 1), {{"is_synced", std::int64_t{2}}});
    s.lap(catalogue_id('2', 3), catalogue_id('1', 2));
    s.lap(catalogue_id('2', 4), catalogue_id('1', 3));
    s.lap(catalogue_id('2', 5), catalogue_id('1', 5));
    s.lap(catalogue_id('2', 6), catalogue_id('1', 7));

    const auto signed_in = read(catalogue_scope(kCatalogueOwner));
    EXPECT_EQ(signed_in.completeness, CatalogueCompleteness::complete);
    EXPECT_EQ(signed_in.issue, CatalogueIssue::none);
    EXPECT_EQ(signed_in.source, telemetry::CatalogueSource::local);
    // The removed session 3 and the removed laps are counted as well as listed.
    EXPECT_EQ(signed_in.session_count, 4u);
    EXPECT_EQ(signed_in.lap_count, 4u);
    // Live sessions newest first, the one without a start last, the removed
    // one after them; laps: live ones in their sessions' order, removed last.
    EXPECT_EQ(ids(signed_in), (std::vector<std::string>{catalogue_id('1', 2), catalogue_id('1', 1), catalogue_id('1', 4),
                                                        catalogue_id('1', 3), catalogue_id('2', 3), catalogue_id('2', 1),
                                                        catalogue_id('2', 4), catalogue_id('2', 2)}));
    // Index 2 is session 4: sessions 2 and 1 come before it by date, and a missing start places it
    // after them.
    const auto& lmu = signed_in.entries[2];
    EXPECT_EQ(lmu.sim, CatalogueSimulator::lmu);
    EXPECT_EQ(lmu.telemetry, CatalogueTelemetry::unknown);
    // The stored row has an owner, yet the entry does not carry one.
    EXPECT_FALSE(lmu.owner);
    // An unfamiliar simulator name does not drop the row; it is listed as unknown, and its lap
    // follows it.
    EXPECT_EQ(signed_in.entries[0].sim, CatalogueSimulator::unknown);
    EXPECT_TRUE(signed_in.entries[3].tombstoned);
    const auto& first_lap = signed_in.entries[5];
    EXPECT_EQ(first_lap.kind, CatalogueEntryKind::lap);
    EXPECT_EQ(first_lap.parent_session_id->to_string(), catalogue_id('1', 1));
    EXPECT_EQ(first_lap.telemetry, CatalogueTelemetry::present);
    EXPECT_FALSE(first_lap.tombstoned);
    EXPECT_EQ(signed_in.entries[4].sim, CatalogueSimulator::unknown);  // its session's
    EXPECT_EQ(signed_in.entries[4].telemetry, CatalogueTelemetry::absent);
    EXPECT_TRUE(signed_in.entries[6].tombstoned);  // live lap of a removed session
    EXPECT_TRUE(signed_in.entries[7].tombstoned);

    const auto signed_out = read(catalogue_scope(std::nullopt));
    EXPECT_EQ(ids(signed_out), (std::vector<std::string>{catalogue_id('1', 7), catalogue_id('2', 6)}));
    // An environment without a colon is matched whole.
    EXPECT_EQ(read(catalogue_scope(kCatalogueOwner, "staging")).session_count, 1u);

    // Nothing was written in between, so the snapshot id marks the read and not the content.
    const auto again = read(catalogue_scope(kCatalogueOwner));
    EXPECT_NE(again.snapshot_id, signed_in.snapshot_id);
}

TEST_F(LocalCatalogueTest, MoreSessionsThanListedIsPartial) {
    // One more than the 512 that are listed. session_count still reports 513, so a reader can tell
    // how many are missing from the entries.
    for (int n = 1; n <= 513; ++n) s.session(catalogue_id('1', n));
    const auto snapshot = read(catalogue_scope(std::nullopt));
    EXPECT_EQ(snapshot.completeness, CatalogueCompleteness::partial);
    EXPECT_EQ(snapshot.issue, CatalogueIssue::truncation);
    EXPECT_EQ(snapshot.session_count, 513u);
    EXPECT_EQ(snapshot.entries.size(), 512u);
    // Same start: id descending, so the lowest id is the one left out.
    EXPECT_EQ(snapshot.entries.back().id.to_string(), catalogue_id('1', 2));
}

TEST_F(LocalCatalogueTest, UnusableRowsAreLeftOutAndMarkTheSnapshot) {
    struct Case {
        const char* name;
        std::function<void(SeededDatabase&)> seed;
    };
    // Each row is well formed enough to be stored but cannot be used as an entry. In the last case
    // the session is fine, and it is the lap with the same id that has to go.
    const Case cases[] = {
        {"session id of 36 bytes that is no uuid",
         [](SeededDatabase& db) { db.session("zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"); }},
        {"nil session id", [](SeededDatabase& db) { db.session("00000000-0000-0000-0000-000000000000"); }},
        {"session in sync state 3",
         [](SeededDatabase& db) { db.session(catalogue_id('1', 8), {{"is_synced", std::int64_t{3}}}); }},
        {"lap that is its own session",
         [](SeededDatabase& db) {
             db.session(catalogue_id('1', 9));
             db.lap(catalogue_id('1', 9), catalogue_id('1', 9));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new database per case, since a bad row left over from one would mark the next snapshot
        // as well.
        SeededDatabase fresh;
        fresh.session(catalogue_id('1', 1));
        fresh.lap(catalogue_id('2', 1), catalogue_id('1', 1));
        c.seed(fresh);
        const auto snapshot = read_local_catalogue(
            fresh.db(), LocalCatalogueRequest{.scope = catalogue_scope(std::nullopt),
                                              .start = std::chrono::steady_clock::now()});
        // Unavailable does not mean empty here: the good session and its lap are still in the
        // entries, unlike in a cancelled read.
        EXPECT_EQ(snapshot.completeness, CatalogueCompleteness::unavailable);
        EXPECT_EQ(snapshot.issue, CatalogueIssue::invalid_data);
        const auto listed = ids(snapshot);
        EXPECT_NE(std::find(listed.begin(), listed.end(), catalogue_id('1', 1)), listed.end());
        // Laps follow sessions, so the good lap being last shows that the unusable lap was not
        // added after it.
        EXPECT_EQ(listed.back(), catalogue_id('2', 1));
    }
}

TEST_F(LocalCatalogueTest, EndedBudgetOrInvalidScopeIsAnUnavailableSnapshot) {
    s.session(catalogue_id('1', 1));
    // A value set on purpose, so that the check at the end can tell whether the reads left the
    // connection's timeout as they found it.
    ASSERT_TRUE(s.db().set_busy_timeout(2500ms));
    LocalCatalogueRequest cancelled{.scope = catalogue_scope(std::nullopt), .start = std::chrono::steady_clock::now()};
    cancelled.cancel.cancel();
    const auto stopped = read_local_catalogue(s.db(), cancelled);
    EXPECT_EQ(stopped.completeness, CatalogueCompleteness::unavailable);
    EXPECT_EQ(stopped.issue, CatalogueIssue::cancelled);
    EXPECT_TRUE(stopped.entries.empty());

    core::FakeClock clock;
    // The time limit counts from start, not from the call. Setting start three seconds back on a
    // fake clock uses it up without waiting.
    const LocalCatalogueRequest late{.scope = catalogue_scope(std::nullopt),
                                     .start = clock.monotonic_now() - 3s,
                                     .clock = &clock};
    EXPECT_EQ(read_local_catalogue(s.db(), late).issue, CatalogueIssue::deadline);

    EXPECT_EQ(read(catalogue_scope(std::nullopt, "bad env")).issue, CatalogueIssue::invalid_data);
    // Checked after the cancelled, late and invalid reads, so these early exits must also leave no
    // changed timeout and no open transaction behind.
    EXPECT_EQ(s.value<std::int64_t>("PRAGMA busy_timeout"), 2500);
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST_F(LocalCatalogueTest, LapBlobIsLookedUpUnderItsSession) {
    s.session(catalogue_id('1', 1));
    s.session(catalogue_id('1', 2));
    s.lap(catalogue_id('2', 1), catalogue_id('1', 1), {{"telemetry_blob", std::string("abc")}});
    s.lap(catalogue_id('2', 2), catalogue_id('1', 1));
    // Gives the stored text the BLOB type. Lap 2 has no telemetry, and a cast of NULL stays NULL,
    // so it is still without a blob.
    s.exec("UPDATE laps SET telemetry_blob=CAST(telemetry_blob AS BLOB)");

    auto blob = read_local_lap_blob(s.db(), catalogue_id('2', 1), catalogue_id('1', 1));
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(blob->begin(), blob->end()), "abc");
    // The lap exists, but under session 1. Both ids must match, and a wrong pairing looks the same
    // as a missing row.
    EXPECT_EQ(read_local_lap_blob(s.db(), catalogue_id('2', 1), catalogue_id('1', 2)).error().other_error()->kind,
              storage::OtherErrorKind::no_row);
    // A lap stored without telemetry is an error, not an empty blob.
    EXPECT_FALSE(read_local_lap_blob(s.db(), catalogue_id('2', 2), catalogue_id('1', 1)));
}

}  // namespace
}  // namespace zv::history
