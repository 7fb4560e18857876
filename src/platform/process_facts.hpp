#pragma once

// What the operating system says about another process: whether it still runs
// and when it was created, so that a process id seen earlier can be checked to
// still name the same process.

#include <cstdint>
#include <optional>
#include <utility>

#include "os/unique_fd.hpp"

namespace zv::platform {

struct ProcessFacts {
    // Creation time in 100 ns units, counted from the machine's start; equal
    // for one process across reads, different for a later process that reuses
    // the id.
    std::uint64_t creation_time = 0;
    // False once the process has ended, even while its parent has not yet
    // collected it.
    bool running = false;
};

// Absent when no process has this id or it cannot be looked at.
std::optional<ProcessFacts> process_facts(std::uint32_t pid);

// A handle on one process, for asking many times over whether it still runs:
// each ask is one look at the handle instead of a read of the process's facts.
class ProcessWatch {
public:
    // Absent when the process with this id is gone, is another one than the
    // one created at `creation_time`, or cannot be held.
    static std::optional<ProcessWatch> open(std::uint32_t pid, std::uint64_t creation_time);

    // False once the process has ended, collected by its parent or not.
    bool running() const;

private:
    explicit ProcessWatch(os::UniqueFd handle) : handle_(std::move(handle)) {}

    os::UniqueFd handle_;
};

}  // namespace zv::platform
