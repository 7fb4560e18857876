// Storing a processed session in one transaction: a first store, its replay,
// the refusals of a replay that disagrees with what is stored, refreshes of
// laps stored with an older analysis, and nothing left behind by a failure or
// a process killed in the middle.

#include "storage/recordings/batch_store.hpp"

#include "core/uuid.hpp"
#include "storage/open.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "processing_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

namespace zv::storage {
namespace {

using namespace std::chrono_literals;
using testing::SeededDatabase;

// 2025-03-01 14:00 UTC. The session ends 40 minutes later, which gives the 14:00 and 14:40 texts
// expected in the sessions row.
const core::WallTime kStart = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 14h;

// Built from its arguments alone, so a replay of the same lap carries an equal chronology. Lap 2
// gets 2000 to 2900 and 2'000'000 to 92'000'000; the digest is one character repeated to the 64 of
// a SHA-256 in hex.
telemetry::DivuveddLapChronology chronology(char digest, std::uint32_t segment, std::uint32_t lap) {
    const std::uint64_t first = std::uint64_t{lap} * 1000;
    return {1, std::string(64, digest), segment, first, first + 900, first * 1000, first * 1000 + 90'000'000};
}

// Two calls with the same arguments describe the same recording. The replay tests depend on that:
// they store one result, then offer a second one, changed or not.
telemetry::ProcessedSession processed_session(int laps, char digest = 'a') {
    telemetry::ProcessedSession s;
    s.track_name = "Spa";
    s.car_name = "GT3";
    s.session_type = "Practice";
    s.sim = "iracing";
    s.source_file_kind = "ibt";
    s.started_at = kStart;
    s.ended_at = kStart + 40min;
    // Must name the ibt_files row that the BatchStore fixture inserts, since a store also updates
    // that row.
    s.source_file_id = "file-1";
    s.file_ref = telemetry::TelemetryFileRef{core::SimulatorKind::iracing, "file-1", static_cast<std::uint32_t>(laps),
                                             std::nullopt};
    for (int i = 1; i <= laps; ++i) {
        telemetry::ProcessedLap lap;
        lap.lap_number = static_cast<std::uint32_t>(i);
        // Lap 1 takes 90001 ms, lap 2 takes 90002 ms and so on. Lap 1 is therefore the best lap,
        // and number and time together tell the laps apart.
        lap.lap_time_ms = 90'000 + static_cast<std::uint32_t>(i);
        lap.is_valid = true;
        for (int k = 0; k < 20; ++k) {
            // The second value grows with the lap number, so no two laps of a session hold the
            // same samples.
            lap.samples.push_back(testing::sample(k * 0.1, 40.0F + static_cast<float>(i + k), k / 20.0F));
        }
        lap.facts.chronology = chronology(digest, 0, static_cast<std::uint32_t>(i));
        // 99.5 has an exact binary form, so the SQL checks can compare the stored column with =
        // 99.5.
        lap.facts.track_coverage_pct = 99.5F;
        s.laps.push_back(std::move(lap));
    }
    telemetry::SetupSnapshotDivuved setup;
    // 12 is the byte length of the text beside it; change both together.
    setup.raw = telemetry::SetupRawText{"CarSetup: {}", 12, telemetry::SetupTextFormat::iracing_setup_yaml};
    setup.sim = "iracing";
    setup.source_run_id = "run-1";
    setup.channel = "ibt";
    setup.captured_at = kStart;
    s.setup_snapshot = setup;
    return s;
}

// A session that keeps its setup snapshot but has no laps (preparation
// itself refuses a session without laps).
PreparedSession without_laps(PreparedSession p) {
    // The laps are held twice, in prepared form and in the session they came from. Both lists are
    // emptied so that the two stay in step.
    p.laps.clear();
    p.session.laps.clear();
    return p;
}

PreparedSession prepared(telemetry::ProcessedSession s) {
    // Throwing makes gtest report a refused preparation as a failure of the calling test, before
    // an empty result can be dereferenced.
    auto p = prepare_processed_session(std::move(s));
    if (!p) throw std::runtime_error(p.error().text());
    for (auto& lap : p->laps) {
        LapCornerRow corner;
        // The corner gets a new id on each call while its other values stay the same. A replay
        // thus arrives with unknown corner ids, and the store has to recognise the corner by its
        // content.
        corner.id = core::new_uuid_v4().to_string();
        corner.corner_type = "corner";
        corner.corner_index = 0;
        corner.start_dist = 0.25F;
        corner.end_dist = 0.3F;
        corner.apex_speed = 30.5F;
        corner.metadata_json = "{}";
        // One corner per lap, so tests can expect as many session_corners rows as laps.
        lap.corner_rows = {corner};
    }
    return std::move(*p);
}

class BatchStore : public ::testing::Test {
protected:
    // A store finishes by updating this file's row and fails if the row is still 'discovered', so
    // the fixture starts it as 'processing'.
    BatchStore() { file_row("file-1", "processing"); }

