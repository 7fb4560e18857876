// One stored lap read back through the real program: a recording imported by
// the file command, then get_divuved_analysis_lap answers the lap with its
// artifact and the history commands its trace, its sample document and the
// session's lap inventory; a blob changed by hand in the database is refused,
// and another window is refused before anything is read.

#include "history/public_sample_codec.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "storage/recordings/sample_blob.hpp"
#include "support/fake_backend.hpp"
#include "support/iracing_player/lap_recording.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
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

// A test imports a recording through the running program, then reads the stored row over a
// database connection of its own and takes the expected values from that row. The program's
// answers are thus judged against the stored bytes and not against fixed numbers. Changes to the
// blob go through the same direct connection, so the program is not told of them.
class LapReadEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        // This runs after the base SetUp because it works on the inherited environment and root,
        // and it must come before a test builds its Program, which is handed that environment.
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_lap_read");
    }

    fs::path program_data() const { return e2e::program_data(root_); }

    // The program's database beside it, for reading ids and changing a row by hand.
    storage::Connection database() const {
        // Opened for writing but without SQLite's create flag, so a database the program has not
        // made yet is an error here and not a new empty file.
        auto opened = storage::Connection::open(program_data() / "zarnel.db", SQLITE_OPEN_READWRITE);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    // The signed-out scope the program reads for.
    Json signed_out_scope() const { return e2e::stand_in_scope(root_, backend_, nullptr, 1); }

    struct StoredLap {
        std::string session_id;
        std::string lap_id;
        std::vector<std::uint8_t> blob;
    };

    // A recording imported through the running program; its first lap as stored.
    StoredLap import_first_lap(Program& p) {
        const fs::path recording =
            root_ / "home" / "Documents" / "iRacing" / "telemetry" / "testgt_testring 2026-01-10 10-00-00.ibt";
        // Three laps are written because the history test needs a session with more than one
        // stored lap: it reads the inventory from offset 1 and expects something to be left.
        EXPECT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)),
                                              recording, test::driven_laps({.laps = 3, .lap_seconds = 60.0})));
        p.started();
        // The import gets a limit of 120 s of its own, and its answer is awaited before the
        // database is opened below, so the laps are already stored when they are read.
        const Json imported =
            p.call({{"id", "import"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", recording.string()}}}}, 120s);
        EXPECT_TRUE(imported.contains("ok")) << imported;
        StoredLap lap;
        storage::Connection db = database();
        // Ordering by id makes the choice repeatable. It is the first row by id, which need not be
        // the first lap driven, so the tests rely on the ids and bytes read here and not on a lap
        // number.
        auto row = db.prepare("SELECT session_id,id,telemetry_blob FROM laps ORDER BY id LIMIT 1");
        EXPECT_TRUE(row && row->step().value_or(false));
        // EXPECT records a failure without leaving the function, so a statement that could not be
        // prepared has to return here, before the columns are read.
        if (!row) return lap;
        lap.session_id = row->get<std::string>(0).value_or("");
        lap.lap_id = row->get<std::string>(1).value_or("");
        lap.blob = row->get<std::vector<std::uint8_t>>(2).value_or(std::vector<std::uint8_t>{});
        return lap;
    }

    // The caller passes the digest so that a test can go on sending the one it knew before the
    // blob was changed. Everything else comes from the stored row or is fixed, the scope being the
    // signed-out one.
    Json request_for(const StoredLap& lap, const std::string& expected_digest) const {
        return Json{{"schemaVersion", 1},
                    {"scope", signed_out_scope()},
                    {"source", "local"},
                    {"snapshotId", "6a5b4c3d-2e1f-4a09-8b7c-6d5e4f3a2b1c"},
                    {"sessionId", lap.session_id},
                    {"lapId", lap.lap_id},
                    {"sim", "iracing"},
                    {"expectedCompressedSha256", expected_digest}};
    }

    test::FakeBackend backend_;
};

TEST_F(LapReadEndToEnd, AnImportedLapIsAnsweredAndAChangedBlobRefused) {
    Program p({"--headless"}, env_, zv::app::e2e::stand_in_executable());
    const StoredLap lap = import_first_lap(p);
    // The digest covers the compressed bytes as they lie in the row, not the JSON inside them. The
    // answer's compressedSha256 has to equal it.
    const std::string digest = core::sha256_hex(lap.blob);
    const Json request = request_for(lap, digest);

    const Json read = p.call({{"id", "lap"}, {"cmd", "get_divuved_analysis_lap"}, {"args", {{"request", request}}}});
    ASSERT_TRUE(read.contains("ok")) << read;
    // The lap was imported with no account signed in, so the answer calls its owner unknown and
    // its state uncertain. That does not withhold the lap: the artifact and the selection are
    // still filled in.
    EXPECT_EQ(read["ok"]["state"], "uncertain") << read;
    EXPECT_EQ(read["ok"]["reason"], "ownerUnknown");
    EXPECT_EQ(read["ok"]["owner"], "legacyUnknown");
    EXPECT_EQ(read["ok"]["artifact"]["compressedSha256"], digest);
    EXPECT_GT(read["ok"]["artifact"]["sampleCount"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(read["ok"]["selection"]["lapId"], lap.lap_id);

    // The request is the one just answered for the default window. Only the window differs, so the
    // refusal can only be about the caller.
    const Json overlay = p.call({{"id", "overlay"},
                                 {"cmd", "get_divuved_analysis_lap"},
                                 {"window", "divuved-overlay-probe"},
                                 {"args", {{"request", request}}}});
    EXPECT_EQ(overlay["err"], "permissionDenied") << overlay;

    // The lap's samples replaced by hand with other valid samples.
    {
        // A well-formed document with a single sample. It has to be valid so that the answer below
        // comes from the digest comparison and not from a blob that cannot be decoded.
        auto other = storage::compress_telemetry_blob(
            R"([{"v":2,"ts":0,"s":10.0,"d":0,"b":0,"th":100,"r":3000,"g":2,"st":0,"la":0,"lo":0}])");
        ASSERT_TRUE(other);
        // Guards the test itself: with equal digests the program would have no change to notice,
        // and the conflict expected below would prove nothing.
        ASSERT_NE(other->compressed_sha256, digest);
        storage::Connection db = database();
        ASSERT_TRUE(
            db.execute("UPDATE laps SET telemetry_blob=?2 WHERE id=?1", lap.lap_id, storage::Blob(other->gzip)));
    }
    // The request still carries the digest of the first blob while the row holds the second. The
    // command answers under ok and tells the mismatch through state and reason, with a null
    // artifact, so a caller has to look at the state and not only for an err.
    const Json changed =
        p.call({{"id", "changed"}, {"cmd", "get_divuved_analysis_lap"}, {"args", {{"request", request}}}});
    ASSERT_TRUE(changed.contains("ok")) << changed;
    EXPECT_EQ(changed["ok"]["state"], "conflict") << changed;
    EXPECT_EQ(changed["ok"]["reason"], "contentChanged");
    EXPECT_EQ(changed["ok"]["artifact"], nullptr);
}

TEST_F(LapReadEndToEnd, AnImportedLapsHistoryReadsBackAndAnAlteredBlobIsRefused) {
    Program p({"--headless"}, env_, zv::app::e2e::stand_in_executable());
    const StoredLap lap = import_first_lap(p);
    // What the program must hand back: the stored blob decoded here.
    telemetry::ReadBudget budget;
    // An hour is far more than the decoding needs, so the budget does not decide the outcome here.
    // The same budget serves the second decode further down.
    budget.deadline = std::chrono::steady_clock::now() + 1h;
    auto stored = history::decode_stored_lap_blob(lap.blob, history::kSampleLimits, budget);
    ASSERT_TRUE(stored);
    const Json request = request_for(lap, core::sha256_hex(lap.blob));

    // The options are given by position here: start 0.0, end 1.0 and a limit of 64 points, which
    // asks for the whole lap. The last trace call of this test sends the same three by name, so
    // both forms are covered.
    const Json trace = p.call({{"id", "trace"},
                               {"cmd", "get_divuved_history_trace"},
                               {"args", {{"request", request}, {"options", {0.0, 1.0, 64}}}}});
    ASSERT_TRUE(trace.contains("ok")) << trace;
    EXPECT_EQ(trace["ok"]["descriptor"]["selection"]["lapId"], lap.lap_id);
    const Json& model = trace["ok"]["model"];
    EXPECT_EQ(model["blockType"], "corner_trace") << model;
    // This digest is of the decoded content, unlike the expectedCompressedSha256 of the request,
    // which is of the gzip bytes.
    EXPECT_EQ(model["refs"][0]["decodedSha256"], stored->decoded_sha256);
    EXPECT_EQ(model["data"]["sampleCount"], stored->samples.size());
    EXPECT_EQ(model["state"], "partial") << model["reason"];
    // The limit is a ceiling and not a target: a lap of 40 samples would give 40 points, one of
    // 1200 would give 64. The sampleCount above stays the full number either way.
    EXPECT_EQ(model["data"]["trace"].size(), std::min<std::size_t>(64, stored->samples.size()));
    EXPECT_FALSE(trace["ok"].contains("samples"));
    // The start 0.4 lies after the end 0.2. Such a range is refused through err and is not
    // answered with an empty trace.
    const Json bad_options = p.call({{"id", "bad-options"},
                                     {"cmd", "get_divuved_history_trace"},
                                     {"args", {{"request", request}, {"options", {0.4, 0.2, 64}}}}});
    EXPECT_EQ(bad_options["err"], "invalidSelection") << bad_options;

    const Json samples =
        p.call({{"id", "samples"}, {"cmd", "get_divuved_history_samples"}, {"args", {{"request", request}}}});
    ASSERT_TRUE(samples.contains("ok")) << samples;
    const Json& document = samples["ok"]["samples"];
    // The text itself is compared, not only its parsed meaning, because the digest on the next
    // line is taken over exactly these characters.
    EXPECT_EQ(document["decodedJson"], stored->decoded_json);
    EXPECT_EQ(document["decodedSha256"], core::sha256_hex(stored->decoded_json));
    EXPECT_EQ(document["sampleCount"], stored->samples.size());
    // The document read back decodes to the stored samples.
    auto regzipped = storage::gzip_bytes(document["decodedJson"].get<std::string>());
    ASSERT_TRUE(regzipped);
    auto decoded_again = history::decode_stored_lap_blob(*regzipped, history::kSampleLimits, budget);
    ASSERT_TRUE(decoded_again);
    EXPECT_EQ(decoded_again->samples, stored->samples);

    const Json detail = p.call({{"id", "detail"},
                                {"cmd", "get_divuved_history_detail"},
                                {"args", {{"request", request}, {"options", {{"inventoryOffset", 1}}}}}});
    ASSERT_TRUE(detail.contains("ok")) << detail;
    EXPECT_EQ(detail["ok"]["samples"], document);
    // The viewer carries the session's lap inventory from the offset on.
    std::uint64_t session_laps = 0;
    {
        // The expected total is counted in the database, so the test does not depend on how many
        // of the three recorded laps the import keeps.
        storage::Connection db = database();
        auto count = db.query_value<std::int64_t>("SELECT COUNT(*) FROM laps WHERE session_id=?1", lap.session_id);
        ASSERT_TRUE(count);
        session_laps = static_cast<std::uint64_t>(*count);
    }
    // With a single lap, offset 1 would leave an empty list and the size check below would pass
    // without showing anything. With three laps the list holds two and totalCount still says
    // three.
    ASSERT_GT(session_laps, 1u);
    const Json& viewer = detail["ok"]["viewer"];
    ASSERT_TRUE(viewer.is_object()) << detail;
    EXPECT_EQ(viewer["contract"], "divuved-history-detail-v1");
    EXPECT_EQ(viewer["ownerId"], nullptr);
    EXPECT_EQ(viewer["sessionId"], lap.session_id);
    EXPECT_EQ(viewer["lapId"], lap.lap_id);
    // The metadata travels as a string inside the answer, so its digest can be checked over the
    // exact text before that text is parsed on the next line.
    EXPECT_EQ(viewer["metadataSha256"], core::sha256_hex(viewer["metadataJson"].get<std::string>()));
    const Json payload = Json::parse(viewer["metadataJson"].get<std::string>());
    const Json& inventory = payload["lapInventory"];
    EXPECT_EQ(inventory["offset"], 1);
    EXPECT_EQ(inventory["totalCount"], session_laps);
    EXPECT_EQ(inventory["laps"].size(), session_laps - 1);
    EXPECT_EQ(payload["selectedLap"]["lapId"], lap.lap_id);
    // An offset equal to the count points just past the last lap. With three laps, offset 3 is
    // still answered under ok, with an empty list.
    const Json beyond = p.call({{"id", "beyond"},
                                {"cmd", "get_divuved_history_detail"},
                                {"args", {{"request", request}, {"options", {{"inventoryOffset", session_laps}}}}}});
    ASSERT_TRUE(beyond.contains("ok")) << beyond;
    EXPECT_EQ(Json::parse(beyond["ok"]["viewer"]["metadataJson"].get<std::string>())["lapInventory"]["laps"].size(),
              0u);
    const Json overlay = p.call({{"id", "overlay"},
                                 {"cmd", "get_divuved_history_detail"},
                                 {"window", "divuved-overlay-probe"},
                                 {"args", {{"request", request}}}});
    EXPECT_EQ(overlay["err"], "permissionDenied") << overlay;

    // One byte of the stored blob's deflate stream altered by hand: the
    // blob no longer decodes, and no sample of it goes out.
    {
        std::vector<std::uint8_t> altered = lap.blob;
        // XOR with a non-zero value is sure to change the byte, whatever it was, and the blob
        // keeps its length.
        altered[altered.size() / 2] ^= 0x5a;
        storage::Connection db = database();
        ASSERT_TRUE(db.execute("UPDATE laps SET telemetry_blob=?2 WHERE id=?1", lap.lap_id, storage::Blob(altered)));
    }
    // Without an expected digest there is nothing to compare the blob with, so the refusal below
    // can only come from the failed decoding.
    Json unexpected = request;
    unexpected.erase("expectedCompressedSha256");
    const Json refused =
        p.call({{"id", "refused"}, {"cmd", "get_divuved_history_samples"}, {"args", {{"request", unexpected}}}});
    ASSERT_TRUE(refused.contains("ok")) << refused;
    EXPECT_EQ(refused["ok"]["descriptor"]["state"], "unavailable") << refused;
    EXPECT_EQ(refused["ok"]["descriptor"]["reason"], "invalidData");
    EXPECT_FALSE(refused["ok"].contains("samples"));
    // The trace, with the digest the caller knew, is refused the same way:
    // the blob is decoded before it is compared.
    const Json traced = p.call({{"id", "traced"},
                                {"cmd", "get_divuved_history_trace"},
                                {"args", {{"request", request},
                                          {"options", {{"startFraction", 0}, {"endFraction", 1}, {"limit", 2}}}}}});
    ASSERT_TRUE(traced.contains("ok")) << traced;
    EXPECT_EQ(traced["ok"]["descriptor"]["reason"], "invalidData") << traced;
    // The model is present but null, as the artifact was for the conflicting lap in the other
    // test.
    EXPECT_EQ(traced["ok"]["model"], nullptr);
}

}  // namespace
}  // namespace zv::app
