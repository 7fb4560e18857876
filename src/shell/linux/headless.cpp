/*
 * Runs an application's event loop with no display, fed by lines of text, and keeps windows,
 * dialogs and tray requests as plain records. create() takes the instance lock, opens the
 * listeners and wires LineClients to the handlers; run() then starts the lines, calls the set-up
 * and works through the task queue until end_loop() marks it as exiting. Exit requests, dialog and
 * picker callbacks and page-load notices go through post(), so they run one at a time on the
 * loop's thread. Separate mutexes guard the window map, the queue with its exit fields, and the
 * recorded requests; each window has its own besides.
 */
#include "shell/headless.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/single_instance.hpp"
#include "shell/calls.hpp"
#include "shell/linux/instance.hpp"
#include "shell/linux/line_clients.hpp"
#include "shell/protocol.hpp"

#include <map>

namespace zv::shell {

namespace {

using core::log::logger;

// A window that is only a WindowRecord behind a mutex. Setters go through change(), which fails
// once the window is closed; getters read a copy from snapshot() and keep answering after the
// close with the last values.
class HeadlessWindow final : public Window {
public:
    // Only title, size, visibility and address are taken from the configuration; its style leaves
    // no trace in the record.
    HeadlessWindow(const WindowConfig& config, std::optional<Monitor> monitor, PhysicalSize frame)
        : label_(config.label), monitor_(std::move(monitor)), frame_(frame) {
        record_.title = config.title;
        record_.inner_size = config.inner_size;
        record_.visible = config.visible;
        record_.url = config.url;
    }

    std::string label() const override { return label_; }

    std::expected<void, std::string> set_title(std::string_view title) override {
        return change([&](WindowRecord& r) { r.title = std::string(title); });
    }
    std::expected<void, std::string> set_zoom(double factor) override {
        return change([&](WindowRecord& r) { r.zoom = factor; });
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override { return monitor_; }
    std::expected<PhysicalSize, std::string> inner_size() override { return snapshot().inner_size; }
    // Inner size plus the fixed frame: an 800x600 window with a 16x40 frame reports 816x640.
    std::expected<PhysicalSize, std::string> outer_size() override {
        const auto inner = snapshot().inner_size;
        return PhysicalSize{inner.width + frame_.width, inner.height + frame_.height};
    }
    std::expected<void, std::string> set_inner_size(PhysicalSize size) override {
        return change([&](WindowRecord& r) { r.inner_size = size; });
    }
    // Centres the outer rectangle in the monitor's work area and records the result; without a
    // monitor it fails and leaves the position alone.
    std::expected<void, std::string> center() override {
        if (!monitor_) return std::unexpected(std::string("no monitor to centre the window on"));
        // Read before change() is entered: outer_size() takes the same non-recursive mutex through
        // snapshot(), so calling it inside the lambda would deadlock.
        const auto outer = *outer_size();
        const auto& area = monitor_->work_area;
        // The subtraction is done in 64 signed bits because both sizes are unsigned. A space of
        // 1920 and a size of 800 give 560; a window of 2000 in the same space gives -40, hanging
        // over both edges equally, where unsigned arithmetic would wrap.
        const auto offset = [](std::uint32_t space, std::uint32_t size) {
            return static_cast<std::int32_t>((static_cast<std::int64_t>(space) - size) / 2);
        };
        return change([&](WindowRecord& r) {
            r.position = PhysicalRect{area.x + offset(area.width, outer.width),
                                      area.y + offset(area.height, outer.height), outer.width, outer.height};
        });
    }
    std::expected<void, std::string> show() override {
        return change([](WindowRecord& r) { r.visible = true; });
    }
    std::expected<void, std::string> hide() override {
        return change([](WindowRecord& r) { r.visible = false; });
    }
    std::expected<void, std::string> unminimize() override {
        return change([](WindowRecord& r) { r.minimized = false; });
    }
    // Sets this record's flag only; the records of other windows keep theirs, so several can be
    // focused at once.
    std::expected<void, std::string> set_focus() override {
        return change([](WindowRecord& r) { r.focused = true; });
    }
    std::expected<bool, std::string> is_visible() override { return snapshot().visible; }
    std::expected<bool, std::string> is_minimized() override { return snapshot().minimized; }
    // Replaces the recorded address and nothing more; the page-load handler given to
    // build_window() is not called again.
    std::expected<void, std::string> navigate(std::string_view url) override {
        return change([&](WindowRecord& r) { r.url = std::string(url); });
    }
    std::expected<void, std::string> set_webview_visible(bool visible) override {
        return change([&](WindowRecord& r) { r.webview_visible = visible; });
    }
    std::expected<void, std::string> set_memory_target(MemoryTarget target) override {
        return change([&](WindowRecord& r) { r.memory_target = target; });
    }
    // The rectangle takes the outer size as it is at this call; a later set_inner_size() changes
    // inner_size but not the stored rectangle. As in center(), the size is read before the lock is
    // taken.
    std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override {
        const auto outer = *outer_size();
        return change([&](WindowRecord& r) { r.position = PhysicalRect{x, y, outer.width, outer.height}; });
    }
    // The script is kept, not run, so success here says only that the window was still open.
    std::expected<void, std::string> evaluate_script(std::string_view script) override {
        return change([&](WindowRecord& r) { r.scripts.emplace_back(script); });
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        return change([&](WindowRecord& r) { r.ignores_cursor_events = ignore; });
    }
    // The first call marks the window closed and tells the shell; a second one gets the error and
    // does not call on_close_ again.
    std::expected<void, std::string> close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::unexpected("the window " + label_ + " was closed");
            closed_ = true;
        }
        // Called after the mutex is released. The callback takes windows_mutex, while
        // window_record() takes windows_mutex first and then this window's mutex; holding both
        // here in the opposite order could deadlock. Windows from the start-up configuration have
        // no callback and stay in the map after closing.
        if (on_close_) on_close_(label_);
        return {};
    }

