/*
 * Works through the pending links between programme activations and recorded sessions.
 * link_programme_sessions gets the pending links from file_and_read_pending, sends each session's
 * race link with patch_session_race_link, and then either settles the link in the database or
 * leaves it pending. The database lock is taken for the read and again for each settlement, not
 * across the cloud call. A process-wide table counts failures per pair, so that a link that keeps
 * failing raises one error line among the warnings; a final outcome clears the pair's count.
 */
#include "sync/races/programme_links.hpp"

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "core/sync_state.hpp"
#include "storage/connection.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_result_links.hpp"
#include "storage/time_text.hpp"
#include "sync/races/session_race_link.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& links_log() { return core::log::logger<"sync::programme_links">(); }

// Held in memory alone, so the counts start again from zero with each start of the program.
// `mutex` guards `counts` and must be held for every access.
struct FailureCounts {
    std::mutex mutex;
    std::map<std::string, std::uint32_t, std::less<>> counts;
};

// The table is created on first use, which the language makes thread-safe, and is shared by all
// callers in the process. It is handed out unlocked; the caller takes the mutex.
FailureCounts& failure_counts() {
    static FailureCounts counts;
    return counts;
}

// The slash keeps different pairs apart: "ab" with "c" gives "ab/c", while "a" with "bc" gives
// "a/bc". This holds as long as the ids contain no slash themselves.
std::string pair_key(std::string_view live_session_id, std::string_view session_id) {
    std::string key(live_session_id);
    key.push_back('/');
    key.append(session_id);
    return key;
}

// Dropping the entry also frees a place under kSessionLinkFailureKeys, so another pair can be
// counted. A pair without an entry is no error.
void forget_session_link_failures(std::string_view live_session_id, std::string_view session_id) {
    auto& failures = failure_counts();
    const std::scoped_lock lock(failures.mutex);
    failures.counts.erase(pair_key(live_session_id, session_id));
}

// None for the errors a later try is expected to clear by itself.
std::optional<std::string_view> counted_reason(const SyncError& error) {
    // A handler for the exact type wins over the generic one, so the last handler takes the
    // alternatives not named here. An error type added to SyncError later is therefore counted as
    // "other" unless it gets its own line.
    return std::visit(core::Overloaded{
                          [](const errors::NotAuthenticated&) -> std::optional<std::string_view> { return {}; },
                          [](const errors::TokenExpired&) -> std::optional<std::string_view> { return {}; },
                          [](const errors::Network&) -> std::optional<std::string_view> { return {}; },
                          [](const errors::Cancelled&) -> std::optional<std::string_view> { return {}; },
                          [](const errors::BackfillHeld&) -> std::optional<std::string_view> { return {}; },
                          [](const errors::Api&) -> std::optional<std::string_view> { return "api_error"; },
                          [](const errors::Database&) -> std::optional<std::string_view> { return "database_error"; },
                          [](const auto&) -> std::optional<std::string_view> { return "other"; },
                      },
                      error);
}

// The fields that link_programme_sessions and settle_link dereference without a test of their own
// are covered here, so a new use of an optional field belongs in this check too.
bool complete(const storage::PendingActivationLink& link) {
    return link.race_event_id && link.practice_type && link.preparation_id && link.phase_id;
}

// Files the links that are missing and reads the account's pending ones,
// all under one hold of the database lock; none after a logged failure.
core::async::Task<std::optional<std::vector<storage::PendingActivationLink>>> file_and_read_pending(
    SyncService& service, const core::AccountKey& account) {
    using Pending = std::optional<std::vector<storage::PendingActivationLink>>;
    const auto failed = [](std::string_view text) {
        links_log()->warn("[programme] could not resolve the pending session links: {}", text);
    };
    auto db = co_await service.db.lock_async();
    if (auto results = storage::link_program_results_to_sessions(*db, service.backend.clock); !results) {
        failed(results.error().text());
        co_return Pending{};
    }
    if (auto filed = storage::link_activations_to_sessions(*db, service.backend.clock); !filed) {
        failed(filed.error().text());
        co_return Pending{};
    }
    auto pending = storage::pending_activation_links(*db, account.owner_user_id, account.environment);
    if (!pending) {
        failed(pending.error().text());
        co_return Pending{};
    }
    // One incomplete link gives up the whole batch, so a list that is returned holds complete
    // links only.
    for (const auto& link : *pending) {
        if (!complete(link)) {
            failed("a preparation activation lacks its race, practice type, preparation or phase");
            co_return Pending{};
        }
    }
    co_return std::move(*pending);
}

