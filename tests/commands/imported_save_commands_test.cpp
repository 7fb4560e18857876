/*
 * Drives the save of an imported lap through its commands, from prepare over execute to
 * acknowledgement, against a fake backend and a real store on disk. The store survives a restart,
 * while nonces, execution deadlines and learnt outcomes live in the host's memory; most of the
 * tests turn on that difference. Restarts are played by rebuilding the in-memory objects, and a
 * kill in the middle of a step by a child process that journals the step and gets SIGKILL. Further
 * tests work on the host's tables directly with a fake clock.
 */
#include "commands/history/imported_save_commands.hpp"

#include "workspace/imported_save_steps.hpp"
#include "workspace/private_stores.hpp"
#include "core/clock.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/auth.hpp"
#include "sync/reads/imported_save.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::commands {
namespace {



constexpr std::string_view kSaveWorkspace = "0b7f4f0e-5c1a-4b8e-9d3a-2f6e8c1d4a90";
// Used by both processes, so a step journaled by the killed child is found by the parent under the
// same operation.
constexpr std::string_view kSaveOperation = "5d2c8e1a-7b3f-4c6d-9e0a-1b2c3d4e5f60";
constexpr std::string_view kSaveAnchor = "3a1e5c7d-2b4f-4a6e-8c0d-1f2e3d4c5b6a";
// The facts of the lap are in the name: track, configuration, car, lap id g61-77 and the time
// 2.18.456. That is 2 * 60 + 18.456 = 138.456 seconds, the lap time in completed_reply.
constexpr std::string_view kSaveFileName = "exports/Garage 61 - Jane - GT3 Car - Spa - Combined - 2.18.456 - g61-77.csv";
constexpr std::string_view kSaveDocument =
    R"([{"speed":10.5,"brake":0,"lapDistPct":0},{"speed":11,"brake":0.5,"lapDistPct":0.5},{"speed":12,"brake":1,"lapDistPct":1}])";

// A request id of its own for every call, as the front end sends.
std::string request_number(int n) {
    // The digits of n replace the tail, so 901 gives an id ending in 000000000901. The length
    // stays the same and decimal digits are valid hex, so the result is a well-formed id.
    std::string id = "7c000000-0000-4000-8000-000000000000";
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// A budget that cannot run out, for tests that call store steps directly and not through a
// command.
telemetry::ReadBudget unbounded() {
    return telemetry::ReadBudget{.cancel = {}, .deadline = core::MonotonicTime::max(), .clock = nullptr};
}

// The content a child process stores. File name, track, car and document must match those in
// prepare(), or the parent's later prepare would not find the same save again. The ids stay empty
// because the step takes the operation and the anchor as arguments of their own.
workspace::PrepareSaveRequest stored_save_request(const workspace::PageScopeInput& scope) {
    return workspace::PrepareSaveRequest{.schema_version = 1, .scope = scope, .request_id = {}, .operation_id = {},
                                        .anchor_session_id = {}, .filename = std::string(kSaveFileName),
                                        .expected_track_context = {.track_name = "Spa", .track_config = "Combined"},
                                        .expected_car = "GT3 Car", .raw_json = std::string(kSaveDocument)};
}

// What journal_in_killed_process hands its other process.
constexpr std::string_view kStepVariable = "ZV_SAVE_STEP";
constexpr std::string_view kFolderVariable = "ZV_SAVE_FOLDER";
// Carries the scope as JSON text, so that the child journals under the parent's owner, workspace
// and account epoch.
constexpr std::string_view kScopeVariable = "ZV_SAVE_SCOPE";

// The session that the save is anchored to, as the backend lists it. Owner, track and car agree
// with the prepare request, and it is neither archived nor deleted.
core::Json anchor_rows() {
    return core::Json::array({core::Json{{"id", kSaveAnchor},
                                         {"user_id", sync::testing::kUserId},
                                         {"sim", "iracing"},
                                         {"track_name", "Spa"},
                                         {"track_config", "Combined"},
                                         {"car_name", "GT3 Car"},
                                         {"updated_at", "2024-05-01T10:00:00Z"},
                                         {"archived_at", nullptr},
                                         {"deleted_at", nullptr}}});
}

// The backend's answer that the save landed, bound to the prepared facts.
core::Json completed_reply(const core::Json& facts) {
    const std::string lap_id = "lap-" + std::string(kSaveOperation);
    core::Json metadata{{"name", "Spa - Combined - GT3 Car"}, {"track", "Spa - Combined"}, {"car", "GT3 Car"},
                        {"garage61LapId", "g61-77"},           {"lapTimeSeconds", 138.456},  {"series", nullptr}};
    // Sample count, sizes and hashes are copied from the facts that prepare returned, so the
    // receipt describes exactly the content that was prepared. A fixed receipt would stop matching
    // as soon as the encoding of the document changed.
    core::Json receipt{{"lapId", lap_id},
                       {"ownerId", sync::testing::kUserId},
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
    return core::Json{{"schemaVersion", 1},
                      {"contract", "divuved-imported-lap-save-reply-v1"},
                      {"state", "completed"},
                      {"ownerId", sync::testing::kUserId},
                      {"operationId", kSaveOperation},
                      {"lapId", lap_id},
                      {"requestSha256", std::string(64, 'f')},
                      {"deadline", "2024-05-01T10:00:00.000000Z"},
                      {"uploadAuthorizationExpiresAt", nullptr},
                      {"metadata", metadata},
                      {"receipt", receipt}};
}

// Each test signs in, takes the live owner scope once and keeps it as the page would. Every
// request helper reads scope_, so a later change of account leaves the requests with an old epoch.
class ImportedSaveCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the scope is read below, which takes its account epoch from this
        // sign-in.
        harness_.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId);
        backend_.route("GET", std::string(sync::kAnchorSessionsPath), test::FakeReply(200, core::write_json(anchor_rows())));
        const auto live = harness_.run(sync::current_owner_scope(*harness_.service, workspace_));
        scope_ = core::Json{{"ownerId", sync::testing::kUserId},
                            {"environment", live.environment},
                            {"workspaceId", kSaveWorkspace},
                            {"accountEpoch", live.account_epoch}};
        start();
    }

