#pragma once

// Thread primitives the standard library does not offer.

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace zv::os {

// Names the calling thread as tools and crash reports show it. Linux keeps
// 15 bytes of a name, so a longer one is cut there; log the full name where
// it matters.
void set_thread_name(std::string_view name);

// The processors this process may run on (its affinity mask, which a
// container or `taskset` narrows), at least 1. The standard library's
// hardware_concurrency counts every processor of the machine, so threads
// sized by it can outnumber the cores they share.
std::size_t usable_cores();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it
// to end; fails only when the thread cannot be started. `body` must not throw.
std::expected<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes,
                                                              const std::function<void()>& body);

}  // namespace zv::os