    // A window built while the program runs; `on_close` forgets it in the shell.
    void set_built(const WindowBuild& build, std::function<void(const std::string&)> on_close) {
        // Written without the lock, so this must run before the window is put in the map, where
        // other threads can find it.
        record_.settings = build.settings;
        record_.initialization_script = build.initialization_script;
        // A new window starts focused only if it is visible, asks for focus and can take it; one
        // false among the three is enough to leave it unfocused.
        record_.focused = build.settings.visible && build.settings.focused && build.settings.focusable;
        on_close_ = std::move(on_close);
    }

    // Returns a copy, so the caller sees one consistent state and holds no lock while using it.
    WindowRecord snapshot() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

private:
    // The one path by which an open window's record is altered: the closed check and the edit
    // happen under one lock, so no change slips in after close(). The callable runs with the mutex
    // held and must not call back into methods that lock it.
    template <class F>
    std::expected<void, std::string> change(F&& f) {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected("the window " + label_ + " was closed");
        f(record_);
        return {};
    }

    // The label, monitor and frame are const and so are read without the mutex; record_ and
    // closed_ are what it guards.
    const std::string label_;
    const std::optional<Monitor> monitor_;
    const PhysicalSize frame_;
    mutable std::mutex mutex_;
    WindowRecord record_;
    bool closed_ = false;
    std::function<void(const std::string&)> on_close_;
};

}  // namespace

// The shell's working state, kept on the heap at a fixed address so that the line handlers and
// window callbacks can hold a plain pointer to it.
struct HeadlessShell::Impl {
    explicit Impl(HeadlessShell& s) : shell(s) {}

    HeadlessShell& shell;
    // Kept as long as the shell lives, not just for the run; empty when no lock was asked for or
    // it could not be taken for a reason other than another holder.
    std::optional<platform::InstanceLock> instance_lock;
    // The input, the socket clients and the hand-over socket; made with the shell.
    std::unique_ptr<LineClients> lines;
    // Shared with the code that answers requests: invoke_line() is given it with each line, and
    // run() uses it at the end to answer whatever is still open.
    std::shared_ptr<CallBook> calls = std::make_shared<CallBook>();
    // Windows are built and closed on the main thread, looked up from any.
    mutable std::mutex windows_mutex;
    // A closed window may outlive the shell: it forgets itself only while this lives.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // The transparent comparison lets window() look up a string_view without building a string.
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;

    // Guards the queue, exiting, exit_code and restarting together, so a task is either queued
    // before the exit or refused after it.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::function<void()>> queue;
    // Set at the start of run(); until then it equals no thread's id.
    std::thread::id main_thread;
    // Goes from false to true once and is never reset, so a shell's loop runs only one time.
    bool exiting = false;
    int exit_code = 0;
    bool restarting = false;

