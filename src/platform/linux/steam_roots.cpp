#include "platform/steam_roots.hpp"

#include <cstdlib>

namespace zv::platform {

std::vector<std::filesystem::path> steam_roots() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return {};
    const std::filesystem::path base(home);
    // ~/.steam/steam is usually a link to the native client's data folder;
    // it comes first because older installations keep their data there.
    return {
        base / ".steam" / "steam",
        base / ".local" / "share" / "Steam",
        base / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
    };
}

}  // namespace zv::platform
