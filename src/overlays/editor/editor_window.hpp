#pragma once

// The overlay editor window: while a placement has a draft it lies exactly
// over the simulator window's client area and shows the draft's widgets for
// the driver to move and resize. A watcher thread decides every 100 ms what
// the window should show; a service on the shell's main thread creates,
// moves, feeds, shows and closes it. A request is good for 500 ms, so a
// stalled watcher lets the next service run end the placement.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "live/runtime.hpp"
#include "overlays/editor/edit_runner.hpp"

namespace zv::overlays {

inline constexpr std::string_view kEditorWindowPage = "src/components/overlays/editor/native.html";
inline constexpr std::string_view kEditorWindowTitle = "Vodeviv overlay editor";
inline constexpr std::chrono::milliseconds kEditorWatchInterval{100};
// How long a request stays good, and how long the watcher bears a busy editor.
inline constexpr std::chrono::milliseconds kEditorRequestLife{500};
inline constexpr std::size_t kEditorStateLimit = 65'536;
inline constexpr std::uint64_t kEditorAreaLimit = 67'108'864;  // 64 x 1,048,576 pixels

// The editor window on the desktop shell, which the application implements.
// Everything but `post` runs on the shell's main thread.
class EditorWindowDesk {
public:
    virtual ~EditorWindowDesk() = default;
    // Queues `work` on the main thread; false when it could not be queued.
    virtual bool post(std::function<void()> work) = 0;
    // Builds the window hidden over the page, and reports each load of the
    // page (true once it finished); the window's native handle.
    virtual std::expected<DesktopWindowId, std::string> build(std::function<void(bool finished)> on_page_load) = 0;
    virtual std::expected<void, std::string> place(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height) = 0;
    virtual std::expected<void, std::string> evaluate(const std::string& script) = 0;
    virtual std::expected<void, std::string> ignore_pointer(bool ignore) = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> focus() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> close() = 0;
};

// What the window should show next, and what it must still match to show it.
struct EditorWindowRequest {
    OverlayEditorDraft draft;
    OverlayEditContext context;
    PlacementFrame frame;
    std::uint64_t overlay_state = 0;
    OverlayEditState state;
    EditorPresentation presentation;
    core::MonotonicTime deadline;
};

// The script that hands the page its presentation and state; none when the
// state's text is over the limit.
std::optional<std::string> editor_state_script(const EditorPresentation& presentation, const OverlayEditState& state);

struct EditorWindowParts {
    std::shared_ptr<OverlayEditorHost> host;
    // What the placement reads now.
    std::function<EditOperationServices()> services;
    std::shared_ptr<EditorWindowDesk> desk;
    // Raises (true) or lowers the overlays' demand for live data.
    std::function<void(bool)> live_demand;
    // Holds (true) or releases the overlays' scripts while the draft is shown.
    std::function<void(bool)> hold_overlays;
};

class OverlayEditorWindowController : public std::enable_shared_from_this<OverlayEditorWindowController> {
public:
    static std::shared_ptr<OverlayEditorWindowController> create(EditorWindowParts parts);
    ~OverlayEditorWindowController();

    // Starts the watcher thread ("divuved-overlay-editor-window"), which looks
    // every 100 ms while a placement is current and sleeps while none is; the
    // error text when it could not start.
    std::expected<void, std::string> start_watcher(const live::ThreadStarter& start);
    // One tick of the watcher.
    void watch_once();

    // Posts one service run unless one is posted already; false when posting failed.
    bool post_editor_message();
    // Main thread.
    void editor_window_service();
    void close_editor_window();
    // Main thread: the driver closed the window.
    void window_close_requested();

    // Any thread: the program ends the placement and the window goes.
    void end_placement_and_close(OverlayEditRefusal reason);
    // The exit path: ends the placement as cancelled and waits up to `wait`
    // for the watcher thread.
    void shut_down_editor_window(std::chrono::milliseconds wait);

private:
    explicit OverlayEditorWindowController(EditorWindowParts parts) : parts_(std::move(parts)) {}

    bool request_valid(const EditorWindowRequest& request) const;
    bool apply_request(const EditorWindowRequest& request);
    void watcher_failure(OverlayEditRefusal code);
    void watcher_close();
    void set_demand(bool raised);
    void end_by_window(std::uint64_t generation, OverlayEditRefusal reason);
    // Wakes a watcher that sleeps for want of a placement.
    void placement_began();

    EditorWindowParts parts_;

    std::mutex pending_mutex_;
    std::optional<EditorWindowRequest> pending_;
    std::atomic<bool> posted_{false};
    std::atomic<bool> shut_down_{false};
    // Set by the main thread while a window exists.
    std::atomic<bool> window_open_{false};

    // Main thread.
    bool page_ready_ = false;
    std::uint64_t focused_generation_ = 0;
    std::uint64_t built_for_placement_ = 0;
    std::atomic<std::uint64_t> window_generation_{0};

    // The watcher's own.
    std::optional<core::MonotonicTime> last_request_;
    std::atomic<bool> demand_raised_{false};

    std::mutex thread_mutex_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    // A placement began since the watcher last looked; under wake_mutex_.
    bool placement_news_ = false;
    std::thread watcher_;
    std::shared_ptr<std::atomic<bool>> watcher_done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zv::overlays