    // What a start of the program does: the opener runs on the same folder
    // (turning interrupted dispatches into "uncertain"), and the host and
    // the registry begin empty.
    void start() {
        // The host shares ownership of the store. It has to go before the folder is opened again,
        // or an old store would stay alive beside the new one.
        host_.reset();
        registry_.reset();
        auto opened = workspace::open_imported_save_store(dir_.path());
        // An ASSERT in a helper leaves just the helper, so after a failure here the test body
        // still goes on.
        ASSERT_TRUE(opened) << opened.error().detail;
        store_ = std::make_shared<workspace::ImportedSaveStore>(std::move(*opened));
        host_ = std::make_shared<ImportedSaveHost>(store_, clock_);
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
    }

    // A kill: everything in memory is gone, the store file stays as it is.
    void crash_and_start() {
        // Drops the fixture's share; start() then drops the host's, which closes the store before
        // it is reopened.
        store_.reset();
        start();
    }

    // A run of the program in a process of its own that journals `step`
    // (see ImportedSaveKilledStep) on the same store and is killed before it
    // goes on.
    void journal_in_killed_process(std::string_view step) {
        // Runs this same program with the one disabled test at the end of this file, and passes
        // the step, the folder and the scope in the environment.
        test::Child child("ImportedSaveKilledStep.DISABLED_JournalsAndWaits",
                          {std::string(kStepVariable) + "=" + std::string(step),
                           std::string(kFolderVariable) + "=" + dir_.path().string(),
                           std::string(kScopeVariable) + "=" + core::write_json(scope_)});
        // The child signals after its step has returned, so from here on the write is in the store
        // file.
        ASSERT_TRUE(child.await_ready()) << "the step failed, status " << child.wait();
        // SIGKILL cannot be caught, so no destructor or exit handler of the child gets to tidy up
        // the store.
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        // A death by signal is reported as 128 plus its number, so 128 + 9 = 137 shows that the
        // child did not end by itself.
        EXPECT_EQ(child.wait(), 128 + SIGKILL);
    }


