/*
 * Binds the overlay commands' names to handlers that fetch what a call needs and pass it to the
 * functions doing the work. In-place handlers take the service as a raw pointer for the length of
 * one call, with a shared pointer beside it holding it alive. Task handlers first read the scene
 * store and any arguments, then return a coroutine that owns its inputs. The table at the end is
 * the single export, and it pairs each handler with its execution class and its help text.
 */
#include "overlays/controller/overlay_commands.hpp"

#include "core/try.hpp"
#include "overlays/controller/host.hpp"

#include <array>
#include <variant>

namespace zv::overlays {

namespace {

using core::Json;
using core::async::Task;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

constexpr ipc::CommandOwner kOverlayOwner = ipc::CommandOwner::overlays;

// Stands in as the argument reader for commands that take none; it cannot fail, so the body is
// always reached.
std::expected<std::monostate, Json> overlay_no_args(const Invocation&) { return std::monostate{}; }

// The service as the command finds it: none while the overlays do not run.
OverlayService* overlay_service(const OverlayServices& services, std::shared_ptr<OverlayService>& held) {
    // The returned raw pointer is valid only as long as the caller keeps `held`; declaring `held`
    // in a narrower scope than the pointer's use would leave it dangling if the service were
    // dropped meanwhile.
    held = services.service.get();
    return held.get();
}

template <class Body>
void overlay_in_place(const OverlayServices& services, Invocation&& inv, Body body) {
    // The handler refers to `services` and to `body`, a parameter of this function, so it depends
    // on being called before answer_in_place returns. It could not be handed to a task as it is.
    ipc::answer_in_place(std::move(inv), overlay_no_args, [&services, &body](std::monostate, Invocation& call) -> Reply {
        std::shared_ptr<OverlayService> held;
        return body(overlay_service(services, held), call);
    });
}

void arm_overlays_command(OverlayServices& services, Invocation&& inv) {
    // Does not go through overlay_in_place because arming also needs the scene store, whose
    // document says whether the overlays are enabled. The store is fetched as if it were an
    // argument, so a failure to get it rejects the call before the body runs.
    ipc::answer_in_place(
        std::move(inv), [&services](const Invocation& call) { return ipc::held_arg(services.scenes, call, "scenes"); },
        [&services](std::shared_ptr<readout::SceneRepository>& scenes, Invocation& call) -> Reply {
            std::shared_ptr<OverlayService> held;
            return arm_divuved_overlays(*scenes, overlay_service(services, held), call.window_label);
        });
}

void hide_overlays_command(OverlayServices& services, Invocation&& inv) {
    overlay_in_place(services, std::move(inv), [](OverlayService* service, Invocation& call) {
        return hide_divuved_overlays(service, call.window_label);
    });
}

void reset_perf_command(OverlayServices& services, Invocation&& inv) {
    overlay_in_place(services, std::move(inv), [](OverlayService* service, Invocation& call) {
        return reset_overlay_perf(service, call.window_label);
    });
}

void runtime_status_command(OverlayServices& services, Invocation&& inv) {
    overlay_in_place(services, std::move(inv), [](OverlayService* service, Invocation& call) {
        // Taken on each call, since it stamps the default status that is reported while no service
        // runs.
        const std::uint64_t now_ms = unix_time_ms(std::chrono::system_clock::now());
        return get_overlay_runtime_status(service, call.window_label, now_ms);
    });
}

// The scene store, then the command's own arguments; either missing fails
// the call before the body runs.
template <auto Read>
void scene_change_command(OverlayServices& services, Invocation&& inv) {
    struct Args {
        std::shared_ptr<readout::SceneRepository> scenes;
        SceneChange change;
    };
    // Both lambdas keep a reference to `services`, so that object has to outlive the calls spawned
    // here.
    ipc::spawn_command_task(
        std::move(inv),
        [&services](const Invocation& call) -> std::expected<Args, Json> {
            // The command's arguments are read first, so a call with a bad argument and no store
            // is rejected for the argument.
            auto change = ZV_TRY(Read(call));
            auto scenes = ZV_TRY(ipc::held_arg(services.scenes, call, "scenes"));
            return Args{std::move(scenes), std::move(change)};
        },
        [&services](Args args, Invocation& call) -> Task<Reply> {
            // The service is looked up when the body runs, not when the arguments are read. The
            // coroutine takes its shared pointer and the window label by value, so neither depends
            // on this lambda once it has returned.
            return change_overlay_scenes(std::move(args.scenes), services.service.get(), call.window_label,
                                         std::move(args.change));
        });
}

// `Read` is a template argument, so the two store reads with this signature share one handler, and
// each instance is still a plain function the table can name.
template <Task<Reply> (*Read)(std::shared_ptr<readout::SceneRepository>, std::string)>
void scene_read_command(OverlayServices& services, Invocation&& inv) {
    ipc::spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return ipc::held_arg(services.scenes, call, "scenes"); },
        [](std::shared_ptr<readout::SceneRepository> scenes, Invocation& call) -> Task<Reply> {
            return Read(std::move(scenes), call.window_label);
        });
}

}  // namespace

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_command_rows() {
    // Static, because the returned span only points at the rows. The execution class has to agree
    // with the handler: in_place rows answer through answer_in_place, task rows through
    // spawn_command_task. The size is written out, so a ninth row needs it raised, and a removed
    // row needs it lowered or an empty one is left at the end. The limit of 40 in a summary below
    // is plain text and does not follow kMaxSceneActions.
    static const std::array<ipc::CommandRowOf<OverlayServices>, 8> rows = {{
        {"arm_divuved_overlays", kOverlayOwner, ExecutionClass::in_place, arm_overlays_command,
         {.summary = "Arms the in-game overlays: they are shown over the simulator whenever they can be.",
          .answer = "null; rejects with \"permissionDenied\", \"unavailable\", \"configurationDisabled\" or "
                    "\"unsupportedPlatform\""}},
        {"hide_divuved_overlays", kOverlayOwner, ExecutionClass::in_place, hide_overlays_command,
         {.summary = "Hides the in-game overlays until they are armed again.",
          .answer = "null; rejects with \"permissionDenied\""}},
        {"get_overlay_runtime_status", kOverlayOwner, ExecutionClass::in_place, runtime_status_command,
         {.summary = "What the in-game overlays are doing, as the event divuved-overlay-status reports it.",
          .answer = "{armed, state, sim, windowMode, sessionKind, sceneId, updatedAtMs, perf}; rejects with "
                    "\"permissionDenied\""}},
        {"reset_overlay_perf", kOverlayOwner, ExecutionClass::in_place, reset_perf_command,
         {.summary = "Zeroes the overlays' performance counters.", .answer = "null; rejects with \"permissionDenied\""}},
        {"get_overlay_scenes", kOverlayOwner, ExecutionClass::task, scene_read_command<get_overlay_scenes>,
         {.summary = "The overlay scene document.",
          .answer = "{schemaVersion, revision, enabled, scenes}; rejects with \"permissionDenied\" or {store}"}},
        {"change_overlay_scene", kOverlayOwner, ExecutionClass::task, scene_change_command<read_scene_change>,
         {.summary = "Applies one scene action against the expected revision; switching the overlays on or off "
                     "arms or hides them.",
          .args = "expectedRevision: u64, action: SceneAction",
          .answer = "the new scene document; rejects with \"permissionDenied\" or {store}",
          .events = "divuved-overlay-scenes-changed"}},
        {"change_overlay_scenes", kOverlayOwner, ExecutionClass::task, scene_change_command<read_scene_changes>,
         {.summary = "Applies 1 to 40 scene actions together against the expected revision, all or none; "
                     "switching the overlays on or off arms or hides them.",
          .args = "expectedRevision: u64, actions: SceneAction[]",
          .answer = "the new scene document; rejects with \"permissionDenied\" or {store}",
          .events = "divuved-overlay-scenes-changed"}},
        {"get_overlay_scenes_notice", kOverlayOwner, ExecutionClass::task, scene_read_command<get_overlay_scenes_notice>,
         {.summary = "What the scene store recorded when it was loaded, or null.",
          .answer = "null | {kind, ...}; rejects with \"permissionDenied\" or {store}"}},
    }};
    return rows;
}

}  // namespace zv::overlays
