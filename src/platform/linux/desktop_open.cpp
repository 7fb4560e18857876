#include "platform/desktop_open.hpp"

#include "core/log_fmt.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace zv::platform {

namespace {

// The freedesktop opener, found on PATH.
constexpr const char* kDesktopOpener = "xdg-open";

class SpawnActions {
public:
    SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

}  // namespace

std::expected<void, std::string> open_with_desktop(std::string_view target) {
    if (target.empty() || target.front() == '-') return std::unexpected(std::string("refused target"));
    if (std::any_of(target.begin(), target.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return std::unexpected(std::string("refused target"));
    }
    // Standard input and output may carry the front end's protocol: the
    // opener and what it starts get neither.
    SpawnActions actions;
    if (!actions.ok() || posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0) {
        return std::unexpected(std::string("cannot prepare the opener"));
    }
    std::string argument(target);
    char* argv[] = {const_cast<char*>(kDesktopOpener), argument.data(), nullptr};
    pid_t child = -1;
    if (const int rc = posix_spawnp(&child, kDesktopOpener, actions.get(), nullptr, argv, environ); rc != 0) {
        return std::unexpected(std::string(kDesktopOpener) + ": " + std::strerror(rc));
    }
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) return;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            core::log::logger<"platform">()->warn("{} reported a failure (status {})", kDesktopOpener, status);
        }
    }).detach();
    return {};
}

}  // namespace zv::platform
