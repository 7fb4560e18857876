/*
 * Carries overlay frames, static scripts and trace batches from their callers to one window's
 * page. Each kind waits in its own mailbox under its own mutex, and post_once posts at most one
 * waiting main-thread task to empty it. Frames are replaced by newer ones, scripts queue up in
 * order, and traces are dropped from the oldest when full. `ready_` ties them together: it is true
 * only between a finished page load and the next load or tear-down, and frames and scripts that
 * come earlier wait for page_loaded to restart them. A failed window call tears the window down
 * and forbids a rebuild for a while.
 */
#include "app/overlay_scene_window.hpp"

#include <algorithm>

#include "app/overlay_window_commands.hpp"
#include "core/log_fmt.hpp"
#include "overlays/delivery/trace_frame.hpp"

namespace zv::app {

namespace {

using core::log::logger;
using overlays::FenceVerdict;
using overlays::SceneClock;

// The shortest time between two warnings about oversized frames.
constexpr auto kCapWarningPause = std::chrono::seconds(60);

// A text inside a single-quoted script string.
std::string quoted(std::string_view text) {
    // Quotes and backslashes get a backslash in front, and line breaks are left out because they
    // would end the literal early. The text a'b becomes 'a\'b'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        if (c == '\n' || c == '\r') continue;
        out += c;
    }
    return out + "'";
}

}  // namespace

std::shared_ptr<OverlaySceneWindow> OverlaySceneWindow::create(shell::Shell& app,
                                                               std::shared_ptr<overlays::SimWindowObserver> observer,
                                                               std::function<std::optional<std::string>()> language) {
    // The constructor is private, which std::make_shared cannot reach. The object must be owned by
    // a shared_ptr from the start, since build_window and post_once rely on weak_from_this.
    return std::shared_ptr<OverlaySceneWindow>(new OverlaySceneWindow(app, std::move(observer), std::move(language)));
}

bool OverlaySceneWindow::window_exists() { return app_.window(kOverlaySceneLabel) != nullptr; }

bool OverlaySceneWindow::may_build(SceneClock::time_point now) {
    std::lock_guard lock(rebuild_mutex_);
    return now >= rebuild_not_before_;
}

// Moves the earliest rebuild to a fixed pause from now; may_build compares against it. A second
// failure during the pause starts the pause again.
void OverlaySceneWindow::forbid_rebuild() {
    std::lock_guard lock(rebuild_mutex_);
    rebuild_not_before_ = SceneClock::now() + overlays::kSceneRebuildPause;
}

bool OverlaySceneWindow::build_window(std::string_view rig_execution) {
    // The new page announces itself when it has loaded.
    ready_.store(false);
    // The shell keeps the page-load callback, so it holds a weak pointer: a strong one would keep
    // this host alive as long as the window. A load reported after the host is gone is ignored.
    std::weak_ptr<OverlaySceneWindow> self = weak_from_this();
    auto built = app_.build_window(shell::WindowBuild{
        .label = std::string(kOverlaySceneLabel),
        .url = "overlay-scene.html",
        .title = "Vodeviv live overlay candidate",
        .initialization_script = "globalThis.__divuvedRigExecution = " + quoted(rig_execution) + ";",
        .on_page_load = [self](shell::Window&, shell::PageLoad load) {
            if (auto host = self.lock()) host->page_loaded(load);
        },
        .settings = overlay_window_settings()});
    if (!built) {
        logger<"overlays::controller_windows">()->warn("the overlay window could not be built error={}", built.error());
        forbid_rebuild();
        return false;
    }
    std::lock_guard lock(placement_mutex_);
    // A new window has not been placed yet. Forgetting the old placement makes the first frame set
    // position and size even if they equal those of the previous window.
    placement_.reset();
    return true;
}

// The mailbox holds one presentation and the newest wins. Returns true when an undelivered one was
// overwritten; the caller still has to call request_step to have it delivered.
bool OverlaySceneWindow::hand_over(overlays::ScenePresentation presentation) {
    std::lock_guard lock(pending_mutex_);
    const bool replaced = pending_.has_value();
    pending_ = std::move(presentation);
    return replaced;
}

void OverlaySceneWindow::drop_pending() {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
}

