#include "core/sync_state.hpp"

#include "core/log.hpp"

#include <cstdint>
#include <utility>

namespace zv::core {

SyncExclusionGuard& SyncExclusionGuard::operator=(SyncExclusionGuard&& other) noexcept {
    if (this != &other) {
        release();
        flag_ = std::move(other.flag_);
    }
    return *this;
}

void SyncExclusionGuard::release() noexcept {
    if (!flag_) return;
    flag_->store(false);
    flag_.reset();
}

OperationHandle UploadOperationSlot::hand_over(OperationHandle op) {
    std::lock_guard lock(mutex_);
    OperationHandle previous = std::exchange(held_, std::move(op));
    if (previous) previous->set_phase(OperationPhase::complete);
    return previous;
}

OperationHandle UploadOperationSlot::current() const {
    std::lock_guard lock(mutex_);
    return held_;
}

OperationHandle UploadOperationSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, nullptr);
}

SyncState::SyncState(async::Executor executor)
    : sync_in_progress_(std::make_shared<std::atomic<bool>>(false)),
      control_wake_(executor),
      sync_wake_(std::move(executor)) {}

bool SyncState::signed_in() const {
    std::shared_lock lock(account_mutex_);
    return user_id_.has_value();
}

std::optional<std::string> SyncState::user_id() const {
    std::shared_lock lock(account_mutex_);
    return user_id_;
}

void SyncState::set_user_id(std::optional<std::string> user_id) {
    std::unique_lock lock(account_mutex_);
    user_id_ = std::move(user_id);
}

void SyncState::request_cycle_stop() {
    stop_requested_.store(true);
    control_wake_.notify_one();
}

std::optional<AccountKey> current_account(const SyncState& state) {
    auto user = state.user_id();
    if (!user) return std::nullopt;
    return AccountKey{std::move(*user), std::string(production_environment)};
}

std::string short_duration_text(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    const auto ns = duration.count();
    const auto with_unit = [](std::int64_t value, std::int64_t per_unit, const char* unit) {
        std::string text = std::to_string(value / per_unit);
        std::int64_t rest = value % per_unit;
        if (rest != 0) {
            std::string digits = std::to_string(rest);
            std::string fraction(std::to_string(per_unit).size() - 1 - digits.size(), '0');
            fraction += digits;
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            text += "." + fraction;
        }
        return text + unit;
    };
    if (ns < 0) return "-" + short_duration_text(-duration);
    if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
    if (ns >= 1'000) return with_unit(ns, 1'000, "µs");
    return std::to_string(ns) + "ns";
}

async::Task<std::optional<SyncExclusionGuard>> acquire_sync_exclusion(std::chrono::nanoseconds wait,
                                                                      SyncState& state) {
    using clock = std::chrono::steady_clock;
    constexpr auto poll = std::chrono::milliseconds(100);
    if (wait != std::chrono::nanoseconds::zero() && state.sync_in_progress()) state.request_cycle_stop();
    const auto started = clock::now();
    const auto& flag = state.sync_in_progress_flag();
    while (true) {
        bool expected = false;
        if (flag->compare_exchange_strong(expected, true)) co_return SyncExclusionGuard(flag);
        if (clock::now() - started >= wait) {
            log::target("sync")->warn("[sync] Timed out acquiring sync exclusion after {}",
                                      short_duration_text(wait));
            co_return std::nullopt;
        }
        co_await async::sleep_for(poll);
    }
}

}  // namespace zv::core
