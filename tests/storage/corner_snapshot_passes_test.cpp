// The passes that re-seal many laps' corner generations at once: the requeue
// of acknowledged generations and the start-up unbind of refused braking
// zones (the restore is walked through the session restore in
// requeue_test.cpp), laps that cannot be re-sealed, errors that end a pass,
// tombstones that no pass may queue again, and a pass killed mid-way in a
// child process.

#include "storage/uploads/corner_snapshot_passes.hpp"

#include "core/hash.hpp"
#include "core/uuid.hpp"
#include "processing_fixtures.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/open.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>

namespace zv::storage {
namespace {

using testing::Cell;

constexpr std::string_view kSealedAt = "2025-01-01T00:00:00+00:00";
constexpr std::string_view kNow = "2025-02-01T00:00:00+00:00";

class CornerPasses : public ::testing::Test {
public:
    // A waiting lap with one waiting corner linked to `zone`, sealed, its
    // generation put in `state`.
    std::string lap_with_generation(std::string_view state = "acked", Cell zone = std::int64_t{1}) {
        const std::string lap = testing::insert_lap(db, session);
        corner(lap, zone);
        seal(lap);
        db.exec("UPDATE corner_snapshots SET state = '" + std::string(state) + "' WHERE lap_id = '" + lap + "'");
        return lap;
    }
    std::string corner(const std::string& lap, Cell zone, std::int64_t is_synced = 0) {
        std::string id = core::new_uuid_v4().to_string();
        db.corner(id, session, lap, {{"braking_zone_index", zone}, {"is_synced", is_synced}});
        return id;
    }
    void seal(const std::string& lap) {
        auto sealed = seal_corner_snapshot(db.db(), lap, kSealedAt);
        ASSERT_TRUE(sealed) << sealed.error().text();
    }
    std::string generation(const std::string& lap, std::string_view columns) {
        return db.value<std::string>("SELECT '' || " + std::string(columns) + " FROM corner_snapshots WHERE lap_id = '" +
                                     lap + "'");
    }
    std::string lap_column(const std::string& lap, std::string_view column) {
        return db.value<std::string>("SELECT '' || coalesce(" + std::string(column) + ", '-') FROM laps WHERE id = '" +
                                     lap + "'");
    }
    Result<std::vector<std::string>> requeue() {
        auto tx = Transaction::begin(db.db(), Transaction::Mode::immediate);
        if (!tx) return std::unexpected(tx.error());
        auto skipped = requeue_acked_corner_snapshots(db.db(), kNow);
        if (skipped) {
            if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
        }
        return skipped;
    }