// The exchange lets just the first of several requests post; the others rely on the task already
// waiting. The task itself must clear the flag, and each does so at the point that fits its
// mailbox, or no later request would ever be posted.
void OverlaySceneWindow::post_once(std::atomic<bool>& flag, void (OverlaySceneWindow::*task)()) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return;
    std::weak_ptr<OverlaySceneWindow> self = weak_from_this();
    app_.post([self, task] {
        if (auto host = self.lock()) ((*host).*task)();
    });
}

void OverlaySceneWindow::request_step() { post_once(step_posted_, &OverlaySceneWindow::scene_window_delivery); }
void OverlaySceneWindow::request_flush() { post_once(flush_posted_, &OverlaySceneWindow::flush_static_scripts); }

// The fence is stored beside its script and asked only at the flush, so a script that has become
// outdated while waiting can still be skipped.
void OverlaySceneWindow::queue_static_script(std::string script, overlays::SceneFence fence) {
    std::lock_guard lock(queued_mutex_);
    queued_.emplace_back(std::move(script), std::move(fence));
}

void OverlaySceneWindow::page_loaded(shell::PageLoad load) {
    const bool finished = load == shell::PageLoad::finished;
    // A load that has only started clears the flag as well, so nothing is evaluated in a page that
    // is being replaced.
    ready_.store(finished);
    if (!finished) return;
    count(counters_.page_loads);
    bool presentation = false;
    {
        std::lock_guard lock(pending_mutex_);
        presentation = pending_.has_value();
    }
    // Work handed over before the page was ready was left in its mailbox without a task to fetch
    // it, so it has to be requested again here.
    if (presentation) request_step();
    bool scripts = false;
    {
        std::lock_guard lock(queued_mutex_);
        scripts = !queued_.empty();
    }
    if (scripts) request_flush();
}

// One delivery step. With a presentation and a window it checks, builds and shows the frame; with
// a window but no presentation it hides or tears down; without a window the presentation taken out
// is dropped. A wanted tear-down therefore waits while frames are pending.
void OverlaySceneWindow::scene_window_delivery() {
    std::optional<overlays::ScenePresentation> presentation;
    {
        std::lock_guard lock(pending_mutex_);
        presentation.swap(pending_);
    }
    auto window = app_.window(kOverlaySceneLabel);
    if (presentation && window) {
        auto& p = *presentation;
        // A presentation without a check counts as current. Only a refusal for safety hides the
        // window at once; the other failures below mostly raise `needs_hide_` and leave the hiding
        // to a later step.
        const FenceVerdict verdict = p.fence.check ? p.fence.check() : FenceVerdict::Current;
        if (verdict == FenceVerdict::RefusedForSafety) {
            hide_scene_window(*window);
        } else {
            const auto observed = observer_ ? observer_->observe_overlay_window(p.expected.sim)
                                            : overlays::SimWindowAnswer(std::unexpected(overlays::OverlayFailure::ObserverUnavailable));
            // The simulator's window must be found and equal to the one the frame was made for. A
            // missing observer, a failed answer or another kind of answer all count as not the
            // same.
            const bool same = observed && std::holds_alternative<overlays::SimWindowObservation>(*observed) &&
                              std::get<overlays::SimWindowObservation>(*observed) == p.expected;
            if (SceneClock::now() > p.deadline || !same) {
                needs_hide_.store(true);
                count(counters_.failed_hand_overs);
            } else if (!ready_.load()) {
                // The page-load handler posts the step again once the page has loaded.
                std::lock_guard lock(pending_mutex_);
                // A newer presentation may have arrived since the mailbox was emptied; it wins,
                // and this one goes back only into an empty mailbox.
                if (!pending_) pending_ = std::move(presentation);
            } else {
                // Brings the frame up to date by the time it spent waiting: handed over 8 ms ago,
                // it is advanced by 8 ms. A false answer means the frame can no longer be used,
                // and it ends as not_shown.
                const bool valid = !p.advance || p.advance(SceneClock::now() - p.handed_over);
                std::optional<std::string> script;
                const auto start = SceneClock::now();
                if (valid) {
                    script = p.build_script
                                 ? p.build_script(overlays::page_language(language_ ? language_() : std::nullopt),
                                                  size_hint_)
                                 : std::nullopt;
                }
                // A usable frame without a script counts as over the byte cap. The window is
                // hidden and marked as failed, but not rebuilt, since the content and not the
                // window is the cause.
                if (valid && !script) {
                    hide_scene_window(*window);
                    window_failed_.store(true);
                    count(counters_.byte_cap_refusals);
                    warn_frame_over_cap();
                } else {
                    window_failed_.store(false);
                    // Past the branch above, a valid frame always has a script, so it is
                    // dereferenced only when it exists.
                    const Outcome outcome = valid ? present_scene_frame(*window, p, *script, start) : Outcome::not_shown;
                    switch (outcome) {
                        case Outcome::not_shown: needs_hide_.store(true); break;
                        case Outcome::refused: hide_scene_window(*window); break;
                        case Outcome::failed:
                            logger<"overlays::controller_windows">()->warn(
                                "the overlay window failed a call; it is rebuilt in a second");
                            count(counters_.hidden_from_driver);
                            tear_down_scene_window(*window);
                            forbid_rebuild();
                            break;
                        case Outcome::shown: needs_hide_.store(false); break;
                    }
                }
            }
        }
    } else if (!presentation && window) {
        // The exchange uses up the request, so one set_tear_down destroys the window once and
        // later empty steps only hide it.
        if (tear_down_.exchange(false)) {
            tear_down_scene_window(*window);
        } else {
            hide_scene_window(*window);
        }
    }
    // The flag is cleared before the mailbox is looked at again. A hand-over during this step
    // found the flag set and posted nothing, so it is picked up here; in the reverse order, one
    // arriving between the look and the clearing would be stranded.
    step_posted_.store(false);
    bool more = false;
    {
        std::lock_guard lock(pending_mutex_);
        more = pending_.has_value();
    }
    // While the page is loading no new step is posted, as it would only put the frame back and
    // post itself over and over.
    if (ready_.load() && more) request_step();
}

