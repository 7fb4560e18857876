// The engineer's reads of stored laps: the replies of a turn's laps and the
// verified read, over laps stored by the batch store and cloud laps from the
// stand-in backend with its manifest.

#include "commands/history/engineer_lap_read.hpp"
#include "lap_host_fixture.hpp"

#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/read_budgets.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/reads/analysis_lap.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/reads/analysis_manifest.hpp"
#include "sync/account/auth.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <set>
#include <variant>
#include <stdexcept>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using engineer::EngineerErrorCode;
using history::LapContextSelector;

constexpr const char* kEngineerWorkspace = "2b3c4d5e-6f70-4182-93a4-b5c6d7e8f901";
constexpr const char* kSecondDriverId = "0a1b2c3d-4e5f-4061-8273-9a8b7c6d5e4f";
constexpr const char* kManifestSnapshotId = "4c3b2a19-0817-4f6e-9d5c-4b3a29180706";

// The cloud lap's companion as the backend sends it, `dropped` corners left
// out of its table.
sync::HistoricalCompanionDto engineer_cloud_companion(std::uint64_t dropped = 0) {
    sync::HistoricalCompanionDto companion = sync::testing::cloud_lap_companion();
    companion.corners_complete = dropped == 0;
    companion.dropped_corners = dropped;
    return companion;
}

// The account's cloud manifest holding the cloud lap and its session.
core::Json engineer_manifest(const std::function<void(core::Json& lap)>& change = {}) {
    core::Json session{{"id", sync::testing::kLapSession}, {"kind", "session"},   {"sim", "iracing"},
                       {"tombstoned", false},              {"telemetry", "present"}, {"metadataRevision", "s1"}};
    core::Json lap{{"id", sync::testing::kLapLap},
                   {"kind", "lap"},
                   {"parentSessionId", sync::testing::kLapSession},
                   {"sim", "iracing"},
                   {"tombstoned", false},
                   {"telemetry", "present"},
                   {"metadataRevision", "rev-7"}};
    if (change) change(lap);
    return core::Json{{"schemaVersion", 1},
                      {"ownerId", sync::testing::kUserId},
                      {"snapshotId", kManifestSnapshotId},
                      {"sessionCount", 1},
                      {"lapCount", 1},
                      {"complete", true},
                      {"entries", core::Json::array({session, lap})}};
}

TEST(EngineerLapSelection, SelectionsFitTheirKind) {
    struct Case {
        const char* what;
        engineer::LapAnalysisSelection selection;
        std::uint64_t selectors;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"one lap of kind 1", {1, {0}}, 1, true},
        {"one lap of kind 4", {4, {2}}, 3, true},
        {"kind 7 over eight laps", {7, {0, 1, 2, 3, 4, 5, 6, 7}}, 8, true},
        {"kind 9 over a subset", {9, {3, 1}}, 4, true},
        {"kind 1 with two laps", {1, {0, 1}}, 2, false},
        {"kind 2 with nine laps", {2, {0, 1, 2, 3, 4, 5, 6, 7, 8}}, 9, false},
        {"kind 2 without laps", {2, {}}, 2, false},
        {"kind 3", {3, {0}}, 1, false},
        {"kind 0", {0, {0}}, 1, false},
        {"kind 10", {10, {0}}, 1, false},
        {"a repeated position", {8, {1, 0, 1}}, 3, false},
        {"a position past the selectors", {2, {0, 2}}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_lap_analysis_selection(c.selection, c.selectors),
                  c.accepted ? EngineerErrorCode::proceed : EngineerErrorCode::invalid_request);
    }
}

class EngineerLapReadTest : public testing::LapHostFixture {
protected:
    EngineerLapReadTest() : LapHostFixture(kEngineerWorkspace, "Spa") {}

    engineer::EngineerScope turn_scope() {
        const core::OwnerScope live = live_scope();
        return *engineer::new_engineer_scope(live.owner_id, live.environment, live.workspace_id, live.account_epoch);
    }

