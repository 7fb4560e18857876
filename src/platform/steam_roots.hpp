#pragma once

// The folders where a Steam client of this user keeps its installation, in
// the order a search should try them.

#include <filesystem>
#include <vector>

namespace zv::platform {

// ~/.steam/steam, ~/.local/share/Steam and the Flatpak client's
// ~/.var/app/com.valvesoftware.Steam/.local/share/Steam, from $HOME; empty
// when $HOME is unset or not absolute. The folders need not exist.
std::vector<std::filesystem::path> steam_roots();

}  // namespace zv::platform
