/*
 * Stands in for the desktop shell in memory: a test sets public fields to prepare answers, runs
 * application code against the shell interface, then reads back what was recorded. The shell keeps
 * its windows in a map by label, and windows made by a test and windows built by the application
 * both enter through the same helper. Calls that wait on a user, such as dialogs and pickers,
 * answer before they return. Dialogs, events, tray menus and end requests are recorded under one
 * mutex, because service threads may call in while the test thread reads.
 */
#pragma once

// A shell whose every window operation can be made to fail, for the start-up
// hook and the window commands. Main-thread posts run at once on the caller.

#include "app/feature_front_ends.hpp"
#include "app/services.hpp"
#include "shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace zv::app::testing {

// Each window holds its state in plain fields that a test can set or read directly. Operations
// that change something go through `op`; the ones that return a value check `failing` themselves,
// since `op` can only answer with nothing or an error.
class FakeWindow final : public shell::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    // Operations named here fail with "<name> failed".
    std::set<std::string> failing;
    // Left empty, `current_monitor` still succeeds and reports that the window is on no monitor.
    // The error case is separate and needs "current_monitor" in `failing`.
    std::optional<shell::Monitor> monitor;
    shell::PhysicalSize inner{800, 600};
    // What the window's border adds to the inner size: with inner 800 by 600 and a frame of 16 by
    // 39, `outer_size` answers 816 by 639.
    shell::PhysicalSize frame{0, 0};
    std::string title;
    double zoom = 1.0;
    bool visible = false;
    bool minimized = false;
    bool centred = false;
    std::string url = "index.html";
    // Stays empty until a `set_webview_visible` succeeds, so a test can tell "never asked" from
    // "asked to hide".
    std::optional<bool> webview_visible;

    std::string label() const override { return label_; }
    std::expected<void, std::string> set_title(std::string_view t) override {
        return op("set_title", [&] { title = std::string(t); });
    }
    std::expected<void, std::string> set_zoom(double f) override { return op("set_zoom", [&] { zoom = f; }); }
    std::expected<std::optional<shell::Monitor>, std::string> current_monitor() override {
        if (failing.contains("current_monitor")) return std::unexpected(std::string("current_monitor failed"));
        return monitor;
    }
    std::expected<shell::PhysicalSize, std::string> inner_size() override {
        if (failing.contains("inner_size")) return std::unexpected(std::string("inner_size failed"));
        return inner;
    }
    std::expected<shell::PhysicalSize, std::string> outer_size() override {
        if (failing.contains("outer_size")) return std::unexpected(std::string("outer_size failed"));
        return shell::PhysicalSize{inner.width + frame.width, inner.height + frame.height};
    }
    std::expected<void, std::string> set_inner_size(shell::PhysicalSize s) override {
        return op("set_inner_size", [&] { inner = s; });
    }
    std::expected<void, std::string> center() override { return op("center", [&] { centred = true; }); }
    std::expected<void, std::string> show() override { return op("show", [&] { visible = true; }); }
    std::expected<void, std::string> hide() override { return op("hide", [&] { visible = false; }); }
    std::expected<void, std::string> unminimize() override { return op("unminimize", [&] { minimized = false; }); }
    // Leaves no trace in the fields; a test can only influence whether it succeeds.
    std::expected<void, std::string> set_focus() override { return op("set_focus", [] {}); }
    std::expected<bool, std::string> is_visible() override {
        if (failing.contains("is_visible")) return std::unexpected(std::string("is_visible failed"));
        return visible;
    }
    std::expected<bool, std::string> is_minimized() override {
        if (failing.contains("is_minimized")) return std::unexpected(std::string("is_minimized failed"));
        return minimized;
    }
    std::expected<void, std::string> navigate(std::string_view u) override {
        return op("navigate", [&] { url = std::string(u); });
    }
    std::expected<void, std::string> set_webview_visible(bool v) override {
        return op("set_webview_visible", [&] { webview_visible = v; });
    }
    std::expected<void, std::string> set_memory_target(shell::MemoryTarget) override {
        return op("set_memory_target", [] {});
    }
    std::expected<void, std::string> set_position(std::int32_t px, std::int32_t py) override {
        return op("set_position", [&] { position = std::pair{px, py}; });
    }
    // Scripts are kept in call order and not run; one that was made to fail is not kept.
    std::expected<void, std::string> evaluate_script(std::string_view script) override {
        return op("evaluate_script", [&] { scripts.emplace_back(script); });
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        return op("set_ignore_cursor_events", [&] { ignores_cursor_events = ignore; });
    }
    // Only marks the window. The object stays in the shell's map for the test to inspect, while
    // `FakeShell::window` stops returning it.
    std::expected<void, std::string> close() override { return op("close", [&] { closed = true; }); }

    // Of a window built while the program runs.
    std::optional<std::pair<std::int32_t, std::int32_t>> position;
    std::vector<std::string> scripts;
    bool ignores_cursor_events = false;
    bool closed = false;
    // Filled by `FakeShell::build_window` alone, so it is empty for a window the test added
    // itself.
    std::optional<shell::WindowBuild> build;

