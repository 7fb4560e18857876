#pragma once

// A program started as its own process with pipes on its standard streams:
// the real executable, or another program of the suites. Lines it writes are
// read with bounded waits; standard error is kept for the test to search.

#include "core/json.hpp"
#include "support/program_under_test.hpp"
#include "support/shm_prefix.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zv::app::e2e {

using namespace std::chrono_literals;
using core::Json;

// The program, and the program with the backend taken from its environment,
// as the end-to-end suites start them.
inline const char* app_executable() { return test::program_under_test("ZV_E2E_PROGRAM", ZV_APP_EXECUTABLE); }
inline const char* stand_in_executable() {
    return test::program_under_test("ZV_E2E_STAND_IN_PROGRAM", ZV_STAND_IN_PROGRAM);
}

// The next line read from `fd` through `buffer` (what comes after it stays
// there), waiting until `deadline` at most.
inline std::optional<std::string> next_line(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            auto l = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return l;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// Connects to the program's socket of `--ipc-socket`, waiting a while for it
// to listen; -1 when it does not.
inline int connect_local(const std::filesystem::path& socket_path, std::chrono::seconds limit = 2s) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    for (const auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    }
    ::close(fd);
    return -1;
}

class Program {
public:
    Program(std::vector<std::string> args, const std::map<std::string, std::string>& env,
            const char* executable = app_executable()) {
        int in[2], out[2], err[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
        }
        for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
        args.insert(args.begin(), executable);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, executable, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_reader_ = std::thread([this, fd = err[0]] {
            char chunk[4096];
            ssize_t n;
            // A signal to the test process (a child's end among them) must not cut the reading short.
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
                if (n < 0) continue;
                std::lock_guard lock(mutex_);
                stderr_.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~Program() {
        close_input();
        if (!exit_code(5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stderr_reader_.joinable()) stderr_reader_.join();
        ::close(stdout_);
    }

    void send(std::string_view text) {
        if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write";
    }
    // A signal as the session sends it (a log-out, Ctrl-C, a closed terminal).
    void signal(int number) { EXPECT_EQ(::kill(pid_, number), 0); }
    // A kill the program gets no chance to answer.
    void kill() {
        ::kill(pid_, SIGKILL);
        EXPECT_TRUE(exit_code());
    }
    // Waits (bounded) until standard error holds `needle`.
    bool err_contains(std::string_view needle, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (stderr_.find(needle) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (auto l = next_line(stdout_, buffer_, deadline)) {
            // The overlay controller publishes its status from its own
            // thread, between any two lines: kept aside, in order.
            if (!l->starts_with(kOverlayStatusPrefix)) return l;
            if (auto parsed = core::parse_strict(*l)) overlay_statuses.push_back(std::move((*parsed)["payload"]));
        }
        return std::nullopt;
    }
    // The start-up hook shows the main window, and the end of the start shows it again.
    void started() {
        for (int i = 0; i < 2; ++i) {
            // A start on a loaded machine can take long; the bound only catches a hang.
            EXPECT_EQ(json_line(60s), Json::parse(R"({"event":"divuved:window-shown","payload":null})"));
        }
    }
    Json json_line(std::chrono::milliseconds limit = 10s) {
        auto l = line(limit);
        if (!l) return "no line";
        auto parsed = core::parse_strict(*l);
        EXPECT_TRUE(parsed) << *l;
        return parsed ? *parsed : Json("unparsable: " + *l);
    }

    // Sends one request and reads lines until its answer; events read on the
    // way are kept in `events`, answers to other requests in `answers`. "no
    // answer" when none came within `limit`.
    Json call(const Json& request, std::chrono::milliseconds limit = 60s) {
        send(core::write_json(request) + "\n");
        return answer_to(request["id"], limit);
    }
    // The answer to the request sent earlier with `id`, read now or kept by an
    // earlier call.
    Json answer_to(const Json& id, std::chrono::milliseconds limit = 60s) {
        for (auto kept = answers.begin(); kept != answers.end(); ++kept) {
            if (kept->value("id", Json()) != id) continue;
            Json answer = std::move(*kept);
            answers.erase(kept);
            return answer;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto l = line(left);
            if (!l) break;
            auto parsed = core::parse_strict(*l);
            if (!parsed) continue;
            if (parsed->contains("event")) {
                events.push_back(std::move(*parsed));
            } else if (parsed->value("id", Json()) == id) {
                return *parsed;
            } else if (parsed->contains("id")) {
                answers.push_back(std::move(*parsed));
            }
        }
        return "no answer";
    }
    // Reads further lines for up to `limit`, keeping the events.
    void drain_events(std::chrono::milliseconds limit) {
        while (auto l = line(limit)) {
            auto parsed = core::parse_strict(*l);
            if (parsed && parsed->contains("event")) events.push_back(std::move(*parsed));
        }
    }
    std::vector<Json> events;
    std::vector<Json> answers;
    // The payloads of "divuved-overlay-status", as they came.
    std::vector<Json> overlay_statuses;
    static constexpr std::string_view kOverlayStatusPrefix = R"({"event":"divuved-overlay-status",)";

    std::optional<int> exit_code(std::chrono::milliseconds limit = 10s) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // Once the program has ended, all it wrote: the reader may still be draining the pipe.
    std::string err() {
        if (status_ && stderr_reader_.joinable()) stderr_reader_.join();
        std::lock_guard lock(mutex_);
        return stderr_;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
    std::thread stderr_reader_;
    std::mutex mutex_;
    std::string stderr_;
    std::optional<int> status_;
};

// A test of the real program in folders of its own below the temporary
// directory: its data, configuration, cache and runtime folders go in `env_`.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::filesystem::temp_directory_path() /
                ("zv-e2e-" + std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "data");
        std::filesystem::create_directories(root_ / "run");
        env_ = {{"XDG_DATA_HOME", (root_ / "data").string()},
                {"XDG_CONFIG_HOME", (root_ / "config").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_RUNTIME_DIR", (root_ / "run").string()},
                {"ZARNEL_LOG", "info"}};
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
};

// A program test that follows a test simulator: a home and documents folder of
// its own, and the simulators' shared objects under names of this test's own.
class LiveProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        env_["HOME"] = (root_ / "home").string();
        env_["XDG_DOCUMENTS_DIR"] = (root_ / "home" / "Documents").string();
        env_["ZARNEL_SHM_PREFIX"] = prefix_.prefix();
    }

    test::ShmPrefix prefix_;
};

// Asks `request` again every 100 ms until `done` holds for its answer; the last answer.
inline Json poll(Program& p, Json request, const std::function<bool(const Json&)>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json answer;
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        request["id"] = "poll-" + std::to_string(n);
        answer = p.call(request);
        if (done(answer)) return answer;
        std::this_thread::sleep_for(100ms);
    }
    return answer;
}

}  // namespace zv::app::e2e
