/*
 * Turns the overlay IPC commands into calls on the overlay service and the scene store. Arming,
 * hiding, the status and the counter reset are answered in place, while commands that read or
 * change the scene document run as tasks. The handlers look up what they need in Services at call
 * time, so they follow whatever is running at that moment. Each task receives its own share of the
 * store, and overlay_command_rows ties the handlers to their command names.
 */
#include "app/overlay_commands.hpp"

#include "app/command.hpp"
#include "app/services.hpp"
#include "core/try.hpp"
#include "overlays/controller/host.hpp"

#include <variant>

namespace zv::app {

namespace {

using core::async::Task;

constexpr CommandOwner kOverlayOwner = CommandOwner::overlays;

std::expected<std::monostate, Json> overlay_no_args(const Invocation&) { return std::monostate{}; }

// The service as the command finds it: none while the overlays do not run.
overlays::OverlayService* overlay_service(const Services& services, std::shared_ptr<overlays::OverlayService>& held) {
    // The share in held keeps the service alive while the caller uses the raw pointer, so held
    // must outlive that use. A null pointer is passed on to the body, not rejected here.
    held = services.overlay_service.get();
    return held.get();
}

template <class Body>
void overlay_in_place(const Services& services, Invocation&& inv, Body body) {
    // The handler refers to body by reference, and body lives in this stack frame, so the handler
    // has to be called before answer_in_place returns.
    answer_in_place(std::move(inv), overlay_no_args, [&services, &body](std::monostate, Invocation& call) -> Reply {
        std::shared_ptr<overlays::OverlayService> held;
        return body(overlay_service(services, held), call);
    });
}

void arm_divuved_overlays(Services& services, Invocation&& inv) {
    // Unlike the other in-place commands this one also needs the scene store, so it has its own
    // reader: a missing store rejects the call there, while a missing overlay service still
    // reaches arm_divuved_overlays as null.
    answer_in_place(
        std::move(inv),
        [&services](const Invocation& call) { return held_arg(services.overlay_scenes, call, "scenes"); },
        [&services](std::shared_ptr<readout::SceneRepository>& scenes, Invocation& call) -> Reply {
            std::shared_ptr<overlays::OverlayService> held;
            return overlays::arm_divuved_overlays(*scenes, overlay_service(services, held), call.window_label);
        });
}

void hide_divuved_overlays(Services& services, Invocation&& inv) {
    overlay_in_place(services, std::move(inv), [](overlays::OverlayService* service, Invocation& call) {
        return overlays::hide_divuved_overlays(service, call.window_label);
    });
}

void reset_overlay_perf(Services& services, Invocation&& inv) {
    overlay_in_place(services, std::move(inv), [](overlays::OverlayService* service, Invocation& call) {
        return overlays::reset_overlay_perf(service, call.window_label);
    });
}

void get_overlay_runtime_status(Services& services, Invocation&& inv) {
    overlay_in_place(services, std::move(inv), [](overlays::OverlayService* service, Invocation& call) {
        // Read from system_clock, not steady_clock, since the value is a Unix time in
        // milliseconds.
        const std::uint64_t now_ms = overlays::unix_time_ms(std::chrono::system_clock::now());
        return overlays::get_overlay_runtime_status(service, call.window_label, now_ms);
    });
}

// The scene store, then the command's own arguments; either missing fails
// the call before the body runs.
template <auto Read>
void scene_change_command(Services& services, Invocation&& inv) {
    struct Args {
        std::shared_ptr<readout::SceneRepository> scenes;
        overlays::SceneChange change;
    };
    spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            // The arguments are decoded before the store is looked up, so a call that is wrong in
            // both ways is rejected for its arguments.
            auto change = ZV_TRY(Read(call));
            auto scenes = ZV_TRY(held_arg(services.overlay_scenes, call, "scenes"));
            return Args{std::move(scenes), std::move(change)};
        },
        [&services](Args args, Invocation& call) -> Task<Reply> {
            // The overlay service is looked up only when the body runs, not with the arguments,
            // and may be null by then. The body captures services by reference, so Services has to
            // outlive the commands still running.
            return overlays::change_overlay_scenes(std::move(args.scenes), services.overlay_service.get(),
                                                   call.window_label, std::move(args.change));
        });
}