private:
    // The name is checked before the effect runs, so a failed operation leaves the window as it
    // was: with "set_zoom" in `failing`, `set_zoom(1.5)` answers "set_zoom failed" and `zoom`
    // stays 1.0.
    template <class F>
    std::expected<void, std::string> op(const std::string& name, F&& f) {
        if (failing.contains(name)) return std::unexpected(name + " failed");
        f();
        return {};
    }

    std::string label_;
};

class FakeShell final : public shell::Shell {
public:
    // `services` is declared last but is already constructed here, because all members are
    // initialised before the constructor's body runs.
    FakeShell() { place_feature_front_ends(services, *this); }

    // The transparent comparison lets `window` look up a `string_view` without building a string
    // first.
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows;
    // Left empty, both `primary_monitor` and `monitors` answer with an error rather than with
    // nothing; once set, `monitors` lists exactly this one.
    std::optional<shell::Monitor> primary;
    std::expected<std::filesystem::path, std::string> data_dir = std::unexpected(std::string("no data folder"));
    // `args` hands out a view into this vector, so set it before code under test takes that view;
    // growing the vector later can leave the view dangling.
    std::vector<std::string> arguments{"zarnel_divuved"};
    std::expected<bool, std::string> autostart = false;
    // What changing start at log-on answers.
    std::expected<void, std::string> autostart_change;
    // The folder picker's answer: a folder, cancelled (none), or unset: lost.
    std::optional<std::optional<std::filesystem::path>> folder_choice;
    // The open-file dialog's prepared answer, as the folder picker's, and the filters it was shown with.
    std::optional<std::optional<std::filesystem::path>> file_choice;
    std::vector<shell::FileFilter> file_filters;
    std::expected<std::shared_ptr<shell::Updater>, std::string> updater =
        std::unexpected(std::string("no updater here"));
    // Outcomes handed to the dialogs in turn; "closed" once they run out.
    std::deque<shell::DialogOutcome> dialog_outcomes;
    // What building or updating the tray answers.
    std::expected<void, std::string> tray_answer = std::unexpected(std::string("no tray"));

    // The label is copied into the window first and only then moved into the map key. Adding a
    // label again replaces the map's entry, and the earlier window lives on only through pointers
    // held elsewhere.
    std::shared_ptr<FakeWindow> add_window(std::string label) {
        auto w = std::make_shared<FakeWindow>(label);
        windows[std::move(label)] = w;
        return w;
    }

