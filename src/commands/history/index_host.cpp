/*
 * Builds the merged local and cloud session index and serves pages of local sessions and laps,
 * each within a command deadline. Both paths take a lock of their own, read the live account
 * scope, lock the database, and run the query on the blocking pool while the coroutine polls for
 * its end or an account change. The scope is read again before the answer, so a result gathered
 * under one account is not returned under another. A started database read is always waited for,
 * even when the command has already failed, because the job holds the database lock.
 */
#include "commands/history/index_host.hpp"

#include "history/local_catalogue.hpp"
#include "core/async_channel.hpp"
#include "core/async_impl.hpp"
#include "core/log.hpp"
#include "sync/reads/analysis_manifest.hpp"
#include "sync/account/auth.hpp"
#include "core/try.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zv::commands {

using core::log::logger;

namespace {

using history::AnalysisIndex;
using telemetry::CatalogueSnapshot;
using IndexResult = std::expected<AnalysisIndex, IndexFailure>;

// How often a waiting coroutine looks at a running read, so an end or an account change is noticed
// about 10 ms late at worst on an idle executor.
constexpr std::chrono::milliseconds kIndexWakePeriod{10};

// The index lock held for a whole build, with the state it belongs to.
struct IndexGuard {
    // Declared before the guard on purpose: members are destroyed in reverse order, so the lock is
    // released while the state that contains it is still alive.
    std::shared_ptr<IndexHostState> host;
    IndexLock::Guard guard;
};

// The state is taken by value so that it outlives the wait, even if the caller has given up by
// then.
core::async::Task<IndexGuard> lock_index(std::shared_ptr<IndexHostState> host) {
    auto guard = co_await host->lock.async_lock(asio::use_awaitable);
    co_return IndexGuard{std::move(host), std::move(guard)};
}

// The database handle is a parameter by value, so the coroutine frame keeps its own copy for as
// long as the wait lasts.
core::async::Task<storage::LocalDatabase::Lock> lock_index_database(storage::LocalDatabase database) {
    co_return co_await database.lock_async();
}

// `acquire`'s guard when it comes before `until` on the build's clock, else
// none; a guard that comes later is given back at once. The clock is watched
// from the blocking pool, so callers first try without waiting.
template <class Guard>
core::async::Task<std::optional<Guard>> acquire_within(core::async::Task<Guard> acquire, IndexBuildServices services,
                                                       core::MonotonicTime until) {
    auto executor = co_await asio::this_coro::executor;
    // The lock waiter and the timer both answer through this slot. It is shared because the slower
    // of the two may finish after this coroutine has returned.
    auto slot = std::make_shared<core::async::Oneshot<std::optional<Guard>>>(executor);
    auto stop = std::make_shared<std::stop_source>();
    // The lambda captures nothing and receives everything as parameters. Its closure object is
    // gone before the coroutine resumes, so captures would dangle, while parameters are kept in
    // the coroutine frame.
    auto waiter = [](core::async::Task<Guard> task, std::shared_ptr<core::async::Oneshot<std::optional<Guard>>> to,
                     std::shared_ptr<std::stop_source> timer) -> core::async::Task<void> {
        auto guard = co_await std::move(task);
        // The timer is stopped before the guard is sent, so the pool thread it occupies is freed
        // as soon as the lock is won.
        timer->request_stop();
        to->send(std::optional<Guard>(std::move(guard)));
    }(std::move(acquire), slot, stop);
    core::async::spawn(executor, "index lock wait", std::move(waiter));
    asio::post(services.blocking, [clock = services.clock, until, slot, stop] {
        // Only a wait that reached its time sends an empty answer. One ended by the stop token
        // stays silent, since the waiter has answered or is about to.
        if (clock->wait_until(until, stop->get_token()) == core::WaitOutcome::reached) slot->send(std::nullopt);
    });
    auto got = co_await slot->receive();
    // Covers the paths where the waiter has not stopped the timer itself; a second stop request
    // has no effect.
    stop->request_stop();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

// The database lock within 1 s, or by the deadline when that comes first.
core::async::Task<std::optional<storage::LocalDatabase::Lock>> lock_database_within(const IndexBuildServices& services,
                                                                                   core::MonotonicTime deadline) {
    // A free lock is taken at once, without starting a waiter or occupying a pool thread.
    if (auto free = services.sync->db.try_lock()) co_return std::move(free);
    // The shorter limit wins: with 0.4 s left before the deadline, the wait is 0.4 s and not the
    // full step.
    const auto until = std::min(services.clock->monotonic_now() + kIndexStepWait, deadline);
    co_return co_await acquire_within(lock_index_database(services.sync->db), services, until);
}

// The same instant on the steady clock, for the reads that measure on it.
core::MonotonicTime steady_instant(const core::Clock& clock, core::MonotonicTime instant) {
    // Carries over the time remaining, not the reading itself. If the given clock shows 1200 ms
    // and the instant is 1500 ms, the result is the steady clock's now plus 300 ms. An instant
    // already past stays in the past.
    return std::chrono::steady_clock::now() + (instant - clock.monotonic_now());
}

// An empty result means the scope was not obtained in time, and the callers answer it as deadline.
// The limit is the step wait or the command's deadline, whichever comes first.
core::async::Task<std::optional<core::OwnerScope>> read_index_scope(const IndexBuildServices& services,
                                                                    core::Uuid workspace,
                                                                    core::MonotonicTime deadline) {
    const auto until = std::min(services.clock->monotonic_now() + kIndexStepWait, deadline);
    co_return co_await sync::current_owner_scope_within(services.sync, workspace,
                                                        steady_instant(*services.clock, until));
}

// A read on the blocking pool with the database lock held until it has
// ended; its outcome is published when it ends (none when it ended
// abnormally).
template <class T>
struct LockedRead {
    // Set last by the job and read by the polling coroutine. Once it is seen as true, the outcome
    // is in place and the database lock has been given back.
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::optional<T> outcome;

    // Meant to be called once, after ended is true. Moving from the optional leaves it engaged
    // with a moved-from value, so a second call would not report none.
    std::optional<T> take() {
        std::lock_guard lock(mutex);
        return std::move(outcome);
    }
};

// Takes over the database lock and returns at once with a handle to poll. The job and the caller
// share that handle, so either may let go of it first. The caller still has to wait for the end if
// the read uses anything that lives in the caller's frame, such as its clock.
template <class T>
std::shared_ptr<LockedRead<T>> start_locked_read(core::async::Executor blocking, storage::LocalDatabase::Lock database,
                                                 std::function<T(storage::Connection&)> read) {
    auto task = std::make_shared<LockedRead<T>>();
    // The shared optional lets the job release the lock at a chosen point, instead of whenever the
    // closure happens to be destroyed.
    auto held = std::make_shared<std::optional<storage::LocalDatabase::Lock>>(std::move(database));
    asio::post(blocking, [task, held, read = std::move(read)] {
        std::optional<T> outcome;
        try {
            // An exception is turned into an empty outcome here. If it left the job, ended would
            // never be set and the coroutine polling it would wait forever.
            outcome = read(held->value().connection());
        } catch (...) {
            outcome.reset();
        }
        // Released before ended is published, so a command that sees the end can go on to steps
        // that need the database.
        held->reset();
        {
            std::lock_guard lock(task->mutex);
            task->outcome = std::move(outcome);
        }
        // The release store pairs with the acquire loads of the pollers, making everything the job
        // wrote before it visible to them.
        task->ended.store(true, std::memory_order_release);
    });
    return task;
}

// Has no time limit of its own and returns only when the job ends. Callers that abandon a read
// raise its cancel flag first, so that the wait is short.
template <class T>
core::async::Task<void> wait_for_locked_read(std::shared_ptr<LockedRead<T>> task) {
    while (!task->ended.load(std::memory_order_acquire)) co_await core::async::sleep_for(kIndexWakePeriod);
}

// The diagnostic words of a side's completeness and issue.
std::string_view diagnostic_completeness(telemetry::CatalogueCompleteness completeness) {
    return history::completeness_word(completeness);
}

// The switch has no default, which lets the compiler warn when a new issue has no word. The none
// case falls through to the last return.
std::string_view diagnostic_issue(telemetry::CatalogueIssue issue) {
    switch (issue) {
        case telemetry::CatalogueIssue::truncation: return "truncation";
        case telemetry::CatalogueIssue::not_requested: return "not_requested";
        case telemetry::CatalogueIssue::offline: return "offline";
        case telemetry::CatalogueIssue::cancelled: return "cancelled";
        case telemetry::CatalogueIssue::deadline: return "deadline";
        case telemetry::CatalogueIssue::failed: return "failed";
        case telemetry::CatalogueIssue::invalid_data: return "invalid_data";
        case telemetry::CatalogueIssue::none: break;
    }
    return "none";
}

// A failed build logs just its code. A finished one logs how complete each side is and what
// limited it, and states whether an owner is known without writing the owner's id.
void log_index_diagnostic(const IndexResult& result) {
    const auto& log = logger<"analysis::index_host">();
    constexpr std::string_view kMessage = "Vodeviv historical catalogue diagnostic";
    if (!result) {
        core::log::event(log, core::log::Level::info, kMessage,
                         {{"phase", "index"}, {"code", index_failure_diagnostic(result.error())}});
        return;
    }
    core::log::event(log, core::log::Level::info, kMessage,
                     {{"phase", "index"},
                      {"code", "settled"},
                      {"owner_known", result->scope.owner_id.has_value()},
                      {"local_state", diagnostic_completeness(result->local.completeness)},
                      {"cloud_state", diagnostic_completeness(result->cloud.completeness)},
                      {"local_issue", diagnostic_issue(result->local.issue)},
                      {"cloud_issue", diagnostic_issue(result->cloud.issue)}});
}

using BrowserPage = std::expected<std::string, history::BrowserReadFailure>;
using BrowserRead = std::function<BrowserPage(storage::Connection&, const core::OwnerScope&,
                                              const telemetry::ReadBudget&)>;

// What a failed page read answers. The account changing under a cursor
// answers "cancelled", as an account change during the read does.
IndexFailure browser_answer(history::BrowserReadFailure failure) {
    // Failures without a case of their own become unavailable.
    switch (failure) {
        case history::BrowserReadFailure::scope_changed:
        case history::BrowserReadFailure::cancelled: return IndexFailure::cancelled;
        case history::BrowserReadFailure::deadline: return IndexFailure::deadline;
        case history::BrowserReadFailure::invalid_data: return IndexFailure::invalid_data;
        default: return IndexFailure::unavailable;
    }
}

// This lock is separate from the one an index build holds, so a page read does not wait for a
// whole build. The two still take turns on the database lock.
core::async::Task<std::optional<IndexGuard>> lock_browser(std::shared_ptr<IndexHostState> host,
                                                          const IndexBuildServices& services,
                                                          core::MonotonicTime deadline) {
    if (auto free = host->browser_lock.try_lock()) co_return IndexGuard{host, std::move(*free)};
    // The state is passed as a parameter and not captured, so it lives in the coroutine's frame
    // together with the wait.
    auto wait = [](std::shared_ptr<IndexHostState> held) -> core::async::Task<IndexGuard> {
        auto guard = co_await held->browser_lock.async_lock(asio::use_awaitable);
        co_return IndexGuard{std::move(held), std::move(guard)};
    }(host);
    const auto until = std::min(services.clock->monotonic_now() + kIndexLockWait, deadline);
    co_return co_await acquire_within(std::move(wait), services, until);
}

// Runs one page read under the browser lock. The read callback receives the scope found here, not
// one supplied by the page, and its result counts only if that scope is still the live one
// afterwards.
core::async::Task<std::expected<std::string, IndexFailure>> run_browser_read(std::string window_label,
                                                                            IndexBuildServices services,
                                                                            std::shared_ptr<IndexHostState> host,
                                                                            BrowserRead read) {
    // Both the command's deadline and the read's bound count from here, so time spent waiting for
    // locks is taken off the time left for the read.
    const auto start = services.clock->monotonic_now();
    const auto deadline = start + kIndexCommandBound;
    if (window_label != "main") co_return std::unexpected(IndexFailure::permission_denied);
    if (!host->identity.workspace) co_return std::unexpected(IndexFailure::workspace_unavailable);
    const core::Uuid workspace = *host->identity.workspace;

    // Kept until the coroutine ends, so page reads run one after another, including their closing
    // scope check.
    auto browser_lock = co_await lock_browser(host, services, deadline);
    if (!browser_lock) co_return std::unexpected(IndexFailure::busy);
    const auto live = co_await read_index_scope(services, workspace, deadline);
    if (!live) co_return std::unexpected(IndexFailure::deadline);
    auto database = co_await lock_database_within(services, deadline);
    if (!database) co_return std::unexpected(IndexFailure::deadline);

    // The budget holds a bare clock pointer. It stays valid because services lives in this frame
    // and the frame does not end while the job is running.
    const telemetry::ReadBudget budget{
        .cancel = {}, .deadline = start + history::kBrowserReadBound, .clock = services.clock.get()};
    // The scope and the budget are copied into the job, which runs on a pool thread.
    std::function<BrowserPage(storage::Connection&)> read_page = [read = std::move(read), scope = *live,
                                                                  budget](storage::Connection& connection) {
        return read(connection, scope, budget);
    };
    auto task = start_locked_read(services.blocking, std::move(*database), std::move(read_page));
    // An account change is looked at first, then the deadline; the read is
    // always let end before the command does.
    while (true) {
        std::optional<IndexFailure> ended;
        // The epoch is compared with the one read before the query. Since both tests come before
        // the look at ended, a page that finishes just as the account changes or the time runs out
        // is dropped.
        if (services.sync->backend.account_epoch.load() != live->account_epoch) {
            ended = IndexFailure::cancelled;
        } else if (services.clock->monotonic_now() >= deadline) {
            ended = IndexFailure::deadline;
        }
        if (ended) {
            // The flag goes up before the wait so that the read can stop early. Returning without
            // the wait would leave a job using the clock pointer after its owner may be gone.
            budget.cancel.cancel();
            co_await wait_for_locked_read(task);
            co_return std::unexpected(*ended);
        }
        if (task->ended.load(std::memory_order_acquire)) break;
        co_await core::async::sleep_for(kIndexWakePeriod);
    }
    std::optional<BrowserPage> page = task->take();
    // An empty outcome means that the read threw; a failure the read itself reported is handled on
    // the next line.
    if (!page) co_return std::unexpected(IndexFailure::unavailable);
    if (!*page) co_return std::unexpected(browser_answer(page->error()));
    // The loop watches the account epoch alone, so the whole scope is read again and compared
    // before the page is handed out.
    const auto again = co_await read_index_scope(services, workspace, deadline);
    if (!again) co_return std::unexpected(IndexFailure::deadline);
    if (*again != *live) co_return std::unexpected(IndexFailure::cancelled);
    co_return std::move(**page);
}

// Turns the typed failure into the word the front end receives; the page text passes through
// unchanged.
core::async::Task<CommandReply> browser_reply(core::async::Task<std::expected<std::string, IndexFailure>> read) {
    auto page = co_await std::move(read);
    if (!page) co_return std::unexpected(std::string(index_failure_value(page.error())));
    co_return std::move(*page);
}

}  // namespace

// These words are part of the command's reply, so changing one changes what callers have to match.
// The return after the switch covers a value outside the enumeration.
std::string_view index_failure_value(IndexFailure failure) {
    switch (failure) {
        case IndexFailure::permission_denied: return "permissionDenied";
        case IndexFailure::workspace_unavailable: return "workspaceUnavailable";
        case IndexFailure::busy: return "busy";
        case IndexFailure::deadline: return "deadline";
        case IndexFailure::cancelled: return "cancelled";
        case IndexFailure::invalid_data: return "invalidData";
        case IndexFailure::unavailable: return "unavailable";
    }
    return "unavailable";
}

// The log spelling uses underscores where the reply uses capitals, as in permission_denied for
// permissionDenied. Single words such as busy are the same in both and come from
// index_failure_value, so a new failure of several words needs a case here.
std::string_view index_failure_diagnostic(IndexFailure failure) {
    switch (failure) {
        case IndexFailure::permission_denied: return "permission_denied";
        case IndexFailure::workspace_unavailable: return "workspace_unavailable";
        case IndexFailure::invalid_data: return "invalid_data";
        default: return index_failure_value(failure);
    }
}

// Reads the local catalogue, then the cloud manifest, and merges them for one scope. The index
// lock is held throughout, so builds on the same host state run one at a time.
core::async::Task<IndexResult> build_analysis_index(core::MonotonicTime start, core::MonotonicTime deadline,
                                                    std::string window_label, IndexBuildServices services,
                                                    std::shared_ptr<IndexHostState> host) {
    if (window_label != "main") co_return std::unexpected(IndexFailure::permission_denied);
    if (!host->identity.workspace) co_return std::unexpected(IndexFailure::workspace_unavailable);
    const core::Uuid workspace = *host->identity.workspace;

    std::optional<IndexGuard> index_lock;
    if (auto free = host->lock.try_lock()) {
        index_lock.emplace(IndexGuard{host, std::move(*free)});
    } else {
        // Reached only when the lock is taken. The wait ends at the lock limit or the deadline,
        // whichever comes first, and giving up is reported as busy, not as deadline.
        const auto lock_until = std::min(services.clock->monotonic_now() + kIndexLockWait, deadline);
        auto index_wait = acquire_within(lock_index(host), services, lock_until);
        index_lock = co_await std::move(index_wait);
    }
    if (!index_lock) co_return std::unexpected(IndexFailure::busy);

    // This scope is the reference for the whole build: the local query, the cloud read, the epoch
    // checks and the merge all use it.
    const auto requested = co_await read_index_scope(services, workspace, deadline);
    if (!requested) co_return std::unexpected(IndexFailure::deadline);

    auto database = co_await lock_database_within(services, deadline);
    if (!database) co_return std::unexpected(IndexFailure::deadline);

    history::LocalCatalogueRequest request;
    request.scope = *requested;
    request.start = start;
    request.clock = services.clock.get();
    // Copied out before the request is moved into the job below, as it is the build's only means
    // of stopping the read afterwards.
    const auto cancel = request.cancel;
    std::function<CatalogueSnapshot(storage::Connection&)> read_catalogue =
        [request = std::move(request)](storage::Connection& connection) {
            return history::read_local_catalogue(connection, request);
        };
    auto local_task = start_locked_read(services.blocking, std::move(*database), std::move(read_catalogue));
    // The scope change is looked at first on every wake; the task is always
    // let end before the build does.
    while (true) {
        // Tested before ended, so a catalogue that finishes in the same wake as an account change
        // is discarded and the build answers cancelled.
        if (services.sync->backend.account_epoch.load() != requested->account_epoch) {
            cancel.cancel();
            // The build still holds the index lock during this wait, so the next build cannot
            // start while the old read is running.
            co_await wait_for_locked_read(local_task);
            co_return std::unexpected(IndexFailure::cancelled);
        }
        if (local_task->ended.load(std::memory_order_acquire)) break;
        co_await core::async::sleep_for(kIndexWakePeriod);
    }
    std::optional<CatalogueSnapshot> local = local_task->take();
    // Empty only when the catalogue read threw.
    if (!local) co_return std::unexpected(IndexFailure::unavailable);

    // The deadline is on the build's clock, while the manifest read measures on the steady clock.
    // The cloud read starts after the local job has released the database lock, so that lock is
    // not held across network time.
    const auto cloud_deadline = steady_instant(*services.clock, deadline);
    auto cloud_read = sync::read_analysis_manifest(cloud_deadline, services.sync, *requested);
    // The cloud side comes back as a snapshot and not as an expected, so trouble there shows in
    // its completeness and issue and does not fail the build at this step.
    const CatalogueSnapshot cloud = co_await std::move(cloud_read);

    const auto again = co_await read_index_scope(services, workspace, deadline);
    if (!again) co_return std::unexpected(IndexFailure::deadline);
    // Compares the full scope, and does so before the merge, so the two sides are never combined
    // for an account that is no longer live.
    if (*again != *requested) co_return std::unexpected(IndexFailure::cancelled);

    auto merged = history::merge_catalogues(*local, cloud, *requested);
    if (!merged) co_return std::unexpected(IndexFailure::invalid_data);
    co_return std::move(*merged);
}

// Fixes one start and one deadline and passes both down, so every step of the build shares the
// same allowance.
core::async::Task<CommandReply> run_analysis_index_command(std::string window_label, IndexBuildServices services,
                                                           std::shared_ptr<IndexHostState> host) {
    const auto start = services.clock->monotonic_now();
    const auto deadline = start + kIndexCommandBound;
    auto built = co_await build_analysis_index(start, deadline, std::move(window_label), services, std::move(host));
    // Logged for success and failure alike, and before serialization, so the entry tells how the
    // build itself ended.
    log_index_diagnostic(built);
    if (!built) co_return std::unexpected(std::string(index_failure_value(built.error())));
    // A serialization error leaves through this macro as the command's error.
    ZV_CO_TRY(auto text, history::serialize_analysis_index(*built));
    co_return std::move(text);
}

core::async::Task<CommandReply> list_local_sessions_command(std::string window_label, IndexBuildServices services,
                                                            std::shared_ptr<IndexHostState> host,
                                                            history::BrowserSessionsRequest request) {
    // The request is moved into the callback, because the read runs later on a pool thread, when
    // this function's parameter can no longer be relied on. The scope arrives as an argument,
    // since it is known only once the locks are held.
    BrowserRead read = [request = std::move(request)](storage::Connection& connection, const core::OwnerScope& live,
                                                      const telemetry::ReadBudget& budget) {
        return history::read_local_sessions_page(connection, live, request, budget);
    };
    co_return co_await browser_reply(
        run_browser_read(std::move(window_label), std::move(services), std::move(host), std::move(read)));
}

// Differs from the session listing only in the request type and the page reader; locking, deadline
// and scope checks are those of run_browser_read.
core::async::Task<CommandReply> list_local_laps_command(std::string window_label, IndexBuildServices services,
                                                        std::shared_ptr<IndexHostState> host,
                                                        history::BrowserLapsRequest request) {
    BrowserRead read = [request = std::move(request)](storage::Connection& connection, const core::OwnerScope& live,
                                                      const telemetry::ReadBudget& budget) {
        return history::read_local_laps_page(connection, live, request, budget);
    };
    co_return co_await browser_reply(
        run_browser_read(std::move(window_label), std::move(services), std::move(host), std::move(read)));
}

}  // namespace zv::commands