    InvokeHandler invoke;
    RunEventHandler run_events;
    std::function<void(SecondLaunch)> second_launch;
    // Kept for form: without a tray no row is ever picked and the icon is
    // never clicked, and a window record reports no events.
    std::function<void(std::string_view)> tray_menu;
    std::function<void(const TrayIconEvent&)> tray_icon;
    std::function<void(Window&, WindowEvent&)> window_events;
    // Kept for form too: no shortcut is ever registered.
    std::function<void(std::string_view, ShortcutState)> shortcut;

    mutable std::mutex records_mutex;
    std::vector<MessageDialog> dialogs;
    std::vector<TrayMenu> trays;
    std::vector<std::string> shortcuts;
    bool autostart = false;
    std::size_t folder_pickers = 0;
    std::size_t file_pickers = 0;

    void end_loop(int code, bool restart);
};

// Only records the outcome and wakes the loop, which stops before taking another task. A restart,
// once asked for, is not undone by a later call without it.
void HeadlessShell::Impl::end_loop(int code, bool restart) {
    std::lock_guard lock(queue_mutex);
    exiting = true;
    exit_code = code;
    restarting = restarting || restart;
    queue_cv.notify_all();
}

// Builds the shell step by step; a failure at any point returns the error and destroys what was
// built so far. Nothing is read yet: that begins in run().
std::expected<std::unique_ptr<HeadlessShell>, HeadlessBuildError> HeadlessShell::create(HeadlessOptions options) {
    std::unique_ptr<HeadlessShell> shell(new HeadlessShell(std::move(options)));
    auto& impl = *shell->impl_;
    const auto& opts = shell->options_;

    // Comes before the other endpoints are opened, so a launch that is handed over to a running
    // instance never reaches the step that listens on the request socket.
    auto hold = hold_instance(opts.instance_lock, opts.instance_socket, opts.args);
    if (!hold) {
        return std::unexpected(HeadlessBuildError{hold.error().already_running
                                                      ? HeadlessBuildError::Kind::already_running
                                                      : HeadlessBuildError::Kind::failed,
                                                  hold.error().text});
    }
    impl.instance_lock = std::move(hold->lock);

    LineClients::Endpoints endpoints;
    endpoints.input_fd = opts.input_fd;
    endpoints.output_fd = opts.output_fd;
    endpoints.instance_listener = std::move(hold->listener);
    endpoints.instance_socket = opts.instance_socket;
    if (opts.ipc_socket) {
        auto listener = platform::local_socket::listen_owner_only(*opts.ipc_socket);
        if (!listener) {
            // The endpoints may already hold the hand-over listener, and no LineClients has taken
            // charge of them yet, so they are closed here by hand.
            LineClients::close(endpoints);
            return std::unexpected(HeadlessBuildError{HeadlessBuildError::Kind::failed, listener.error()});
        }
        endpoints.ipc_listener = std::move(*listener);
        endpoints.ipc_socket = opts.ipc_socket;
    }
    // The handlers keep this plain pointer, which stays valid when the owning unique_ptr moves;
    // the destructor stops the lines before the state goes.
    Impl* at = &impl;
    LineClients::Handlers handlers;
    // The invoke handler is looked up at each request, so one set after create() is the one used.
    handlers.request = [at](const std::string& line, LineWriter to) {
        invoke_line(line, at->shell, at->invoke, at->calls, std::move(to));
    };
    // A launch that arrives while no handler is set is dropped.
    handlers.launch = [at](SecondLaunch launch) {
        if (at->second_launch) at->second_launch(std::move(launch));
    };
    // End of input quits the way the tray's quit item does.
    handlers.input_ended = [at] { at->shell.request_exit(0); };
    // Nothing more can be read or answered: quit, rather than leave the
    // program running deaf until it is killed.
    handlers.failed = [at] { at->shell.request_exit(1); };
    auto lines = LineClients::create(*shell, std::move(endpoints), std::move(handlers));
    if (!lines) return std::unexpected(HeadlessBuildError{HeadlessBuildError::Kind::failed, lines.error()});
    impl.lines = std::move(*lines);
    return shell;
}

