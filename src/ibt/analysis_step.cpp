/*
 * Takes an IBT recording from a file path to sessions ready for storing. begin_ibt_analysis copies
 * the file, parses the copy, keeps the valid laps, prepares track maps and an outline, and builds
 * one group per session on the blocking pool. The copy's digests are computed alongside, and
 * settle_ibt_source is the point where they are awaited and a pending outline is stored.
 * analyse_ibt_laps runs both steps and stamps the digest on the chronologies. Samples are moved
 * from the lap records into the sessions, so whatever needs them from the records must run
 * earlier.
 */
#include "ibt/analysis_step.hpp"
#include "core/async_impl.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <exception>
#include <map>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/uuid.hpp"
#include "files/lap_limits.hpp"
#include "ibt/internal/session_race_facts.hpp"
#include "ibt/internal/track_outline.hpp"
#include "storage/time_text.hpp"
#include "storage/sessions/track_outlines.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/corners.hpp"
#include "telemetry/session_intelligence.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "files/processing_error.hpp"
#include "files/session_facts.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::ibt {
namespace {

using core::log::logger;

// Converts without a range check, so the value must already fit the clock; settle_session_start
// tests that first.
core::WallTime from_unix_seconds(std::int64_t seconds) {
    return core::WallTime{std::chrono::seconds{seconds}};
}

// Each function captures its own copy of the path or calibration, so the placement stays usable
// after `maps` is gone. A missing map leaves its function unset.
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

// Gives 2 for unknown, 1 for clean and 0 for not clean, so an unknown lap is never taken for an
// unclean one.
std::uint8_t clean_code(const std::optional<bool>& clean) {
    if (!clean) return 2;
    return *clean ? 1 : 0;
}

// A negative lap number becomes 0, since a direct cast would turn -1 into 4294967295.
files::DetectedLap detected(const files::RecordedLap& lap) {
    return files::DetectedLap{static_cast<std::uint32_t>(std::max(lap.lap_number, 0)), lap.lap_time_ms, lap.coverage,
                       lap.valid, lap.started_on_pit_road, lap.ended_on_pit_road};
}

// The file's race-facts document, read once for all of its sessions.
std::optional<core::Json> race_facts_document(const files::SessionFacts& facts) {
    if (!facts.race_facts) return std::nullopt;
    // The reader wrote it, and its observation caps bound its size.
    core::JsonLimits limits;
    // Raises the byte limit to the document's own size when that is larger, so length alone cannot
    // refuse it. The other limits keep their defaults.
    limits.max_bytes = std::max(limits.max_bytes, facts.race_facts->size());
    auto document = core::parse_strict(*facts.race_facts, limits);
    // A document that does not parse is treated like a missing one, and the sessions go without
    // race facts.
    if (!document) return std::nullopt;
    return std::move(*document);
}

// Laps of one session kind that share a lap number and recorded time. Their
// chronologies must agree, or storage cannot tell which of them an older lap
// stored without chronology was.
struct ChronologyKey {
    std::string kind;
    std::uint32_t lap_number = 0;
    std::uint32_t lap_time_ms = 0;

