/*
 * Supports the LMU tests in two ways: it writes and reads telemetry files, and it runs a child
 * process that is given such a file. The read path supplies a fixed digest and UTC, so results do
 * not depend on the machine's time zone. The child talks over two pipes: its first output tells
 * the constructor it is ready, and closing its input is the signal to end.
 */
#include "lmu_files.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include "files/file_timestamps.hpp"

extern char** environ;

namespace zv::lmu::testing {

std::filesystem::path write_or_fail(const std::filesystem::path& path, const test::LmuFile& file) {
    const auto written = test::write_lmu_file(path, file);
    EXPECT_TRUE(written) << written.error();
    return path;
}

std::expected<LmuParsedFile, LmuParseError> read_lmu(const std::filesystem::path& path, const core::Clock& clock) {
    return open_lmu_file(path, known_source(path), LmuReadContext{files::WallClockZone::utc(), clock});
}

std::expected<LmuParsedFile, LmuParseError> read_lmu(const std::filesystem::path& path) {
    static core::SystemClock clock;
    return read_lmu(path, clock);
}

std::string describe(const LmuParseError& error) {
    // Indexed by the variant's position, so the names must stay in the order of the alternatives
    // of LmuParseError.
    static constexpr const char* names[] = {
        "TooManyLaps", "NoValidLaps", "LapsTooShort", "AllPitLaps",  "RequiredChannelMissing",
        "MemoryCeilingExceeded", "LapTooLarge", "FileNotFound", "DuckDb", "FileLocked",
        "WalActive", "InvalidData", "DerivedPersistence",
    };
    std::string out = names[error.index()];
    std::visit(
        [&](const auto& e) {
            // Compiled only for alternatives that have the member; the others add nothing to the
            // name.
            if constexpr (requires { e.text; }) out += ": " + e.text;
            if constexpr (requires { e.channel; }) out += ": " + e.channel;
        },
        error);
    return out;
}

GameProcess::GameProcess(const std::filesystem::path& path) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // Without this the child would hold a write end of its own input and never see end of file
    // there.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string program = ZV_LMU_GAME_STAND_IN;
    std::string file = path.string();
    char* argv[] = {program.data(), file.data(), nullptr};
    const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_child_ = to_child[1];
    if (spawned != 0) {
        pid_ = -1;
        ::close(from_child[0]);
        return;
    }
    char line[16] = {};
    std::size_t got = 0;
    // Six bytes are "ready" plus one more; a read may return fewer, hence the loop. End of file or
    // an error stops it early.
    while (got < 6) {
        const ssize_t n = ::read(from_child[0], line + got, sizeof(line) - 1 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(from_child[0]);
    ready_ = std::string_view(line, got).starts_with("ready");
}

GameProcess::~GameProcess() { release(); }

// Closing comes before waiting, since a child reading its input until end of file would otherwise
// never exit. Resetting both members makes a second call, such as the destructor's, do nothing.
void GameProcess::release() {
    if (to_child_ >= 0) {
        ::close(to_child_);
        to_child_ = -1;
    }
    if (pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace zv::lmu::testing