    testing::SeededDatabase db;
    std::string session = testing::insert_session(db);
};

TEST_F(CornerPasses, RequeueMakesAcknowledgedGenerationsOfWaitingLapsPendingAgain) {
    const std::string owner = "6f1d2c3b-4a59-4687-9012-abcdef012345";
    const std::string same = lap_with_generation();
    const std::string moved_on = lap_with_generation();
    const std::string uploaded = lap_with_generation();
    const std::string pending = lap_with_generation("pending");
    db.exec("UPDATE corner_snapshots SET owner_user_id = '" + owner + "', environment = 'prod', "
            "expected_generation_id = generation_id, expected_head_bound = 1");
    db.exec("UPDATE laps SET is_synced = 1 WHERE id = '" + uploaded + "'");
    // Stored texts that no longer equal a fresh build (written straight into
    // the generation, so no fence trigger sees it).
    db.exec("UPDATE corner_snapshots SET corner_snapshot_json = '[]', corner_snapshot_sha256 = '" +
            core::sha256_hex("[]") + "' WHERE lap_id = '" + moved_on + "'");
    const auto before = [&](const std::string& lap) { return generation(lap, "generation_id"); };
    const std::string same_id = before(same), moved_id = before(moved_on), uploaded_id = before(uploaded),
                      pending_id = before(pending);
    const std::string same_texts = generation(same, "source_metadata_json || corner_snapshot_json");

    auto skipped = requeue();
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_TRUE(skipped->empty());

    // Texts matched: only id, state and binding change; owner and texts stay.
    EXPECT_NE(before(same), same_id);
    EXPECT_EQ(generation(same, "state || expected_head_bound || coalesce(expected_generation_id, '-') || updated_at"),
              "pending0-" + std::string(kNow));
    EXPECT_EQ(generation(same, "owner_user_id || environment"), owner + "prod");
    EXPECT_EQ(generation(same, "source_metadata_json || corner_snapshot_json"), same_texts);
    // Texts differed: a new generation from the fresh build.
    EXPECT_NE(before(moved_on), moved_id);
    EXPECT_EQ(generation(moved_on, "state"), "pending");
    auto build = build_corner_snapshot(db.db(), moved_on);
    ASSERT_TRUE(build);
    EXPECT_EQ(generation(moved_on, "corner_snapshot_json"), build->corner_snapshot_json);
    // Not waiting, or not acknowledged: untouched.
    EXPECT_EQ(before(uploaded), uploaded_id);
    EXPECT_EQ(generation(uploaded, "state"), "acked");
    EXPECT_EQ(before(pending), pending_id);
}

TEST_F(CornerPasses, RequeueLeavesTombstonedLapsAndSessionsAlone) {
    // Removed in the cloud: one lap of a live session, and a whole session
    // whose lap still reads 0. Even a generation forced back to "acked" past
    // the fence triggers stays as it is.
    const std::string tombstoned_lap = lap_with_generation();
    db.exec("UPDATE laps SET is_synced = 2 WHERE id = '" + tombstoned_lap + "'");
    const std::string live_session = session;
    session = testing::insert_session(db);
    const std::string lap_of_tombstoned_session = lap_with_generation();
    db.exec("UPDATE sessions SET is_synced = 2 WHERE id = '" + session + "'");
    db.exec("UPDATE corner_snapshots SET state = 'acked', invalidation_reason = NULL");
    const std::string before = db.value<std::string>("SELECT group_concat(generation_id) FROM corner_snapshots");

    auto skipped = requeue();
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_TRUE(skipped->empty());
    EXPECT_EQ(db.value<std::string>("SELECT group_concat(generation_id) FROM corner_snapshots"), before);
    EXPECT_EQ(db.value<std::string>("SELECT group_concat(DISTINCT state) FROM corner_snapshots"), "acked");
    EXPECT_EQ(lap_column(tombstoned_lap, "is_synced"), "2");
    EXPECT_EQ(lap_column(lap_of_tombstoned_session, "is_synced"), "0");
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = '" + live_session + "'"), 0);
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = '" + session + "'"), 2);
}

TEST_F(CornerPasses, RequeueSkipsALapThatCannotBeResealedAndKeepsItUploaded) {
    test::LogCapture log("warn");
    const std::string good = lap_with_generation();
    const std::string broken = lap_with_generation();
    const std::string uploaded_corner = corner(broken, nullptr, 1);
    // Samples gone: the lap can no longer be built (the fence trigger fires,
    // so the generation is put back to "acked" by hand).
    db.exec("UPDATE laps SET telemetry_blob = NULL WHERE id = '" + broken + "'");
    db.exec("UPDATE corner_snapshots SET state = 'acked', invalidation_reason = NULL");
    const std::string broken_id = generation(broken, "generation_id");

    auto skipped = requeue();
    ASSERT_TRUE(skipped) << skipped.error().text();
    EXPECT_EQ(*skipped, std::vector<std::string>{broken});
    EXPECT_EQ(generation(good, "state"), "pending");
    EXPECT_EQ(generation(broken, "generation_id || state"), broken_id + "acked");
    EXPECT_EQ(lap_column(broken, "is_synced"), "1");
    EXPECT_EQ(db.value<std::string>("SELECT group_concat(DISTINCT is_synced) FROM session_corners WHERE lap_id = '" +
                                    broken + "'"),
              "1");
    EXPECT_TRUE(log.contains("Corner snapshot could not be re-sealed; skipping this lap and continuing"));
    EXPECT_TRUE(log.contains("the lap has no telemetry blob"));
    EXPECT_TRUE(log.contains("lap_id=" + broken));
    EXPECT_TRUE(log.contains("operation=requeue"));
}

TEST_F(CornerPasses, AnOutOfRangeIntegerEndsThePassKeepingTheLapsDoneBeforeIt) {
    const std::string good = lap_with_generation();
    const std::string bad = lap_with_generation();
    db.exec("UPDATE laps SET lap_number = -1 WHERE id = '" + bad + "'");
    db.exec("UPDATE corner_snapshots SET state = 'acked', invalidation_reason = NULL");
    const std::string bad_id = generation(bad, "generation_id");

    auto tx = Transaction::begin(db.db(), Transaction::Mode::immediate);
    ASSERT_TRUE(tx);
    auto skipped = requeue_acked_corner_snapshots(db.db(), kNow);
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().other_error()->kind, OtherErrorKind::out_of_range);
    // The caller's transaction is still open and usable; its lap is undone.
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(generation(bad, "generation_id || state"), bad_id + "acked");
    EXPECT_EQ(lap_column(bad, "is_synced"), "0");
    // Whether the good lap came first is up to SQLite; if it did, it stays done.
    const std::string good_state = generation(good, "state");
    EXPECT_TRUE(good_state == "pending" || good_state == "acked") << good_state;
}

// The unlinking as one pass (0) or page by page of that many corners, as the start runs it.
class CornerUnbindPages : public CornerPasses, public ::testing::WithParamInterface<std::int64_t> {
protected:
    Result<std::uint32_t> unbind(const core::Clock& clock) {
        if (GetParam() == 0) return unbind_refused_braking_zones(db.db(), clock);
        std::int64_t after = 0;
        std::uint32_t queued = 0;
        while (true) {
            auto page = unbind_refused_braking_zones_after(db.db(), after, GetParam(), clock);
            if (!page) return std::unexpected(page.error());
            queued += page->queued;
            if (!page->last_corner) return queued;
            after = *page->last_corner;
        }
    }
};
INSTANTIATE_TEST_SUITE_P(WholeOrByPage, CornerUnbindPages, ::testing::Values(0, 1, 2));

TEST_P(CornerUnbindPages, UnbindUnlinksRefusedCornersAndQueuesTheirLaps) {
    test::LogCapture log("info");
    db.exec("UPDATE sessions SET is_synced = 1 WHERE id = '" + session + "'");
    const std::string zones =
        R"([{"zoneNumber":1,"startDistPct":0.1,"endDistPct":0.2},{"zoneNumber":2,"startDistPct":0.3,"endDistPct":0.3},)"
        R"({"zoneNumber":3,"startDistPct":0,"endDistPct":1}])";
    // One lap with a well-linked corner, one naming an empty zone, one naming
    // no zone; a lap whose zones are not JSON; a lap without a generation; a
    // lap whose corners all stand; a tombstoned lap.
    const std::string mixed = lap_with_generation("acked", std::int64_t{1});
    const std::string empty_zone = corner(mixed, std::int64_t{2});
    const std::string missing_zone = corner(mixed, std::int64_t{4});
    const std::string kept_corner = db.value<std::string>(
        "SELECT id FROM session_corners WHERE lap_id = '" + mixed + "' AND braking_zone_index = 1");
    const std::string unreadable = lap_with_generation("acked", std::int64_t{1});
    const std::string no_generation = testing::insert_lap(db, session);
    corner(no_generation, std::int64_t{7});
    const std::string standing = lap_with_generation("acked", std::int64_t{3});
    const std::string tombstoned = lap_with_generation("acked", std::int64_t{9});
    db.exec("UPDATE laps SET braking_zones = '" + zones + "', sync_error_count = 10, last_sync_error = 'e', "
            "sync_rejected = 'r', parked_until = 'p'");
    db.exec("UPDATE laps SET braking_zones = 'not json' WHERE id = '" + unreadable + "'");
    db.exec("UPDATE laps SET is_synced = 2 WHERE id = '" + tombstoned + "'");
    // Setting the zone texts fired the fence; the generations start acknowledged.
    for (const std::string& lap : {mixed, unreadable, standing}) seal(lap);
    db.exec("UPDATE corner_snapshots SET state = 'acked' WHERE state = 'pending'");
    const std::string mixed_id = generation(mixed, "generation_id");
    const std::string standing_id = generation(standing, "generation_id");

    core::FakeClock clock;
    auto queued = unbind(clock);
    ASSERT_TRUE(queued) << queued.error().text();
    EXPECT_EQ(*queued, 3U);
    EXPECT_TRUE(db.db().in_autocommit());

    const auto zone_of = [&](const std::string& id) {
        return db.value<std::string>("SELECT '' || coalesce(braking_zone_index, '-') FROM session_corners WHERE id = '" +
                                     id + "'");
    };
    EXPECT_EQ(zone_of(kept_corner), "1");
    EXPECT_EQ(zone_of(empty_zone), "-");
    EXPECT_EQ(zone_of(missing_zone), "-");
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM session_corners WHERE lap_id IN ('" + unreadable + "', '" +
                                     no_generation + "') AND braking_zone_index IS NOT NULL"),
              0);
    // Re-sealed and queued again, with their upload errors cleared.
    EXPECT_NE(generation(mixed, "generation_id"), mixed_id);
    EXPECT_EQ(generation(mixed, "state"), "pending");
    EXPECT_EQ(generation(unreadable, "state"), "pending");
    EXPECT_FALSE(*corner_snapshot_exists(db.db(), no_generation)) << "no seal without a generation";
    for (const std::string& lap : {mixed, unreadable, no_generation}) {
        EXPECT_EQ(lap_column(lap, "sync_error_count || coalesce(last_sync_error, '-') || coalesce(sync_rejected, "
                                  "'-') || coalesce(parked_until, '-')"),
                  "0---")
            << lap;
    }
    EXPECT_EQ(db.value<std::int64_t>("SELECT is_synced FROM sessions"), 0);
    // Nothing refused, or removed in the cloud: untouched.
    EXPECT_EQ(generation(standing, "generation_id || state"), standing_id + "acked");
    EXPECT_EQ(lap_column(standing, "sync_error_count"), "10");
    EXPECT_EQ(db.value<std::int64_t>("SELECT braking_zone_index FROM session_corners WHERE lap_id = '" + tombstoned +
                                     "'"),
              9);
    EXPECT_EQ(lap_column(tombstoned, "is_synced || sync_error_count"), "210");
    EXPECT_TRUE(log.contains("Unlinked corners from braking zones the cloud refuses; the lap uploads again"));
    EXPECT_TRUE(log.contains("lap_id=" + mixed + " corners=2"));

