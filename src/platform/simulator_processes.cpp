#include "platform/simulator_processes.hpp"

namespace zv::platform {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_without_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

constexpr std::string_view kLmuExecutable = "Le Mans Ultimate.exe";
constexpr std::string_view kIracingPrefix = "iRacingSim64";
constexpr std::string_view kExecutableSuffix = ".exe";
constexpr std::size_t kIracingShortest = 16;

}  // namespace

std::optional<core::SimulatorKind> simulator_of_executable(std::string_view file_name) {
    if (file_name.size() >= kIracingShortest &&
        equal_without_case(file_name.substr(0, kIracingPrefix.size()), kIracingPrefix) &&
        equal_without_case(file_name.substr(file_name.size() - kExecutableSuffix.size()), kExecutableSuffix)) {
        return core::SimulatorKind::iracing;
    }
    if (equal_without_case(file_name, kLmuExecutable)) return core::SimulatorKind::lmu;
    return std::nullopt;
}

}  // namespace zv::platform
