/*
 * Catches up on files that the live folder events did not bring to an end. One entry point lists
 * the folder, describes its files and hands them over to be settled against the database; the
 * other retries rows still marked discovered, after a check of failed files with untimed laps that
 * runs once per application run. Disk work goes to the blocking pool, and the database lock is
 * released before it starts. The watcher object carries the state kept between ticks: the retry
 * rotation and the flag for the untimed-lap check.
 */
#include "lmu/internal/reconcile.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "files/file_events.hpp"
#include "lmu/config.hpp"
#include "files/watch_loop.hpp"
#include "core/async_impl.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/recordings/file_settings.hpp"
#include "storage/sealed.hpp"
#include "files/paths.hpp"
#include "files/processing_activity.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

namespace zv::lmu {

namespace {

namespace fs = std::filesystem;

using core::log::logger;

// The view points into `settings`, which must outlive it.
std::optional<std::string_view> installed_at(const storage::LmuSettings& settings) {
    if (!settings.installed_at) return std::nullopt;
    return std::string_view(*settings.installed_at);
}

// Rows whose file is still there and readable now.
core::async::Task<std::vector<storage::LmuFileRecord>> keep_readable(core::async::Executor pool,
                                                                     std::vector<storage::LmuFileRecord> rows,
                                                                     bool must_open) {
    // The lambda owns the rows while it runs on the pool, since status and open calls can block.
    // It is mutable so that it can erase from them and move them out again.
    auto check = [rows = std::move(rows), must_open]() mutable {
        std::erase_if(rows, [must_open](const storage::LmuFileRecord& row) {
            const fs::path path(row.file_path);
            std::error_code ec;
            const auto status = fs::status(path, ec);
            // A status error counts as gone: the row is left out of this pass, but nothing in the
            // database changes.
            if (ec || !fs::exists(status)) return true;
            return must_open && !lmu_file_opens_now(path);
        });
        // `rows` is a member of the lambda here, so a plain return would copy the whole vector.
        return std::move(rows);
    };
    co_return co_await core::async::run_blocking(std::move(pool), std::move(check));
}

// Puts back the failed files whose laps may have been left untimed by the
// game, from before this build judged them (fail-closed) on their own.
core::async::Task<void> recheck_untimed_laps(LmuWatcher& watcher, const storage::LmuSettings& settings,
                                             const std::string& cutoff, core::async::Executor pool) {
    const core::Clock& clock = watcher.services.clock();
    // Stays empty when the marker cannot be read, is already set, or the query fails, and the
    // function then ends without writing the marker. An empty list is different: it goes on and
    // records the check as done.
    std::optional<std::vector<storage::LmuFileRecord>> rows;
    {
        auto lock = co_await watcher.services.job.database.lock_async();
        auto marker = storage::read_encrypted_setting(*lock, kUntimedLapsRejudgedKey, watcher.machine_id);
        if (!marker) {
            logger<"lmu::watcher">()->warn("Untimed LMU lap re-check skipped: {}", marker.error());
        } else if (!marker->has_value()) {
            auto found = storage::untimed_failed_lmu_files_after(*lock, cutoff);
            if (!found) {
                logger<"lmu::watcher">()->warn("Untimed LMU lap re-check skipped: {}", found.error().text());
            } else {
                // The query's cutoff is not the last word; each row is compared with the
                // installation time itself.
                std::erase_if(*found, [&settings](const storage::LmuFileRecord& row) {
                    return !files::is_later_timestamp(row.file_modified_at, installed_at(settings));
                });
                rows = std::move(*found);
            }
        }
    }
    if (!rows) co_return;
    // Only presence matters here, so a file the game holds open is kept too. The lock was released
    // above and is taken again afterwards, so the disk check does not hold up other database work.
    std::vector<storage::LmuFileRecord> present = co_await keep_readable(pool, std::move(*rows), false);

    auto lock = co_await watcher.services.job.database.lock_async();
    std::uint32_t requeued = 0;
    for (const storage::LmuFileRecord& row : present) {
        auto changed = storage::requeue_failed_lmu_file(*lock, row.id, clock);
        if (!changed) {
            // The marker stays unwritten, so the next application start tries again.
            logger<"lmu::watcher">()->warn("Untimed LMU lap re-check stopped: {}", changed.error().text());
            co_return;
        }
        if (*changed) ++requeued;
    }
    // Written even when no row was requeued, so a check that found nothing to do is not repeated
    // at the next start.
    auto recorded = storage::write_encrypted_setting(*lock, kUntimedLapsRejudgedKey, "1", watcher.machine_id, clock);
    if (!recorded) {
        logger<"lmu::watcher">()->warn("Untimed LMU lap re-check not recorded: {}", recorded.error());
    }
    if (requeued > 0) logger<"lmu::watcher">()->info("Re-checking {} LMU files for laps LMU left untimed", requeued);
}

// Reads the discovered rows, narrows them to those modified after the installation, lets the
// rotation pick a batch, drops files that cannot be opened now, and processes the rest one after
// another.
core::async::Task<void> retry_discovered(LmuWatcher& watcher, const storage::LmuSettings& settings,
                                         const std::string& cutoff, core::async::Executor pool,
                                         const LmuWatcherConfig& config) {
    std::vector<storage::LmuFileRecord> rows;
    {
        auto lock = co_await watcher.services.job.database.lock_async();
        auto found = storage::discovered_lmu_files_after(*lock, cutoff);
        if (!found) {
            logger<"lmu::watcher">()->warn("Failed to query discovered LMU files: {}", found.error().text());
            co_return;
        }
        rows = std::move(*found);
    }

    // Files from before the installation are left to the user.
    std::vector<std::string_view> candidates;
    // Maps a position in `candidates` back to its row. With four rows of which 1 and 3 are late
    // enough, this holds {1, 3}, and a picked index of 1 means rows[3].
    std::vector<std::size_t> candidate_rows;
    // Holds every discovered path, including those from before the installation. Both path lists
    // are views into `rows`, so `rows` must not change before the batch is picked.
    std::vector<std::string_view> waiting;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        waiting.push_back(rows[i].file_path);
        if (files::is_later_timestamp(rows[i].file_modified_at, installed_at(settings))) {
            candidates.push_back(rows[i].file_path);
            candidate_rows.push_back(i);
        }
    }
    if (candidates.empty()) co_return;

