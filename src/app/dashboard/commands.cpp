#include "app/dashboard/commands.hpp"

#include "app/services.hpp"
#include "app/command.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

namespace zv::app::dashboard {

namespace {

std::string uuid_hex(const core::Uuid& id) {
    std::string text = id.to_string();
    std::erase(text, '-');
    return text;
}

}  // namespace

std::expected<void, std::string> require_main_window(std::string_view window_label) {
    if (window_label != shell::kMainWindowLabel) return std::unexpected(std::string("forbidden"));
    return {};
}

std::string new_dashboard_credential() { return uuid_hex(core::new_uuid_v4()) + uuid_hex(core::new_uuid_v4()); }

std::expected<core::Json, std::string> pair_dashboard(DashboardService& service) {
    auto guard = service.state_lock.lock();
    if (guard.poisoned()) return std::unexpected(std::string("unavailable"));
    DashboardState& state = service.state;
    if (!state.config.enabled) return std::unexpected(std::string("disabled"));
    if (!service.trust) return std::unexpected(std::string(kTrustUnavailable));
    const DashboardTrustSettings& trust = *service.trust;
    // Checked before anything changes: a refused pairing must not have replaced
    // the credential that a paired dashboard still uses, with the new one told
    // to nobody.
    const std::string& discovery_path = trust.discovery_path.native();
    if (!core::is_valid_utf8(discovery_path)) return std::unexpected(std::string("invalidLocalPath"));

    // The trust file first: until it holds the new credential, the old one stays in force.
    std::string credential = new_dashboard_credential();
    ZV_TRY(write_dashboard_trust(trust, credential));
    if (state.pairing_counter < std::numeric_limits<std::uint64_t>::max()) ++state.pairing_counter;
    state.credential = credential;
    state.connected_clients = std::make_shared<std::atomic<std::uint64_t>>(0);
    state.credential_generation = state.pairing_counter;

    core::Json pairing = core::Json::object();
    pairing["schemaVersion"] = std::uint32_t{2};
    pairing["host"] = kLoopbackHost;
    pairing["port"] = service.port;
    pairing["credential"] = std::move(credential);
    pairing["instanceId"] = service.instance_id;
    pairing["installationId"] = trust.installation_id;
    pairing["discoveryPath"] = discovery_path;
    pairing["divuvedExecutable"] = core::to_utf8_lossy(service.capture_executable);
    return pairing;
}

std::expected<core::Json, std::string> get_dashboard_config(DashboardService& service) {
    DashboardConfig config;
    {
        auto guard = service.state_lock.lock();
        if (guard.poisoned()) return std::unexpected(std::string("unavailable"));
        config = service.state.config;
    }
    return dashboard_config_value(config);
}

}  // namespace zv::app::dashboard

namespace zv::app {

namespace {

constexpr CommandOwner kDashboardCommandOwner = CommandOwner::desktop;

Reply dashboard_refusal(std::string code) { return std::unexpected(Json(std::move(code))); }

// The main-window check, then the service lookup, then the command's work.
Reply on_dashboard(const Services& services, const Invocation& call,
                   std::expected<Json, std::string> (*work)(dashboard::DashboardService&)) {
    if (auto main = dashboard::require_main_window(call.window_label); !main) return dashboard_refusal(main.error());
    auto service = dashboard::dashboard_state(services);
    if (!service) return dashboard_refusal(std::move(service.error()));
    auto answer = work(**service);
    if (!answer) return dashboard_refusal(std::move(answer.error()));
    return std::move(*answer);
}

// The switch, status, revocation and opening of the dashboard are not part
// of this release: after the main-window check they answer that the
// dashboard is unavailable.
Reply dashboard_switched_off(const Invocation& call) {
    if (auto main = dashboard::require_main_window(call.window_label); !main) return dashboard_refusal(main.error());
    return dashboard_refusal("unavailable");
}

std::expected<std::monostate, Json> no_dashboard_arguments(const Invocation&) { return std::monostate{}; }

// `request` of the switch: exactly "enabled" and "revision", decoded before any refusal.
std::expected<std::monostate, Json> dashboard_enable_request(const Invocation& inv) {
    static constexpr std::string_view kFields[] = {"enabled", "revision"};
    const auto it = inv.args.find("request");
    if (it == inv.args.end()) return std::unexpected(invalid_argument(inv.command, "request", "missing required key"));
    auto record = core::Record::read(*it, core::RecordShape{.name = "DashboardEnableRequest", .fields = kFields});
    if (!record) return std::unexpected(invalid_argument(inv.command, "request", record.error().message));
    auto enabled = record->get<bool>("enabled");
    if (!enabled) return std::unexpected(invalid_argument(inv.command, "request", enabled.error().message));
    auto revision = record->get<std::uint64_t>("revision");
    if (!revision) return std::unexpected(invalid_argument(inv.command, "request", revision.error().message));
    return std::monostate{};
}

void pair_dashboard(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_dashboard_arguments,
                       [&services](std::monostate, Invocation& call) -> core::async::Task<Reply> {
                           co_return on_dashboard(services, call, dashboard::pair_dashboard);
                       });
}

void get_dashboard_config(Services& services, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_dashboard_arguments,
                       [&services](std::monostate, Invocation& call) -> core::async::Task<Reply> {
                           co_return on_dashboard(services, call, dashboard::get_dashboard_config);
                       });
}

