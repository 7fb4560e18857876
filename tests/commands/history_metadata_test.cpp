// The history metadata command through the lap host: a stored session's
// document read locally, a cloud lap's document from the stand-in backend
// with its contract checks, and the replies of an account switch, a
// deadline and the refusals before anything is read. Also the lap read of a
// local lap that names its session manifest's revision.

#include "commands/history/history_metadata.hpp"

#include "history/local_manifest.hpp"
#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/stored_practice.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"
#include "sync/reads/analysis_lap_fetch.hpp"
#include "sync/account/auth.hpp"
#include "sync/cloud_lap_reply_parts.hpp"
#include "sync/reads/history_metadata_fetch.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMetadataWorkspace = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";
// Used both as the revision in the cloud document and as the one cloud_input() expects, so the two
// agree unless a test changes one. It is 27 characters long, a length the changed-revision case
// relies on.
constexpr const char* kCloudRevision = "2025-03-01T18:04:05.123456Z";

// Runs inside the fixture's member initialisers, where the ASSERT macros cannot be used, so a
// failure is thrown. It also writes through its references, which means journal and stored have to
// be constructed before the database member.
storage::LocalDatabase metadata_database(const test::TempDir& dir, storage::SessionIdentityJournal& journal,
                                         test::StoredPractice& stored) {
    auto opened = test::open_fresh_database(dir.path());
    if (!opened) throw std::runtime_error(opened.error().text());
    auto lock = opened->lock();
    stored = test::store_practice_session(*lock, 2, "Suzuka", journal);
    return *opened;
}

// The cloud's document of the stand-in lap: one lap in its session.
std::string cloud_metadata_document() {
    // Just the id, time and analysis version are set. The page then lists this lap once and also
    // selects it, so the total of 1, the complete flag and the list agree with each other.
    telemetry::DetailLap lap;
    lap.lap_id = *core::parse_uuid(sync::testing::kLapLap);
    lap.derived_lap_time_ms = 91'234;
    lap.analysis_version = 3;
    telemetry::LocalLapsPage page;
    page.inventory.total_count = 1;
    page.inventory.complete = true;
    page.inventory.laps.push_back(telemetry::selected_lap_entry(lap));
    page.selected_lap = lap;
    // An hour ahead on the real clock, so building the document does not run into its deadline.
    telemetry::ReadBudget open;
    open.deadline = std::chrono::steady_clock::now() + 1h;
    auto document = telemetry::local_history_metadata_document(page, *core::parse_uuid(sync::testing::kLapSession), open);
    if (!document) throw std::runtime_error("no document");
    // The document was built by the local code path. These three fields turn it into the cloud's:
    // its source, the signed-in user as its owner, and the revision the request expects.
    document->source = telemetry::HistorySource::cloud;
    document->owner_id = core::parse_uuid(sync::testing::kUserId);
    document->metadata_revision = kCloudRevision;
    std::string out;
    telemetry::write_historical_metadata_envelope_json(out, *document);
    return out;
}

// The contract header is the default, so a plain call gives an acceptable reply; passing {} leaves
// it out and a longer list can repeat it.
test::FakeReply metadata_reply(std::string body, test::FakeHeaders headers = {{"x-divuved-history-metadata-contract",
                                                                              "divuved-history-metadata-v1"}}) {
    return test::FakeReply(200, std::move(body), "application/json", std::move(headers));
}

