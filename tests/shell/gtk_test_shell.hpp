#pragma once

// The windowed shell of a test, on the display of the suite's own.

#include "shell/gtk.hpp"
#include "support/xvfb.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace zv::shell {

// The toolkit opens its display once in a process: every test of the suite
// uses the same server, which lives as long as the process (the toolkit's
// connection, its first client, goes when the process ends, and the server
// with it).
inline const test::Xvfb& suite_display() {
    static const auto* x = [] {
        auto* server = new test::Xvfb(true);
        if (!server->display().empty()) ::setenv("DISPLAY", server->display().c_str(), 1);
        return server;
    }();
    return *x;
}

// The shell of a test: its windows, showing pages of `files`.
inline std::expected<std::unique_ptr<GtkShell>, GtkBuildError> test_shell(std::vector<WindowConfig> windows,
                                                                   std::span<const gtk::Asset> files) {
    GtkOptions options;
    options.args = {"gtk_shell_test"};
    options.bundle_identifier = "gtk-shell-test";
    options.windows = std::move(windows);
    options.assets = files;
    return GtkShell::create(std::move(options));
}

// A probe page ends with a "report" call: its arguments are kept and the loop ends.
inline bool take_report(Invocation& inv, Json& report, Shell& shell) {
    if (inv.command != "report") return false;
    report = inv.args;
    inv.responder.resolve(nullptr);
    shell.request_exit(0);
    return true;
}

// Runs the shell's loop; a page that never reports ends it with code 2 after a minute.
inline std::expected<int, std::string> run_bounded(GtkShell& shell, std::function<void(Shell&)> setup = {}) {
    std::jthread bound([&shell](std::stop_token stop) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 600 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        if (!stop.stop_requested()) shell.request_exit(2);
    });
    return shell.run(std::move(setup));
}

}  // namespace zv::shell
