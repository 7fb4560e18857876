/*
 * Answers the command that lists monitors by joining three sources: the scene document, the shared
 * desktop connection and the shell's monitor names. The row table binds the command to a handler
 * that spawns a task; the task checks the calling window, then awaits the gathering work on the
 * blocking pool. Failures travel back as short JSON strings.
 */
#include "overlays/delivery/display_commands.hpp"

#include "core/main_window.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "overlays/delivery/desktop_connection.hpp"
#include "readout/scene/scene_repository.hpp"

#include <array>
#include <variant>

namespace zv::overlays {

namespace {

using core::Json;
using ipc::Invocation;
using ipc::Reply;

constexpr ipc::CommandOwner kOverlayWindowOwner = ipc::CommandOwner::overlays;

using OverlayTask = core::async::Task<Reply>;

std::expected<std::monostate, Json> no_overlay_arguments(const Invocation&) { return std::monostate{}; }

// The scene document, the monitors and the displays, on the blocking pool;
// the monitors' names are the calling shell's. The call outlives the wait.
core::async::Task<std::expected<Json, DisplayListError>> displays_on_pool(OverlayServices& services,
                                                                          const Invocation& call) {
    return core::async::run_blocking(
        core::async::Runtime::shared().blocking_executor(),
        [&services, &call]() -> std::expected<Json, DisplayListError> {
            // An exception from the lookups or the building ends as the same `unavailable` that a
            // missing desktop gives, instead of leaving the pool job.
            try {
                readout::SceneDocumentHandle scenes;
                // Scenes are optional here: without a repository or a snapshot the monitors are
                // still listed, each with an empty `simulators` array.
                if (auto repository = services.scenes.get()) {
                    if (auto snapshot = repository->scene_document_snapshot()) scenes = *snapshot;
                }
                const auto desktop = overlay_desktop();
                FriendlyNames names;
                // Without a front end or its lookup, `names` stays an empty function, which the
                // enumeration tests before calling; the names are then null.
                if (const auto front_end = services.front_end.get(); front_end && front_end->monitor_names) {
                    names = front_end->monitor_names(call);
                }
                const auto monitors = ZV_TRY(enumerate_overlay_displays(desktop.get(), names));
                return build_overlay_displays(monitors, scenes.get());
            } catch (...) {
                return std::unexpected(DisplayListError::unavailable);
            }
        });
}

void displays_command(OverlayServices& services, Invocation&& inv) {
    ipc::spawn_command_task(std::move(inv), no_overlay_arguments, [&services](std::monostate, Invocation& call) -> OverlayTask {
        // Checked before the pool is used, so a refused call causes no desktop query.
        if (call.window_label != core::kMainWindowLabel) co_return std::unexpected(Json("permissionDenied"));
        auto displays = co_await displays_on_pool(services, call);
        if (!displays) co_return std::unexpected(display_list_error_value(displays.error()));
        co_return std::move(*displays);
    });
}

}  // namespace

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_display_command_rows() {
    // Static, because the returned span only points at the rows and does not own them.
    static const std::array<ipc::CommandRowOf<OverlayServices>, 1> rows = {{
        {"get_overlay_displays", kOverlayWindowOwner, ipc::ExecutionClass::task, displays_command,
         {.summary = "The monitors overlays may be placed on, primary first, with the simulators whose scenes are "
                     "bound to each.",
          .answer = "[{id, name, width, height, scale, primary, simulators}]; rejects with \"unavailable\" or "
                    "\"permissionDenied\""}},
    }};
    return rows;
}

}  // namespace zv::overlays
