#include "app/engineer_commands.hpp"

#include "app/backend_settings.hpp"
#include "app/build_settings.hpp"
#include "app/services.hpp"
#include "core/try.hpp"
#include "engineer/remote_mcp_connection.hpp"
#include "engineer/remote_mcp_disconnect.hpp"
#include "engineer/remote_mcp_resume.hpp"
#include "sync/auth.hpp"
#include "sync/service.hpp"
#include "sync/token_health.hpp"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace zv::app {

namespace {

using namespace std::chrono_literals;
using engineer::AdmittedEngineerScope;
using engineer::EngineerCommandAnswer;
using engineer::EngineerErrorCode;

constexpr CommandOwner kEngineerOwner = CommandOwner::engineer;

// The account sign-in's token, revalidated when it looks expired; none on any failure.
core::async::Task<std::optional<std::string>> read_account_token(std::shared_ptr<sync::SyncService> service) {
    auto token = co_await sync::require_valid_token(*service, sync::pin_sign_in_generation(service->backend));
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
}

// The port as the build gives it: 443 when empty, 0 (never connectable) when not a port.
std::uint16_t engineer_port(std::string_view text) {
    if (text.empty()) return 443;
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return port;
}

engineer::RemoteServerSettings engineer_server(const BackendSettings& backend) {
    return engineer::RemoteServerSettings{.production_host = backend.engineer_production_host,
                                          .staging_host = backend.engineer_staging_host,
                                          .port = engineer_port(backend.engineer_port),
                                          .ca_file = backend.engineer_ca_file};
}

// One command as the frame runs it: the request's scope, what the frame
// reaches, and the body with the request and the build's settings bound.
struct EngineerCall {
    engineer::EngineerScope scope;
    engineer::EngineerCommandServices frame;
    engineer::EngineerCommandBody body;
};

core::async::Task<Reply> answer_engineer_call(EngineerCall call, std::string window, std::chrono::seconds admission) {
    auto answer = co_await engineer::run_engineer_command(std::move(call.frame), std::move(window),
                                                          std::move(call.scope), admission, std::move(call.body));
    if (!answer) co_return std::unexpected(engineer::engineer_error_json_value(answer.error()));
    co_return std::move(*answer);
}

// The states an engineer command receives, under the names the shell
// reports when one is missing.
struct EngineerReach {
    engineer::EngineerCommandServices frame;
    std::shared_ptr<EngineerServices> engineer;
};

std::expected<EngineerReach, Json> engineer_reach(const Services& services, const Invocation& call) {
    const auto state = ZV_TRY(held_arg(services.app, call, "state"));
    const auto index = ZV_TRY(held_arg(services.analysis.index_host, call, "index"));
    auto host = ZV_TRY(held_arg(services.engineer, call, "host"));
    return EngineerReach{.frame = {.sync = state->sync_service, .identity = index->identity, .host = host->host},
                         .engineer = std::move(host)};
}

// The request first (an undecodable one is the shell's refusal), then the
// states; `body` (AdmittedEngineerScope, const Request&, const RemoteGrantSettings&)
// runs once the frame has admitted the request's scope.
template <auto Read, class Body>
void engineer_command(Services& services, Invocation&& inv, std::chrono::seconds admission, Body body) {
    spawn_command_task(
        std::move(inv),
        [&services, body](const Invocation& call) -> std::expected<EngineerCall, Json> {
            auto request = ZV_TRY(request_arg<Read>(call));
            auto reach = ZV_TRY(engineer_reach(services, call));
            engineer::EngineerScope scope = request.scope;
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
    auto value = core::parse_strict(text);
    if (!value) return std::unexpected(EngineerErrorCode::storage_unavailable);
    return std::move(*value);
}

using ConnectionStateAnswer = std::expected<engineer::McpConnectionState, EngineerErrorCode>;

EngineerCommandAnswer engineer_state_answer(const ConnectionStateAnswer& state) {
    if (!state) return std::unexpected(state.error());
    return engineer_json_answer(engineer::write_mcp_connection_state(*state));
}

core::async::Task<EngineerCommandAnswer> engineer_ready(EngineerCommandAnswer answer) { co_return answer; }

core::async::Task<EngineerCommandAnswer> engineer_started_answer(
    core::async::Task<std::expected<engineer::McpAuthorizationStarted, EngineerErrorCode>> start) {
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(started.error());
    co_return engineer_json_answer(engineer::write_mcp_authorization_started(*started));
}

core::async::Task<EngineerCommandAnswer> engineer_finished_answer(
    core::async::Task<ConnectionStateAnswer> finish) {
    co_return engineer_state_answer(co_await std::move(finish));
}

void start_connection(Services& services, Invocation&& inv) {
    engineer_command<engineer::deserialize_scoped_request>(
        services, std::move(inv), 30s,
        [](AdmittedEngineerScope admitted, const engineer::ScopedRequest&,
           const engineer::RemoteGrantSettings& settings) {
            return engineer_started_answer(engineer::start_engineer_mcp_connection(admitted.host.vaults, admitted.scope,
                                                                          admitted.adoption, settings.blocking));
        });
}

void finish_connection(Services& services, Invocation&& inv) {
    engineer_command<engineer::read_mcp_authorization_finish>(
        services, std::move(inv), 120s,
        [](AdmittedEngineerScope admitted, const engineer::McpAuthorizationFinish& request,
           const engineer::RemoteGrantSettings& settings) {
            return engineer_finished_answer(engineer::finish_engineer_mcp_connection(
                admitted.host.vaults, admitted.scope, admitted.adoption, request.operation_id,
                engineer::McpSessionClient{.blocking = settings.blocking, .client_version = settings.client_version}));
        });
}

core::async::Task<EngineerCommandAnswer> engineer_null_answer(
    core::async::Task<std::expected<void, EngineerErrorCode>> done) {
    auto finished = co_await std::move(done);
    if (!finished) co_return std::unexpected(finished.error());
    co_return Json(nullptr);
}

// A command of the scope alone whose body takes the vaults, the admitted
// scope, its adoption's flag and the settings; `answer` writes its result.
template <class Operation, class Answer>
void scoped_connection_command(Services& services, Invocation&& inv, std::chrono::seconds admission,
                               Operation operation, Answer answer) {
    engineer_command<engineer::deserialize_scoped_request>(
        services, std::move(inv), admission,
        [operation, answer](AdmittedEngineerScope admitted, const engineer::ScopedRequest&,
                            const engineer::RemoteGrantSettings& settings) {
            return answer(operation(admitted.host.vaults, admitted.scope, admitted.adoption, settings));
        });
}

void resume_connection(Services& services, Invocation&& inv) {
    scoped_connection_command(services, std::move(inv), 30s, engineer::resume_engineer_mcp_connection,
                              engineer_finished_answer);
}

void disconnect_connection(Services& services, Invocation&& inv) {
    scoped_connection_command(services, std::move(inv), 5s, engineer::disconnect_engineer_mcp_connection,
                              engineer_null_answer);
}

void cancel_connection(Services& services, Invocation&& inv) {
    engineer_command<engineer::read_mcp_authorization_finish>(
        services, std::move(inv), 5s,
        [](AdmittedEngineerScope admitted, const engineer::McpAuthorizationFinish& request,
           const engineer::RemoteGrantSettings&) {
            auto cancelled =
                engineer::cancel_engineer_mcp_connection(*admitted.host.vaults, admitted.scope, request.operation_id);
            return engineer_ready(cancelled ? EngineerCommandAnswer(Json(nullptr))
                                            : EngineerCommandAnswer(std::unexpected(cancelled.error())));
        });
}

void get_connection(Services& services, Invocation&& inv) {
    engineer_command<engineer::deserialize_scoped_request>(
        services, std::move(inv), 5s,
        [](AdmittedEngineerScope admitted, const engineer::ScopedRequest&, const engineer::RemoteGrantSettings&) {
            return engineer_ready(
                engineer_state_answer(engineer::get_engineer_mcp_connection(*admitted.host.vaults, admitted.scope)));
        });
}

constexpr std::string_view kScopedArgs = "request: {scope: EngineerScope}";
constexpr std::string_view kFinishArgs = "request: {scope: EngineerScope, operationId: string}";
constexpr std::string_view kStateAnswer =
    "{phase: \"disconnected\" | \"preparing\" | \"awaitingAuthorization\" | \"connecting\" | \"connected\" | "
    "\"refreshing\" | \"closing\" | \"failed\", operationId: string | null, reason: string | null}";
constexpr std::string_view kFinishAnswer =
    "{phase, operationId, reason} (a refusal in the browser is phase \"failed\", reason \"accessDenied\"); "
    "rejects with an engineer code: \"invalidRequest\", \"conflict\", \"scopeChanged\", \"deadline\", "
    "\"cancelled\", \"runtimeUnresolved\", ...";

}  // namespace

std::shared_ptr<EngineerServices> start_engineer_services(const std::filesystem::path& data_folder,
                                                          std::shared_ptr<sync::SyncService> sync,
                                                          core::async::Executor executor,
                                                          core::async::Executor blocking) {
    const BackendSettings backend = backend_settings();
    auto engineer = std::make_shared<EngineerServices>();
    engineer->settings.server = engineer_server(backend);
    engineer->settings.refresh_token_prefix = std::string(engineer::kRefreshTokenPrefix);
    engineer->settings.blocking = std::move(blocking);
    engineer->settings.client_version = std::string(build::kVersion);
    if (!sync) {
        // Without the account there is no scope to serve.
        engineer->host = EngineerErrorCode::storage_unavailable;
        return engineer;
    }
    auto vaults = std::make_shared<engineer::McpVaultHost>();
    *vaults->base_folder.lock() = data_folder;
    vaults->current_epoch = sync::read_account_epoch(sync);
    vaults->account_token = [sync] { return read_account_token(sync); };
    vaults->server = engineer->settings.server;
    vaults->refresh_token_prefix = engineer->settings.refresh_token_prefix;
    vaults->executor = std::move(executor);
    engineer->host = engineer::EngineerHost{.state = std::make_shared<engineer::EngineerHostShared>(),
                                            .vaults = std::move(vaults)};
    return engineer;
}

std::expected<engineer::EngineerConnection, Json> engineer_connection(const Services& services,
                                                                      const Invocation& call) {
    const auto held = ZV_TRY(held_arg(services.engineer, call, "engineer"));
    auto connection = engineer::current_engineer_connection(held->host, held->settings);
    if (!connection) return engineer::EngineerConnection{};
    return std::move(*connection);
}

std::vector<CommandRow> engineer_command_rows() {
    return needing(kNeedsEngineer, {
        {"start_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, start_connection,
         {.summary = "Prepares the authorisation of the account's connection to the remote engineer server and "
                     "hands out the URL the browser opens; the finish then waits for the browser's answer.",
          .args = kScopedArgs,
          .answer = "{operationId, authorizationUrl}; rejects with an engineer code: \"permissionDenied\", "
                    "\"scopeChanged\", \"invalidRequest\", \"conflict\", \"deadline\", \"cancelled\", "
                    "\"runtimeUnresolved\", \"storageUnavailable\", ..."}},
        {"finish_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, finish_connection,
         {.summary = "Waits for the browser's answer to the authorisation the start prepared, redeems it, opens "
                     "the first session and seals the grant on this computer.",
          .args = kFinishArgs,
          .answer = kFinishAnswer}},
        {"cancel_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, cancel_connection,
         {.summary = "Abandons the authorisation (or the connection) the operation id started: the scope's vault "
                     "is closed and its session ended.",
          .args = kFinishArgs,
          .answer = "null; rejects with an engineer code: \"conflict\", \"invalidRequest\", \"scopeChanged\", ..."}},
        {"resume_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, resume_connection,
         {.summary = "Reconnects the account to the remote engineer server from the grant sealed on this computer, "
                     "refreshing it when it is about to expire; without a stored grant the state is "
                     "\"disconnected\".",
          .args = kScopedArgs,
          .answer = "{phase, operationId, reason}; rejects with an engineer code: \"conflict\" (an authorisation "
                    "is pending or another operation holds the connection), \"scopeChanged\", \"deadline\", "
                    "\"cancelled\", \"permissionDenied\", \"runtimeUnresolved\", \"storageUnavailable\", ..."}},
        {"disconnect_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, disconnect_connection,
         {.summary = "Ends the account's connection to the remote engineer server: stops its calls, ends the "
                     "session, asks the server to revoke the refresh token (best effort) and deletes the grant "
                     "sealed on this computer.",
          .args = kScopedArgs,
          .answer = "null; rejects with an engineer code: \"scopeChanged\", \"deadline\", "
                    "\"storageUnavailable\", \"permissionDenied\", ..."}},
        {"get_engineer_mcp_connection", kEngineerOwner, ExecutionClass::task, get_connection,
         {.summary = "The state of the account's connection to the remote engineer server; opens nothing.",
          .args = kScopedArgs,
          .answer = kStateAnswer}},
    });
}

}  // namespace zv::app