    // Built anew for each call, so that commands after a restart get the new host and registry and
    // not the ones before it.
    ImportedSaveServices services() {
        return ImportedSaveServices{.sync = harness_.service,
                                    .identity = workspace::WorkspaceIdentity{workspace_},
                                    .host = host_,
                                    .registry = registry_,
                                    .blocking = harness_.runtime.blocking_executor()};
    }

    workspace::PageScopeInput scope_input() const { return *workspace::read_page_scope_input(scope_); }
    core::OwnerScope owner_scope() const { return *workspace::owner_scope_from_input(scope_input()); }

    ImportedSaveReply prepare() {
        // The request id is new on each call but operation and content stay the same, which makes
        // a second call a repeat of the same save.
        workspace::PrepareSaveRequest request{
            .schema_version = 1,
            .scope = scope_input(),
            .request_id = request_number(++requests_),
            .operation_id = std::string(kSaveOperation),
            .anchor_session_id = std::string(kSaveAnchor),
            .filename = std::string(kSaveFileName),
            .expected_track_context = {.track_name = "Spa", .track_config = "Combined"},
            .expected_car = "GT3 Car",
            .raw_json = std::string(kSaveDocument),
        };
        return harness_.run(prepare_imported_lap_save(services(), "main", std::move(request)));
    }

    // The operation can be replaced to pair a valid nonce with a save it was not made for.
    ImportedSaveReply execute(const std::string& nonce, std::string operation = std::string(kSaveOperation)) {
        workspace::ExecuteSaveRequest request{.schema_version = 1, .scope = scope_input(),
                                             .request_id = request_number(++requests_),
                                             .operation_id = std::move(operation), .nonce = nonce};
        return harness_.run(execute_imported_lap_save(services(), "main", std::move(request)));
    }

    // A given id is passed on unchecked, even a malformed one; an empty one is replaced by the
    // next number.
    workspace::ReadSaveRequest read_request(std::string request_id = {}) {
        return workspace::ReadSaveRequest{.schema_version = 1, .scope = scope_input(),
                                         .request_id = request_id.empty() ? request_number(++requests_) : request_id,
                                         .operation_id = std::string(kSaveOperation)};
    }

    ImportedSaveReply status() { return harness_.run(status_imported_lap_save(services(), "main", read_request())); }
    ImportedSaveReply cleanup() { return harness_.run(cleanup_imported_lap_save(services(), "main", read_request())); }
    ImportedSaveReply ack() { return harness_.run(ack_imported_lap_save_terminal(services(), "main", read_request())); }

    ImportedSaveReply list(std::string request_id = {}) {
        workspace::ListSaveRequest request{.schema_version = 1, .scope = scope_input(),
                                          .request_id = request_id.empty() ? request_number(++requests_) : request_id};
        return harness_.run(list_imported_lap_save_operations(services(), "main", std::move(request)));
    }

    // The mode decides what is meant: cancel aims at a request id, discard_prepared at the stored
    // operation.
    ImportedSaveReply cancel(workspace::CancelSaveMode mode, std::string request_id = {}) {
        workspace::CancelSaveRequest request{.schema_version = 1, .scope = scope_input(),
                                            .request_id = request_id.empty() ? request_number(++requests_) : request_id,
                                            .operation_id = std::string(kSaveOperation), .mode = mode};
        return harness_.run(cancel_imported_lap_save(services(), "main", std::move(request)));
    }

