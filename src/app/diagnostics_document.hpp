#pragma once

// The text of a diagnostics export: a fixed header, the redacted lines of the
// daily log files of the export's local day and the two days before it (the
// newest lines kept first within a size budget), and the engineer turn events
// gathered from those lines. Building it never fails: what cannot be read is
// left out.

#include "core/clock.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::app {

inline constexpr std::size_t kDiagnosticsLineBytes = 32'768;
// All kept lines, each with its line feed, stay below this.
inline constexpr std::size_t kDiagnosticsLogBudget = 6'291'456;

// `exported_at_text` is the export time in RFC 3339 with whole seconds in
// local time; its UTC offset applied to `exported_at` gives the local date
// that selects the files. `redaction_salt` is what the redaction functions
// take for this process.
std::string build_diagnostics_document(const std::filesystem::path& log_folder, core::WallTime exported_at,
                                       std::string_view exported_at_text, std::string_view redaction_salt);

}  // namespace zv::app
