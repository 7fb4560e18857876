/*
 * Walks the stored sessions page by page and replaces a start that came from the file itself with
 * the start in the file's header. A page of rows is read under the database lock, its files are
 * opened on the blocking executor with that lock released, and the corrections found wait in
 * `pending` until a batch is full. Writing a batch takes the sync exclusion first and the database
 * lock second. Progress through the (session, file) pairs is stored along the way, so that a run
 * cut short can resume from there instead of from the first row.
 */
#include "ibt/start_correction.hpp"
#include "core/async_impl.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "ibt/internal/layout.hpp"
#include "storage/lock_watch.hpp"
#include "storage/recordings/file_rows.hpp"
#include "storage/time_text.hpp"
#include "files/file_timestamps.hpp"

namespace zv::ibt {

namespace {

namespace fs = std::filesystem;
using core::log::Level;

using core::log::logger;

void correction_warn(const std::string& message) { core::log::event(logger<"ibt::start_backfill">(), Level::warn, message); }

// The session start date of the disk sub-header, when it is a valid start.
// Only the two fixed headers are read.
std::optional<core::WallTime> header_start(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::array<std::byte, kFixedHeadersEnd> bytes{};
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the two headers leaves `bytes` partly zero, so a short read is refused
    // before anything is decoded.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
    const IbtDiskHeader disk =
        decode_disk_header(std::span<const std::byte, kDiskHeaderBytes>(bytes.data() + kMainHeaderBytes, kDiskHeaderBytes));
    // The raw header date is not used directly: header_session_start decides whether it is a valid
    // start, and its refusal makes the row keep its stored start.
    const auto start = header_session_start(disk.session_start_date);
    if (!start) return std::nullopt;
    return std::chrono::time_point_cast<core::WallTime::duration>(*start);
}

// The correction a candidate row asks for, if any.
std::optional<StartCorrection> correction_of(const storage::IbtSessionSource& row, const files::WallClockZone& zone) {
    const fs::path path(row.file_path);
    const auto derived = files::file_derived_session_start(path, zone);
    // The starts are compared as text, so both sides must be in the form rfc3339_text writes. A
    // stored start that differs from the derived one did not come from the file name or time and
    // is left alone. This test also comes before the header is opened, which spares a read for
    // those rows.
    if (!derived || storage::rfc3339_text(*derived) != row.started_at) return std::nullopt;
    const auto header = header_start(path);
    if (!header) return std::nullopt;
    std::string header_text = storage::rfc3339_text(*header);
    // Header and file agree, so a correction would rewrite the same value.
    if (header_text == row.started_at) return std::nullopt;
    return StartCorrection{row.session_id, row.started_at, std::move(header_text)};
}

constexpr std::string_view kHoldSection = "session start correction";
// With 200 rows a page this is about 2000 rows between cursor writes while no batch is written. It
// is also about the most scanning a run cut short there has to repeat.
constexpr std::uint32_t kPagesPerKeptCursor = 10;

using storage::StartCorrectionCursor;

// The page query continues after this pair. The session id alone would not do as a position, since
// rows of one session with different files could fall on both sides of a page end.
StartCorrectionCursor key_of(const storage::IbtSessionSource& row) { return {row.session_id, row.file_path}; }

// A correction waiting for its batch, with the pair it was found on.
struct PendingCorrection {
    StartCorrection correction;
    // StartCorrection has no file path, so the row's key is kept beside it; without it the
    // progress could not be set to the last row of a batch.
    StartCorrectionCursor row;
};

// Keeps the order of `rows`. The progress logic depends on that: the last entry of a batch must
// also be the furthest row in the scan.
std::vector<PendingCorrection> collect_pending(std::span<const storage::IbtSessionSource> rows,
                                               const files::WallClockZone& zone) {
    std::vector<PendingCorrection> found;
    for (const storage::IbtSessionSource& row : rows) {
        if (auto correction = correction_of(row, zone)) found.push_back({std::move(*correction), key_of(row)});
    }
    return found;
}

struct BatchOutcome {
    // Sessions changed by a transaction that was committed; a lost batch reports 0 even if some of
    // its updates had succeeded.
    std::uint32_t changed = 0;
    // False when nothing of the batch stayed (its transaction was lost).
    bool kept = true;
};

void warn_progress_not_kept(const storage::DatabaseError& error) {
    correction_warn(fmt::format("Could not keep how far the session start correction got: {}", error.text()));
}

void warn_uncorrected(std::span<const StartCorrection> corrections, const storage::DatabaseError& error) {
    for (const StartCorrection& c : corrections) {
        correction_warn(fmt::format("Could not correct the start of session {}: {}", c.session_id, error.text()));
    }
}

// One transaction, so that a batch costs one write to disk and the progress
// moves with the corrections it covers.
BatchOutcome correct_batch(storage::Connection& db, std::span<const StartCorrection> corrections,
                           const std::optional<StartCorrectionCursor>& progress) {
    // An immediate transaction asks for the write lock at the start, so a busy database shows up
    // here, before any correction is tried, and the whole batch is reported as uncorrected.
    auto tx = storage::Transaction::begin(db, storage::Transaction::Mode::immediate);
    if (!tx) {
        warn_uncorrected(corrections, tx.error());
        return {0, false};
    }
    // Kept as a list and not as a count, because a later failure of the transaction has to name
    // each session whose change was undone.
    std::vector<StartCorrection> changed;
    for (const StartCorrection& c : corrections) {
        auto rows = storage::correct_session_start(db, c.session_id, c.old_started_at, c.new_started_at);
        if (!rows) {
            correction_warn(fmt::format("Could not correct the start of session {}: {}", c.session_id, rows.error().text()));
            // Some failures end the whole transaction: what it changed is gone.
            if (db.in_autocommit()) {
                warn_uncorrected(changed, rows.error());
                return {0, false};
            }
            // The transaction is still open, so one failed session does not hold back the others
            // in its batch.
            continue;
        }
        // A call that reports no changed row is neither an error nor a change, so it is left out
        // of the total.
        if (*rows == 1) changed.push_back(c);
    }
    if (progress) {
        // Failing to store the cursor costs only a repeated scan, so it is logged and the
        // corrections are still committed.
        if (auto stored = storage::store_start_correction_cursor(db, *progress); !stored) {
            warn_progress_not_kept(stored.error());
        }
    }
    if (auto committed = tx->commit(); !committed) {
        warn_uncorrected(changed, committed.error());
        return {0, false};
    }
    return {static_cast<std::uint32_t>(changed.size()), true};
}

// Takes its vector and cursor by value, since the coroutine may be suspended for a long time
// before it uses them. `context` is a reference and must outlive the task.
core::async::Task<BatchOutcome> apply_batch(const StartCorrectionContext& context,
                                           std::vector<StartCorrection> corrections,
                                           std::optional<StartCorrectionCursor> progress) {
    // An attempt gives up after `exclusion_wait` and returns nothing, so the loop tries again
    // without a limit. Holding the guard keeps a sync cycle from running while session starts
    // change.
    std::optional<core::SyncExclusionGuard> exclusion;
    while (true) {
        exclusion = co_await core::acquire_sync_exclusion(context.timing.exclusion_wait, *context.sync);
        if (exclusion) break;
        // The body runs before the test, so there is one pause even when the cycle has already
        // ended. After that a new attempt waits until no cycle is running.
        do {
            co_await context.pause(context.timing.exclusion_retry);
        } while (context.sync->sync_in_progress());
    }

    BatchOutcome outcome;
    {
        // The inner scope ends the hold and the database lock before the exclusion is given up.
        // The lock is not taken while waiting for the exclusion, so other users of the database
        // are not held up by a long sync.
        auto lock = co_await context.database.lock_async();
        const storage::DbHoldGuard hold(kHoldSection, kStartCorrectionHoldLimit);
        outcome = correct_batch(*lock, corrections, progress);
    }
    exclusion.reset();
    co_return outcome;
}

// Copies, so that the caller can erase the batch from `pending` afterwards.
std::vector<StartCorrection> corrections_of(std::span<const PendingCorrection> pending) {
    std::vector<StartCorrection> corrections;
    corrections.reserve(pending.size());
    for (const PendingCorrection& p : pending) corrections.push_back(p.correction);
    return corrections;
}

}  // namespace

std::vector<StartCorrection> collect_start_corrections(std::span<const storage::IbtSessionSource> rows,
                                                       const files::WallClockZone& zone) {
    return corrections_of(collect_pending(rows, zone));
}

core::async::Task<std::uint32_t> apply_start_corrections(const StartCorrectionContext& context,
                                                         std::vector<StartCorrection> corrections,
                                                         std::optional<storage::StartCorrectionCursor> progress) {
    co_return (co_await apply_batch(context, std::move(corrections), std::move(progress))).changed;
}

core::async::Task<void> run_start_correction(StartCorrectionContext context) {
    // `context` is a by-value parameter and lives in the coroutine frame, which keeps this
    // reference and the one passed to apply_batch valid across every suspension.
    const core::Clock& clock = context.clock != nullptr ? *context.clock : storage::system_clock();
    // The next page starts after `cursor`; every pair up to `handled` has been
    // dealt with (checked, and corrected where it asked for it), and `stored`
    // is what the settings row says.
    StartCorrectionCursor cursor;
    {
        auto lock = co_await context.database.lock_async();
        const storage::DbHoldGuard hold(kHoldSection, kStartCorrectionHoldLimit);
        auto done = storage::start_backfill_done(*lock);
        if (done && !*done) {
            auto stored = storage::stored_start_correction_cursor(*lock);
            if (stored) {
                cursor = std::move(*stored);
            } else {
                // A cursor that cannot be read is turned into a failure of `done`, so both reads
                // share the one exit below. Starting from an empty cursor instead would scan
                // everything again.
                done = std::unexpected(stored.error());
            }
        }
        // Must come before `*done` is read below, which needs a value to be there.
        if (!done) {
            correction_warn(fmt::format("Session start correction skipped: {}", done.error().text()));
            co_return;
        }
        if (*done) co_return;
    }
    StartCorrectionCursor handled = cursor;
    StartCorrectionCursor stored = cursor;
    // Once a batch is lost, the stored progress stays before it for the rest
    // of the run, so that the next start finds its sessions again.
    bool progress_kept = true;
    std::uint32_t pages_since_kept = 0;

    std::vector<PendingCorrection> pending;
    std::uint32_t total = 0;
    while (true) {
        // Full batches are written before another page is read, so `pending` holds fewer than 20
        // entries when a page is added. With 45 pending, two rounds write 40 and the remaining 5
        // wait for the next page.
        if (pending.size() >= kStartCorrectionBatch) {
            const auto batch_end = pending.begin() + kStartCorrectionBatch;
            std::vector<StartCorrection> batch = corrections_of({pending.begin(), batch_end});
            StartCorrectionCursor last = pending[kStartCorrectionBatch - 1].row;
            pending.erase(pending.begin(), batch_end);
            // With corrections left over, progress may reach only the last row of this batch, or a
            // restart would skip the rest. With none left, every row up to `cursor` has been
            // checked, so progress can jump to the end of the page read last.
            handled = pending.empty() ? cursor : std::move(last);
            std::optional<StartCorrectionCursor> progress;
            // Once a batch is lost no further progress is passed on, because a later cursor would
            // cover the lost rows too.
            if (progress_kept) progress = handled;
            const BatchOutcome outcome = co_await apply_batch(context, std::move(batch), progress);
            total += outcome.changed;
            progress_kept = progress_kept && outcome.kept;
            if (progress_kept) stored = handled;
            co_await context.pause(context.timing.batch_pause);
            continue;
        }

        std::vector<storage::IbtSessionSource> page;
        {
            auto lock = co_await context.database.lock_async();
            const storage::DbHoldGuard hold(kHoldSection, kStartCorrectionHoldLimit);
            // Each write of the cursor costs a write to disk: a few pages go by between them.
            if (progress_kept && handled != stored && ++pages_since_kept >= kPagesPerKeptCursor) {
                pages_since_kept = 0;
                if (auto kept = storage::store_start_correction_cursor(*lock, handled); kept) {
                    stored = handled;
                } else {
                    warn_progress_not_kept(kept.error());
                }
            }
            auto rows = storage::list_ibt_session_sources_page(*lock, cursor.session_id, cursor.file_path,
                                                               kStartCorrectionPageRows);
            if (!rows) {
                correction_warn(fmt::format("Session start correction stopped: {}", rows.error().text()));
                co_return;
            }
            page = std::move(*rows);
        }
        // `pending` may still hold a partial batch here; it is written after the loop.
        if (page.empty()) break;
        // Moved on before the files are read, so a page whose read throws is passed over and not
        // fetched again without end.
        cursor = key_of(page.back());

        try {
            // The job owns its rows and a copy of the zone, so it does not depend on locals of
            // this coroutine while it runs on another executor.
            auto collect = [page = std::move(page), zone = context.zone] { return collect_pending(page, zone); };
            auto found = co_await core::async::run_blocking(context.blocking, std::move(collect));
            pending.insert(pending.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        } catch (...) {
            // The page gives nothing and the scan goes on with the next one.
            correction_warn(fmt::format("Session start correction could not read the files of a page: {}",
                             core::async::describe_exception(std::current_exception())));
        }
        // Nothing is waiting, so the whole page counts as dealt with. Otherwise `handled` stays
        // before the oldest waiting correction.
        if (pending.empty()) handled = cursor;
    }
    // The last partial batch goes without a cursor, since the marker set below ends the scan, and
    // without a pause, since no batch follows.
    if (!pending.empty()) total += co_await apply_start_corrections(context, corrections_of(pending));

    if (total > 0) {
        core::log::event(logger<"ibt::start_backfill">(), Level::info,
                         fmt::format("Corrected the start time of {} iRacing sessions from their .ibt headers", total));
    }

    auto lock = co_await context.database.lock_async();
    const storage::DbHoldGuard hold(kHoldSection, kStartCorrectionHoldLimit);
    if (auto marked = storage::mark_start_backfill_done(*lock, storage::now_text(clock)); !marked) {
        correction_warn(fmt::format("Could not record the finished session start correction: {}", marked.error().text()));
    }
}

}  // namespace zv::ibt
