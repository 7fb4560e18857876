// The local laps page of a stored session: paging by lap id with the visible
// total, the selected lap's full record, rows altered by hand refused with
// their failure, laps of other accounts never visible, and the local history
// detail document and the metadata request's selected-lap read built on it.

#include "history/local_laps_page.hpp"

#include "core/uuid.hpp"
#include "seeded_database.hpp"
#include "support/stored_practice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zv::history {
namespace {

using namespace std::chrono_literals;
using storage::testing::SeededDatabase;
using telemetry::LapReadFailure;

// Two fixed and different accounts: the ownership test writes the first into the session row and
// reads as each of them in turn.
const core::Uuid kPageOwner = *core::parse_uuid("0f6a2b44-7c1d-4e8f-9a0b-1c2d3e4f5a6b");
const core::Uuid kOtherOwner = *core::parse_uuid("5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716");

// Without an owner the scope is that of a signed-out user. The default environment matters for
// owned sessions: the ownership test writes owner_environment='production' into the row to match
// it, so the two have to be changed together.
core::OwnerScope page_scope(std::optional<core::Uuid> owner, std::string environment = "production") {
    return core::OwnerScope{std::move(environment), *core::parse_uuid("3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), 1,
                            owner};
}

// The deadline lies an hour ahead, so a read in these tests ends early only where a test cancels
// the budget or moves the deadline itself.
telemetry::ReadBudget page_budget() {
    telemetry::ReadBudget b;
    b.deadline = std::chrono::steady_clock::now() + 1h;
    return b;
}

class LocalLapsPageTest : public ::testing::Test {
protected:
    // Each call replaces session_id and lap_ids with those of the new session but deletes nothing.
    // A test that still needs an id from the earlier session has to copy it before calling again.
    void store(int laps) {
        test::StoredPractice stored = test::store_practice_session(s.db(), laps, "Monza", journal);
        session_id = std::move(stored.session_id);
        lap_ids = std::move(stored.lap_ids);
    }
    // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
    // runs on with its next line.
    void sql(const std::string& statement) { ASSERT_TRUE(s.db().execute(statement)) << statement; }
    // The assignment is pasted into the statement as SQL text, so string values bring their own
    // single quotes, and several columns can be set at once with commas between them.
    void set_lap(const std::string& lap_id, const std::string& assignment) {
        sql("UPDATE laps SET " + assignment + " WHERE id='" + lap_id + "'");
    }

    LocalLapsPageRequest request(const std::string& lap_id, std::optional<core::Uuid> owner = std::nullopt) const {
        return LocalLapsPageRequest{page_scope(owner), *core::parse_uuid(session_id), *core::parse_uuid(lap_id)};
    }
    // The default budget is built anew on each call, so its deadline counts from the read and not
    // from the start of the test.
    std::expected<telemetry::LocalLapsPage, LapReadFailure> read(const std::string& lap_id, std::uint64_t offset = 0,
                                                                 const telemetry::ReadBudget& b = page_budget()) {
        return read_local_laps_page(s.db(), request(lap_id), core::SimulatorKind::iracing, offset, b);
    }

    SeededDatabase s;
    storage::SessionIdentityJournal journal;
    std::string session_id;
    std::vector<std::string> lap_ids;  // in id order
};

TEST_F(LocalLapsPageTest, ReadsTheSessionItsVisibleLapsByIdAndTheSelectedLap) {
    store(3);
    set_lap(lap_ids[2], "is_synced=2");  // removed in the cloud: gone from the page
    // The brackets inside the string value are text, not nesting. A depth count that did not skip
    // strings would go 1, 2 for the opening marks, fall to 0 at the quoted pair and then below
    // zero at the real closing bracket.
    set_lap(lap_ids[1], "fuel_used=2.5, summary='{\"a\":[1,\"]]\"]}', sector_times='[1,2]'");
    auto page = read(lap_ids[1]);
    ASSERT_TRUE(page) << static_cast<int>(page.error());
    ASSERT_TRUE(page->session);
    EXPECT_EQ(page->session->track_name, "Monza");
    EXPECT_EQ(page->sim, core::SimulatorKind::iracing);
    // The total counts visible laps only: three were stored and one is marked as removed, which
    // leaves 2, and a page holding both is complete.
    EXPECT_EQ(page->inventory.total_count, 2u);
    EXPECT_TRUE(page->inventory.complete);
    ASSERT_EQ(page->inventory.laps.size(), 2u);
    EXPECT_EQ(page->inventory.laps[0].lap_id.to_string(), lap_ids[0]);
    EXPECT_EQ(page->inventory.laps[1].lap_id.to_string(), lap_ids[1]);
    ASSERT_TRUE(page->selected_lap);
    EXPECT_EQ(page->selected_lap->lap_id.to_string(), lap_ids[1]);
    EXPECT_EQ(page->selected_lap->fuel_used, 2.5);
    EXPECT_EQ(page->selected_lap->summary, "{\"a\":[1,\"]]\"]}");  // copied as stored
    EXPECT_EQ(page->selected_lap->sector_times, "[1,2]");
    // The full record and the page entry describe the same row, so reducing the record to an entry
    // must give exactly what the page lists.
    EXPECT_EQ(telemetry::selected_lap_entry(*page->selected_lap), page->inventory.laps[1]);

    // A removed lap that is asked for by id gets its own failure, different from the one for a lap
    // that cannot be found.
    EXPECT_EQ(read(lap_ids[2]).error(), LapReadFailure::tombstoned);
    EXPECT_EQ(read(lap_ids[0], 2)->inventory.laps.size(), 0u);  // offset at the total
    // With two visible laps, offset 2 is still a valid, empty page, while offset 3 lies past the
    // total and is refused.
    EXPECT_EQ(read(lap_ids[0], 3).error(), LapReadFailure::invalid_data);
}

TEST_F(LocalLapsPageTest, PagesHoldAtMostOneHundredLaps) {
    // One lap more than a page holds, so the first page must stop at 100 and say that it is not
    // complete.
    store(101);
    auto first = read(lap_ids[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->inventory.laps.size(), 100u);
    EXPECT_FALSE(first->inventory.complete);
    auto last = read(lap_ids[100], 100);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->inventory.laps.size(), 1u);
    EXPECT_EQ(last->inventory.laps[0].lap_id.to_string(), lap_ids[100]);

    // Removing the last lap leaves exactly 100 visible ones. The page is as full as before but now
    // complete, so completeness cannot be read from the page size alone.
    set_lap(lap_ids[100], "is_synced=2");
    auto hundred = read(lap_ids[0]);
    ASSERT_TRUE(hundred);
    EXPECT_EQ(hundred->inventory.laps.size(), 100u);
    EXPECT_TRUE(hundred->inventory.complete);
}

TEST_F(LocalLapsPageTest, RowsAlteredByHandAreRefused) {
    // Both texts are well-formed nested arrays, so only their depth can decide: 32 levels are
    // accepted and 33 are refused.
    const std::string deep_33 = std::string(33, '[') + std::string(33, ']');
    const std::string deep_32 = std::string(32, '[') + std::string(32, ']');
    const std::string text_ok = "'\"" + std::string(131'070, 'x') + "\"'";   // 131,072 bytes of JSON
    const std::string text_long = "'\"" + std::string(131'071, 'x') + "\"'";  // one byte over
    struct Case {
        const char* name;
        // With a negative index the assignment is not a column assignment but a whole statement,
        // which is run as it stands.
        int lap;  // index of the altered lap; the selected lap is index 1
        std::string assignment;
        // Empty for the values that sit exactly on a limit and must still be read.
        std::optional<LapReadFailure> failure;
    };
    const std::vector<Case> cases = {
        {"selected lap sync state 3", 1, "is_synced=3", LapReadFailure::invalid_data},
        {"upper-case id on the page", -1,
         "INSERT INTO laps (id, session_id, lap_number, lap_time_ms, summary, braking_zones, created_at) "
         "SELECT upper(id), session_id, 9, lap_time_ms, summary, braking_zones, created_at FROM laps WHERE lap_number=1",
         LapReadFailure::invalid_data},
        {"negative lap number", 0, "lap_number=-1", LapReadFailure::invalid_data},
        {"flag outside 0 and 1", 0, "is_valid=2", LapReadFailure::invalid_data},
        {"created_at over 128 bytes", 0, "created_at='" + std::string(129, '2') + "'", LapReadFailure::too_large},
        {"fuel out of range", 1, "fuel_used=-5.0", LapReadFailure::invalid_data},
        {"coverage out of range", 1, "track_coverage_pct=1.5", LapReadFailure::invalid_data},
        {"analysis version 0", 1, "analysis_version=0", LapReadFailure::invalid_data},
        {"summary not JSON", 1, "summary='{oops'", LapReadFailure::invalid_data},
        {"summary nested 33 deep", 1, "summary='" + deep_33 + "'", LapReadFailure::too_large},
        {"summary nested 32 deep", 1, "summary='" + deep_32 + "'", std::nullopt},
        {"braking zones at the cap", 1, "braking_zones=" + text_ok, std::nullopt},
        {"braking zones over the cap", 1, "braking_zones=" + text_long, LapReadFailure::too_large},
        {"chronology over the cap", 1, "chronology_json=" + text_long, LapReadFailure::too_large},
        {"chronology not a chronology", 1, "chronology_json='{}'", LapReadFailure::invalid_data},
        {"session of another simulator", -1, "UPDATE sessions SET sim='lmu'", LapReadFailure::invalid_data},
        {"session removed in the cloud", -1, "UPDATE sessions SET is_synced=2", LapReadFailure::tombstoned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from freshly stored rows. Rows left from the case before would also be
        // caught by the statements without a session condition, such as the update of all
        // sessions. Laps go first because they refer to their session.
        sql("DELETE FROM laps");
        sql("DELETE FROM sessions");
        store(2);
        // The second lap is the selected one in every case. The cases that alter index 0 therefore
        // show that a bad row which is merely listed on the page refuses the whole read.
        const std::string selected = lap_ids[1];
        if (c.lap < 0) {
            sql(c.assignment);
        } else {
            set_lap(lap_ids[static_cast<std::size_t>(c.lap)], c.assignment);
        }
        auto page = read(selected);
        if (c.failure) {
            ASSERT_FALSE(page);
            EXPECT_EQ(page.error(), *c.failure);
        } else {
            EXPECT_TRUE(page) << static_cast<int>(page.error());
        }
    }
}

TEST_F(LocalLapsPageTest, OnlyTheScopesOwnerSeesItsLaps) {
    store(2);
    sql("UPDATE sessions SET owner_user_id='" + kPageOwner.to_string() + "', owner_environment='production'");
    auto own = read_local_laps_page(s.db(), request(lap_ids[0], kPageOwner), core::SimulatorKind::iracing, 0,
                                    page_budget());
    EXPECT_TRUE(own);
    // Another account and a signed-out user get the same answer as for a lap that does not exist,
    // so the failure does not reveal that the lap is stored.
    for (const std::optional<core::Uuid>& owner : {std::optional<core::Uuid>(kOtherOwner), std::optional<core::Uuid>()}) {
        auto other = read_local_laps_page(s.db(), request(lap_ids[0], owner), core::SimulatorKind::iracing, 0,
                                          page_budget());
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error(), LapReadFailure::blob_missing);
    }
    // A lap of another session is not found through this one.
    const std::string first_session_lap = lap_ids[0];
    // From here session_id names a new session without the owner set above, which a signed-out
    // scope may read. The refusal below therefore comes from the lap belonging elsewhere, not from
    // ownership.
    store(1);
    auto elsewhere = read(first_session_lap);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), LapReadFailure::blob_missing);
}

TEST_F(LocalLapsPageTest, AnEndedBudgetEndsTheRead) {
    store(2);
    telemetry::ReadBudget cancelled = page_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read(lap_ids[0], 0, cancelled).error(), LapReadFailure::cancelled);
    // The second budget is built fresh because the first stays cancelled, and that would hide the
    // deadline failure.
    telemetry::ReadBudget late = page_budget();
    late.deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(read(lap_ids[0], 0, late).error(), LapReadFailure::deadline);
}

TEST_F(LocalLapsPageTest, TheLocalDetailDocumentOpensAsAHistoryDetail) {
    store(3);
    auto document = build_local_history_detail(s.db(), request(lap_ids[2]), core::SimulatorKind::iracing, 0,
                                               page_budget());
    ASSERT_TRUE(document) << static_cast<int>(document.error());
    EXPECT_EQ(document->contract, telemetry::kHistoryDetailContract);
    // The read was made with a signed-out scope, so the document names no owner.
    EXPECT_FALSE(document->owner_id);
    EXPECT_EQ(document->lap_id.to_string(), lap_ids[2]);
    auto opened = telemetry::open_historical_detail(*document);
    ASSERT_TRUE(opened) << static_cast<int>(opened.error());
    EXPECT_EQ(opened->lap_inventory.laps.size(), 3u);

    // With their JSON quotes the two texts have 131,002 and 70,002 bytes. Each stays under the
    // 131,072 byte cap of a single column, so the refusal comes from the size of the document that
    // carries both.
    set_lap(lap_ids[2], "summary='\"" + std::string(131'000, 'y') + "\"', braking_zones='\"" +
                            std::string(70'000, 'z') + "\"'");
    EXPECT_EQ(build_local_history_detail(s.db(), request(lap_ids[2]), core::SimulatorKind::iracing, 0, page_budget())
                  .error(),
              LapReadFailure::too_large);
}

TEST_F(LocalLapsPageTest, TheMetadataRequestReadsTheLapItNames) {
    store(2);
    telemetry::HistoryMetadataRequest metadata;
    metadata.scope = page_scope(std::nullopt);
    metadata.session_id = *core::parse_uuid(session_id);
    metadata.inventory_offset = 1;
    // Naming no lap is not a failure: the result holds a value, and that value is an empty
    // optional. The checks below keep these two levels apart.
    auto none = read_catalogue_selected_lap(std::nullopt, metadata.scope, metadata, s.db(), page_budget());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto named = read_catalogue_selected_lap(*core::parse_uuid(lap_ids[0]), metadata.scope, metadata, s.db(),
                                             page_budget());
    ASSERT_TRUE(named && *named);
    EXPECT_EQ((*named)->inventory.offset, 1u);
    // Two laps are stored and the offset taken from the metadata request skips one, so one is left
    // on the page.
    EXPECT_EQ((*named)->inventory.laps.size(), 1u);
    // The session is stored for iracing, so a request that names another simulator is refused
    // although session and lap both exist.
    metadata.sim = core::SimulatorKind::lmu;
    EXPECT_EQ(read_catalogue_selected_lap(*core::parse_uuid(lap_ids[0]), metadata.scope, metadata, s.db(),
                                          page_budget())
                  .error(),
              LapReadFailure::invalid_data);
}

}  // namespace
}  // namespace zv::history
