/*
 * Takes closed stint rows off the result channel one at a time and finishes each before receiving
 * the next, so a row that keeps failing holds back those behind it. The thread body passes a row
 * to the retry loop, which repeats the single-transaction write until it succeeds. Only then is
 * the kernel's pending write marked and after_store called, so neither hears of a row that is not
 * yet in the database.
 */
#include "programmes/program_result_writer.hpp"

#include "core/log_fmt.hpp"

#include <algorithm>
#include <stop_token>
#include <utility>

namespace zv::programmes {

namespace {

using core::log::Level;
using core::log::logger;

// With the default first delay the waits are 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms
// each, because 6400 is cut to this cap.
constexpr std::chrono::milliseconds kRetryDelayCap{5'000};

// Picks attempts 1, 2, 4, 8 and so on for logging, so a long outage does not log every retry.
// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, but 6 & 5 is 4.
bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

void log_store_failure(const storage::ProgramResultRecord& record, std::uint64_t attempts,
                       const ProgrammeStoreError& error) {
    constexpr std::string_view message = "programme result remains unsaved; retained for retry, quit must wait";
    const std::uint64_t stint = record.stint_index;
    const std::uint64_t attempt = record.attempt;
    const std::uint64_t run = record.run;
    if (error.sqlite_code) {
        core::log::event(logger<"analysis::program_result_writer">(), Level::error, message,
                         {{"stint", stint},
                          {"attempt", attempt},
                          {"run", run},
                          {"attempts", attempts},
                          {"sqlite_code", *error.sqlite_code},
                          {"store_panicked", error.store_panicked}});
    } else {
        core::log::event(logger<"analysis::program_result_writer">(), Level::error, message,
                         {{"stint", stint},
                          {"attempt", attempt},
                          {"run", run},
                          {"attempts", attempts},
                          {"store_panicked", error.store_panicked}});
    }
}

// Stores one row, retrying until it is stored; answers its row id.
std::string store_until_stored(ProgrammeWriterContext& context, const storage::ProgramResultRecord& record) {
    std::uint64_t attempts = 0;
    std::chrono::milliseconds delay = context.first_retry_delay;
    while (true) {
        // Stops at the maximum instead of wrapping to 0, which would start the logging sequence
        // again.
        if (attempts < UINT64_MAX) ++attempts;
        auto stored = write_programme_result(context.database, record);
        if (stored) return std::move(*stored);
        if (power_of_two(attempts)) log_store_failure(record, attempts, stored.error());
        // A default stop token can never request a stop, so each wait runs its full length and the
        // loop ends only through a successful store.
        context.clock->sleep_for(delay, std::stop_token{});
        delay = std::min(delay * 2, kRetryDelayCap);
    }
}

void tell_kernel_stored(const std::weak_ptr<kernel::AnalysisKernel>& handle, std::string_view result_id) {
    // The shared pointer keeps the kernel alive while its mutex is held; it is declared before the
    // lock, so the lock is released first. With the kernel gone there is nothing left to mark.
    const std::shared_ptr<kernel::AnalysisKernel> kernel = handle.lock();
    if (!kernel) return;
    const std::scoped_lock lock(kernel->mutex());
    mark_pending_write_stored(kernel->state().programme_settlement, result_id);
}

// Closes the channel for receiving however the body ends.
struct ReceivingEnd {
    kernel::ProgrammeResultChannel& channel;
    ~ReceivingEnd() { channel.close_receiving(); }
};

}  // namespace

std::expected<std::string, ProgrammeStoreError> write_programme_result(const storage::LocalDatabase& database,
                                                                       const storage::ProgramResultRecord& record) {
    // Exceptions become an ordinary store error here, so the caller's loop retries them like a
    // database refusal instead of ending the thread. The lock lives inside the try block and is
    // released before the retry wait.
    try {
        auto lock = database.lock();
        auto stored = storage::write_program_result(lock.connection(), record);
        if (stored) return std::move(*stored);
        ProgrammeStoreError error{.sqlite_code = std::nullopt, .store_panicked = false, .text = stored.error().text()};
        if (const auto* failure = stored.error().sqlite_failure()) error.sqlite_code = failure->extended_code;
        return std::unexpected(std::move(error));
    } catch (const std::exception& thrown) {
        return std::unexpected(ProgrammeStoreError{.sqlite_code = std::nullopt, .store_panicked = true, .text = thrown.what()});
    } catch (...) {
        return std::unexpected(ProgrammeStoreError{.sqlite_code = std::nullopt, .store_panicked = true, .text = "unknown"});
    }
}

void mark_pending_write_stored(kernel::ProgrammeSettlement& settlement, std::string_view result_id) {
    auto pending = std::find_if(settlement.pending_writes.begin(), settlement.pending_writes.end(),
                                [&](const kernel::PendingResultWrite& write) { return write.result_id == result_id; });
    // The stored flag makes a second call for the same id do nothing, so its records are not filed
    // twice.
    if (pending == settlement.pending_writes.end() || pending->stored) return;
    pending->stored = true;
    for (kernel::ClosedRunRecord& record : pending->records) settlement.stored_runs.push(std::move(record));
    pending->records.clear();
}

void run_programme_result_writer(ProgrammeWriterContext& context) {
    const ReceivingEnd receiving{*context.results};
    // Limits the replay message to one per thread run, however many rows are skipped.
    bool replay_noted = false;
    while (auto record = context.results->receive()) {
        if (context.replay_test(record->live_session_id)) {
            if (!replay_noted) {
                replay_noted = true;
                core::log::event(logger<"analysis::program_result_writer">(), Level::info,
                                 "replay: programme results not stored");
            }
            continue;
        }
        const std::string row_id = store_until_stored(context, *record);
        core::log::event(logger<"analysis::program_result_writer">(), Level::info, "programme result stored",
                         {{"id", row_id},
                          {"stint", static_cast<std::uint64_t>(record->stint_index)},
                          {"attempt", static_cast<std::uint64_t>(record->attempt)},
                          {"run", static_cast<std::uint64_t>(record->run)},
                          {"outcome", record->outcome}});
        // The pending write is looked up by the record's own id, not by row_id, which may belong
        // to a row stored earlier.
        tell_kernel_stored(context.kernel, record->id);
        context.after_store();
    }
}

}  // namespace zv::programmes