    // The backend answers every save and follow-up that the save landed.
    void route_completed(const core::Json& facts) {
        // Needs the facts from a prepare, so it can be called just after one has succeeded.
        backend_.route("POST", std::string(sync::kImportedSavePath),
                       test::FakeReply(200, core::write_json(completed_reply(facts))));
    }

    // Save frames start with their header's length; follow-ups are JSON.
    std::size_t saves_sent() const {
        std::size_t frames = 0;
        // Saves and follow-ups go to the same path, so the body has to tell them apart.
        for (const auto& request : backend_.requests_to("POST", std::string(sync::kImportedSavePath))) {
            if (!request.body.starts_with('{')) ++frames;
        }
        return frames;
    }

    // Uses the list command itself, with a new request id each time. A failed list is reported as
    // a test failure, so its empty result cannot pass for an empty store.
    std::vector<std::string> listed_states() {
        std::vector<std::string> states;
        auto listed = list();
        EXPECT_TRUE(listed) << (listed ? "" : listed.error().dump());
        if (!listed) return states;
        for (const auto& operation : listed->at("operations")) states.push_back(operation.at("state"));
        return states;
    }

    // The outcome tells the page whether the action may have taken effect. "notApplied" is the
    // usual one; the cleanup tests below expect "uncertain".
    static core::Json failure(const char* kind, const char* outcome = "notApplied") {
        return core::Json{{"error", kind}, {"outcome", outcome}};
    }

    test::TempDir dir_;
    test::FakeBackend backend_;
    // Made from backend_, which therefore has to be declared first.
    sync::testing::ServiceHarness harness_{backend_};
    core::SystemClock clock_;
    core::Uuid workspace_ = *core::parse_uuid(kSaveWorkspace);
    core::Json scope_;
    std::shared_ptr<workspace::ImportedSaveStore> store_;
    std::shared_ptr<ImportedSaveHost> host_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
    // Grows across restarts within a test, so a restarted registry is not given an earlier number
    // again. Tests that choose their own numbers use 900 and up to stay clear of it.
    int requests_ = 0;
};

TEST_F(ImportedSaveCommandsTest, SaveRunsFromPrepareToAcknowledgementAndIsSentOnce) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().dump();
    EXPECT_EQ(prepared->at("contract"), "divuved-imported-lap-prepare-v1");
    EXPECT_EQ(prepared->at("metadata").at("track"), "Spa - Combined");
    // The same content prepared again keeps its nonce.
    EXPECT_EQ(prepare()->at("nonce"), prepared->at("nonce"));
    // Two prepares of the same operation leave one stored entry, not two.
    EXPECT_EQ(listed_states(), std::vector<std::string>{"prepared"});

    route_completed(prepared->at("importFacts"));
    auto executed = execute(prepared->at("nonce"));
    ASSERT_TRUE(executed) << executed.error().dump();
    EXPECT_EQ(executed->at("state"), "completed");
    EXPECT_EQ(saves_sent(), 1u);
    // The backend has confirmed the save, yet the store still lists it as uncertain. The outcome
    // is held in memory until the page acknowledges it.
    EXPECT_EQ(listed_states(), std::vector<std::string>{"uncertain"});

    EXPECT_EQ(ack(), core::Json(nullptr));
    // The acknowledgement deletes the stored operation.
    EXPECT_EQ(listed_states(), std::vector<std::string>{});
    // With the operation and its outcome gone there is nothing left to acknowledge.
    EXPECT_EQ(ack().error(), failure("denied"));
}

TEST_F(ImportedSaveCommandsTest, KilledAfterPrepareTheSaveStaysPreparedAndItsNonceIsGone) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().dump();
    route_completed(prepared->at("importFacts"));

    crash_and_start();
    // Nothing was dispatched, so reopening the store leaves the state alone.
    EXPECT_EQ(listed_states(), std::vector<std::string>{"prepared"});
    // The nonce was held by the old host. The stored save alone does not give the right to send
    // it, and no request reaches the backend.
    EXPECT_EQ(execute(prepared->at("nonce")).error(), failure("denied"));
    EXPECT_EQ(saves_sent(), 0u);
    // The way out for a save that can no longer be executed with its old nonce: the page discards
    // it.
    EXPECT_EQ(cancel(workspace::CancelSaveMode::discard_prepared), core::Json(nullptr));
    EXPECT_EQ(listed_states(), std::vector<std::string>{});
}