    telemetry::ReadBudget turn_budget() {
        return telemetry::ReadBudget{.cancel = {}, .deadline = clock.monotonic_now() + 30s, .clock = &clock};
    }

    // A selector with the digests the lap host reads for the lap now.
    LapContextSelector selector_for(const std::string& session, const std::string& lap, const char* source) {
        auto request = request_for(session, lap, source);
        auto read = harness.run(read_divuved_lap(services(), request, std::nullopt, std::nullopt));
        if (!read || !read->record) throw std::runtime_error("the lap could not be read for its selector");
        return LapContextSelector{.source = source,
                                  .session_id = session,
                                  .lap_id = lap,
                                  .sim = "iracing",
                                  .metadata_revision = read->record->metadata_revision,
                                  .compressed_sha256 = read->record->compressed_sha256,
                                  .decoded_sha256 = read->record->decoded_sha256};
    }
    LapContextSelector local_selector(std::size_t lap) {
        return selector_for(stored.session_id, stored.lap_ids.at(lap), "local");
    }

    using Replies = std::expected<std::vector<history::LapReadReply>, EngineerErrorCode>;
    Replies context_laps(std::vector<LapContextSelector> selectors, std::optional<telemetry::ReadBudget> budget = {},
                         std::optional<engineer::EngineerScope> turn = {}) {
        return harness.run(read_engineer_context_laps(services(), turn.value_or(turn_scope()), std::move(selectors),
                                                      budget.value_or(turn_budget())));
    }

    using Verified = std::expected<EngineerLapSources, EngineerErrorCode>;
    std::future<Verified> start_verified(std::vector<LapContextSelector> selectors,
                                         std::optional<engineer::LapAnalysisSelection> selection = {},
                                         std::optional<telemetry::ReadBudget> budget = {}) {
        return harness.start(read_engineer_lap(services(), turn_scope(), std::move(selectors), std::move(selection),
                                               budget.value_or(turn_budget())));
    }
    static Verified finish_verified(std::future<Verified>& pending) {
        if (pending.wait_for(sync::testing::kBoundedWait) != std::future_status::ready) {
            ADD_FAILURE() << "the engineer lap read did not end";
            std::abort();
        }
        return pending.get();
    }
    Verified verified(std::vector<LapContextSelector> selectors,
                      std::optional<engineer::LapAnalysisSelection> selection = {}) {
        auto pending = start_verified(std::move(selectors), std::move(selection));
        return finish_verified(pending);
    }

};

