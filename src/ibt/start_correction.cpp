#include "ibt/start_correction.hpp"
#include "core/async_impl.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "ibt/internal/layout.hpp"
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
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
    const IbtDiskHeader disk =
        decode_disk_header(std::span<const std::byte, kDiskHeaderBytes>(bytes.data() + kMainHeaderBytes, kDiskHeaderBytes));
    const auto start = header_session_start(disk.session_start_date);
    if (!start) return std::nullopt;
    return std::chrono::time_point_cast<core::WallTime::duration>(*start);
}

}  // namespace

std::vector<StartCorrection> collect_start_corrections(std::span<const storage::IbtSessionSource> rows,
                                                       const files::WallClockZone& zone) {
    std::vector<StartCorrection> corrections;
    for (const storage::IbtSessionSource& row : rows) {
        const fs::path path(row.file_path);
        const auto derived = files::file_derived_session_start(path, zone);
        if (!derived || storage::rfc3339_text(*derived) != row.started_at) continue;
        const auto header = header_start(path);
        if (!header) continue;
        std::string header_text = storage::rfc3339_text(*header);
        if (header_text == row.started_at) continue;
        corrections.push_back(StartCorrection{row.session_id, row.started_at, std::move(header_text)});
    }
    return corrections;
}

core::async::Task<std::uint32_t> apply_start_corrections(const StartCorrectionContext& context,
                                                         std::vector<StartCorrection> corrections) {
    std::optional<core::SyncExclusionGuard> exclusion;
    while (true) {
        exclusion = co_await core::acquire_sync_exclusion(context.timing.exclusion_wait, *context.sync);
        if (exclusion) break;
        do {
            co_await context.pause(context.timing.exclusion_retry);
        } while (context.sync->sync_in_progress());
    }

    std::uint32_t changed = 0;
    {
        auto lock = co_await context.database.lock_async();
        for (const StartCorrection& c : corrections) {
            auto rows = storage::correct_session_start(*lock, c.session_id, c.old_started_at, c.new_started_at);
            if (!rows) {
                correction_warn(fmt::format("Could not correct the start of session {}: {}", c.session_id, rows.error().text()));
                continue;
            }
            if (*rows == 1) ++changed;
        }
    }
    exclusion.reset();
    co_return changed;
}

core::async::Task<void> run_start_correction(StartCorrectionContext context) {
    const core::Clock& clock = context.clock != nullptr ? *context.clock : storage::system_clock();
    {
        auto lock = co_await context.database.lock_async();
        auto done = storage::start_backfill_done(*lock);
        if (!done) {
            correction_warn(fmt::format("Session start correction skipped: {}", done.error().text()));
            co_return;
        }
        if (*done) co_return;
    }

    std::string cursor_id;
    std::string cursor_path;
    std::vector<StartCorrection> pending;
    std::uint32_t total = 0;
    while (true) {
        if (pending.size() >= kStartCorrectionBatch) {
            std::vector<StartCorrection> batch(std::make_move_iterator(pending.begin()),
                                               std::make_move_iterator(pending.begin() + kStartCorrectionBatch));
            pending.erase(pending.begin(), pending.begin() + kStartCorrectionBatch);
            total += co_await apply_start_corrections(context, std::move(batch));
            co_await context.pause(context.timing.batch_pause);
            continue;
        }

        std::vector<storage::IbtSessionSource> page;
        {
            auto lock = co_await context.database.lock_async();
            auto rows = storage::list_ibt_session_sources_page(*lock, cursor_id, cursor_path, kStartCorrectionPageRows);
            if (!rows) {
                correction_warn(fmt::format("Session start correction stopped: {}", rows.error().text()));
                co_return;
            }
            page = std::move(*rows);
        }
        if (page.empty()) break;
        cursor_id = page.back().session_id;
        cursor_path = page.back().file_path;

        try {
            auto collect = [page = std::move(page), zone = context.zone] {
                return collect_start_corrections(page, zone);
            };
            auto found = co_await core::async::run_blocking(context.blocking, std::move(collect));
            pending.insert(pending.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
        } catch (...) {
            // The page gives nothing and the scan goes on with the next one.
            correction_warn(fmt::format("Session start correction could not read the files of a page: {}",
                             core::async::describe_exception(std::current_exception())));
        }
    }
    if (!pending.empty()) total += co_await apply_start_corrections(context, std::move(pending));

    if (total > 0) {
        core::log::event(logger<"ibt::start_backfill">(), Level::info,
                         fmt::format("Corrected the start time of {} iRacing sessions from their .ibt headers", total));
    }

    auto lock = co_await context.database.lock_async();
    if (auto marked = storage::mark_start_backfill_done(*lock, storage::now_text(clock)); !marked) {
        correction_warn(fmt::format("Could not record the finished session start correction: {}", marked.error().text()));
    }
}

}  // namespace zv::ibt
