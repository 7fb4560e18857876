#include "app/system_commands.hpp"

#include "app/services.hpp"
#include "core/try.hpp"
#include "app/build_settings.hpp"
#include "app/quit_gate.hpp"
#include "app/state_command.hpp"
#include "app/tray.hpp"
#include "commands/system/system.hpp"
#include "commands/updates/update_restart.hpp"
#include "commands/updates/update_staging.hpp"
#include "core/async_channel.hpp"
#include "core/log_fmt.hpp"
#include "platform/updater.hpp"
#include "sync/service.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zv::app {

namespace {

using commands::CommandReply;
using core::log::logger;

constexpr CommandOwner kSystemCommandOwner = CommandOwner::app_services;
constexpr CommandOwner kUpdaterCommandOwner = CommandOwner::desktop;

// ---- telemetry folders and the browser ------------------------------------------

const commands::ExternalUrlPolicy& build_url_policy() {
    static const commands::ExternalUrlPolicy policy =
        commands::build_external_url_policy(build::kMakerDomain, build::kIssuePage);
    return policy;
}

void open_external_url(Services&, Invocation&& inv) {
    answer_in_place(std::move(inv), typed_arg<std::string>("url"), [](std::string& url, Invocation&) -> Reply {
        return to_reply(commands::open_external_url(url, build_url_policy()));
    });
}

// ---- start at log-on, tray language, folder picker ------------------------------

void set_autostart_enabled(Services&, Invocation&& inv) {
    answer_in_place(std::move(inv), typed_arg<bool>("enabled"), [](bool& enabled, Invocation& call) -> Reply {
        if (auto done = call.app->set_autostart_enabled(enabled); !done) return std::unexpected(Json(done.error()));
        return Json(nullptr);
    });
}

core::async::Task<CommandReply> store_tray_language(shell::Shell& app, Services& services,
                                                    std::shared_ptr<TrayLanguage> language, std::string lang) {
    *language->code.lock() = lang;
    co_await tray_menu_refresh(app, services);
    logger<"commands::system">()->info("Tray language set to {}", lang);
    co_return std::string(commands::kNullReply);
}

void set_tray_language(Services& services, Invocation&& inv) {
    shell::Shell& app = *inv.app;
    file_command(
        services, std::move(inv),
        [&app, &services](AppState& s, std::string lang) {
            return store_tray_language(app, services, s.tray_language, std::move(lang));
        },
        arg("lang"));
}

// Closes the answer's channel when the picker drops its callback unanswered.
class FolderAnswer {
public:
    using Channel = core::async::Oneshot<std::optional<std::filesystem::path>>;
    explicit FolderAnswer(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    FolderAnswer(const FolderAnswer&) = delete;
    FolderAnswer& operator=(const FolderAnswer&) = delete;
    ~FolderAnswer() {
        // Closing would drop an answer not yet received: only an unanswered picker closes.
        if (!answered_) channel_->close();
    }
    void send(std::optional<std::filesystem::path> folder) {
        answered_ = true;
        channel_->send(std::move(folder));
    }

private:
    std::shared_ptr<Channel> channel_;
    bool answered_ = false;
};

core::async::Task<Reply> pick_folder_reply(shell::Shell* app) {
    auto channel = std::make_shared<FolderAnswer::Channel>(co_await asio::this_coro::executor);
    auto answer = std::make_shared<FolderAnswer>(channel);
    app->pick_folder([answer](std::optional<std::filesystem::path> folder) { answer->send(std::move(folder)); });
    answer.reset();
    auto folder = co_await channel->receive();
    if (!folder) co_return std::unexpected(Json("Dialog error: the folder picker closed without an answer"));
    if (!*folder) co_return Json(nullptr);
    co_return Json((*folder)->string());
}

void select_directory(Services&, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<std::monostate, Json> { return std::monostate{}; },
        [](std::monostate, Invocation& call) { return pick_folder_reply(call.app); });
}

// ---- restart into a staged update ----------------------------------------------------

commands::RestartServices restart_services(shell::Shell* app, const Services& services) {
    const auto state = services.commands.app.get();
    return commands::RestartServices{
        .staging = services.commands.updater_staging.get(),
        .updater = state ? state->updater : nullptr,
        .activity = state ? state->activity : nullptr,
        .sync = state ? state->sync : nullptr,
        .clock = std::make_shared<core::SystemClock>(),
        .executor = core::async::Runtime::shared().executor(),
        .blocking = core::async::Runtime::shared().blocking_executor(),
        .emit = [app](std::string_view event, const Json& payload) { app->emit(event, payload); },
        .results_unsaved = [&services] { return !settle_live_before_exit(services); },
        .show_unsaved_results = [app, &services] { unsaved_results_dialog(*app, services, true); },
        .install =
            [app](std::span<const std::uint8_t> bytes) {
                return platform::install_and_restart(bytes, app->args());
            },
        .restart_shell = [app] { app->restart(); },
    };
}

core::async::Task<Reply> restart_app_reply(shell::Shell* app, const Services& services) {
    co_await commands::restart_to_install(restart_services(app, services), std::nullopt);
    co_return Json(nullptr);
}

void restart_app(Services& services, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<std::monostate, Json> { return std::monostate{}; },
        [&services](std::monostate, Invocation& call) { return restart_app_reply(call.app, services); });
}

}  // namespace

std::vector<CommandRow> system_command_rows() {
    return {
        {"open_external_url", kSystemCommandOwner, ExecutionClass::in_place, open_external_url,
         {.summary = "Opens a permitted https page in the browser.",
          .args = "url: string",
          .answer = "null; rejects with an error text"}},
        {"set_autostart_enabled", kSystemCommandOwner, ExecutionClass::in_place, set_autostart_enabled,
         {.summary = "Switches start at log-on (minimised) on or off.",
          .args = "enabled: bool",
          .answer = "null; rejects with the facility's error text"}},
        {"set_tray_language", kSystemCommandOwner, ExecutionClass::task, set_tray_language,
         {.summary = "Sets the language of the tray's texts for this run.", .args = "lang: string"}, kNeedsAppState},
        {"select_directory", kSystemCommandOwner, ExecutionClass::task, select_directory,
         {.summary = "Lets the user pick a folder.",
          .answer = "string | null (cancelled); rejects with \"Dialog error: …\""}},
        {"restart_app", kUpdaterCommandOwner, ExecutionClass::task, restart_app,
         {.summary = "Restarts into the verified staged update once cloud sync and file processing allow it; "
                     "outcomes are events.",
          .answer = "null (never rejects)",
          .events = "app:update-restart-failed, app:update-restart-blocked-by-sync, "
                    "app:update-restart-blocked-by-divuved, app:update-ready"}},
    };
}

}  // namespace zv::app
