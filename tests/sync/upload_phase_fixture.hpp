/*
 * Runs the upload phase against a fake backend. Building the fixture signs the service in, starts
 * an empty tally and makes both upload paths answer 201. A test then writes its rows with the add_
 * helpers, hands context() to the phase, and reads the result back from the tables, the backend's
 * requests, and the recorded events and progress. The context's callbacks fill those recordings
 * under one mutex, and the readers copy them out under the same mutex.
 */
#pragma once

// What the upload phase suites share: a signed-in service against the
// stand-in backend on a migrated database, the cycle's tally and phase
// context, sessions and laps written straight into the tables, and the events
// and progress the front end would have received.

#include "core/json.hpp"
#include "core/operations.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/auth.hpp"
#include "sync/cycle/cycle_outcome.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync/uploads/session_upload.hpp"
#include "sync/cycle/upload_phase.hpp"
#include "sync_test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv::sync::testing {

inline const std::string kSessionPath(kSessionUploadPath);
inline const std::string kLapPath(kLapUploadPath);
inline const std::string kSessionAccepted = R"([{"id":"cloud-session","source_identity":null}])";
inline const std::string kLapRegistered = R"([{"id":"cloud-lap","source_identity":null,"created":true}])";

// A canonical UUID numbered `n` within its kind (1 sessions, 2 laps).
inline std::string numbered_id(int kind, int n) { return fmt::format("{:08d}-0000-4000-8000-{:012d}", kind, n); }
// session_id(3) is 00000001-0000-4000-8000-000000000003; the zero padding makes text order follow
// n, so session 2 sorts before session 10.
inline std::string session_id(int n) { return numbered_id(1, n); }
inline std::string lap_id(int n) { return numbered_id(2, n); }

class UploadPhaseTest : public ::testing::Test {
protected:
    UploadPhaseTest() : UploadPhaseTest(std::chrono::seconds{1800}) {}
    // With the sync loop's cycle deadline shortened.
    explicit UploadPhaseTest(std::chrono::seconds cycle_deadline)
        : harness_{backend_, migrated_database(folder_.path()), nullptr, cycle_deadline} {
        harness_.sign_in(kToken, kUserId);
        new_cycle();
        backend_.route("POST", kSessionPath, test::FakeReply(201, kSessionAccepted));
        backend_.route("POST", kLapPath, test::FakeReply(201, kLapRegistered));
    }

    SyncService& service() { return *harness_.service; }

    // A new cycle's tally for the signed-in account.
    void new_cycle(std::vector<std::string> reached = {}) {
        // Only the tally starts afresh. Recorded events, progress and the backend's requests carry
        // over from earlier cycles of the same test, so count those as differences.
        outcome_ = CycleOutcome{};
        outcome_.account = {kUserId, std::string(core::production_environment)};
        outcome_.reached_cloud = std::move(reached);
    }