    auto operator<=>(const ChronologyKey&) const = default;
};

// The first chronology found for a key, and whether a later lap with that key differed from it.
struct ChronologySeen {
    telemetry::DivuveddLapChronology first;
    bool ambiguous = false;
};

std::uint32_t lap_number_of(const files::RecordedLap& lap) { return static_cast<std::uint32_t>(std::max(lap.lap_number, 0)); }

// The keys in order of first appearance, each with whether a later lap
// disagreed with the first one's chronology.
std::vector<std::pair<ChronologyKey, bool>> ambiguous_chronologies(const ParsedIbtFile& parsed) {
    std::map<ChronologyKey, std::size_t> index;
    std::vector<std::pair<ChronologyKey, ChronologySeen>> seen;
    for (const files::RecordedLap& lap : parsed.laps) {
        if (!lap.chronology) continue;
        ChronologyKey key{session_type_for_num(parsed.session_types, lap.session_number,
                                               parsed.session_facts.session_type),
                          lap_number_of(lap), lap.lap_time_ms};
        // The index maps a key to its place in `seen`, taken before the push. For keys A, B, A it
        // stores A at 0 and B at 1, and the third lap is compared with seen[0]. The key is passed
        // by copy, so it is still intact for the move below.
        const auto [at, fresh] = index.try_emplace(key, seen.size());
        if (fresh) {
            seen.push_back({std::move(key), ChronologySeen{*lap.chronology, false}});
        } else if (ChronologySeen& entry = seen[at->second].second; entry.first != *lap.chronology) {
            entry.ambiguous = true;
        }
    }
    std::vector<std::pair<ChronologyKey, bool>> out;
    out.reserve(seen.size());
    for (auto& [key, entry] : seen) out.emplace_back(std::move(key), entry.ambiguous);
    return out;
}

// The latest last-sample session time of the laps, measured from `offset`
// and rounded half away from zero to whole milliseconds after `start`. None
// when no lap has a finite, non-negative one or the instant leaves the clock.
std::optional<core::WallTime> session_end(std::span<files::RecordedLap* const> laps, core::WallTime start, double offset) {
    std::optional<double> latest;
    for (const files::RecordedLap* lap : laps) {
        if (lap->samples.empty()) continue;
        // Session times need not begin at zero. With an offset of 100 s, a last sample at 1900.5 s
        // lies 1800.5 s after the start.
        const double since = lap->samples.back().session_time - offset;
        if (!std::isfinite(since) || since < 0.0) continue;
        if (!latest || since > *latest) latest = since;
    }
    if (!latest) return std::nullopt;
    return shift_by_seconds(start, *latest);
}

// Works in two passes. The first computes each lap's corner and sector metrics and collects them,
// because the session intelligence needs all laps together. The second joins the derived results
// to the laps by index and moves the samples out of the records. `laps`, `inputs` and the
// session's laps therefore keep the same order, and afterwards the records behind `laps` hold no
// samples.
IbtSessionGroup analyse_session(std::int32_t number, std::span<files::RecordedLap* const> laps, const ParsedIbtFile& parsed,
                                const std::vector<telemetry::SectorBoundary>& sectors, double rate,
                                const telemetry::TrackMapPlacement& track_map, core::WallTime started_at,
                                std::vector<files::DetectedLap>& lap_details) {
    std::vector<telemetry::LapIntelligenceInput> inputs;
    inputs.reserve(laps.size());
    for (files::RecordedLap* lap : laps) {
        // The sim's own lap time is preferred for the metrics. With a native time of 91234 ms and
        // a recorded one of 91240 ms, the metrics use 91234, while lap_time_ms below stays 91240
        // and the native time is kept as the official one.
        const std::uint32_t timed_ms = lap->native_time_ms.value_or(lap->lap_time_ms);
        telemetry::LapIntelligenceInput in;
        in.analysis = telemetry::compute_corner_and_sector_metrics(lap->samples, rate, sectors, timed_ms, false);
        if (lap->valid && !in.analysis.corners.empty()) {
            core::log::event(logger<"ibt::analysis">(), core::log::Level::debug,
                             fmt::format("Lap {}: {} corners, {} straights detected", lap->lap_number,
                                         in.analysis.corners.size(), in.analysis.straights.size()));
        }
        in.samples = lap->samples;
        if (!lap->samples.empty()) {
            in.start_time = lap->samples.front().session_time;
            in.end_time = lap->samples.back().session_time;
        }
        in.lap_number = lap_number_of(*lap);
        in.lap_time_ms = lap->lap_time_ms;
        in.is_valid = lap->valid;
        in.is_out_lap = lap->started_on_pit_road;
        in.is_in_lap = lap->ended_on_pit_road;
        in.sim_clean = clean_code(lap->clean);
        inputs.push_back(std::move(in));
        // Appended session by session, so the details are grouped by session and may differ from
        // the file's lap order.
        lap_details.push_back(detected(*lap));
    }
    const files::SessionFacts& facts = parsed.session_facts;
    const std::optional<double> length =
        facts.track_length_km ? std::optional<double>(*facts.track_length_km) : std::nullopt;
    telemetry::DerivedIntelligence derived = telemetry::run_session_intelligence(inputs, length);

    IbtSessionGroup group;
    group.session_number = number;
    group.session = files::session_from_facts(facts);
    telemetry::ProcessedSession& s = group.session;
    s.session_type = session_type_for_num(parsed.session_types, number, facts.session_type);
    s.started_at = started_at;
    s.track_map = track_map;
    s.sample_rate_hz = rate;
    s.source_file_kind = "ibt";

    for (std::size_t i = 0; i < laps.size(); ++i) {
        files::RecordedLap& lap = *laps[i];
        telemetry::LapIntelligenceInput& in = inputs[i];
        telemetry::ProcessedLap out;
        out.lap_number = in.lap_number;
        out.lap_time_ms = lap.lap_time_ms;
        out.is_valid = lap.valid;
        // Guards against fewer derived laps than inputs; such a lap keeps a default summary and no
        // braking zones.
        if (i < derived.laps.size()) {
            out.summary = std::move(derived.laps[i].summary);
            out.braking_zones = std::move(derived.laps[i].zones);
        }
        // Set after the derived summary has been moved in, which would otherwise overwrite it.
        out.summary.pit_context = lap.pit_context;
        if (!in.analysis.sector_times.empty()) {
            out.sector_times = telemetry::LapSectorTimes{std::move(in.analysis.sector_times)};
        }
        out.corners = std::move(in.analysis.corners);
        out.straights = std::move(in.analysis.straights);
        out.facts.chronology = lap.chronology;
        out.facts.fuel_used = lap.fuel_used;
        out.facts.track_coverage_pct = lap.coverage;
        out.facts.official_lap_time_ms = lap.native_time_ms;
        out.facts.is_out_lap = lap.started_on_pit_road;
        out.facts.is_in_lap = lap.ended_on_pit_road;
        out.facts.sim_clean = lap.clean;
        // The session owns the samples from here on; the lap record keeps its facts.
        in.samples = {};
        out.samples = std::move(lap.samples);
        // A moved-from vector has no guaranteed content. Clearing it makes the record definitely
        // empty, which the later copies for the race facts count on.
        lap.samples.clear();
        lap.samples.shrink_to_fit();
        s.laps.push_back(std::move(out));
    }
    group.session_corners = std::move(derived.track_template.corners);
    group.stints = std::move(derived.stints);
    group.stint_summaries = std::move(derived.stint_summaries);
    return group;
}

// Draws the outline of the layout from the first valid lap, to be stored once
// the file is known unchanged. It is optional: every failure is a warning.
std::optional<PendingOutline> draw_outline(storage::LocalDatabase database, const files::SessionFacts& facts,
                                           std::span<const telemetry::LapSample> lap, core::WallTime now) {
    // Only texts are prepared here and nothing is written. The caller must have checked that
    // facts.track_id is set, because it is dereferenced at the end.
    const std::optional<TrackOutline> outline = build_track_outline(lap);
    if (!outline) return std::nullopt;
    auto points = track_outline_points_json(outline->points);
    if (!points) {
        core::log::event(logger<"ibt::analysis">(), core::log::Level::warn,
                         fmt::format("Failed to serialize track outline points: {}", points.error()));
        return std::nullopt;
    }
    auto bounds = track_outline_bounds_json(outline->bounds);
    if (!bounds) {
        core::log::event(logger<"ibt::analysis">(), core::log::Level::warn,
                         fmt::format("Failed to serialize track outline bounds: {}", bounds.error()));
        return std::nullopt;
    }
    return PendingOutline{std::move(database), *facts.track_id, facts.track_config, std::move(*points),
                          std::move(*bounds), now};
}

// Writes a drawn outline under a fresh id while holding the database lock. A storage failure is
// only logged, so it cannot fail the analysis. `outline` is a reference and must outlive the whole
// coroutine; settle_ibt_source keeps it in a local for that.
core::async::Task<void> store_outline(const PendingOutline& outline) {
    const std::string id = core::new_uuid_v4().to_string();
    storage::LocalDatabase database = outline.database;
    auto lock = co_await database.lock_async();
    if (auto stored = storage::store_track_outline(*lock, id, outline.track_id, outline.track_config,
                                                   storage::TrackOutlineTexts{outline.points, outline.bounds},
                                                   storage::rfc3339_text(outline.drawn_at));
        !stored) {
        core::log::event(logger<"ibt::analysis">(), core::log::Level::warn,
                         fmt::format("Failed to store optional GPS track outline: {}", stored.error().text()));
    }
}

// What a failure after the copy becomes: the digests' own when they fail too.
core::async::Task<files::ProcessingError> failure_after_copy(core::async::Executor blocking, PendingIbtSource& source,
                                                             files::ProcessingError found) {
    // Settling also stores a pending outline once the digests succeed, so an outline drawn before
    // a later bundle failure is still kept.
    auto settled = co_await settle_ibt_source(std::move(blocking), source);
    if (!settled) co_return std::move(settled.error());
    co_return found;
}

}  // namespace

