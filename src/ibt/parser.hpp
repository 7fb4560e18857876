#pragma once

// Reads one .ibt file from start to end: checks the fixed headers against the
// file size and the reader's limits, builds the variable table, decodes the
// session-info text into the session facts and the setup snapshot, and passes
// once over the sample records in file order, cutting them into laps and
// observing the race as it goes. The file is read through one
// 8 KiB buffer, record by record, so memory follows the records kept, not the
// size of the file; no count or offset of the file is trusted before it has
// been checked against the file's real size.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "files/processing_error.hpp"
#include "ibt/internal/lap_split.hpp"
#include "ibt/session_info.hpp"
#include "ibt/internal/setup_snapshot.hpp"
#include "ibt/internal/var_table.hpp"
#include "telemetry/lap_sample.hpp"
#include "files/lap_limits.hpp"
#include "files/session_facts.hpp"
#include "files/setup_snapshot.hpp"

namespace zv::ibt {

// The first record of each distinct SessionNum, in file order.
struct SubSessionStart {
    double session_time = 0.0;
    std::int32_t session_num = 0;
    std::uint64_t record_index = 0;
    bool operator==(const SubSessionStart&) const = default;
};

struct SectorStart {
    std::uint32_t index = 0;
    float start = 0.0F;  // lap fraction
    bool operator==(const SectorStart&) const = default;
};

struct ParsedIbtFile {
    files::SessionFacts session_facts;
    files::SetupSnapshot setup_snapshot;
    std::vector<SubSessionStart> sub_session_starts;
    std::vector<SectorStart> sectors;
    // In the order they were closed, which is file order.
    std::vector<files::RecordedLap> laps;
    SessionTypes session_types;
    double tick_rate = 0.0;
    std::int64_t session_start_date = 0;  // seconds since the Unix epoch, unchecked
    std::uint32_t min_lap_ms = 0;          // estimate_min_lap_ms of the session info
};

// The variables of the sample record, looked up once for the whole pass.
class SampleChannels {
public:
    explicit SampleChannels(const IbtVarTable& vars);
    // A channel that is absent takes its default; no unit conversion.
    telemetry::LapSample read(const IbtRow& row) const;

private:
    IbtField lat_;
    IbtField lon_;
    IbtField session_time_;
    IbtField brake_;
    IbtField throttle_;
    IbtField clutch_;
    IbtField steering_;
    IbtField gear_;
    IbtField speed_;
    IbtField lap_dist_pct_;
    IbtField lat_accel_;
    IbtField long_accel_;
    IbtField vert_accel_;
    IbtField yaw_;
    IbtField yaw_rate_;
    IbtField pitch_;
    IbtField roll_;
    IbtField rpm_;
    IbtField drs_;
    IbtField lap_;
    IbtField lap_current_lap_time_;
    IbtField lap_last_lap_time_;
    IbtField abs_active_;
    IbtField lap_is_valid_;
    IbtField on_pit_road_;
    IbtField is_on_track_;
};

// Fails with files::OpenFailed for any open, seek or read failure (a short file
// included), files::ParseFailed for a layout check, the record ceiling or the
// session-info length, and RequiredChannelMissing when records exist but
// "SessionTime" or "LapDistPct" is not recorded. Nothing partial is returned.
// `source_digest`, the SHA-256 of the file's content that the caller took,
// goes into every lap's chronology.
std::expected<ParsedIbtFile, files::ProcessingError> parse_ibt_file(const std::filesystem::path& path,
                                                                std::string_view source_digest = kPlaceholderDigest);

// The disk sub-header's session lap count alone; absent when the file cannot
// be opened or is too short.
std::optional<std::uint32_t> read_ibt_session_lap_count(const std::filesystem::path& path);

}  // namespace zv::ibt
