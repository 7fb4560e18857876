#include "app/ui_zoom_commands.hpp"

#include "app/services.hpp"
#include "app/startup_hook.hpp"
#include "app/state_command.hpp"
#include "core/atomic_file.hpp"
#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "os/file.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace zv::app {

namespace {

namespace fs = std::filesystem;

constexpr CommandOwner kTextSizeCommandOwner = CommandOwner::desktop;

const CommandNeed kUiZoomNeed{"UiZoomState", [](const Services& s) { return s.start.ui_zoom.held(); }};
const std::array kNeedsUiZoom{kUiZoomNeed};

Reply internal_error(std::string message) {
    return std::unexpected(ipc::command_error_rejection(core::make_command_error("INTERNAL_ERROR", std::move(message))));
}

core::async::Task<Reply> set_text_size(shell::Shell* app, std::shared_ptr<UiZoomState> state, double level) {
    const std::optional<double> factor = offered_zoom_factor(level);
    if (!factor) {
        Json context = Json::object();
        context["level"] = std::isfinite(level) ? Json(level) : Json(nullptr);
        co_return std::unexpected(ipc::command_error_rejection(
            core::make_command_error("INVALID_ARGUMENT", "Not an offered text size", std::move(context))));
    }
    auto window = app->window(shell::kMainWindowLabel);
    if (!window) co_return internal_error("No main window");
    if (auto applied = window->set_zoom(*factor); !applied) co_return internal_error(std::move(applied.error()));
    *state->factor.lock() = *factor;

    // The size stays applied for this run whatever becomes of the record.
    auto record = [path = state->record_path, factor = *factor]() -> std::expected<void, std::string> {
        if (!path) return std::unexpected(std::string("the zoom record has no folder"));
        return record_text_size(*path, factor);
    };
    if (auto recorded = co_await core::async::run_blocking(core::async::Runtime::shared().blocking_executor(),
                                                           std::move(record));
        !recorded) {
        core::log::logger<"ui_zoom">()->error("Could not record the text size: {}", recorded.error());
    }
    co_return Json(*factor);
}

void set_ui_zoom(Services& services, Invocation&& inv) {
    auto state = services.start.ui_zoom.get();
    spawn_command_task(std::move(inv), typed_arg<double>("level"),
                       [state = std::move(state)](double level, Invocation& call) -> core::async::Task<Reply> {
                           if (!state) co_return internal_error("The text size is not restored yet");
                           co_return co_await set_text_size(call.app, state, level);
                       });
}

void get_ui_zoom(Services& services, Invocation&& inv) {
    auto state = services.start.ui_zoom.get();
    spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<std::monostate, Json> { return std::monostate{}; },
        [state = std::move(state)](std::monostate, Invocation&) -> core::async::Task<Reply> {
            if (!state) co_return internal_error("The text size is not restored yet");
            co_return Json(*state->factor.lock());
        });
}

}  // namespace

std::expected<void, std::string> record_text_size(const fs::path& record, double factor) {
    const fs::path folder = record.parent_path();
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    if (auto made = os::create_folder(folder, core::kPrivateFolderMode); !made) return std::unexpected(made.error().message());
    const std::string text = Json{{"level", factor}}.dump();
    const auto bytes = std::as_bytes(std::span(text));
    return core::replace_file_atomic(
        record,
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        core::ReplaceOptions{.temp_prefix = kTextSizeTempPrefix});
}

std::vector<CommandRow> ui_zoom_command_rows() {
    return needing(kNeedsUiZoom,
                   {
                       {"get_ui_zoom", kTextSizeCommandOwner, ExecutionClass::task, get_ui_zoom,
                        {.summary = "The main window's text size as a page-zoom factor.", .answer = "number"}},
                       {"set_ui_zoom", kTextSizeCommandOwner, ExecutionClass::task, set_ui_zoom,
                        {.summary = "Applies one of the three offered text sizes to the main window and records "
                                    "it for the next start.",
                         .args = "level: number",
                         .answer = "number (the offered factor applied); rejects with a command error's JSON "
                                   "text: INVALID_ARGUMENT \"Not an offered text size\" {level}, INTERNAL_ERROR"}},
                   });
}

}  // namespace zv::app