void dashboard_switched_off_command(Services&, Invocation&& inv) {
    spawn_command_task(std::move(inv), no_dashboard_arguments, [](std::monostate, Invocation& call) -> core::async::Task<Reply> {
        co_return dashboard_switched_off(call);
    });
}

void set_dashboard_enabled(Services&, Invocation&& inv) {
    spawn_command_task(std::move(inv), dashboard_enable_request,
                       [](std::monostate, Invocation& call) -> core::async::Task<Reply> {
                           co_return dashboard_switched_off(call);
                       });
}

}  // namespace

std::vector<CommandRow> dashboard_command_rows() {
    return {
        {"get_dashboard_config", kDashboardCommandOwner, ExecutionClass::task, get_dashboard_config,
         {.summary = "The dashboard integration's configuration; no dashboard service runs in this build.",
          .answer = "{schemaVersion, enabled, revision}; rejects with \"permissionDenied\" for a window other than "
                    "\"main\", otherwise \"unavailable\""}},
        {"pair_dashboard", kDashboardCommandOwner, ExecutionClass::task, pair_dashboard,
         {.summary = "Pairs a dashboard application with a new credential; no dashboard service runs in this build.",
          .answer = "{schemaVersion, host, port, credential, instanceId, installationId, discoveryPath, "
                    "divuvedExecutable}; rejects with \"permissionDenied\" for a window other than \"main\", "
                    "otherwise \"unavailable\""}},
        {"get_dashboard_status", kDashboardCommandOwner, ExecutionClass::task, dashboard_switched_off_command,
         {.summary = "The dashboard service's status; not part of this build.",
          .answer = "rejects with \"permissionDenied\" for a window other than \"main\", otherwise \"unavailable\""}},
        {"open_dashboard", kDashboardCommandOwner, ExecutionClass::task, dashboard_switched_off_command,
         {.summary = "Opens the dashboard; not part of this build.",
          .answer = "rejects with \"permissionDenied\" for a window other than \"main\", otherwise \"unavailable\""}},
        {"revoke_dashboard", kDashboardCommandOwner, ExecutionClass::task, dashboard_switched_off_command,
         {.summary = "Revokes the dashboard pairing; not part of this build.",
          .answer = "rejects with \"permissionDenied\" for a window other than \"main\", otherwise \"unavailable\""}},
        {"set_dashboard_enabled", kDashboardCommandOwner, ExecutionClass::task, set_dashboard_enabled,
         {.summary = "Switches the dashboard service on or off; not part of this build (the request is still "
                     "checked).",
          .args = "request: DashboardEnableRequest",
          .answer = "rejects with an argument error for a bad request, \"permissionDenied\" for a window other than "
                    "\"main\", otherwise \"unavailable\""}},
    };
}

}  // namespace zv::app
