#pragma once

// iRacing's own switches for writing telemetry, read from the [Misc] section
// of its app.ini in Documents/iRacing: irsdkEnableMem (live memory) and
// irsdkEnableDisk (the .ibt files).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zv::commands {

// Each switch: true for "1", false for "0", none when unset or anything else.
struct IracingTelemetryFlags {
    std::optional<bool> memory;
    std::optional<bool> disk;

    friend bool operator==(const IracingTelemetryFlags&, const IracingTelemetryFlags&) = default;
};

// A file this long or longer is not read as an app.ini.
inline constexpr std::size_t kMaxAppIniBytes = 262'145;

// The switches as the text sets them; the last assignment of a key wins.
IracingTelemetryFlags parse_iracing_app_ini(std::string_view bytes);

// The switches of the app.ini at `path`; both unknown when it cannot be read
// or is too long.
IracingTelemetryFlags read_iracing_app_ini(const std::filesystem::path& path);

}  // namespace zv::commands