TEST_F(ImportedSaveCommandsTest, KilledWhilePreparingTheStoredSaveIsFoundAgainUnchanged) {
    // The prepare's store write commits in a process killed before it answers.
    journal_in_killed_process("prepare");

    crash_and_start();
    EXPECT_EQ(listed_states(), std::vector<std::string>{"prepared"});
    // The parent has not prepared anything before this. It meets the entry left by the child under
    // the same operation, accepts it because the content is equal, and hands out a nonce of its
    // own.
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().dump();
    route_completed(prepared->at("importFacts"));
    ASSERT_TRUE(execute(prepared->at("nonce")));
    // The interrupted prepare did not lead to a second save.
    EXPECT_EQ(saves_sent(), 1u);
}

TEST_F(ImportedSaveCommandsTest, KilledAfterDispatchTheSaveIsUncertainAndOnlyFollowedUp) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().dump();
    route_completed(prepared->at("importFacts"));
    // What execute journals before the save leaves, "dispatched", in a
    // process killed right after.
    journal_in_killed_process("dispatch");

    crash_and_start();
    auto listed = list();
    ASSERT_TRUE(listed) << listed.error().dump();
    ASSERT_EQ(listed->at("operations").size(), 1u);
    // The opener changed "dispatched" to "uncertain": the program cannot know whether the request
    // got out before the kill.
    EXPECT_EQ(listed->at("operations")[0].at("state"), "uncertain");
    // The time that the child journaled, kept through the kill and the reopening.
    EXPECT_EQ(listed->at("operations")[0].at("firstDispatchMs"), 1'700'000'000'000);
    EXPECT_EQ(execute(prepared->at("nonce")).error(), failure("denied"));
    // Discarding is for saves that were never dispatched. This one may already exist at the
    // backend, so its entry has to stay.
    EXPECT_EQ(cancel(workspace::CancelSaveMode::discard_prepared).error(), failure("contentChanged"));

    auto followed = status();
    ASSERT_TRUE(followed) << followed.error().dump();
    EXPECT_EQ(followed->at("state"), "completed");
    // The status command asked about the save without sending its content again, which could have
    // stored the lap twice. The one request that went out is the JSON question checked below.
    EXPECT_EQ(saves_sent(), 0u);
    const auto asked = backend_.requests_to("POST", std::string(sync::kImportedSavePath));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(core::Json::parse(asked[0].body).at("operation"), "status");
    // Status recorded the completed outcome in the new host, which is what makes this
    // acknowledgement possible.
    EXPECT_EQ(ack(), core::Json(nullptr));
}

TEST_F(ImportedSaveCommandsTest, KilledBeforeAcknowledgementTheOutcomeIsLearntAgain) {
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().dump();
    route_completed(prepared->at("importFacts"));
    ASSERT_TRUE(execute(prepared->at("nonce")));

    crash_and_start();
    // The outcome was learnt by execute but kept in memory, so after the restart there is none to
    // acknowledge.
    EXPECT_EQ(ack().error(), failure("denied"));
    EXPECT_EQ(listed_states(), std::vector<std::string>{"uncertain"});
    // Cleanup asks the backend again and records the answer, as status does in the test above.
    ASSERT_TRUE(cleanup());
    EXPECT_EQ(ack(), core::Json(nullptr));
    EXPECT_EQ(listed_states(), std::vector<std::string>{});
    // This is the save sent before the restart; the cleanup added none.
    EXPECT_EQ(saves_sent(), 1u);
}

