#include "ibt/analysis_step.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "ibt/lap_limits.hpp"
#include "ibt/session_race_facts.hpp"
#include "ibt/track_outline.hpp"
#include "storage/time_text.hpp"
#include "storage/track_outlines.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/corners.hpp"
#include "telemetry/session_intelligence.hpp"

namespace zv::ibt {
namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = core::log::target("ibt::analysis");
    return log;
}

// The version of the fingerprint rules that the setup builder applies
// ("zn-setup-values-v1"); a stored fingerprint is always given one.
constexpr std::int64_t kSetupFingerprintVersion = 1;

telemetry::SetupParseOutcome parse_outcome(SetupSnapshotState state) {
    switch (state) {
        case SetupSnapshotState::ParseFailed: return telemetry::SetupParseOutcome::parse_failed;
        case SetupSnapshotState::Partial: return telemetry::SetupParseOutcome::partial;
        case SetupSnapshotState::ExactEligible: return telemetry::SetupParseOutcome::exact;
    }
    return telemetry::SetupParseOutcome::parse_failed;
}

core::WallTime from_unix_seconds(std::int64_t seconds) {
    return core::WallTime{std::chrono::seconds{seconds}};
}

telemetry::TrackMapPlacement placement(const calibration::TrackMaps& maps) {
    telemetry::TrackMapPlacement out;
    if (maps.path) {
        out.from_path = [path = *maps.path](double fraction) {
            const calibration::MapPoint p = path.point_at_lap_fraction(fraction);
            return telemetry::TrackMapPoint{p.x, p.y};
        };
    }
    if (maps.calibration) {
        out.from_gps = [cal = *maps.calibration](double lat, double lon) -> std::optional<telemetry::TrackMapPoint> {
            const auto p = cal.gps_to_map(lat, lon);
            if (!p) return std::nullopt;
            return telemetry::TrackMapPoint{p->x, p->y};
        };
    }
    return out;
}

std::uint8_t clean_code(const std::optional<bool>& clean) {
    if (!clean) return 2;
    return *clean ? 1 : 0;
}

DetectedLap detected(const IbtLap& lap) {
    return DetectedLap{static_cast<std::uint32_t>(std::max(lap.lap_number, 0)), lap.lap_time_ms, lap.coverage,
                       lap.valid, lap.started_on_pit_road, lap.ended_on_pit_road};
}

// The file's race-facts document, read once for all of its sessions.
std::optional<core::Json> race_facts_document(const IbtSessionFacts& facts) {
    if (!facts.race_facts) return std::nullopt;
    // The reader wrote it, and its observation caps bound its size.
    core::JsonLimits limits;
    limits.max_bytes = std::max(limits.max_bytes, facts.race_facts->size());
    auto document = core::parse_strict(*facts.race_facts, limits);
    if (!document) return std::nullopt;
    return std::move(*document);
}

// The SessionTime at which the session's start was taken: its first record's,
// or the file's first when the session had no start of its own.
double start_session_time(const std::vector<SubSessionStart>& starts, std::int32_t number) {
    const auto own = std::ranges::find(starts, number, &SubSessionStart::session_num);
    if (own != starts.end()) return own->session_time;
    return starts.empty() ? 0.0 : starts.front().session_time;
}

// Everything the analysis task needs, moved onto the blocking pool at once.
struct AnalysisInput {
    ParsedIbtFile parsed;
    std::vector<std::size_t> valid;  // indexes into parsed.laps
    calibration::TrackMaps maps;
    core::WallTime file_start;
    std::map<std::int32_t, core::WallTime> starts;
    std::string source_key;
};

