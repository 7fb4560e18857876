/*
 * Turns a press of the placement shortcut into either a save of the open draft or the start of a
 * new placement. The handler claims the busy flag and hands the press to a detached thread, which
 * clears the flag when it is finished. That thread looks at the host's generations and slot to
 * choose the path, then runs the commit or begin operation and waits for its answer. Refusals to
 * start go through one function that logs them and may keep them in the host, where a later take
 * empties them; a failed save is only logged.
 */
#include "overlays/editor/editor_hotkey.hpp"

#include <algorithm>
#include <cctype>
#include <future>

#include "core/log.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

const auto& hotkey_log() { return core::log::logger<"overlays::editor_app_host::hotkey">(); }

// Compares as the shortcut names combinations: case and the spelling of Control aside.
bool is_placement_shortcut(std::string_view accelerator) {
    std::string text;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold for bytes above 127.
    for (char c : accelerator) text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "ctrl+shift+o" || text == "control+shift+o";
}

// The operation's answer into the promise the shortcut's thread waits on; a
// task that throws leaves the promise unkept, which the waiter reads as a failure.
core::async::Task<void> deliver_shortcut_answer(
    core::async::Task<std::expected<OverlayEditState, OverlayEditRefusal>> operation,
    std::shared_ptr<std::promise<std::expected<OverlayEditState, OverlayEditRefusal>>> done) {
    auto answer = co_await std::move(operation);
    done->set_value(std::move(answer));
}

}  // namespace

void report_shortcut_refusal(OverlayEditorHost& host, OverlayEditRefusal refusal) {
    core::log::event(hotkey_log(), core::log::Level::info, "overlay placement shortcut: not started",
                     {{"reason", overlay_edit_refusal_name(refusal)}, {"why", overlay_edit_refusal_sentence(refusal)}});
    // Returning here leaves a refusal kept from an earlier press in place, so a busy answer does
    // not overwrite it.
    if (refusal == Refusal::Busy) return;
    const std::scoped_lock lock(host.shortcut_refusal_lock);
    host.shortcut_refusal = std::pair(refusal, host.clock().monotonic_now());
}

std::optional<OverlayEditRefusal> take_shortcut_refusal(OverlayEditorHost& host) {
    std::optional<std::pair<OverlayEditRefusal, core::MonotonicTime>> kept;
    {
        const std::scoped_lock lock(host.shortcut_refusal_lock);
        // Swapping with an empty optional takes the refusal and clears the slot in one step under
        // the lock, so two callers can't both get it. Its age is judged afterwards: at 1799
        // seconds it is returned, at 1800 it is dropped.
        kept.swap(host.shortcut_refusal);
    }
    if (!kept || host.clock().monotonic_now() - kept->second >= kShortcutRefusalLife) return std::nullopt;
    return kept->first;
}

EditorLanguage shortcut_editor_language(const std::optional<std::string>& tray_language) {
    // The comparison is case-sensitive: "es" and "es-MX" give Spanish, while "ES", "e" and a
    // missing setting give English.
    return tray_language && tray_language->size() >= 2 && tray_language->starts_with("es") ? EditorLanguage::Es
                                                                                            : EditorLanguage::En;
}

void PlacementShortcut::on_shortcut(std::string_view accelerator, bool pressed) {
    if (!pressed || !is_placement_shortcut(accelerator)) return;
    // The exchange tests and claims the flag at once, so of two presses arriving together just one
    // goes on. The other is dropped, not queued.
    if (busy_.exchange(true, std::memory_order_acq_rel)) return;
    // The thread is detached below, so the captured shared pointer is what keeps this object alive
    // until the press is done.
    auto started = parts_.start_thread([self = shared_from_this()] { self->run_press(); });
    if (!started) {
        // No thread will run to clear the flag, so it is released here; otherwise every later
        // press would be ignored.
        busy_.store(false, std::memory_order_release);
        return;
    }
    started->detach();
}

