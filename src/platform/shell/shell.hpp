#pragma once

// The desktop shell as the application uses it: typed application state,
// windows by label, events to the front end, the IPC invoke bridge with a
// responder that answers exactly once, run events, main-thread posting,
// dialogs, tray, global shortcuts, single instance, start at log-on and the
// updater. Every shell call of the application goes through this interface so
// that another shell (a windowed one) can take the place of the headless one.

#include "core/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace zv::platform::shell {

using Json = core::Json;

// Label of the main window; checks that act for it alone compare byte for byte.
inline constexpr std::string_view kMainWindowLabel = "main";

// ---- application state ------------------------------------------------------

// One value per type, shared by reference count. A second placement of a type
// never replaces the first.
class StateRegistry {
public:
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    bool contains() const {
        return get<T>() != nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- windows ------------------------------------------------------------------

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalRect area;
    PhysicalRect work_area;  // without the task bar
    bool operator==(const Monitor&) const = default;
};

enum class MemoryTarget { low, normal };

// Every operation reports the shell's error text when it cannot be done.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
    virtual std::expected<void, std::string> set_zoom(double factor) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> current_monitor() = 0;
    virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
    virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
    virtual std::expected<void, std::string> set_inner_size(PhysicalSize size) = 0;
    virtual std::expected<void, std::string> center() = 0;

    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual std::expected<bool, std::string> is_minimized() = 0;

    // The web view inside the window.
    virtual std::expected<void, std::string> navigate(std::string_view url) = 0;
    virtual std::expected<void, std::string> set_webview_visible(bool visible) = 0;
    virtual std::expected<void, std::string> set_memory_target(MemoryTarget target) = 0;
};

// ---- IPC ----------------------------------------------------------------------

// The answer to one call, as the front end receives it.
struct Answer {
    bool ok = true;
    Json value;
};

// Answers one pending call of the front end exactly once; later answers are
// ignored. Dropped without an answer, it rejects the call with its fallback
// value so that the caller is never left waiting on a lost call.
class Responder {
public:
    using Sink = std::function<void(Answer)>;

    Responder() = default;
    Responder(Sink sink, Json dropped_rejection);
    Responder(Responder&& other) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    bool resolve(Json value);
    bool reject(Json value);
    bool answer(Answer answer);
    // Holds a call that has not been answered yet.
    bool pending() const;

private:
    void drop();

    struct State {
        std::atomic<bool> answered{false};
        Sink sink;
        Json dropped_rejection;
    };
    std::shared_ptr<State> state_;
};

class Shell;

// What the shell hands over for one IPC call.
struct Invocation {
    std::string command;
    Json args = Json::object();
    std::string window_label;  // label of the calling web view's window
    Shell* app = nullptr;      // the application handle; outlives every call
    Responder responder;
};

// Takes the invocation over (moving out of it) and returns true, or leaves it
// untouched and returns false; the shell then refuses the call itself.
using InvokeHandler = std::function<bool(Invocation&&)>;

// ---- run events ------------------------------------------------------------------

struct RunEvent {
    enum class Kind { exit_requested, exit };
    Kind kind = Kind::exit_requested;
    int code = 0;
    // An exit-requested handler sets this to keep the application running.
    bool prevent_exit = false;
};
using RunEventHandler = std::function<void(RunEvent&)>;

// ---- dialogs, tray, shortcuts, single instance, updater ------------------------------

struct MessageDialog {
    std::string title;
    std::string message;
    // Empty: a single OK button. Otherwise the accepting and the other button.
    std::optional<std::pair<std::string, std::string>> choice;
};
enum class DialogOutcome { accepted, declined, closed };

// A plain text row of the tray menu, or a separator (its label unused).
struct TrayItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool separator = false;
    bool operator==(const TrayItem&) const = default;
};
// The tray icon's tooltip and its menu's rows, top to bottom.
struct TrayMenu {
    std::string tooltip;
    std::vector<TrayItem> items;
    bool operator==(const TrayMenu&) const = default;
};