    std::shared_ptr<shell::Window> window(std::string_view label) override {
        auto it = windows.find(label);
        // A closed window counts as missing here, though `windows` still holds it.
        return it == windows.end() || it->second->closed ? nullptr : it->second;
    }
    std::expected<std::optional<shell::Monitor>, std::string> primary_monitor() override {
        if (!primary) return std::unexpected(std::string("no primary monitor"));
        return primary;
    }
    std::expected<std::vector<shell::Monitor>, std::string> monitors() override {
        if (!primary) return std::unexpected(std::string("no monitors"));
        return std::vector<shell::Monitor>{*primary};
    }
    // Built windows fail the operations named here.
    std::set<std::string> failing_in_built;
    bool build_fails = false;
    std::expected<std::shared_ptr<shell::Window>, std::string> build_window(shell::WindowBuild b) override {
        if (build_fails) return std::unexpected(std::string("build_window failed"));
        // The check goes through `window`, so only an open window blocks its label; after a close
        // the same label can be built again.
        if (window(b.label)) return std::unexpected("a window labelled " + b.label + " is already open");
        auto w = add_window(b.label);
        w->failing = failing_in_built;
        w->visible = b.settings.visible;
        w->url = b.url;
        w->title = b.title;
        // Moved last, because the label, visibility, address and title are all read from `b`
        // above.
        w->build = std::move(b);
        return w;
    }
    std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_dir; }
    std::span<const std::string> args() const override { return arguments; }

    void emit(std::string_view event, const shell::Json& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
    }
    void set_invoke_handler(shell::InvokeHandler) override {}
    void set_run_event_handler(shell::RunEventHandler) override {}
    void set_second_launch_handler(std::function<void(shell::SecondLaunch)>) override {}
    // The task has finished by the time this returns, so a caller must not hold a lock that the
    // task also takes.
    void post(std::function<void()> task) override { task(); }
    bool on_main_thread() const override { return true; }

    // Nothing ends: the code is recorded and `wait_for_end` is woken, so the caller carries on
    // running after the request.
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_requests.push_back(code);
        changed_.notify_all();
    }
    void restart() override {
        std::lock_guard lock(mutex_);
        restarts++;
        changed_.notify_all();
    }
    bool wait_for_answers(std::chrono::steady_clock::time_point deadline) override {
        return answers_wait ? answers_wait(deadline) : true;
    }
    // With one prepared outcome and two dialogs, the first takes that outcome and the second is
    // answered "closed". The dialog is recorded in either case.
    void message_dialog(shell::MessageDialog dialog, std::function<void(shell::DialogOutcome)> done) override {
        shell::DialogOutcome outcome = shell::DialogOutcome::closed;
        {
            std::lock_guard lock(mutex_);
            dialogs.push_back(std::move(dialog));
            if (!dialog_outcomes.empty()) {
                outcome = dialog_outcomes.front();
                dialog_outcomes.pop_front();
            }
        }
        // Called after the lock is released, since the callback may come back into the shell, for
        // example to emit or open another dialog, and the mutex cannot be locked twice by one
        // thread.
        done(outcome);
    }
    // The prepared answer is not used up, unlike the dialog outcomes: each later call gets the
    // same one until the test changes it.
    void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
        // Without a prepared answer the picker is lost: `done` is dropped unrun.
        if (folder_choice) done(*folder_choice);
    }
    void pick_file(shell::FileFilter filter, std::function<void(std::optional<std::filesystem::path>)> done) override {
        // Recorded before the answer is looked at, so the filter is seen even when the dialog is
        // lost.
        file_filters.push_back(std::move(filter));
        if (file_choice) done(*file_choice);
    }
    bool offers_tray() const override { return true; }
    bool offers_global_shortcuts() const override { return true; }
    std::expected<void, std::string> create_tray(shell::TrayMenu menu) override { return record_tray(std::move(menu)); }
    std::expected<void, std::string> update_tray(shell::TrayMenu menu) override { return record_tray(std::move(menu)); }
    void set_tray_menu_handler(std::function<void(std::string_view)> handler) override {
        tray_menu_handler = std::move(handler);
    }
    // What the tray's menu runs when a row is picked.
    std::function<void(std::string_view)> tray_menu_handler;
    void set_tray_icon_handler(std::function<void(const shell::TrayIconEvent&)> handler) override {
        tray_icon_handler = std::move(handler);
    }
    std::function<void(const shell::TrayIconEvent&)> tray_icon_handler;
    void set_window_event_handler(std::function<void(shell::Window&, shell::WindowEvent&)> handler) override {
        window_event_handler = std::move(handler);
    }
    std::function<void(shell::Window&, shell::WindowEvent&)> window_event_handler;
    // The window system's report of `kind` on a window; true when the handler kept a close from happening.
    bool window_event(const std::string& label, shell::WindowEvent::Kind kind) {
        // Only reports the event and leaves the window's own state alone. With a handler set, an
        // unknown label throws from `at`; with none set, the label is not looked up and the answer
        // is false.
        shell::WindowEvent event{.kind = kind, .prevent_close = false};
        if (window_event_handler) window_event_handler(*windows.at(label), event);
        return event.prevent_close;
    }
    // Every menu the tray was built or updated with, in order.
    std::vector<shell::TrayMenu> tray_menus() {
        std::lock_guard lock(mutex_);
        return trays_;
    }
    void set_shortcut_handler(std::function<void(std::string_view, shell::ShortcutState)>) override {}
    std::expected<void, std::string> register_shortcut(std::string) override {
        return std::unexpected(std::string("no shortcuts"));
    }
    std::expected<void, std::string> unregister_shortcut(std::string_view) override {
        return std::unexpected(std::string("no shortcuts"));
    }
    void unregister_all_shortcuts() override { ++shortcut_unregistrations; }
    std::expected<bool, std::string> autostart_enabled() override { return autostart; }
    // A default `autostart_change` holds success. An error there is passed on and leaves
    // `autostart` untouched; otherwise the new value also replaces any error `autostart` held.
    std::expected<void, std::string> set_autostart_enabled(bool enabled) override {
        if (!autostart_change) return std::unexpected(autostart_change.error());
        autostart = enabled;
        return {};
    }
    std::expected<std::shared_ptr<shell::Updater>, std::string> build_updater() override { return updater; }
    // There is no event loop: the setup runs on the caller and the run is over as soon as it
    // returns.
    std::expected<int, std::string> run(std::function<void(shell::Shell&)> setup) override {
        setup(*this);
        return 0;
    }

    // Waits (bounded) until the process was asked to end one way or the other.
    bool wait_for_end(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so an exit or restart requested earlier returns
        // true at once. False means the limit passed with neither.
        return changed_.wait_for(lock, limit, [this] { return !exit_requests.empty() || restarts > 0; });
    }
    // Returns a copy made under the lock, so the test can walk it while other threads go on
    // adding.
    std::vector<shell::MessageDialog> dialogs_seen() {
        std::lock_guard lock(mutex_);
        return dialogs;
    }
    std::vector<std::pair<std::string, shell::Json>> events_seen() {
        std::lock_guard lock(mutex_);
        return events;
    }

    std::vector<int> exit_requests;
    int restarts = 0;
    // The orderly quit's wait for open calls; none are open without it.
    std::function<bool(std::chrono::steady_clock::time_point)> answers_wait;
    int shortcut_unregistrations = 0;

private:
    // The menu is recorded whatever the answer, so `tray_menus` also shows menus whose creation
    // was reported as failed, which is the default.
    std::expected<void, std::string> record_tray(shell::TrayMenu menu) {
        std::lock_guard lock(mutex_);
        trays_.push_back(std::move(menu));
        return tray_answer;
    }

    // Guards the recorded dialogs, events, trays, exit codes and restart count where the shell's
    // methods change them, and the taking of dialog outcomes.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<shell::MessageDialog> dialogs;
    std::vector<std::pair<std::string, shell::Json>> events;
    std::vector<shell::TrayMenu> trays_;

public:
    // The application's services, kept with the shell for the test as the
    // program keeps both for its whole run. Declared last, so they go first:
    // their threads (the overlay controller's status) still emit into the
    // shell while they stop.
    Services services;
};

}  // namespace zv::app::testing