TEST_F(EngineerLapReadTest, TheTurnsLapsAnswerInOrderEachReadAsASnapshotOfItsOwn) {
    const auto first = local_selector(0);
    const auto second = local_selector(2);
    auto replies = context_laps({first, second, first});
    ASSERT_TRUE(replies);
    ASSERT_EQ(replies->size(), 3u);
    const std::vector<std::string> order{stored.lap_ids[0], stored.lap_ids[2], stored.lap_ids[0]};
    std::set<core::Uuid> snapshots;
    for (std::size_t i = 0; i < replies->size(); ++i) {
        const history::LapReadReply& reply = (*replies)[i];
        EXPECT_EQ(reply.selection.lap_id.to_string(), order[i]);
        ASSERT_TRUE(reply.artifact);
        snapshots.insert(reply.selection.snapshot_id);
    }
    EXPECT_EQ((*replies)[0].artifact->compressed_sha256, first.compressed_sha256);
    EXPECT_EQ(snapshots.size(), 3u);
    EXPECT_FALSE(host->reader.held());

    // No laps: the turn is still admitted, and nothing is read.
    auto none = context_laps({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(EngineerLapReadTest, TheFirstLapThatCannotBeReadEndsTheTurnWithOneCode) {
    struct Case {
        const char* name;
        std::function<void(std::vector<LapContextSelector>&)> change;
        const char* reason;
        EngineerErrorCode code;
    };
    const std::vector<Case> cases{
        {"a stale digest", [](auto& s) { s[1].compressed_sha256 = std::string(64, 'a'); }, "contentChanged",
         EngineerErrorCode::context_unavailable},
        {"the lap removed in the cloud",
         [this](auto&) { sql("UPDATE laps SET is_synced=2 WHERE id='" + stored.lap_ids[1] + "'"); }, "tombstoned",
         EngineerErrorCode::context_unavailable},
        {"not a lap selector", [](auto& s) { s[1].lap_id = s[1].session_id; }, "invalidData",
         EngineerErrorCode::context_unavailable},
        {"an unknown source", [](auto& s) { s[1].source = "elsewhere"; }, "invalidData",
         EngineerErrorCode::context_unavailable},
    };
    const auto good = std::vector<LapContextSelector>{local_selector(0), local_selector(1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto selectors = good;
        c.change(selectors);
        test::LogCapture log;
        auto replies = context_laps(selectors);
        ASSERT_FALSE(replies);
        EXPECT_EQ(replies.error(), c.code);
        EXPECT_TRUE(log.contains("Engineer lap read refused reason=" + std::string(c.reason))) << log.text();
        sql("UPDATE laps SET is_synced=0");
    }
    EXPECT_FALSE(host->reader.held());
}

TEST_F(EngineerLapReadTest, AMovedAccountOrASpentBudgetEndsTheTurnBeforeAnyLap) {
    const auto lap = local_selector(0);
    test::LogCapture log;

    const engineer::EngineerScope began = turn_scope();
    harness.sign_out();  // the epoch moves on
    EXPECT_EQ(context_laps({lap}, std::nullopt, began).error(), EngineerErrorCode::scope_changed);

    auto cancelled = turn_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(context_laps({lap}, cancelled).error(), EngineerErrorCode::cancelled);

    auto late = turn_budget();
    clock.advance(31s);
    EXPECT_EQ(context_laps({lap}, late).error(), EngineerErrorCode::deadline);

    auto no_workspace = services();
    no_workspace.workspace = {};
    auto refused = harness.run(read_engineer_context_laps(no_workspace, turn_scope(), {lap}, turn_budget()));
    EXPECT_EQ(refused.error(), EngineerErrorCode::context_unavailable);

    EXPECT_FALSE(log.contains("Engineer lap read refused")) << log.text();
}

TEST_F(EngineerLapReadTest, VerifiedLocalLapsGiveTheirSourcesWithoutAskingTheCloud) {
    auto read = verified({local_selector(0), local_selector(1)});
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    EXPECT_FALSE(read->analysis);
    ASSERT_EQ(read->sources.size(), 2u);
    const sync::LapSourceRef& source = read->sources[1].at(0);
    EXPECT_FALSE(source.cloud);
    EXPECT_EQ(source.lap_id.to_string(), stored.lap_ids[1]);
    EXPECT_EQ(source.session_id.to_string(), stored.session_id);
    EXPECT_EQ(source.expected_compressed_sha256, local_selector(1).compressed_sha256);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_FALSE(host->reader.held());

    auto none = verified({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->sources.empty());
}

TEST_F(EngineerLapReadTest, ASelectionGivesTheEvidenceOfItsLaps) {
    const auto first = local_selector(0);
    const auto second = local_selector(2);

    // The lap's own block: its trace.
    auto single = verified({first, second}, engineer::LapAnalysisSelection{.kind = 1, .positions = {1}});
    ASSERT_TRUE(single) << static_cast<int>(single.error());
    ASSERT_TRUE(single->analysis);
    const auto* block = std::get_if<history::HistoryBlock>(&*single->analysis);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->refs.size(), 1u);
    EXPECT_EQ(block->refs[0].lap_id.to_string(), stored.lap_ids[2]);
    EXPECT_TRUE(std::holds_alternative<history::HistoryTrace>(block->data));

    // A review over both: the same content is never two observations.
    auto review = verified({first, second, first}, engineer::LapAnalysisSelection{.kind = 7, .positions = {2, 0, 1}});
    ASSERT_TRUE(review) << static_cast<int>(review.error());
    ASSERT_EQ(review->sources.size(), 3u);
    const auto* record = std::get_if<engineer::CoachingReviewRecord>(&*review->analysis);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->mode, 0);
    EXPECT_EQ(record->counts.requested_resources, 3u);
    EXPECT_EQ(record->counts.unique_content_observations, 2u);
    ASSERT_TRUE(record->measures);
    EXPECT_EQ((*record->measures)[0].position, 0u);
    EXPECT_EQ((*record->measures)[0].measures.values.at(0), 5u);  // the stored lap's samples

    // Rows without pit contexts: the lap's stint is not known, and the
    // summary says so rather than making one up.
    auto stint = verified({first}, engineer::LapAnalysisSelection{.kind = 4, .positions = {0}});
    ASSERT_TRUE(stint) << static_cast<int>(stint.error());
    const auto* summary_block = std::get_if<history::HistoryBlock>(&*stint->analysis);
    ASSERT_NE(summary_block, nullptr);
    EXPECT_EQ(summary_block->state, history::HistoryBlockState::unavailable);
    const auto* summary = std::get_if<history::HistoryStintSummary>(&summary_block->data);
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->stints.empty());
    EXPECT_EQ(summary->unknown_membership_laps, 3u);
}

TEST_F(EngineerLapReadTest, RequestsOutsideTheRulesAreRefusedBeforeAnyRead) {
    const auto lap = local_selector(0);
    test::LogCapture log;
    EXPECT_EQ(verified(std::vector<LapContextSelector>(9, lap)).error(), EngineerErrorCode::invalid_request);
    auto not_a_lap = lap;
    not_a_lap.sim = "rfactor";
    EXPECT_EQ(verified({lap, not_a_lap}).error(), EngineerErrorCode::invalid_request);
    EXPECT_EQ(verified({lap}, engineer::LapAnalysisSelection{.kind = 2, .positions = {1}}).error(),
              EngineerErrorCode::invalid_request);
    auto bad_turn = turn_scope();
    bad_turn.account_epoch = 0;
    auto refused = harness.run(read_engineer_lap(services(), bad_turn, {lap}, std::nullopt, turn_budget()));
    EXPECT_EQ(refused.error(), EngineerErrorCode::invalid_request);
    EXPECT_FALSE(log.contains("Engineer lap read refused")) << log.text();
}

TEST_F(EngineerLapReadTest, EverySourceIsProvedAgainstTheDatabaseAgain) {
    const auto lap = local_selector(0);
    auto read = verified({lap});
    ASSERT_TRUE(read);
    const core::OwnerScope scope = live_scope();
    auto verify = [&](std::vector<std::vector<sync::LapSourceRef>> sources, telemetry::ReadBudget budget) {
        auto lock = database.lock();
        return verify_engineer_lap_sources(std::move(sources), *lock, scope, budget);
    };
    ASSERT_TRUE(verify(read->sources, turn_budget()));

    struct Case {
        const char* name;
        std::function<void(sync::LapSourceRef&)> change;
        EngineerErrorCode code;
    };
    const std::vector<Case> cases{
        {"another blob digest", [](auto& s) { s.expected_compressed_sha256 = std::string(64, 'b'); },
         EngineerErrorCode::context_unavailable},
        {"a companion that is rebuilt differently", [](auto& s) { s.expected_companion_sha256 = std::string(64, 'c'); },
         EngineerErrorCode::context_unavailable},
        {"a cloud lap whose local copy was removed",
         [this](auto& s) {
             s.cloud = true;
             sql("UPDATE laps SET is_synced=2 WHERE id='" + stored.lap_ids[0] + "'");
         },
         EngineerErrorCode::context_unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sources = read->sources;
        c.change(sources[0][0]);
        auto verdict = verify(sources, turn_budget());
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error(), c.code);
    }
    sql("UPDATE laps SET is_synced=0");
    auto cancelled = turn_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(verify(read->sources, cancelled).error(), EngineerErrorCode::cancelled);
}

// The practice laps as one stint of 300 samples, 100 per lap in lap
// number order, and corners on two of them.
class EngineerSessionRowsTest : public EngineerLapReadTest {
protected:
    EngineerSessionRowsTest() {
        for (std::size_t i = 0; i < stored.lap_ids.size(); ++i) {
            const std::string& lap = stored.lap_ids[i];
            const auto number = database.lock()->query_value<std::int64_t>("SELECT lap_number FROM laps WHERE id=?1", lap);
            if (!number) throw std::runtime_error("the stored lap has no number");
            const std::int64_t start = (*number - 1) * 100;
            sql("UPDATE laps SET chronology_json='{\"chronologyVersion\":1,\"sourceContentSha256\":\"" +
                std::string(64, 'a') + "\",\"sourceSegment\":0,\"sourceLapStart\":" + std::to_string(start) +
                ",\"sourceLapEnd\":" + std::to_string(start + 100) +
                ",\"sourceStartUs\":0,\"sourceEndUs\":1000}', summary='{\"pitContext\":{\"detectorVersion\":1,"
                "\"state\":\"on_track\",\"reason\":null,\"stintStartSample\":0,\"stintEndSample\":300}}', "
                "track_coverage_pct=99.0 WHERE id='" + lap + "'");
        }
        corner("a-straight", stored.lap_ids[0], 0, "straight");
        corner("b-left", stored.lap_ids[0], 1, "left");
        corner("c-right", stored.lap_ids[0], 2, "right");
        corner("d-left", stored.lap_ids[2], 1, "left");
    }

    void corner(const std::string& id, const std::string& lap, int index, const std::string& type) {
        sql("INSERT INTO session_corners (id,session_id,lap_id,corner_index,corner_type,start_dist,end_dist,"
            "entry_speed,apex_speed,exit_speed,max_lateral_g,metadata_json,is_synced,created_at) VALUES ('" +
            id + "','" + stored.session_id + "','" + lap + "'," + std::to_string(index) + ",'" + type + "'," +
            std::to_string(index / 10.0) + "," + std::to_string(index / 10.0 + 0.05) +
            ",30.0,12.0,25.0,2.0,NULL,0,'2025-04-02T09:00:00Z')");
    }

    static const history::HistoryBlock& block_of(const EngineerLapSources& read) {
        const auto* block = std::get_if<history::HistoryBlock>(&*read.analysis);
        if (block == nullptr) throw std::runtime_error("the evidence is not a block");
        return *block;
    }
};

TEST_F(EngineerSessionRowsTest, ACornerTableHoldsTheSelectedLapsCornersFromTheirSession) {
    auto read = verified({local_selector(2), local_selector(1), local_selector(0)},
                         engineer::LapAnalysisSelection{.kind = 2, .positions = {2, 0}});
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    const history::HistoryBlock& block = block_of(*read);
    EXPECT_EQ(block.block_type, "corner_table");
    const auto* table = std::get_if<history::HistoryCornerTable>(&block.data);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->missing_corner_laps, 0u);
    EXPECT_FALSE(table->rows_truncated);
    std::vector<std::string> rows;
    for (const history::HistoryCornerRow& row : table->rows) {
        rows.push_back(std::to_string(row.reference_index) + ":" + row.lap_id.to_string().substr(0, 8) + ":" +
                       row.corner.row_id);
    }
    // Request order, the straight left out.
    const std::vector<std::string> expected{"0:" + stored.lap_ids[0].substr(0, 8) + ":b-left",
                                            "0:" + stored.lap_ids[0].substr(0, 8) + ":c-right",
                                            "1:" + stored.lap_ids[2].substr(0, 8) + ":d-left"};
    EXPECT_EQ(rows, expected);
}

TEST_F(EngineerSessionRowsTest, AStintSummaryCountsTheLapsOfTheStintFromTheSessionsRows) {
    auto read = verified({local_selector(1)}, engineer::LapAnalysisSelection{.kind = 4, .positions = {0}});
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    const history::HistoryBlock& block = block_of(*read);
    EXPECT_EQ(block.block_type, "stint_summary");
    const auto* summary = std::get_if<history::HistoryStintSummary>(&block.data);
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->inventory_complete);
    EXPECT_EQ(summary->total_session_laps, 3u);
    EXPECT_EQ(summary->unknown_membership_laps, 0u);
    ASSERT_EQ(summary->stints.size(), 1u);
    const history::HistoryStint& stint = summary->stints[0];
    EXPECT_EQ(stint.membership, "complete");
    EXPECT_EQ(stint.lap_ids.size(), 3u);
    EXPECT_EQ(stint.official_timed_laps, 3u);
    EXPECT_EQ(stint.clean_laps, 3u);
    ASSERT_TRUE(stint.best_official_seconds);
    EXPECT_DOUBLE_EQ(*stint.best_official_seconds, 100.001);
}