// A mouse event on the tray icon.
struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    Kind kind = Kind::click;
    Button button = Button::left;
    bool button_up = true;  // a click's button state
    bool operator==(const TrayIconEvent&) const = default;
};

// What the window system reports of a window.
struct WindowEvent {
    enum class Kind { resized, focus_changed, close_requested, other };
    Kind kind = Kind::other;
    // A close-requested handler sets this to keep the window open.
    bool prevent_close = false;
};

// A launch of the program while this instance runs.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

struct Release {
    std::string version;
    std::string url;
    std::string signature;
};

// The update facility. Every call blocks; callers run them on the blocking pool.
class Updater {
public:
    virtual ~Updater() = default;
    // A newer release, none, or the error's display text.
    virtual std::expected<std::optional<Release>, std::string> check() = 0;
    // The installer's bytes, fetched with the updater's request settings.
    virtual std::expected<std::vector<std::uint8_t>, std::string> download(const Release& release) = 0;
    virtual std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> bytes,
                                                              const Release& release) = 0;
    virtual std::expected<void, std::string> check_installer_binding(const Release& release) = 0;
    virtual std::expected<void, std::string> install(std::span<const std::uint8_t> bytes) = 0;
};

// ---- the shell --------------------------------------------------------------------

class Shell {
public:
    virtual ~Shell() = default;

    StateRegistry& state() { return state_; }
    const StateRegistry& state() const { return state_; }

    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
    // The per-user application data folder of this application.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
    // The process's command-line arguments, the program path first.
    virtual std::span<const std::string> args() const = 0;

    // Sends an event to every front end.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    virtual void set_run_event_handler(RunEventHandler handler) = 0;
    virtual void set_second_launch_handler(std::function<void(SecondLaunch)> handler) = 0;

    // Runs `task` on the main (event-loop) thread.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Asks the event loop to end with `code`; the run-event handler may hold the exit back.
    virtual void request_exit(int code) = 0;
    // Ends the event loop and starts the program again; never held back.
    virtual void restart() = 0;

    // For the orderly quit: waits until every call handed to the invoke
    // handler has been answered, or until `deadline`; true when none is left.
    // Calls still queued for the main thread are not waited for: the quit
    // runs there, and the shell answers them itself when its loop ends.
    virtual bool wait_for_answers(std::chrono::steady_clock::time_point deadline) = 0;

    // Shows a message dialog; `done` runs on the main thread once it closes.
    virtual void message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) = 0;

    // Shows the native folder picker; `done` runs once with the chosen folder,
    // or with none when the user cancelled. A shell that loses the picker
    // drops `done` without running it.
    virtual void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // Builds the tray icon with `menu`; an error when this machine has no tray.
    virtual std::expected<void, std::string> create_tray(TrayMenu menu) = 0;
    // Replaces the built tray's rows, their texts and states, and its tooltip.
    virtual std::expected<void, std::string> update_tray(TrayMenu menu) = 0;
    // Runs on the main thread with the id of the tray menu row the user picked.
    virtual void set_tray_menu_handler(std::function<void(std::string_view)> handler) = 0;
    // Runs on the main thread with each mouse event on the tray icon.
    virtual void set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) = 0;
    // Runs on the main thread with each event of any window; a close goes
    // ahead unless the handler prevents it.
    virtual void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) = 0;
    virtual std::expected<void, std::string> register_shortcut(std::string accelerator) = 0;
    virtual void unregister_all_shortcuts() = 0;

    virtual std::expected<bool, std::string> autostart_enabled() = 0;
    virtual std::expected<void, std::string> set_autostart_enabled(bool enabled) = 0;

    virtual std::expected<std::shared_ptr<Updater>, std::string> build_updater() = 0;

    // Calls `setup` on the main thread, then runs the event loop until it ends;
    // returns the exit code, or the text of the failure that stopped the shell.
    virtual std::expected<int, std::string> run(std::function<void(Shell&)> setup) = 0;

private:
    StateRegistry state_;
};

}  // namespace zv::platform::shell
