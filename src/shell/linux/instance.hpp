#pragma once

// The single-instance side every shell shares: the lock, the socket later
// launches hand themselves over on, and the restart of the process.

#include "os/unique_fd.hpp"
#include "platform/single_instance.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::shell {

struct InstanceHold {
    std::optional<platform::InstanceLock> lock;
    os::UniqueFd listener;  // closed: later launches cannot reach this instance
};

struct InstanceRefusal {
    bool already_running = false;
    std::string text;
};

// Takes the lock at `lock` (none: no single-instance check) and listens on
// `socket`; when another instance holds the lock, this launch (`args`) is
// handed over to it and refused as already running.
std::expected<InstanceHold, InstanceRefusal> hold_instance(const std::optional<std::filesystem::path>& lock,
                                                           const std::optional<std::filesystem::path>& socket,
                                                           const std::vector<std::string>& args);

// Replaces the process with a new start of the program; returns only on failure.
std::string restart_process(const std::vector<std::string>& args);

}  // namespace zv::shell
