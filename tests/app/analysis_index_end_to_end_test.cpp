// The analysis index through the real program: two drivers import a
// recording each on one PC, each while signed in, and the stand-in backend
// answers each driver's cloud manifest by the token it is asked with. The
// index of the signed-in driver sets that driver's local and cloud sessions
// and laps side by side and never shows the other driver's rows.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/fake_backend.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "sync/reads/analysis_manifest.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

constexpr const char* kDriverA = "0b7e4f2a-1c3d-4e5f-8a9b-2c3d4e5f6a7b";
constexpr const char* kDriverB = "6c5d4e3f-2a1b-4c9d-8e7f-0a1b2c3d4e5f";

// One driver's rows in the program's database.
struct LocalRows {
    std::string session;
    std::vector<std::string> laps;
};

class AnalysisIndexEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_index");
        // Each driver's manifest, chosen by the bearer token; an unknown token gets none.
        backend_.route_responder("POST", std::string(sync::kAnalysisManifestPath), [this](const test::RecordedRequest& seen) {
            std::lock_guard lock(manifests_mutex_);
            for (const auto& [user, manifest] : manifests_) {
                if (seen.header("Authorization") == "Bearer " + e2e::account_token(user)) {
                    return test::FakeReply(200, core::write_json(manifest));
                }
            }
            return test::FakeReply(401, R"({"message":"JWT expired"})");
        });
    }

    // Writes a recording of `car` into the telemetry folder and has the program import it.
    void import_recording(Program& p, const std::string& name, const std::string& car) {
        std::string info(test::kPracticeSessionInfo);
        info.replace(info.find("Test GT"), 7, car);
        const fs::path recording = root_ / "home" / "Documents" / "iRacing" / "telemetry" / name;
        ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(info), recording,
                                              test::driven_laps({.laps = 3, .lap_seconds = 60.0})));
        const Json imported =
            p.call({{"id", "import-" + name}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", recording.string()}}}},
                   120s);
        ASSERT_TRUE(imported.contains("ok")) << imported;
    }

    // The session and laps the database holds for `owner`.
    std::optional<LocalRows> rows_of(const std::string& owner) const {
        auto db = storage::Connection::open(root_ / "data" / "com.zarnel.vodeviv" / "zarnel.db", SQLITE_OPEN_READONLY);
        if (!db) return std::nullopt;
        (void)db->set_busy_timeout(5s);
        LocalRows rows;
        auto sessions = db->prepare("SELECT id FROM sessions WHERE owner_user_id = ?1");
        if (!sessions || !sessions->bind_all(owner)) return std::nullopt;
        while (sessions->step().value_or(false)) {
            if (!rows.session.empty()) return std::nullopt;  // one import, one session
            rows.session = sessions->get<std::string>(0).value_or("");
        }
        auto laps = db->prepare("SELECT id FROM laps WHERE session_id = ?1 ORDER BY id");
        if (rows.session.empty() || !laps || !laps->bind_all(rows.session)) return std::nullopt;
        while (laps->step().value_or(false)) rows.laps.push_back(laps->get<std::string>(0).value_or(""));
        return rows;
    }

    // The cloud holds the driver's session (the same id as here) with one lap
    // of its own that this PC never had.
    void set_cloud(const std::string& user, const LocalRows& local, const std::string& cloud_lap) {
        const Json session = {{"id", local.session}, {"kind", "session"}, {"parentSessionId", nullptr},
                              {"sim", "iracing"},    {"tombstoned", false}, {"telemetry", "present"},
                              {"metadataRevision", "r1"}};
        const Json lap = {{"id", cloud_lap}, {"kind", "lap"}, {"parentSessionId", local.session},
                          {"sim", "iracing"}, {"tombstoned", false}, {"telemetry", "present"},
                          {"metadataRevision", "r1"}};
        std::lock_guard lock(manifests_mutex_);
        manifests_[user] = Json{{"schemaVersion", 1},
                                {"ownerId", user},
                                {"snapshotId", core::new_uuid_v4().to_string()},
                                {"sessionCount", 1},
                                {"lapCount", 1},
                                {"complete", true},
                                {"entries", Json::array({session, lap})}};
    }

    static Json index(Program& p) {
        const Json reply = p.call({{"id", "index"}, {"cmd", "get_divuved_analysis_index"}, {"args", Json::object()}});
        EXPECT_TRUE(reply.contains("ok")) << reply;
        return reply.value("ok", Json::object());
    }

    static std::map<std::string, Json> entries_by_id(const Json& index) {
        std::map<std::string, Json> entries;
        for (const auto& entry : index.value("entries", Json::array())) entries[entry["id"].get<std::string>()] = entry;
        return entries;
    }

    // The driver's index: its own local rows, its cloud rows, nothing else.
    void expect_index_of(Program& p, const std::string& user, const LocalRows& mine, const std::string& cloud_lap,
                         const LocalRows& theirs) {
        const Json built = index(p);
        EXPECT_EQ(built["scope"]["ownerId"], user);
        EXPECT_EQ(built["localCompleteness"], "complete") << built;
        EXPECT_EQ(built["cloudCompleteness"], "complete") << built;
        EXPECT_EQ(built["localSessionCount"], 1);
        EXPECT_EQ(built["localLapCount"], mine.laps.size());
        EXPECT_EQ(built["cloudLapCount"], 1);

        const auto entries = entries_by_id(built);
        std::set<std::string> want{mine.session, cloud_lap};
        want.insert(mine.laps.begin(), mine.laps.end());
        std::set<std::string> got;
        for (const auto& [id, entry] : entries) got.insert(id);
        EXPECT_EQ(got, want);
        EXPECT_FALSE(entries.contains(theirs.session));
        for (const auto& lap : theirs.laps) EXPECT_FALSE(entries.contains(lap)) << lap;

        // The session on both sides, linked by its id; every local row is of unknown owner.
        const Json& session = entries.at(mine.session);
        EXPECT_EQ(session["uuidLinked"], true);
        EXPECT_EQ(session["presence"], "unknown");
        EXPECT_EQ(session["reason"], "ownerUnknown");
        EXPECT_EQ(session["cloud"]["owner"]["ownerId"], user);
        EXPECT_EQ(session["local"]["owner"]["status"], "legacyUnknown");
        const Json& only_cloud = entries.at(cloud_lap);
        EXPECT_EQ(only_cloud["presence"], "cloudOnly");
        EXPECT_EQ(only_cloud["local"], nullptr);
        EXPECT_EQ(only_cloud["cloud"]["parentSessionId"], mine.session);
        for (const auto& lap : mine.laps) {
            EXPECT_EQ(entries.at(lap)["presence"], "localOnly");
            EXPECT_EQ(entries.at(lap)["local"]["parentSessionId"], mine.session);
            EXPECT_EQ(entries.at(lap)["cloud"], nullptr);
        }
    }

    test::FakeBackend backend_;
    std::mutex manifests_mutex_;
    std::map<std::string, Json> manifests_;
};

