/*
 * Starts a program with its standard input and output joined to two pipes and talks to it in
 * lines. The constructor prepares pipes, environment and arguments, then spawns; a failed pipe or
 * spawn leaves pid_ at -1, which started() reports. Output gathers in pending_ until a newline
 * turns up. end() stops and reaps the child but leaves the output pipe to the destructor, so lines
 * written before the end can still be read.
 */
#include "support/piped_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zv::test {

PipedProgram::PipedProgram(std::vector<std::string> args, const std::vector<std::string>& environment, bool quiet) {
    if (args.empty()) return;
    int in[2];
    int out[2];
    // O_CLOEXEC keeps these descriptors out of the started program. The copies that dup2 makes on
    // its standard input and output do not carry the flag, so those stay open.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (quiet) ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view variable(*e);
        // The name keeps its "=", so an added "PATH=/x" replaces "PATH=/bin" but leaves
        // "PATH_EXTRA=1" alone.
        const auto name = variable.substr(0, variable.find('=') + 1);
        bool replaced = false;
        for (const auto& added : environment) replaced = replaced || std::string_view(added).starts_with(name);
        if (!replaced) variables.emplace_back(variable);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now. An output write end left open in this process would
    // keep line() from seeing the end of the stream.
    to_child_ = in[1];
    from_child_ = out[0];
    if (rc == 0) pid_ = pid;
}

PipedProgram::~PipedProgram() {
    end(SIGTERM);
    if (from_child_ >= 0) ::close(from_child_);
}

std::optional<std::string> PipedProgram::line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string text = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return text;
        }
        // Worked out anew each round, so `limit` covers the whole line and not each read. A line
        // already in pending_ is returned even with a limit of zero.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || from_child_ < 0) return std::nullopt;
        pollfd watch{from_child_, POLLIN, 0};
        if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buffer[512];
        const ssize_t got = ::read(from_child_, buffer, sizeof buffer);
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

bool PipedProgram::write_line(std::string_view text) {
    if (pid_ < 0 || to_child_ < 0) return false;
    const std::string line = std::string(text) + "\n";
    return ::write(to_child_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void PipedProgram::end(int signal) {
    // The signal first: a program that ends when its input closes must not get the chance.
    if (pid_ > 0) {
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second call harmless: the destructor calls end() again, and a reaped pid may by
        // then belong to another process.
        pid_ = -1;
    }
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
}

}  // namespace zv::test
