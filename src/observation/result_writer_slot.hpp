#pragma once

// Where whoever runs live observation keeps the thread that saves pending
// stint results, so that a quit can wait for it.

#include "core/async.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace zv::observation {

// The thread that saves pending stint results, with what it reports of its end.
struct ResultWriterThread {
    ResultWriterThread() = default;
    ResultWriterThread(ResultWriterThread&&) noexcept = default;
    ResultWriterThread& operator=(ResultWriterThread&& other) noexcept {
        if (this != &other) {
            let_go();
            thread = std::move(other.thread);
            finished = std::move(other.finished);
            ended_abnormally = std::move(other.ended_abnormally);
        }
        return *this;
    }
    // A writer still running when the application state goes away holds its
    // own handles and ends once the kernel lets its channel go.
    ~ResultWriterThread() { let_go(); }
    void let_go() {
        if (thread.joinable()) thread.detach();
    }

    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended_abnormally = std::make_shared<std::atomic<bool>>(false);
};

struct LiveResultWriterSlot {
    // A holder that failed while holding the lock leaves it marked.
    core::async::Mutex<std::optional<ResultWriterThread>> writer;
    // Set once the writer was found to have ended abnormally; every later gate fails.
    std::atomic<bool> failed{false};
};

}  // namespace zv::observation