// Without a file id the key follows the path's text, not the content: the same path gives the same
// key again, and a moved file gets another.
std::string ibt_source_key(const std::optional<std::string>& file_id, const std::filesystem::path& path) {
    if (file_id) return *file_id;
    return "path-sha256:" + core::sha256_hex(path.string());
}

// The partition yields positions in the original vector, so all of them are worked out before the
// first lap is moved. Each list keeps the order the partition gave it.
KeptLaps partition_kept_laps(std::vector<files::RecordedLap> laps) {
    const files::LapPartition partition = files::partition_valid_laps(laps);
    KeptLaps out;
    out.kept.reserve(partition.valid.size());
    out.others.reserve(partition.rejected.size());
    for (std::size_t i : partition.valid) out.kept.push_back(std::move(laps[i]));
    for (std::size_t i : partition.rejected) out.others.push_back(std::move(laps[i]));
    return out;
}

// Groups the laps by session number and analyses each group in turn, adding start, end, race facts
// and the keys of ambiguous laps. It consumes its input: the samples end up in the groups, and the
// parsed file is handed back without them.
IbtSessionBundles build_ibt_session_bundles(IbtBundleInput input) {
    ParsedIbtFile& parsed = input.parsed;
    IbtSessionBundles result;
    result.lap_details.reserve(parsed.laps.size());

    std::vector<telemetry::SectorBoundary> sectors;
    for (const SectorStart& s : parsed.sectors) sectors.push_back({s.index, static_cast<double>(s.start)});
    // A tick rate that is not finite or is below 1 is replaced by 60, so 0, NaN and 0.5 all give
    // 60.
    const double rate = std::isfinite(parsed.tick_rate) && parsed.tick_rate >= 1.0 ? parsed.tick_rate : 60.0;
    const telemetry::TrackMapPlacement track_map = placement(input.maps);
    // Collected over the whole file, not per session, because the key holds the session's kind and
    // two sessions can share one.
    const auto chronologies = ambiguous_chronologies(parsed);
    const std::optional<core::Json> race_facts = race_facts_document(parsed.session_facts);

    for (std::int32_t number : session_numbers_in_order(parsed.laps)) {
        std::vector<files::RecordedLap*> laps;
        // The pointers refer into parsed.laps, so that vector must not grow, shrink or be moved
        // while the sessions are built.
        for (files::RecordedLap& lap : parsed.laps) {
            if (lap.session_number == number) laps.push_back(&lap);
        }
        // A session without a start of its own is placed at the file's start.
        const auto entry = input.starts.find(number);
        const core::WallTime started = entry == input.starts.end() ? input.file_start : entry->second.at;
        const double offset = entry == input.starts.end() ? 0.0 : entry->second.session_time;
        // Taken before the samples move into the session.
        const std::optional<core::WallTime> ended = session_end(laps, started, offset);
        IbtSessionGroup group =
            analyse_session(number, laps, parsed, sectors, rate, track_map, started, result.lap_details);
        telemetry::ProcessedSession& session = group.session;
        if (race_facts) {
            // The laps are without their samples by now, so the copies are small.
            std::vector<files::RecordedLap> records;
            records.reserve(laps.size());
            for (const files::RecordedLap* lap : laps) records.push_back(*lap);
            session.race_facts_json = derive_session_race_facts(*race_facts, number, started, offset, records);
        }
        session.ended_at = ended;
        for (const auto& [key, ambiguous] : chronologies) {
            // A key goes to every session of its kind. If two sessions of the same kind each have
            // a lap 3 of 90000 ms with different chronologies, both receive the pair 3 and 90000.
            if (ambiguous && key.kind == session.session_type) {
                session.legacy_check_keys.push_back({key.lap_number, key.lap_time_ms});
            }
        }
        result.groups.push_back(std::move(group));
    }
    // The file holds one setup; its first session carries it.
    if (!result.groups.empty()) {
        result.groups.front().session.setup_snapshot =
            files::stored_setup_snapshot(parsed.setup_snapshot, std::move(input.source_key), input.file_start);
    }
    // Moved only now, since the loop and the setup snapshot above still read from it.
    result.parsed = std::move(parsed);
    return result;
}

