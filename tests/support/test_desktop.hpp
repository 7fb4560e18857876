#pragma once

// A desktop of the test's own: a virtual X display with a window manager
// (which reports the active window and minimises windows, as a driver's
// desktop does) and, when asked, a compositing manager (which gives windows
// with an alpha channel their transparency). Programs started on it are
// ended with it.

#include "support/xvfb.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {

// A program on the desktop; its standard input is a pipe it may read to
// learn that the test has let it go, its standard output a pipe the test reads lines from.
class DesktopProgram {
public:
    DesktopProgram(const std::string& display, std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).starts_with("DISPLAY=")) continue;
            environment.emplace_back(*e);
        }
        environment.push_back("DISPLAY=" + display);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
        // Unbuffered, so that a line not read yet is never hidden from the poll in line().
        if (output_ != nullptr) std::setvbuf(output_, nullptr, _IONBF, 0);
    }
    ~DesktopProgram() { end(); }
    DesktopProgram(const DesktopProgram&) = delete;
    DesktopProgram& operator=(const DesktopProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The next line the program writes, without its newline; none once it
    // has ended or when it writes none within ten seconds.
    std::optional<std::string> line() {
        if (output_ == nullptr) return std::nullopt;
        pollfd wait{::fileno(output_), POLLIN, 0};
        if (::poll(&wait, 1, 10000) <= 0) return std::nullopt;
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, output_) == nullptr) return std::nullopt;
        std::string text(buffer);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    void end() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (output_ != nullptr) std::fclose(output_);
        output_ = nullptr;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
};

class TestDesktop {
public:
    explicit TestDesktop(bool compositing = false) {
        if (x_.display().empty()) return;
        wm_.emplace(x_.display(), std::vector<std::string>{"openbox", "--sm-disable"});
        // The window manager is up once it names itself on the root window.
        using namespace std::chrono_literals;
        bool managed = false;
        for (int i = 0; i < 100 && wm_->started() && !managed; ++i) {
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