HeadlessShell::HeadlessShell(HeadlessOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
    // With a repeated label, emplace keeps the first window and ignores the later one.
    for (const auto& config : options_.windows) {
        impl_->windows.emplace(config.label,
                               std::make_shared<HeadlessWindow>(config, options_.monitor, options_.window_frame));
    }
}

HeadlessShell::~HeadlessShell() {
    // The handlers point into impl_, so they are stopped before it is destroyed. The pointer is
    // null when create() failed early; after a run this is a second stop, since run() ends with
    // one too.
    if (impl_->lines) impl_->lines->stop();
}

// An unknown label gives null. The returned pointer keeps the window object alive even if it is
// closed and leaves the map meanwhile.
std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return nullptr;
    return it->second;
}

std::expected<std::optional<Monitor>, std::string> HeadlessShell::primary_monitor() {
    if (!options_.monitor) return std::unexpected(std::string("no display: the headless shell has no monitor"));
    return options_.monitor;
}

std::expected<std::vector<Monitor>, std::string> HeadlessShell::monitors() {
    if (!options_.monitor) return std::unexpected(std::string("no display: the headless shell has no monitor"));
    return std::vector<Monitor>{*options_.monitor};
}

// Makes the window complete, then publishes it under its label, then queues its page load. The
// inner size starts as the default value, whatever the build asks for in its settings.
std::expected<std::shared_ptr<Window>, std::string> HeadlessShell::build_window(WindowBuild build) {
    auto window = std::make_shared<HeadlessWindow>(
        WindowConfig{build.label, build.title, {}, build.settings.visible, build.url, {}}, options_.monitor,
        options_.window_frame);
    Impl* impl = impl_.get();
    // Closing frees the label, so another window can be built under it later.
    window->set_built(build, [impl, alive = std::weak_ptr<int>(impl_->alive)](const std::string& label) {
        const auto living = alive.lock();
        if (!living) return;
        std::lock_guard lock(impl->windows_mutex);
        impl->windows.erase(label);
    });
    {
        std::lock_guard lock(impl_->windows_mutex);
        // emplace does not replace: a taken label leaves the open window as it is, and the new one
        // is discarded without its page load being queued.
        if (!impl_->windows.emplace(build.label, window).second) {
            return std::unexpected("a window labelled " + build.label + " is already open");
        }
    }
    if (build.on_page_load) {
        // The queued task must not keep the window alive: if it was closed and let go before its
        // turn, the load is skipped.
        std::weak_ptr<HeadlessWindow> weak = window;
        post([weak, handler = std::move(build.on_page_load)] {
            auto w = weak.lock();
            if (!w) return;
            // Both notices come from one task, so no other posted task runs between them.
            handler(*w, PageLoad::started);
            handler(*w, PageLoad::finished);
        });
    }
    return window;
}

// Joins the user's data folder and the bundle identifier; the joined folder itself is not created
// here.
std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() {
    auto base = ZV_TRY(platform::user_data_dir());
    return base / options_.bundle_identifier;
}

void HeadlessShell::emit(std::string_view event, const Json& payload) {
    impl_->lines->emit(event_line(event, payload));
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }

void HeadlessShell::set_run_event_handler(RunEventHandler handler) { impl_->run_events = std::move(handler); }

void HeadlessShell::set_second_launch_handler(std::function<void(SecondLaunch)> handler) {
    impl_->second_launch = std::move(handler);
}

void HeadlessShell::set_tray_menu_handler(std::function<void(std::string_view)> handler) {
    impl_->tray_menu = std::move(handler);
}

void HeadlessShell::set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) {
    impl_->tray_icon = std::move(handler);
}

void HeadlessShell::set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) {
    impl_->window_events = std::move(handler);
}

// Can be called from any thread. Tasks posted before run() wait in the queue and run, in order,
// once the set-up has returned.
void HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->queue_mutex);
        // The check and the push share one lock; otherwise a task could land in the queue after
        // run() has emptied it and never be run or dropped.
        if (!impl_->exiting) {
            impl_->queue.push_back(std::move(task));
            impl_->queue_cv.notify_one();
            return;
        }
    }
    // The loop has ended: the task is dropped here, outside the lock, since
    // what it holds (a responder, say) may still write when it goes.
    task = nullptr;
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// Posted even from the main thread, so tasks already queued run first and the handler is never
// entered from within this call. Without a handler the exit goes ahead; with prevent_exit set the
// loop simply carries on. Tasks behind a granted exit are dropped unrun.
void HeadlessShell::request_exit(int code) {
    post([this, code] {
        RunEvent event{RunEvent::Kind::exit_requested, code, false};
        if (impl_->run_events) impl_->run_events(event);
        if (!event.prevent_exit) impl_->end_loop(code, false);
    });
}

