// Imported lap saves through the real program, signed in against the
// stand-in backend: prepare, execute, list, the follow-ups and the
// acknowledgement, and the program killed after the prepare and after the
// save left for the backend. After each restart the list shows what the
// store kept (a save never sent stays prepared, one sent is uncertain), the
// old preparation is gone, another driver signed in on the PC sees none of
// it, and the backend counts every save it received: never one twice.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "program_process.hpp"
#include "stand_in_account.hpp"
#include "storage/connection.hpp"
#include "support/fake_backend.hpp"
#include "sync/reads/imported_save.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using e2e::Program;

// The account that signs in, owns the anchor session and is named as owner in the backend's
// receipt. These have to agree, so change them together.
constexpr const char* kSaver = "0b7e4f2a-1c3d-4e5f-8a9b-2c3d4e5f6a7b";
constexpr const char* kAnchor = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";
// The lap's facts are taken from this name: 2.18.456 is 2 × 60 + 18.456 = 138.456 seconds, and
// g61-77 is the Garage 61 lap id. Both reappear in the reply built by route_completed. The list
// shows the name without its "exports/" folder.
constexpr const char* kExportName = "exports/Garage 61 - Jane - GT3 Car - Spa - Combined - 2.18.456 - g61-77.csv";
// Three samples running from the start of the lap (0) to its end (1). Their count, sizes and
// digests are not written down in the tests but taken from the facts that prepare returns.
constexpr const char* kSamples =
    R"([{"speed":10.5,"brake":0,"lapDistPct":0},{"speed":11,"brake":0.5,"lapDistPct":0.5},{"speed":12,"brake":1,"lapDistPct":1}])";

class ImportedSaveEndToEnd : public e2e::ProgramTest {
protected:
    void SetUp() override {
        e2e::ProgramTest::SetUp();
        e2e::use_stand_in(env_, root_, backend_, "sb_publishable_e2e_imported_save");
        // The session that prepare names as its anchor. Its track, configuration and car are the
        // same as the expected context and car sent by prepare, so a change to one needs a change
        // to the other.
        const Json anchor = Json::array({Json{{"id", kAnchor},
                                              {"user_id", kSaver},
                                              {"sim", "iracing"},
                                              {"track_name", "Spa"},
                                              {"track_config", "Combined"},
                                              {"car_name", "GT3 Car"},
                                              {"updated_at", "2024-05-01T10:00:00Z"},
                                              {"archived_at", nullptr},
                                              {"deleted_at", nullptr}}});
        // Routed before a program starts, so the anchor can be found from the first prepare on.
        backend_.route("GET", std::string(sync::kAnchorSessionsPath), test::FakeReply(200, core::write_json(anchor)));
    }

    // A run of the program; the first signs in, later ones find the sign-in kept.
    std::unique_ptr<Program> start() {
        // Held by pointer so that a test can end one run and start another over the same env_ and
        // folders, which is how the restarts are made.
        auto p = std::make_unique<Program>(std::vector<std::string>{"--headless"}, env_, zv::app::e2e::stand_in_executable());
        p->started();
        if (!signed_in_) {
            signed_in_ = e2e::sign_in_as(*p, backend_, kSaver, e2e::account_token(kSaver));
        } else {
            // A later run does not sign in again. This check shows that the sign-in outlived the
            // kill, without which the saver's operations could not be listed.
            EXPECT_EQ(p->call({{"id", "auth"}, {"cmd", "check_auth"}, {"args", Json::object()}})["ok"], "authenticated");
        }
        // Learned afresh for each run, because every request made through call carries scope_.
        learn_scope(*p, kSaver);
        return p;
    }

    // The live scope as the front end learns it: the index's.
    void learn_scope(Program& p, const char* owner) {
        const Json index = p.call({{"id", "scope"}, {"cmd", "get_divuved_analysis_index"}, {"args", Json::object()}});
        EXPECT_TRUE(index.contains("ok")) << index;
        scope_ = index.value("ok", Json::object()).value("scope", Json());
        // Comparing the owner catches a scope that still belongs to the account signed in before.
        EXPECT_EQ(scope_.value("ownerId", Json()), owner) << index;
    }

    // The scope is learned last because it names the owner: requests sent with the former
    // account's scope would not test what the new account sees.
    void switch_account(Program& p, const char* owner) {
        ASSERT_TRUE(e2e::sign_out(p));
        ASSERT_TRUE(e2e::sign_in_as(p, backend_, owner, e2e::account_token(owner)));
        learn_scope(p, owner);
    }

