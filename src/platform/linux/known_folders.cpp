/*
 * Works out the per-user data, config, cache and runtime folders; it computes paths and neither
 * creates nor checks the folders. The first three go through base_folder, which tries the XDG
 * variable, then a fixed subfolder of the home folder, then returns an error text. The runtime
 * folder has no fallback, so an unset or relative variable gives nullopt.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zv::platform {

namespace {

// XDG variables holding a relative path are to be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value starts with the terminating zero, so it counts as unset too.
    if (value == nullptr || *value != '/') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = absolute_env("HOME")) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, and the fixed size is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry is reported as 0 with `found` left null, so both are tested. pw_dir
    // points into `buffer`, hence the path is built before the buffer goes away.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

constexpr std::string_view kNoHomeFolder =
    "no home folder: HOME is unset and the user has no home in the password database";

// The XDG base folder named by `variable`, else `under_home` in the home folder.
std::expected<std::filesystem::path, std::string> base_folder(const char* variable, const char* under_home) {
    if (auto set = absolute_env(variable)) return *set;
    if (auto home = home_dir()) return *home / under_home;
    return std::unexpected(std::string(kNoHomeFolder));
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir() { return base_folder("XDG_DATA_HOME", ".local/share"); }

std::expected<std::filesystem::path, std::string> user_config_dir() { return base_folder("XDG_CONFIG_HOME", ".config"); }

std::expected<std::filesystem::path, std::string> user_cache_dir() { return base_folder("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> user_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace zv::platform
