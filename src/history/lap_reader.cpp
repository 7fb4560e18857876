/*
 * Lets one read at a time hold the lap reader and queues the others in arrival order. A shared
 * State keeps the held flag and the queue under one mutex; wait_turn either takes the free reader
 * or queues a Waiter, and a released Guard grants the reader to the front of the queue. Ownership
 * passes directly from one read to the next, so whoever is granted must end up with a Guard or
 * hand the reader on. The two functions at the end wrap wait_turn with different deadline orders
 * and results.
 */
#include "history/lap_reader.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

namespace zv::history {

using core::log::logger;

// One queued read: granted by the holder that hands the reader on, woken
// through its own notification.
struct LapReader::Waiter {
    explicit Waiter(core::async::Executor executor) : wake(std::move(executor)) {}
    bool granted = false;  // under State::mutex
    core::async::Notify wake;
};

struct LapReader::State {
    mutable std::mutex mutex;
    // Stays true while the reader passes from one read to the next; it becomes false only when a
    // release finds the queue empty.
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> queue;

    // Hands the reader to the first queued read, or frees it.
    void hand_on() noexcept {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                held = false;
                return;
            }
            next = std::move(queue.front());
            queue.pop_front();
            // The grant is set under the mutex while held is still true, so a newly arriving read
            // cannot slip in ahead of the queue.
            next->granted = true;
        }
        // Notifying after the lock is dropped lets the woken read take the mutex without running
        // into this one.
        next->wake.notify_one();
    }

    // Takes the waiter out of the queue; true when it had been granted the
    // reader meanwhile (the caller then owns it).
    bool leave(const std::shared_ptr<Waiter>& waiter) {
        std::lock_guard lock(mutex);
        // A granted waiter is no longer in the queue, so there is nothing to erase; the caller
        // must keep the reader or hand it on, or the queue would stall.
        if (waiter->granted) return true;
        queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
        return false;
    }

    bool granted(const std::shared_ptr<Waiter>& waiter) const {
        std::lock_guard lock(mutex);
        return waiter->granted;
    }
};

LapReader::Guard& LapReader::Guard::operator=(Guard&& other) noexcept {
    // Without this test a self-assignment would release the reader and lose it. Otherwise the
    // reader held so far is handed on before the other one is taken.
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void LapReader::Guard::release() noexcept {
    // The pointer is cleared before the hand-over, so a second release, or the destructor after an
    // explicit one, does nothing.
    if (auto state = std::exchange(state_, nullptr)) state->hand_on();
}

LapReader::LapReader() : state_(std::make_shared<State>()) {}

bool LapReader::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

std::size_t LapReader::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

core::async::Task<std::expected<LapReader::Guard, LapReader::WaitEnd>> LapReader::wait_turn(
    telemetry::ReadBudget budget, DeadlineOrder order) {
    // The coroutine and any Guard it returns share ownership of the state, so both stay valid if
    // the LapReader itself is destroyed first.
    const std::shared_ptr<State> state = state_;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(state->mutex);
        if (!state->held && state->queue.empty()) {
            state->held = true;
            waiter->granted = true;
        } else {
            state->queue.push_back(waiter);
        }
    }
    // A wait dropped half-way (its caller went away) leaves the queue too,
    // handing on a reader it was granted meanwhile.
    struct Ticket {
        std::shared_ptr<State> state;
        std::shared_ptr<Waiter> waiter;
        bool settled = false;
        ~Ticket() {
            // Once settled, this must not run: a granted waiter still answers true to leave, and a
            // second hand_on would give the reader away while another read holds it.
            if (!settled && state->leave(waiter)) state->hand_on();
        }
        // Ends the wait without the reader.
        void give_back() {
            settled = true;
            if (state->leave(waiter)) state->hand_on();
        }
    } ticket{state, waiter};
    for (;;) {
        if (budget.cancel.cancelled()) {
            ticket.give_back();
            co_return std::unexpected(WaitEnd::cancelled);
        }
        // The deadline is sampled once per round and used by both orders. If a grant and the
        // deadline are both seen on one wake, deadline_first returns deadline while lock_first
        // returns the Guard.
        const bool passed = telemetry::read_budget_now(budget) >= budget.deadline;
        if (order == DeadlineOrder::deadline_first && passed) {
            ticket.give_back();
            co_return std::unexpected(WaitEnd::deadline);
        }
        if (state->granted(waiter)) {
            // From here the Guard owns the reader, so the ticket must not hand it on as well.
            ticket.settled = true;
            co_return Guard(state);
        }
        if (passed) {
            ticket.settled = true;
            // A grant that came after the look above still wins.
            if (state->leave(waiter)) co_return Guard(state);
            co_return std::unexpected(WaitEnd::deadline);
        }
        const auto left = budget.deadline - telemetry::read_budget_now(budget);
        // With 5 s left the wait is 10 ms, with 3 ms left it is 3 ms. The lower bound covers a
        // deadline that passes between the two clock readings, which would make the remainder
        // negative.
        const auto step = std::clamp<std::chrono::steady_clock::duration>(
            left, std::chrono::steady_clock::duration::zero(), kLapReaderPoll);
        // Why the wait ended does not matter, since the loop checks everything again. The short
        // step is what gets the cancel flag noticed, as raising it does not notify this waiter.
        co_await waiter->wake.notified_within(step);
    }
}

telemetry::ReadBudget lap_read_budget(core::MonotonicTime start, const core::Clock* clock,
                                      const std::optional<telemetry::ReadBudget>& caller) {
    telemetry::ReadBudget budget;
    budget.clock = clock;
    budget.deadline = start + kLapReadBudget;
    if (caller) {
        budget.cancel = caller->cancel;
        // Started at second 100, the own limit is 108: a caller deadline of 105 gives 105, one of
        // 120 gives 108. The two are compared directly, so the caller's deadline must be on the
        // same clock as start.
        budget.deadline = std::min(budget.deadline, caller->deadline);
    }
    return budget;
}

core::async::Task<LapReaderGateResult> lap_reader_gate(telemetry::ReadBudget budget, LapReader& reader) {
    auto turn = co_await reader.wait_turn(budget, LapReader::DeadlineOrder::lock_first);
    LapReaderGateResult result;
    if (turn) {
        result.outcome = LapReaderGate::acquired;
        // The Guard moves into the result, so the reader stays held for as long as the caller
        // keeps that result or the Guard taken from it.
        result.guard.emplace(std::move(*turn));
    } else if (turn.error() == LapReader::WaitEnd::cancelled) {
        result.outcome = LapReaderGate::cancelled;
    } else {
        core::log::event(logger<"analysis::lap_host">(), core::log::Level::warn,
                         "Lap read gave up waiting for the reader", {{"reason", "readerBusy"}});
        result.outcome = LapReaderGate::gave_up;
    }
    co_return result;
}

core::async::Task<std::expected<LapReader::Guard, std::string_view>> lock_reader_within_budget(
    telemetry::ReadBudget budget, LapReader& reader) {
    // A budget that is already spent or cancelled fails here without ever entering the queue.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return std::unexpected(telemetry::lap_read_failure_text(in_time.error()));
    }
    auto turn = co_await reader.wait_turn(budget, LapReader::DeadlineOrder::deadline_first);
    if (!turn) co_return std::unexpected(turn.error() == LapReader::WaitEnd::cancelled ? "cancelled" : "deadline");
    // The budget can run out between the grant and this point. Returning the failure destroys the
    // local Guard, which passes the reader to the next read.
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        co_return std::unexpected(telemetry::lap_read_failure_text(in_time.error()));
    }
    co_return std::move(*turn);
}

}  // namespace zv::history
