// Recordings imported by the real program, then sent to the stand-in backend
// by the sync side of the program, signed in: what the cloud ends up holding
// is compared byte for byte with the bodies built from the stored rows, and a
// run killed in the middle of a lap's upload loses nothing and stores nothing
// twice once it runs again.

#include "core/json.hpp"
#include "program_process.hpp"
#include "storage/connection.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "storage/uploads/session_upload_rows.hpp"
#include "storage/recordings/start_correction_rows.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_generation_cloud.hpp"
#include "support/fake_hosted_account.hpp"
#include "support/ibt_writer.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync/uploads/lap_upload_record.hpp"
#include "sync/uploads/session_upload.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

constexpr const char* kCloudUser = "6f1c2a4e-93b7-4d21-8a55-0c3e9d7f1b26";
// A token of that user whose expiry lies in 2100: the client uses it without asking the backend.
constexpr const char* kCloudToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiI2ZjFjMmE0ZS05M2I3LTRkMjEtOGE1NS0wYzNlOWQ3ZjFiMjYiLCJleHAiOjQxMDI0NDQ4MDB9."
    "c2lnbmF0dXJl";
constexpr const char* kPublishableKey = "sb_publishable_e2e_0000000000000000000000000000";
const std::string kSessionFunction(sync::kSessionUploadPath);
const std::string kLapFunction(sync::kLapUploadPath);

using test::CloudTables;

// Reads the program's lines, keeping its events, until `done` holds; false
// when it did not within the hang bound.
bool read_until(Program& program, const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (auto line = program.line(50ms)) {
            if (auto parsed = core::parse_strict(*line); parsed && parsed->contains("event")) {
                program.events.push_back(std::move(*parsed));
            }
        }
    }
    return true;
}

std::vector<std::string> ids_of(storage::Connection& db, const std::string& sql) {
    std::vector<std::string> ids;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    if (!stmt) return ids;
    while (stmt->step().value_or(false)) ids.push_back(stmt->get<std::string>(0).value_or(""));
    return ids;
}

class SyncEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zv-sync-e2e-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        for (const char* folder : {"data", "run", "tmp", "home/Documents/iRacing/telemetry"}) {
            fs::create_directories(root_ / folder);
        }
        env_ = {{"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"HOME", (root_ / "home").string()},
                {"XDG_DOCUMENTS_DIR", (root_ / "home" / "Documents").string()},
                {"TMPDIR", (root_ / "tmp").string()},
                {"ZARNEL_LOG", "info"}};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path database_file() const { return root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db"; }

    // Two recordings on two tracks, each processed by the real program on
    // request; three laps of each are stored (the fourth never closes).
    void import_recordings(bool keep_generations = false) {
        const fs::path folder = root_ / "home" / "Documents" / "iRacing" / "telemetry";
        Program p({"--headless"}, env_);
        p.started();
        int n = 0;
        for (const std::string track : {"testring", "otherring"}) {
            std::string info(test::kPracticeSessionInfo);
            info.replace(info.find("testring"), 8, track);
            const fs::path file = folder / (track + ".ibt");
            ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(info), file,
                                                  test::driven_laps({.laps = 4, .lap_seconds = 60.0})));
            const Json done = p.call({{"id", ++n}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", file.string()}}}},
                                     120s);
            ASSERT_EQ(done["ok"]["lapsProcessed"], 3) << done;
        }
        p.close_input();
        EXPECT_EQ(p.exit_code(), 0);

        // Every lap this version stores carries a corner generation, which goes
        // up by its own upload. Without theirs, the laps are those stored
        // before generations existed, which go up as blob and record.
        if (keep_generations) return;
        auto db = storage::Connection::open(database_file(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute_batch("DELETE FROM corner_snapshots;"));
    }

    // The program's sync side, signed in, pointed at the backend's origin and
    // certificate authority; a cycle is asked for at once.
    std::unique_ptr<Program> start_sync() {
        auto driver = std::make_unique<Program>(
            std::vector<std::string>{"--database", database_file().string(), "--origin", backend_.origin(),
                                     "--api-key", kPublishableKey, "--ca-file", backend_.ca_file().string(),
                                     "--token", kCloudToken, "--user-id", kCloudUser},
            env_, ZV_SYNC_DRIVER);
        EXPECT_EQ(driver->json_line(30s), Json::parse(R"({"ready":true})"));
        driver->send("sync\n");
        return driver;
    }

    storage::Connection reader() {
        auto c = storage::Connection::open(database_file(), SQLITE_OPEN_READONLY);
        EXPECT_TRUE(c) << c.error().text();
        EXPECT_TRUE(c->set_busy_timeout(5s));
        return std::move(*c);
    }

    // What the backend saw and the end of what the driver logged, for a failure's message.
    std::string diagnosis(Program& driver) {
        std::string text = "requests:";
        for (const auto& r : backend_.requests()) text += "\n  " + r.method + " " + r.path;
        const std::string log = driver.err();
        text += "\ndriver log:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
        return text;
    }

    bool everything_synced() {
        auto db = reader();
        const auto waiting = db.query_value<std::int64_t>(
            "SELECT (SELECT COUNT(*) FROM sessions WHERE is_synced <> 1) + (SELECT COUNT(*) FROM laps WHERE is_synced <> 1)");
        return waiting && *waiting == 0;
    }

    // The cloud holds each stored session and lap once, with the very bodies
    // the product builds from the stored rows, and each lap's blob as stored.
    void expect_cloud_matches_database() {
        auto db = reader();
        const auto sessions = ids_of(db, "SELECT id FROM sessions ORDER BY id");
        const auto laps = ids_of(db, "SELECT id FROM laps ORDER BY id");
        ASSERT_EQ(sessions.size(), 2u);
        ASSERT_EQ(laps.size(), 6u);

        const auto cloud_sessions = tables_.sessions();
        ASSERT_EQ(cloud_sessions.size(), sessions.size());
        for (const auto& id : sessions) {
            SCOPED_TRACE("session " + id);
            auto record = storage::session_upload_record(db, id);
            ASSERT_TRUE(record && *record);
            sync::SessionUploadExtras extras;
            if (auto link = storage::session_race_facts(db, id); link && *link) {
                extras.race_link = {(*link)->race_event_id, (*link)->practice_type, (*link)->preparation_phase_id};
            } else {
                extras.race_link = {(**record).session.race_event_id, (**record).session.practice_type, std::nullopt};
            }
            extras.restore = storage::session_restore_requested(db, id).value_or(true);
            extras.source_ids = storage::session_program_identity(db, id).value_or(std::nullopt);
            extras.race_facts_json = storage::stored_race_facts(db, id).value_or(std::nullopt);
            ASSERT_TRUE(cloud_sessions.contains(id));
            EXPECT_EQ(cloud_sessions.at(id),
                      sync::session_payload_text(sync::session_upload_payload(**record, kCloudUser, extras)));
        }

        const auto cloud_laps = tables_.laps();
        ASSERT_EQ(cloud_laps.size(), laps.size());
        EXPECT_EQ(backend_.objects().size(), laps.size());
        for (const auto& id : laps) {
            SCOPED_TRACE("lap " + id);
            auto row = db.prepare(storage::kUploadLapQuery);
            ASSERT_TRUE(row);
            ASSERT_TRUE(row->bind(1, id));
            ASSERT_TRUE(row->step().value_or(false));
            const auto lap = storage::lap_from_row(*row);
            ASSERT_TRUE(lap) << lap.error().text();
            const std::string key = test::FakeBackend::object_key_of(id);
            const auto object = backend_.object(key);
            ASSERT_TRUE(object);
            EXPECT_TRUE(std::equal(object->begin(), object->end(), lap->telemetry_blob.begin(),
                                   lap->telemetry_blob.end(),
                                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
            ASSERT_TRUE(cloud_laps.contains(id));
            const std::string url = backend_.origin() + test::FakeBackend::kObjectStorePrefix + key;
            EXPECT_EQ(cloud_laps.at(id), sync::lap_upload_body(*lap, kCloudUser, url));
        }
    }

    void kill_during_lap_upload(CloudTables::Hold hold);

    fs::path root_;
    std::map<std::string, std::string> env_;
    test::FakeBackend backend_;
    CloudTables tables_{backend_};
};

TEST_F(SyncEndToEnd, ImportedSessionsGoUpFirstThenEachLapAsBlobThenRecord) {
    import_recordings();
    {
        auto db = reader();
        EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM laps WHERE is_synced = 0").value_or(-1), 6);
    }
    auto driver = start_sync();
    ASSERT_TRUE(read_until(*driver, [&] { return everything_synced(); })) << diagnosis(*driver);
    driver->close_input();
    EXPECT_EQ(driver->exit_code(), 0) << diagnosis(*driver);
    expect_cloud_matches_database();

    // In the order the backend saw them: a session's record before any of
    // its laps, and each lap's blob before the lap's record.
    auto db = reader();
    std::map<std::string, std::string> session_of;
    for (const auto& id : ids_of(db, "SELECT id FROM laps")) {
        session_of[id] = db.query_value<std::string>("SELECT session_id FROM laps WHERE id = ?1", id).value_or("");
    }
    std::map<std::string, std::size_t> session_posted;
    std::map<std::string, std::size_t> blob_put;
    const auto seen = backend_.requests();
    std::size_t lap_records = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto& r = seen[i];
        const auto body = core::parse_strict(r.body);
        if (r.method == "POST" && r.path == kSessionFunction) {
            session_posted.emplace(body->at("client_id").get<std::string>(), i);
        } else if (r.method == "PUT" && r.path.starts_with(test::FakeBackend::kObjectStorePrefix)) {
            const std::string key = r.path.substr(std::string_view(test::FakeBackend::kObjectStorePrefix).size());
            const std::string lap = key.substr(std::string_view("telemetry/").size(), 36);
            blob_put.emplace(lap, i);
            ASSERT_TRUE(session_posted.contains(session_of[lap])) << "blob of lap " << lap << " before its session";
        } else if (r.method == "POST" && r.path == kLapFunction) {
            ++lap_records;
            const std::string lap = body->at("client_id").get<std::string>();
            ASSERT_TRUE(blob_put.contains(lap)) << "record of lap " << lap << " before its blob";
        }
    }
    EXPECT_EQ(lap_records, 6u);  // each lap registered once
    EXPECT_EQ(blob_put.size(), 6u);
    EXPECT_EQ(session_posted.size(), 2u);
}

// Laps stored with their corner generations go up through the generation
// functions: each lap registered once with its generation, its blob put as
// the generation object, the generation committed and marked acknowledged.
TEST_F(SyncEndToEnd, ImportedLapsGoUpWithTheirCornerGenerations) {
    test::FakeGenerationCloud generations(backend_, kCloudUser, false);
    tables_.take_generations_to(generations);
    import_recordings(true);
    auto driver = start_sync();
    ASSERT_TRUE(read_until(*driver, [&] { return everything_synced(); })) << diagnosis(*driver);
    driver->close_input();
    EXPECT_EQ(driver->exit_code(), 0) << diagnosis(*driver);

    auto db = reader();
    const auto laps = ids_of(db, "SELECT id FROM laps ORDER BY id");
    ASSERT_EQ(laps.size(), 6u);
    EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM corner_snapshots WHERE state = 'acked'").value_or(-1),
              6);
    const auto registered = generations.registrations();
    EXPECT_EQ(registered.size(), 6u);
    EXPECT_EQ(tables_.laps().size(), 0u) << "no lap went up the ordinary way";
    for (const auto& id : laps) {
        SCOPED_TRACE("lap " + id);
        const auto generation =
            db.query_value<std::string>("SELECT generation_id FROM corner_snapshots WHERE lap_id = ?1", id);
        const auto digest =
            db.query_value<std::string>("SELECT compressed_sha256 FROM corner_snapshots WHERE lap_id = ?1", id);
        ASSERT_TRUE(generation && digest);
        EXPECT_EQ(generations.head_of(id), *generation);
        const auto blob = db.query_value<std::vector<std::uint8_t>>("SELECT telemetry_blob FROM laps WHERE id = ?1", id);
        const auto object =
            backend_.object(test::FakeBackend::generation_object_key(kCloudUser, id, *generation, *digest));
        ASSERT_TRUE(blob && object);
        EXPECT_EQ(*object, std::string(blob->begin(), blob->end()));
        ASSERT_TRUE(registered.contains(id));
        const auto body = core::parse_strict(registered.at(id));
        ASSERT_TRUE(body);
        EXPECT_EQ((*body)["cornerGeneration"]["generationId"], *generation);
        EXPECT_EQ((*body)["telemetry_url"], "generation");
    }
}

// Killed while the second lap's record is in flight, before the backend
// commits it (its blob is stored already) or after (the local mark is not
// written yet): the next run sends that lap again under the same client id,
// and the backend keeps one record of it.
void SyncEndToEnd::kill_during_lap_upload(CloudTables::Hold hold) {
    import_recordings();
    tables_.hold_lap(2, hold);
    auto first = start_sync();
    ASSERT_TRUE(tables_.await_held()) << diagnosis(*first);
    const std::string held_lap = tables_.last_lap_posted();
    first->kill();
    tables_.let_go();
    {
        auto db = reader();
        EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check").value_or(""), "ok");
        EXPECT_EQ(db.query_value<std::int64_t>("SELECT COUNT(*) FROM laps WHERE is_synced = 1").value_or(-1), 1);
        EXPECT_EQ(db.query_value<std::int64_t>("SELECT is_synced FROM laps WHERE id = ?1", held_lap).value_or(-1), 0);
    }
    EXPECT_TRUE(backend_.object(test::FakeBackend::object_key_of(held_lap)));  // the blob went first
    EXPECT_EQ(tables_.laps().size(), hold == CloudTables::Hold::before_commit ? 1u : 2u);

    auto second = start_sync();
    ASSERT_TRUE(read_until(*second, [&] { return everything_synced(); })) << diagnosis(*second);
    second->close_input();
    EXPECT_EQ(second->exit_code(), 0) << diagnosis(*second);
    EXPECT_EQ(tables_.lap_posts(), 7u);  // only the held lap was sent again
    expect_cloud_matches_database();
}

TEST_F(SyncEndToEnd, AKillBetweenTheBlobAndTheLapRecordLosesNothing) {
    kill_during_lap_upload(CloudTables::Hold::before_commit);
}

TEST_F(SyncEndToEnd, AKillBetweenTheLapRecordAndTheLocalMarkStoresNothingTwice) {
    kill_during_lap_upload(CloudTables::Hold::after_commit);
}

}  // namespace
}  // namespace zv::app