TEST_F(EngineerSessionRowsTest, ASessionOfAnotherAccountGivesNoRows) {
    const auto lap = local_selector(0);
    const core::OwnerScope scope = live_scope();
    sql("UPDATE sessions SET owner_user_id='" + std::string(kSecondDriverId) + "', owner_environment='production'");
    auto sessions = read_engineer_lap_sessions(*database.lock(), {*core::parse_uuid(stored.session_id)}, scope, scope,
                                               turn_budget());
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_FALSE(sessions->at(0).manifest);
    // Its laps are not read either.
    auto read = verified({lap}, engineer::LapAnalysisSelection{.kind = 2, .positions = {0}});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), EngineerErrorCode::context_unavailable);
}

TEST_F(EngineerSessionRowsTest, ABudgetThatRunsOutDuringTheSessionReadEndsIt) {
    const core::OwnerScope scope = live_scope();
    const std::vector<core::Uuid> sessions{*core::parse_uuid(stored.session_id)};
    // A deadline at every step of the read until the read fits in it.
    std::int64_t steps = 1;
    for (;; ++steps) {
        SCOPED_TRACE(steps);
        ASSERT_LT(steps, 1000);
        test::TickingClock ticking;
        const telemetry::ReadBudget budget{
            .cancel = {}, .deadline = core::MonotonicTime{} + std::chrono::milliseconds(steps), .clock = &ticking};
        auto read = read_engineer_lap_sessions(*database.lock(), sessions, scope, scope, budget);
        if (read) {
            ASSERT_TRUE(read->at(0).manifest);
            break;
        }
        EXPECT_EQ(read.error(), EngineerErrorCode::deadline);
    }
    EXPECT_GT(steps, 5);  // it ran out inside the read, not only before it
    auto cancelled = turn_budget();
    cancelled.cancel.cancel();
    EXPECT_EQ(read_engineer_lap_sessions(*database.lock(), sessions, scope, scope, cancelled).error(),
              EngineerErrorCode::cancelled);
    auto moved = scope;
    ++moved.account_epoch;
    EXPECT_EQ(read_engineer_lap_sessions(*database.lock(), sessions, scope, moved, turn_budget()).error(),
              EngineerErrorCode::scope_changed);
}