TEST_F(ImportedSaveCommandsTest, AcknowledgementDeletesOnlyTheRecordedContentOfTheSameScope) {
    ASSERT_TRUE(prepare());
    const auto operation = *core::parse_uuid(kSaveOperation);
    // Loaded from the store to build an outcome that differs from it in exactly one field.
    auto stored = workspace::load_imported_save_step(*store_, owner_scope(), operation, unbounded());
    ASSERT_TRUE(stored);

    auto other_count = workspace::terminal_outcome_of(*stored);
    other_count.sample_count += 1;
    // Put into the host directly, since the commands would record an outcome that fits the stored
    // save.
    ASSERT_TRUE(record_terminal_outcome(*host_, owner_scope(), operation, other_count));
    // The outcome is compared with the stored content before anything is deleted. One sample more
    // is enough to refuse.
    EXPECT_EQ(ack().error(), failure("contentChanged"));

    auto earlier_sign_in = owner_scope();
    earlier_sign_in.account_epoch -= 1;
    // Replaces the scope of the recorded outcome in place. The lock is a temporary and is free
    // again after this statement, before ack() needs it.
    host_->outcomes.lock()->at(operation).scope = earlier_sign_in;
    // The sample count is still wrong too, but the answer is scopeChanged, so the scope is checked
    // before the content.
    EXPECT_EQ(ack().error(), failure("scopeChanged"));
    // Neither refusal removed the stored save.
    EXPECT_EQ(listed_states(), std::vector<std::string>{"prepared"});
}

TEST_F(ImportedSaveCommandsTest, StoreHeldByAnotherStepIsBusyAndCleanupSaysUncertain) {
    ASSERT_TRUE(prepare());
    // Held to the end of the test. The commands must answer busy at once; if they waited for the
    // lock, the test would hang.
    auto held = store_->lock();
    EXPECT_EQ(status().error(), failure("busy"));
    // Cleanup differs from the other two in its outcome: even when it could not start, it does not
    // claim that nothing was applied.
    EXPECT_EQ(cleanup().error(), failure("busy", "uncertain"));
    EXPECT_EQ(list().error(), failure("busy"));
}

TEST_F(ImportedSaveCommandsTest, RequestIdsAreAdmittedOnceAndCanBeCancelledAhead) {
    const std::string used = request_number(900);
    ASSERT_TRUE(list(used));
    // An id stays used after its request has finished, so a repeat is refused and not run again.
    EXPECT_EQ(list(used).error(), failure("cancelled"));

    const std::string ahead = request_number(901);
    // No request with this id has come yet. The cancel is remembered, and the list that follows is
    // refused on arrival.
    EXPECT_EQ(cancel(workspace::CancelSaveMode::cancel, ahead), core::Json(nullptr));
    EXPECT_EQ(list(ahead).error(), failure("cancelled"));
}

TEST_F(ImportedSaveCommandsTest, HeaderChecksComeBeforeAnyWork) {
    auto request = read_request();
    // The same request is accepted from the "main" window in the other tests, so the label alone
    // causes the refusal.
    EXPECT_EQ(harness_.run(status_imported_lap_save(services(), "overlay", request)).error(),
              failure("permissionDenied"));
    auto signed_out = read_request();
    // A scope without an owner can be expressed in the request but is refused for these commands.
    signed_out.scope.owner_id.reset();
    EXPECT_EQ(harness_.run(cleanup_imported_lap_save(services(), "main", signed_out)).error(), failure("invalidData"));
    // The same kind of id in upper case: just the lower-case form is accepted.
    auto upper = read_request("7C000000-0000-4000-8000-000000000001");
    EXPECT_EQ(harness_.run(ack_imported_lap_save_terminal(services(), "main", upper)).error(), failure("invalidData"));

    auto prepared = prepare();
    ASSERT_TRUE(prepared);
    // The nonce is real but belongs to another operation, the last digit being 1 and not 0. That
    // gives contentChanged, while the unknown nonce below gives denied.
    EXPECT_EQ(execute(prepared->at("nonce"), "5d2c8e1a-7b3f-4c6d-9e0a-1b2c3d4e5f61").error(), failure("contentChanged"));
    EXPECT_EQ(execute(core::new_uuid_v4().to_string()).error(), failure("denied"));
    // None of the refused calls above reached the backend.
    EXPECT_TRUE(backend_.requests_to("POST", std::string(sync::kImportedSavePath)).empty());
}

