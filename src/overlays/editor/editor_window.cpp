/*
 * Keeps a desktop window laid over the simulator while a widget placement is open. A watcher
 * thread condenses the current draft, the live frame and the observed simulator window into one
 * request in pending_ and posts a service run to the main thread. The run takes the request out,
 * checks it against the present state and applies it; a run that finds pending_ empty closes the
 * window instead. The thread, the placement listener and the queued work refer to the controller
 * through weak pointers, so it must be owned by a shared_ptr.
 */
#include "overlays/editor/editor_window.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "overlays/editor/editor_commands.hpp"

namespace zv::overlays {
namespace {

using Refusal = OverlayEditRefusal;

const auto& editor_window_log() { return core::log::logger<"overlays::editor_window">(); }

// Until a begin succeeds the placement generation is zero and no placement
// is current (as when one ends): without this, every tick with live data ran
// the whole placement check only to find no draft.
bool editor_placement_current(const OverlayEditorHost& host) {
    const std::uint64_t active = host.active_generation.load(std::memory_order_acquire);
    // Both numbers must agree: active 7 with generation 8 is not current, and neither is 0 with 0.
    return active != 0 && host.generation.load(std::memory_order_acquire) == active;
}

// The bound window as observed now is where the request puts the editor.
bool editor_window_still_there(const SimWindowAnswer& answer, const OverlayEditContext& c) {
    if (!answer || !std::holds_alternative<SimWindowObservation>(*answer)) return false;
    const auto& seen = std::get<SimWindowObservation>(*answer);
    const bool mode_known = seen.displayMode != SimWindowMode::FullscreenUnverified;
    // The comparison is exact, so a window moved by a single pixel since the watcher looked no
    // longer matches its request.
    return mode_known && seen.sim == c.sim && seen.window == c.window && seen.monitorName == c.monitor_id &&
           seen.x == c.x && seen.y == c.y && seen.width == c.width && seen.height == c.height &&
           seen.scale == c.scale_factor;
}

}  // namespace

std::optional<std::string> editor_state_script(const EditorPresentation& presentation, const OverlayEditState& state) {
    const std::string text = overlay_edit_state_json(state);
    // The limit is on the state's text before it is quoted: 65,536 bytes pass, 65,537 do not. The
    // finished script may be longer.
    if (text.empty() || text.size() > kEditorStateLimit) return std::nullopt;
    std::string script = "globalThis.__divuvedOverlayEditorPresentation=";
    script += editor_presentation_json(presentation);
    script += ";globalThis.__divuvedOverlayEditState=JSON.parse(";
    // The JSON text is written as a string literal for JSON.parse, so quotes and backslashes
    // inside it are escaped a second time and cannot end the literal early.
    core::append_json_string(script, text);
    // The event goes out after both globals are set, so a listener can read the presentation as
    // well as the state.
    script +=
        ");globalThis.dispatchEvent(new CustomEvent('divuved-overlay-editor-state',{detail:globalThis.__"
        "divuvedOverlayEditState}));";
    return script;
}

std::shared_ptr<OverlayEditorWindowController> OverlayEditorWindowController::create(EditorWindowParts parts) {
    // The constructor is private, which rules out make_shared; the shared_ptr made here is what
    // lets weak_from_this work later.
    return std::shared_ptr<OverlayEditorWindowController>(new OverlayEditorWindowController(std::move(parts)));
}

OverlayEditorWindowController::~OverlayEditorWindowController() {
    // Destroying a joinable std::thread ends the program. Joining is no choice here, because the
    // last reference may be dropped on the watcher thread itself, which would then wait for its
    // own end.
    if (watcher_.joinable()) watcher_.detach();
}

std::expected<void, std::string> OverlayEditorWindowController::start_watcher(const live::ThreadStarter& start) {
    std::weak_ptr<OverlayEditorWindowController> weak = weak_from_this();
    // parts_ owns the host, so a strong reference in the host's listener would form a cycle and
    // keep both alive.
    parts_.host->set_placement_listener([weak] {
        if (auto self = weak.lock()) self->placement_began();
    });
    // The thread holds its own share of watcher_done_, so it can still report its end after the
    // controller is gone.
    auto started = start([weak, done = watcher_done_] {
        for (;;) {
            // This strong reference is held through the wait below, so a sleeping watcher keeps
            // the controller alive and shut_down_ is what ends the loop. The lock is declared
            // after it and therefore released before the controller can go.
            auto self = weak.lock();
            if (!self || self->shut_down_.load(std::memory_order_acquire)) break;
            self->watch_once();
            std::unique_lock lock(self->wake_mutex_);
            const auto stopped = [&] { return self->shut_down_.load(std::memory_order_acquire); };
            // Without a placement there is nothing to watch: the watcher
            // sleeps until one begins (or the program ends).
            if (!std::exchange(self->placement_news_, false) && !editor_placement_current(*self->parts_.host)) {
                // A placement that begins during watch_once has set placement_news_ by now, so the
                // exchange above picks the timed wait and another look follows. The flag is left
                // set on waking here and is consumed on the next turn.
                self->wake_.wait(lock, [&] { return stopped() || self->placement_news_; });
            } else {
                // Only a shutdown cuts this wait short; a placement that begins meanwhile is seen
                // at the next tick.
                self->wake_.wait_for(lock, kEditorWatchInterval, stopped);
            }
        }
        if (auto self = weak.lock()) {
            end_placement_by_divuved(*self->parts_.host, Refusal::Cancelled);
            self->watcher_close();
        }
        // Stored last, so a join made after reading true waits only for the thread to return.
        done->store(true, std::memory_order_release);
    });
    if (!started) return std::unexpected(std::move(started.error()));
    const std::scoped_lock lock(thread_mutex_);
    watcher_ = std::move(*started);
    return {};
}

void OverlayEditorWindowController::set_demand(bool raised) {
    // Only a demand this window raised is lowered: others may want live data too.
    if (demand_raised_.exchange(raised) == raised) return;
    if (parts_.live_demand) parts_.live_demand(raised);
    // The overlays under the draft would show the widgets where they were.
    if (parts_.hold_overlays) parts_.hold_overlays(raised);
}

void OverlayEditorWindowController::watcher_close() {
    {
        const std::scoped_lock lock(pending_mutex_);
        pending_.reset();
    }
    // Closing belongs to the main thread, so this only posts a run, which finds pending_ empty.
    if (window_open_.load(std::memory_order_acquire)) post_editor_message();
    set_demand(false);
    // With no last request, watcher_failure treats the next failure as one before anything was
    // shown.
    last_request_.reset();
}

// Before the first posted request a failed tick leaves the placement alone, and a later tick tries
// again. After one, the failure ends the placement, except that Busy is borne for a while: with a
// request at 1000 ms, Busy at 1300 ms is ignored and Busy at 1500 ms ends it.
void OverlayEditorWindowController::watcher_failure(Refusal code) {
    const core::MonotonicTime now = parts_.host->clock().monotonic_now();
    if (code == Refusal::Busy && last_request_ && now - *last_request_ < kEditorRequestLife) return;
    if (last_request_) end_placement_by_divuved(*parts_.host, code);
    watcher_close();
}

// One tick collects everything a request needs and gives up at the first part it cannot get. Locks
// are only tried, so the watcher does not block on a held slot; it reports Busy and lets
// watcher_failure decide.
void OverlayEditorWindowController::watch_once() {
    OverlayEditorHost& host = *parts_.host;
    const std::uint64_t generation = host.generation.load(std::memory_order_acquire);
    if (!editor_placement_current(host)) {
        if (auto slot = host.try_lock_slot(); slot && !host.slot_poisoned()) (*slot)->edit.reset();
        watcher_close();
        return;
    }
    const EditOperationServices services = parts_.services();
    const auto document = read_scene_document_for_placement(*services.scenes);
    if (!document) return watcher_failure(document.error());
    const std::optional<PlacementFrame> frame = services.frames();
    if (!frame) return watcher_failure(Refusal::SourceInactive);
    std::optional<OverlayEditContext> bound;
    {
        // The bound context is copied out and the slot released, so the lock is not held while the
        // simulator window is observed.
        auto slot = host.try_lock_slot();
        if (!slot || host.slot_poisoned()) return watcher_failure(Refusal::Busy);
        if ((*slot)->edit) bound = (*slot)->edit->context;
    }
    const std::uint64_t overlay_state = services.overlay_state->load(std::memory_order_acquire);
    const DesktopWindowId editor = host.editor_window.load(std::memory_order_acquire);
    // An existing edit passes its own context and gets the lenient check for open drafts; a null
    // pointer asks for a fresh source and the simulator window in front.
    const auto context = check_placement_context(*frame, services.frames, overlay_state, bound ? &*bound : nullptr,
                                                 editor != 0 ? std::optional(editor) : std::nullopt,
                                                 *services.observer);
    // A failed check does not stop the tick: the error goes into build_overlay_edit_state, and the
    // edit is looked up again afterwards.
    if (!context && bound)
        core::log::event(editor_window_log(), core::log::Level::info,
                         "overlay placement: the bound source failed its check",
                         {{"reason", overlay_edit_refusal_name(context.error())}});

    EditorWindowRequest request;
    {
        auto slot = host.try_lock_slot();
        if (!slot || host.slot_poisoned()) return watcher_failure(Refusal::Busy);
        request.state = build_overlay_edit_state(**slot, *document, context, monotonic_instant(host.clock().monotonic_now()));
        if (!(*slot)->edit) {
            // The slot is released first, so the live_demand and hold_overlays callbacks do not
            // run under its lock.
            slot.reset();
            watcher_close();
            return;
        }
        const OverlayEditorEdit& edit = *(*slot)->edit;
        // Copied under the same lock as the state above, so both describe the same edit.
        request.draft = OverlayEditorDraft{.generation = generation,
                                           .deadline = edit.deadline,
                                           .edit_id = edit.edit_id,
                                           .draft_revision = (*slot)->draft_revision,
                                           .target = edit.target};
        request.context = edit.context;
    }
    {
        std::unique_lock lock(host.presentation_lock, std::try_to_lock);
        if (!lock) return watcher_failure(Refusal::Busy);
        request.presentation = host.presentation;
    }
    request.frame = *frame;
    request.overlay_state = overlay_state;
    // The width is widened before multiplying, as 65,536 x 65,536 would wrap to 0 in 32 bits.
    // 8,192 x 8,192 is exactly the limit and passes.
    if (std::uint64_t{request.context.width} * request.context.height > kEditorAreaLimit) {
        end_placement_by_divuved(host, Refusal::SourceStale);
        watcher_close();
        return;
    }
    set_demand(true);
    const core::MonotonicTime now = host.clock().monotonic_now();
    // At one tick per 100 ms a request outlives several missed ticks before the main thread
    // refuses it.
    request.deadline = now + kEditorRequestLife;
    {
        const std::scoped_lock lock(pending_mutex_);
        // This replaces a request not yet served, so the main thread gets the newest one.
        pending_ = std::move(request);
    }
    if (!post_editor_message()) {
        end_placement_by_divuved(host, Refusal::Unavailable);
        watcher_close();
        return;
    }
    last_request_ = now;
}

// True means that a run is queued or still going, not that this call queued it.
bool OverlayEditorWindowController::post_editor_message() {
    // The flag stays set until the run finishes. A request stored during the run is picked up by
    // the run's finish step instead of by a second message.
    if (posted_.exchange(true, std::memory_order_acq_rel)) return true;
    std::weak_ptr<OverlayEditorWindowController> weak = weak_from_this();
    const bool posted = parts_.desk->post([weak] {
        if (auto self = weak.lock()) self->editor_window_service();
    });
    // Given back on failure, otherwise each later call would report a run that was never queued.
    if (!posted) posted_.store(false, std::memory_order_release);
    return posted;
}

// The cheap checks come first and the window observation last. The live frame is compared by
// session and not by stamp, so ordinary new publications do not spoil a request.
bool OverlayEditorWindowController::request_valid(const EditorWindowRequest& request) const {
    if (shut_down_.load(std::memory_order_acquire)) return false;
    if (parts_.host->clock().monotonic_now() >= request.deadline) return false;
    const EditOperationServices services = parts_.services();
    if (services.overlay_state->load(std::memory_order_acquire) != request.overlay_state) return false;
    const std::optional<PlacementFrame> frame = services.frames();
    if (!frame || !same_live_session(*frame, request.frame)) return false;
    const DesktopWindowId editor = parts_.host->editor_window.load(std::memory_order_acquire);
    return editor_window_still_there(
        services.observer->observe_bound_sim_window(request.context.sim, request.context.window,
                                                    editor != 0 ? std::optional(editor) : std::nullopt),
        request.context);
}

void OverlayEditorWindowController::end_by_window(std::uint64_t generation, Refusal reason) {
    end_placement_by_window(*parts_.host, generation, reason);
}

// False means the script could not be made or a desk step failed. A request that goes out of date
// midway returns true and leaves the window as it is, since that is no failure of the window.
bool OverlayEditorWindowController::apply_request(const EditorWindowRequest& request) {
    EditorWindowDesk& desk = *parts_.desk;
    const std::optional<std::string> script = editor_state_script(request.presentation, request.state);
    if (!script) return false;
    const OverlayEditContext& c = request.context;
    if (!desk.place(c.x, c.y, c.width, c.height)) return false;
    if (!desk.evaluate(*script)) return false;
    // Asked again before the window takes the pointer and before it is shown, because the
    // simulator or the draft may change during the desk calls.
    const auto still = [&] { return request_valid(request) && editor_draft_matches_edit(*parts_.host, request.draft); };
    if (!still()) return true;
    if (!desk.ignore_pointer(false)) return false;
    if (!still()) return true;
    if (!desk.show()) return false;
    const std::uint64_t window = window_generation_.load(std::memory_order_acquire);
    // Each window is focused once; without this every applied request would pull the focus back.
    // Built windows are numbered from 1, so the initial 0 matches none.
    if (window != focused_generation_) {
        if (!desk.focus()) return false;
        focused_generation_ = window;
    }
    return true;
}

// Every path ends in finish, which clears posted_; a return without it would block all later
// posts.
void OverlayEditorWindowController::editor_window_service() {
    std::optional<EditorWindowRequest> request;
    {
        const std::scoped_lock lock(pending_mutex_);
        // The swap leaves pending_ empty, so a request seen there later was stored during this
        // run.
        request.swap(pending_);
    }
    OverlayEditorHost& host = *parts_.host;
    const auto finish = [&] {
        // Cleared before pending_ is read. In the other order a request stored in between would
        // find posted_ still set and be missed by both sides.
        posted_.store(false, std::memory_order_release);
        bool pending = false;
        {
            const std::scoped_lock lock(pending_mutex_);
            pending = pending_.has_value();
        }
        // While the page loads, the request waits in pending_ and posting here would only spin the
        // main thread; the load callback posts instead.
        if (page_ready_ && pending) post_editor_message();
    };
    if (!request) {
        close_editor_window();
        return finish();
    }
    const std::uint64_t generation = request->draft.generation;
    if (!is_editor_draft_current(host, request->draft)) return finish();
    if (!request_valid(*request)) {
        end_by_window(generation, Refusal::ContextLost);
        close_editor_window();
        return finish();
    }
    if (!editor_draft_matches_edit(host, request->draft)) return finish();
    if (!window_open_.load(std::memory_order_acquire)) {
        // The number ties the load callback to this window. If window 4 is closed the count
        // becomes 5 and the next window is 6, so a late report for 4 is dropped.
        const std::uint64_t window = window_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
        page_ready_ = false;
        std::weak_ptr<OverlayEditorWindowController> weak = weak_from_this();
        auto built = parts_.desk->build([weak, window](bool finished) {
            auto self = weak.lock();
            if (!self || self->window_generation_.load(std::memory_order_acquire) != window) return;
            // A report of false stops scripts from being sent until the page has finished loading
            // again.
            self->page_ready_ = finished;
            if (finished) self->post_editor_message();
        });
        // Set even when the handle is 0, because close_editor_window returns before closing the
        // desk's window if this flag is down.
        if (built) window_open_.store(true, std::memory_order_release);
        if (!built || *built == 0) {
            core::log::event(editor_window_log(), core::log::Level::warn, "the overlay editor window could not be built",
                             {{"error", built ? std::string("no native window") : built.error()}});
            end_by_window(generation, Refusal::Unavailable);
            close_editor_window();
            return finish();
        }
        // The watcher hands this to the window checks, so the editor being in front does not count
        // against the bound simulator window.
        host.editor_window.store(*built, std::memory_order_release);
        built_for_placement_ = generation;
    }
    if (page_ready_) {
        if (!apply_request(*request)) {
            // If the request still holds, the window itself failed and the reason is Unavailable;
            // otherwise the simulator or the draft changed underneath it.
            const bool valid = request_valid(*request);
            end_by_window(generation, valid && editor_draft_matches_edit(host, request->draft) ? Refusal::Unavailable
                                                                                                : Refusal::ContextLost);
            (void)parts_.desk->ignore_pointer(true);
            (void)parts_.desk->hide();
        }
    } else if (editor_draft_matches_edit(host, request->draft)) {
        // The page's load applies it once it has finished.
        const std::scoped_lock lock(pending_mutex_);
        // A newer request from the watcher takes precedence over putting this one back.
        if (!pending_) pending_ = std::move(request);
    }
    finish();
}

// May be called with no window open: the numbers and the handle are reset anyway, and the desk is
// left alone.
void OverlayEditorWindowController::close_editor_window() {
    window_generation_.fetch_add(1, std::memory_order_acq_rel);
    parts_.host->editor_window.store(0, std::memory_order_release);
    page_ready_ = false;
    if (!window_open_.exchange(false, std::memory_order_acq_rel)) return;
    EditorWindowDesk& desk = *parts_.desk;
    (void)desk.ignore_pointer(true);
    (void)desk.hide();
    (void)desk.close();
}

void OverlayEditorWindowController::window_close_requested() {
    // Lowered before the placement is ended, so a watcher that notices the end finds no open
    // window and posts no run for it. A repeated call returns here.
    if (!window_open_.exchange(false, std::memory_order_acq_rel)) return;
    end_by_window(built_for_placement_, Refusal::WindowClosed);
    window_generation_.fetch_add(1, std::memory_order_acq_rel);
    parts_.host->editor_window.store(0, std::memory_order_release);
    page_ready_ = false;
    (void)parts_.desk->ignore_pointer(true);
    (void)parts_.desk->hide();
}

void OverlayEditorWindowController::end_placement_and_close(OverlayEditRefusal reason) {
    // Ended before pending_ is cleared, so a tick that starts afterwards finds no current
    // placement and stores no new request.
    end_placement_by_divuved(*parts_.host, reason);
    {
        const std::scoped_lock lock(pending_mutex_);
        pending_.reset();
    }
    // The service finds no request and closes the window on the main thread.
    if (window_open_.load(std::memory_order_acquire)) post_editor_message();
    set_demand(false);
}

void OverlayEditorWindowController::placement_began() {
    {
        // Set under the mutex, so it cannot fall between the watcher's test and its sleep and be
        // lost.
        const std::scoped_lock lock(wake_mutex_);
        placement_news_ = true;
    }
    wake_.notify_all();
}

void OverlayEditorWindowController::shut_down_editor_window(std::chrono::milliseconds wait) {
    {
        const std::scoped_lock lock(wake_mutex_);
        // Stored under wake_mutex_ for the same reason as placement_news_: a watcher about to
        // sleep must not miss it.
        shut_down_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    end_placement_and_close(Refusal::Cancelled);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const std::scoped_lock lock(thread_mutex_);
    if (!watcher_.joinable()) return;
    // std::thread has no timed join, so the done flag is polled until the deadline.
    while (!watcher_done_->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (watcher_done_->load(std::memory_order_acquire)) {
        watcher_.join();
    } else {
        // The watcher is still busy, so it is left to end by itself; it holds its own reference to
        // the controller while it works.
        watcher_.detach();
    }
}

}  // namespace zv::overlays
