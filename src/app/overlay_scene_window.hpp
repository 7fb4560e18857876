#pragma once

// The overlay scene window on the desktop shell: the scene window host the
// overlay controller and bridge hand their work to, applied on the shell's
// main thread. It places the window over the simulator's, shows it only while
// the simulator's window is still the one in front, evaluates the static,
// visual, trace and hide scripts in its page, and destroys the window after
// a failed call so that it is built again a second later.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "overlays/delivery/scene_window_host.hpp"
#include "shell/shell.hpp"

namespace zv::app {

class OverlaySceneWindow final : public overlays::SceneWindowHost,
                                 public std::enable_shared_from_this<OverlaySceneWindow> {
public:
    // `language` reads the interface language; `app` outlives the host's tasks.
    static std::shared_ptr<OverlaySceneWindow> create(shell::Shell& app,
                                                      std::shared_ptr<overlays::SimWindowObserver> observer,
                                                      std::function<std::optional<std::string>()> language);

    bool window_exists() override;
    bool ready() const override { return ready_.load(); }
    bool needs_hide() const override { return needs_hide_.load(); }
    bool may_build(overlays::SceneClock::time_point now) override;
    bool build_window(std::string_view rig_execution) override;
    bool hand_over(overlays::ScenePresentation presentation) override;
    void drop_pending() override;
    void set_tear_down() override { tear_down_.store(true); }
    void clear_window_failed() override { window_failed_.store(false); }
    void request_step() override;
    void queue_static_script(std::string script, overlays::SceneFence fence) override;
    void request_flush() override;
    void enqueue_trace_batch(overlays::OverlayTraceFrame batch, std::function<bool()> fence) override;
    const overlays::SceneWindowCounters& counters() const override { return counters_; }
    void set_closing() override { closing_.store(true); }

    bool shown() const { return shown_.load(); }
    bool window_failed() const override { return window_failed_.load(); }
    void note_hidden_from_driver() override { count(counters_.hidden_from_driver); }

private:
    enum class Outcome { shown, not_shown, refused, failed };

    OverlaySceneWindow(shell::Shell& app, std::shared_ptr<overlays::SimWindowObserver> observer,
                       std::function<std::optional<std::string>()> language)
        : app_(app), observer_(std::move(observer)), language_(std::move(language)) {}

    // Main thread.
    void scene_window_delivery();
    void flush_static_scripts();
    void deliver_trace_batches();
    void hide_scene_window(shell::Window& window);
    void tear_down_scene_window(shell::Window& window);
    Outcome present_scene_frame(shell::Window& window, overlays::ScenePresentation& presentation,
                                const std::string& script, overlays::SceneClock::time_point start);
    void warn_frame_over_cap();
    void page_loaded(shell::PageLoad load);
    void count(std::atomic<std::uint64_t>& counter) {
        if (!closing_.load()) counter.fetch_add(1);
    }
    // Posts `task` once: `flag` stays set until the task has run.
    void post_once(std::atomic<bool>& flag, void (OverlaySceneWindow::*task)());
    void forbid_rebuild();

    shell::Shell& app_;
    std::shared_ptr<overlays::SimWindowObserver> observer_;
    std::function<std::optional<std::string>()> language_;

    std::mutex pending_mutex_;
    std::optional<overlays::ScenePresentation> pending_;
    std::mutex queued_mutex_;
    std::vector<std::pair<std::string, overlays::SceneFence>> queued_;
    std::mutex placement_mutex_;
    std::optional<overlays::ScenePlacement> placement_;
    std::mutex rebuild_mutex_;
    overlays::SceneClock::time_point rebuild_not_before_{};
    std::mutex cap_mutex_;
    std::optional<overlays::SceneClock::time_point> last_cap_warning_;
    std::mutex trace_mutex_;
    std::deque<overlays::OverlayTraceFrame> traces_;
    std::function<bool()> trace_fence_;

    std::atomic<bool> ready_{false};
    std::atomic<bool> shown_{false};
    std::atomic<bool> window_failed_{false};
    std::atomic<bool> needs_hide_{false};
    std::atomic<bool> closing_{false};
    std::atomic<bool> tear_down_{false};
    std::atomic<bool> step_posted_{false};
    std::atomic<bool> flush_posted_{false};
    std::atomic<bool> trace_scheduled_{false};
    std::size_t size_hint_ = 0;  // main thread
    overlays::SceneWindowCounters counters_;
};

}  // namespace zv::app
