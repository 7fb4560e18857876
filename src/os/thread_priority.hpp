#pragma once

// Scheduling priority of the calling thread.

namespace zv::os {

// Lowers the calling thread below normal priority, so that its work never
// competes with the foreground; false when the system refused.
bool lower_thread_priority();

}  // namespace zv::os
