#pragma once

// Test support: one task of a runtime run to its end from the test's thread.
// A task that does not end within its limit fails the test and stops the
// process: the task may still hold what the test is about to destroy.

#include "core/async.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

namespace zv::test {

template <class T>
T run_task(core::async::Executor executor, core::async::Task<T> task, std::chrono::seconds limit) {
    auto future = asio::co_spawn(std::move(executor), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish";
        std::abort();
    }
    return future.get();
}

}  // namespace zv::test
