/*
 * Answers a request for one stored session's or lap's metadata. The command body checks the call,
 * takes the lap reader, then starts the read as a task of its own and waits for whichever comes
 * first: the read's end, an account change, a cancel or the deadline. The read brackets a local
 * step, an optional backend fetch and a closing local step between two looks at the live scope.
 * Two cancel flags are in play: one belongs to the call, the other to the read, so that stopping
 * the read is not mistaken for the caller cancelling. The reader is given back only after the read
 * has ended.
 */
#include "commands/history/history_metadata.hpp"

#include "history/lap_reader.hpp"
#include "core/async_channel.hpp"
#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "sync/reads/history_metadata_fetch.hpp"
#include "sync/backend/read_race.hpp"
#include "sync/backend/read_transport.hpp"
#include "core/try.hpp"

#include <asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zv::commands {

namespace {

using history::LapCommandFailure;
using Envelope = telemetry::HistoricalMetadataEnvelope;
using MetadataOutcome = std::expected<Envelope, std::string>;

// Copies the word into an owned string, so the reason may outlive the view it came from.
std::unexpected<std::string> metadata_reason(std::string_view word) { return std::unexpected(std::string(word)); }

std::unexpected<std::string> metadata_reason(telemetry::LapReadFailure failure) {
    return metadata_reason(telemetry::lap_read_failure_text(failure));
}

// A database step of the read on the blocking pool, with the database lock
// held for the step only; a step that fails by throwing leaves the source
// unavailable.
template <class T, class Step>
core::async::Task<std::expected<T, telemetry::LapReadFailure>> run_metadata_step(const LapReadServices& services,
                                                                                Step step) {
    // The job runs on a pool thread, so it carries its own copy of `db` and owns the step instead
    // of pointing back into this coroutine. `services` is only a reference: callers must await
    // this task while their own `services` is alive.
    auto job = [database = services.account->db, step = std::move(step)]() {
        auto lock = database.lock();
        return step(lock.connection());
    };
    try {
        // A failure the step returns passes through unchanged; only a throw is turned into a
        // failure below.
        co_return co_await core::async::run_blocking(services.blocking, std::move(job));
    } catch (...) {
        co_return std::unexpected(telemetry::LapReadFailure::source_unavailable);
    }
}

// The backend exchange raced against a move of the account (raises the
// flag), the cancel flag and the deadline (raises the flag), in that order.
core::async::Task<MetadataOutcome> race_metadata_fetch(std::shared_ptr<sync::SyncService> account,
                                                       telemetry::HistoryMetadataRequest request,
                                                       telemetry::ReadBudget budget) {
    using Raced = std::variant<std::string_view, std::expected<Envelope, sync::MetadataFetchFailure>>;
    const std::uint64_t epoch = request.scope.account_epoch;
    std::vector<sync::RaceBranch<Raced>> branches;
    // The branches are coroutine lambdas, whose captures live in the closure and not in the
    // coroutine frame. The closures therefore have to stay alive as long as their tasks run, which
    // is why they are handed over whole to first_answer.
    branches.emplace_back([account, epoch, budget](sync::RaceOver over) -> core::async::Task<std::optional<Raced>> {
        auto moved = [account, epoch] { return account->backend.account_epoch.load() != epoch; };
        // Polling that ends without a changed epoch gives no answer, so this branch cannot win the
        // race by merely stopping.
        if (!co_await sync::poll_until(std::move(moved), std::move(over))) co_return std::nullopt;
        budget.cancel.cancel();
        co_return Raced(std::string_view("scopeChanged"));
    });
    // The words given here double as the reason returned to the caller, as does "scopeChanged"
    // above.
    auto watchers = sync::budget_watchers<Raced>(budget, Raced(std::string_view("cancelled")),
                                                 Raced(std::string_view("deadline")));
    for (auto& watcher : watchers) branches.push_back(std::move(watcher));
    // The fetch ignores the signal that the race is over. It stops through the budget's cancel
    // flag, so whoever wins against it has to see that flag raised.
    branches.emplace_back([account, request, budget](sync::RaceOver) -> core::async::Task<std::optional<Raced>> {
        auto fetched = co_await sync::fetch_cloud_history_metadata(account, request, budget);
        co_return Raced(std::move(fetched));
    });
    Raced raced = co_await sync::first_answer(std::move(branches));
    if (const auto* word = std::get_if<std::string_view>(&raced)) {
        // The other two words arrive with the flag already raised: the epoch branch raises it
        // itself, and "cancelled" is the answer to a raised flag. The deadline needs it raised
        // here.
        if (*word == "deadline") budget.cancel.cancel();
        co_return metadata_reason(*word);
    }
    auto& fetched = std::get<std::expected<Envelope, sync::MetadataFetchFailure>>(raced);
    // Decides only whether the result is logged. If the epoch went from 4 to 5 during the
    // exchange, nothing is logged but the envelope or failure is still returned; the scope
    // comparison at the end of the read is what rejects a stale document.
    const bool still_current = account->backend.account_epoch.load() == epoch && telemetry::check_read_budget(budget);
    if (!fetched) {
        if (still_current) sync::log_metadata_fetch_failure(fetched.error());
        co_return metadata_reason(telemetry::analysis_lap_failure_text(fetched.error().kind));
    }
    if (still_current) sync::log_metadata_fetch_success();
    co_return std::move(*fetched);
}

// A task that runs to its end even when the one who waits for it stops
// watching; its end can be polled and awaited.
template <class T>
struct RunToEnd {
    explicit RunToEnd(core::async::Executor executor) : ended(executor) {}
    std::optional<T> outcome;  // set before `done`
    // Stored with release and loaded with acquire, so whoever sees true may read `outcome` without
    // a lock.
    std::atomic<bool> done{false};
    core::async::Notify ended;

