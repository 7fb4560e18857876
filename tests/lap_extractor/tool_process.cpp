/*
 * Starts the program with its standard output and error redirected into files, waits for it to end
 * and returns both texts with an exit code. The files are read only after the wait, when the child
 * has finished writing, and while the temporary directory object is still in scope.
 */
#include "tool_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>

extern char** environ;

namespace zv::lap_extractor::test {
namespace {

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& args, const std::string& program_name) {
    // Output goes to files rather than pipes: no reader loop, no deadlock on
    // large JSON.
    TempDir dir;
    const auto out_path = dir / "stdout";
    const auto err_path = dir / "stderr";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> argv_text;
    argv_text.push_back(program_name.empty() ? std::string(lap_extractor_path()) : program_name);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv_text, so that vector must be complete before
    // this loop and stay unchanged until the spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    ToolRun run;
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, lap_extractor_path(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. The exit code then stays at -1, which a child
    // that ran cannot produce.
    if (spawned != 0) {
        run.err = "spawn failed: " + std::to_string(spawned);
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal maps to 128 plus its number, as shells do: signal 9 gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

}  // namespace zv::lap_extractor::test
