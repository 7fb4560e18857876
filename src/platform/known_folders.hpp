#pragma once

// Per-user folders, resolved the XDG way.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zv::platform {

// The per-user application data base folder: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share from $HOME or the password database.
// Fails with a display text when no home folder can be found.
std::expected<std::filesystem::path, std::string> user_data_dir();

// The per-user configuration base folder: $XDG_CONFIG_HOME when it is an
// absolute path, else ~/.config, found as user_data_dir finds the home.
std::expected<std::filesystem::path, std::string> user_config_dir();

// The per-user cache base folder: $XDG_CACHE_HOME when it is an absolute
// path, else ~/.cache, found as user_data_dir finds the home.
std::expected<std::filesystem::path, std::string> user_cache_dir();

// $XDG_RUNTIME_DIR when it is an absolute path; absent otherwise.
std::optional<std::filesystem::path> user_runtime_dir();

}  // namespace zv::platform