IbtSessionGroup analyse_session(std::int32_t number, std::vector<IbtLap*> laps, const ParsedIbtFile& parsed,
                                const std::vector<telemetry::SectorBoundary>& sectors, double rate,
                                const telemetry::TrackMapPlacement& track_map, core::WallTime started_at) {
    std::vector<telemetry::LapIntelligenceInput> inputs;
    inputs.reserve(laps.size());
    for (IbtLap* lap : laps) {
        const std::uint32_t timed_ms = lap->native_time_ms.value_or(lap->lap_time_ms);
        telemetry::LapIntelligenceInput in;
        in.analysis = telemetry::compute_corner_and_sector_metrics(lap->samples, rate, sectors, timed_ms, false);
        core::log::event(logger(), core::log::Level::debug,
                         fmt::format("Lap {}: {} corners, {} straights detected", lap->lap_number,
                                     in.analysis.corners.size(), in.analysis.straights.size()));
        in.samples = lap->samples;
        if (!lap->samples.empty()) {
            in.start_time = lap->samples.front().session_time;
            in.end_time = lap->samples.back().session_time;
        }
        in.lap_number = static_cast<std::uint32_t>(std::max(lap->lap_number, 0));
        in.lap_time_ms = lap->lap_time_ms;
        in.is_valid = lap->valid;
        in.is_out_lap = lap->started_on_pit_road;
        in.is_in_lap = lap->ended_on_pit_road;
        in.sim_clean = clean_code(lap->clean);
        inputs.push_back(std::move(in));
    }
    const IbtSessionFacts& facts = parsed.session_facts;
    const std::optional<double> length =
        facts.track_length_km ? std::optional<double>(*facts.track_length_km) : std::nullopt;
    telemetry::DerivedIntelligence derived = telemetry::run_session_intelligence(inputs, length);

    IbtSessionGroup group;
    group.session_number = number;
    telemetry::ProcessedSession& s = group.session;
    s.track_name = facts.track_name;
    s.car_name = facts.car_name;
    s.session_type = session_type_for_num(parsed.session_types, number, facts.session_type);
    s.sim = facts.sim;
    s.subsession_id = facts.subsession_id;
    s.started_at = started_at;
    s.track_config = facts.track_config;
    s.car_class = facts.car_class;
    s.sim_version = facts.sim_version;
    s.skies = facts.skies;
    s.license_text = facts.license_string;
    s.track_id = facts.track_id;
    s.car_id = facts.car_id;
    s.irating = facts.irating;
    s.license_level = facts.license_level;
    s.season_id = facts.season_id;
    s.race_week = facts.race_week;
    s.track_length_km = facts.track_length_km;
    s.track_width_m = facts.track_width_m;
    s.air_temp_c = facts.air_temp_c;
    s.track_temp_c = facts.track_temp_c;
    s.wind_speed_ms = facts.wind_speed_ms;
    s.wind_direction_rad = facts.wind_dir_rad;
    s.relative_humidity = facts.relative_humidity;
    s.fog_level = facts.fog_level;
    s.precipitation = facts.precipitation;
    s.track_map = track_map;
    s.sample_rate_hz = rate;
    s.source_file_kind = "ibt";

    for (std::size_t i = 0; i < laps.size(); ++i) {
        IbtLap& lap = *laps[i];
        telemetry::LapIntelligenceInput& in = inputs[i];
        telemetry::ProcessedLap out;
        out.lap_number = in.lap_number;
        out.lap_time_ms = lap.lap_time_ms;
        out.is_valid = lap.valid;
        out.summary = std::move(derived.laps[i].summary);
        out.summary.pit_context = lap.pit_context;
        out.braking_zones = std::move(derived.laps[i].zones);
        if (!in.analysis.sector_times.empty()) {
            out.sector_times = telemetry::LapSectorTimes{std::move(in.analysis.sector_times)};
        }
        out.corners = std::move(in.analysis.corners);
        out.straights = std::move(in.analysis.straights);
        out.facts.chronology = lap.chronology;
        out.facts.fuel_used = lap.fuel_used;
        out.facts.track_coverage_pct = lap.coverage * 100.0F;
        out.facts.official_lap_time_ms = lap.native_time_ms;
        out.facts.is_out_lap = lap.started_on_pit_road;
        out.facts.is_in_lap = lap.ended_on_pit_road;
        out.facts.sim_clean = lap.clean;
        s.legacy_check_keys.push_back({out.lap_number, out.lap_time_ms});
        // The session owns the samples from here on; the lap record keeps its facts.
        in.samples = {};
        out.samples = std::move(lap.samples);
        lap.samples.clear();
        lap.samples.shrink_to_fit();
        s.laps.push_back(std::move(out));
    }
    group.session_corners = std::move(derived.track_template.corners);
    group.stints = std::move(derived.stints);
    group.stint_summaries = std::move(derived.stint_summaries);
    return group;
}