    const std::vector<std::size_t> picked =
        files::rotate_retry_batch(watcher.retry_rotation, watcher.retry_tick, candidates, waiting, config.retry_batch);
    // With 10 rows, 7 candidates and 3 picked, this reports 3 retried, 4 left and 3 skipped.
    logger<"lmu::watcher">()->debug("Retrying {} discovered LMU files ({} left for later ticks, {} pre-install files skipped)",
                    picked.size(), candidates.size() - picked.size(), rows.size() - candidates.size());

    std::vector<storage::LmuFileRecord> selected;
    selected.reserve(picked.size());
    for (const std::size_t i : picked) selected.push_back(rows[candidate_rows[i]]);
    // A file the game still holds waits for a later tick.
    const std::vector<storage::LmuFileRecord> ready = co_await keep_readable(pool, std::move(selected), true);
    if (ready.empty()) co_return;

    // The guard lives until the function returns, so one activity spans the whole batch. It is
    // entered only once there is a file to process.
    std::optional<files::ProcessingActivityGuard> activity;
    if (watcher.services.activity) {
        activity.emplace(files::enter_processing_activity(watcher.services.activity, files::ProcessingSource::lmu_watcher));
    }
    for (const storage::LmuFileRecord& row : ready) {
        // Tested before each file, so a pause takes effect between files and does not cut off the
        // one being processed.
        if (watcher.is_paused()) break;  // the rest stays "discovered"
        co_await process_lmu_file_at_path(watcher, fs::path(row.file_path));
    }
}

}  // namespace