TEST_F(ImportedSaveCommandsTest, AccountChangeEndsTheRunWithScopeChanged) {
    harness_.sign_in(sync::testing::kLongLivedToken, sync::testing::kUserId);  // a new sign-in moves the epoch
    // scope_ still holds the epoch of the sign-in in SetUp, so the same user with the same token
    // no longer matches.
    EXPECT_EQ(status().error(), failure("scopeChanged"));
    EXPECT_EQ(cleanup().error(), failure("scopeChanged", "uncertain"));
}

// ---- the host's tables --------------------------------------------------------

class ImportedSaveHostTables : public ::testing::Test {
protected:
    // Fills just the fields that these tests rely on. The lifetime starts at the clock's current
    // time, so the moment of the call matters.
    PreparedSave prepared_for(const core::Uuid& operation) const {
        PreparedSave save;
        save.scope = scope_;
        save.operation_id = operation;
        save.expiry = clock_.monotonic_now() + kPreparedSaveLifetime;
        return save;
    }

    test::TempDir dir_;
    core::FakeClock clock_;
    // Opens the store in dir_, which must be declared above it; host_ below in turn needs the
    // store and the clock.
    std::shared_ptr<workspace::ImportedSaveStore> store_ = [this] {
        auto opened = workspace::open_imported_save_store(dir_.path());
        return std::make_shared<workspace::ImportedSaveStore>(std::move(*opened));
    }();
    ImportedSaveHost host_{store_, clock_};
    core::OwnerScope scope_{.environment = "production:x", .workspace_id = *core::parse_uuid(kSaveWorkspace),
                            .account_epoch = 1, .owner_id = core::parse_uuid(sync::testing::kUserId)};
};

TEST_F(ImportedSaveHostTables, ExecutionWindowIsFixedByTheFirstExecute) {
    const auto operation = *core::parse_uuid(kSaveOperation);
    const auto nonce = core::new_uuid_v4();
    // Puts the save in the table directly, without a prepare command. The lock ends with the
    // statement, so the calls below can take it.
    host_.prepared.lock()->emplace(nonce, prepared_for(operation));
    const auto first = clock_.monotonic_now();
    EXPECT_EQ(claim_execution_deadline(host_, scope_, operation, nonce, first).value(), first + kExecutionWindow);
    clock_.advance(std::chrono::seconds{30});
    // Thirty seconds later the deadline is still counted from the first execute, so repeating the
    // call does not extend the window.
    EXPECT_EQ(claim_execution_deadline(host_, scope_, operation, nonce, clock_.monotonic_now()).value(),
              first + kExecutionWindow);
    clock_.advance(std::chrono::seconds{31});
    // Now 30 + 31 = 61 seconds after the first execute the window is over. The save itself has not
    // expired yet, hence deadline and not denied.
    EXPECT_EQ(claim_execution_deadline(host_, scope_, operation, nonce, clock_.monotonic_now()).error(),
              HostFailureKind::deadline);
    // Not executed within ten minutes of its preparation: dropped.
    clock_.advance(kPreparedSaveLifetime);
    // A further full lifetime puts the clock past the expiry, and the entry is treated like an
    // unknown nonce.
    EXPECT_EQ(claim_execution_deadline(host_, scope_, operation, nonce, clock_.monotonic_now()).error(),
              HostFailureKind::denied);
}