IbtAnalysis run_analysis(AnalysisInput input) {
    ParsedIbtFile& parsed = input.parsed;
    IbtAnalysis result;
    result.session_facts = parsed.session_facts;
    result.detected_laps.reserve(parsed.laps.size());
    for (const IbtLap& lap : parsed.laps) result.detected_laps.push_back(detected(lap));

    std::vector<telemetry::SectorBoundary> sectors;
    for (const SectorStart& s : parsed.sectors) sectors.push_back({s.index, static_cast<double>(s.start)});
    const double rate = std::isfinite(parsed.tick_rate) && parsed.tick_rate >= 1.0 ? parsed.tick_rate : 60.0;
    const telemetry::TrackMapPlacement track_map = placement(input.maps);

    std::vector<IbtLap*> valid;
    for (std::size_t i : input.valid) valid.push_back(&parsed.laps[i]);
    result.valid_lap_count = valid.size();
    for (const IbtLap* lap : valid) result.sample_count += lap->samples.size();

    // The records are kept without their samples, so the file's samples exist once.
    std::vector<IbtLap> valid_records;
    for (IbtLap* lap : valid) {
        auto held = std::move(lap->samples);
        lap->samples.clear();
        valid_records.push_back(*lap);
        lap->samples = std::move(held);
    }
    result.session_numbers = session_numbers_in_order(valid_records);

    const std::optional<core::Json> race_facts = race_facts_document(parsed.session_facts);
    for (std::int32_t number : result.session_numbers) {
        std::vector<IbtLap*> laps;
        for (IbtLap* lap : valid) {
            if (lap->session_number == number) laps.push_back(lap);
        }
        const auto start = input.starts.find(number);
        const core::WallTime started = start == input.starts.end() ? input.file_start : start->second;
        result.groups.push_back(analyse_session(number, std::move(laps), parsed, sectors, rate, track_map, started));
        if (race_facts) {
            result.groups.back().session.race_facts_json = derive_session_race_facts(
                *race_facts, number, started, start_session_time(parsed.sub_session_starts, number), parsed.laps);
        }
    }
    // The file holds one setup; its first session carries it.
    if (!result.groups.empty()) {
        result.groups.front().session.setup_snapshot =
            stored_setup_snapshot(parsed.setup_snapshot, std::move(input.source_key), input.file_start);
    }
    // Keep the valid lap records without their samples (now held by the sessions).
    for (IbtLap& record : valid_records) {
        record.samples.clear();
        record.samples.shrink_to_fit();
    }
    result.valid_laps = std::move(valid_records);
    return result;
}

// Draws the outline of the layout from the first valid lap and stores it. It
// is optional: every failure is a warning.
core::async::Task<void> store_outline(storage::LocalDatabase database, const IbtSessionFacts& facts,
                                      std::span<const telemetry::LapSample> lap, core::WallTime now) {
    const std::optional<TrackOutline> outline = build_track_outline(lap);
    if (!outline) co_return;
    const auto points = track_outline_points_json(outline->points);
    if (!points) {
        core::log::event(logger(), core::log::Level::warn,
                         fmt::format("Failed to serialize track outline points: {}", points.error()));
        co_return;
    }
    const auto bounds = track_outline_bounds_json(outline->bounds);
    if (!bounds) {
        core::log::event(logger(), core::log::Level::warn,
                         fmt::format("Failed to serialize track outline bounds: {}", bounds.error()));
        co_return;
    }
    const std::string id = core::new_uuid_v4().to_string();
    auto lock = co_await database.lock_async();
    if (auto stored = storage::store_track_outline(*lock, id, *facts.track_id, facts.track_config,
                                                   storage::TrackOutlineTexts{*points, *bounds},
                                                   storage::rfc3339_text(now));
        !stored) {
        core::log::event(logger(), core::log::Level::warn,
                         fmt::format("Failed to store optional GPS track outline: {}", stored.error().text()));
    }
}

}  // namespace