// Read is a template argument rather than a captured value, so each instantiation is a plain
// function with the handler signature that a CommandRow takes.
template <Task<Reply> (*Read)(std::shared_ptr<readout::SceneRepository>, std::string)>
void scene_read_command(Services& services, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return held_arg(services.overlay_scenes, call, "scenes"); },
        [](std::shared_ptr<readout::SceneRepository> scenes, Invocation& call) -> Task<Reply> {
            return Read(std::move(scenes), call.window_label);
        });
}

}  // namespace

// The execution class of a row has to agree with how its handler answers: in_place with
// answer_in_place, task with spawn_command_task. The two change commands share one template and
// differ in their reader alone, read_scene_change for one action and read_scene_changes for a
// list.
std::vector<CommandRow> overlay_command_rows() {
    return {
        {"arm_divuved_overlays", kOverlayOwner, ExecutionClass::in_place, arm_divuved_overlays,
         {.summary = "Arms the in-game overlays: they are shown over the simulator whenever they can be.",
          .answer = "null; rejects with \"permissionDenied\", \"unavailable\", \"configurationDisabled\" or "
                    "\"unsupportedPlatform\""}},
        {"hide_divuved_overlays", kOverlayOwner, ExecutionClass::in_place, hide_divuved_overlays,
         {.summary = "Hides the in-game overlays until they are armed again.",
          .answer = "null; rejects with \"permissionDenied\""}},
        {"get_overlay_runtime_status", kOverlayOwner, ExecutionClass::in_place, get_overlay_runtime_status,
         {.summary = "What the in-game overlays are doing, as the event divuved-overlay-status reports it.",
          .answer = "{armed, state, sim, windowMode, sessionKind, sceneId, updatedAtMs, perf}; rejects with "
                    "\"permissionDenied\""}},
        {"reset_overlay_perf", kOverlayOwner, ExecutionClass::in_place, reset_overlay_perf,
         {.summary = "Zeroes the overlays' performance counters.", .answer = "null; rejects with \"permissionDenied\""}},
        {"get_overlay_scenes", kOverlayOwner, ExecutionClass::task,
         scene_read_command<overlays::get_overlay_scenes>,
         {.summary = "The overlay scene document.",
          .answer = "{schemaVersion, revision, enabled, scenes}; rejects with \"permissionDenied\" or {store}"}},
        {"change_overlay_scene", kOverlayOwner, ExecutionClass::task,
         scene_change_command<overlays::read_scene_change>,
         {.summary = "Applies one scene action against the expected revision; switching the overlays on or off "
                     "arms or hides them.",
          .args = "expectedRevision: u64, action: SceneAction",
          .answer = "the new scene document; rejects with \"permissionDenied\" or {store}",
          .events = "divuved-overlay-scenes-changed"}},
        {"change_overlay_scenes", kOverlayOwner, ExecutionClass::task,
         scene_change_command<overlays::read_scene_changes>,
         {.summary = "Applies 1 to 40 scene actions together against the expected revision, all or none; "
                     "switching the overlays on or off arms or hides them.",
          .args = "expectedRevision: u64, actions: SceneAction[]",
          .answer = "the new scene document; rejects with \"permissionDenied\" or {store}",
          .events = "divuved-overlay-scenes-changed"}},
        {"get_overlay_scenes_notice", kOverlayOwner, ExecutionClass::task,
         scene_read_command<overlays::get_overlay_scenes_notice>,
         {.summary = "What the scene store recorded when it was loaded, or null.",
          .answer = "null | {kind, ...}; rejects with \"permissionDenied\" or {store}"}},
    };
}

}  // namespace zv::app