TEST_F(AnalysisIndexEndToEnd, EachDriverSeesOwnLocalAndCloudRowsAndNeverTheOthers) {
    Program p({"--headless"}, env_, zv::app::e2e::stand_in_executable());
    p.started();
    ASSERT_TRUE(e2e::sign_in_as(p, backend_, kDriverA, e2e::account_token(kDriverA)));
    import_recording(p, "testgt_testring 2026-01-10 10-00-00.ibt", "Test GT");
    ASSERT_TRUE(e2e::sign_out(p));
    ASSERT_TRUE(e2e::sign_in_as(p, backend_, kDriverB, e2e::account_token(kDriverB)));
    import_recording(p, "othergt_testring 2026-01-11 10-00-00.ibt", "Other GT");

    // Each import belongs to the driver signed in at the time.
    const auto rows_a = rows_of(kDriverA);
    const auto rows_b = rows_of(kDriverB);
    ASSERT_TRUE(rows_a && rows_b);
    ASSERT_FALSE(rows_a->laps.empty());
    ASSERT_FALSE(rows_b->laps.empty());
    const std::string cloud_lap_a = "a1000000-0000-4000-8000-000000000001";
    const std::string cloud_lap_b = "b1000000-0000-4000-8000-000000000002";
    set_cloud(kDriverA, *rows_a, cloud_lap_a);
    set_cloud(kDriverB, *rows_b, cloud_lap_b);

    expect_index_of(p, kDriverB, *rows_b, cloud_lap_b, *rows_a);

    // Signed out: neither driver's rows, and no cloud read.
    ASSERT_TRUE(e2e::sign_out(p));
    const Json signed_out = index(p);
    EXPECT_EQ(signed_out["scope"]["ownerId"], nullptr);
    EXPECT_EQ(signed_out["entries"], Json::array()) << signed_out;
    EXPECT_EQ(signed_out["cloudCompleteness"], "unavailable");

    ASSERT_TRUE(e2e::sign_in_as(p, backend_, kDriverA, e2e::account_token(kDriverA)));
    expect_index_of(p, kDriverA, *rows_a, cloud_lap_a, *rows_b);

    // Another window is refused before anything is read.
    const Json overlay = p.call({{"id", "overlay"},
                                 {"cmd", "get_divuved_analysis_index"},
                                 {"window", "divuved-overlay-probe"},
                                 {"args", Json::object()}});
    EXPECT_EQ(overlay["err"], "permissionDenied") << overlay;
    p.close_input();
    EXPECT_EQ(p.exit_code(30s), 0);
}

}  // namespace
}  // namespace zv::app
