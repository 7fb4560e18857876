/*
 * Takes the process from its arguments to its exit code: data folder, crash reporter, logs,
 * application context, shell, handlers, then the event loop. The reporter is made before logging
 * starts because one of the log sinks feeds it. Commands are bound late: the dispatcher is created
 * with the plain command table and gets the bound one from a callback given to the startup hook,
 * once the database is open. After logging is up, each way out passes through `end`, which flushes
 * the logs and closes the reporter.
 */
#include "app/entry.hpp"

#include "app/build_settings.hpp"
#include "app/command_gate.hpp"
#include "app/command_table.hpp"
#include "app/crash_report.hpp"
#include "app/database_step.hpp"
#include "app/log_outputs.hpp"
#include "app/orderly_quit.hpp"
#include "app/recovery.hpp"
#include "app/feature_front_ends.hpp"
#include "app/services.hpp"
#include "app/setup.hpp"
#include "app/startup_hook.hpp"
#include "app/window_services.hpp"
#include "shell/gtk.hpp"
#include "core/async.hpp"
#include "core/log_fmt.hpp"
#include "core/uuid.hpp"
#include "os/thread.hpp"
#include "platform/autostart.hpp"
#include "platform/known_folders.hpp"
#include "platform/owner_only.hpp"
#include "platform/single_instance.hpp"
#include "platform/stop_signals.hpp"
#include "sync/account/crash_scope.hpp"
#include "sync/uploads/setup_snapshot_upload.hpp"

#include <spdlog/spdlog.h>


#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zv::app {

namespace {

namespace fs = std::filesystem;

// The message for a failed thread start in `run_process` spells out this size, so the two change
// together.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Writes straight to standard error, so it can be used before logging is set up, and flushes at
// once in case the process ends next.
void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Tells a thread that could not be started from a context that could not be built; the caller
// prints `text` only for the second.
struct ContextFailure {
    bool no_thread = false;
    std::string text;
};

// The generated context is built on a thread with a large stack, as the
// shell's configuration code expects; the caller waits for it.
std::expected<AppContext, ContextFailure> create_context_on_large_stack() {
    struct Job {
        std::optional<AppContext> context;
        std::string error;
    } job;
    const auto ran = os::run_on_thread_with_stack(kContextStackBytes, [&job] {
        // The exception is caught inside the thread's own function and carried back as text, since
        // the caller's stack cannot catch it there.
        try {
            job.context = make_app_context();
        } catch (const std::exception& e) {
            job.error = e.what();
        }
    });
    if (!ran) return std::unexpected(ContextFailure{true, ran.error().message()});
    if (!job.context) return std::unexpected(ContextFailure{false, job.error});
    return std::move(*job.context);
}

void flush_logs() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace

// Off until `run_process` has read ZARNEL_PERF; atomic, so other threads may read it at any time.
std::atomic<bool> perf_enabled{false};

// Only the exact text "1" switches it on: unset, empty, "0" and "true" all mean off.
bool perf_switch_from(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

AppContext make_app_context() {
    AppContext context;
    context.identifier = std::string(build::kBundleIdentifier);
    // The values are given by position, so their order has to match the members of the shell's
    // `WindowConfig`.
    context.windows.push_back(shell::WindowConfig{std::string(shell::kMainWindowLabel),
                                                  std::string(build::kProductName), {1280, 800}, false,
                                                  "index.html", {}});
    return context;
}

// Starts at 1 to skip the program name. Arguments it does not know, such as "--minimized", are
// passed over without an error, and a repeated "--ipc-socket" keeps the last path.
std::expected<ShellArguments, std::string> parse_shell_arguments(const std::vector<std::string>& args) {
    ShellArguments parsed;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--headless") {
            parsed.headless = true;
        } else if (args[i] == "--ipc-socket") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(std::string("--ipc-socket needs a path"));
            // The index moves past the path as well, so the next word is taken as a path whatever
            // it looks like: "--ipc-socket --headless" sets the socket to "--headless" and leaves
            // `headless` false.
            parsed.ipc_socket = fs::path(args[++i]);
        }
    }
    return parsed;
}