TEST_F(ImportedSaveHostTables, OutcomesAreBoundedAndDroppedForAnotherScope) {
    workspace::TerminalOutcome outcome;
    // Fills the table to its limit. The counter is one byte wide, so the limit must stay below 256
    // for this loop to end.
    for (std::uint8_t n = 0; n < kMaxTerminalOutcomes; ++n) {
        core::Uuid operation = core::new_uuid_v4();
        // A different first byte in each id rules out a repeated key, which would leave the table
        // short of its limit.
        operation.bytes[0] = n;
        ASSERT_TRUE(record_terminal_outcome(host_, scope_, operation, outcome));
    }
    // Copies the key while the temporary lock is held; a reference into the table would outlive
    // it.
    const core::Uuid recorded = host_.outcomes.lock()->begin()->first;
    // A full table refuses a new operation and does not push out an outcome that still waits for
    // its acknowledgement.
    EXPECT_EQ(record_terminal_outcome(host_, scope_, core::new_uuid_v4(), outcome).error(), HostFailureKind::busy);
    // An operation already in the table needs no new place, so recording it again works even when
    // the table is full.
    EXPECT_TRUE(record_terminal_outcome(host_, scope_, recorded, outcome));

    host_.prepared.lock()->emplace(core::new_uuid_v4(), prepared_for(recorded));
    auto next_sign_in = scope_;
    // Same owner and workspace, but a later sign-in: the epoch alone makes it another scope.
    next_sign_in.account_epoch = 2;
    // Both tables are emptied of what belongs to the earlier epoch, prepared saves as well as
    // outcomes.
    ASSERT_TRUE(purge_imported_save_host(host_, next_sign_in));
    EXPECT_TRUE(host_.outcomes.lock()->empty());
    EXPECT_TRUE(host_.prepared.lock()->empty());
}

// The other process of journal_in_killed_process: a start of the program
// that journals one step on the store, says so and waits to be killed.
TEST(ImportedSaveKilledStep, DISABLED_JournalsAndWaits) {
    const auto link = test::ParentLink::from_environment();
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* step = std::getenv(std::string(kStepVariable).c_str());
    const char* folder = std::getenv(std::string(kFolderVariable).c_str());
    const char* scope_text = std::getenv(std::string(kScopeVariable).c_str());
    // Each pointer is null when its variable is missing, so this stops the step before any of them
    // is read.
    ASSERT_TRUE(step && folder && scope_text);
    const auto scope_input = workspace::read_page_scope_input(core::Json::parse(scope_text));
    ASSERT_TRUE(scope_input);
    const auto scope = workspace::owner_scope_from_input(*scope_input);
    ASSERT_TRUE(scope);
    auto opened = workspace::open_imported_save_store(folder);
    ASSERT_TRUE(opened) << opened.error().detail;
    workspace::ImportedSaveStore store(std::move(*opened));
    const auto operation = *core::parse_uuid(kSaveOperation);
    if (std::string_view(step) == "prepare") {
        // Calls the store step below the command, so there is no host and no nonce: just the
        // stored entry remains after the kill.
        ASSERT_TRUE(workspace::prepare_imported_save_step(store, *scope, operation, *core::parse_uuid(kSaveAnchor),
                                                         stored_save_request(*scope_input), unbounded()));
    } else {
        // Any other step name fails here, before the signal, so a misspelt step shows up in the
        // parent.
        ASSERT_EQ(std::string_view(step), "dispatch");
        // Works on the operation that the parent has prepared in the same store. The fixed time is
        // the one the parent looks for later as firstDispatchMs.
        ASSERT_TRUE(workspace::record_dispatch_step(store, *scope, operation, true, 1'700'000'000'000, unbounded()));
    }
    // Comes after the step has returned. A failed ASSERT above leaves the test before this point,
    // and the parent then reports that the step failed.
    link.signal_ready();
    // Keeps the process and its open store alive until the kill, so the store is not closed in an
    // orderly way first.
    link.wait_for_release();
}

}  // namespace
}  // namespace zv::commands
