// The comparison save command through the historical command frame against
// the stand-in engineer server: the saved comparison answered, the request
// reader and the admission refusals before anything is sent, and the outcome
// of failures once the request was handed over.

#include "commands/exercises/historical_comparison.hpp"

#include "core/clock.hpp"
#include "engineer/historical_comparison_request.hpp"
#include "support/engineer_grant.hpp"
#include "support/eventually.hpp"
#include "support/fake_engineer_server.hpp"
#include "support/temp_dir.hpp"
#include "sync/account/auth.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace zv::commands {
namespace {

using namespace std::chrono_literals;
using test::FakeEngineerServer;

// Ids are in lower case with hyphens, the only form the cases below see admitted: one in upper
// case or without hyphens is answered invalidData. Every request here starts out with the same
// operation id, so the server's dispatch count for it adds up over the saves of one test.
constexpr const char* kComparisonWorkspace = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr const char* kComparisonOperation = "7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
constexpr const char* kComparisonSession = "8d9e0f1a-2b3c-4d4e-9f5a-6b7c8d9e0f1a";
constexpr const char* kComparisonDriverLap = "9e0f1a2b-3c4d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* kComparisonReferenceLap = "0f1a2b3c-4d5e-4f6a-9b7c-8d9e0f1a2b3c";

// Tests compare this whole object with a reply's error, so a failure has to carry exactly these
// two values. The outcome tells whether the save may have taken effect: notApplied when it was
// refused before sending, uncertain once the request had left.
core::Json error_of(const char* code, const char* outcome) { return core::Json{{"error", code}, {"outcome", outcome}}; }

// Holds one server, one account service and one vault host per test. The services are put together
// again for each save from the members as they then stand, which lets a test swap index_ or cancel
// adoption_ between two saves.
class HistoricalComparisonTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(sync::testing::kToken, sync::testing::kUserId);
        // The index must name the same workspace as the scope in the request; without an identity
        // a save is refused with workspaceUnavailable.
        index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{core::parse_uuid(kComparisonWorkspace)});
        registry_ = std::make_shared<workspace::ScopedOperationRegistry>(clock_);
        // The epoch is passed as a function rather than a number, so the host reads the current
        // value whenever it asks and notices a later sign-in or sign-out.
        test::point_vault_host_at(
            *host_, server_, dir_.path(),
            [service = harness_.service] { return service->backend.account_epoch.load(); }, harness_.runtime.executor());
        // Only the driver's lap is described to the server. Its time and car name are the values
        // the first test expects back in the saved comparison.
        server_.set_lap(kComparisonDriverLap, {.lap_number = 3, .lap_time_ms = 98'765, .session_id = kComparisonSession,
                                               .car_name = "Test GT3"});
    }

    engineer::RemoteGrantSettings settings() {
        return test::stand_in_grant_settings(server_, harness_.runtime.blocking_executor());
    }

    // The account's grant, signed in through the program's own authorisation.
    void connect_engineer() {
        // Owner, environment, workspace and epoch come from one reading of the scope, so they
        // belong together. The vault is opened on the same host and adoption flag that services()
        // hands to the command, which is how a save finds the grant sealed here. A failed ASSERT
        // leaves only this helper, and the test goes on without a grant.
        const core::OwnerScope live = scope();
        const auto scope = engineer::new_engineer_scope(live.owner_id, live.environment, live.workspace_id,
                                                        live.account_epoch);
        ASSERT_TRUE(scope.has_value());
        auto vault = engineer::open_grant_vault_for_scope(host_, *scope, adoption_);
        ASSERT_TRUE(vault.has_value());
        test::seal_stand_in_grant(server_, *vault, sync::testing::kUserId, harness_.runtime.executor(),
                                  harness_.runtime.blocking_executor());
    }

    core::OwnerScope scope() {
        // Asked afresh on each call, so a request built after a change of account carries the
        // epoch of that moment.
        return harness_.run(sync::current_owner_scope(*harness_.service, *core::parse_uuid(kComparisonWorkspace)));
    }

    // The request as the front end sends it, under a new request id: a
    // finished run keeps its id for another 60 seconds.
    core::Json request_json() {
        const core::OwnerScope live = scope();
        // The configuration and the note are written as null and not left out, because the reader
        // refuses a request that lacks either key.
        return core::Json{{"schemaVersion", 1},
                          {"scope",
                           {{"ownerId", live.owner_id->to_string()},
                            {"environment", live.environment},
                            {"workspaceId", kComparisonWorkspace},
                            {"accountEpoch", live.account_epoch}}},
                          {"requestId", core::new_uuid_v4().to_string()},
                          {"operationId", kComparisonOperation},
                          {"sessionId", kComparisonSession},
                          {"sim", "iracing"},
                          {"expectedTrackContext", {{"trackName", "Monza"}, {"trackConfig", nullptr}}},
                          {"driverLapId", kComparisonDriverLap},
                          {"referenceLapId", kComparisonReferenceLap},
                          {"referenceSource", "public"},
                          {"note", nullptr}};
    }

    ComparisonServices services() {
        return {.historical = {.sync = harness_.service, .index = index_, .registry = registry_},
                .engineer = {.vaults = host_, .settings = settings(), .adoption = adoption_}};
    }

    // Hands back the task without waiting for it, so a test can act while the save is out; save()
    // runs the same task to its end. The request must be one the reader accepts, since its result
    // is used straight away and EXPECT does not stop the function.
    core::async::Task<ComparisonCommandReply> start_save(const core::Json& request, std::string window = "main") {
        auto read = read_historical_comparison_request(request);
        EXPECT_TRUE(read.has_value());
        return save_historical_comparison(std::move(*read), std::move(window), services());
    }
    ComparisonCommandReply save(const core::Json& request, std::string window = "main") {
        return harness_.run(start_save(request, std::move(window)));
    }

    // Counts the posts to the path whatever operation they name. A request sent with the nil
    // operation id would show here, but not in a dispatch count for the usual id.
    std::size_t posts() const {
        return server_.backend().requests_to("POST", FakeEngineerServer::kComparisonPath).size();
    }

    // Members are destroyed in reverse order, so the server, the harness with its executors and
    // the clock outlast the fixture's hold on the registry and the vault host that were built on
    // them.
    FakeEngineerServer server_;
    sync::testing::ServiceHarness harness_;
    // The run's deadline never comes by itself: a save that is cancelled
    // must let go of the account's remote calls at once, not at its deadline.
    core::FakeClock clock_;
    test::TempDir dir_;
    std::shared_ptr<IndexHostState> index_;
    std::shared_ptr<workspace::ScopedOperationRegistry> registry_;
    std::shared_ptr<engineer::McpVaultHost> host_ = std::make_shared<engineer::McpVaultHost>();
    // Shared by the sealed vault and every save. Cancelling it stands for the engineer host having
    // moved to another scope, after which a save is refused with scopeChanged.
    core::async::CancelFlag adoption_;
};

