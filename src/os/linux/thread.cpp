/*
 * Names the calling thread, counts the processors open to it, and runs a function on a joined
 * thread with a requested stack size.
 */
#include "os/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <string>

namespace zv::os {

namespace {

// The kernel's limit is 16 bytes with the terminating null; pthread_setname_np fails on a longer
// name instead of cutting it.
constexpr std::size_t kThreadNameBytes = 15;

}  // namespace

void set_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, kThreadNameBytes));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::size_t usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // A mask wider than cpu_set_t (over 1024 processors) or no answer.
    const unsigned all = std::thread::hardware_concurrency();
    return all == 0 ? 1 : all;
}

std::expected<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes,
                                                              const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    // pthread_create returns its error number instead of setting errno, so `created` itself
    // becomes the error code.
    const int created = pthread_create(
        &thread, &attr,
        [](void* raw) -> void* {
            (*static_cast<const std::function<void()>*>(raw))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (created != 0) return std::unexpected(std::error_code(created, std::generic_category()));
    // The thread uses `body` by address, so it must end before this call returns and the caller's
    // function can go away.
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace zv::os
