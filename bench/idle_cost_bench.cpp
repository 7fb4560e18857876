// What the program costs while it waits: the headless program with both
// folder watchers running on existing empty folders and nothing to do, its
// CPU time (utime + stime of /proc/<pid>/stat) over a quiet stretch and its
// resident memory (VmRSS of /proc/<pid>/status) at the end, and how often its
// threads wake (their context switches). Standard input
// stays open, as a shell keeps it. ZV_IDLE_SECONDS sets the stretch (60 s).
//
// Run it from the release build: build/release/bench/idle_cost_bench.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start-up work (database, scans of the empty folders, the first reconcile)
// settles well within this before the quiet stretch is measured.
constexpr auto kSettle = 10s;

double idle_seconds() {
    if (const char* text = std::getenv("ZV_IDLE_SECONDS")) {
        const double value = std::atof(text);
        if (value > 0.0) return value;
    }
    return 60.0;
}

class Headless {
public:
    explicit Headless(const fs::path& root) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, null, 2);

        // The user's own folders stay out of it: every place the program
        // looks for data or games lies under `root`.
        std::vector<std::string> environment;
        const std::vector<std::pair<std::string, std::string>> own = {
            {"HOME", root.string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_RUNTIME_DIR", (root / "run").string()},
            {"XDG_DOCUMENTS_DIR", (root / "Documents").string()},
            {"ZARNEL_LOG", "info"},
        };
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string key = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [k, v] : own) replaced = replaced || k == key;
            if (!replaced) environment.push_back(entry);
        }
        for (const auto& [k, v] : own) environment.push_back(k + "=" + v);
        std::vector<std::string> args = {ZV_APP_EXECUTABLE, "--headless"};
        std::vector<char*> argv;
        std::vector<char*> envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, ZV_APP_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (null >= 0) ::close(null);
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
            char chunk[4096];
            const ssize_t n = (p.revents & (POLLIN | POLLHUP)) != 0 ? ::read(stdout_, chunk, sizeof chunk) : 1;
            if (n <= 0) return false;
            if ((p.revents & POLLIN) != 0) output_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends the command and waits for the whole answer line carrying its id.
    std::optional<std::string> call(int id, const std::string& command) {
        if (!send(command)) return std::nullopt;
        const std::string tag = "\"id\":" + std::to_string(id) + ",";
        const auto answered = [&tag](const std::string& out) {
            const auto at = out.find(tag);
            return at != std::string::npos && out.find('\n', at) != std::string::npos;
        };
        if (!await_output(answered)) return std::nullopt;
        const auto at = output_.find(tag);
        return output_.substr(at, output_.find('\n', at) - at);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
};

std::string settings_command(int id, std::string_view command, const fs::path& folder) {
    std::ostringstream out;
    out << R"({"id":)" << id << R"(,"cmd":")" << command << R"(","args":{"settings":{"autoProcessNewFiles":true,)"
        << R"("autoSyncAfterProcess":false,"telemetryPath":")" << folder.string()
        << R"(","hasSeenFileList":true,"installedAt":null,"autoSyncPaused":false}}})";
    return out.str();
}

// utime + stime in clock ticks, from the fields after the command name.
std::optional<long long> cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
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

// A "Name:   value kB" line of /proc/<pid>/status, as a number.
std::optional<long long> status_value(pid_t pid, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string l;
    while (std::getline(in, l)) {
        if (l.starts_with(name) && l.size() > name.size() && l[name.size()] == ':') {
            return std::atoll(l.c_str() + name.size() + 1);
        }
    }
    return std::nullopt;
}

// Context switches of every thread so far: each is a wake-up, so their growth
// while idle shows any thread that polls.
long long context_switches(pid_t pid) {
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string l;
        while (std::getline(in, l)) {
            if (l.starts_with("voluntary_ctxt_switches:") || l.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::atoll(l.c_str() + l.find(':') + 1);
            }
        }
    }
    return total;
}

void BM_IdleWithBothWatchers(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("zv-idle-" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* folder : {"data", "run", "Documents", "ibt", "lmu"}) fs::create_directories(root / folder);
    const double seconds = idle_seconds();
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));

    for (auto _ : state) {
        Headless program(root);
        // The shell's first line is the window-shown event.
        if (program.pid() <= 0 || !program.await_output([](const std::string& out) { return out.contains('\n'); })) {
            state.SkipWithError("the program did not start");
            break;
        }
        const auto ibt = program.call(1, settings_command(1, "set_ibt_settings", root / "ibt"));
        const auto lmu = program.call(2, settings_command(2, "set_lmu_settings", root / "lmu"));
        if (!ibt || ibt->find("\"ok\"") == std::string::npos || !lmu || lmu->find("\"ok\"") == std::string::npos) {
            state.SkipWithError(("settings refused: " + ibt.value_or("none") + " / " + lmu.value_or("none")).c_str());
            break;
        }
        std::this_thread::sleep_for(kSettle);

        const auto before = cpu_ticks(program.pid());
        const long long switches_before = context_switches(program.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto after = cpu_ticks(program.pid());
        const long long switches_after = context_switches(program.pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!before || !after) {
            state.SkipWithError("the program ended while idle");
            break;
        }
        const double cpu_s = static_cast<double>(*after - *before) / tick;
        state.SetIterationTime(wall);
        state.counters["idle_s"] = wall;
        state.counters["cpu_ms"] = cpu_s * 1000.0;
        state.counters["cpu_pct_of_core"] = 100.0 * cpu_s / wall;
        state.counters["rss_kib"] = static_cast<double>(status_value(program.pid(), "VmRSS").value_or(-1));
        state.counters["peak_rss_kib"] = static_cast<double>(status_value(program.pid(), "VmHWM").value_or(-1));
        state.counters["wakeups_per_s"] = static_cast<double>(switches_after - switches_before) / wall;
        state.counters["threads"] = static_cast<double>(status_value(program.pid(), "Threads").value_or(-1));
    }
    fs::remove_all(root);
}
BENCHMARK(BM_IdleWithBothWatchers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