// Places the window, fills the page and shows it last, so the window never appears with old
// content or in an old place. The fence, the deadline and the simulator's window are checked once
// more before showing, because time has passed since the caller checked them.
OverlaySceneWindow::Outcome OverlaySceneWindow::present_scene_frame(shell::Window& window,
                                                                    overlays::ScenePresentation& p,
                                                                    const std::string& script,
                                                                    SceneClock::time_point start) {
    // Handed to the next build_script call as the expected length.
    size_hint_ = script.size();
    if (!closing_.load()) counters_.last_frame_bytes.store(script.size());
    {
        std::lock_guard lock(placement_mutex_);
        // An unknown placement differs from every real one, so a new window is always placed. The
        // value is stored only after all three calls succeed; an unchanged placement costs no
        // window calls.
        if (placement_ != p.placement) {
            const bool placed = window.set_ignore_cursor_events(true) &&
                                window.set_position(p.placement.x, p.placement.y) &&
                                window.set_inner_size({p.placement.width, p.placement.height});
            if (!placed) return Outcome::failed;
            placement_ = p.placement;
        }
    }
    if (!window.evaluate_script(script)) return Outcome::failed;
    if (!closing_.load()) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(SceneClock::now() - start).count();
        // Measured from before the script was built, so it covers building, placing and
        // evaluating, but not showing. 1.5 ms is stored as 1500.
        counters_.last_dispatch_us.store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, us)));
        counters_.deliveries.fetch_add(1);
    }
    if (p.fence.check && p.fence.check() == FenceVerdict::RefusedForSafety) return Outcome::refused;
    // The page keeps the new content; it is shown only over the simulator still in front.
    if (SceneClock::now() > p.deadline || !observer_ || !observer_->still_in_front(p.expected.window)) {
        return Outcome::not_shown;
    }
    if (!window.show()) return Outcome::failed;
    shown_.store(true);
    return Outcome::shown;
}

// Results are dropped because hiding goes on whatever a single call answers. `placement_` is kept,
// so the next frame at the same place need not move the window.
void OverlaySceneWindow::hide_scene_window(shell::Window& window) {
    shown_.store(false);
    (void)window.set_ignore_cursor_events(true);
    if (ready_.load()) (void)window.evaluate_script(overlays::kSceneHideScript);
    (void)window.hide();
}