    // The sign-in generation is pinned at the moment of this call, so the order of this call and
    // any later sign-in or sign-out matters. Both callbacks capture the fixture and must not run
    // after it is gone.
    UploadPhaseContext context() {
        UploadPhaseContext context;
        context.pins = pin_sign_in_generation(service().backend);
        context.operation = operation_;
        context.announce = [this](const core::OperationState& op) {
            std::lock_guard lock(seen_mutex_);
            progress_.push_back(op.snapshot());
        };
        context.events = [this](std::string_view event, const core::Json& payload) {
            std::lock_guard lock(seen_mutex_);
            // Written out as text at once, since the payload is only borrowed for the call; tests
            // can compare it as a string.
            events_.emplace_back(std::string(event), core::write_json(payload));
        };
        return context;
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // A failed read is reported with its SQL but does not stop the test, and T{} comes back. A 0
    // from here therefore means a real zero only if no failure was reported.
    template <class T>
    T value(const std::string& sql) {
        auto db = service().db.lock();
        auto read = db->query_value<T>(sql);
        EXPECT_TRUE(read) << sql;
        return read ? *read : T{};
    }

    // A session of the signed-in account; `columns`/`values` add more.
    void add_session(const std::string& id, const std::string& started_at, const std::string& columns = "",
                     const std::string& values = "") {
        // The extra columns and values are pasted straight after the fixed ones, so each must
        // begin with a comma, as in ", is_synced" with ", 1". The track is named after the id's
        // last two characters, session_id(3) giving 'Track 03'; an id shorter than two characters
        // makes substr throw.
        exec(fmt::format("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at, "
                         "owner_user_id, owner_environment{}) VALUES ('{}', 'Track {}', 'Car', 'Practice', '{}', '{}', "
                         "'{}', 'production'{});",
                         columns, id, id.substr(id.size() - 2), started_at, started_at, kUserId, values));
    }
    // A lap with a 64-byte blob, so that it goes up with a stored object.
    void add_lap(const std::string& id, const std::string& session, int lap_number,
                 const std::string& created_at = "2025-03-01T10:05:00+00:00") {
        // Each lap is a valid 90-second one and shares the default created_at, so a test that
        // depends on order in time has to pass its own times. The doubled braces are fmt's escape
        // and store {}.
        exec(fmt::format("INSERT INTO laps (id, session_id, lap_number, lap_time_ms, is_valid, is_out_lap, is_in_lap, "
                         "telemetry_blob, summary, braking_zones, created_at) VALUES ('{}', '{}', {}, 90000, 1, 0, 0, "
                         "zeroblob(64), '{{}}', '[]', '{}');",
                         id, session, lap_number, created_at));
    }
    // An unowned pending corner generation of the lap (the one codec the table admits).
    static constexpr std::string_view kGenerationCodec = storage::kCornerSnapshotCodec;
    void add_generation(const std::string& lap, const std::string& session) {
        const std::string digest(64, 'a');
        exec(fmt::format("INSERT INTO corner_snapshots (lap_id, session_id, generation_id, schema_version, codec, "
                         "analysis_version, compressed_sha256, decoded_sha256, source_metadata_json, "
                         "source_metadata_sha256, corner_snapshot_json, corner_snapshot_sha256, state, created_at, "
                         "updated_at) VALUES ('{0}', '{1}', 'gen-{0}', 1, '{2}', 1, '{3}', '{3}', '{{}}', '{3}', '[]', "
                         "'{3}', 'pending', 'now', 'now');",
                         lap, session, kGenerationCodec, digest));
    }
    std::int64_t lap_synced(const std::string& id) {
        return value<std::int64_t>("SELECT is_synced FROM laps WHERE id = '" + id + "'");
    }
    std::int64_t session_synced(const std::string& id) {
        return value<std::int64_t>("SELECT is_synced FROM sessions WHERE id = '" + id + "'");
    }
    // Seconds from SQLite's now to the lap's parking end; 0 when not parked.
    std::int64_t parked_for(const std::string& lap) {
        // A NULL parked_until makes the difference NULL, which COALESCE turns into 0. An end
        // already past comes out negative, and a lap parked for 300 seconds may read 299 once the
        // clock has ticked, so compare with some slack.
        return value<std::int64_t>("SELECT COALESCE(parked_until - CAST(strftime('%s','now') AS INTEGER), 0) "
                                   "FROM laps WHERE id = '" +
                                   lap + "'");
    }

    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(seen_mutex_);
        return events_;
    }
    std::vector<core::OperationProgress> progress() {
        std::lock_guard lock(seen_mutex_);
        return progress_;
    }
    std::size_t posts_to(const std::string& path) const { return backend_.requests_to("POST", path).size(); }

    // Declaration order matters: harness_ is built from backend_ and from a database in folder_,
    // so both must be constructed before it and, in reverse order, destroyed after it.
    test::FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, migrated_database(folder_.path())};
    CycleOutcome outcome_;
    core::OperationHandle operation_ = std::make_shared<core::OperationState>("sync-op", 0U);

private:
    std::mutex seen_mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<core::OperationProgress> progress_;
};

}  // namespace zv::sync::testing