// Tries the header's start, then a time derived from the file, then `now`, and warns whenever the
// header is not used. The result depends on `now` only in the last case, where a second run over
// the same file gives another start.
core::WallTime settle_session_start(std::int64_t header_start, const std::filesystem::path& path,
                                    const files::WallClockZone& zone, core::WallTime now) {
    // A damaged header's value may lie beyond what the clock can hold.
    constexpr std::int64_t kClockLimitS =
        std::chrono::duration_cast<std::chrono::seconds>(core::WallTime::duration::max()).count();
    // The upper bound comes before the conversion, which would overflow beyond it. A value that
    // fits the clock can still fail the year test and fall through to the file.
    if (header_start > 0 && header_start <= kClockLimitS) {
        const core::WallTime header = from_unix_seconds(header_start);
        if (files::is_session_start_year(header)) return header;
    }
    if (const auto derived = files::file_derived_session_start(path, zone)) {
        core::log::event(logger<"ibt::analysis">(), core::log::Level::warn,
                         fmt::format("Invalid session start in IBT header ({}); using file-derived session start {}",
                                     header_start, storage::rfc3339_text(*derived)));
        return *derived;
    }
    core::log::event(logger<"ibt::analysis">(), core::log::Level::warn,
                     fmt::format("Invalid session start in IBT header ({}) and no file-derived timestamp — falling "
                                 "back to current time (may cause duplicate sessions)",
                                 header_start));
    return now;
}

