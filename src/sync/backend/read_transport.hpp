#pragma once

// What the guarded cloud reads of imported saves and reference laps share
// around the race of sync/read_race: the watchers of the budget and the
// account, the URL of a backend function on a strictly checked base URL,
// and the header checks of a reply.

#include "core/clock.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/service.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::sync {

// `path` on a base URL that is https with a host (a port allowed), no user
// name, password, query or fragment, and a path that is empty or "/"; none
// for any other base URL.
std::optional<std::string> backend_endpoint_url(std::string_view base_url, std::string_view path);

// Exactly one Content-Type, every byte a tab or visible ASCII, whose media
// type (before the first ";", trimmed) is `expected` ignoring ASCII case.
bool single_media_type_is(const HeaderList& headers, std::string_view expected);

// Whether `name` is present at all.
bool has_header(const HeaderList& headers, std::string_view name);

using telemetry::read_budget_now;

// What each watcher answers when it ends a read.
template <class T>
struct WatcherAnswers {
    T cancelled;
    T deadline;
    T scope_changed;
};

// The two watchers of a budget, in their order of priority: its cancel flag
// and its deadline.
template <class T>
std::vector<RaceBranch<T>> budget_watchers(telemetry::ReadBudget budget, T cancelled, T deadline) {
    std::vector<RaceBranch<T>> branches;
    branches.emplace_back([budget, answer = std::move(cancelled)](RaceOver over) -> core::async::Task<std::optional<T>> {
        auto raised = [budget] { return budget.cancel.cancelled(); };
        if (!co_await poll_until(std::move(raised), std::move(over))) co_return std::nullopt;
        co_return answer;
    });
    branches.emplace_back([budget, answer = std::move(deadline)](RaceOver over) -> core::async::Task<std::optional<T>> {
        auto passed = [budget] { return read_budget_now(budget) >= budget.deadline; };
        if (!co_await poll_until(std::move(passed), std::move(over))) co_return std::nullopt;
        co_return answer;
    });
    return branches;
}

// The three watchers a guarded exchange races against, in their order of
// priority: the budget's cancel flag, its deadline, and a move of the
// account epoch away from `epoch`. The exchange is added last.
template <class T>
std::vector<RaceBranch<T>> budget_and_account_watchers(std::shared_ptr<const SyncService> service,
                                                       std::uint64_t epoch, telemetry::ReadBudget budget,
                                                       WatcherAnswers<T> answers) {
    std::vector<RaceBranch<T>> branches = budget_watchers<T>(budget, answers.cancelled, answers.deadline);
    branches.emplace_back(
        [service, epoch, answer = answers.scope_changed](RaceOver over) -> core::async::Task<std::optional<T>> {
            auto moved = [service, epoch] { return service->backend.account_epoch.load() != epoch; };
            if (!co_await poll_until(std::move(moved), std::move(over))) co_return std::nullopt;
            co_return answer;
        });
    return branches;
}

}  // namespace zv::sync
