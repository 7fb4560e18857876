/*
 * Runs the placement-editing commands as tasks on the editor host and gathers what a placement
 * reads. Each command goes through run_editor_command, which decodes the arguments, collects the
 * editor's services and hands both, with the calling window's label, to a body that returns the
 * task. The services carry a factory rather than fixed inputs: every call of it asks
 * placement_services again, so the scene store, overlay service and simulator window are taken as
 * they stand then. The window observer, once made, is shared between calls.
 */
#include "app/overlay_editor_commands.hpp"

#include "app/overlay_window_commands.hpp"
#include "app/services.hpp"
#include "core/try.hpp"
#include "overlays/editor/editor_hotkey.hpp"

#include <mutex>

namespace zv::app {

namespace {

using core::async::Task;

constexpr CommandOwner kOverlayEditorOwner = CommandOwner::overlay_editor;

// One observer for every placement read, so that its log of decisions sees
// each change once; made when the desktop first answers.
std::shared_ptr<overlays::SimWindowObserver> placement_window_observer() {
    // The lock covers both the test and the creation, so two tasks that arrive together cannot
    // each make an observer and split the record of changes.
    static std::mutex mutex;
    static std::shared_ptr<overlays::SimWindowObserver> observer;
    std::lock_guard lock(mutex);
    if (observer) return observer;
    auto desktop = overlay_desktop();
    // An observer without a desktop serves this call only and is not stored; storing it would keep
    // later calls from finding the desktop once it answers.
    if (!desktop) return std::make_shared<overlays::SimWindowObserver>(nullptr);
    observer = std::make_shared<overlays::SimWindowObserver>(std::move(desktop));
    return observer;
}

// Without the overlay service nothing advances the counter.
std::shared_ptr<const std::atomic<std::uint64_t>> editor_overlay_state_counter(const Services& services) {
    if (auto service = services.overlay_service.get()) {
        // The returned pointer addresses the generation counter but shares ownership of the whole
        // flags object. The counter therefore stays readable even if the overlay service is
        // dropped while a placement still holds it.
        const auto& flags = service->controller().flags();
        return {flags, &flags->generation};
    }
    // A constant zero: a caller that compares an earlier reading with a later one sees 0 and 0,
    // hence no change. Being static, it is the same object on each call, and callers need no null
    // check.
    static const auto still = std::make_shared<const std::atomic<std::uint64_t>>(0);
    return still;
}

template <class Args>
struct EditorCommandCall {
    overlays::EditorCommandServices services;
    Args args;
};

struct EditorNoArgs {};
struct EditorBeginArgs {
    overlays::BeginRequest request;
    std::optional<overlays::EditorPresentation> presentation;
};

// Turns the missing-services case into a rejection that names the command and "host". The same
// answer covers a missing scene store, since editor_command_services reports both as an empty
// optional.
std::expected<overlays::EditorCommandServices, Json> editor_services_arg(const Services& services, const Invocation& call) {
    auto held = editor_command_services(services);
    if (!held) return std::unexpected(invalid_argument(call.command, "host", "state not managed"));
    return std::move(*held);
}

// Decodes the arguments, then runs `body` with the editor's services, them and the calling window.
template <class Args, class Decode, class Body>
void run_editor_command(Services& services, Invocation&& inv, Decode decode, Body body) {
    // decode and body are captured by value, since the task may run after this function has
    // returned; services is captured by reference and has to outlive it.
    spawn_command_task(
        std::move(inv),
        [&services, decode](const Invocation& call) -> std::expected<EditorCommandCall<Args>, Json> {
            // Decoding first means a malformed request is rejected for its arguments even while
            // the editor host is not there yet.
            Args args = ZV_TRY(decode(call));
            return EditorCommandCall<Args>{ZV_TRY(editor_services_arg(services, call)), std::move(args)};
        },
        [body](EditorCommandCall<Args> call, Invocation& inv) -> Task<Reply> {
            // Services and arguments are moved out of the call and body takes the label by value,
            // so its task need not refer to locals of this lambda, which are gone once it returns.
            return body(std::move(call.services), inv.window_label, std::move(call.args));
        });
}

std::expected<EditorNoArgs, Json> no_editor_args(const Invocation&) { return EditorNoArgs{}; }

void get_overlay_edit_state(Services& services, Invocation&& inv) {
    run_editor_command<EditorNoArgs>(services, std::move(inv), no_editor_args, [](auto s, std::string window, EditorNoArgs) {
        return overlays::get_overlay_edit_state(std::move(s), std::move(window));
    });
}

void begin_overlay_edit(Services& services, Invocation&& inv) {
    const auto decode = [](const Invocation& call) -> std::expected<EditorBeginArgs, Json> {
        EditorBeginArgs args;
        args.request = ZV_TRY(record_arg(call, "request", overlays::read_begin_request));
        // An absent key leaves presentation empty, whereas a key that is present, with null
        // included, goes through read_editor_presentation and can fail the call.
        if (call.args.contains("presentation"))
            args.presentation = ZV_TRY(record_arg(call, "presentation", overlays::read_editor_presentation));
        return args;
    };
    run_editor_command<EditorBeginArgs>(services, std::move(inv), decode, [](auto s, std::string window, EditorBeginArgs args) {
        return overlays::begin_overlay_edit(std::move(s), std::move(window), std::move(args.request),
                                            args.presentation);
    });
}

void update_overlay_edit(Services& services, Invocation&& inv) {
    const auto decode = [](const Invocation& call) { return record_arg(call, "request", overlays::read_update_request); };
    run_editor_command<overlays::UpdateRequest>(services, std::move(inv), decode,
                                            [](auto s, std::string window, overlays::UpdateRequest request) {
                                                return overlays::update_overlay_edit(std::move(s), std::move(window),
                                                                                     std::move(request));
                                            });
}

// Undo and commit take the same request, an edit id and the draft revision the caller expects, so
// they share this reader.
std::expected<overlays::RevisionRequest, Json> editor_revision_request(const Invocation& call) {
    return record_arg(call, "request", overlays::read_revision_request);
}

void undo_overlay_edit(Services& services, Invocation&& inv) {
    run_editor_command<overlays::RevisionRequest>(services, std::move(inv), editor_revision_request,
                                              [](auto s, std::string window, overlays::RevisionRequest request) {
                                                  return overlays::undo_overlay_edit(std::move(s), std::move(window),
                                                                                     std::move(request));
                                              });
}

void commit_overlay_edit(Services& services, Invocation&& inv) {
    run_editor_command<overlays::RevisionRequest>(services, std::move(inv), editor_revision_request,
                                              [](auto s, std::string window, overlays::RevisionRequest request) {
                                                  return overlays::commit_overlay_edit(std::move(s), std::move(window),
                                                                                       std::move(request));
                                              });
}

void discard_overlay_edit(Services& services, Invocation&& inv) {
    // The result is the edit id alone, and an empty optional is a valid request: it is passed on
    // to cancel the operation in flight rather than rejected here.
    const auto decode = [](const Invocation& call) {
        return record_arg(call, "request", overlays::read_discard_request);
    };
    run_editor_command<std::optional<std::string>>(
        services, std::move(inv), decode, [](auto s, std::string window, std::optional<std::string> edit_id) {
            return overlays::discard_overlay_edit(std::move(s), std::move(window), std::move(edit_id));
        });
}

// Only the main window takes the refusal; from any other it stays for the main window.
void take_overlay_hotkey_refusal(Services& services, Invocation&& inv) {
    // The lambda below is itself a coroutine, so it captures nothing: its by-value parameters live
    // in the coroutine frame, while captures would live in a closure that may be gone when the
    // task resumes.
    run_editor_command<EditorNoArgs>(services, std::move(inv), no_editor_args,
                                     [](auto s, std::string window, EditorNoArgs) -> Task<Reply> {
                                         // The label is tested before the refusal is taken,
                                         // because taking it uses it up: a call from another
                                         // window would otherwise lose it for the main window.
                                         if (window != shell::kMainWindowLabel) co_return std::unexpected(Json("permissionDenied"));
                                         const auto refusal = overlays::take_shortcut_refusal(*s.host);
                                         if (!refusal) co_return Json(nullptr);
                                         co_return Json(std::string(overlays::overlay_edit_refusal_code(*refusal)));
                                     });
}

}  // namespace

overlays::EditOperationServices placement_services(const Services& services) {
    // The frames callback keeps this raw pointer, so the result must not outlive services. Scene
    // store, observer and counter are fixed at this call; the live service is looked up at each
    // frames call, so a live host that starts later is picked up without building the result
    // again.
    const Services* held = &services;
    return overlays::EditOperationServices{
        .frames =
            [held]() -> std::optional<overlays::PlacementFrame> {
                const auto live = held->live.service.get();
                if (!live) return std::nullopt;
                return overlays::copy_live_frame_snapshot(live->publisher(), live->clock()->now_us());
            },
        .scenes = services.overlay_scenes.get(),
        .observer = placement_window_observer(),
        .overlay_state = editor_overlay_state_counter(services),
    };
}

std::optional<overlays::EditorCommandServices> editor_command_services(const Services& services) {
    auto host = services.overlay_editor.get();
    // Both the host and the scene store are required, as an edit works on a scene and commits back
    // into the document. The overlay service and the live host may be missing, and
    // placement_services covers those cases.
    if (!host || !services.overlay_scenes.held()) return std::nullopt;
    return overlays::EditorCommandServices{
        .host = std::move(host),
        .operation = [held = &services] { return placement_services(*held); },
        .blocking = core::async::Runtime::shared().blocking_executor(),
    };
}

// Each row is of the task class because its handler goes through spawn_command_task. Commit is the
// one row that declares an event, since it writes the scene document, while update and undo change
// the open draft.
std::vector<CommandRow> overlay_editor_command_rows() {
    return {
        {"get_overlay_edit_state", kOverlayEditorOwner, ExecutionClass::task, get_overlay_edit_state,
         {.summary = "Whether the game can be edited now, and the open placement's draft.",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"begin_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, begin_overlay_edit,
         {.summary = "Begins placing a scene's widgets over the simulator window, waiting up to 15 s for the game "
                     "to come to the front. Main window only.",
          .args = "request: {sceneId: string, expectedSettingsRevision: number}, presentation?: {theme: "
                  "\"workshop\" | \"retro\", language: \"en\" | \"es\"} | null",
          .answer = "OverlayEditState (editing); rejects with an OverlayEditRefusal code (string)"}},
        {"update_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, update_overlay_edit,
         {.summary = "Moves or resizes one widget of the open draft.",
          .args = "request: {editId: string, expectedDraftRevision: number, kind: string, rect: {x, y, "
                  "width, height}}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"undo_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, undo_overlay_edit,
         {.summary = "Steps the open draft back by one change.",
          .args = "request: {editId: string, expectedDraftRevision: number}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"commit_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, commit_overlay_edit,
         {.summary = "Writes the open draft into the scene document as one new revision and ends the draft.",
          .args = "request: {editId: string, expectedDraftRevision: number}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)",
          .events = "divuved-overlay-scenes-changed"}},
        {"discard_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, discard_overlay_edit,
         {.summary = "Ends the placement whose edit id is given; without one, cancels the operation in flight "
                     "(main window only).",
          .args = "request: {editId?: string | null}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"take_overlay_hotkey_refusal", kOverlayEditorOwner, ExecutionClass::task, take_overlay_hotkey_refusal,
         {.summary = "Why the placement shortcut last refused to start placing, once, if it was within the last "
                     "30 minutes. Main window only.",
          .answer = "OverlayEditRefusal | null; rejects with \"permissionDenied\""}},
    };
}

}  // namespace zv::app