// Places each sub-session on the wall clock by its distance from the first one. The session times
// are used when the distance is plausible, otherwise the count of records between them. The raw
// session time is kept beside the instant, as session_end subtracts it from sample times.
std::map<std::int32_t, SessionStartEntry> session_start_entries(const std::vector<SubSessionStart>& starts,
                                                                double tick_rate, core::WallTime file_start) {
    std::map<std::int32_t, SessionStartEntry> out;
    if (starts.empty()) return out;
    const SubSessionStart& first = starts.front();
    // Keeps the division below away from zero and NaN; an unusable rate counts as one record per
    // second.
    const double rate = tick_rate < 1.0 || !std::isfinite(tick_rate) ? 1.0 : tick_rate;
    // No recording spans a year; a larger offset is a damaged session time,
    // and the cap keeps the instant inside the clock's range.
    constexpr double kMaxOffsetS = 366.0 * 86'400.0;
    for (const SubSessionStart& s : starts) {
        double offset = s.session_time - first.session_time;
        if (!std::isfinite(offset) || offset < 0.0 || offset > kMaxOffsetS) {
            // The comparison prevents unsigned wrap-around when a record index lies before the
            // first one. A distance of 7200 records at a rate of 60 gives an offset of 120 s.
            const std::uint64_t records = s.record_index > first.record_index ? s.record_index - first.record_index : 0;
            offset = std::min(static_cast<double>(records) / rate, kMaxOffsetS);
        }
        // Rounded to whole milliseconds, so 12.3456 s becomes 12346 ms.
        const auto ms = std::chrono::milliseconds{static_cast<std::int64_t>(std::llround(offset * 1000.0))};
        // If a session number occurs again, the later entry replaces the earlier one.
        out[s.session_num] = SessionStartEntry{file_start + ms, s.session_time};
    }
    return out;
}

std::map<std::int32_t, core::WallTime> session_starts(const std::vector<SubSessionStart>& starts,
                                                      double tick_rate, core::WallTime file_start) {
    std::map<std::int32_t, core::WallTime> out;
    for (const auto& [number, entry] : session_start_entries(starts, tick_rate, file_start)) out[number] = entry.at;
    return out;
}

