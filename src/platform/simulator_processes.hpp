#pragma once

// Whether one of the two simulators runs on this machine, told by the
// executables of the running processes: the answer for places that must know
// without live data (live observation off, or not yet attached).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/simulator_kind.hpp"

namespace zv::platform {

// The simulator whose executable has this file name, ASCII letters compared
// without case: Le Mans Ultimate's is exactly "Le Mans Ultimate.exe";
// iRacing's begins with "iRacingSim64", ends with ".exe" and is at least 16
// bytes long (one build per graphics interface).
std::optional<core::SimulatorKind> simulator_of_executable(std::string_view file_name);

// The file name of the process's executable image (after its last slash or
// backslash); none when the process or its image cannot be looked at.
std::optional<std::string> process_image_file_name(std::uint32_t pid);

// Which simulator the process is, by the file name of its executable image;
// none when neither, or when the process or its image cannot be looked at.
std::optional<core::SimulatorKind> simulator_process_kind(std::uint32_t pid);

inline constexpr std::size_t kSimulatorScanLimit = 4096;

// Whether a running process is one of the simulators. At most
// `kSimulatorScanLimit` processes are looked at; a process list that cannot be
// read, or that holds that many, counts as a simulator running, since nothing
// then shows there is none.
bool simulator_running();

}  // namespace zv::platform
