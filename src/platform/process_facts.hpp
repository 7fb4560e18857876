#pragma once

// What the operating system says about another process: whether it still runs
// and when it was created, so that a process id seen earlier can be checked to
// still name the same process.

#include <cstdint>
#include <optional>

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

}  // namespace zv::platform
