// One stored lap read back through the real program: a recording imported by
// the file command, then get_divuved_analysis_lap answers the lap with its
// artifact; a blob changed by hand in the database is refused, and another
// window is refused before anything is read.

#include "core/hash.hpp"
#include "core/json.hpp"
#include "program_process.hpp"
#include "storage/connection.hpp"
#include "storage/sample_blob.hpp"
#include "support/fake_backend.hpp"
#include "support/iracing_player/lap_recording.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

class LapReadEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        for (const char* folder : {"tmp", "home/Documents/iRacing/telemetry"}) fs::create_directories(root_ / folder);
        env_["HOME"] = (root_ / "home").string();
        env_["XDG_DOCUMENTS_DIR"] = (root_ / "home" / "Documents").string();
        env_["TMPDIR"] = (root_ / "tmp").string();
        env_["ZV_STAND_IN_ORIGIN"] = backend_.origin();
        env_["ZV_STAND_IN_KEY"] = "sb_publishable_e2e_lap_read";
        env_["ZV_STAND_IN_CA_FILE"] = backend_.ca_file().string();
    }

    fs::path program_data() const { return root_ / "data" / "com.zarnel.vodeviv"; }

    // The program's database beside it, for reading ids and changing a row by hand.
    storage::Connection database() const {
        auto opened = storage::Connection::open(program_data() / "zarnel.db", SQLITE_OPEN_READWRITE);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    // The signed-out scope the program reads for.
    Json signed_out_scope() const {
        std::ifstream file(program_data() / "analysis-workspace-id");
        std::string workspace;
        std::getline(file, workspace);
        return Json{{"ownerId", nullptr},
                    {"environment", "production:" + core::sha256_hex(backend_.origin())},
                    {"workspaceId", workspace},
                    {"accountEpoch", 1}};
    }

    test::FakeBackend backend_;
};

TEST_F(LapReadEndToEnd, AnImportedLapIsAnsweredAndAChangedBlobRefused) {
    const fs::path recording =
        root_ / "home" / "Documents" / "iRacing" / "telemetry" / "testgt_testring 2026-01-10 10-00-00.ibt";
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), recording,
                                          test::driven_laps({.laps = 3, .lap_seconds = 60.0})));
    // The program built with the stand-in's origin, so that its scope is known here.
    Program p({"--headless"}, env_, ZV_STAND_IN_PROGRAM);
    p.started();
    const Json imported =
        p.call({{"id", "import"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", recording.string()}}}}, 120s);
    ASSERT_TRUE(imported.contains("ok")) << imported;

    std::string session_id;
    std::string lap_id;
    std::vector<std::uint8_t> blob;
    {
        storage::Connection db = database();
        auto row = db.prepare("SELECT session_id,id,telemetry_blob FROM laps ORDER BY id LIMIT 1");
        ASSERT_TRUE(row && row->step().value_or(false));
        session_id = row->get<std::string>(0).value_or("");
        lap_id = row->get<std::string>(1).value_or("");
        blob = row->get<std::vector<std::uint8_t>>(2).value_or(std::vector<std::uint8_t>{});
    }
    const std::string digest = core::sha256_hex(blob);
    const Json request = {{"schemaVersion", 1},
                          {"scope", signed_out_scope()},
                          {"source", "local"},
                          {"snapshotId", "6a5b4c3d-2e1f-4a09-8b7c-6d5e4f3a2b1c"},
                          {"sessionId", session_id},
                          {"lapId", lap_id},
                          {"sim", "iracing"},
                          {"expectedCompressedSha256", digest}};

    const Json read = p.call({{"id", "lap"}, {"cmd", "get_divuved_analysis_lap"}, {"args", {{"request", request}}}});
    ASSERT_TRUE(read.contains("ok")) << read;
    EXPECT_EQ(read["ok"]["state"], "uncertain") << read;
    EXPECT_EQ(read["ok"]["reason"], "ownerUnknown");
    EXPECT_EQ(read["ok"]["owner"], "legacyUnknown");
    EXPECT_EQ(read["ok"]["artifact"]["compressedSha256"], digest);
    EXPECT_GT(read["ok"]["artifact"]["sampleCount"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(read["ok"]["selection"]["lapId"], lap_id);

    const Json overlay = p.call({{"id", "overlay"},
                                 {"cmd", "get_divuved_analysis_lap"},
                                 {"window", "divuved-overlay-probe"},
                                 {"args", {{"request", request}}}});
    EXPECT_EQ(overlay["err"], "permissionDenied") << overlay;

    // The lap's samples replaced by hand with other valid samples.
    {
        auto other = storage::compress_telemetry_blob(
            R"([{"v":2,"ts":0,"s":10.0,"d":0,"b":0,"th":100,"r":3000,"g":2,"st":0,"la":0,"lo":0}])");
        ASSERT_TRUE(other);
        ASSERT_NE(other->compressed_sha256, digest);
        storage::Connection db = database();
        ASSERT_TRUE(db.execute("UPDATE laps SET telemetry_blob=?2 WHERE id=?1", lap_id, storage::Blob(other->gzip)));
    }
    const Json changed = p.call({{"id", "changed"}, {"cmd", "get_divuved_analysis_lap"}, {"args", {{"request", request}}}});
    ASSERT_TRUE(changed.contains("ok")) << changed;
    EXPECT_EQ(changed["ok"]["state"], "conflict") << changed;
    EXPECT_EQ(changed["ok"]["reason"], "contentChanged");
    EXPECT_EQ(changed["ok"]["artifact"], nullptr);
}

}  // namespace
}  // namespace zv::app
