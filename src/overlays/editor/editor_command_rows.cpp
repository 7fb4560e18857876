/*
 * Binds placement editing to IPC. A handler for each command passes a decoder and a body to
 * run_editor_command, which decodes the JSON arguments, gathers the editor's services and starts
 * the matching coroutine; a static table lists the handlers with their help texts. Host and scene
 * store are checked on every call, while the live frame, observer and state counter are fetched
 * when an operation asks for its services. The lambdas keep references or plain pointers to
 * OverlayServices, so that object must outlive every call and operation started here.
 */
#include "overlays/editor/editor_command_rows.hpp"

#include "core/main_window.hpp"
#include "core/try.hpp"
#include "overlays/controller/app_host.hpp"
#include "overlays/delivery/desktop_connection.hpp"
#include "overlays/editor/editor_hotkey.hpp"

#include <array>
#include <mutex>

namespace zv::overlays {

namespace {

using core::Json;
using core::async::Task;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;
using ipc::record_arg;

constexpr ipc::CommandOwner kOverlayEditorOwner = ipc::CommandOwner::overlay_editor;

// One observer for every placement read, so that its log of decisions sees
// each change once; made when the desktop first answers.
std::shared_ptr<SimWindowObserver> placement_window_observer() {
    // The lock covers both the test and the creation, so two first reads at the same moment cannot
    // each make and keep an observer.
    static std::mutex mutex;
    static std::shared_ptr<SimWindowObserver> observer;
    std::lock_guard lock(mutex);
    if (observer) return observer;
    auto desktop = overlay_desktop();
    if (!desktop) return std::make_shared<SimWindowObserver>(nullptr);
    observer = std::make_shared<SimWindowObserver>(std::move(desktop));
    return observer;
}

// Without the overlay service nothing advances the counter.
std::shared_ptr<const std::atomic<std::uint64_t>> editor_overlay_state_counter(const OverlayServices& services) {
    if (auto service = services.service.get()) {
        const auto& flags = service->controller().flags();
        // Shares ownership of the whole flags object while pointing at its generation member, so
        // the counter stays valid for as long as a caller holds it, even if the service is
        // released meanwhile.
        return {flags, &flags->generation};
    }
    // Made once and shared by callers that find no service: it stays at 0, so two readings of it
    // always compare equal.
    static const auto still = std::make_shared<const std::atomic<std::uint64_t>>(0);
    return still;
}

// What the decoding step hands to the body: services and arguments travel as one value, so the
// body never starts with only one of them.
template <class Args>
struct EditorCommandCall {
    EditorCommandServices services;
    Args args;
};

struct EditorNoArgs {};
// The presentation is empty both when the call leaves the key out and when it sends null.
struct EditorBeginArgs {
    BeginRequest request;
    std::optional<EditorPresentation> presentation;
};

// Turns a missing host or scene store into an argument error on "host", so the command is rejected
// before its body starts.
std::expected<EditorCommandServices, Json> editor_services_arg(const OverlayServices& services, const Invocation& call) {
    auto held = editor_command_services(services);
    if (!held) return std::unexpected(ipc::invalid_argument(call.command, "host", "state not managed"));
    return std::move(*held);
}

// Decodes the arguments, then runs `body` with the editor's services, them and the calling window.
template <class Args, class Decode, class Body>
void run_editor_command(OverlayServices& services, Invocation&& inv, Decode decode, Body body) {
    // The first callback gives either a complete call or the JSON rejection; the second turns a
    // complete call into the running task. Both lambdas copy the decoder and body they need, but
    // hold the services by reference.
    ipc::spawn_command_task(
        std::move(inv),
        [&services, decode](const Invocation& call) -> std::expected<EditorCommandCall<Args>, Json> {
            // Arguments come before services, so a malformed call is reported as such even while
            // the editor is not yet in place.
            Args args = ZV_TRY(decode(call));
            return EditorCommandCall<Args>{ZV_TRY(editor_services_arg(services, call)), std::move(args)};
        },
        [body](EditorCommandCall<Args> call, Invocation& inv) -> Task<Reply> {
            // Services and arguments are moved in and the label arrives as the body's own string,
            // so the coroutine keeps no reference to the invocation.
            return body(std::move(call.services), inv.window_label, std::move(call.args));
        });
}

// The decoder for commands without arguments: it does not look at the call, so anything sent along
// is ignored here.
std::expected<EditorNoArgs, Json> no_editor_args(const Invocation&) { return EditorNoArgs{}; }

void get_edit_state_command(OverlayServices& services, Invocation&& inv) {
    run_editor_command<EditorNoArgs>(services, std::move(inv), no_editor_args, [](auto s, std::string window, EditorNoArgs) {
        return get_overlay_edit_state(std::move(s), std::move(window));
    });
}

void begin_edit_command(OverlayServices& services, Invocation&& inv) {
    const auto decode = [](const Invocation& call) -> std::expected<EditorBeginArgs, Json> {
        EditorBeginArgs args;
        args.request = ZV_TRY(record_arg(call, "request", read_begin_request));
        // Testing for the key first keeps it optional: without it the field stays empty. A key
        // that is present must decode, and a bad value there rejects the whole begin.
        if (call.args.contains("presentation"))
            args.presentation = ZV_TRY(record_arg(call, "presentation", read_editor_presentation));
        return args;
    };
    run_editor_command<EditorBeginArgs>(services, std::move(inv), decode, [](auto s, std::string window, EditorBeginArgs args) {
        return begin_overlay_edit(std::move(s), std::move(window), std::move(args.request), args.presentation);
    });
}

void update_edit_command(OverlayServices& services, Invocation&& inv) {
    const auto decode = [](const Invocation& call) { return record_arg(call, "request", read_update_request); };
    run_editor_command<UpdateRequest>(services, std::move(inv), decode,
                                      [](auto s, std::string window, UpdateRequest request) {
                                          return update_overlay_edit(std::move(s), std::move(window), std::move(request));
                                      });
}

// Shared by undo and commit, which both name the draft and the revision the caller expects it to
// have.
std::expected<RevisionRequest, Json> editor_revision_request(const Invocation& call) {
    return record_arg(call, "request", read_revision_request);
}

void undo_edit_command(OverlayServices& services, Invocation&& inv) {
    run_editor_command<RevisionRequest>(services, std::move(inv), editor_revision_request,
                                        [](auto s, std::string window, RevisionRequest request) {
                                            return undo_overlay_edit(std::move(s), std::move(window), std::move(request));
                                        });
}

void commit_edit_command(OverlayServices& services, Invocation&& inv) {
    run_editor_command<RevisionRequest>(services, std::move(inv), editor_revision_request,
                                        [](auto s, std::string window, RevisionRequest request) {
                                            return commit_overlay_edit(std::move(s), std::move(window), std::move(request));
                                        });
}

void discard_edit_command(OverlayServices& services, Invocation&& inv) {
    const auto decode = [](const Invocation& call) { return record_arg(call, "request", read_discard_request); };
    // The argument type is itself optional: without an id discard_overlay_edit cancels the
    // operation in flight, with one it ends that placement.
    run_editor_command<std::optional<std::string>>(
        services, std::move(inv), decode, [](auto s, std::string window, std::optional<std::string> edit_id) {
            return discard_overlay_edit(std::move(s), std::move(window), std::move(edit_id));
        });
}

// Only the main window takes the refusal; from any other it stays for the main window.
void take_hotkey_refusal_command(OverlayServices& services, Invocation&& inv) {
    // Unlike the other bodies this lambda is itself a coroutine. It takes everything by value,
    // which puts it in the coroutine's frame, and captures nothing, because captures belong to the
    // closure object and would dangle once that is gone.
    run_editor_command<EditorNoArgs>(services, std::move(inv), no_editor_args,
                                     [](auto s, std::string window, EditorNoArgs) -> Task<Reply> {
                                         if (window != core::kMainWindowLabel) co_return std::unexpected(Json("permissionDenied"));
                                         const auto refusal = take_shortcut_refusal(*s.host);
                                         // Having nothing to report is a successful null, distinct
                                         // from the rejection above.
                                         if (!refusal) co_return Json(nullptr);
                                         // Here the refusal code is the successful answer; in the
                                         // other commands such a code is the rejection.
                                         co_return Json(std::string(overlay_edit_refusal_code(*refusal)));
                                     });
}

}  // namespace

// The frame source looks up the front end each time it is called, so it follows a live host that
// starts or goes away during an operation. Observer and counter are chosen once, here: services
// built before the overlay service exists keep the constant counter.
EditOperationServices placement_services(const OverlayServices& services) {
    return EditOperationServices{
        .frames =
            [held = &services]() -> std::optional<PlacementFrame> {
                const auto front_end = held->front_end.get();
                // The front end and its live_frame are both tested before the call; either one
                // missing reads as no frame.
                if (!front_end || !front_end->live_frame) return std::nullopt;
                return front_end->live_frame();
            },
        .scenes = services.scenes.get(),
        .observer = placement_window_observer(),
        .overlay_state = editor_overlay_state_counter(services),
    };
}

std::optional<EditorCommandServices> editor_command_services(const OverlayServices& services) {
    auto host = services.editor.get();
    if (!host || !services.scenes.held()) return std::nullopt;
    return EditorCommandServices{
        .host = std::move(host),
        .operation = [held = &services] { return placement_services(*held); },
        .blocking = core::async::Runtime::shared().blocking_executor(),
    };
}

std::span<const ipc::CommandRowOf<OverlayServices>> overlay_editor_command_rows() {
    // Static storage keeps the returned span valid after the call. The size must match the rows:
    // one row too many does not compile, but one too few would leave a value-initialised entry at
    // the end.
    static const std::array<ipc::CommandRowOf<OverlayServices>, 7> rows = {{
        {"get_overlay_edit_state", kOverlayEditorOwner, ExecutionClass::task, get_edit_state_command,
         {.summary = "Whether the game can be edited now, and the open placement's draft.",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"begin_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, begin_edit_command,
         {.summary = "Begins placing a scene's widgets over the simulator window, waiting up to 15 s for the game "
                     "to come to the front. Main window only.",
          .args = "request: {sceneId: string, expectedSettingsRevision: number}, presentation?: {theme: "
                  "\"workshop\" | \"retro\", language: \"en\" | \"es\"} | null",
          .answer = "OverlayEditState (editing); rejects with an OverlayEditRefusal code (string)"}},
        {"update_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, update_edit_command,
         {.summary = "Moves or resizes one widget of the open draft.",
          .args = "request: {editId: string, expectedDraftRevision: number, kind: string, rect: {x, y, "
                  "width, height}}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"undo_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, undo_edit_command,
         {.summary = "Steps the open draft back by one change.",
          .args = "request: {editId: string, expectedDraftRevision: number}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"commit_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, commit_edit_command,
         {.summary = "Writes the open draft into the scene document as one new revision and ends the draft.",
          .args = "request: {editId: string, expectedDraftRevision: number}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)",
          .events = "divuved-overlay-scenes-changed"}},
        {"discard_overlay_edit", kOverlayEditorOwner, ExecutionClass::task, discard_edit_command,
         {.summary = "Ends the placement whose edit id is given; without one, cancels the operation in flight "
                     "(main window only).",
          .args = "request: {editId?: string | null}",
          .answer = "OverlayEditState; rejects with an OverlayEditRefusal code (string)"}},
        {"take_overlay_hotkey_refusal", kOverlayEditorOwner, ExecutionClass::task, take_hotkey_refusal_command,
         {.summary = "Why the placement shortcut last refused to start placing, once, if it was within the last "
                     "30 minutes. Main window only.",
          .answer = "OverlayEditRefusal | null; rejects with \"permissionDenied\""}},
    }};
    return rows;
}

}  // namespace zv::overlays