class EngineerCloudLapReadTest : public EngineerLapReadTest {
protected:
    EngineerCloudLapReadTest() {
        harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
        // The stored session is the signed-in account's own.
        sql("UPDATE sessions SET owner_user_id='" + std::string(sync::testing::kUserId) +
            "', owner_environment='production'");
        backend.route("POST", std::string(sync::kAnalysisLapPath), framed_reply(engineer_cloud_companion()));
        backend.route("POST", std::string(sync::kAnalysisManifestPath),
                      test::FakeReply(200, core::write_json(engineer_manifest())));
    }

    test::FakeReply framed_reply(const sync::HistoricalCompanionDto& companion) const {
        sync::testing::LapReplyParts parts(blob);
        parts.frame(sync::write_canonical_companion(companion));
        return parts.reply();
    }

    LapContextSelector cloud_selector() {
        return selector_for(sync::testing::kLapSession, sync::testing::kLapLap, "cloud");
    }

    std::size_t lap_requests() const { return backend.requests_to("POST", std::string(sync::kAnalysisLapPath)).size(); }

    storage::CompressedTelemetryBlob blob = sync::testing::cloud_lap_blob();
};

TEST_F(EngineerCloudLapReadTest, ACloudLapIsConfirmedByTheManifestAndItsCompanionReadAgain) {
    const auto cloud = cloud_selector();
    backend.forget_requests();
    auto read = verified({cloud, local_selector(1)});
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    const sync::LapSourceRef& source = read->sources.at(0).at(0);
    EXPECT_TRUE(source.cloud);
    EXPECT_EQ(source.owner_id, core::parse_uuid(sync::testing::kUserId));
    EXPECT_EQ(source.expected_metadata_revision, "rev-7");
    // The companion digest is the one its canonical form gives once the
    // lap's own digests are in it.
    auto filled = engineer_cloud_companion();
    filled.laps[0].compressed_sha256 = blob.compressed_sha256;
    filled.laps[0].decoded_sha256 = blob.decoded_sha256;
    filled.laps[0].version_evidence = telemetry::VersionEvidence::explicit_v2;
    EXPECT_EQ(source.expected_companion_sha256, sync::companion_sha256(filled).value());
    EXPECT_EQ(lap_requests(), 2u);  // the lap's read and the proof of its companion
    EXPECT_EQ(backend.requests_to("POST", std::string(sync::kAnalysisManifestPath)).size(), 1u);
    EXPECT_FALSE(host->reader.held());
}

