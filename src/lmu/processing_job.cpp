#include "lmu/processing_job.hpp"
#include "core/async_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "files/transient_failure.hpp"
#include "os/file.hpp"
#include "storage/batch_store.hpp"
#include "storage/file_registry.hpp"
#include "storage/file_rows.hpp"
#include "storage/lock_watch.hpp"
#include "storage/session_preparation.hpp"
#include "storage/time_text.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/corners.hpp"
#include "telemetry/session_intelligence.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/session_facts.hpp"
#include "files/setup_snapshot.hpp"
#include "files/stint_report.hpp"

namespace zv::lmu {
namespace {

namespace fs = std::filesystem;

using Loaded = std::expected<LmuParsedFile, LmuParseError>;
using Outcome = std::expected<LmuProcessResult, LmuParseError>;

constexpr double kSampleRateHz = 100.0;

using core::log::logger;

const core::Clock& clock_of(const LmuProcessingContext& context) {
    return context.clock != nullptr ? *context.clock : storage::system_clock();
}

core::WallTime modified_at(const os::FileStatus& info) {
    return core::WallTime{std::chrono::duration_cast<core::WallTime::duration>(info.modified.time_since_epoch())};
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The companions the database engine may leave beside the private copy: its
// write-ahead log and the folder it spills large sorts into.
class CopyCompanions {
public:
    explicit CopyCompanions(const fs::path& copy) : wal_(fs::path(copy) += ".wal"), spill_(fs::path(copy) += ".tmp") {}
    CopyCompanions(const CopyCompanions&) = delete;
    CopyCompanions& operator=(const CopyCompanions&) = delete;
    ~CopyCompanions() {
        std::error_code ignored;
        fs::remove(wal_, ignored);
        fs::remove_all(spill_, ignored);
    }
    const fs::path& wal() const { return wal_; }

private:
    fs::path wal_;
    fs::path spill_;
};

// Reads a write-ahead log whose size was checked; the text on failure.
std::expected<std::string, std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(system_text(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(system_text(errno));
    return bytes;
}

std::expected<void, std::string> write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(system_text(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(system_text(errno));
    return {};
}

// Admission, private copy and read; runs on the blocking pool. The copy and
// its companions are gone when this returns.
Loaded admit_and_read(const fs::path& path, const files::WallClockZone& zone, const core::Clock& clock) {
    const auto info = os::file_status(path);
    if (!info) return std::unexpected(FileNotFound{path.string() + ": " + info.error().message()});
    const auto size = info->size;
    if (size > kMaxLmuFileBytes) {
        return std::unexpected(
            InvalidData{fmt::format("File too large: {} bytes (max: {} bytes)", size, kMaxLmuFileBytes)});
    }

    fs::path wal_path = path;
    wal_path += ".wal";
    std::optional<std::string> wal_bytes;
    if (const auto wal_info = os::file_status(wal_path)) {
        // A log touched within the last 300 s (or in the future) may still be
        // growing; a copy of it could tear a transaction in two.
        const auto age = clock.wall_now() - modified_at(*wal_info);
        if (std::chrono::floor<std::chrono::seconds>(age) < std::chrono::seconds{kWalQuietSeconds}) {
            return std::unexpected(
                WalActive{fmt::format("{} has a write-ahead log still being written", path.string())});
        }
        const auto wal_size = wal_info->size;
        if (wal_size > kMaxLmuFileBytes) {
            return std::unexpected(InvalidData{fmt::format("WAL too large: {} bytes", wal_size)});
        }
        auto bytes = read_bytes(wal_path);
        if (!bytes) return std::unexpected(FileLocked{wal_path.string() + ": " + bytes.error()});
        wal_bytes = std::move(*bytes);
    }

    // The copy lives in the temporary folder under a name of its own: the
    // engine refuses names that are not UTF-8 and spills beside the file it
    // opens, and the game's folder is never written.
    auto snapshotted = telemetry::snapshot_source_file(path, kMaxLmuFileBytes);
    if (!snapshotted) {
        const std::string& text = snapshotted.error().message;
        if (is_transient_file_error(text)) return std::unexpected(FileLocked{path.string() + ": " + text});
        return std::unexpected(InvalidData{std::string(telemetry::kSourceInvalid)});
    }
    const CopyCompanions companions(snapshotted->snapshot.path());
    std::string digest = std::move(snapshotted->digest);
    if (wal_bytes) {
        if (auto written = write_bytes(companions.wal(), *wal_bytes); !written) {
            return std::unexpected(FileLocked{"WAL snapshot: " + written.error()});
        }
        digest = core::sha256_hex(digest + *wal_bytes);
    }
    const LmuSource source{snapshotted->snapshot.path(), std::move(digest)};
    const LmuReadContext read_context{zone, clock};
    return open_lmu_file(path, source, read_context);
}

LmuParseError from_storage_error(const storage::ProcessedSessionError& error) {
    if (const auto* big = std::get_if<storage::LapTooLarge>(&error.detail)) {
        return telemetry::LapTooLarge{big->lap, big->field, big->actual, big->limit};
    }
    return InvalidData{"Failed to persist LMU session atomically: " + error.text()};
}

// The session an earlier run stored this file's laps in: the one session
// holding the first chronicled lap's content and segment, else the file
// row's own session.
storage::Result<std::optional<std::string>> earlier_session(storage::Connection& connection,
                                                            const LmuParsedFile& parsed,
                                                            const std::optional<std::string>& file_session) {
    const auto first = std::find_if(parsed.lap_chronologies.begin(), parsed.lap_chronologies.end(),
                                    [](const auto& chronology) { return chronology.has_value(); });
    if (first == parsed.lap_chronologies.end()) return file_session;
    auto statement = connection.prepare(
        "SELECT DISTINCT s.id FROM sessions s JOIN laps l ON l.session_id=s.id WHERE s.sim=?1 AND "
        "json_extract(l.chronology_json,'$.sourceContentSha256')=?2 AND "
        "json_extract(l.chronology_json,'$.sourceSegment')=?3 LIMIT 2");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(parsed.header.sim, (*first)->source_content_sha256,
                                         static_cast<std::int64_t>((*first)->source_segment));
        !bound) {
        return std::unexpected(bound.error());
    }
    std::vector<std::string> ids;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = statement->get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        ids.push_back(std::move(*id));
    }
    if (ids.size() == 1) return std::move(ids.front());
    return file_session;
}

storage::Result<std::set<std::pair<std::int64_t, std::int64_t>>> stored_lap_keys(storage::Connection& connection,
                                                                                std::string_view session_id) {
    auto statement = connection.prepare("SELECT lap_number, lap_time_ms FROM laps WHERE session_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_all(session_id); !bound) return std::unexpected(bound.error());
    std::set<std::pair<std::int64_t, std::int64_t>> keys;
    while (true) {
        auto row = statement->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto number = statement->get<std::int64_t>(0);
        auto time = statement->get<std::int64_t>(1);
        if (!number) return std::unexpected(number.error());
        if (!time) return std::unexpected(time.error());
        keys.emplace(*number, *time);
    }
    return keys;
}

telemetry::ProcessedSession session_from_header(const LmuParsedFile& parsed) {
    const files::SessionFacts& header = parsed.header;
    telemetry::ProcessedSession session;
    session.track_name = header.track_name;
    session.car_name = header.car_name;
    session.session_type = header.session_type;
    session.sim = header.sim;
    session.started_at = parsed.session_start;
    session.track_config = header.track_config;
    session.car_class = header.car_class;
    session.track_length_km = header.track_length_km;
    session.air_temp_c = header.air_temp_c;
    session.track_temp_c = header.track_temp_c;
    session.source_is_lmu = true;
    session.sample_rate_hz = kSampleRateHz;
    session.source_file_kind = "duckdb";
    return session;
}

// What the second, separate storing step needs of the session analysis.
struct DerivedAnalysis {
    std::vector<telemetry::TemplateCorner> session_corners;
    std::vector<telemetry::Stint> stints;
    std::vector<telemetry::StintSummary> stint_summaries;
};

std::uint32_t lap_number_of(const LapDetail& detail) {
    return static_cast<std::uint32_t>(std::max(detail.lap_number, 0));
}

}  // namespace

bool is_transient_file_error(std::string_view text) { return files::has_transient_marker(text); }

core::async::Task<Loaded> load_lmu_file(LmuProcessingContext context, fs::path path) {
    core::log::event(logger<"lmu::processing">(), core::log::Level::info, fmt::format("Processing LMU file: {}", path.string()));
    const core::Clock& clock = clock_of(context);
    std::optional<Loaded> loaded;
    auto read_job = [path, zone = context.file_name_zone, &clock]() { return admit_and_read(path, zone, clock); };
    try {
        // Named first: g++ 12 destroys a temporary of a co_await expression twice.
        loaded = co_await core::async::run_blocking(context.blocking, std::move(read_job));
    } catch (...) {
        co_return Loaded(std::unexpect, InvalidData{"LMU parse task failed: " + core::async::describe_exception(
                                                                                     std::current_exception())});
    }
    if (!*loaded) co_return std::move(*loaded);
    if (auto selected = select_lmu_laps((*loaded)->laps, (*loaded)->track_length_m); !selected) {
        co_return Loaded(std::unexpect, std::move(selected.error()));
    }
    co_return std::move(*loaded);
}

core::async::Task<Outcome> run_lmu_processing_job(LmuProcessingContext context, LmuParsedFile parsed,
                                                  std::optional<std::string> file_id, files::LapNoticeSender* laps) {
    const core::Clock& clock = clock_of(context);
    auto selected = select_lmu_laps(parsed.laps, parsed.track_length_m);
    if (!selected) co_return Outcome(std::unexpect, std::move(selected.error()));
    std::vector<std::size_t> kept = std::move(*selected);

    std::optional<std::string> file_session;
    if (file_id) {
        auto lock = co_await context.database.lock_async();
        auto found = storage::file_session_id(*lock, core::SimulatorKind::lmu, *file_id);
        if (!found) {
            co_return Outcome(std::unexpect, InvalidData{fmt::format("Failed to read the session of LMU file {}: {}",
                                                                     *file_id, found.error().text())});
        }
        file_session = std::move(*found);
    }

    std::optional<std::string> earlier;
    {
        auto lock = co_await context.database.lock_async();
        auto found = earlier_session(*lock, parsed, file_session);
        if (!found) {
            co_return Outcome(std::unexpect,
                              InvalidData{"Failed to resolve the session of an LMU file: " + found.error().text()});
        }
        earlier = std::move(*found);
    }

    const LmuLapSplit& split = parsed.laps;
    if (earlier) {
        std::set<std::pair<std::int64_t, std::int64_t>> stored;
        {
            auto lock = co_await context.database.lock_async();
            auto keys = stored_lap_keys(*lock, *earlier);
            if (!keys) {
                co_return Outcome(std::unexpect,
                                  InvalidData{fmt::format("Failed to read the laps of LMU session {}: {}", *earlier,
                                                          keys.error().text())});
            }
            stored = std::move(*keys);
        }
        // An untimed lap is stored only once: a later run may keep it where
        // it already is but never adds it to a stored session.
        std::erase_if(kept, [&](std::size_t i) {
            const LapDetail& detail = split.details[i];
            return !detail.is_valid && !stored.contains({detail.lap_number, detail.lap_time_ms});
        });
        if (kept.empty()) co_return Outcome(std::unexpect, telemetry::NoValidLaps{});
    }

    const std::size_t all = split.details.size();
    if (kept.size() < all) {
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

    std::vector<telemetry::LapIntelligenceInput> inputs;
    inputs.reserve(kept.size());
    for (const std::size_t i : kept) {
        const LapDetail& detail = split.details[i];
        const std::vector<telemetry::LapSample>& samples = split.samples[i];
        const std::uint32_t lap_time = split.official_ms[i].value_or(detail.lap_time_ms);
        telemetry::LapIntelligenceInput in;
        in.analysis = telemetry::compute_corner_and_sector_metrics(samples, kSampleRateHz, {}, lap_time, true);
        if (!in.analysis.corners.empty()) {
            core::log::event(logger<"lmu::processing">(), core::log::Level::debug,
                             fmt::format("LMU lap {}: {} corners, {} straights detected", detail.lap_number,
                                         in.analysis.corners.size(), in.analysis.straights.size()));
        }
        in.samples = samples;
        if (!samples.empty()) {
            in.start_time = samples.front().session_time;
            in.end_time = samples.back().session_time;
        }
        in.lap_number = lap_number_of(detail);
        in.lap_time_ms = lap_time;
        in.is_valid = detail.is_valid;
        in.is_out_lap = detail.is_out_lap;
        in.is_in_lap = detail.is_in_lap;
        inputs.push_back(std::move(in));
    }
    telemetry::DerivedIntelligence intelligence = telemetry::run_session_intelligence(
        inputs, parsed.header.track_length_km ? std::optional<double>(*parsed.header.track_length_km) : std::nullopt);

    LmuProcessResult result;
    result.track_name = parsed.header.track_name;
    result.car_name = parsed.header.car_name;
    telemetry::ProcessedSession session = session_from_header(parsed);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t i = kept[k];
        const LapDetail& detail = split.details[i];
        telemetry::LapIntelligenceInput& in = inputs[k];
        telemetry::ProcessedLap lap;
        lap.lap_number = lap_number_of(detail);
        lap.lap_time_ms = detail.lap_time_ms;
        lap.is_valid = detail.is_valid;
        if (k < intelligence.laps.size()) {
            lap.summary = std::move(intelligence.laps[k].summary);
            lap.braking_zones = std::move(intelligence.laps[k].zones);
        } else {
            lap.summary = std::move(in.analysis.summary);
            lap.braking_zones = std::move(in.analysis.zones);
        }
        if (i < parsed.pit_contexts.size()) lap.summary.pit_context = parsed.pit_contexts[i];
        if (!in.analysis.sector_times.empty()) {
            lap.sector_times = telemetry::LapSectorTimes{std::move(in.analysis.sector_times)};
        }
        lap.corners = std::move(in.analysis.corners);
        lap.straights = std::move(in.analysis.straights);
        if (i < parsed.lap_chronologies.size()) lap.facts.chronology = parsed.lap_chronologies[i];
        lap.facts.track_coverage_pct = detail.track_coverage;
        lap.facts.official_lap_time_ms = split.official_ms[i];
        lap.facts.is_out_lap = detail.is_out_lap;
        lap.facts.is_in_lap = detail.is_in_lap;
        // The session owns the samples from here on.
        in.samples = {};
        lap.samples = std::move(parsed.laps.samples[i]);
        session.laps.push_back(std::move(lap));
        result.lap_details.push_back(detail);
    }
    result.laps_processed = static_cast<std::uint32_t>(result.lap_details.size());
    DerivedAnalysis derived{std::move(intelligence.track_template.corners), std::move(intelligence.stints),
                            std::move(intelligence.stint_summaries)};

    std::string run_id =
        file_id ? *file_id : "prepared:lmu:" + core::format_rfc3339_utc_millis(parsed.session_start);
    session.setup_snapshot = files::stored_setup_snapshot(parsed.car_setup, std::move(run_id), parsed.session_start);
    session.setup_snapshot->channel = "duckdb";
    session.source_file_id = file_id;
    session.previous_session_id = file_session;
    if (file_id) {
        session.file_ref =
            telemetry::TelemetryFileRef{core::SimulatorKind::lmu, *file_id, result.laps_processed, file_session};
    }

    using Prepared = std::expected<storage::PreparedSession, storage::ProcessedSessionError>;
    std::optional<Prepared> prepared;
    // The laps are prepared on this blocking thread with helpers on the same pool.
    auto prepare_job = [session = std::move(session), helpers = context.blocking]() mutable {
        return storage::prepare_processed_session(std::move(session), helpers);
    };
    try {
        prepared = co_await core::async::run_blocking(context.blocking, std::move(prepare_job));
    } catch (...) {
        co_return Outcome(std::unexpect, InvalidData{"preparation task failed: " + core::async::describe_exception(
                                                                                        std::current_exception())});
    }
    if (!*prepared) co_return Outcome(std::unexpect, from_storage_error((*prepared).error()));

    {
        auto lock = co_await context.database.lock_async();
        const storage::DbHoldGuard hold("lmu_store_session_batch");
        storage::BatchStoreOptions options;
        options.clock = &clock;
        auto stored = storage::store_session_batch(*lock, std::move(**prepared), options);
        if (!stored) co_return Outcome(std::unexpect, from_storage_error(stored.error()));
        result.session_id = std::move(stored->session_id);
    }
    {
        auto lock = co_await context.database.lock_async();
        const storage::DbHoldGuard hold("lmu_persist_derived_intelligence");
        if (auto written = files::store_derived_rows(*lock, result.session_id, derived.session_corners, derived.stints,
                                                     derived.stint_summaries, files::StintReports::timed_stints, clock); !written) {
            core::log::event(logger<"lmu::processing">(), core::log::Level::error,
                             fmt::format("LMU derived intelligence not stored; the session is kept: {}",
                                         error_message(DerivedPersistence{written.error()})));
        }
    }

    if (laps != nullptr) {
        for (const LapDetail& detail : result.lap_details) {
            laps->send(files::LapNotice{lap_number_of(detail), detail.lap_time_ms, detail.is_valid});
        }
    }
    core::log::event(logger<"lmu::processing">(), core::log::Level::info,
                     fmt::format("LMU file processed: {} laps stored for {} at {}", result.laps_processed,
                                 result.car_name, result.track_name));
    co_return result;
}

core::async::Task<Outcome> process_lmu_source_file(LmuProcessingContext context, fs::path path,
                                                   files::LapNoticeSender* laps) {
    auto loaded = co_await load_lmu_file(context, path);
    if (!loaded) co_return Outcome(std::unexpect, std::move(loaded.error()));
    std::string file_id;
    {
        auto lock = co_await context.database.lock_async();
        auto row = storage::get_lmu_file_by_path(*lock, path.string());
        if (!row) {
            co_return Outcome(std::unexpect, InvalidData{"Failed to resolve LMU source file: " + row.error().text()});
        }
        if (!*row) {
            co_return Outcome(std::unexpect, InvalidData{"LMU source file must be registered before processing"});
        }
        file_id = (*row)->id;
    }
    co_return co_await run_lmu_processing_job(std::move(context), std::move(*loaded), std::move(file_id), laps);
}

}  // namespace zv::lmu