    // The flag is tested before the first wait and after each wake, so a call made after the end
    // returns at once and a wake without an end does not count.
    core::async::Task<void> wait() {
        while (!done.load(std::memory_order_acquire)) co_await ended.notified();
    }
};

// Starts the task detached and returns the shared state. The running body holds a reference to
// that state too, so it stays valid even if the caller lets go first.
template <class T>
std::shared_ptr<RunToEnd<T>> start_to_end(core::async::Executor executor, core::async::Task<T> task, T on_failure) {
    auto run = std::make_shared<RunToEnd<T>>(executor);
    // This lambda captures nothing on purpose: the closure is gone once this statement ends, while
    // its parameters are moved into the coroutine frame and last as long as the task does.
    auto body = [](std::shared_ptr<RunToEnd<T>> to, core::async::Task<T> work, T failed) -> core::async::Task<void> {
        T outcome = std::move(failed);
        try {
            outcome = co_await std::move(work);
        } catch (...) {
            // Kept as the failure the caller gave.
        }
        // The order matters: the outcome is written, then published through `done`, then the
        // waiter is woken. Setting `done` earlier would let a poller read an outcome that is not
        // there yet.
        to->outcome = std::move(outcome);
        to->done.store(true, std::memory_order_release);
        to->ended.notify_one();
    }(run, std::move(task), std::move(on_failure));
    core::async::spawn(executor, "history metadata read", std::move(body));
    return run;
}

// How the command's wait around the read ended.
enum class MetadataWaitEnd : std::uint8_t { scope_changed, cancelled, deadline, read };

void log_metadata_requested() {
    core::log::event(core::log::logger<"analysis::lap_host">(), core::log::Level::info,
                     "Vodeviv historical catalogue diagnostic", {{"phase", "metadata_host"}, {"code", "requested"}});
}

// Gives the instant the budget is counted from. It has to come from the same clock that is passed
// to lap_read_budget beside it; the steady clock stands in when the host has none.
core::MonotonicTime metadata_host_now(const LapHostState& host) {
    return host.clock != nullptr ? host.clock->monotonic_now() : std::chrono::steady_clock::now();
}

}  // namespace

