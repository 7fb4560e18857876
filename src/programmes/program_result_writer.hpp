#pragma once

// The programme result writer: the thread ("divuved-program-results") that
// makes the rows of closed programme stints durable. Rows arrive from the
// kernel over the result channel, in the order they were sent; each is stored
// in `program_results` in one transaction and a refused store is retried
// without limit (100 ms, doubling up to 5 s), so a row is never given up
// while the thread lives. After a store the kernel's pending write is marked
// stored and the front end is told. The thread ends once the kernel dropped
// its end of the channel and every row received was stored or excluded; the
// quit waits for that end.
//
// The database lock is held only inside `write_programme_result`, and the
// kernel lock is taken only after it was released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/live_analysis_worker.hpp"
#include "kernel/programme/program_run.hpp"
#include "core/clock.hpp"
#include "storage/local_database.hpp"

namespace zv::programmes {

inline constexpr std::string_view kProgrammeResultsThreadName = "divuved-program-results";

struct ProgrammeStoreError {
    // SQLite's extended code when the database refused.
    std::optional<int> sqlite_code;
    // The store failed by throwing.
    bool store_panicked = false;
    std::string text;
};

// One store of one row, in one transaction on the locked database; the row id
// (an existing row's own when the same stint run was stored before).
std::expected<std::string, ProgrammeStoreError> write_programme_result(const storage::LocalDatabase& database,
                                                                       const storage::ProgramResultRecord& record);

struct ProgrammeWriterContext {
    std::shared_ptr<kernel::ProgrammeResultChannel> results;
    storage::LocalDatabase database;
    // To mark pending writes stored; the kernel may be gone.
    std::weak_ptr<kernel::AnalysisKernel> kernel;
    std::chrono::milliseconds first_retry_delay{100};
    // True for a row of a replayed session, which is never stored.
    std::function<bool(std::string_view live_session_id)> replay_test = [](std::string_view) { return false; };
    // After each stored row: the programme suggestions and the front end are told.
    std::function<void()> after_store = [] {};
    std::shared_ptr<core::Clock> clock = std::make_shared<core::SystemClock>();
};

// The thread body. Returns once the channel is closed and empty; the channel
// is then closed for receiving too, as it is when the body throws, so that a
// later send hands the row back to the kernel.
void run_programme_result_writer(ProgrammeWriterContext& context);

// With the kernel lock held by the caller: after `result_id` was stored, its
// pending write (if any, and not yet marked) is marked and its travelling
// records are filed as settled.
void mark_pending_write_stored(kernel::ProgrammeSettlement& settlement, std::string_view result_id);

}  // namespace zv::programmes