    // A second start finds nothing more to do.
    auto again = unbind(clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0U);
}

TEST_F(CornerPasses, UnbindSkipsALapThatCannotBeResealedAndUndoesItsUnlinking) {
    const std::string broken = lap_with_generation("acked", std::int64_t{5});
    const std::string fine = lap_with_generation("acked", std::int64_t{5});
    db.exec("UPDATE laps SET telemetry_blob = NULL WHERE id = '" + broken + "'");
    core::FakeClock clock;
    auto queued = unbind_refused_braking_zones(db.db(), clock);
    ASSERT_TRUE(queued) << queued.error().text();
    EXPECT_EQ(*queued, 1U);
    EXPECT_EQ(db.value<std::int64_t>("SELECT braking_zone_index FROM session_corners WHERE lap_id = '" + broken + "'"),
              5);
    EXPECT_EQ(db.value<std::int64_t>("SELECT count(*) FROM session_corners WHERE lap_id = '" + fine +
                                     "' AND braking_zone_index IS NULL"),
              1);
}

// ---- a pass killed mid-way ----

struct KilledPass {
    const char* name;
    // Seeds `laps` laps that the pass will change.
    void (*seed)(CornerPasses& fixture, int laps);
    // Runs the whole pass on `connection` (committing it).
    Result<void> (*run)(Connection& connection);
    // How many of the seeded laps the pass has done.
    std::int64_t (*done)(testing::SeededDatabase& db);
};