// Waits for the digests and only then stores a pending outline, so a file whose digests fail
// leaves none behind. It can run more than once for one source: begin_ibt_analysis may call it
// before calibrating, and analyse_ibt_laps calls it at the end. `source` is held by reference and
// must stay in place until the task is done.
core::async::Task<std::expected<std::string, files::ProcessingError>> settle_ibt_source(core::async::Executor blocking,
                                                                                   PendingIbtSource& source) {
    using Settled = std::expected<std::string, files::ProcessingError>;
    // Waiting joins the digest threads, so it is done on the pool.
    auto wait_job = [&source] { return source.snapshot.digest(); };
    auto digest = co_await core::async::run_blocking(blocking, std::move(wait_job));
    if (!digest) co_return Settled(std::unexpect, files::OpenFailed{std::move(digest.error())});
    if (source.outline) {
        const PendingOutline outline = std::move(*source.outline);
        // Emptied before the await, so a later call finds no outline and does not store it twice.
        source.outline.reset();
        co_await store_outline(outline);
    }
    co_return std::move(*digest);
}

// A lap without a chronology stays without one; the digest never creates it.
void stamp_source_digest(std::optional<telemetry::DivuveddLapChronology>& chronology, std::string_view digest) {
    if (chronology) chronology->source_content_sha256 = std::string(digest);
}

// Returns an analysis whose digests may still be running and whose outline may still be waiting to
// be stored. The caller has to settle the source, and the chronologies carry no digest from here.
// Once the copy exists, failures go through `refused`, so the digests are awaited before the error
// is returned.
core::async::Task<std::expected<IbtAnalysis, files::ProcessingError>> begin_ibt_analysis(IbtAnalysisContext context,
                                                                                    IbtAnalysisRequest request) {
    using Result = std::expected<IbtAnalysis, files::ProcessingError>;
    const std::filesystem::path path = request.path;

    std::error_code size_error;
    // The size only decides on the warning. If it cannot be read, the copy step below reports the
    // real problem.
    if (const auto size = std::filesystem::file_size(path, size_error); !size_error && size > kLargeIbtFileBytes) {
        core::log::event(logger<"ibt::analysis">(), core::log::Level::warn,
                         fmt::format("Large IBT file detected: {} ({:.1f} MB). Processing may use significant memory.",
                                     path.string(), static_cast<double>(size) / 1'048'576.0));
    }

    // The copy is taken on the pool, and its digests on threads of their own
    // beside everything up to the store.
    // Lambdas are named before each co_await: g++ 12 destroys a temporary of
    // a co_await expression twice.
    auto snapshot_job = [path] { return telemetry::start_source_snapshot(path, kIbtSnapshotCapBytes); };
    auto snapshotted = co_await core::async::run_blocking(context.blocking, std::move(snapshot_job));
    if (!snapshotted) co_return Result(std::unexpect, files::OpenFailed{std::move(snapshotted.error())});
    IbtAnalysis analysis;
    analysis.source.snapshot = std::move(*snapshotted);
    // Captures by reference, so it may only be used, and its task awaited, within this coroutine.
    const auto refused = [&](files::ProcessingError found) {
        return failure_after_copy(context.blocking, analysis.source, std::move(found));
    };

    std::optional<std::expected<ParsedIbtFile, files::ProcessingError>> parsed;
    std::optional<files::ProcessingError> thrown;
    try {
        // Parses the snapshot, not the original path, so changes to the original during the
        // analysis do not reach the parser.
        auto parse_job = [copy = analysis.source.snapshot.path()] { return parse_ibt_file(copy); };
        parsed = co_await core::async::run_blocking(context.blocking, std::move(parse_job));
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the error is kept in `thrown` and
        // handled after it.
        thrown = files::ParseFailed{"extraction task failed: " +
                                    core::async::describe_exception(std::current_exception())};
    }
    if (thrown) co_return Result(std::unexpect, co_await refused(std::move(*thrown)));
    if (!*parsed) co_return Result(std::unexpect, co_await refused(std::move(parsed->error())));
    ParsedIbtFile& file = **parsed;

    if (auto limits = files::check_lap_limits(file.laps, file.min_lap_ms); !limits) {
        co_return Result(std::unexpect, co_await refused(files::to_processing_error(std::move(limits.error()))));
    }
    // Only the kept laps are analysed and stored; the lap limits above have
    // already judged the rest.
    file.laps = partition_kept_laps(std::move(file.laps)).kept;

    calibration::TrackMaps maps;
    // A calibration may be stored at once, so the digests must have succeeded first. Their error
    // is returned directly instead of through `refused`, which would only wait for the same
    // digests again.
    if (!request.skip_track_maps && context.calibrator != nullptr && file.session_facts.track_id) {
        // A new calibration is stored from the first valid lap.
        if (auto settled = co_await settle_ibt_source(context.blocking, analysis.source); !settled) {
            co_return Result(std::unexpect, std::move(settled.error()));
        }
        std::vector<calibration::CalibrationLap> laps;
        // Needs the samples, so it has to run before the bundles take them out of the lap records.
        for (const files::RecordedLap& lap : file.laps) laps.push_back({true, lap.samples});
        maps = co_await calibration::calibrate_track_path(context.calibrator, *file.session_facts.track_id, laps);
    }

    static const core::SystemClock system;
    const core::Clock& clock = context.clock != nullptr ? *context.clock : system;
    if (!request.skip_track_maps && context.database && file.session_facts.track_id) {
        // Drawn after any settling for the calibration, so this outline waits for the next call of
        // settle_ibt_source.
        analysis.source.outline =
            draw_outline(*context.database, file.session_facts, file.laps.front().samples, clock.wall_now());
    }

    analysis.valid_lap_count = file.laps.size();
    // Counted now, because after bundling the lap records have no samples left.
    for (const files::RecordedLap& lap : file.laps) analysis.sample_count += lap.samples.size();

    IbtBundleInput input;
    // Passes the original path, not the snapshot's, as a derived start has to come from the user's
    // own file.
    input.file_start = settle_session_start(file.session_start_date, path, context.zone, clock.wall_now());
    input.starts = session_start_entries(file.sub_session_starts, file.tick_rate, input.file_start);
    input.source_key = ibt_source_key(request.file_id, path);
    input.maps = std::move(maps);
    input.parsed = std::move(file);

    std::optional<IbtSessionBundles> bundles;
    try {
        // The lambda is mutable so that it can move its captured input on. That makes it good for
        // a single run.
        auto bundle_job = [input = std::move(input)]() mutable { return build_ibt_session_bundles(std::move(input)); };
        bundles = co_await core::async::run_blocking(context.blocking, std::move(bundle_job));
    } catch (...) {
        thrown = files::ParseFailed{"analysis task failed: " +
                                    core::async::describe_exception(std::current_exception())};
    }
    if (thrown) co_return Result(std::unexpect, co_await refused(std::move(*thrown)));
    analysis.session_facts = std::move(bundles->parsed.session_facts);
    analysis.groups = std::move(bundles->groups);
    for (const IbtSessionGroup& group : analysis.groups) analysis.session_numbers.push_back(group.session_number);
    // The records stay without their samples, which the sessions now hold.
    analysis.valid_laps = std::move(bundles->parsed.laps);
    analysis.detected_laps = std::move(bundles->lap_details);
    co_return std::move(analysis);
}