TEST_F(HistoricalComparisonTest, TheSavedComparisonIsAnsweredAsTheServerSavedIt) {
    connect_engineer();
    const auto answer = save(request_json());
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["ownerId"], sync::testing::kUserId);
    EXPECT_EQ((*answer)["operationId"], kComparisonOperation);
    EXPECT_EQ((*answer)["sim"], "iracing");
    const core::Json& comparison = (*answer)["comparison"];
    EXPECT_EQ(comparison["referenceSource"], "public");
    EXPECT_EQ(comparison["trackName"], "Monza");
    EXPECT_EQ(comparison["carName"], "Test GT3");
    EXPECT_EQ(comparison["driverLapTimeMs"], 98'765);
    // The difference is driver minus reference, so a slower driver gives a positive number:
    // against a reference of 98'000 it would be 765. The reference time is taken from the reply
    // because the fixture sets none.
    EXPECT_EQ(comparison["deltaMs"].get<std::int64_t>(),
              98'765 - comparison["referenceLapTimeMs"].get<std::int64_t>());
    EXPECT_EQ(comparison["note"], nullptr);
    EXPECT_EQ(comparison["deltasJson"]["comparedLaps"][0]["lapId"], kComparisonDriverLap);
    EXPECT_EQ(server_.dispatches(FakeEngineerServer::kComparisonPath, kComparisonOperation), 1u);

    // The array of the eleven values is the same request (under a new request id).
    core::Json again = request_json();
    core::Json as_array = core::Json::array();
    // An array has no names, so each value is known by its place: this list fixes the order, from
    // the schema version first to the note last.
    for (const char* key : {"schemaVersion", "scope", "requestId", "operationId", "sessionId", "sim",
                            "expectedTrackContext", "driverLapId", "referenceLapId", "referenceSource", "note"}) {
        as_array.push_back(again[key]);
    }
    const auto from_array = save(as_array);
    ASSERT_TRUE(from_array) << from_array.error().dump();
    // Both saves name the same operation, so the second is answered with the comparison already
    // saved and not with a new one.
    EXPECT_EQ((*from_array)["comparison"]["id"], comparison["id"]);
}

TEST_F(HistoricalComparisonTest, UnreadableRequestsAreTheShellsRefusal) {
    // Only the reader is tried here, so no grant is needed. Schema version 256 already fails at
    // this stage, whereas version 2 is read and refused later, at admission.
    const std::vector<std::pair<const char*, std::function<void(core::Json&)>>> unreadable{
        {"no note", [](core::Json& r) { r.erase("note"); }},
        {"unknown key", [](core::Json& r) { r["extra"] = 1; }},
        {"unknown reference source", [](core::Json& r) { r["referenceSource"] = "rival"; }},
        {"unknown simulator", [](core::Json& r) { r["sim"] = "rf2"; }},
        {"schema version 256", [](core::Json& r) { r["schemaVersion"] = 256; }},
        {"track context without its configuration", [](core::Json& r) { r["expectedTrackContext"].erase("trackConfig"); }},
        {"an array of ten values", [](core::Json& r) {
             core::Json values = core::Json::array();
             // All eleven values are copied before r is replaced, as the loop still reads from it;
             // removing the one at index 10 leaves ten.
             for (const auto& [key, value] : r.items()) values.push_back(value);
             values.erase(values.size() - 1);
             r = values;
         }},
    };
    for (const auto& [name, spoil] : unreadable) {
        core::Json request = request_json();
        spoil(request);
        EXPECT_FALSE(read_historical_comparison_request(request)) << name;
    }
    // The untouched request is read, so each refusal above comes from the one change made to it.
    EXPECT_TRUE(read_historical_comparison_request(request_json()));
}

TEST_F(HistoricalComparisonTest, AdmissionRefusalsAreNotAppliedAndSendNothing) {
    // The grant is in place before the cases run, so a missing connection cannot be what refuses
    // them.
    connect_engineer();
    struct Case {
        const char* name;
        std::function<void(core::Json&)> spoil;
        // The defaults fit most cases, which then give only a name and a change; the code stands
        // before the window, so a case with another window must state its code too.
        const char* code = "invalidData";
        std::string window = "main";
    };
    // Every case passes the reader and breaks one rule of the admission. The NUL name gives its
    // length, 6, because a plain literal would end at "Mon". The note of 2,048 control bytes keeps
    // to the note's own limit, yet takes 6 × 2,048 = 12,288 bytes in the body, over the 8,192
    // allowed.
    const std::vector<Case> cases{
        {"another window", [](core::Json&) {}, "permissionDenied", "overlay"},
        {"driver lap as reference", [](core::Json& r) { r["referenceLapId"] = kComparisonDriverLap; }},
        {"upper-case session id", [](core::Json& r) { r["sessionId"] = "8D9E0F1A-2B3C-4D4E-9F5A-6B7C8D9E0F1A"; }},
        {"upper-case request id", [](core::Json& r) { r["requestId"] = "6B7C8D9E-0F1A-4B2C-9D3E-4F5A6B7C8D9E"; }},
        {"reference lap without hyphens",
         [](core::Json& r) { r["referenceLapId"] = "0f1a2b3c4d5e4f6a9b7c8d9e0f1a2b3c"; }},
        {"nil operation id", [](core::Json& r) { r["operationId"] = "00000000-0000-0000-0000-000000000000"; }},
        {"schema version 2", [](core::Json& r) { r["schemaVersion"] = 2; }},
        {"scope without owner", [](core::Json& r) { r["scope"]["ownerId"] = nullptr; }},
        {"empty track name", [](core::Json& r) { r["expectedTrackContext"]["trackName"] = ""; }},
        {"track name of 513 bytes",
         [](core::Json& r) { r["expectedTrackContext"]["trackName"] = std::string(513, 't'); }},
        {"track name with NUL", [](core::Json& r) { r["expectedTrackContext"]["trackName"] = std::string("Mon\0za", 6); }},
        {"track configuration of 513 bytes",
         [](core::Json& r) { r["expectedTrackContext"]["trackConfig"] = std::string(513, 'c'); }},
        {"note of 2,049 bytes", [](core::Json& r) { r["note"] = std::string(2'049, 'n'); }},
        // Each byte written as six on the wire.
        {"body over 8,192 bytes", [](core::Json& r) { r["note"] = std::string(2'048, '\x01'); }},
        {"scope of another epoch",
         [](core::Json& r) { r["scope"]["accountEpoch"] = r["scope"]["accountEpoch"].get<std::uint64_t>() + 1; },
         "scopeChanged"},
    };
    for (const auto& c : cases) {
        core::Json request = request_json();
        c.spoil(request);
        EXPECT_EQ(save(request, c.window).error(), error_of(c.code, "notApplied")) << c.name;
    }
    // An engineer host that did not start leaves the connection without vaults.
    auto without_host = read_historical_comparison_request(request_json());
    ASSERT_TRUE(without_host);
    ComparisonServices unhosted = services();
    // Only the engineer part is emptied; sync, index and registry stay as in a good save, so the
    // refusal is due to the missing vaults.
    unhosted.engineer = {};
    EXPECT_EQ(harness_.run(save_historical_comparison(std::move(*without_host), "main", std::move(unhosted))).error(),
              error_of("unavailable", "notApplied"));
    index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{std::nullopt});
    EXPECT_EQ(save(request_json()).error(), error_of("workspaceUnavailable", "notApplied"));
    // One count covers all the refusals above, so it has to come before the accepted save below,
    // which does post.
    EXPECT_EQ(posts(), 0u);

    // A note of exactly 2,048 bytes is taken.
    index_ = std::make_shared<IndexHostState>(workspace::WorkspaceIdentity{core::parse_uuid(kComparisonWorkspace)});
    core::Json noted = request_json();
    // The counterpart of the 2,049-byte case. A plain letter takes one byte in the body, so this
    // note stays under the body limit as well.
    noted["note"] = std::string(2'048, 'n');
    const auto answer = save(noted);
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["comparison"]["note"], noted["note"]);
}

TEST_F(HistoricalComparisonTest, AReplyChangedAfterTheRequestWasSentIsUncertain) {
    connect_engineer();
    // The server handles the save as usual and only its answer is altered, so that the difference
    // no longer agrees with the lap times beside it. The command rejects the answer but cannot say
    // that nothing was saved.
    server_.rewrite_replies(FakeEngineerServer::kComparisonPath,
                            [](core::Json& reply) { reply["comparison"]["deltaMs"] = 1; });
    EXPECT_EQ(save(request_json()).error(), error_of("invalidData", "uncertain"));
    EXPECT_EQ(posts(), 1u);

    // The engineer host has moved to another scope: nothing is sent.
    server_.rewrite_replies(FakeEngineerServer::kComparisonPath, [](core::Json&) {});
    // The rewrite was undone first, so only the cancelled flag can cause this refusal. The post
    // count stays at the 1 left by the first save.
    adoption_.cancel();
    EXPECT_EQ(save(request_json()).error(), error_of("scopeChanged", "notApplied"));
    EXPECT_EQ(posts(), 1u);
}

TEST_F(HistoricalComparisonTest, ACancelOrASignOutWhileTheRequestIsOutIsUncertain) {
    connect_engineer();
    // One flag holds back both stalled replies and is set only at the end, so neither save can
    // finish by being answered. It is shared because the server outlives the test body.
    auto let_go = std::make_shared<std::atomic<bool>>(false);
    // Bounded below the request client's own 30-second backstop, which
    // would otherwise free a save left running.
    const auto wait_until_out = [&](std::size_t count) {
        // The count runs on through the test, as both saves use the same operation id: the first
        // wait is for 1, the second for 2.
        return test::eventually(
            [&] { return server_.dispatches(FakeEngineerServer::kComparisonPath, kComparisonOperation) >= count; },
            20s);
    };

    // The front end cancels the request id (the setup cancel command's path into the registry).
    server_.fail_next(FakeEngineerServer::kComparisonPath, {test::ScriptedFault{test::stalled_reply(let_go), true}});
    const core::Json cancelled_request = request_json();
    auto cancelled = harness_.start(start_save(cancelled_request));
    // The cancel must not come before the request has left, or the outcome would no longer be that
    // of a request already out.
    ASSERT_TRUE(wait_until_out(1));
    // The run is found by its request id together with the live scope, which is why the request
    // was kept.
    ASSERT_TRUE(workspace::cancel_scoped_operation(
        *registry_, *core::parse_uuid(cancelled_request["requestId"].get<std::string>()), scope()));
    // Waiting with a limit comes before get(), which would block for as long as a save that was
    // not let go.
    ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(cancelled.get().error(), error_of("cancelled", "uncertain"));

    server_.fail_next(FakeEngineerServer::kComparisonPath, {test::ScriptedFault{test::stalled_reply(let_go), true}});
    auto signed_out = harness_.start(start_save(request_json()));
    ASSERT_TRUE(wait_until_out(2));
    // Signing out ends the scope and not the single run, so the code is scopeChanged where the
    // cancel gave cancelled.
    harness_.sign_out();
    ASSERT_EQ(signed_out.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(signed_out.get().error(), error_of("scopeChanged", "uncertain"));
    let_go->store(true);
}

}  // namespace
}  // namespace zv::commands