// Counts updates of one table and parks the process once the count is reached,
// so the parent can kill it with the pass half done.
struct UpdateTrap {
    test::Child* child;
    int remaining;
};

void park_on_update(void* arg, int, const char*, const char* table, sqlite3_int64) {
    auto* trap = static_cast<UpdateTrap*>(arg);
    if (std::string_view(table) != "corner_snapshots" || --trap->remaining != 0) return;
    trap->child->signal_ready();
    trap->child->wait_for_release();
}

class KilledMidPass : public CornerPasses, public ::testing::WithParamInterface<KilledPass> {};

TEST_P(KilledMidPass, LeavesASoundDatabaseThatTheNextPassFinishes) {
    constexpr int kLaps = 40;
    const KilledPass& pass = GetParam();
    pass.seed(*this, kLaps);
    ASSERT_EQ(pass.done(db), 0);

    db.while_closed([&](const std::filesystem::path& folder) {
        testing::Child child([&](test::Child& self) {
            auto opened = open_local_database(folder);
            if (!opened) return 2;
            auto lock = opened->lock();
            // A tiny page cache spills the open transaction's pages to the log.
            if (!lock->execute_batch("PRAGMA cache_size = 2")) return 3;
            UpdateTrap trap{&self, kLaps / 2};
            sqlite3_update_hook(lock->handle(), park_on_update, &trap);
            return pass.run(*lock) ? 0 : 4;
        });
        ASSERT_TRUE(child.await_ready()) << "the pass ended before the trap, status " << child.wait();
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
    });

    EXPECT_EQ(db.value<std::string>("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(pass.done(db), 0) << "the killed transaction left nothing behind";
    auto finished = pass.run(db.db());
    ASSERT_TRUE(finished) << finished.error().text();
    EXPECT_EQ(pass.done(db), kLaps);
    EXPECT_EQ(db.value<std::string>("PRAGMA integrity_check"), "ok");
}

void seed_acked(CornerPasses& fixture, int laps) {
    for (int i = 0; i < laps; ++i) (void)fixture.lap_with_generation("acked");
}
Result<void> run_requeue(Connection& connection) {
    auto tx = Transaction::begin(connection, Transaction::Mode::immediate);
    if (!tx) return std::unexpected(tx.error());
    auto skipped = requeue_acked_corner_snapshots(connection, kNow);
    if (!skipped) return std::unexpected(skipped.error());
    return tx->commit();
}
std::int64_t requeued(testing::SeededDatabase& db) {
    return db.value<std::int64_t>("SELECT count(*) FROM corner_snapshots WHERE state = 'pending'");
}

void seed_refused(CornerPasses& fixture, int laps) {
    // Zone 9 of an empty zone list is refused on every lap.
    for (int i = 0; i < laps; ++i) (void)fixture.lap_with_generation("acked", std::int64_t{9});
}
Result<void> run_unbind(Connection& connection) {
    auto queued = unbind_refused_braking_zones(connection);
    if (!queued) return std::unexpected(queued.error());
    return {};
}
std::int64_t unbound(testing::SeededDatabase& db) {
    return db.value<std::int64_t>("SELECT count(*) FROM session_corners WHERE braking_zone_index IS NULL");
}

INSTANTIATE_TEST_SUITE_P(Passes, KilledMidPass,
                         ::testing::Values(KilledPass{"requeue", seed_acked, run_requeue, requeued},
                                           KilledPass{"unbind", seed_refused, run_unbind, unbound}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::storage