    // The request is taken by value, so the stamps go on a copy. Each call gets a new requestId,
    // and the counter keeps message ids distinct even when a command is repeated, as in
    // "prepare_divuved_imported_lap_save-1" and then "-4".
    Json call(Program& p, const std::string& command, Json request) {
        request["schemaVersion"] = 1;
        request["scope"] = scope_;
        request["requestId"] = core::new_uuid_v4().to_string();
        return p.call({{"id", command + "-" + std::to_string(++calls_)}, {"cmd", command}, {"args", {{"request", request}}}});
    }
    // Apart from the operation id the content is fixed, so preparing the same operation twice
    // offers the same save. The answer brings the nonce that execute needs and the importFacts
    // that route_completed copies.
    Json prepare(Program& p, const std::string& operation) {
        return call(p, "prepare_divuved_imported_lap_save",
                    {{"operationId", operation},
                     {"anchorSessionId", kAnchor},
                     {"filename", kExportName},
                     {"expectedTrackContext", {{"trackName", "Spa"}, {"trackConfig", "Combined"}}},
                     {"expectedCar", "GT3 Car"},
                     {"rawJson", kSamples}});
    }
    // The nonce comes from a prepare and binds the execute to that preparation. The tests pass one
    // from a killed run to show that it is refused.
    Json execute_request(const std::string& operation, const Json& nonce) const {
        return Json{{"operationId", operation}, {"nonce", nonce}};
    }
    // For status, cleanup and acknowledgement, which name the operation and need no nonce.
    Json on_operation(Program& p, const std::string& command, const std::string& operation) {
        return call(p, command, {{"operationId", operation}});
    }
    // The listed operations' ids and states, in the list's order.
    std::vector<std::pair<std::string, std::string>> listed(Program& p) {
        // An answer without "ok" fails the expectation and yields an empty list, so a check for
        // emptiness cannot pass quietly on an error.
        const Json list = call(p, "list_divuved_imported_lap_save_operations", Json::object());
        EXPECT_TRUE(list.contains("ok")) << list;
        std::vector<std::pair<std::string, std::string>> operations;
        for (const auto& operation : list.value("ok", Json::object()).value("operations", Json::array())) {
            operations.emplace_back(operation["operationId"], operation["state"]);
        }
        return operations;
    }
    Json listed_operation(Program& p) {
        const Json list = call(p, "list_divuved_imported_lap_save_operations", Json::object());
        EXPECT_EQ(list["ok"]["operations"].size(), 1u) << list;
        // Gives null when there is not exactly one operation, so the checks on its fields fail
        // instead of reading a wrong entry.
        return list["ok"]["operations"].size() == 1 ? list["ok"]["operations"][0] : Json();
    }

    // The backend answers every save and follow-up of `operation` that the save landed.
    void route_completed(const std::string& operation, const Json& facts) {
        // The facts must be the importFacts of a prepare for this operation. The receipt repeats
        // their sizes, counts and digests, so the reply describes the content that was prepared.
        const std::string lap_id = "lap-" + operation;
        // The time is the one in the file name, 2.18.456 as 138.456 seconds, and the receipt's
        // storedLapTime has to say the same.
        const Json metadata{{"name", "Spa - Combined - GT3 Car"}, {"track", "Spa - Combined"}, {"car", "GT3 Car"},
                            {"garage61LapId", "g61-77"},           {"lapTimeSeconds", 138.456},  {"series", nullptr}};
        const Json receipt{{"lapId", lap_id},
                           {"ownerId", kSaver},
                           {"name", "Spa - Combined - GT3 Car"},
                           {"track", "Spa - Combined"},
                           {"car", "GT3 Car"},
                           {"garage61LapId", "g61-77"},
                           {"storedLapTime", 138.456},
                           {"sampleCount", facts.at("sampleCount")},
                           {"sizeBytes", facts.at("compressedBytes")},
                           {"createdAt", "2024-05-01T10:00:01.000000Z"},
                           {"lapRevision", "2024-05-01T10:00:02.000000Z"},
                           {"decodedSha256", facts.at("decodedSha256")},
                           {"compressedSha256", facts.at("compressedSha256")},
                           {"decodedBytes", facts.at("decodedBytes")},
                           {"compressedBytes", facts.at("compressedBytes")},
                           {"lapTimeEvidence", "filenameMillisecondsConvertedToSeconds"}};
        const Json reply{{"schemaVersion", 1},
                         {"contract", "divuved-imported-lap-save-reply-v1"},
                         {"state", "completed"},
                         {"ownerId", kSaver},
                         {"operationId", operation},
                         {"lapId", lap_id},
                         {"requestSha256", std::string(64, 'f')},
                         {"deadline", "2024-05-01T10:00:00.000000Z"},
                         {"uploadAuthorizationExpiresAt", nullptr},
                         {"metadata", metadata},
                         {"receipt", receipt}};
        // Saves and follow-ups are posted to one path, so this single reply serves execute, status
        // and cleanup. The second test calls this after routing a delayed reply to the same path
        // and relies on the later route taking over.
        backend_.route("POST", std::string(sync::kImportedSavePath), test::FakeReply(200, core::write_json(reply)));
    }

