// Which simulator an executable's file name is. The scan of running
// processes is tested with stand-in simulator processes in the live host's
// car location suite, the one suite that starts them.

#include "platform/simulator_processes.hpp"

#include <gtest/gtest.h>

namespace zv::platform {
namespace {

TEST(SimulatorExecutable, NamesCompareWithoutCase) {
    using core::SimulatorKind;
    const std::vector<std::pair<std::string_view, std::optional<SimulatorKind>>> cases{
        {"iRacingSim64DX11.exe", SimulatorKind::iracing},
        {"IRACINGSIM64DX11.EXE", SimulatorKind::iracing},
        {"iRacingSim64.exe", SimulatorKind::iracing},  // 16 bytes, the shortest
        {"iRacingSim64.ex", std::nullopt},
        {"iRacingSim64DX11.exe.bak", std::nullopt},
        {"xiRacingSim64DX11.exe", std::nullopt},
        {"iRacingUI.exe", std::nullopt},
        {"Le Mans Ultimate.exe", SimulatorKind::lmu},
        {"le mans ultimate.exe", SimulatorKind::lmu},
        {"Le Mans Ultimate", std::nullopt},
        {"Le Mans Ultimate.exe ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(simulator_of_executable(name), expected) << name;
    }
}

}  // namespace
}  // namespace zv::platform
