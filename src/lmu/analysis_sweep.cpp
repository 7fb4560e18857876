/*
 * Works through the stale files batch by batch until a selection brings up none that this pass has
 * not tried. Each file goes through sweep_file, which puts it back in the queue, runs the
 * processing and settles the queue row again if the run fails. The set of handled ids and the
 * counts last for one pass. The marker is written only at the end and only without failures, so an
 * interrupted or partly failed pass is repeated at a later start.
 */
#include "lmu/analysis_sweep.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "lmu/processing_run.hpp"
#include "storage/recordings/batch_store.hpp"
#include "storage/recordings/file_queue.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/time_text.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zv::lmu {

namespace {

constexpr auto kGeneration = static_cast<std::uint32_t>(storage::kCurrentLapAnalysisVersion);

using core::log::logger;

using StaleFile = storage::StaleAnalysisFile;

storage::Result<std::vector<StaleFile>> select_stale(storage::Connection& connection, std::int64_t limit) {
    return storage::stale_analysis_lmu_files(connection, static_cast<std::int64_t>(kGeneration), limit);
}

bool on_disk(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A status that cannot be read counts as not on disk, and no exception leaves the check.
    return !ec && std::filesystem::exists(status);
}

// Only failed holds back the marker. Skipped files, whether gone from disk or refused by the
// re-queue, do not, since otherwise one missing file would cause a new sweep at each start.
struct PassCounts {
    std::uint32_t analysed = 0;
    std::uint32_t skipped = 0;
    std::uint32_t failed = 0;
};

// Whether the marker lets this start skip the sweep.
core::async::Task<bool> already_swept(const AnalysisSweepInputs& inputs) {
    auto lock = co_await inputs.files.job.database.lock_async();
    auto marker = storage::read_encrypted_setting(*lock, kAnalysisSweepMarkerKey, inputs.machine_id);
    if (!marker) {
        logger<"lmu::analysis_sweep">()->warn("[analysis-sweep] marker unreadable, sweeping: {}", marker.error());
        co_return false;
    }
    if (!*marker) co_return false;
    const auto swept = parse_analysis_sweep_marker(**marker);
    // A marker that does not parse leads to a sweep. At generation 7 a marker of 6 sweeps, while 7
    // or 8 skips.
    co_return swept && *swept >= kGeneration;
}

// One file of a batch: back into the queue and through the processing run.
core::async::Task<void> sweep_file(const AnalysisSweepInputs& inputs, const StaleFile& file, const std::string& mark,
                                   PassCounts& counts) {
    // Tested before the re-queue, so a missing file never has its queue row changed.
    if (!on_disk(file.file_path)) {
        logger<"lmu::analysis_sweep">()->info("[analysis-sweep] {} is no longer on disk; its laps keep generation < {}", file.file_path,
                       kGeneration);
        ++counts.skipped;
        co_return;
    }
    const core::Clock& clock = inputs.files.clock();
    storage::LocalDatabase database = inputs.files.job.database;
    {
        auto lock = co_await database.lock_async();
        auto requeued = storage::requeue_lmu_file_for_analysis(*lock, file.id, mark, storage::now_text(clock));
        if (!requeued) {
            logger<"lmu::analysis_sweep">()->warn("[analysis-sweep] could not re-queue {}: {}", file.id, requeued.error().text());
            ++counts.failed;
            co_return;
        }
        // No row was changed, so there is nothing to process and nothing to settle.
        if (*requeued == 0) {
            logger<"lmu::analysis_sweep">()->info("[analysis-sweep] {} stays refused under the current contract", file.file_path);
            ++counts.skipped;
            co_return;
        }
    }
    auto run = co_await run_lmu_file_processing(file.id, inputs.app, inputs.files);
    if (run) {
        ++counts.analysed;
        co_return;
    }
    logger<"lmu::analysis_sweep">()->warn("[analysis-sweep] {} not re-analysed: {}", file.file_path, run.error());
    // Counted before settling, so the marker stays unwritten however the settling turns out.
    ++counts.failed;
    auto lock = co_await database.lock_async();
    auto settled = storage::settle_requeued_lmu_file(*lock, file.id, storage::now_text(clock));
    if (!settled) {
        logger<"lmu::analysis_sweep">()->warn("[analysis-sweep] could not settle {}: {}", file.id, settled.error().text());
    } else if (*settled > 0) {
        logger<"lmu::analysis_sweep">()->info("[analysis-sweep] {} settled again, retried next boot", file.file_path);
    }
}

}  // namespace

std::optional<std::uint32_t> parse_analysis_sweep_marker(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    // from_chars accepts no plus sign, so one is removed here. " +12\n" is trimmed to "+12" and
    // gives 12, while "++1" fails the digit check.
    if (text.starts_with('+')) text.remove_prefix(1);
    // all_of is true for empty text, so a lone "+" needs the separate empty check.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 4294967296 is one past the 32-bit range and gives none.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Takes its inputs by value, so they live in the coroutine's frame and the references handed to
// the inner tasks stay valid across suspensions.
core::async::Task<void> run_lmu_analysis_sweep(AnalysisSweepInputs inputs, AnalysisSweepTiming timing) {
    if (co_await already_swept(inputs)) co_return;
    co_await inputs.sleep(timing.start_delay);

    const std::string mark = storage::lap_contract_marker();
    // Skipped and failed files can remain stale and be selected again; without this set the loop
    // could go on retrying them without end.
    std::unordered_set<std::string> handled;
    PassCounts counts;
    while (true) {
        while (inputs.paused && inputs.paused->load()) co_await inputs.sleep(timing.paused_poll);

        storage::Result<std::vector<StaleFile>> selected;
        {
            auto lock = co_await inputs.files.job.database.lock_async();
            // The limit grows with the handled files, which may all still be stale and come first.
            // With a batch size of 5 and 12 handled, 17 rows are asked for, so up to 5 untried
            // ones still fit.
            selected = select_stale(*lock, static_cast<std::int64_t>(timing.batch_size + handled.size()));
        }
        if (!selected) {
            logger<"lmu::analysis_sweep">()->warn("[analysis-sweep] stopped: {}", selected.error().text());
            co_return;
        }
        std::vector<StaleFile> batch;
        for (StaleFile& file : *selected) {
            // The selection may hold more untried files than one batch takes, since re-analysed
            // ones can have left it.
            if (batch.size() == timing.batch_size) break;
            if (!handled.contains(file.id)) batch.push_back(std::move(file));
        }

        if (batch.empty()) {
            logger<"lmu::analysis_sweep">()->info("[analysis-sweep] generation {}: {} file(s) re-analysed, {} missing, {} failed", kGeneration,
                           counts.analysed, counts.skipped, counts.failed);
            if (counts.failed > 0) co_return;  // the next start sweeps again
            auto lock = co_await inputs.files.job.database.lock_async();
            auto written = storage::write_encrypted_setting(*lock, kAnalysisSweepMarkerKey, std::to_string(kGeneration),
                                                            inputs.machine_id, inputs.files.clock());
            if (!written) logger<"lmu::analysis_sweep">()->warn("[analysis-sweep] could not record the completed pass: {}", written.error());
            co_return;
        }

        for (const StaleFile& file : batch) {
            handled.insert(file.id);
            // The pause flag is read only between batches, so a batch already begun runs to its
            // end.
            co_await sweep_file(inputs, file, mark, counts);
        }
        co_await inputs.sleep(timing.batch_pause);
    }
}

}  // namespace zv::lmu
