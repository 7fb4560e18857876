#pragma once

// The shell of a machine without a display. The front end is whatever speaks
// the line protocol (protocol.hpp) on standard input and output, or on a local
// socket; windows are records of what was asked of them; dialogs, tray, global
// shortcuts record what was asked and answer as a shell without those
// facilities would (a folder picker nobody can answer is cancelled); start at
// log-on is the desktop's autostart entry when one is given.

#include "platform/autostart.hpp"
#include "shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::shell {

// Local socket clients served at once; later ones are refused until one leaves.
inline constexpr std::size_t kMaxIpcClients = 64;
// Requests a client may have in flight (read and not answered yet), and answer
// bytes queued for it, before it is read no further until it has drained.
inline constexpr std::size_t kMaxRequestsInFlight = 64;
inline constexpr std::size_t kReadPauseQueuedBytes = std::size_t{1} << 20;

// How a window sits on the desktop; the defaults make an ordinary window.
// An overlay over a game is borderless, transparent, on top, off the taskbar,
// and lets the pointer through to the game below.
struct WindowStyle {
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool click_through = false;
};

struct WindowConfig {
    std::string label;
    std::string title;
    PhysicalSize inner_size;
    bool visible = false;
    std::string url;
    WindowStyle style;
};

struct HeadlessOptions {
    std::vector<std::string> args;      // program path first
    std::string bundle_identifier;      // folder name of the application data folder
    std::vector<WindowConfig> windows;
    int input_fd = 0;                   // requests; -1 reads none
    int output_fd = 1;                  // answers and events
    std::optional<std::filesystem::path> ipc_socket;
    // Single instance: the lock and hand-over socket. Absent: no single-instance check.
    std::optional<std::filesystem::path> instance_lock;
    std::optional<std::filesystem::path> instance_socket;
    // A headless machine has no monitor; tests may give one.
    std::optional<Monitor> monitor;
    PhysicalSize window_frame;          // outer size minus inner size
    // Start at log-on as this desktop entry. Absent: only recorded in memory.
    std::optional<platform::AutostartEntry> autostart;
};

struct HeadlessBuildError {
    enum class Kind { already_running, failed };
    Kind kind = Kind::failed;
    std::string text;
};

// What a headless window holds, for inspection.
struct WindowRecord {
    std::string title;
    PhysicalSize inner_size;
    std::optional<PhysicalRect> position;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    double zoom = 1.0;
    std::string url;
    bool webview_visible = true;
    MemoryTarget memory_target = MemoryTarget::normal;
    // Of a window built while the program runs.
    WindowSettings settings;
    std::string initialization_script;
    bool ignores_cursor_events = false;
    // Every script evaluated in the page, in order.
    std::vector<std::string> scripts;
};

class HeadlessShell final : public Shell {
public:
    // Takes the single-instance lock first; when another instance holds it the
    // launch is handed over to it and the build fails with `already_running`.
    static std::expected<std::unique_ptr<HeadlessShell>, HeadlessBuildError> create(HeadlessOptions options);
    ~HeadlessShell() override;

    std::shared_ptr<Window> window(std::string_view label) override;
    std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
    std::expected<std::vector<Monitor>, std::string> monitors() override;
    // The page of a built window "loads" on the next turn of the loop.
    std::expected<std::shared_ptr<Window>, std::string> build_window(WindowBuild build) override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    std::span<const std::string> args() const override { return options_.args; }

    void emit(std::string_view event, const Json& payload) override;

    void set_invoke_handler(InvokeHandler handler) override;
    void set_run_event_handler(RunEventHandler handler) override;
    void set_second_launch_handler(std::function<void(SecondLaunch)> handler) override;

    void post(std::function<void()> task) override;
    bool on_main_thread() const override;
    void request_exit(int code) override;
    void restart() override;
    bool wait_for_answers(std::chrono::steady_clock::time_point deadline) override;

    void message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) override;
    void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override;
    void pick_file(FileFilter filter, std::function<void(std::optional<std::filesystem::path>)> done) override;
    bool offers_tray() const override { return false; }
    bool offers_global_shortcuts() const override { return false; }
    std::expected<void, std::string> create_tray(TrayMenu menu) override;
    std::expected<void, std::string> update_tray(TrayMenu menu) override;
    void set_tray_menu_handler(std::function<void(std::string_view)> handler) override;
    void set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) override;
    void set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) override;
    void set_shortcut_handler(std::function<void(std::string_view, ShortcutState)> handler) override;
    std::expected<void, std::string> register_shortcut(std::string accelerator) override;
    std::expected<void, std::string> unregister_shortcut(std::string_view accelerator) override;
    void unregister_all_shortcuts() override;
    std::expected<bool, std::string> autostart_enabled() override;
    std::expected<void, std::string> set_autostart_enabled(bool enabled) override;
    std::expected<std::shared_ptr<Updater>, std::string> build_updater() override;

    std::expected<int, std::string> run(std::function<void(Shell&)> setup) override;

    // Inspection.
    std::optional<WindowRecord> window_record(std::string_view label) const;
    std::vector<MessageDialog> dialogs() const;
    std::vector<TrayMenu> tray_requests() const;
    std::size_t folder_picker_requests() const;
    std::size_t file_picker_requests() const;
    std::vector<std::string> shortcut_requests() const;

    struct Impl;

private:
    explicit HeadlessShell(HeadlessOptions options);

    HeadlessOptions options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::shell