std::string ibt_source_key(const std::optional<std::string>& file_id, const std::filesystem::path& path) {
    if (file_id) return *file_id;
    return "path-sha256:" + core::sha256_hex(path.string());
}

telemetry::SetupSnapshotDivuved stored_setup_snapshot(const SetupSnapshot& snapshot, std::string source_run_id,
                                                      core::WallTime captured_at) {
    telemetry::SetupSnapshotDivuved out;
    if (snapshot.content) {
        const bool lmu = snapshot.content->kind == "lmu_car_setup_json";
        out.raw = telemetry::SetupRawText{
            snapshot.content->content, snapshot.content->byte_len,
            lmu ? telemetry::SetupTextFormat::lmu_setup_json : telemetry::SetupTextFormat::iracing_setup_yaml};
    }
    out.sim = snapshot.sim;
    out.outcome = parse_outcome(snapshot.state);
    for (const SetupSnapshotIssue& issue : snapshot.issues) out.issues.push_back({issue.code, issue.key});
    out.setup_name = snapshot.setup_name;
    out.setup_is_modified = snapshot.setup_is_modified;
    out.setup_load_type = snapshot.setup_load_type;
    out.setup_passed_tech = snapshot.setup_passed_tech;
    out.update_count = snapshot.update_count;
    out.car_id = snapshot.car_id;
    out.parameter_count = snapshot.parameter_count;
    out.runtime_control_count = snapshot.runtime_control_count;
    out.mapping_coverage = snapshot.mapping_coverage;
    out.potentially_mixed = snapshot.potentially_mixed;
    out.base_parameter_paths = snapshot.base_parameter_paths;
    out.runtime_control_paths = snapshot.runtime_control_paths;
    out.missing_identity_keys = snapshot.missing_identity_keys;
    out.duplicate_identity_keys = snapshot.duplicate_identity_keys;
    out.unexpected_identity_keys = snapshot.unexpected_identity_keys;
    if (snapshot.canonical_vector) {
        out.value_space = snapshot.canonical_vector->value_space;
        out.algorithm = snapshot.canonical_vector->algorithm;
        out.canonical_vector_json = serialize_canonical_setup_vector(*snapshot.canonical_vector);
    }
    out.source_run_id = std::move(source_run_id);
    out.channel = "ibt";
    if (snapshot.fingerprint_sha256) out.fingerprint_version = kSetupFingerprintVersion;
    out.fingerprint_sha256 = snapshot.fingerprint_sha256;
    out.car_key = snapshot.car_key;
    out.variant_key = snapshot.variant_key;
    out.adapter_id = snapshot.adapter_id;
    if (snapshot.adapter_version) out.adapter_version = *snapshot.adapter_version;
    out.captured_at = captured_at;
    return out;
}

core::WallTime settle_session_start(std::int64_t header_start, const std::filesystem::path& path,
                                    const WallClockZone& zone, core::WallTime now) {
    if (header_start > 0) {
        const core::WallTime header = from_unix_seconds(header_start);
        if (is_session_start_year(header)) return header;
    }
    if (const auto derived = file_derived_session_start(path, zone)) {
        core::log::event(logger(), core::log::Level::warn,
                         fmt::format("Invalid session start in IBT header ({}); using file-derived session start {}",
                                     header_start, storage::rfc3339_text(*derived)));
        return *derived;
    }
    core::log::event(logger(), core::log::Level::warn,
                     fmt::format("Invalid session start in IBT header ({}) and no file-derived timestamp — falling "
                                 "back to current time (may cause duplicate sessions)",
                                 header_start));
    return now;
}