    // Saves start with their frame header's length; follow-ups are JSON.
    std::size_t saves_sent() const {
        // Counted from the backend's record of requests, which outlives each run of the program,
        // so a save repeated after a restart would raise the count.
        std::size_t frames = 0;
        for (const auto& request : backend_.requests_to("POST", std::string(sync::kImportedSavePath))) {
            if (!request.body.starts_with('{')) ++frames;
        }
        return frames;
    }
    std::vector<std::string> followups_sent() const {
        std::vector<std::string> operations;
        for (const auto& request : backend_.requests_to("POST", std::string(sync::kImportedSavePath))) {
            if (!request.body.starts_with('{')) continue;
            const auto body = core::parse_strict(request.body);
            // A body that does not parse is listed as "unreadable" and not skipped, so it spoils
            // the comparison with the expected follow-ups.
            operations.push_back(body ? body->value("operation", std::string()) : "unreadable");
        }
        return operations;
    }

    // The store's own record of a save: its state and first dispatch time.
    std::optional<std::pair<std::string, std::optional<std::int64_t>>> stored(const std::string& operation) const {
        // Reads the program's file directly, so the state can be checked between runs and while a
        // run is waiting for the backend. Read-only keeps the test from changing the record it
        // judges.
        auto db = storage::Connection::open(
            root_ / "data" / "com.zarnel.vodeviv" / "imported-save-private" / "payloads.sqlite", SQLITE_OPEN_READONLY);
        if (!db) return std::nullopt;
        (void)db->set_busy_timeout(5s);
        // A store that cannot be opened and an operation with no row both give nullopt. The busy
        // timeout set before this lets the read wait up to five seconds for a lock the program
        // holds.
        auto row = db->prepare("SELECT state, first_dispatch_ms FROM imported_saves WHERE operation = ?1");
        if (!row || !row->bind_all(operation) || !row->step().value_or(false)) return std::nullopt;
        // There are two levels of absence: an outer nullopt means no record was read, while an
        // inner one is a null first_dispatch_ms, that of a save not yet sent.
        return std::pair{row->get<std::string>(0).value_or(""), row->get<std::optional<std::int64_t>>(1).value_or(std::nullopt)};
    }

    // The shape of an "err" answer to these commands. The default outcome, notApplied, says the
    // refused command changed nothing.
    static Json failure(const char* kind, const char* outcome = "notApplied") {
        return Json{{"error", kind}, {"outcome", outcome}};
    }

    // Belongs to the fixture and not to a run, so its routes and its record of requests carry over
    // a kill and restart within one test.
    test::FakeBackend backend_;
    // Set by the first start of a test and kept across its restarts. GoogleTest makes a new
    // fixture for each test, so the next one signs in again.
    bool signed_in_ = false;
    Json scope_;
    int calls_ = 0;
};

