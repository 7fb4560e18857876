#pragma once

// The first half of processing an .ibt file: a private snapshot of the file
// is parsed while its digests are taken, its laps are held to the lap limits,
// the track maps are looked up and the layout's outline is drawn (stored once
// the digests agree), each session's start is settled, and every valid lap is
// analysed together with the rest of its session. Nothing here writes session data; the result is what the storing
// half needs, one processed session per session number, the first carrying
// the file's car setup.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calibration/transform.hpp"
#include "core/async.hpp"
#include "core/clock.hpp"
#include "files/processing_error.hpp"
#include "files/file_events.hpp"
#include "files/file_timestamps.hpp"
#include "ibt/parser.hpp"
#include "storage/local_database.hpp"
#include "telemetry/chronology.hpp"
#include "telemetry/processed.hpp"
#include "telemetry/stints.hpp"
#include "telemetry/track_template.hpp"
#include "files/lap_limits.hpp"
#include "files/session_facts.hpp"

namespace zv::ibt {

// Above this a file is processed with a warning; above the cap it is refused.
inline constexpr std::uint64_t kLargeIbtFileBytes = 104'857'600;
inline constexpr std::uint64_t kIbtSnapshotCapBytes = 524'288'000;

struct IbtAnalysisContext {
    // None: no track maps are looked up.
    calibration::TrackCalibrator* calibrator = nullptr;
    core::async::Executor blocking;
    const core::Clock* clock = nullptr;  // the system clock when null
    // File-name times are read in this zone; the machine's own in production.
    files::WallClockZone zone = files::WallClockZone::machine();
    // Where the track outline goes; none: no outline is drawn.
    std::optional<storage::LocalDatabase> database{};
};

// One session number of the file, analysed and ready for storage. The
// session carries the kind, start, end, race facts and the lap keys whose
// chronologies disagreed within its kind.
struct IbtSessionGroup {
    std::int32_t session_number = 0;
    telemetry::ProcessedSession session;
    std::vector<telemetry::TemplateCorner> session_corners;
    std::vector<telemetry::Stint> stints;
    std::vector<telemetry::StintSummary> stint_summaries;  // one per stint
};

// The layout's outline drawn from the first valid lap, to be stored once the
// file's digests agree.
struct PendingOutline {
    storage::LocalDatabase database;
    std::int32_t track_id = 0;
    std::optional<std::string> track_config;
    std::string points;  // JSON texts as storage::TrackOutlineTexts takes them
    std::string bounds;
    core::WallTime drawn_at;
};

// What of the file waits for its digest: the private copy, whose digest and
// check against the source may still be running, and what is stored only once
// they agree.
struct PendingIbtSource {
    telemetry::PendingSnapshot snapshot;
    std::optional<PendingOutline> outline;
};

struct IbtAnalysis {
    // Until it is settled, the laps' chronologies carry kPlaceholderDigest.
    PendingIbtSource source;
    files::SessionFacts session_facts;
    std::vector<IbtSessionGroup> groups;  // in session-number order of first appearance
    // The laps that were analysed, in file order. Their samples have moved
    // into the sessions, so that no lap is held twice.
    std::vector<files::RecordedLap> valid_laps;
    std::vector<files::DetectedLap> detected_laps;  // the analysed laps, group by group
    std::vector<std::int32_t> session_numbers;
    std::size_t valid_lap_count = 0;
    std::size_t sample_count = 0;
};

// The laps that count for analysis (valid, neither out-lap nor in-lap) and
// all others, each in input order.
struct KeptLaps {
    std::vector<files::RecordedLap> kept;
    std::vector<files::RecordedLap> others;
};
KeptLaps partition_kept_laps(std::vector<files::RecordedLap> laps);

// Where a session number's start was placed: the instant, and the session
// time that instant matches.
struct SessionStartEntry {
    core::WallTime at;
    double session_time = 0.0;
};

// Everything the bundle builder needs, moved onto the blocking pool at once.
struct IbtBundleInput {
    ParsedIbtFile parsed;  // its laps: those to analyse and store, in file order
    calibration::TrackMaps maps;
    core::WallTime file_start;
    std::map<std::int32_t, SessionStartEntry> starts;
    std::string source_key;
};

struct IbtSessionBundles {
    std::vector<IbtSessionGroup> groups;  // in the order of the laps' session numbers
    std::vector<files::DetectedLap> lap_details;  // group by group, file order within a group
    // Handed back; the samples of its laps have moved into the sessions.
    ParsedIbtFile parsed;
};

// One analysed session per session number of the laps. Cannot fail: a part
// that cannot be worked out (end, race facts) stays absent.
IbtSessionBundles build_ibt_session_bundles(IbtBundleInput input);

struct IbtAnalysisRequest {
    std::filesystem::path path;
    // Leaves out the track-map lookup and the track outline (for re-reading stored files).
    bool skip_track_maps = false;
    std::optional<std::string> file_id{};  // the ibt_files row, when the file is registered
};

// What names the file as the source of its laps: the row id of a registered
// file, else "path-sha256:" and the SHA-256 of the path's bytes.
std::string ibt_source_key(const std::optional<std::string>& file_id, const std::filesystem::path& path);


// The header's start when it is a Unix time from 2008 to 2100, else the
// file-derived start in `zone`, else `now`.
core::WallTime settle_session_start(std::int64_t header_start, const std::filesystem::path& path,
                                    const files::WallClockZone& zone, core::WallTime now);

// The start of each session number: the file's start plus the session's
// offset in session time, or by record index when session time went back.
// A later entry for the same number replaces the earlier one.
std::map<std::int32_t, SessionStartEntry> session_start_entries(const std::vector<SubSessionStart>& starts,
                                                                double tick_rate, core::WallTime file_start);
std::map<std::int32_t, core::WallTime> session_starts(const std::vector<SubSessionStart>& starts,
                                                      double tick_rate, core::WallTime file_start);

// The analysis with the file's digests still being taken beside it, so that
// the work after it (the laps' blobs) can overlap them: its chronologies carry
// kPlaceholderDigest and the outline is not yet stored. A failure is the
// digests' when they fail too, as a source that changed under the copy is
// refused before anything found in it. The track maps are looked up only
// after the digests agree, since a new calibration is stored.
core::async::Task<std::expected<IbtAnalysis, files::ProcessingError>> begin_ibt_analysis(IbtAnalysisContext context,
                                                                                    IbtAnalysisRequest request);

// Waits (on `blocking`) for the digests; once they agree, stores the pending
// outline and gives the digest. The same answer on every call.
core::async::Task<std::expected<std::string, files::ProcessingError>> settle_ibt_source(core::async::Executor blocking,
                                                                                   PendingIbtSource& source);

// The digest into each lap's chronology, in place of the placeholder.
void stamp_source_digest(std::optional<telemetry::DivuveddLapChronology>& chronology, std::string_view digest);

// begin_ibt_analysis, settled: the chronologies carry the file's digest.
core::async::Task<std::expected<IbtAnalysis, files::ProcessingError>> analyse_ibt_laps(IbtAnalysisContext context,
                                                                                  IbtAnalysisRequest request);

}  // namespace zv::ibt