class HistoryMetadataCommand : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, not in the order written here: dir,
    // journal and stored come before the database that uses them, and clock and backend before the
    // harness.
    HistoryMetadataCommand() : database(metadata_database(dir, journal, stored)), harness(backend, database, &clock) {
        // Host and harness share one clock, so a single advance moves time for both.
        host->clock = &clock;
    }

    // Without the workspace the field stays empty, which the command answers with
    // workspaceUnavailable.
    LapReadServices services(bool with_workspace = true) {
        LapReadServices s{.account = harness.service, .workspace = {}, .host = host,
                          .blocking = harness.runtime.blocking_executor()};
        if (with_workspace) s.workspace.workspace = core::parse_uuid(kMetadataWorkspace);
        return s;
    }

    history::HistoryMetadataInput input(const std::string& session, std::optional<std::string> lap,
                                         const char* source) {
        // The scope is read at each call, so a request built after a sign-in carries the new
        // epoch. A request built before it keeps the old one.
        const core::OwnerScope scope =
            harness.run(sync::current_owner_scope(*harness.service, *core::parse_uuid(kMetadataWorkspace)));
        history::HistoryMetadataInput r;
        r.schema_version = 1;
        r.scope = history::scope_input_of(scope);
        r.source = source;
        r.snapshot_id = "0e0d0c0b-0a09-4807-8605-040302010000";
        r.session_id = session;
        r.sim = "iracing";
        r.lap_id = std::move(lap);
        return r;
    }
    // Names the lap and revision of cloud_metadata_document(), so the backend's default document
    // satisfies it.
    history::HistoryMetadataInput cloud_input() {
        auto r = input(sync::testing::kLapSession, std::string(sync::testing::kLapLap), "cloud");
        r.expected_metadata_revision = kCloudRevision;
        return r;
    }

    // Returns while the command may still be running, which lets a test switch accounts or move
    // the clock before it collects the reply with finish().
    std::future<CommandReply> start(history::HistoryMetadataInput request, std::string window = "main",
                                    bool with_workspace = true) {
        return harness.start(
            get_divuved_history_metadata_body(std::move(window), std::move(request), services(with_workspace)));
    }
    // Stops the whole process when the reply does not come in time, since pending.get() would
    // otherwise block without limit.
    static core::Json finish(std::future<CommandReply>& pending) {
        if (pending.wait_for(sync::testing::kBoundedWait) != std::future_status::ready) {
            ADD_FAILURE() << "the metadata read did not end";
            std::abort();
        }
        CommandReply reply = pending.get();
        // The error is itself JSON text and is kept here as a string, so tests compare it with its
        // quotes, as in "\"permissionDenied\"". A read that ran but found nothing is different: it
        // is a normal reply with a reason.
        if (!reply) return core::Json{{"failure", reply.error()}};
        auto json = core::parse_strict(*reply);
        if (!json) throw std::runtime_error("reply is not JSON: " + *reply);
        return *json;
    }
    core::Json call(history::HistoryMetadataInput request, std::string window = "main", bool with_workspace = true) {
        auto pending = start(std::move(request), std::move(window), with_workspace);
        return finish(pending);
    }

    // ASSERT returns from this helper only. A failed statement marks the test as failed, but the
    // test body goes on.
    void sql(const std::string& statement) { ASSERT_TRUE(database.lock()->execute(statement)) << statement; }

    // The order from here to harness matters: each later member may use the earlier ones, and
    // destruction runs the other way, so the harness is gone before the backend, clock and
    // database it was given.
    test::TempDir dir;
    storage::SessionIdentityJournal journal;
    test::StoredPractice stored;
    storage::LocalDatabase database;
    core::FakeClock clock;
    test::FakeBackend backend;
    sync::testing::ServiceHarness harness;
    std::shared_ptr<LapHostState> host = std::make_shared<LapHostState>();
};

TEST_F(HistoryMetadataCommand, AStoredSessionIsDescribedAndRefusalsComeFirst) {
    // Has to exist before the first command so that its log line is captured.
    test::LogCapture log("info");
    constexpr std::string_view kRequested =
        "Vodeviv historical catalogue diagnostic phase=metadata_host code=requested";
    const core::Json session = call(input(stored.session_id, std::nullopt, "local"));
    EXPECT_EQ(log.count(kRequested), 1u) << log.text();
    EXPECT_EQ(session["reason"], "none") << session;
    EXPECT_EQ(session["selection"]["sessionId"], stored.session_id);
    EXPECT_EQ(session["metadata"]["sessionId"], stored.session_id);
    EXPECT_EQ(session["metadata"]["ownerId"], nullptr);
    // The reader has been given back by the time the reply arrives, so a following read finds it
    // free.
    EXPECT_FALSE(host->reader.held());

    const core::Json lap = call(input(stored.session_id, stored.lap_ids[1], "local"));
    EXPECT_EQ(lap["reason"], "none") << lap;
    EXPECT_EQ(lap["metadata"]["lapId"], stored.lap_ids[1]);

    // A lap id is a well-formed id that names no session, so the request passes its checks and the
    // lookup itself comes back empty, with a reason and null metadata.
    const core::Json missing = call(input(stored.lap_ids[0], std::nullopt, "local"));  // no such session
    EXPECT_EQ(missing["reason"], "blobMissing") << missing;
    EXPECT_EQ(missing["metadata"], nullptr);

    // Taken just before the refused call, so the comparison below measures that call alone.
    const std::size_t logged = log.count(kRequested);
    EXPECT_EQ(call(input(stored.session_id, std::nullopt, "local"), "overlay")["failure"], "\"permissionDenied\"");
    // Logged once per command, a refused caller too, and nothing of the request.
    EXPECT_EQ(log.count(kRequested), logged + 1);
    EXPECT_FALSE(log.contains(stored.session_id)) << log.text();
    // The session's id also given as the lap id is refused as a selection, before a lookup could
    // report it missing.
    EXPECT_EQ(call(input(stored.session_id, stored.session_id, "local"))["failure"], "\"invalidSelection\"");
    EXPECT_EQ(call(input(stored.session_id, std::nullopt, "local"), "main", false)["failure"],
              "\"workspaceUnavailable\"");
    // Covers the whole test: neither the local reads nor the refusals went to the backend.
    EXPECT_TRUE(backend.requests().empty());
}

