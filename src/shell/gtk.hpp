#pragma once

// The windowed shell: GTK 3 windows, each holding a WebKitGTK web view that
// loads the front end compiled into the executable; the tray through
// AppIndicator, GTK dialogs, start at log-on as the desktop's autostart entry,
// single instance and the line protocol's local socket as in the headless shell. Everything of the toolkit
// happens on the thread that created the shell, which runs its loop.

#include "platform/autostart.hpp"
#include "shell/gtk/assets.hpp"
#include "shell/headless.hpp"
#include "shell/shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::shell {

struct GtkOptions {
    std::vector<std::string> args;  // program path first; also handed to the toolkit
    std::string bundle_identifier;  // folder name of the application data folder
    // Folder name of the web views' own data in the user's data and cache
    // folders, made owner-only. Empty: where the toolkit puts it by default.
    std::string web_data_name;
    std::vector<WindowConfig> windows;
    // Single instance: the lock and hand-over socket. Absent: no single-instance check.
    std::optional<std::filesystem::path> instance_lock;
    std::optional<std::filesystem::path> instance_socket;
    std::optional<platform::AutostartEntry> autostart;
    // The line protocol on an owner-only socket at this path, as the headless shell serves it.
    std::optional<std::filesystem::path> ipc_socket;
    // The pages and their files the web views load, as zv://app/<path>.
    std::span<const gtk::Asset> assets = gtk::assets();
};

struct GtkBuildError {
    enum class Kind { already_running, no_display, failed };
    Kind kind = Kind::failed;
    std::string text;
};

class GtkShell final : public Shell {
public:
    // Opens the display and takes the single-instance lock (handing the launch
    // over when another instance holds it); creates the windows hidden.
    static std::expected<std::unique_ptr<GtkShell>, GtkBuildError> create(GtkOptions options);
    ~GtkShell() override;

    std::shared_ptr<Window> window(std::string_view label) override;
    std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
    std::expected<std::vector<Monitor>, std::string> monitors() override;
    std::expected<std::shared_ptr<Window>, std::string> build_window(WindowBuild build) override;
    std::expected<std::filesystem::path, std::string> app_data_dir() override;
    std::span<const std::string> args() const override;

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
    bool offers_tray() const override { return true; }
    bool offers_global_shortcuts() const override { return true; }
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

    struct Impl;

private:
    GtkShell();

    // The folder picker or the open-file dialog with its filter.
    struct ChooserRequest {
        bool folder = false;
        std::optional<FileFilter> filter;
    };
    void pick(ChooserRequest request, std::function<void(std::optional<std::filesystem::path>)> done);

    std::shared_ptr<Impl> impl_;
};

}  // namespace zv::shell
