/*
 * Maps an executable's file name to a simulator by lower-casing it once and comparing it with
 * lower-case constants.
 */
#include "platform/simulator_processes.hpp"

#include <string>

#include "core/utf8.hpp"

namespace zv::platform {

namespace {

// Lower case, as the names are compared without case.
constexpr std::string_view kLmuExecutable = "le mans ultimate.exe";
constexpr std::string_view kIracingPrefix = "iracingsim64";
constexpr std::string_view kExecutableSuffix = ".exe";
// The prefix's 12 bytes plus the suffix's 4, so "iracingsim64.exe" with nothing between them just
// qualifies.
constexpr std::size_t kIracingShortest = 16;

}  // namespace

std::optional<core::SimulatorKind> simulator_of_executable(std::string_view file_name) {
    const std::string name = core::ascii_lower(file_name);
    if (name.size() >= kIracingShortest && name.starts_with(kIracingPrefix) && name.ends_with(kExecutableSuffix)) {
        return core::SimulatorKind::iracing;
    }
    // Compared whole, so a name still carrying its folder path gives none.
    if (name == kLmuExecutable) return core::SimulatorKind::lmu;
    return std::nullopt;
}

}  // namespace zv::platform
