/*
 * Turns each IPC command on the remote engineer connection into a task and its result into JSON. A
 * command function names a request reader, an admission time and a body; engineer_command decodes
 * the request, collects the states and leaves the rest to run_engineer_command, which calls the
 * body with the admitted scope. The bodies work with typed results and engineer codes, which the
 * answer helpers write as JSON. engineer_connection lends the same connection to callers outside
 * these commands.
 */
#include "engineer/connection_commands.hpp"

#include "core/try.hpp"
#include "engineer/remote_mcp_connection.hpp"
#include "engineer/remote_mcp_disconnect.hpp"
#include "engineer/remote_mcp_resume.hpp"
#include "ipc/command.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace zv::engineer {

namespace {

using namespace std::chrono_literals;
using core::Json;
using ipc::CommandOwner;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

constexpr CommandOwner kEngineerOwner = CommandOwner::engineer;

// One command as the frame runs it: the request's scope, what the frame
// reaches, and the body with the request and the build's settings bound.
struct EngineerCall {
    EngineerScope scope;
    EngineerCommandServices frame;
    EngineerCommandBody body;
};

// Takes its arguments by value because a coroutine keeps its parameters in its own frame, while
// references could dangle once the caller has returned. Engineer codes become the JSON rejection
// here, after the frame has run, so the bodies need to know nothing of the shell's error form.
core::async::Task<Reply> answer_engineer_call(EngineerCall call, std::string window, std::chrono::seconds admission) {
    auto answer = co_await run_engineer_command(std::move(call.frame), std::move(window),
                                                          std::move(call.scope), admission, std::move(call.body));
    if (!answer) co_return std::unexpected(engineer_error_json_value(answer.error()));
    co_return std::move(*answer);
}

// The states an engineer command receives, under the names the shell
// reports when one is missing.
struct EngineerReach {
    EngineerCommandServices frame;
    std::shared_ptr<EngineerHostServices> engineer;
};

// Looks the states up in a fixed order and leaves at the first one missing, so with both the
// account and the host absent the refusal is about the account.
std::expected<EngineerReach, Json> engineer_reach(const EngineerServices& services, const Invocation& call) {
    const auto account = ZV_TRY(ipc::held_arg(services.account, call, "state"));
    const auto workspace = ZV_TRY(ipc::held_arg(services.workspace, call, "index"));
    auto host = ZV_TRY(ipc::held_arg(services.host, call, "host"));
    // Braced members are initialised in their order of declaration, so `host->host` is copied
    // before `host` is moved from. Moving `engineer` ahead of `frame` in the struct would break
    // this.
    return EngineerReach{.frame = {.sync = account->sync, .identity = *workspace, .host = host->host},
                         .engineer = std::move(host)};
}

// The request first (an undecodable one is the shell's refusal), then the
// states; `body` (AdmittedEngineerScope, const Request&, const RemoteGrantSettings&)
// runs once the frame has admitted the request's scope.
template <auto Read, class Body>
void engineer_command(EngineerServices& services, Invocation&& inv, std::chrono::seconds admission, Body body) {
    // `services` is captured by reference and must be alive whenever the first callback runs. That
    // callback gathers everything into an EngineerCall, so the second one works without the
    // services.
    ipc::spawn_command_task(
        std::move(inv),
        [&services, body](const Invocation& call) -> std::expected<EngineerCall, Json> {
            auto request = ZV_TRY(ipc::request_arg<Read>(call));
            auto reach = ZV_TRY(engineer_reach(services, call));
            // The scope is copied out before the request moves into the closure below: the frame
            // needs it for its admission check, and the body still gets the whole request.
            EngineerScope scope = request.scope;
            // The closure owns the request and a copy of the settings and passes both to `body` by
            // reference. They stay valid while the body's task runs, because body_branch keeps the
            // function in its own coroutine frame until that task has finished.
            return EngineerCall{
                .scope = std::move(scope),
                .frame = std::move(reach.frame),
                .body = [body, request = std::move(request), settings = reach.engineer->settings](
                            AdmittedEngineerScope admitted) { return body(std::move(admitted), request, settings); }};
        },
        [admission](EngineerCall call, Invocation& call_inv) {
            return answer_engineer_call(std::move(call), call_inv.window_label, admission);
        });
}

// The writers' compact texts as the answer's JSON value.
EngineerCommandAnswer engineer_json_answer(const std::string& text) {
    // Parses the written text again, since the frame's answer is a JSON value and not a string. A
    // text the strict parser refuses is reported as storage_unavailable.
    auto value = core::parse_strict(text);
    if (!value) return std::unexpected(EngineerErrorCode::storage_unavailable);
    return std::move(*value);
}

using ConnectionStateAnswer = std::expected<McpConnectionState, EngineerErrorCode>;

// Only an engineer code counts as an error here. A connection whose phase is "failed" is still a
// state, and reaches the caller as an ordinary answer.
EngineerCommandAnswer engineer_state_answer(const ConnectionStateAnswer& state) {
    if (!state) return std::unexpected(state.error());
    return engineer_json_answer(write_mcp_connection_state(*state));
}

// Wraps an answer that is already known as a task, the form the frame expects of each body; the
// cancel and get commands use it because their operations return directly.
core::async::Task<EngineerCommandAnswer> engineer_ready(EngineerCommandAnswer answer) { co_return answer; }

core::async::Task<EngineerCommandAnswer> engineer_started_answer(
    core::async::Task<std::expected<McpAuthorizationStarted, EngineerErrorCode>> start) {
    ZV_CO_TRY(const McpAuthorizationStarted started, co_await std::move(start));
    co_return engineer_json_answer(write_mcp_authorization_started(started));
}

core::async::Task<EngineerCommandAnswer> engineer_finished_answer(
    core::async::Task<ConnectionStateAnswer> finish) {
    co_return engineer_state_answer(co_await std::move(finish));
}

void start_connection(EngineerServices& services, Invocation&& inv) {
    // The time given here bounds the frame's first scope read only. The operation behind the body
    // is not cut off by it, so 30s is no limit on how long the start itself may take.
    engineer_command<deserialize_scoped_request>(
        services, std::move(inv), 30s,
        [](AdmittedEngineerScope admitted, const ScopedRequest&,
           const RemoteGrantSettings& settings) {
            return engineer_started_answer(start_engineer_mcp_connection(admitted.host.vaults, admitted.scope,
                                                                          admitted.adoption, settings.blocking));
        });
}

void finish_connection(EngineerServices& services, Invocation&& inv) {
    engineer_command<read_mcp_authorization_finish>(
        services, std::move(inv), 120s,
        [](AdmittedEngineerScope admitted, const McpAuthorizationFinish& request,
           const RemoteGrantSettings& settings) {
            // The finish takes the client version besides the blocking setting, because it also
            // opens a session; the start needs only the latter.
            return engineer_finished_answer(finish_engineer_mcp_connection(
                admitted.host.vaults, admitted.scope, admitted.adoption, request.operation_id,
                McpSessionClient{.blocking = settings.blocking, .client_version = settings.client_version}));
        });
}

core::async::Task<EngineerCommandAnswer> engineer_null_answer(
    core::async::Task<std::expected<void, EngineerErrorCode>> done) {
    // An error code leaves the coroutine here. Success carries no value, so it is answered as JSON
    // null.
    ZV_CO_TRY_VOID(co_await std::move(done));
    co_return Json(nullptr);
}

// A command of the scope alone whose body takes the vaults, the admitted
// scope, its adoption's flag and the settings; `answer` writes its result.
template <class Operation, class Answer>
void scoped_connection_command(EngineerServices& services, Invocation&& inv, std::chrono::seconds admission,
                               Operation operation, Answer answer) {
    engineer_command<deserialize_scoped_request>(
        services, std::move(inv), admission,
        [operation, answer](AdmittedEngineerScope admitted, const ScopedRequest&,
                            const RemoteGrantSettings& settings) {
            // `operation` returns a task that goes unawaited into `answer`, which awaits it inside
            // its own coroutine. An operation with another result type therefore needs an `answer`
            // that accepts that task.
            return answer(operation(admitted.host.vaults, admitted.scope, admitted.adoption, settings));
        });
}

void resume_connection(EngineerServices& services, Invocation&& inv) {
    scoped_connection_command(services, std::move(inv), 30s, resume_engineer_mcp_connection,
                              engineer_finished_answer);
}

void disconnect_connection(EngineerServices& services, Invocation&& inv) {
    scoped_connection_command(services, std::move(inv), 5s, disconnect_engineer_mcp_connection,
                              engineer_null_answer);
}

void cancel_connection(EngineerServices& services, Invocation&& inv) {
    // A cancel carries the same two fields as a finish, the scope and the operation id, so it
    // shares that reader; a key added for one is then required of the other too.
    engineer_command<read_mcp_authorization_finish>(
        services, std::move(inv), 5s,
        [](AdmittedEngineerScope admitted, const McpAuthorizationFinish& request,
           const RemoteGrantSettings&) {
            auto cancelled =
                cancel_engineer_mcp_connection(*admitted.host.vaults, admitted.scope, request.operation_id);
            // Both arms are spelled as EngineerCommandAnswer because a Json and a std::unexpected
            // have no common type for the conditional operator.
            return engineer_ready(cancelled ? EngineerCommandAnswer(Json(nullptr))
                                            : EngineerCommandAnswer(std::unexpected(cancelled.error())));
        });
}

void get_connection(EngineerServices& services, Invocation&& inv) {
    engineer_command<deserialize_scoped_request>(
        services, std::move(inv), 5s,
        [](AdmittedEngineerScope admitted, const ScopedRequest&, const RemoteGrantSettings&) {
            // The state is read only after the frame has admitted the scope, so even this query
            // can be refused with a scope change, or make the host adopt the request's scope and
            // reset itself.
            return engineer_ready(
                engineer_state_answer(get_engineer_mcp_connection(*admitted.host.vaults, admitted.scope)));
        });
}

// Nothing ties these texts to the code: the accepted keys are set by the reader each command
// names, so a change to a request or an answer has to be repeated here by hand.
constexpr std::string_view kScopedArgs = "request: {scope: EngineerScope}";
constexpr std::string_view kFinishArgs = "request: {scope: EngineerScope, operationId: string}";
constexpr std::string_view kStateAnswer =
    "{phase: \"disconnected\" | \"preparing\" | \"awaitingAuthorization\" | \"connecting\" | \"connected\" | "
    "\"refreshing\" | \"closing\" | \"failed\", operationId: string | null, reason: string | null}";
constexpr std::string_view kFinishAnswer =
    "{phase, operationId, reason} (a refusal in the browser is phase \"failed\", reason \"accessDenied\"); "
    "rejects with an engineer code: \"invalidRequest\", \"conflict\", \"scopeChanged\", \"deadline\", "
    "\"cancelled\", \"runtimeUnresolved\", ...";

// Every row needs the account, the workspace identity and the host, under
// the names the application reports a missing one by.
const std::array<ipc::CommandNeedOf<EngineerServices>, 3> kNeeds{{
    {"AppState", [](const EngineerServices& s) { return s.account.held(); }},
    {"IndexHostState", [](const EngineerServices& s) { return s.workspace.held(); }},
    {"EngineerServices", [](const EngineerServices& s) { return s.host.held(); }},
}};

}  // namespace

