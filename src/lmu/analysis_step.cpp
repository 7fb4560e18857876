/*
 * Turns the laps of a parsed file into analysis inputs in three steps. find_earlier_run looks up
 * which laps are stored already, keep_storable_laps uses such a set to thin out a selection, and
 * analyse_lmu_laps computes metrics for the indices that remain. Laps travel as indices into the
 * split's parallel vectors, so the last two steps must be given the same split.
 */
#include "lmu/analysis_step.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "storage/recordings/earlier_run_rows.hpp"
#include "storage/recordings/file_rows.hpp"
#include "files/session_store.hpp"
#include "telemetry/corners.hpp"

namespace zv::lmu {
namespace {

using core::log::logger;

// The session an earlier run stored this file's laps in: the one session
// holding the first chronicled lap's content and segment, else the file
// row's own session.
storage::Result<std::optional<std::string>> earlier_session(storage::Connection& connection,
                                                            const LmuParsedFile& parsed,
                                                            const std::optional<std::string>& file_session) {
    const auto first = std::find_if(parsed.lap_chronologies.begin(), parsed.lap_chronologies.end(),
                                    [](const auto& chronology) { return chronology.has_value(); });
    if (first == parsed.lap_chronologies.end()) return file_session;
    auto ids = ZV_TRY(storage::sessions_with_chronicled_lap(connection, parsed.header.sim, (*first)->source_content_sha256,
                                                            (*first)->source_segment));
    // The lap's content settles the question only when it points to one session. With no match, or
    // with two sessions holding the same lap, the file row's session is used instead.
    if (ids.size() == 1) return std::move(ids.front());
    return file_session;
}

// Relies on kept being sorted, because membership is tested by binary search. The counts may
// overlap: with 10 laps, 7 kept and one of the other three both an out-lap and an in-lap, that lap
// adds to both numbers while the total stays 3/10. A valid lap left out that is neither adds to
// none of them.
void log_left_out_laps(const LmuLapSplit& split, const std::vector<std::size_t>& kept) {
    const std::size_t all = split.details.size();
    if (kept.size() >= all) return;
    std::size_t out_laps = 0;
    std::size_t in_laps = 0;
    std::size_t invalid = 0;
    for (std::size_t i = 0; i < all; ++i) {
        if (std::binary_search(kept.begin(), kept.end(), i)) continue;  // kept is in lap order
        const LapDetail& detail = split.details[i];
        if (detail.is_out_lap) ++out_laps;
        if (detail.is_in_lap) ++in_laps;
        if (!detail.is_valid && !detail.is_out_lap && !detail.is_in_lap) ++invalid;
    }
    core::log::event(logger<"lmu::processing">(), core::log::Level::debug,
                     fmt::format("LMU pre-store filter: {}/{} laps discarded ({} out-laps, {} in-laps, {} invalid)",
                                 all - kept.size(), all, out_laps, in_laps, invalid));
}

}  // namespace

core::async::Task<std::expected<EarlierRun, LmuParseError>> find_earlier_run(storage::LocalDatabase database,
                                                                            const LmuParsedFile& parsed,
                                                                            std::optional<std::string> file_id) {
    using Found = std::expected<EarlierRun, LmuParseError>;
    EarlierRun run;
    auto file_session = co_await files::stored_file_session(database, core::SimulatorKind::lmu, file_id);
    if (!file_session) {
        co_return Found(std::unexpect, InvalidData{fmt::format("Failed to read the session of LMU file {}: {}",
                                                               *file_id, file_session.error().text())});
    }
    run.file_session = std::move(*file_session);
    {
        auto lock = co_await database.lock_async();
        auto found = earlier_session(*lock, parsed, run.file_session);
        if (!found) {
            co_return Found(std::unexpect,
                            InvalidData{"Failed to resolve the session of an LMU file: " + found.error().text()});
        }
        run.session = std::move(*found);
    }
    // Without a session stored_laps stays unset, and keep_storable_laps then drops nothing. That
    // differs from a set that is present but empty, under which each untimed lap is dropped.
    if (run.session) {
        auto lock = co_await database.lock_async();
        auto keys = storage::stored_lap_keys(*lock, *run.session);
        if (!keys) {
            co_return Found(std::unexpect, InvalidData{fmt::format("Failed to read the laps of LMU session {}: {}",
                                                                   *run.session, keys.error().text())});
        }
        run.stored_laps = std::move(*keys);
    }
    co_return run;
}

// Takes the selection by value and erases in place, which keeps the lap order the binary search of
// log_left_out_laps needs.
std::expected<std::vector<std::size_t>, LmuParseError> keep_storable_laps(
    const LmuLapSplit& split, std::vector<std::size_t> selected, const std::optional<StoredLapKeys>& stored_laps) {
    if (stored_laps) {
        // An untimed lap is stored only once: a later run may keep it where
        // it already is but never adds it to a stored session.
        std::erase_if(selected, [&](std::size_t i) {
            const LapDetail& detail = split.details[i];
            // The key needs both number and time to match. If the stored set holds only (3, 0), an
            // untimed lap 3 with time 0 stays and an untimed lap 4 goes, while valid laps stay
            // whether stored or not.
            return !detail.is_valid && !stored_laps->contains({detail.lap_number, detail.lap_time_ms});
        });
        // Checked only after an earlier run's laps were applied; a selection that arrives empty
        // without stored laps is returned as an empty list, not as an error.
        if (selected.empty()) return std::unexpected(telemetry::NoValidLaps{});
    }
    // Logged after the erase, so the counts cover both the laps the caller did not select and
    // those dropped here.
    log_left_out_laps(split, selected);
    return selected;
}

LmuLapAnalysis analyse_lmu_laps(const LmuLapSplit& split, std::span<const std::size_t> kept,
                                std::optional<double> track_length_km) {
    LmuLapAnalysis out;
    out.inputs.reserve(kept.size());
    for (const std::size_t i : kept) {
        const LapDetail& detail = split.details[i];
        const std::vector<telemetry::LapSample>& samples = split.samples[i];
        // The same time goes into the corner metrics and the session input, so the two agree. With
        // an official 91234 ms and a measured 91250 ms, both use 91234.
        const std::uint32_t lap_time = split.official_ms[i].value_or(detail.lap_time_ms);
        telemetry::LapIntelligenceInput in;
        in.analysis = telemetry::compute_corner_and_sector_metrics(samples, kLmuSampleRateHz, {}, lap_time, true);
        if (!in.analysis.corners.empty()) {
            core::log::event(logger<"lmu::processing">(), core::log::Level::debug,
                             fmt::format("LMU lap {}: {} corners, {} straights detected", detail.lap_number,
                                         in.analysis.corners.size(), in.analysis.straights.size()));
        }
        // Only a view is stored, so the split must outlive the returned analysis.
        in.samples = samples;
        // A lap without samples has no first or last element to read; it keeps the default start
        // and end times but still gets an input, so inputs stay one to one with kept.
        if (!samples.empty()) {
            in.start_time = samples.front().session_time;
            in.end_time = samples.back().session_time;
        }
        in.lap_number = stored_lap_number(detail);
        in.lap_time_ms = lap_time;
        in.is_valid = detail.is_valid;
        in.is_out_lap = detail.is_out_lap;
        in.is_in_lap = detail.is_in_lap;
        out.inputs.push_back(std::move(in));
    }
    // Runs after the loop because it compares the laps as a whole and needs the finished inputs.
    out.intelligence = telemetry::run_session_intelligence(out.inputs, track_length_km);
    return out;
}

}  // namespace zv::lmu