TEST_F(ImportedSaveEndToEnd, KilledAfterPrepareTheSaveStaysPreparedThenRunsToAcknowledgementOnce) {
    const std::string operation = "5d2c8e1a-7b3f-4c6d-9e0a-1b2c3d4e5f60";
    Json first_nonce;
    {
        // The block ends the first run's Program before the second is started on the same folders.
        auto p = start();
        const Json prepared = prepare(*p, operation);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        EXPECT_EQ(prepared["ok"]["contract"], "divuved-imported-lap-prepare-v1");
        EXPECT_EQ(prepared["ok"]["metadata"]["track"], "Spa - Combined");
        first_nonce = prepared["ok"]["nonce"];
        // Nothing is sent in this run. The reply is routed here because the facts are at hand, and
        // it waits for the execute of the next run.
        route_completed(operation, prepared["ok"]["importFacts"]);
        // Only the main window may save: the program's gate refuses any other before the command runs.
        const Json overlay = p->call({{"id", "overlay"},
                                      {"cmd", "list_divuved_imported_lap_save_operations"},
                                      {"window", "divuved-overlay-probe"},
                                      {"args",
                                       {{"request",
                                         {{"schemaVersion", 1}, {"scope", scope_}, {"requestId", core::new_uuid_v4().to_string()}}}}}});
        EXPECT_EQ(overlay["err"], "permissionDenied") << overlay;
        // Killed instead of closed, so what the next run finds was already on disk when prepare
        // answered and not written at an orderly exit.
        p->kill();
    }
    // Read with no program running: the save is recorded as prepared, and the empty dispatch time
    // says it was not sent.
    EXPECT_EQ(stored(operation), (std::pair{std::string("prepared"), std::optional<std::int64_t>{}}));

    auto p = start();
    const Json kept = listed_operation(*p);
    EXPECT_EQ(kept["operationId"], operation);
    EXPECT_EQ(kept["state"], "prepared");
    EXPECT_EQ(kept["firstDispatchMs"], nullptr);
    EXPECT_EQ(kept["filename"], "Garage 61 - Jane - GT3 Car - Spa - Combined - 2.18.456 - g61-77.csv");
    // The preparation lived in the killed run only.
    const Json stale = call(*p, "execute_divuved_imported_lap_save", execute_request(operation, first_nonce));
    EXPECT_EQ(stale["err"], failure("denied")) << stale;
    // The refused nonce must stop the execute before the backend is reached, not after.
    EXPECT_EQ(saves_sent(), 0u);

    // Prepared again, the same content is the same save, sent once.
    const Json again = prepare(*p, operation);
    ASSERT_TRUE(again.contains("ok")) << again;
    // The operation id is the old one but the nonce is new, which is what lets this execute pass
    // where the last was denied.
    const Json executed = call(*p, "execute_divuved_imported_lap_save", execute_request(operation, again["ok"]["nonce"]));
    ASSERT_TRUE(executed.contains("ok")) << executed;
    EXPECT_EQ(executed["ok"]["state"], "completed");
    EXPECT_EQ(saves_sent(), 1u);
    // Even though the backend answered "completed", the record stays listed as uncertain. It is
    // the acknowledgement below, after a status, that removes it.
    EXPECT_EQ(listed(*p), (std::vector<std::pair<std::string, std::string>>{{operation, "uncertain"}}));

    const Json status = on_operation(*p, "status_divuved_imported_lap_save", operation);
    ASSERT_TRUE(status.contains("ok")) << status;
    EXPECT_EQ(status["ok"]["state"], "completed");
    // A successful acknowledgement answers with a null "ok". It is accepted here because the
    // status before it brought back a completed result.
    EXPECT_EQ(on_operation(*p, "ack_divuved_imported_lap_save_terminal", operation)["ok"], nullptr);
    EXPECT_TRUE(listed(*p).empty());
    // The acknowledgement deletes the row itself and does not merely hide the operation from the
    // list.
    EXPECT_EQ(stored(operation), std::nullopt);
    // With the record gone there is nothing left to acknowledge, so a repeat is denied.
    EXPECT_EQ(on_operation(*p, "ack_divuved_imported_lap_save_terminal", operation)["err"], failure("denied"));
    EXPECT_EQ(saves_sent(), 1u);
    // The one follow-up is the status. Preparing, listing and both acknowledgements sent no
    // follow-up to the backend.
    EXPECT_EQ(followups_sent(), std::vector<std::string>{"status"});
}

