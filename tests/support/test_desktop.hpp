#pragma once

// A desktop of the test's own: a virtual X display with a window manager
// (which reports the active window and minimises windows, as a driver's
// desktop does) and, when asked, a compositing manager (which gives windows
// with an alpha channel their transparency). Programs started on it are
// ended with it.

#include "support/piped_program.hpp"
#include "support/xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {

// A program on the desktop: the test's piped program with the desktop's display
// (the managers' complaints about windows that went away stay out of the test's output).
class DesktopProgram : public PipedProgram {
public:
    DesktopProgram(const std::string& display, std::vector<std::string> args)
        : PipedProgram(std::move(args), {"DISPLAY=" + display}, true) {}
};

class TestDesktop {
public:
    explicit TestDesktop(bool compositing = false) {
        if (x_.display().empty()) return;
        wm_.emplace(x_.display(), std::vector<std::string>{"openbox", "--sm-disable"});
        // The window manager is up once it names itself on the root window. On
        // a loaded machine its start has taken more than ten seconds: the bound
        // is only where the test gives up.
        using namespace std::chrono_literals;
        bool managed = false;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < deadline && wm_->started() && !managed;) {
            managed = x_.run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
            if (!managed) std::this_thread::sleep_for(100ms);
        }
        if (!managed) return;
        if (compositing) {
            compositor_.emplace(x_.display(), std::vector<std::string>{"xcompmgr"});
            // xcompmgr ends at once when the server has no compositing to
            // offer or another manager holds it; still running after a
            // moment, it composites.
            std::this_thread::sleep_for(500ms);
            if (!compositor_->started() || ::waitpid(compositor_->pid(), nullptr, WNOHANG) != 0) return;
        }
        ready_ = true;
    }

    bool ready() const { return ready_; }
    const std::string& display() const { return x_.display(); }
    const Xvfb& x() const { return x_; }

private:
    Xvfb x_;
    std::optional<DesktopProgram> wm_;
    std::optional<DesktopProgram> compositor_;
    bool ready_ = false;
};

}  // namespace zv::test
