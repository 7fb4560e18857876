#pragma once

// The failure of every live IPC command, handed to the front end as a bare
// JSON string.

#include <cstdint>
#include <string_view>

namespace zv::observation {

enum class LiveCommandError : std::uint8_t {
    permission_denied = 0,
    source_unavailable = 1,
    owner_busy = 2,
    previous_worker_still_stopping = 3,
    deadline_exceeded = 4,
    source_error = 5,
};

constexpr std::string_view live_command_error_text(LiveCommandError error) {
    switch (error) {
        case LiveCommandError::permission_denied: return "permissionDenied";
        case LiveCommandError::source_unavailable: return "sourceUnavailable";
        case LiveCommandError::owner_busy: return "ownerBusy";
        case LiveCommandError::previous_worker_still_stopping: return "previousWorkerStillStopping";
        case LiveCommandError::deadline_exceeded: return "deadlineExceeded";
        case LiveCommandError::source_error: break;
    }
    return "sourceError";
}

}  // namespace zv::observation
