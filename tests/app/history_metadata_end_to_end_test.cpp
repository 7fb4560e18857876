// The history metadata of a stored session and of its laps read back
// through the real program after an import: the documents carry what the
// database holds, a stale inventory digest is answered as changed, another
// window is refused before anything is read, and a local lap read naming a
// metadata revision that is not its session manifest's is refused.

#include "core/hash.hpp"
#include "core/json.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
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

// The program built with the stand-in's origin (so that its scope is known
// here), its documents and temporary files kept under the test's folder.
class HistoryMetadataEndToEnd : public e2e::ProgramTest {
protected:
    // The base set-up must come first: it prepares env_ and root_, which use_stand_in then works
    // on, and the program is later started with that env_.
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_history_metadata");
    }

    fs::path program_data() const { return e2e::program_data(root_); }

    // Opened read-only, so looking at the rows cannot alter what the running program holds. The
    // connection is moved out to the caller, who decides how long it stays open.
    storage::Connection database() const {
        auto opened = storage::Connection::open(program_data() / "zarnel.db", SQLITE_OPEN_READONLY);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }

    Json signed_out_scope() const { return e2e::stand_in_scope(root_, backend_, nullptr, 1); }

    test::FakeBackend backend_;
};

// A local history metadata request of the session, or of one lap of it.
Json metadata_request(const Json& scope, const std::string& session_id, const Json& lap_id) {
    // A null lap_id asks for the session's own document, a lap's id for that lap's. Both expected
    // values start as null, so a request built here makes no claim about earlier content until a
    // test sets one.
    return Json{{"schemaVersion", 1},
                {"scope", scope},
                {"source", "local"},
                {"snapshotId", "6a5b4c3d-2e1f-4a09-8b7c-6d5e4f3a2b1c"},
                {"sessionId", session_id},
                {"sim", "iracing"},
                {"lapId", lap_id},
                {"inventoryOffset", 0},
                {"expectedInventorySha256", nullptr},
                {"expectedMetadataRevision", nullptr}};
}