// Returns the count that settling the listing yields. A folder that cannot be listed gives 0 as
// well, so the caller cannot tell that case from a folder with nothing missed; the warning in the
// log is the only sign.
core::async::Task<std::uint64_t> reconcile_lmu_folder(LmuWatcher& watcher, fs::path folder, LmuWatcherConfig config) {
    const core::Clock& clock = watcher.services.clock();
    const core::async::Executor pool = watcher.blocking_pool(co_await asio::this_coro::executor);

    // The references to `folder` and `clock` stay valid on the pool because this coroutine waits
    // for the lambda to finish.
    auto list_and_describe = [&folder, &clock]() -> std::expected<std::vector<LmuFileDescription>, telemetry::IoError> {
        auto listed = ZV_TRY(list_lmu_telemetry_files(folder));
        std::vector<LmuFileDescription> described;
        described.reserve(listed.size());
        for (const fs::path& path : listed) {
            // A file that cannot be described, for instance because it vanished after the listing,
            // is left out without failing the rest.
            if (auto description = describe_lmu_file(path, clock)) described.push_back(std::move(*description));
        }
        return described;
    };
    auto described = co_await core::async::run_blocking(pool, std::move(list_and_describe));
    if (!described) {
        logger<"lmu::watcher">()->warn("LMU reconcile could not list {}: {}", files::path_text(folder), described.error().message);
        co_return 0;
    }

    std::vector<files::ListedFile> listed;
    listed.reserve(described->size());
    for (LmuFileDescription& description : *described) {
        // The path, name and time are taken before the description is moved into the callback
        // below. In the other order the strings would be read after the move.
        files::ListedFile file{description.file_path, description.file_name,
                             files::wall_time_from_file_time(static_cast<std::int64_t>(description.modified_ticks)),
                             {}};
        // Nothing is registered yet: the row is written when the callback is run with a
        // connection. It owns its description, so it does not depend on `described`.
        file.register_row = [&clock, description = std::move(description)](storage::Connection& connection) {
            return files::inserted_row(register_found_lmu_file(connection, description, clock));
        };
        listed.push_back(std::move(file));
    }
    const files::ListingContext context{watcher.services.job.database, pool,  core::SimulatorKind::lmu, "LMU",
                                        *logger<"lmu::watcher">(),     clock, config.missed_age};
    co_return co_await files::settle_folder_listing(context, std::move(listed),
                                                  watcher.watchdog ? &watcher.watchdog->health : nullptr);
}

// One retry pass. It does nothing while paused, when the settings cannot be read, or when they do
// not allow automatic processing; the rows stay as they are for a later tick.
core::async::Task<void> retry_discovered_lmu_files(LmuWatcher& watcher, LmuWatcherConfig config) {
    if (watcher.is_paused()) co_return;
    const bool signed_in = watcher.sync != nullptr && watcher.sync->signed_in();
    std::optional<storage::LmuSettings> settings;
    {
        auto lock = co_await watcher.services.job.database.lock_async();
        if (auto loaded = storage::load_lmu_settings(*lock, watcher.services.clock())) settings = std::move(*loaded);
    }
    if (!settings || !files::should_auto_process(signed_in, *settings)) co_return;

    const core::async::Executor pool = watcher.blocking_pool(co_await asio::this_coro::executor);
    const std::string cutoff = files::pre_install_query_cutoff(settings->installed_at);
    // This comes before the discovered rows are queried, so whatever it puts back is already
    // written by then. An earlier return leaves the flag unset, so a paused or signed-out start
    // only postpones the check.
    if (!watcher.untimed_recheck_done) {
        // Once per application run, whatever its outcome.
        watcher.untimed_recheck_done = true;
        co_await recheck_untimed_laps(watcher, *settings, cutoff, pool);
    }
    co_await retry_discovered(watcher, *settings, cutoff, pool, config);
}

}  // namespace zv::lmu