core::async::Task<std::expected<IbtAnalysis, files::ProcessingError>> analyse_ibt_laps(IbtAnalysisContext context,
                                                                                  IbtAnalysisRequest request) {
    using Result = std::expected<IbtAnalysis, files::ProcessingError>;
    // Copied before `context` is moved away, as the settling below still needs the executor.
    const core::async::Executor blocking = context.blocking;
    auto begun = co_await begin_ibt_analysis(std::move(context), std::move(request));
    if (!begun) co_return Result(std::unexpect, std::move(begun.error()));
    IbtAnalysis& analysis = *begun;
    // Runs even if the source was settled before calibration: the digest text is needed here, and
    // the outline drawn since then is stored now.
    auto digest = co_await settle_ibt_source(blocking, analysis.source);
    if (!digest) co_return Result(std::unexpect, std::move(digest.error()));
    for (IbtSessionGroup& group : analysis.groups) {
        for (telemetry::ProcessedLap& lap : group.session.laps) stamp_source_digest(lap.facts.chronology, *digest);
    }
    // The records hold their own copies of the chronology, separate from those in the sessions, so
    // both sets are stamped.
    for (files::RecordedLap& lap : analysis.valid_laps) stamp_source_digest(lap.chronology, *digest);
    co_return std::move(analysis);
}

}  // namespace zv::ibt