// Records the final outcome of one link; "applied" also stamps the session
// with the activation's phase.
core::async::Task<void> settle_link(SyncService& service, const storage::PendingActivationLink& link, bool applied) {
    // Locked anew for each link and after its cloud call has ended, so other users of the database
    // do not wait on the network.
    auto db = co_await service.db.lock_async();
    if (applied) {
        auto changed = storage::apply_activation_link(*db, link.live_session_id, link.session_id, *link.phase_id,
                                                      service.backend.clock);
        if (!changed) {
            // Three outcomes: an error is logged as a warning, true means the row changed and is
            // logged as linked, and false passes silently.
            links_log()->warn("[programme] could not record a session link: {}", changed.error().text());
        } else if (*changed) {
            core::log::event(links_log(), core::log::Level::info,
                             "[programme] session linked to its preparation phase", {{"session", link.session_id}});
        }
        co_return;
    }
    // Reached when the cloud says the session is not owned. The link is closed as "conflict", and
    // the session is not stamped with the phase.
    auto settled = storage::settle_activation_link(*db, link.live_session_id, link.session_id, "conflict",
                                                   storage::now_text(service.backend.clock));
    if (!settled) links_log()->warn("[programme] could not record a session link: {}", settled.error().text());
}

void note_waiting_link(const storage::PendingActivationLink& link, const SyncError& error) {
    const auto count = note_session_link_failure(link.live_session_id, link.session_id, error);
    // Tested for equality so that the error line appears at the fifth counted failure and not
    // again at the sixth; the warning below is logged each time. A count exists only when
    // counted_reason gave a reason, which makes the dereference in the log fields valid.
    if (count && *count == kSessionLinkAlarmAt) {
        core::log::event(links_log(), core::log::Level::error, "[programme] a session link has not landed",
                         {{"session", link.session_id},
                          {"live_session", link.live_session_id},
                          {"attempts", static_cast<std::uint64_t>(kSessionLinkAlarmAt)},
                          {"reason", *counted_reason(error)}});
    }
    const std::string message =
        "[programme] the session link waits for the next try: " + describe_sync_error(error);
    core::log::event(links_log(), core::log::Level::warn, message, {{"session", link.session_id}});
}

}  // namespace

std::optional<std::uint32_t> note_session_link_failure(std::string_view live_session_id,
                                                       std::string_view session_id, const SyncError& error) {
    // Errors expected to clear by themselves leave before the lock and add no entry, so being
    // offline for many cycles never brings a pair nearer to the alarm.
    if (!counted_reason(error)) return std::nullopt;
    auto& failures = failure_counts();
    const std::scoped_lock lock(failures.mutex);
    auto key = pair_key(live_session_id, session_id);
    auto found = failures.counts.find(key);
    if (found == failures.counts.end()) {
        // The limit holds back new pairs only: with 256 entries present, a known pair still counts
        // on. An uncounted pair gets no number, so note_waiting_link warns about it but cannot
        // raise the alarm.
        if (failures.counts.size() >= kSessionLinkFailureKeys) return std::nullopt;
        found = failures.counts.emplace(std::move(key), 0).first;
    }
    // Stops at the maximum instead of wrapping to 0, which would let the count pass the alarm
    // value a second time.
    if (found->second < std::numeric_limits<std::uint32_t>::max()) ++found->second;
    return found->second;
}

// Zero covers both a pair that has not failed and one whose failures were not counted.
std::uint32_t session_link_failures(std::string_view live_session_id, std::string_view session_id) {
    auto& failures = failure_counts();
    const std::scoped_lock lock(failures.mutex);
    const auto found = failures.counts.find(pair_key(live_session_id, session_id));
    return found == failures.counts.end() ? 0 : found->second;
}

core::async::Task<void> link_programme_sessions(SyncService& service) {
    // Signed out, nothing is linked, not even results to their sessions: the
    // links belong to an account.
    const auto account = core::current_account(*service.state);
    if (!account) co_return;
    auto pending = co_await file_and_read_pending(service, *account);
    if (!pending) co_return;
    for (const auto& link : *pending) {
        auto outcome =
            co_await patch_session_race_link(service, link.session_id, *link.race_event_id, *link.practice_type);
        // Success and SessionNotOwned are both final and go on to settle_link, as applied and as
        // conflict. Other errors leave the link pending for the next run, and the loop moves on to
        // the next link.
        const bool not_owned = !outcome && std::holds_alternative<errors::SessionNotOwned>(outcome.error());
        if (!outcome && !not_owned) {
            note_waiting_link(link, outcome.error());
            continue;
        }
        // Cleared once the cloud has given a final answer, whatever settle_link then manages to
        // write; the counts are about the cloud call, not about that write.
        forget_session_link_failures(link.live_session_id, link.session_id);
        co_await settle_link(service, link, outcome.has_value());
    }
}

// 0.25 gives 2500 and 1.0 gives 10000, while 1.0001, -0.1 and the text "0.5" give none. The range
// test must come before the cast: NaN or a value out of range has no defined conversion to 16
// bits.
std::optional<std::uint16_t> fraction_to_basis_points(const core::Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double x = value.get<double>();
    if (!std::isfinite(x) || x < 0.0 || x > 1.0) return std::nullopt;
    const double points = std::round(x * 10'000.0);  // -0 rounds to -0, which converts to 0
    return static_cast<std::uint16_t>(std::clamp(points, 0.0, 65'535.0));
}

}  // namespace zv::sync