    void file_row(const std::string& id, const std::string& status) {
        s.insert("ibt_files", {{"id", id},
                               {"file_path", "/t/" + id},
                               {"file_name", id},
                               {"file_size_bytes", std::int64_t{1}},
                               {"file_modified_at", "x"},
                               {"status", status},
                               {"discovered_at", "x"},
                               {"created_at", "x"},
                               {"updated_at", "x"}});
    }

    // Stores with the fixture's clock, which makes created_at predictable, and with one journal
    // shared by the stores of a test. When outcomes is given it collects one entry per lap, in the
    // order the store reports them.
    std::expected<StoredSessionBatch, ProcessedSessionError> store(PreparedSession p,
                                                                   std::vector<PreparedLapOutcome>* outcomes = nullptr) {
        BatchStoreOptions options;
        options.clock = &s.clock;
        options.journal = &journal;
        // The hook keeps the raw pointer, so the vector must outlive the store call. Entries are
        // appended: a test that stores twice into one vector has to clear it in between.
        if (outcomes) options.after_lap = [outcomes](std::size_t, PreparedLapOutcome o) { outcomes->push_back(o); };
        return store_session_batch(s.db(), std::move(p), options);
    }
    // For stores that must succeed. It throws with the store's error text, so tests can use the
    // result without checking it.
    StoredSessionBatch stored(PreparedSession p, std::vector<PreparedLapOutcome>* outcomes = nullptr) {
        auto r = store(std::move(p), outcomes);
        if (!r) throw std::runtime_error(r.error().text());
        return *r;
    }
    // For stores that must fail. Besides handing back the error text it checks that the connection
    // is in autocommit again, which means the failed batch left no transaction open.
    std::string refused(PreparedSession p) {
        auto r = store(std::move(p));
        EXPECT_FALSE(r);
        EXPECT_TRUE(s.db().in_autocommit());
        return r ? std::string() : r.error().text();
    }
    std::int64_t count(const std::string& table) { return s.value<std::int64_t>("SELECT COUNT(*) FROM " + table); }
    // Every column of every lap row, to prove a replay wrote none.
    std::string lap_rows() {
        // Joining with a NULL gives NULL, and group_concat skips NULLs. Without the COALESCE calls
        // a lap lacking a blob, version or chronology would drop out of the text and a change to
        // it would go unseen.
        return s.value<std::string>("SELECT group_concat(id || lap_number || is_synced || created_at || "
                                    "COALESCE(hex(telemetry_blob), '-') || COALESCE(analysis_version, '-') || "
                                    "COALESCE(chronology_json, '-'), '|') FROM laps");
    }

