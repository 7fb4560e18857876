#pragma once

// The voice side's private folder, "local-voice" in the application data
// folder, made ready by the live host before the voice host opens: created,
// a real directory all the way up (no link on the way), and rid of ".tmp"
// files that interrupted writes left more than an hour ago.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "core/clock.hpp"

namespace zv::observation {

inline constexpr std::string_view kVoiceFolderName = "local-voice";

// The reason the voice state keeps when the folder cannot be used.
enum class VoiceFolderRefusal : std::uint8_t {
    not_prepared = 16,  // cannot be made, or is not a directory
    link = 17,          // it or a folder above it is a link
};

std::expected<std::filesystem::path, VoiceFolderRefusal> prepare_voice_folder(
    const std::filesystem::path& data_folder, core::WallTime now);

}  // namespace zv::observation