// Skips the exit_requested event, so no handler can refuse; the final exit event is still sent,
// with code 0.
void HeadlessShell::restart() {
    post([this] { impl_->end_loop(0, true); });
}

bool HeadlessShell::wait_for_answers(std::chrono::steady_clock::time_point deadline) {
    return impl_->calls->wait_until_answered(deadline);
}

// Reports the dialog, records it, and answers later with DialogOutcome::closed. The dialog is
// moved into the records last, after its texts have been copied for the output and the payload.
void HeadlessShell::message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) {
    // Nobody can press a button here: the dialog is shown on standard error
    // and to the front end, and closes without a choice.
    Json buttons = Json::array();
    if (dialog.choice) {
        buttons.push_back(dialog.choice->first);
        buttons.push_back(dialog.choice->second);
    } else {
        buttons.push_back("OK");
    }
    const std::string text = dialog.title + "\n" + dialog.message + "\n";
    platform::local_socket::write_all(2, text, false);
    Json payload = Json::object();
    payload["title"] = dialog.title;
    payload["message"] = dialog.message;
    payload["buttons"] = std::move(buttons);
    emit("shell:dialog", payload);
    {
        std::lock_guard lock(impl_->records_mutex);
        impl_->dialogs.push_back(std::move(dialog));
    }
    // Posted so that the callback runs on the main thread and never inside this call. If the loop
    // has already ended it is dropped uncalled, so callers cannot count on it during shutdown.
    post([done = std::move(done)] {
        if (done) done(DialogOutcome::closed);
    });
}

// Counts the request at once and posts the empty answer, on the same terms as message_dialog().
void HeadlessShell::pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
    // Nobody can choose a folder here: the picker closes as cancelled.
    {
        std::lock_guard lock(impl_->records_mutex);
        ++impl_->folder_pickers;
    }
    post([done = std::move(done)] {
        if (done) done(std::nullopt);
    });
}

void HeadlessShell::pick_file(FileFilter, std::function<void(std::optional<std::filesystem::path>)> done) {
    // As the folder picker: nobody can choose here, the dialog closes as cancelled.
    {
        std::lock_guard lock(impl_->records_mutex);
        ++impl_->file_pickers;
    }
    post([done = std::move(done)] {
        if (done) done(std::nullopt);
    });
}

std::size_t HeadlessShell::file_picker_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->file_pickers;
}

// The menu is recorded although the call fails. create_tray() and update_tray() append to the same
// list, so tray_requests() shows both in the order they came.
std::expected<void, std::string> HeadlessShell::create_tray(TrayMenu menu) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->trays.push_back(std::move(menu));
    return std::unexpected(std::string("no tray: the headless shell has no display"));
}

std::expected<void, std::string> HeadlessShell::update_tray(TrayMenu menu) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->trays.push_back(std::move(menu));
    return std::unexpected(std::string("no tray: the headless shell has no display"));
}

void HeadlessShell::set_shortcut_handler(std::function<void(std::string_view, ShortcutState)> handler) {
    impl_->shortcut = std::move(handler);
}

// Records what was asked and then refuses; the same accelerator asked for twice is listed twice.
std::expected<void, std::string> HeadlessShell::register_shortcut(std::string accelerator) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->shortcuts.push_back(std::move(accelerator));
    return std::unexpected(std::string("no global shortcuts: the headless shell has no display"));
}

// Fails for every accelerator, as register_shortcut() never succeeds; the recorded requests are
// left as they are.
std::expected<void, std::string> HeadlessShell::unregister_shortcut(std::string_view accelerator) {
    return std::unexpected("no global shortcut " + std::string(accelerator) + " is registered");
}

void HeadlessShell::unregister_all_shortcuts() {}