TEST_F(ImportedSaveEndToEnd, KilledAfterTheSaveLeftItIsUncertainAndOnlyFollowedUp) {
    const std::string operation = "5d2c8e1a-7b3f-4c6d-9e0a-1b2c3d4e5f61";
    Json facts;
    Json nonce;
    {
        auto p = start();
        const Json prepared = prepare(*p, operation);
        ASSERT_TRUE(prepared.contains("ok")) << prepared;
        // Kept outside the block because the completed reply is built after the kill, from the
        // facts of this preparation.
        facts = prepared["ok"]["importFacts"];
        nonce = prepared["ok"]["nonce"];
        // The backend takes the save and keeps its answer; the program is killed meanwhile.
        test::FakeReply unanswered(200, "{}");
        // Far longer than the steps up to the kill should take, so the save is still unanswered
        // when the program dies.
        unanswered.delay = 60s;
        backend_.route("POST", std::string(sync::kImportedSavePath), unanswered);
        // Put together by hand because call waits for an answer, which would not come in time. The
        // same stamps are added here, and send leaves the test free to go on.
        Json request = execute_request(operation, nonce);
        request["schemaVersion"] = 1;
        request["scope"] = scope_;
        request["requestId"] = core::new_uuid_v4().to_string();
        p->send(core::write_json(Json{{"id", "execute"},
                                      {"cmd", "execute_divuved_imported_lap_save"},
                                      {"args", {{"request", request}}}}) +
                "\n");
        // Other requests may reach the backend before the save, so each wait is for one more than
        // those recorded: with five seen, it waits for a sixth and then looks for a save again.
        // The loop also ends when a wait fails, and the next check decides.
        while (saves_sent() == 0 && backend_.await_requests(backend_.requests().size() + 1)) {
        }
        ASSERT_EQ(saves_sent(), 1u);
        const auto dispatched = stored(operation);
        ASSERT_TRUE(dispatched);
        // The state and the dispatch time are on disk while the backend still holds its answer.
        // That is how a later run can tell a save that may have landed from one that was not sent.
        EXPECT_EQ(dispatched->first, "dispatched");
        EXPECT_TRUE(dispatched->second);
        p->kill();
    }
    // Routed before the restart, so whatever the next run sends gets the completed reply. A save
    // sent twice would be answered too, and would show in the count at the end.
    route_completed(operation, facts);

    auto p = start();
    // A save sent by an earlier run has an unknown outcome.
    const auto after_restart = stored(operation);
    ASSERT_TRUE(after_restart);
    EXPECT_EQ(after_restart->first, "uncertain");
    const Json kept = listed_operation(*p);
    EXPECT_EQ(kept["state"], "uncertain");
    // The restart changes the state but keeps a dispatch time, and the list must report the one
    // the store holds.
    EXPECT_EQ(kept["firstDispatchMs"], *after_restart->second);
    // Neither sent again nor thrown away: only a follow-up may settle it.
    const Json stale = call(*p, "execute_divuved_imported_lap_save", execute_request(operation, nonce));
    EXPECT_EQ(stale["err"], failure("denied")) << stale;
    const Json discard = call(*p, "cancel_divuved_imported_lap_save", {{"operationId", operation}, {"mode", "discardPrepared"}});
    // Discarding is for a save still prepared. This one is uncertain, so the request no longer
    // fits the content and is refused without being applied.
    EXPECT_EQ(discard["err"], failure("contentChanged")) << discard;
    // No follow-up has brought a final result in this run, so there is nothing to acknowledge yet.
    // The same call succeeds after the cleanup.
    EXPECT_EQ(on_operation(*p, "ack_divuved_imported_lap_save_terminal", operation)["err"], failure("denied"));

    // Another driver on this PC never sees the save; it waits for its own driver.
    switch_account(*p, "6c5d4e3f-2a1b-4c9d-8e7f-0a1b2c3d4e5f");
    EXPECT_TRUE(listed(*p).empty());
    switch_account(*p, kSaver);
    // Back under its own driver, the save is still there in the same state: the empty list before
    // was a matter of owner, not of deletion.
    EXPECT_EQ(listed(*p), (std::vector<std::pair<std::string, std::string>>{{operation, "uncertain"}}));

    const Json cleanup = on_operation(*p, "cleanup_divuved_imported_lap_save", operation);
    ASSERT_TRUE(cleanup.contains("ok")) << cleanup;
    EXPECT_EQ(cleanup["ok"]["state"], "completed");
    // The digest was noted before the kill, so the match ties the receipt to the content prepared
    // in the first run.
    EXPECT_EQ(cleanup["ok"]["receipt"]["compressedSha256"], facts["compressedSha256"]);
    // Accepted now because the cleanup returned a completed result, where the same request was
    // denied before it.
    EXPECT_EQ(on_operation(*p, "ack_divuved_imported_lap_save_terminal", operation)["ok"], nullptr);
    EXPECT_TRUE(listed(*p).empty());
    // Counted over both runs: the save from before the kill is still the single one, so the
    // restart, the refused execute and the changes of account sent no other.
    EXPECT_EQ(saves_sent(), 1u);
    // The refused discard and the early acknowledgement left no trace at the backend, and the
    // cleanup was asked for once.
    EXPECT_EQ(followups_sent(), std::vector<std::string>{"cleanup"});
}

}  // namespace
}  // namespace zv::app