TEST_F(EngineerCloudLapReadTest, ACloudLapHasNoSessionRowsAndTheCornerTableSaysSo) {
    const auto cloud = cloud_selector();
    const auto local = local_selector(0);
    sql("INSERT INTO session_corners (id,session_id,lap_id,corner_index,corner_type,start_dist,end_dist,entry_speed,"
        "apex_speed,exit_speed,max_lateral_g,metadata_json,is_synced,created_at) VALUES ('e-left','" +
        stored.session_id + "','" + stored.lap_ids[0] + "',1,'left',0.1,0.15,30.0,12.0,25.0,2.0,NULL,0,"
        "'2025-04-02T09:00:00Z')");
    auto read = verified({cloud, local}, engineer::LapAnalysisSelection{.kind = 2, .positions = {0, 1}});
    ASSERT_TRUE(read) << static_cast<int>(read.error());
    const auto* block = std::get_if<history::HistoryBlock>(&*read->analysis);
    ASSERT_NE(block, nullptr);
    const auto* table = std::get_if<history::HistoryCornerTable>(&block->data);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->missing_corner_laps, 1u);
    ASSERT_EQ(table->rows.size(), 1u);
    EXPECT_EQ(table->rows[0].reference_index, 1u);
    EXPECT_EQ(table->rows[0].corner.row_id, "e-left");
    EXPECT_NE(std::ranges::find(block->limitations, history::HistoryLimitation::official_validity_unknown),
              block->limitations.end());
}