std::expected<EngineerConnection, Json> engineer_connection(const EngineerServices& services, const Invocation& call) {
    const auto held = ZV_TRY(ipc::held_arg(services.host, call, "engineer"));
    // Any code from here, whether the host did not start or its state lock is poisoned, is dropped
    // and gives a default connection. Its `vaults` is null, so callers must test that before using
    // it.
    auto connection = current_engineer_connection(held->host, held->settings);
    if (!connection) return EngineerConnection{};
    return std::move(*connection);
}

std::span<const ipc::CommandRowOf<EngineerServices>> engineer_command_rows() {
    // Built on the first call and kept until the program ends, so the returned span stays valid.
    // The row count is part of the type and has to grow with each new row.
    static const std::array<ipc::CommandRowOf<EngineerServices>, 6> rows = {{
        {"start_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, start_connection,
         {.summary = "Prepares the authorisation of the account's connection to the remote engineer server and "
                     "hands out the URL the browser opens; the finish then waits for the browser's answer.",
          .args = kScopedArgs,
          .answer = "{operationId, authorizationUrl}; rejects with an engineer code: \"permissionDenied\", "
                    "\"scopeChanged\", \"invalidRequest\", \"conflict\", \"deadline\", \"cancelled\", "
                    "\"runtimeUnresolved\", \"storageUnavailable\", ..."}, kNeeds},
        {"finish_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, finish_connection,
         {.summary = "Waits for the browser's answer to the authorisation the start prepared, redeems it, opens "
                     "the first session and seals the grant on this computer.",
          .args = kFinishArgs,
          .answer = kFinishAnswer}, kNeeds},
        {"cancel_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, cancel_connection,
         {.summary = "Abandons the authorisation (or the connection) the operation id started: the scope's vault "
                     "is closed and its session ended.",
          .args = kFinishArgs,
          .answer = "null; rejects with an engineer code: \"conflict\", \"invalidRequest\", \"scopeChanged\", ..."}, kNeeds},
        {"resume_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, resume_connection,
         {.summary = "Reconnects the account to the remote engineer server from the grant sealed on this computer, "
                     "refreshing it when it is about to expire; without a stored grant the state is "
                     "\"disconnected\".",
          .args = kScopedArgs,
          .answer = "{phase, operationId, reason}; rejects with an engineer code: \"conflict\" (an authorisation "
                    "is pending or another operation holds the connection), \"scopeChanged\", \"deadline\", "
                    "\"cancelled\", \"permissionDenied\", \"runtimeUnresolved\", \"storageUnavailable\", ..."}, kNeeds},
        {"disconnect_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, disconnect_connection,
         {.summary = "Ends the account's connection to the remote engineer server: stops its calls, ends the "
                     "session, asks the server to revoke the refresh token (best effort) and deletes the grant "
                     "sealed on this computer.",
          .args = kScopedArgs,
          .answer = "null; rejects with an engineer code: \"scopeChanged\", \"deadline\", "
                    "\"storageUnavailable\", \"permissionDenied\", ..."}, kNeeds},
        {"get_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, get_connection,
         {.summary = "The state of the account's connection to the remote engineer server; opens nothing.",
          .args = kScopedArgs,
          .answer = kStateAnswer}, kNeeds},
    }};
    return rows;
}

}  // namespace zv::engineer