// With a desktop entry the answer comes from the platform on each call; without one it is the flag
// last set in memory, false at first.
std::expected<bool, std::string> HeadlessShell::autostart_enabled() {
    if (options_.autostart) return platform::autostart_enabled(*options_.autostart);
    std::lock_guard lock(impl_->records_mutex);
    return impl_->autostart;
}

std::expected<void, std::string> HeadlessShell::set_autostart_enabled(bool enabled) {
    if (options_.autostart) return platform::set_autostart_enabled(*options_.autostart, enabled);
    std::lock_guard lock(impl_->records_mutex);
    impl_->autostart = enabled;
    return {};
}

std::expected<std::shared_ptr<Updater>, std::string> HeadlessShell::build_updater() {
    return std::unexpected(std::string("the headless shell does not install updates"));
}

// Set-up, loop and shutdown in that order, all on the calling thread. A set-up that throws skips
// the loop and the exit event but still goes through the answering and stopping below.
std::expected<int, std::string> HeadlessShell::run(std::function<void(Shell&)> setup) {
    auto& impl = *impl_;
    // Set before the lines start, so that on_main_thread() is already right when the first request
    // comes in.
    impl.main_thread = std::this_thread::get_id();
    impl.lines->start();

    std::optional<std::string> failure;
    try {
        if (setup) setup(*this);
    } catch (const std::exception& e) {
        failure = std::string("set-up failed: ") + e.what();
    } catch (...) {
        failure = std::string("set-up failed");
    }

    std::unique_lock lock(impl.queue_mutex);
    while (!failure && !impl.exiting) {
        impl.queue_cv.wait(lock, [&impl] { return !impl.queue.empty() || impl.exiting; });
        // Exiting wins over waiting tasks: with three still queued, none of them runs.
        if (impl.exiting) break;
        auto task = std::move(impl.queue.front());
        impl.queue.pop_front();
        // Released while the task runs, because tasks call post() and end_loop(), which take the
        // same mutex.
        lock.unlock();
        // An exception costs only the task that threw it; it is logged and the loop goes on.
        try {
            task();
        } catch (const std::exception& e) {
            logger<"shell">()->error("A main-thread task panicked: {}", e.what());
        } catch (...) {
            logger<"shell">()->error("A main-thread task panicked");
        }
        lock.lock();
    }
    // Also needed after a failed set-up, where end_loop() may never have run: from here on post()
    // refuses tasks.
    impl.exiting = true;
    // Taken out under the lock but destroyed further down without it, since a task's captures may
    // call post() as they go. The clear() makes the moved-from queue certainly empty.
    auto dropped = std::move(impl.queue);
    impl.queue.clear();
    const int code = impl.exit_code;
    const bool restarting = impl.restarting;
    lock.unlock();

    // Sent once the loop is over, so prevent_exit has no effect here and tasks posted by the
    // handler are dropped.
    if (!failure) {
        RunEvent exit_event{RunEvent::Kind::exit, code, false};
        if (impl.run_events) impl.run_events(exit_event);
    }
    // Every request read is answered before the shell ends: a command still
    // running did not finish, and a request still queued never ran (its line
    // answers as it goes, outside the lock). Input is read until then, so a
    // request that arrives meanwhile is answered as not run as well.
    impl.calls->answer_all(Answer{false, Json(std::string(kQuittingUnfinished))});
    dropped.clear();
    // Nothing is read or accepted any more; the shell itself may outlive the run.
    impl.lines->stop();
    if (failure) return std::unexpected(*failure);

    if (restarting) {
        // Reached after the lines have stopped. On success the process is replaced and this never
        // returns; what comes back is therefore the text of a failure.
        return std::unexpected(restart_process(options_.args));
    }
    return code;
}


std::optional<WindowRecord> HeadlessShell::window_record(std::string_view label) const {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    // Takes the window's mutex while holding windows_mutex; other code must keep that order.
    return it->second->snapshot();
}

std::vector<MessageDialog> HeadlessShell::dialogs() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->dialogs;
}

std::size_t HeadlessShell::folder_picker_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->folder_pickers;
}

std::vector<TrayMenu> HeadlessShell::tray_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->trays;
}

// Hands out a copy taken under the lock, as the other inspection methods do.
std::vector<std::string> HeadlessShell::shortcut_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->shortcuts;
}

}  // namespace zv::shell