TEST_F(EngineerCloudLapReadTest, EachLapIsReadAsATraceOfTheWholeLapInSixteenPoints) {
    const auto cloud = cloud_selector();
    auto lap = harness.run(read_engineer_context_lap(services(), live_scope(), cloud, turn_budget()));
    ASSERT_TRUE(lap) << lap.error();
    ASSERT_TRUE(lap->read.outputs.block);
    const auto* trace = std::get_if<history::HistoryTrace>(&lap->read.outputs.block->data);
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(trace->start_fraction, 0.0);
    EXPECT_EQ(trace->end_fraction, 1.0);
    EXPECT_EQ(trace->sample_count, 50u);
    EXPECT_EQ(trace->trace.size(), kEngineerTracePoints);
    ASSERT_EQ(lap->sources.size(), 1u);
    EXPECT_EQ(lap->sources[0].expected_companion_sha256, lap->read.ref->companion_digest);
}

TEST_F(EngineerCloudLapReadTest, AManifestThatNoLongerConfirmsTheLapGivesNoSources) {
    const auto cloud = cloud_selector();
    struct Case {
        const char* name;
        test::FakeReply manifest;
    };
    const auto changed = [](const std::function<void(core::Json&)>& change) {
        return test::FakeReply(200, core::write_json(engineer_manifest(change)));
    };
    auto without_lap = engineer_manifest();
    without_lap["entries"] = core::Json::array({without_lap["entries"][0]});
    without_lap["lapCount"] = 0;
    const std::vector<Case> cases{
        {"the lap no longer listed", test::FakeReply(200, core::write_json(without_lap))},
        {"the lap removed", changed([](core::Json& lap) { lap["tombstoned"] = true; })},
        {"its telemetry absent", changed([](core::Json& lap) { lap["telemetry"] = "absent"; })},
        {"a newer revision", changed([](core::Json& lap) { lap["metadataRevision"] = "rev-8"; })},
        {"the manifest unavailable", test::FakeReply(503, "{}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend.route("POST", std::string(sync::kAnalysisManifestPath), c.manifest);
        backend.forget_requests();
        auto read = verified({cloud});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), EngineerErrorCode::context_unavailable);
        EXPECT_EQ(lap_requests(), 1u);  // never read again
    }
}

