#include "os/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv::os {

namespace {
// Linux applies a nice value to one thread when given the thread's id; 10 is
// the conventional "below normal" step.
constexpr int kBelowNormalNice = 10;
}  // namespace

bool lower_thread_priority() {
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    const int current = getpriority(PRIO_PROCESS, thread);
    return setpriority(PRIO_PROCESS, thread, current < kBelowNormalNice ? kBelowNormalNice : current) == 0;
}

}  // namespace zv::os
