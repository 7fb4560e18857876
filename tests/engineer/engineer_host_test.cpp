// The engineer scope's rules and JSON form, the host's adoption of a scope,
// and the command frame over a real sync service (signed out, so the
// workspace stands for the account).

#include "engineer/engineer_host.hpp"

#include "core/hash.hpp"
#include "storage/connection.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

namespace zv::engineer {
namespace engineer_host_test {

using namespace std::chrono_literals;
using core::Json;

// Follows an engineer scope from its rules and JSON form to its use by the host.
// adopt_engineer_scope compares an offered scope with the adopted one and with the live account
// epoch, and a change of scope cancels the work tied to the earlier adoption. admit_command_scope
// adds the validity check and closes the cached vault, and run_engineer_command puts both around a
// command body. The fixtures build on each other: EngineerHostVaults supplies the runtime, vaults
// and host, and EngineerCommandFrame adds the sync service.
constexpr std::string_view kAccount = "11111111-2222-4333-8444-555555555555";
// The parse result is dereferenced unchecked while statics are initialised, so this text has to
// stay a well-formed id.
const core::Uuid kWorkspace = *core::parse_uuid("66666666-7777-4888-8999-aaaaaaaaaaaa");

// Gives a scope that passes validation for a positive epoch. scope_at(0) is the usual way here to
// get one that reads from JSON but is refused on admission.
EngineerScope scope_at(std::uint64_t epoch, std::string account = std::string(kAccount)) {
    return EngineerScope{
        .account_id = std::move(account),
        .environment = "production",
        .workspace_id = kWorkspace,
        .account_epoch = epoch};
}

TEST(EngineerScopeRules, ValidityFollowsEachRule) {
    struct Case {
        const char* what;
        EngineerScope scope;
        bool valid;
    };
    // Changes one field of a valid scope, so that the verdict of a case belongs to that field's
    // rule alone.
    auto with = [](auto change) {
        EngineerScope s = scope_at(1);
        change(s);
        return s;
    };
    // Beside the cases of the reset lease's suite: the edges each rule has.
    const std::vector<Case> cases{
        {"96-byte environment", with([](EngineerScope& s) { s.environment = std::string(96, 'a'); }), true},
        {"empty environment", with([](EngineerScope& s) { s.environment.clear(); }), false},
        {"slash in environment", with([](EngineerScope& s) { s.environment = "prod/uction"; }), false},
        {"braced account", with([](EngineerScope& s) { s.account_id = "{" + std::string(kAccount) + "}"; }), false},
        {"account without hyphens",
         with([](EngineerScope& s) { s.account_id = "11111111222243338444555555555555"; }), false},
        {"nil account", with([](EngineerScope& s) { s.account_id = core::Uuid{}.to_string(); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_valid_engineer_scope(c.scope), c.valid);
    }
}

TEST(EngineerScopeRules, CanonicalUuidIsTheLowerCaseHyphenatedTextOnly) {
    EXPECT_EQ(parse_canonical_uuid(kAccount), core::parse_uuid(kAccount));
    // Upper case, braces, the urn prefix, missing hyphens, the nil id and the empty text are each
    // refused here, although the JSON reader below takes the first four styles for a workspace id.
    for (const std::string text : {"11111111-2222-4333-8444-55555555555A", "{11111111-2222-4333-8444-555555555555}",
                                   "urn:uuid:11111111-2222-4333-8444-555555555555", "11111111222243338444555555555555",
                                   "00000000-0000-0000-0000-000000000000", ""}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_canonical_uuid(text));
    }
}

TEST(EngineerScopeJson, ReadsObjectsAndArraysWithoutValidating) {
    const Json written = write_engineer_scope(scope_at(7));
    // Pins the exact text, key order included. The array form below lists its values in that same
    // order: account, environment, workspace, epoch.
    EXPECT_EQ(core::write_json(written), "{\"accountId\":\"11111111-2222-4333-8444-555555555555\",\"environment\":"
                                         "\"production\",\"workspaceId\":\"66666666-7777-4888-8999-aaaaaaaaaaaa\","
                                         "\"accountEpoch\":7}");
    EXPECT_EQ(read_engineer_scope(written), scope_at(7));
    EXPECT_EQ(read_engineer_scope(Json::array({kAccount, "production", kWorkspace.to_string(), 7})), scope_at(7));
    // The workspace id is parsed into a Uuid, so its spelling is lost on reading and these four
    // styles give the same scope. The account id stays text, which is why its spelling matters to
    // the validity rule.
    for (const std::string workspace : {"66666666-7777-4888-8999-AAAAAAAAAAAA", "66666666777748888999aaaaaaaaaaaa",
                                        "{66666666-7777-4888-8999-aaaaaaaaaaaa}",
                                        "urn:uuid:66666666-7777-4888-8999-aaaaaaaaaaaa"}) {
        SCOPED_TRACE(workspace);
        Json form = written;
        form["workspaceId"] = workspace;
        EXPECT_EQ(read_engineer_scope(form), scope_at(7));
    }
    // Not validated: epoch 0 reads; the frame decides.
    Json zero = written;
    zero["accountEpoch"] = 0;
    EXPECT_EQ(read_engineer_scope(zero), scope_at(0));

    Json extra = written;
    extra["ownerId"] = kAccount;
    Json missing = written;
    missing.erase("environment");
    Json negative = written;
    negative["accountEpoch"] = -1;
    Json bad_workspace = written;
    bad_workspace["workspaceId"] = "6666";
    // Reading is strict about shape even though it leaves the rules to others: an extra key, a
    // missing key, a negative epoch, a workspace that is no id and an array of three values all
    // fail.
    for (const Json& refused : {extra, missing, negative, bad_workspace,
                                Json::array({kAccount, "production", kWorkspace.to_string()})}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_FALSE(read_engineer_scope(refused));
    }
}

TEST(EngineerScopeJson, RequestsOfTheConnectionCommands) {
    const Json scope = write_engineer_scope(scope_at(3));
    EXPECT_EQ(deserialize_scoped_request(Json{{"scope", scope}})->scope, scope_at(3));
    EXPECT_EQ(deserialize_scoped_request(Json::array({scope}))->scope, scope_at(3));
    EXPECT_FALSE(deserialize_scoped_request(Json{{"scope", scope}, {"more", 1}}));
    EXPECT_FALSE(deserialize_scoped_request(Json::object()));

    // As an array the request holds the scope first and the operation id second. As an object it
    // needs both keys and takes no others.
    const auto finish = read_mcp_authorization_finish(Json::array({scope, "op"}));
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->scope, scope_at(3));
    EXPECT_EQ(finish->operation_id, "op");
    EXPECT_FALSE(read_mcp_authorization_finish(Json{{"scope", scope}}));
    EXPECT_FALSE(read_mcp_authorization_finish(Json{{"scope", scope}, {"operationId", "op"}, {"x", 1}}));
}

TEST(EngineerScopeJson, ErrorTexts) {
    EXPECT_EQ(engineer_error_json_value(EngineerErrorCode::scope_changed), Json("scopeChanged"));
    EXPECT_EQ(engineer_error_json_value(EngineerErrorCode::mcp_not_configured), Json("mcpNotConfigured"));
    // `proceed` means success inside the host and has no text of its own; written as an error it
    // becomes permissionDenied.
    EXPECT_EQ(engineer_error_json_value(EngineerErrorCode::proceed), Json("permissionDenied"));
}

// Runs one decision per row and checks both its answer and its side effects. A reset shows in four
// places at once: the earlier adoption flag is cancelled, a waiting turn is told to stop, the
// active turn is cancelled and the list of waiters is emptied.
TEST(EngineerHostAdoption, AdoptionTable) {
    struct Case {
        const char* what;
        std::optional<EngineerScope> adopted;
        // Empty when the command brings no scope. Such a command proceeds only if the host holds
        // no scope newer than the live epoch.
        std::optional<EngineerScope> offered;
        // The epoch the command was issued under. If it differs from live_epoch the answer is
        // scope_changed and the host stays as it was, as with 4 against 5 in the first row.
        std::uint64_t command_epoch;
        std::uint64_t live_epoch;
        EngineerErrorCode answer;
        std::optional<EngineerScope> adopted_after;
        // Also true for a first scope, where nothing was adopted before, and for an older scope
        // dropped by a command without one: adopted 4 at live epoch 5 leaves none adopted.
        bool reset;
    };
    // Same epoch as scope_at(5) but another account id, so a comparison of epochs alone would miss
    // the change.
    const auto other = scope_at(5, kWorkspace.to_string());
    const std::vector<Case> cases{
        {"command epoch not live", scope_at(5), scope_at(5), 4, 5, EngineerErrorCode::scope_changed, scope_at(5),
         false},
        {"no scope, none adopted", std::nullopt, std::nullopt, 5, 5, EngineerErrorCode::proceed, std::nullopt, false},
        {"no scope, newer adopted", scope_at(6), std::nullopt, 5, 5, EngineerErrorCode::scope_changed, scope_at(6),
         false},
        {"no scope, same epoch", scope_at(5), std::nullopt, 5, 5, EngineerErrorCode::proceed, scope_at(5), false},
        {"no scope, older adopted", scope_at(4), std::nullopt, 5, 5, EngineerErrorCode::proceed, std::nullopt, true},
        {"scope of another epoch", scope_at(5), scope_at(4), 5, 5, EngineerErrorCode::scope_changed, scope_at(5),
         false},
        {"first scope", std::nullopt, scope_at(5), 5, 5, EngineerErrorCode::proceed, scope_at(5), true},
        {"host serves a newer epoch", scope_at(6), scope_at(5), 5, 5, EngineerErrorCode::scope_changed, scope_at(6),
         false},
        {"same scope again", scope_at(5), scope_at(5), 5, 5, EngineerErrorCode::proceed, scope_at(5), false},
        {"newer epoch", scope_at(4), scope_at(5), 5, 5, EngineerErrorCode::proceed, scope_at(5), true},
        {"another account at the live epoch", scope_at(5), other, 5, 5, EngineerErrorCode::proceed, other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EngineerHostState host;
        host.bound_scope = c.adopted;
        auto waiter = std::make_shared<std::atomic<bool>>(false);
        auto turn = std::make_shared<std::atomic<bool>>(false);
        // The second entry is an expired weak pointer, as left by a waiter that is gone. A reset
        // has to pass over it and still reach the live one.
        host.turn_waiters = {waiter, std::weak_ptr<std::atomic<bool>>()};
        host.active_turn_cancel = turn;
        // Copied before the call because a reset puts a fresh flag in the host. The copy follows
        // the old adoption, while the last check of the loop reads the new flag, which must not
        // start out cancelled.
        const core::async::CancelFlag adoption = host.adoption;

        EXPECT_EQ(adopt_engineer_scope(host, c.offered, c.command_epoch, c.live_epoch), c.answer);
        EXPECT_EQ(host.bound_scope, c.adopted_after);
        EXPECT_EQ(adoption.cancelled(), c.reset);
        EXPECT_EQ(waiter->load(), c.reset);
        EXPECT_EQ(turn->load(), c.reset);
        EXPECT_EQ(host.turn_waiters.empty(), c.reset);
        EXPECT_FALSE(host.adoption.cancelled());
    }
}

// Supplies an engineer host whose vaults live in a temporary directory and whose account epoch the
// test can move.
class EngineerHostVaults : public testing::Test {
protected:
    void SetUp() override {
        // Reads the fixture's counter at call time, so assigning `epoch` changes what the vaults
        // take as the live epoch.
        vaults->current_epoch = [this] { return epoch.load(); };
        vaults->server =
            RemoteServerSettings{.production_host = "127.0.0.1", .staging_host = "", .port = 443, .ca_file = ""};
        vaults->machine_id = []() -> std::expected<std::string, std::string> { return std::string("machine-a"); };
        vaults->executor = runtime.executor();
        *vaults->base_folder.lock() = dir.path();
    }

    // Declared first and so destroyed last, after the runtime and the vaults that use its path.
    test::TempDir dir;
    core::async::Runtime runtime{core::async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
    std::shared_ptr<McpVaultHost> vaults = std::make_shared<McpVaultHost>();
    std::atomic<std::uint64_t> epoch{5};
    // Initialised from `vaults`, so it has to stay below that member. Copies of the host share one
    // state through the pointer.
    EngineerHost host{.state = std::make_shared<EngineerHostShared>(), .vaults = vaults};
};

TEST_F(EngineerHostVaults, AnotherScopeClosesTheCachedVault) {
    auto first = admit_command_scope(host, scope_at(5), 5, 5);
    ASSERT_TRUE(first);
    // Opens the vault under the adoption just admitted, which ties its life to that scope.
    auto vault = open_grant_vault_for_scope(vaults, scope_at(5), *first);
    ASSERT_TRUE(vault);

    // The same scope keeps its vault and its adoption.
    auto again = admit_command_scope(host, scope_at(5), 5, 5);
    ASSERT_TRUE(again);
    EXPECT_FALSE(first->cancelled());
    EXPECT_EQ(*vaults->vault_slot.lock(), *vault);

    // The vaults' live epoch moves before the new scope is admitted, as both have to agree on 6.
    epoch = 6;
    auto newer = admit_command_scope(host, scope_at(6), 6, 6);
    ASSERT_TRUE(newer);
    EXPECT_TRUE(first->cancelled());
    EXPECT_TRUE((*vault)->cancel.cancelled());
    EXPECT_EQ(*vaults->vault_slot.lock(), nullptr);
    EXPECT_FALSE(newer->cancelled());

    // Validity is judged before the epochs are compared: epoch 0 also differs from the live 6, yet
    // the answer is invalid_request. In the next check a valid scope comes from a command of epoch
    // 5 while 6 is live, which gives scope_changed.
    EXPECT_EQ(admit_command_scope(host, scope_at(0), 6, 6).error(), EngineerErrorCode::invalid_request);
    EXPECT_EQ(admit_command_scope(host, scope_at(5), 5, 6).error(), EngineerErrorCode::scope_changed);
}

TEST_F(EngineerHostVaults, ConnectionCarriesTheAdoptionOfTheMoment) {
    const EngineerHostHandle handle = host;
    auto admitted = admit_command_scope(host, scope_at(5), 5, 5);
    ASSERT_TRUE(admitted);
    auto connection = current_engineer_connection(handle, RemoteGrantSettings{});
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->vaults, vaults);
    // Admitting a newer scope must reach a connection handed out earlier, through the adoption
    // flag it carries.
    ASSERT_TRUE(admit_command_scope(host, scope_at(6), 6, 6));
    EXPECT_TRUE(connection->adoption.cancelled());
    // A handle holds either a host or the code that explains why there is none, and that code is
    // passed on unchanged.
    EXPECT_EQ(current_engineer_connection(EngineerHostHandle(EngineerErrorCode::launch_failed), {}).error(),
              EngineerErrorCode::launch_failed);
}

// The frame over a signed-out sync service.
class EngineerCommandFrame : public EngineerHostVaults {
protected:
    EngineerCommandFrame() {
        // An in-memory SQLite database, gone when the connection closes, so nothing carries over
        // between tests.
        auto connection = storage::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        sync = std::make_shared<sync::SyncService>(sync::SyncServiceSetup{
            .base_url = "https://127.0.0.1:1",
            .api_key = "key",
            .database = storage::LocalDatabase(std::move(*connection)),
            .state = std::make_shared<core::SyncState>(runtime.executor()),
            .blocking = runtime.blocking_executor()});
    }

    // Builds the scope that the frame takes as live. The workspace id stands as the account id,
    // and the digest covers the same URL text the constructor gives the service, so the two must
    // be changed together. The epoch is read at the moment of the call.
    EngineerScope live_scope() const {
        return EngineerScope{.account_id = kWorkspace.to_string(),
                             .environment = "production:" + core::sha256_hex("https://127.0.0.1:1"),
                             .workspace_id = kWorkspace,
                             .account_epoch = sync->backend.account_epoch.load()};
    }

    EngineerCommandAnswer run(std::string window, EngineerScope scope, EngineerCommandBody body) {
        // The host is copied, but its state is shared, so a scope adopted during the command can
        // be read afterwards through the fixture's own `host`.
        EngineerCommandServices services{.sync = sync,
                                         .identity = workspace::WorkspaceIdentity{kWorkspace},
                                         .host = host,
                                         .clock = nullptr};
        return test::run_task(runtime.executor(),
                              run_engineer_command(std::move(services), std::move(window), std::move(scope), 5s,
                                                   std::move(body)),
                              30s);
    }

    static EngineerCommandBody answers(Json value, std::shared_ptr<std::atomic<int>> runs) {
        // The captures belong to the lambda object and not to the coroutine frame, so whoever runs
        // this body must keep the function alive until its task has finished.
        return [value, runs](AdmittedEngineerScope) -> core::async::Task<EngineerCommandAnswer> {
            ++*runs;
            co_return value;
        };
    }

    std::shared_ptr<sync::SyncService> sync;
};

TEST_F(EngineerCommandFrame, AnswersTheBodyOnlyForTheMainWindowAndTheLiveScope) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(run("main", live_scope(), answers(Json("done"), runs)), Json("done"));
    EXPECT_EQ(host.state->lock()->bound_scope, live_scope());

    EXPECT_EQ(run("overlay-1", live_scope(), answers(Json("done"), runs)).error(),
              EngineerErrorCode::permission_denied);
    EngineerScope stale = live_scope();
    stale.account_epoch += 1;
    EXPECT_EQ(run("main", stale, answers(Json("done"), runs)).error(), EngineerErrorCode::scope_changed);
    // One run out of three commands: the wrong window and the stale epoch were both refused before
    // their body started.
    EXPECT_EQ(runs->load(), 1);
}

TEST_F(EngineerCommandFrame, AnAccountChangeDuringTheBodyAnswersScopeChangedAndResets) {
    // Taken before the run because the body raises the epoch, after which live_scope would give
    // another scope.
    const EngineerScope before = live_scope();
    auto body = [this](AdmittedEngineerScope admitted) -> core::async::Task<EngineerCommandAnswer> {
        // The account changes while the body waits; it then stops on its adoption's flag.
        ++sync->backend.account_epoch;
        while (!admitted.adoption.cancelled()) co_await core::async::sleep_for(5ms);
        // Reached once the adoption is cancelled. The value must not get to the caller, who is to
        // see scope_changed in its place.
        co_return Json("too late");
    };
    EXPECT_EQ(run("main", before, body).error(), EngineerErrorCode::scope_changed);
    EXPECT_EQ(host.state->lock()->bound_scope, std::nullopt);
}

TEST_F(EngineerCommandFrame, AnUnavailableHostAnswersItsCode) {
    EngineerCommandServices services{.sync = sync,
                                     .identity = workspace::WorkspaceIdentity{kWorkspace},
                                     .host = EngineerErrorCode::storage_unavailable};
    auto answer = test::run_task(runtime.executor(),
                                 run_engineer_command(std::move(services), "main", live_scope(), 5s,
                                                      answers(Json(1), std::make_shared<std::atomic<int>>(0))),
                                 30s);
    EXPECT_EQ(answer.error(), EngineerErrorCode::storage_unavailable);
    // Here the host works and the workspace identity is missing. The answer is the same
    // storage_unavailable as for the failed host above.
    EngineerCommandServices no_workspace{.sync = sync, .identity = {}, .host = host};
    auto unavailable = test::run_task(runtime.executor(),
                                      run_engineer_command(std::move(no_workspace), "main", live_scope(), 5s,
                                                           answers(Json(1), std::make_shared<std::atomic<int>>(0))),
                                      30s);
    EXPECT_EQ(unavailable.error(), EngineerErrorCode::storage_unavailable);
}

}  // namespace engineer_host_test
}  // namespace zv::engineer