TEST_F(EngineerCloudLapReadTest, ACompanionThatChangedBetweenTheReadsGivesNoSources) {
    const auto cloud = cloud_selector();
    backend.route_sequence("POST", std::string(sync::kAnalysisLapPath),
                           {framed_reply(engineer_cloud_companion()), framed_reply(engineer_cloud_companion(3))});
    auto read = verified({cloud});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), EngineerErrorCode::context_unavailable);
}

TEST_F(EngineerCloudLapReadTest, AnAccountSwitchDuringTheReadNeverGivesTheOtherAccountsSources) {
    const auto cloud = cloud_selector();
    // The switch lands while the manifest is being read.
    backend.route_responder("POST", std::string(sync::kAnalysisManifestPath), [this](const test::RecordedRequest&) {
        harness.sign_in(sync::testing::kToken, kSecondDriverId);
        return test::FakeReply(200, core::write_json(engineer_manifest()));
    });
    auto read = verified({cloud});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), EngineerErrorCode::scope_changed);
}

TEST_F(EngineerCloudLapReadTest, ACancelDuringTheManifestReadEndsTheRequest) {
    const auto cloud = cloud_selector();
    const auto budget = turn_budget();
    backend.route_responder("POST", std::string(sync::kAnalysisManifestPath), [budget](const test::RecordedRequest&) {
        budget.cancel.cancel();
        return test::FakeReply(200, core::write_json(engineer_manifest()));
    });
    backend.forget_requests();
    auto pending = start_verified({cloud}, std::nullopt, budget);
    auto read = finish_verified(pending);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), EngineerErrorCode::cancelled);
    EXPECT_EQ(lap_requests(), 1u);  // the companion is not read again
}

TEST_F(EngineerCloudLapReadTest, ABudgetThatRunsOutDuringALapEndsTheRequest) {
    const auto cloud = cloud_selector();
    const auto local = local_selector(0);
    backend.forget_requests();
    backend.hold();
    auto pending = start_verified({local, cloud});
    ASSERT_TRUE(backend.await_requests(1));
    clock.advance(31s);
    auto read = finish_verified(pending);
    backend.release();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), EngineerErrorCode::deadline);
    EXPECT_FALSE(host->reader.held());
}

}  // namespace
}  // namespace zv::commands