class CloudHistoryMetadataCommand : public HistoryMetadataCommand {
protected:
    // The base fixture is complete by now, so the harness can sign in. Requests are built later,
    // in the test bodies, and so carry the signed-in scope.
    CloudHistoryMetadataCommand() { harness.sign_in(sync::testing::kToken, sync::testing::kUserId); }
};

TEST_F(CloudHistoryMetadataCommand, TheCloudDocumentIsAskedForWithItsContractAndBound) {
    const std::string document = cloud_metadata_document();
    backend.route("POST", std::string(sync::kAnalysisLapPath), metadata_reply(document));
    const core::Json reply = call(cloud_input());
    EXPECT_EQ(reply["reason"], "none") << reply;
    // The parsed document comes back whole and unchanged inside the reply.
    EXPECT_EQ(reply["metadata"], *core::parse_strict(document));
    auto sent = backend.requests_to("POST", std::string(sync::kAnalysisLapPath));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-divuved-history-metadata-contract"), "divuved-history-metadata-v1");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    // The exact text fixes the order of the keys, and shows that the inventory hash is sent as
    // null and the offset as 0 instead of being left out.
    EXPECT_EQ(sent[0].body, std::string(R"({"expectedInventorySha256":null,"expectedMetadataRevision":")") +
                                kCloudRevision + R"(","inventoryOffset":0,"lapId":")" + sync::testing::kLapLap +
                                R"(","sessionId":")" + sync::testing::kLapSession + R"("})");

    struct Case {
        const char* name;
        test::FakeReply reply;
        const char* reason;
    };
    // A first group breaks the headers, then the document, then the size. A charset parameter is
    // refused here, although the historical setup command accepts one. The extra key is added by
    // cutting the closing brace and writing a new one after it. The limit is 256 * 1024 = 262144
    // bytes inclusive: trailing spaces keep the JSON valid, so 262144 passes and 262145 is too
    // large. The document has to be shorter than that, or the unsigned subtraction would wrap.
    const std::vector<Case> cases = {
        {"media type with a parameter",
         test::FakeReply(200, document, "application/json; charset=utf-8",
                         {{"x-divuved-history-metadata-contract", "divuved-history-metadata-v1"}}),
         "invalidData"},
        {"contract header twice",
         metadata_reply(document, {{"x-divuved-history-metadata-contract", "divuved-history-metadata-v1"},
                                   {"x-divuved-history-metadata-contract", "divuved-history-metadata-v1"}}),
         "unsupportedVersion"},
        {"no contract header", metadata_reply(document, {}), "unsupportedVersion"},
        {"a twelfth key", metadata_reply(document.substr(0, document.size() - 1) + R"(,"extra":1})"), "invalidData"},
        {"another revision", metadata_reply([&document] {
             // Swaps the 27 characters of the revision for another of the same length, ending in 7
             // instead of 6. The document stays valid and differs only from what the request
             // expects.
             std::string changed = document;
             changed.replace(changed.find(kCloudRevision), 27, "2025-03-01T18:04:05.123457Z");
             return changed;
         }()),
         "contentChanged"},
        {"a refusal", test::FakeReply(410, R"({"error":"tombstoned"})"), "tombstoned"},
        {"a body one byte over 256 KiB", metadata_reply(document + std::string(262'145 - document.size(), ' ')),
         "tooLarge"},
        {"a body of 256 KiB", metadata_reply(document + std::string(262'144 - document.size(), ' ')), "none"},
    };
    for (const Case& c : cases) {
        backend.route("POST", std::string(sync::kAnalysisLapPath), c.reply);
        const core::Json refused = call(cloud_input());
        EXPECT_EQ(refused["reason"], c.reason) << c.name << ": " << refused;
        // Metadata is null exactly when there is a reason other than "none", so a refused document
        // never reaches the page in part.
        EXPECT_EQ(refused["metadata"] == nullptr, std::string(c.reason) != "none") << c.name;
    }
}

TEST_F(CloudHistoryMetadataCommand, ALapRemovedHereIsNeverAskedFor) {
    // The account's own copy of the session, its first lap marked removed in the cloud.
    sql("UPDATE sessions SET owner_user_id='" + std::string(sync::testing::kUserId) +
        "',owner_environment='production' WHERE id='" + stored.session_id + "'");
    // Both updates are needed for the case: the first gives the session to the signed-in user, the
    // second marks one of its laps.
    sql("UPDATE laps SET is_synced=2 WHERE id='" + stored.lap_ids[0] + "'");
    const core::Json reply = call(input(stored.session_id, stored.lap_ids[0], "cloud"));
    EXPECT_EQ(reply["reason"], "tombstoned") << reply;
    // The same reason as the 410 reply in the test above, but answered from the local database
    // without a request.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CloudHistoryMetadataCommand, AnAccountSwitchOrTheDeadlineEndsTheReadWithoutMetadata) {
    backend.route("POST", std::string(sync::kAnalysisLapPath), metadata_reply(cloud_metadata_document()));
    backend.hold();
    auto switched = start(cloud_input());
    ASSERT_TRUE(backend.await_requests(1));
    // The same token and user again, and still a switch: what counts is the new sign-in, not
    // whether the user differs.
    harness.sign_in(sync::testing::kToken, sync::testing::kUserId);
    // Collected while the backend is still held, so the read ended because of the switch and not
    // because of a reply.
    const core::Json moved = finish(switched);
    backend.release();
    EXPECT_EQ(moved["reason"], "scopeChanged") << moved;
    EXPECT_EQ(moved["metadata"], nullptr);
    // The selection is still echoed, so the page can tell which request this reply without
    // metadata belongs to.
    EXPECT_EQ(moved["selection"]["sessionId"], sync::testing::kLapSession);

    // Without this the request of the first half would already satisfy await_requests(1), and the
    // clock could move before the second one is sent.
    backend.forget_requests();
    backend.hold();
    // Built anew after the second sign-in; the earlier input would carry an outdated scope.
    auto late = start(cloud_input());
    ASSERT_TRUE(backend.await_requests(1));
    clock.advance(8s);
    const core::Json deadline = finish(late);
    backend.release();
    EXPECT_EQ(deadline["reason"], "deadline") << deadline;
    EXPECT_EQ(deadline["metadata"], nullptr);
    EXPECT_FALSE(host->reader.held());
}

// A local lap read that names a metadata revision is refused, even the
// revision its session manifest has now: revisions are the backend's.
using LocalLapRevision = HistoryMetadataCommand;

// Computes the manifest's real revision first, so the refusal cannot be put down to a stale or
// invented value.
TEST_F(LocalLapRevision, EvenTheManifestsCurrentRevisionIsRefused) {
    const core::OwnerScope scope =
        harness.run(sync::current_owner_scope(*harness.service, *core::parse_uuid(kMetadataWorkspace)));
    std::string revision;
    {
        // The inner block limits the life of the database lock: it is released before the command
        // below reads the same database.
        telemetry::ReadBudget open;
        open.deadline = std::chrono::steady_clock::now() + 1h;
        auto lock = database.lock();
        auto manifest = history::read_local_manifest(*lock, scope, scope, *core::parse_uuid(stored.session_id),
                                                      *core::parse_uuid(stored.lap_ids[1]), open);
        ASSERT_TRUE(manifest) << telemetry::lap_read_failure_text(manifest.error());
        revision = history::local_manifest_revision(*manifest);
    }
    // Borrowed for its live scope and snapshot id, so the revision is what sets this request apart
    // from an ordinary local one.
    const history::HistoryMetadataInput base = input(stored.session_id, stored.lap_ids[1], "local");
    history::LapReadRequest request;
    request.schema_version = 1;
    request.scope = base.scope;
    request.source = "local";
    request.snapshot_id = base.snapshot_id;
    request.session_id = stored.session_id;
    request.lap_id = stored.lap_ids[1];
    request.sim = "iracing";
    // Sets the expected revision on the shared request, then runs the lap command to its end. A
    // refusal without a reply is thrown, so what it returns is a reply with a reason.
    auto read = [&](std::string expected) {
        request.expected_metadata_revision = std::move(expected);
        auto pending = harness.start(get_divuved_analysis_lap_body("main", request, services()));
        if (pending.wait_for(sync::testing::kBoundedWait) != std::future_status::ready) std::abort();
        CommandReply reply = pending.get();
        if (!reply) throw std::runtime_error(reply.error());
        return *core::parse_strict(*reply);
    };
    // The revision matches the manifest as it stands, yet the reason is metadataChanged and no
    // artifact is given.
    const core::Json current = read(revision);
    EXPECT_EQ(current["reason"], "metadataChanged") << current;
    EXPECT_EQ(current["artifact"], nullptr);
}

}  // namespace
}  // namespace zv::commands