TEST_F(HistoryMetadataEndToEnd, AnImportedSessionAndLapsHaveTheirDocuments) {
    // The recording is put in the telemetry folder of a home beneath root_, so the test does not
    // write to the real user's documents.
    const fs::path recording =
        root_ / "home" / "Documents" / "iRacing" / "telemetry" / "testgt_testring 2026-01-10 10-00-00.ibt";
    // Three laps of 60 seconds each. The file has to be complete before the import below names it,
    // and a failure here ends the test because the later steps depend on it.
    ASSERT_TRUE(test::write_lap_recording(test::lap_recording_writer(std::string(test::kPracticeSessionInfo)), recording,
                                          test::driven_laps({.laps = 3, .lap_seconds = 60.0})));
    Program p({"--headless"}, env_, zv::app::e2e::stand_in_executable());
    p.started();
    // The import reads and stores a whole recording, so it is given 120 seconds, while the reads
    // further down keep the default wait.
    const Json imported =
        p.call({{"id", "import"}, {"cmd", "process_ibt_file"}, {"args", {{"filePath", recording.string()}}}}, 120s);
    ASSERT_TRUE(imported.contains("ok")) << imported;

    std::string session_id;
    std::vector<std::string> lap_ids;
    {
        // The expected ids come from the database and not from the three laps driven, so the test
        // does not assume how many of them the import stores. The inner block lets go of the
        // connection before the program is called again.
        storage::Connection db = database();
        // The order by id matters: the first and last ids are later compared with the inventory's
        // first entry and the lap request.
        auto rows = db.prepare("SELECT session_id,id FROM laps WHERE is_synced IN (0,1) ORDER BY id");
        ASSERT_TRUE(rows);
        // A step that fails counts as the end of the rows, so the loop ends either way. session_id
        // is overwritten on each row, which is enough because one recording was imported.
        while (rows->step().value_or(false)) {
            session_id = rows->get<std::string>(0).value_or("");
            lap_ids.push_back(rows->get<std::string>(1).value_or(""));
        }
    }
    // Guards the uses of lap_ids[0] and lap_ids.back() below, which need at least one lap.
    ASSERT_FALSE(lap_ids.empty());

    const Json session_request = metadata_request(signed_out_scope(), session_id, nullptr);
    const Json session = p.call(
        {{"id", "session"}, {"cmd", "get_divuved_history_metadata"}, {"args", {{"request", session_request}}}});
    // An "ok" answer says only that the command ran. Whether a document was found is told by its
    // reason, so both are checked.
    ASSERT_TRUE(session.contains("ok")) << session;
    EXPECT_EQ(session["ok"]["reason"], "none") << session;
    EXPECT_EQ(session["ok"]["selection"]["sessionId"], session_id);
    const Json& session_document = session["ok"]["metadata"];
    EXPECT_EQ(session_document["contract"], "divuved-history-metadata-v1");
    EXPECT_EQ(session_document["source"], "local");
    EXPECT_EQ(session_document["lapId"], nullptr);
    // The digest is that of the text exactly as delivered, so it is taken over the string before
    // parsing. Writing the parsed value out again could change bytes and with them the digest.
    EXPECT_EQ(session_document["metadataSha256"], core::sha256_hex(session_document["metadataJson"].get<std::string>()));
    // metadataJson is a JSON text held inside a JSON string, so it needs a parse of its own.
    auto session_payload = core::parse_strict(session_document["metadataJson"].get<std::string>());
    ASSERT_TRUE(session_payload);
    // The total and the number of entries returned are checked separately: they agree here because
    // the request starts at offset 0 and the few laps come back in one answer.
    EXPECT_EQ((*session_payload)["lapInventory"]["totalCount"], lap_ids.size());
    ASSERT_EQ((*session_payload)["lapInventory"]["laps"].size(), lap_ids.size());
    EXPECT_EQ((*session_payload)["lapInventory"]["laps"][0]["lapId"], lap_ids[0]);
    EXPECT_EQ((*session_payload)["selectedLap"], nullptr);

    Json lap_request = metadata_request(signed_out_scope(), session_id, lap_ids.back());
    // Naming the digest just received ties the lap read to the inventory the session read showed.
    // It still matches, so the document is given.
    lap_request["expectedInventorySha256"] = session_document["inventorySha256"];
    const Json lap = p.call({{"id", "lap"}, {"cmd", "get_divuved_history_metadata"}, {"args", {{"request", lap_request}}}});
    ASSERT_TRUE(lap.contains("ok")) << lap;
    EXPECT_EQ(lap["ok"]["reason"], "none") << lap;
    EXPECT_EQ(lap["ok"]["metadata"]["lapId"], lap_ids.back());
    // The same digest under a lap's document shows that it describes the session's inventory and
    // does not vary with the lap selected.
    EXPECT_EQ(lap["ok"]["metadata"]["inventorySha256"], session_document["inventorySha256"]);
    auto lap_payload = core::parse_strict(lap["ok"]["metadata"]["metadataJson"].get<std::string>());
    ASSERT_TRUE(lap_payload);
    EXPECT_EQ((*lap_payload)["selectedLap"]["lapId"], lap_ids.back());

    // The right length for a SHA-256 in hex but not the inventory's digest. Nothing else in the
    // request changes, so the different answer comes from this field.
    lap_request["expectedInventorySha256"] = std::string(64, '0');
    const Json stale = p.call({{"id", "stale"}, {"cmd", "get_divuved_history_metadata"}, {"args", {{"request", lap_request}}}});
    ASSERT_TRUE(stale.contains("ok")) << stale;
    // A stale digest is an ordinary answer under "ok" with a reason and a null document, not an
    // error under "err".
    EXPECT_EQ(stale["ok"]["reason"], "contentChanged");
    EXPECT_EQ(stale["ok"]["metadata"], nullptr);

    // The very request that succeeded above, sent from another window, so the refusal can only be
    // due to the window.
    const Json overlay = p.call({{"id", "overlay"},
                                 {"cmd", "get_divuved_history_metadata"},
                                 {"window", "divuved-overlay-probe"},
                                 {"args", {{"request", session_request}}}});
    EXPECT_EQ(overlay["err"], "permissionDenied") << overlay;

    // A local lap read that names a revision: a local lap has none to agree with.
    const Json read = p.call({{"id", "revision"},
                              {"cmd", "get_divuved_analysis_lap"},
                              {"args",
                               {{"request",
                                 {{"schemaVersion", 1},
                                  {"scope", signed_out_scope()},
                                  {"source", "local"},
                                  {"snapshotId", "6a5b4c3d-2e1f-4a09-8b7c-6d5e4f3a2b1c"},
                                  {"sessionId", session_id},
                                  {"lapId", lap_ids[0]},
                                  {"sim", "iracing"},
                                  {"expectedMetadataRevision", std::string(64, 'f')},
                                  {"expectedCompressedSha256", nullptr}}}}}});
    // The scope, session and lap are the ones that exist, and the compressed digest is left null,
    // so the revision is the one expectation that can fail. The refusal arrives as a reason under
    // "ok".
    ASSERT_TRUE(read.contains("ok")) << read;
    EXPECT_EQ(read["ok"]["reason"], "metadataChanged") << read;
}

}  // namespace
}  // namespace zv::app
