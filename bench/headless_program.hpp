#pragma once

// The release program started for a benchmark (headless unless the bench asks
// for its windowed shell), its standard input and output piped to the bench,
// and what /proc tells about it from outside.
// ZV_APP_EXECUTABLE names the program (set by bench/CMakeLists.txt);
// ZV_BENCH_PROGRAM, when set, names another build of it, so that two trees'
// programs run in turn under the same bench.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace zv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the program is started: its arguments, and where its standard error goes.
struct Launch {
    std::vector<std::string> args{"--headless"};
    fs::path err = "/dev/null";
};

class Headless {
public:
    // `extra` adds to (or replaces in) the environment after the folders.
    explicit Headless(const fs::path& root, std::vector<std::pair<std::string, std::string>> extra = {},
                      Launch launch = {}) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const int err = ::open(launch.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);

        // The user's own folders stay out of it: every place the program
        // looks for data or games lies under `root`.
        std::vector<std::string> environment;
        std::vector<std::pair<std::string, std::string>> own = {
            {"HOME", root.string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_DOCUMENTS_DIR", (root / "Documents").string()},
            {"ZARNEL_LOG", "info"},
        };
        for (auto& entry : extra) {
            std::erase_if(own, [&](const auto& o) { return o.first == entry.first; });
            own.push_back(std::move(entry));
        }
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [k, v] : own) replaced = replaced || k == key;
            if (!replaced) environment.push_back(entry);
        }
        for (const auto& [k, v] : own) environment.push_back(k + "=" + v);
        const char* other = std::getenv("ZV_BENCH_PROGRAM");
        const std::string program = other != nullptr && *other != '\0' ? other : ZV_APP_EXECUTABLE;
        std::vector<std::string> args = std::move(launch.args);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (err >= 0) ::close(err);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Headless() {
        if (stdin_ >= 0) ::close(stdin_);  // end of input: the program quits
        if (pid_ > 0) {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    pid_t pid() const { return pid_; }

    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Reads standard output until `arrived` holds for what was read, within 10 s.
    template <class Arrived>
    bool await_output(Arrived arrived) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!arrived(output_)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) < 0) return false;
            char chunk[65536];
            const ssize_t n = (p.revents & (POLLIN | POLLHUP)) != 0 ? ::read(stdout_, chunk, sizeof chunk) : 1;
            if (n <= 0) return false;
            if ((p.revents & POLLIN) != 0) output_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends the command and waits for the whole answer line carrying its id.
    // What was read up to the end of that line is let go, so that a long run
    // of large answers is not searched again and again from its beginning.
    std::optional<std::string> call(int id, const std::string& command) {
        if (!send(command)) return std::nullopt;
        const std::string tag = "\"id\":" + std::to_string(id) + ",";
        const auto answered = [&tag](const std::string& out) {
            const auto at = out.find(tag);
            return at != std::string::npos && out.find('\n', at) != std::string::npos;
        };
        if (!await_output(answered)) return std::nullopt;
        const auto at = output_.find(tag);
        const auto end = output_.find('\n', at);
        std::string line = output_.substr(at, end - at);
        output_.erase(0, end + 1);
        return line;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
};

// The stretch a bench watches the program for: `variable` when it holds a
// positive number of seconds, else `fallback`.
inline double watched_seconds(const char* variable, double fallback) {
    if (const char* text = std::getenv(variable)) {
        const double value = std::atof(text);
        if (value > 0.0) return value;
    }
    return fallback;
}

// utime + stime in clock ticks of a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat file, from the fields after the command name.
inline std::optional<long long> cpu_ticks_of(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoll(field);
        if (n == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

inline std::optional<long long> cpu_ticks(pid_t pid) { return cpu_ticks_of("/proc/" + std::to_string(pid) + "/stat"); }

// A "Name:   value kB" line of a /proc status file, as a number.
inline std::optional<long long> status_value_of(const fs::path& status, std::string_view name) {
    std::ifstream in(status);
    std::string l;
    while (std::getline(in, l)) {
        if (l.starts_with(name) && l.size() > name.size() && l[name.size()] == ':') {
            return std::atoll(l.c_str() + name.size() + 1);
        }
    }
    return std::nullopt;
}

inline std::optional<long long> status_value(pid_t pid, std::string_view name) {
    return status_value_of("/proc/" + std::to_string(pid) + "/status", name);
}

}  // namespace zv::bench