// Arguments are taken by value because the command runs this as a separate task; the database
// steps then borrow `services` from this frame.
core::async::Task<std::expected<telemetry::HistoricalMetadataEnvelope, std::string>> read_cloud_analysis_metadata(
    LapReadServices services, core::Uuid workspace, telemetry::ReadBudget budget,
    telemetry::HistoryMetadataRequest request) {
    auto captured = co_await read_live_scope_within_budget(budget, services.account, workspace);
    if (!captured) co_return metadata_reason(captured.error());
    if (*captured != request.scope) co_return metadata_reason("scopeChanged");

    // Copies the request and the budget, since the step runs on another thread.
    auto first_step = [request, budget](storage::Connection& connection) {
        return history::read_local_metadata_step(connection, request, budget);
    };
    auto first = co_await run_metadata_step<std::optional<Envelope>>(services, std::move(first_step));
    if (!first) co_return metadata_reason(first.error());

    Envelope envelope;
    // Two layers: the expected says whether the step worked, the optional inside whether it
    // already produced the document. An empty optional leads to the backend.
    if (*first) {
        envelope = std::move(**first);
    } else {
        // Only a cloud request with a valid scope and an owner may go to the backend. Anything
        // else that got no local document ends here.
        if (!core::is_valid_owner_scope(request.scope) || !request.scope.owner_id ||
            request.source != telemetry::HistorySource::cloud) {
            co_return metadata_reason("scopeChanged");
        }
        // The database step may have used up the time, so the budget is checked before a backend
        // exchange is begun.
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) co_return metadata_reason(in_time.error());
        ZV_CO_TRY(auto fetched, co_await race_metadata_fetch(services.account, request, budget));
        envelope = std::move(fetched);
    }

    // The step gets a copy because `envelope` itself is returned at the end. It yields no value,
    // only leave to go on or a failure.
    auto last_step = [request, budget, first_envelope = envelope](storage::Connection& connection) {
        return history::finish_metadata_read_step(connection, request, first_envelope, budget);
    };
    auto last = co_await run_metadata_step<void>(services, std::move(last_step));
    if (!last) co_return metadata_reason(last.error());

    // The account can change during any of the awaits above, so the scope is read again and
    // compared with the one captured at the start. The budget check comes last, after the final
    // await, so a late document is not returned.
    auto ending = co_await read_live_scope_within_budget(budget, services.account, workspace);
    if (!ending) co_return metadata_reason(ending.error());
    if (*ending != *captured) co_return metadata_reason("scopeChanged");
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) co_return metadata_reason(in_time.error());
    co_return envelope;
}