void PlacementShortcut::run_press() {
    // Clears the flag on each return path of the press, including the early returns for a refusal.
    struct ClearBusy {
        std::atomic<bool>& busy;
        ~ClearBusy() { busy.store(false, std::memory_order_release); }
    } clear{busy_};
    OverlayEditorHost& host = *parts_.host;
    // Equal generations alone do not prove an open edit, since both start at 0. The slot is
    // therefore still read, and an empty one falls through to start_placing.
    const bool current =
        host.generation.load(std::memory_order_acquire) == host.active_generation.load(std::memory_order_acquire);
    if (current) {
        // The id and revision are copied out so that the slot lock is released before
        // save_positions blocks on the commit.
        std::optional<std::pair<std::string, std::uint64_t>> open;
        {
            auto slot = host.try_lock_slot();
            if (!slot || host.slot_poisoned()) return report_shortcut_refusal(host, Refusal::Busy);
            if ((*slot)->edit) open = std::pair((*slot)->edit->edit_id, (*slot)->draft_revision);
        }
        if (open) return save_positions(std::move(open->first), open->second);
    }
    start_placing();
}

// Blocks the calling thread until the spawned task sets the answer, so it must not be called on a
// thread the executor needs to run that task.
std::expected<OverlayEditState, OverlayEditRefusal> PlacementShortcut::run_to_end(EditOperationJob job) {
    using Answer = std::expected<OverlayEditState, Refusal>;
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    auto operation = run_overlay_edit_operation(parts_.host, parts_.services(), std::move(job),
                                                std::string(kMainWindowLabel), parts_.blocking);
    core::async::spawn(parts_.executor, "overlay placement shortcut", deliver_shortcut_answer(std::move(operation), done));
    try {
        return answer.get();
    } catch (const std::future_error&) {
        // The task ended without an answer (it threw or was dropped).
        return std::unexpected(Refusal::Unavailable);
    }
}

void PlacementShortcut::save_positions(std::string edit_id, std::uint64_t draft_revision) {
    // The commit is issued under the main window's label, so it is not tried when that window is
    // gone.
    if (!parts_.main_window_exists()) {
        core::log::event(hotkey_log(), core::log::Level::warn,
                         "overlay placement shortcut: could not save, the draft stays open",
                         {{"reason", overlay_edit_refusal_name(Refusal::Unavailable)}});
        return;
    }
    // The request names the draft as it was read at the press, not whatever is open by the time
    // the operation runs.
    const auto saved = run_to_end(CommitOperation{{std::move(edit_id), draft_revision}});
    if (saved) {
        core::log::event(hotkey_log(), core::log::Level::info, "overlay placement shortcut: positions saved", {});
    } else {
        core::log::event(hotkey_log(), core::log::Level::warn,
                         "overlay placement shortcut: could not save, the draft stays open",
                         {{"reason", overlay_edit_refusal_name(saved.error())}});
    }
}

// The checks run in order and the first that fails decides the refusal. With overlays disabled and
// no session key, for example, the answer is SourceInactive, not NoScene.
void PlacementShortcut::start_placing() {
    OverlayEditorHost& host = *parts_.host;
    const EditOperationServices services = parts_.services();
    const auto refuse = [&](Refusal refusal) { report_shortcut_refusal(host, refusal); };
    const auto document = read_scene_document_for_placement(*services.scenes);
    if (!document) return refuse(document.error());
    const std::optional<PlacementFrame> frame = services.frames();
    if (!frame || !document->enabled) return refuse(Refusal::SourceInactive);
    if (!frame->session_key) return refuse(Refusal::NoScene);
    const std::optional<readout::SceneSessionKind> session = readout::scene_session_kind(frame->session_kind.tag);
    if (!session) return refuse(Refusal::NoScene);
    const readout::Scene* scene = readout::find_scene(&*document, frame->session_sim, *session);
    if (scene == nullptr) return refuse(Refusal::NoScene);
    // A check only: begin takes the context again for itself.
    if (const auto context = take_placement_context(host, services.placement()); !context)
        return refuse(context.error());
    if (!parts_.main_window_exists()) return refuse(Refusal::Unavailable);
    EditorPresentation presentation{.language = shortcut_editor_language(parts_.tray_language())};
    {
        // The theme is copied in a short scope so that the lock is not held while the begin
        // operation is waited for.
        const std::scoped_lock lock(host.presentation_lock);
        presentation.theme = host.presentation.theme;
    }
    // The scene id and revision come from the same document read, so the request pairs the scene
    // with the revision it was found in.
    const auto begun = run_to_end(BeginOperation{{scene->id, document->revision}, presentation});
    if (!begun) return refuse(begun.error());
    core::log::event(hotkey_log(), core::log::Level::info, "overlay placement shortcut: placing started", {});
}

}  // namespace zv::overlays