std::map<std::int32_t, core::WallTime> session_starts(const std::vector<SubSessionStart>& starts,
                                                      double tick_rate, core::WallTime file_start) {
    std::map<std::int32_t, core::WallTime> out;
    if (starts.empty()) return out;
    const SubSessionStart& first = starts.front();
    const double rate = tick_rate < 1.0 || !std::isfinite(tick_rate) ? 1.0 : tick_rate;
    for (const SubSessionStart& s : starts) {
        double offset = s.session_time - first.session_time;
        if (!std::isfinite(offset) || offset < 0.0) {
            const std::uint64_t records = s.record_index > first.record_index ? s.record_index - first.record_index : 0;
            offset = static_cast<double>(records) / rate;
        }
        const auto ms = std::chrono::milliseconds{static_cast<std::int64_t>(std::llround(offset * 1000.0))};
        out[s.session_num] = file_start + ms;
    }
    return out;
}

core::async::Task<std::expected<IbtAnalysis, IbtProcessingError>> analyse_ibt_laps(IbtAnalysisContext context,
                                                                                  IbtAnalysisRequest request) {
    using Result = std::expected<IbtAnalysis, IbtProcessingError>;
    const std::filesystem::path path = request.path;

    std::error_code size_error;
    if (const auto size = std::filesystem::file_size(path, size_error); !size_error && size > kLargeIbtFileBytes) {
        core::log::event(logger(), core::log::Level::warn,
                         fmt::format("Large IBT file detected: {} ({:.1f} MB). Processing may use significant memory.",
                                     path.string(), static_cast<double>(size) / 1'048'576.0));
    }

    // The snapshot is taken on the pool: hashing a large file would stall the
    // runtime's few threads.
    // Lambdas are named before each co_await: g++ 12 destroys a temporary of
    // a co_await expression twice.
    auto snapshot_job = [path] { return telemetry::snapshot_source_file(path, kIbtSnapshotCapBytes); };
    auto snapshotted = co_await core::async::run_blocking(context.blocking, std::move(snapshot_job));
    if (!snapshotted) co_return Result(std::unexpect, OpenFailed{std::move(snapshotted.error())});
    const telemetry::SnapshottedSource source = std::move(*snapshotted);

    std::optional<std::expected<ParsedIbtFile, IbtProcessingError>> parsed;
    try {
        const std::filesystem::path copy = source.snapshot.path();
        const std::string digest = source.digest;
        auto parse_job = [copy, digest] { return parse_ibt_file(copy, digest); };
        parsed = co_await core::async::run_blocking(context.blocking, std::move(parse_job));
    } catch (...) {
        co_return Result(std::unexpect, ParseFailed{"extraction task failed: " +
                                                    core::async::describe_exception(std::current_exception())});
    }
    if (!*parsed) co_return Result(std::unexpect, std::move(parsed->error()));
    ParsedIbtFile& file = **parsed;

    auto valid = check_lap_limits(file.laps, file.min_lap_ms);
    if (!valid) co_return Result(std::unexpect, to_processing_error(std::move(valid.error())));

    calibration::TrackMaps maps;
    if (!request.skip_track_maps && context.calibrator != nullptr && file.session_facts.track_id) {
        std::vector<calibration::CalibrationLap> laps;
        for (std::size_t i : *valid) laps.push_back({true, file.laps[i].samples});
        maps = co_await calibration::calibrate_track_path(context.calibrator, *file.session_facts.track_id, laps);
    }

    static const core::SystemClock system;
    const core::Clock& clock = context.clock != nullptr ? *context.clock : system;
    if (!request.skip_track_maps && context.database && file.session_facts.track_id) {
        co_await store_outline(*context.database, file.session_facts, file.laps[valid->front()].samples,
                               clock.wall_now());
    }

    AnalysisInput input;
    input.file_start = settle_session_start(file.session_start_date, path, context.zone, clock.wall_now());
    input.starts = session_starts(file.sub_session_starts, file.tick_rate, input.file_start);
    input.source_key = ibt_source_key(request.file_id, path);
    input.valid = std::move(*valid);
    input.maps = std::move(maps);
    input.parsed = std::move(file);

    try {
        auto analysis_job = [input = std::move(input)]() mutable { return run_analysis(std::move(input)); };
        co_return co_await core::async::run_blocking(context.blocking, std::move(analysis_job));
    } catch (...) {
        co_return Result(std::unexpect, ParseFailed{"analysis task failed: " +
                                                    core::async::describe_exception(std::current_exception())});
    }
}

}  // namespace zv::ibt