void OverlaySceneWindow::tear_down_scene_window(shell::Window& window) {
    shown_.store(false);
    (void)window.set_ignore_cursor_events(true);
    (void)window.hide();
    (void)window.close();
    // The page is gone with its window, so scripts must wait for the next load, and the next
    // window must be placed afresh.
    ready_.store(false);
    std::lock_guard lock(placement_mutex_);
    placement_.reset();
}

void OverlaySceneWindow::flush_static_scripts() {
    // Cleared first, so that a script queued from here on can post its own flush. If the page is
    // not ready the queue is left untouched and page_loaded asks again.
    flush_posted_.store(false);
    auto window = app_.window(kOverlaySceneLabel);
    if (!ready_.load() || !window) return;
    std::vector<std::pair<std::string, overlays::SceneFence>> scripts;
    {
        std::lock_guard lock(queued_mutex_);
        // Taken out under the lock but run without it, so callers can queue more scripts
        // meanwhile.
        scripts.swap(queued_);
    }
    for (auto& [script, fence] : scripts) {
        if (script.empty()) break;
        // A fence that no longer holds skips its own script only; the ones after it still run.
        if (fence.quick && !fence.quick()) continue;
        (void)window->evaluate_script(script);
    }
}

void OverlaySceneWindow::warn_frame_over_cap() {
    const auto now = SceneClock::now();
    {
        std::lock_guard lock(cap_mutex_);
        // The time is stored only when a warning is logged. With oversized frames at 0, 30 and 61
        // seconds, the first and the last are logged.
        if (last_cap_warning_ && now - *last_cap_warning_ < kCapWarningPause) return;
        last_cap_warning_ = now;
    }
    core::log::event(logger<"overlays::controller_windows">(), core::log::Level::warn,
                     "an overlay frame is over the byte cap and was not shown; reduce the widgets or rows",
                     {{"cap", static_cast<std::uint64_t>(overlays::kSceneFrameByteCap)}});
}

void OverlaySceneWindow::enqueue_trace_batch(overlays::OverlayTraceFrame batch, std::function<bool()> fence) {
    {
        std::lock_guard lock(trace_mutex_);
        // A full mailbox gives up its oldest batch and marks the next one, so the page can tell
        // that data is missing before it. If batches 1, 2 and 3 fill the mailbox and 4 arrives, 2
        // is marked and 2, 3, 4 remain. The cap must be at least two for a batch to be left to
        // mark.
        if (traces_.size() >= overlays::kTraceMailboxBatches) {
            traces_.pop_front();
            traces_.front().gap_before = true;
        }
        traces_.push_back(std::move(batch));
        // One fence stands for the whole mailbox: the newest replaces the earlier one and decides
        // for the older batches too.
        trace_fence_ = std::move(fence);
    }
    post_once(trace_scheduled_, &OverlaySceneWindow::deliver_trace_batches);
}

void OverlaySceneWindow::deliver_trace_batches() {
    std::deque<overlays::OverlayTraceFrame> batches;
    std::function<bool()> fence;
    {
        std::lock_guard lock(trace_mutex_);
        batches.swap(traces_);
        fence.swap(trace_fence_);
        // Cleared under the lock that empties the mailbox. A batch is thus either part of this
        // run, or added later by a caller that can post the next one.
        trace_scheduled_.store(false);
    }
    // The batches have already left the mailbox. If the page is not ready, the fence fails or the
    // window is missing, they are lost and not tried again, unlike frames and static scripts.
    if (!batches.empty() && ready_.load() && (!fence || fence())) {
        if (auto window = app_.window(kOverlaySceneLabel)) {
            const std::vector<overlays::OverlayTraceFrame> run(std::make_move_iterator(batches.begin()),
                                                              std::make_move_iterator(batches.end()));
            std::string json = "[";
            overlays::write_overlay_trace_frames(json, run);
            json += "]";
            (void)window->evaluate_script(overlays::scene_trace_script(json));
        }
    }
    bool more = false;
    {
        std::lock_guard lock(trace_mutex_);
        more = !traces_.empty();
    }
    if (more) post_once(trace_scheduled_, &OverlaySceneWindow::deliver_trace_batches);
}

}  // namespace zv::app