    SeededDatabase s;
    SessionIdentityJournal journal;
};

TEST_F(BatchStore, StoresAFileAndRecognisesTheSameFileAsAReplay) {
    // The counter takes no connection and may have moved in earlier tests of this process, so only
    // differences from this value are checked.
    const auto generation = stored_laps_generation();
    std::vector<PreparedLapOutcome> outcomes;
    const auto first = stored(prepared(processed_session(3)), &outcomes);
    EXPECT_EQ(outcomes, std::vector(3, PreparedLapOutcome::Inserted));
    EXPECT_EQ(first.lap_ids.size(), 3U);
    ASSERT_TRUE(first.setup_snapshot_id);
    // One step for a batch of three laps: the counter counts stores, not laps.
    EXPECT_EQ(stored_laps_generation(), generation + 1);
    EXPECT_EQ(count("source_file_sessions"), 1);
    EXPECT_EQ(count("session_corners"), 3);
    EXPECT_EQ(count("corner_snapshots"), 3);
    // The best time is the smallest of 90001, 90002 and 90003. The end time is the start plus 40
    // minutes.
    EXPECT_TRUE(s.value<bool>("SELECT total_laps = 3 AND best_lap_time_ms = 90001 AND ended_at = "
                              "'2025-03-01T14:40:00+00:00' AND started_at = '2025-03-01T14:00:00+00:00' FROM sessions"));
    EXPECT_TRUE(s.value<bool>("SELECT analysis_version = 7 AND ibt_file_id = 'file-1' AND created_at = "
                              "'2025-01-01T00:00:00+00:00' AND track_coverage_pct = 99.5 FROM laps WHERE lap_number = 1"));
    // The file's row changes in the same store: it becomes 'ready' and points to the new session.
    EXPECT_TRUE(s.value<bool>("SELECT status = 'ready' AND laps_count = 3 AND session_id = (SELECT id FROM sessions) "
                              "FROM ibt_files"));
    EXPECT_TRUE(s.value<bool>("SELECT sync_state = 'pending' AND owner_user_id IS NULL AND created_at = updated_at "
                              "FROM setup_snapshots"));

    // Marks the rows as uploaded so the replay's effect shows: the laps must keep the 1, while the
    // session must go back to 0.
    s.exec("UPDATE laps SET is_synced = 1; UPDATE sessions SET is_synced = 1");
    // Taken after the update above, or that update would look like a write by the replay.
    const auto before = lap_rows();
    outcomes.clear();
    const auto again = stored(prepared(processed_session(3)), &outcomes);
    EXPECT_EQ(outcomes, std::vector(3, PreparedLapOutcome::Validated));
    // The replay has to hand back the ids of the first store, so callers can treat both results
    // alike.
    EXPECT_EQ(again, first);
    EXPECT_EQ(count("laps"), 3);
    EXPECT_EQ(count("session_corners"), 3);
    EXPECT_EQ(lap_rows(), before);  // no lap row written, sync state untouched
    EXPECT_EQ(s.value<std::int64_t>("SELECT is_synced FROM sessions"), 0);  // the session queues again
    // A replay that carries laps moves the counter too, even though it wrote no lap row.
    EXPECT_EQ(stored_laps_generation(), generation + 2);
}

TEST_F(BatchStore, BatchWithoutLapsStoresTheSessionAndLeavesTheCounterAlone) {
    const auto generation = stored_laps_generation();
    // The laps are removed only after preparation, which needs at least one.
    const auto result = stored(without_laps(prepared(processed_session(1))));
    EXPECT_TRUE(result.lap_ids.empty());
    EXPECT_TRUE(result.setup_snapshot_id);
    EXPECT_EQ(count("sessions"), 1);
    EXPECT_EQ(count("source_file_sessions"), 1);
    // No lap came with the batch, so there is nothing for the counter to announce.
    EXPECT_EQ(stored_laps_generation(), generation);
}

TEST_F(BatchStore, AFailureInTheLastStepLeavesNothingOfTheBatch) {
    auto bad_last_lap = prepared(processed_session(3));
    // Only the last of three laps is made invalid, by a segment number the store does not accept.
    // The two good laps before it must not survive the refusal.
    bad_last_lap.laps.back().lap_facts.chronology->source_segment = 1'000'000;
    EXPECT_EQ(refused(std::move(bad_last_lap)), "processed-session replay conflict: LAP_CHRONOLOGY_INVALID");

    s.exec("UPDATE ibt_files SET status = 'discovered'");  // the file is no longer being processed
    // This batch is valid in itself. It fails because the file's row is no longer in a state the
    // store may complete, so the update of that row finds nothing.
    auto r = store(prepared(processed_session(3)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Query returned no rows");

    // Checked once for both failures above: a row left by either would show here.
    for (const char* table : {"sessions", "laps", "session_corners", "corner_snapshots", "source_file_sessions",
                              "setup_snapshots", "session_race_facts"}) {
        EXPECT_EQ(count(table), 0) << table;
    }
    EXPECT_TRUE(s.db().in_autocommit());
}

TEST_F(BatchStore, ReplaysThatDisagreeWithTheStoredFileAreRefused) {
    // stored_change edits the database after the first store, replay_change edits the second
    // batch. text is the start of the expected message after the common prefix; some messages go
    // on with an id that differs per run.
    struct Case {
        const char* name;
        std::function<void(Connection&)> stored_change;
        std::function<void(PreparedSession&)> replay_change;
        std::string text;
    };
    // The lap edits touch index 1, which is lap 2 at 90002 ms. The coverage and official time
    // cases set both sides, since a value missing from the stored row is filled in instead of
    // refused. The setup case flips one bit of the compressed snapshot, enough to count as
    // changed.
    const std::vector<Case> cases = {
        {"telemetry", [](Connection&) {},
         [](PreparedSession& p) { p.laps[1].blob.gzip = *gzip_bytes("[{}]"); },
         "lap 2 at 90002 ms has a different telemetry blob"},
        {"payload", [](Connection&) {}, [](PreparedSession& p) { p.laps[1].lap_facts.is_in_lap = true; },
         "lap 2 at 90002 ms differs from the durable replay payload"},
        {"fuel bits", [](Connection&) {}, [](PreparedSession& p) { p.laps[1].lap_facts.fuel_used = 2.5F; },
         "lap 2 at 90002 ms differs from the durable replay payload"},
        {"coverage", [](Connection& c) { (void)c.execute("UPDATE laps SET track_coverage_pct = 97.5 WHERE lap_number = 2"); },
         [](PreparedSession& p) { p.laps[1].lap_facts.track_coverage_pct = 97.25F; },
         "lap 2 at 90002 ms has conflicting track coverage"},
        {"official time", [](Connection& c) { (void)c.execute("UPDATE laps SET official_lap_time_ms = 90100 WHERE lap_number = 2"); },
         [](PreparedSession& p) { p.laps[1].lap_facts.official_lap_time_ms = 90200; },
         "lap 2 at 90002 ms has a conflicting official lap time (90100 ms stored, 90200 ms replayed)"},
        {"corners", [](Connection&) {}, [](PreparedSession& p) { p.laps[1].corner_rows[0].apex_speed = 31.0F; },
         "derived corner payload differs for durable lap "},
        {"setup", [](Connection&) {},
         [](PreparedSession& p) { p.setup_snapshot->raw_snapshot_gzip->back() ^= 1; },
         "setup snapshot bytes changed for session "},
        {"another source's lap", [](Connection&) {},
         [](PreparedSession& p) { p.laps[1].lap_facts.chronology->source_content_sha256 = std::string(64, 'f'); },
         "LAP_CHRONOLOGY_CONFLICT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the tables back for each case: with the session gone the next store is a first
        // store again, and the file returns to the status it had before.
        s.exec("DELETE FROM sessions; UPDATE ibt_files SET status = 'processing'");
        const auto first = stored(prepared(processed_session(3)));
        c.stored_change(s.db());
        // Read after stored_change, so that only writes by the refused replay can make the
        // comparison below fail.
        const auto rows = lap_rows();
        auto replay = prepared(processed_session(3));
        // The edit is made on the prepared batch, so it skips the checks of
        // prepare_processed_session and the store itself has to notice it.
        c.replay_change(replay);
        // refused also checks that the transaction was closed, so each case covers the message,
        // the rollback and the untouched rows.
        EXPECT_THAT(refused(std::move(replay)),
                    ::testing::StartsWith("processed-session replay conflict: " + c.text));
        EXPECT_EQ(lap_rows(), rows);
    }
}

TEST_F(BatchStore, CoverageAnOlderBuildStoredAsAPercentageAgreesWithItsFraction) {
    const auto with_fraction = [] {
        auto session = processed_session(2);
        // 0.995 is the fraction form of 99.5 percent. The row is then set to the percentage while
        // the replay still brings the fraction, and the two must count as equal.
        for (auto& lap : session.laps) lap.facts.track_coverage_pct = 0.995F;
        return session;
    };
    stored(prepared(with_fraction()));
    // What the older build wrote for the same file.
    ASSERT_TRUE(s.db().execute("UPDATE laps SET track_coverage_pct = ?1", static_cast<double>(0.995F * 100.0F)));
    const auto rows = lap_rows();

    std::vector<PreparedLapOutcome> outcomes;
    stored(prepared(with_fraction()), &outcomes);
    // Validated, not Refreshed: the difference in scale is neither a conflict nor a reason to
    // rewrite the lap.
    EXPECT_EQ(outcomes, std::vector(2, PreparedLapOutcome::Validated));
    EXPECT_EQ(lap_rows(), rows);
    // Both this value and the one written above are multiplied in float and then widened, so the
    // doubles can be compared exactly.
    EXPECT_EQ(s.value<double>("SELECT MIN(track_coverage_pct) FROM laps"), static_cast<double>(0.995F * 100.0F))
        << "the row keeps what it holds";
}

TEST_F(BatchStore, ALapOfTheSameSourceInAnotherSegmentIsANewLap) {
    stored(prepared(processed_session(2)));
    auto other_segment = prepared(processed_session(2));
    // Digest, lap number and lap time stay the same. The segment alone must keep these laps from
    // being taken for a replay of the stored ones.
    for (auto& lap : other_segment.laps) lap.lap_facts.chronology->source_segment = 1;
    std::vector<PreparedLapOutcome> outcomes;
    stored(std::move(other_segment), &outcomes);
    EXPECT_EQ(outcomes, std::vector(2, PreparedLapOutcome::Inserted));
    EXPECT_EQ(count("sessions"), 1);
    // Two laps from each segment, under the one session both batches resolve to.
    EXPECT_EQ(count("laps"), 4);
}

TEST_F(BatchStore, StaleLapsAreRefreshedKeepingCloudRemovals) {
    const auto first = stored(prepared(processed_session(2)));
    // Version 6 is below the 7 that a store writes, which makes both laps stale. The one-byte blob
    // would be a telemetry conflict on a current lap; on a stale one it is replaced. The error
    // count and parked_until must be cleared as well.
    s.exec("UPDATE laps SET analysis_version = 6, summary = '{\"old\":1}', sync_error_count = 4, "
           "parked_until = 99, telemetry_blob = x'00'");
    // 2 marks a row removed in the cloud. Lap 2 and its corners get it, lap 1 does not, so one
    // replay shows both treatments.
    ASSERT_TRUE(s.db().execute("UPDATE laps SET is_synced = 2 WHERE id = ?1", first.lap_ids[1]));
    ASSERT_TRUE(s.db().execute("UPDATE session_corners SET is_synced = 2 WHERE lap_id = ?1", first.lap_ids[1]));

    std::vector<PreparedLapOutcome> outcomes;
    auto replay = prepared(processed_session(2));
    // Copied before the batch is moved into the store, which leaves the replay unusable.
    const auto blob = replay.laps[0].blob.gzip;
    const auto again = stored(std::move(replay), &outcomes);
    EXPECT_EQ(outcomes, std::vector(2, PreparedLapOutcome::Refreshed));
    // A refresh rewrites the rows in place, so references to the lap ids stay good.
    EXPECT_EQ(again.lap_ids, first.lap_ids);
    EXPECT_TRUE(s.value<bool>("SELECT COUNT(*) = 2 FROM laps WHERE analysis_version = 7 AND summary <> '{\"old\":1}' "
                              "AND sync_error_count = 0 AND parked_until IS NULL"));
    EXPECT_EQ(s.value<std::string>("SELECT lower(hex(telemetry_blob)) FROM laps WHERE lap_number = 1"), testing::hex(blob));
    // Lap 1 waits for upload with its new analysis. Lap 2 keeps the 2, because a refresh must not
    // bring back a lap that was removed in the cloud.
    EXPECT_EQ(s.value<std::string>("SELECT group_concat(is_synced, ',') FROM (SELECT is_synced FROM laps "
                                   "ORDER BY lap_number)"),
              "0,2");
    // The corners follow their lap: the join sorts them by lap number, and the removed lap's
    // corner keeps its 2.
    EXPECT_EQ(s.value<std::string>("SELECT group_concat(is_synced, ',') FROM (SELECT c.is_synced FROM "
                                   "session_corners c JOIN laps l ON l.id = c.lap_id ORDER BY l.lap_number)"),
              "0,2");
    // Still one corner per lap, so the refresh did not add a second set beside the old one.
    EXPECT_EQ(count("session_corners"), 2);
}

TEST_F(BatchStore, LegacyLapsAreCompletedAndLegacyBlobsRecognised) {
    // An earlier version stored the laps without chronology, coverage or
    // official time, and the first one in the older sample form.
    auto replay = prepared(processed_session(2));
    const auto id = testing::insert_session(s);
    // Gives the hand-made session the track, car and start of the replay. The start is written
    // with Z, not the +00:00 a store writes, so comparing the texts would miss it.
    s.exec("UPDATE sessions SET track_name = 'Spa', car_name = 'GT3', started_at = '2025-03-01T14:00:00Z'");
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& lap = replay.laps[i];
        // Version 7 keeps the laps current, so they take the validation path and not the refresh
        // seen in the test above.
        testing::LapRowValues values{lap.lap_number, lap.lap_time_ms, lap.blob.gzip, 7};
        // The same samples in other bytes: comparing the blobs byte by byte would report a
        // telemetry conflict.
        if (i == 0) values.blob = *legacy_telemetry_blob(lap.blob.gzip);
        const auto lap_id = testing::insert_lap(s, id, values);
        // Summary and braking zones are copied from the replay because a difference there would be
        // a conflict. The laps start with sync states 1 and 2 to show what completing them does to
        // each.
        ASSERT_TRUE(s.db().execute("UPDATE laps SET summary = ?2, braking_zones = ?3, is_synced = ?4, "
                                   "is_out_lap = 0, is_in_lap = 0 WHERE id = ?1",
                                   lap_id, lap.summary_json, lap.braking_zones_json, std::int64_t(i == 0 ? 1 : 2)));
    }
    // Set for lap 1 only. The stored NULL is filled with 90000, while lap 2 must stay without an
    // official time.
    replay.laps[0].lap_facts.official_lap_time_ms = 90'000;
    std::vector<PreparedLapOutcome> outcomes;
    const auto result = stored(std::move(replay), &outcomes);
    EXPECT_EQ(result.session_id, id);  // found by its identity, start time compared as an instant
    EXPECT_EQ(outcomes, std::vector(2, PreparedLapOutcome::Validated));
    // Both laps gained chronology and coverage. Lap 1 went from 1 to 0, so its new values are
    // uploaded; lap 2 kept its 2 and stays removed.
    EXPECT_EQ(s.value<std::string>("SELECT group_concat(is_synced || ':' || (chronology_json IS NOT NULL) || ':' || "
                                   "track_coverage_pct || ':' || COALESCE(official_lap_time_ms, '-'), ',') FROM "
                                   "(SELECT * FROM laps ORDER BY lap_number)"),
              "0:1:99.5:90000,2:1:99.5:-");
    EXPECT_EQ(count("session_corners"), 2);  // stored laps without corners receive them
}

TEST_F(BatchStore, RepeatedLapKeysWithDifferentChronologiesAreAmbiguousAgainstALegacyLap) {
    auto batch = prepared(processed_session(2));
    // Both laps now share number and time, the key by which a stored lap without chronology is
    // matched. Only the first keeps its chronology.
    batch.laps[1].lap_number = batch.laps[0].lap_number;
    batch.laps[1].lap_time_ms = batch.laps[0].lap_time_ms;
    batch.laps[1].lap_facts.chronology.reset();
    // Creates the session and its link to the file without laps, so the row inserted below is the
    // only stored lap.
    stored(without_laps(prepared(processed_session(1))));
    const auto sid = s.value<std::string>("SELECT id FROM sessions");
    testing::insert_lap(s, sid, {batch.laps[0].lap_number, batch.laps[0].lap_time_ms, {}, 7});
    const auto rows = lap_rows();
    // Two incoming laps fit the one stored lap and nothing in it says which is meant. The store
    // has to refuse, as a guess could attach the wrong data.
    EXPECT_EQ(refused(std::move(batch)), "processed-session replay conflict: LAP_CHRONOLOGY_AMBIGUOUS");
    EXPECT_EQ(lap_rows(), rows);
}

// A process killed after its second lap: the next open finds an intact
// database without any of the batch, and the file can be stored again.
TEST(BatchStoreKill, AProcessKilledMidStoreLeavesAnIntactDatabase) {
    testing::TempDir dir;
    const auto file = dir / "zarnel.db";
    // The connection is local to the lambda and closed on return. This matters because a child
    // process follows, and an SQLite connection must not be carried across a fork. A failed ASSERT
    // here leaves only the lambda, not the test.
    auto seed_file = [&] {
        auto conn = open_database_with_retry(file);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute("INSERT INTO ibt_files (id, file_path, file_name, file_size_bytes, "
                                  "file_modified_at, status, discovered_at, created_at, updated_at) VALUES "
                                  "('file-1', '/t/f', 'f', 1, 'x', 'processing', 'x', 'x', 'x')"));
    };
    seed_file();
    {
        testing::Child child([&](testing::Child&) {
            // The child opens its own connection. Its exit code tells what happened: 2 means the
            // open failed, 3 that the store returned without reaching the second lap, 0 that it
            // was stopped there.
            auto conn = open_database_with_retry(file);
            if (!conn) return 2;
            BatchStoreOptions options;
            options.after_lap = [](std::size_t index, PreparedLapOutcome) {
                // The index starts at 0, so 1 is the second of three laps. _exit runs no
                // destructors, so the transaction is neither committed nor rolled back and the
                // next open has to deal with what is on disk.
                if (index == 1) ::_exit(0);
            };
            (void)store_session_batch(*conn, prepared(processed_session(3)), options);
            return 3;  // the hook was never reached
        });
        // Waiting first makes sure the child is gone, and its locks with it, before the parent
        // opens the file.
        ASSERT_EQ(child.wait(), 0);
    }
    auto conn = open_database_with_retry(file);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(*conn->query_value<std::string>("PRAGMA integrity_check"), "ok");
    // Counts cannot be negative, so a sum of 0 proves that each of the three tables is empty.
    EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT (SELECT COUNT(*) FROM sessions) + (SELECT COUNT(*) FROM laps) "
                                               "+ (SELECT COUNT(*) FROM session_corners)"),
              0);
    // The status is still the seeded one, so the file can be stored below without being reset.
    EXPECT_EQ(*conn->query_value<std::string>("SELECT status FROM ibt_files"), "processing");
    // Called with default options, without the hook that ended the child, so this store runs to
    // its end.
    auto result = store_session_batch(*conn, prepared(processed_session(3)));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->lap_ids.size(), 3U);
}

}  // namespace
}  // namespace zv::storage
