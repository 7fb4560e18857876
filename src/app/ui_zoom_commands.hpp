#pragma once

// The IPC rows of the main window's text size: read it, and set one of the
// three offered sizes, applied to the main web view at once and recorded in
// ui-zoom.json for the next start (app/startup_hook restores it).

#include "app/command_row.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

// A record write's temporary file: this prefix and a random tail, never a
// name another process could have planted a link under. What a killed write
// left is removed at the next start.
inline constexpr std::string_view kTextSizeTempPrefix = ".ui-zoom.tmp";

// Replaces the text size record with {"level": factor}; the folder is made
// (owner-only) when missing. The old record stays as it was on any failure.
std::expected<void, std::string> record_text_size(const std::filesystem::path& record, double factor);

std::vector<CommandRow> ui_zoom_command_rows();

}  // namespace zv::app