int run_process(std::vector<std::string> args) {
    // Decided before any folder or log file is touched, so a refused helper call leaves nothing
    // behind.
    if (args.size() >= 2 && args[1] == kBrowserHelperArgument) {
        print_line("The provider browser helper is not part of this build");
        return kExitFailure;
    }

    // Data folder of the log files (and of the instance lock when there is no runtime folder).
    fs::path data_folder = ".";
    if (auto base = platform::user_data_dir()) {
        data_folder = *base / "Zarnel";
    } else {
        print_line("Warning: Could not determine app data dir, using current directory");
    }
    // Logs and the instance lock stay with their owner, as the database does.
    (void)platform::make_owner_only_folder(data_folder);

    std::shared_ptr<CrashReporter> reporter;
    // One random salt for the whole run, given to both the attached logs and the crash report
    // sink; the next run draws another.
    const std::string salt = core::new_uuid_v4().to_string();
    // An empty DSN means no crash reporting, and `reporter` stays null, which the later steps test
    // for. A DSN that is set but does not parse ends the start instead.
    if (!build::kCrashReportDsn.empty()) {
        auto dsn = parse_dsn(build::kCrashReportDsn);
        if (!dsn) {
            print_line(dsn.error());
            return kExitBrokenInvariant;
        }
        CrashReportOptions options;
        options.dsn = std::move(*dsn);
        options.release = "zarnel-divuved@" + std::string(build::kVersion);
        options.environment = "production";
        // The salt is captured by value because the reporter keeps this function and calls it
        // later.
        options.before_send = [salt](CrashEvent event) {
            return attach_recent_logs(std::move(event), recent_log_lines(), salt);
        };
        reporter = std::make_shared<CrashReporter>(std::move(options));
        install_crash_handler(reporter);
        reporter->set_tag("app_version", std::string(build::kVersion));
        reporter->set_tag("environment", "production");
        reporter->set_tag("platform", "linux");
        // The setup snapshot upload reports each failure class once, in a scope of its own.
        sync::set_setup_snapshot_failure_sender([reporter](std::string_view failure_class) {
            reporter->capture_message(CrashLevel::error, "zarnel_divuved::sync::setup_snapshots",
                                      "AI Setup snapshot sync failed",
                                      {{"area", "ai_setups"},
                                       {"operation", "setup_snapshot_sync"},
                                       {"error_class", std::string(failure_class)}});
        });
        commands::set_updater_crash_trail(updater_crash_trail(reporter));
        sync::set_account_crash_scope(account_crash_scope(reporter));
    }

    auto log_options = core::log::options_from_env();
    // Held back until the root logger exists, as nothing can be logged at this point.
    std::optional<std::string> log_file_trouble;
    if (auto file = open_daily_log(data_folder)) {
        log_options.extra_sinks.push_back(std::move(*file));
    } else {
        print_line("Warning: Could not create log file, logging to stderr only");
        log_file_trouble = std::move(file.error());
    }
    // Fills the same store of recent lines that `before_send` reads when it attaches logs to a
    // crash event.
    log_options.extra_sinks.push_back(make_recent_lines_sink(recent_log_lines()));
    if (reporter) log_options.extra_sinks.push_back(make_crash_report_sink(reporter, salt));
    core::log::init(std::move(log_options));

    // The flush comes first, while the reporter is still open, because one of the log sinks writes
    // to it.
    const auto end = [&reporter](int code) {
        flush_logs();
        if (reporter) reporter->close();
        return code;
    };

    auto root = core::log::target("");
    // Both the endpoint and the key are needed for "enabled"; the value is used for the log line
    // alone.
    const bool updater_configured = !build::kUpdateEndpoint.empty() && !build::kUpdatePublicKey.empty();
    root->info("Starting Zarnel Vodeviv v{} (env: {}, updater: {}, Sentry: {})", build::kVersion, "production",
               updater_configured ? "enabled" : "disabled", reporter ? "enabled" : "disabled");
    root->info("Log directory: {}", data_folder.string());
    if (log_file_trouble) root->warn("The daily log file was not opened: {}", *log_file_trouble);
    perf_enabled.store(perf_switch_from(std::getenv("ZARNEL_PERF")));
    if (!build::kDashboardOrigin.empty()) root->info("Dashboard URL: {}", build::kDashboardOrigin);

    auto context = create_context_on_large_stack();
    if (!context) {
        print_line(context.error().no_thread ? "unable to create thread with 8MiB stack"
                                             : "The generated application context failed during creation: " +
                                                   context.error().text);
        return end(kExitBrokenInvariant);
    }

    const auto fatal = [&end](std::string_view why) {
        print_line("Fatal error while running Zarnel Vodeviv: " + std::string(why));
        return end(kExitFailure);
    };
    auto shell_args = parse_shell_arguments(args);
    if (!shell_args) return fatal(shell_args.error());

    const auto instance = platform::instance_paths(data_folder);
    // Start at log-on launches this build's shell the way it runs now, minimised.
    std::vector<std::string> autostart_args;
    // Rebuilt from the parsed values, so arguments the parser passed over are not carried along. A
    // run with "--headless" and a socket path gives "--headless", "--ipc-socket", the path and
    // "--minimized".
    if (shell_args->headless) autostart_args.push_back("--headless");
    if (shell_args->ipc_socket) {
        autostart_args.push_back("--ipc-socket");
        autostart_args.push_back(shell_args->ipc_socket->string());
    }
    autostart_args.push_back("--minimized");
    // Stays empty when the entry cannot be made; that costs a warning and the start goes on.
    std::optional<platform::AutostartEntry> autostart;
    if (auto entry = platform::autostart_entry(context->identifier, std::string(build::kProductName),
                                               std::move(autostart_args))) {
        autostart = std::move(*entry);
    } else {
        root->warn("Start at log-on is unavailable: {}", entry.error());
    }
    // Both shells take the same start; a launch handed over to the instance
    // already running ends this one with success.
    const auto fill = [&](auto& options) {
        options.args = args;
        options.bundle_identifier = context->identifier;
        // The windows and the autostart entry are moved out, so `fill` may run once only, for the
        // one shell that is built.
        options.windows = std::move(context->windows);
        options.instance_lock = instance.lock;
        options.instance_socket = instance.socket;
        options.autostart = std::move(autostart);
        options.ipc_socket = shell_args->ipc_socket;
    };
    // The exit code when no shell was built; set on both failure branches of `take` and read only
    // when that returns null.
    std::optional<int> refused;
    const auto take = [&](auto built) -> shell::Shell* {
        if (built) return built->release();
        // The enum is named through the value itself, so this one lambda serves the results of
        // both shells.
        if (built.error().kind == decltype(built.error().kind)::already_running) {
            root->info("Zarnel Vodeviv is already running: {}", built.error().text);
            print_line("Zarnel Vodeviv is already running: " + built.error().text);
            refused = end(kExitOk);
        } else {
            refused = fatal(built.error().text);
        }
        return nullptr;
    };
    // Answers and events own standard output or a socket; a reader that went
    // away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Never destroyed: tasks on the shared runtime emit through the shell and
    // use its state after the run has ended (the sync loop finishing a
    // cancelled cycle, the watchers, an operation's linger), and they are left
    // running until the process ends, as the runtime itself is.
    shell::Shell* built_shell = nullptr;
    if (shell_args->headless) {
        shell::HeadlessOptions options;
        fill(options);
        built_shell = take(shell::HeadlessShell::create(std::move(options)));
    } else {
        shell::GtkOptions options;
        fill(options);
        options.web_data_name = std::string(build::kWebDataFolderName);
        built_shell = take(shell::GtkShell::create(std::move(options)));
    }
    if (built_shell == nullptr) return *refused;
    auto& app = *built_shell;
    // Never destroyed either, for the same tasks.
    auto& services = *new Services;
    place_feature_front_ends(services, app);
    auto& dispatcher = *new CommandDispatcher(command_table(), services);
    // Each call meets the gate first, and the dispatcher sees only what the gate passes to the
    // inner function.
    app.set_invoke_handler([&services, &dispatcher](shell::Invocation&& inv) {
        return command_gate(services, std::move(inv), [&dispatcher](shell::Invocation&& admitted) {
            return dispatcher.dispatch(std::move(admitted));
        });
    });
    app.set_second_launch_handler(
        [&app, &services](shell::SecondLaunch launch) { on_second_instance(app, services, launch); });
    app.set_window_event_handler(
        [&app, &services](shell::Window& window, shell::WindowEvent& event) {
            main_window_event(app, services, window, event);
        });
    app.set_run_event_handler([&app, &services](shell::RunEvent& event) { on_run_event(app, services, event); });
    // A log-out, Ctrl-C or a closed terminal quits in order, as the quit command does.
    if (auto watched = platform::watch_stop_signals([&app](std::string_view signal) {
            core::log::target("")->info("{} received: quitting in order", signal);
            app.request_exit(0);
        });
        !watched) {
        root->warn("A stop signal will end the program at once: {}", watched.error());
    }

    auto database = make_storage_database_step();
    auto& runtime = core::async::Runtime::shared();
    // `startup` only borrows the database step. Both live in this frame, which lasts until `run`
    // has returned.
    StartupContext startup{database.get(), runtime.executor(), runtime.blocking_executor(), {}};
    startup.start_services = [&dispatcher](shell::Shell& shell, Services& placed, const fs::path& data_folder) {
        auto opened = placed.start.database.get();
        // Without an open database neither the background services are started nor the commands
        // bound.
        if (!opened) return;
        start_background_services(shell, placed, data_folder, *opened);
        // Binding follows the start of the background services, so it works on `placed` as they
        // have left it.
        auto bound = bind_commands(command_table(), placed);
        if (!bound) {
            core::log::target("setup")->critical("The command table cannot be bound: {}", bound.error());
            // A failed binding publishes nothing and asks for exit code 1; the log line above is
            // the only place that gives the reason.
            shell.request_exit(1);
            return;
        }
        dispatcher.publish(std::move(*bound));
    };
    auto code = app.run([&startup, &services](shell::Shell& shell) { startup_hook(shell, services, startup); });
    // An error from `run` is printed and ends with the failure code; otherwise the code it
    // returns, such as the one given to `request_exit`, becomes that of the process.
    if (!code) return fatal(code.error());
    return end(*code);
}

}  // namespace zv::app