core::async::Task<CommandReply> get_divuved_history_metadata_body(std::string window_label,
                                                                  history::HistoryMetadataInput input,
                                                                  LapReadServices services) {
    // Logged before any check, so refused calls are recorded too.
    log_metadata_requested();
    auto failed = [](LapCommandFailure failure) {
        return CommandReply(std::unexpected(std::string(history::lap_command_failure_value(failure))));
    };
    if (window_label != "main") co_return failed(LapCommandFailure::permission_denied);
    auto validated = history::validate_history_metadata_request(input);
    if (!validated) co_return failed(validated.error());
    const telemetry::HistoryMetadataRequest request = std::move(*validated);
    if (!services.workspace.available()) co_return failed(LapCommandFailure::workspace_unavailable);
    const core::Uuid workspace = *services.workspace.workspace;

    const telemetry::ReadBudget budget =
        history::lap_read_budget(metadata_host_now(*services.host), services.host->clock, std::nullopt);
    auto gate = co_await history::lap_reader_gate(budget, services.host->reader);
    if (gate.outcome == history::LapReaderGate::gave_up) co_return failed(LapCommandFailure::busy);
    // Giving up on the reader rejects the command, but a cancel while waiting for it is an
    // ordinary reply with a reason and no metadata.
    if (gate.outcome == history::LapReaderGate::cancelled) {
        budget.cancel.cancel();
        co_return history::serialize_history_metadata_reply(request, "cancelled", nullptr);
    }
    history::LapReader::Guard reader = std::move(*gate.guard);

    const auto executor = co_await asio::this_coro::executor;
    // Must be copied before `services` is moved into the read below. The epoch is the request's,
    // not a fresh one, so a change that happened before the watchers start is noticed as well.
    const std::shared_ptr<const sync::SyncService> account = services.account;
    const std::uint64_t epoch = request.scope.account_epoch;
    // The read stops on a flag of its own, raised when a watcher wins: what
    // it raises itself (at an account change or its deadline) must not read
    // as the call's cancellation.
    telemetry::ReadBudget read_budget = budget;
    read_budget.cancel = core::async::CancelFlag{};
    auto run = start_to_end<MetadataOutcome>(
        executor, read_cloud_analysis_metadata(std::move(services), workspace, read_budget, request),
        metadata_reason("sourceUnavailable"));

    std::vector<sync::RaceBranch<MetadataWaitEnd>> branches;
    branches.emplace_back([account, epoch](sync::RaceOver over) -> core::async::Task<std::optional<MetadataWaitEnd>> {
        auto moved = [account, epoch] { return account->backend.account_epoch.load() != epoch; };
        if (!co_await sync::poll_until(std::move(moved), std::move(over))) co_return std::nullopt;
        co_return MetadataWaitEnd::scope_changed;
    });
    auto watchers =
        sync::budget_watchers<MetadataWaitEnd>(budget, MetadataWaitEnd::cancelled, MetadataWaitEnd::deadline);
    for (auto& watcher : watchers) branches.push_back(std::move(watcher));
    // Polls the flag instead of awaiting the read itself, so losing the race leaves the read
    // running to its own end.
    branches.emplace_back([run](sync::RaceOver over) -> core::async::Task<std::optional<MetadataWaitEnd>> {
        auto ended = [run] { return run->done.load(std::memory_order_acquire); };
        if (!co_await sync::poll_until(std::move(ended), std::move(over))) co_return std::nullopt;
        co_return MetadataWaitEnd::read;
    });
    const MetadataWaitEnd end = co_await sync::first_answer(std::move(branches));
    // Any ending but the read's own tells the read to stop. The call's flag is raised separately
    // below, and not for a cancel, where it is raised already.
    if (end != MetadataWaitEnd::read) read_budget.cancel.cancel();
    if (end == MetadataWaitEnd::scope_changed || end == MetadataWaitEnd::deadline) budget.cancel.cancel();
    // The read stops at its next budget check; what it gives then is dropped.
    co_await run->wait();

    std::string reason;
    // Points into `run->outcome` on success; `run` lives to the end of this coroutine, so the
    // pointer holds while the reply is written.
    const Envelope* metadata = nullptr;
    switch (end) {
        case MetadataWaitEnd::scope_changed: reason = "scopeChanged"; break;
        case MetadataWaitEnd::cancelled: reason = "cancelled"; break;
        case MetadataWaitEnd::deadline: reason = "deadline"; break;
        case MetadataWaitEnd::read: {
            // The optional is filled by now, because the wait above returns only once `done` is
            // set.
            const MetadataOutcome& outcome = *run->outcome;
            if (!outcome) {
                // The read's own reason goes into the reply unchanged.
                reason = outcome.error();
            } else if (account->backend.account_epoch.load() != epoch) {
                reason = "scopeChanged";
            } else if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
                reason = telemetry::lap_read_failure_text(in_time.error());
            } else {
                reason = "none";
                // Reached only if the epoch and the call's budget still held after the read
                // finished, as either can run out between its last check and this one.
                metadata = &*outcome;
            }
            break;
        }
    }
    // Raised on success too, so anything still watching this budget sees that the call is over. It
    // has to stay below the last check of the same budget.
    budget.cancel.cancel();
    std::string reply = history::serialize_history_metadata_reply(request, reason, metadata);
    // Held until the reply is built, so the next reader does not start while this read is still at
    // work.
    reader.release();
    co_return reply;
}

}  // namespace zv::commands
