#pragma once

// Writes .ibt telemetry files for tests: the 112-byte main header, the 32-byte
// disk sub-header, 144-byte variable headers, the session-info text and the
// sample rows, in the order recordings have them. Any header field can be
// overridden, and the file cut short, to make damaged files.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::test {

enum class IbtType : std::int32_t {
    Char = 0,
    Bool = 1,
    Int = 2,
    BitField = 3,
    Float = 4,
    Double = 5,
};

struct IbtChannel {
    std::string name{};  // raw bytes, NUL-padded to 32 (may hold a byte-order mark)
    IbtType type = IbtType::Float;
    std::int32_t count = 1;
    bool count_as_time = false;
    std::string description{};
    std::string unit{};
    // Value offset inside the row; by default channels are packed in order.
    std::optional<std::int32_t> offset{};
};

// Values given by a test replace what the writer would derive.
struct IbtHeaderOverrides {
    std::optional<std::int32_t> version{};
    std::optional<std::int32_t> status{};
    std::optional<std::int32_t> tick_rate{};
    std::optional<std::int32_t> session_info_update{};
    std::optional<std::int32_t> session_info_length{};
    std::optional<std::int32_t> session_info_offset{};
    std::optional<std::int32_t> variable_count{};
    std::optional<std::int32_t> variable_header_offset{};
    std::optional<std::int32_t> buffer_count{};
    std::optional<std::int32_t> row_length{};
    std::optional<std::int32_t> tick_count{};  // of the one row buffer
    std::optional<std::int32_t> first_row_offset{};
    std::optional<std::int32_t> record_count{};
    // Cut the file to this many bytes after writing it.
    std::optional<std::uint64_t> truncate_to{};
};

struct IbtDiskHeader {
    std::int64_t start_date = 0;  // seconds since 1970
    double start_time = 0.0;      // session time of the first row
    double end_time = 0.0;        // session time of the last row
    std::int32_t lap_count = 0;
};

// One row being filled: values are converted to the channel's type.
class IbtRow {
public:
    IbtRow(std::span<std::byte> bytes, const std::vector<std::int32_t>& offsets,
           const std::vector<IbtChannel>& channels,
           const std::map<std::string, std::size_t, std::less<>>& index);

    // By channel index (as returned by IbtWriter::add_channel) or by name.
    void set(std::size_t channel, double value, std::int32_t element = 0);
    void set(std::string_view name, double value, std::int32_t element = 0);
    // Whether the writer has a channel of that name.
    bool has(std::string_view name) const { return index_.find(name) != index_.end(); }
    // Raw bytes at a row offset.
    void set_bytes(std::size_t offset, std::span<const std::byte> bytes);

private:
    std::span<std::byte> bytes_;
    const std::vector<std::int32_t>& offsets_;
    const std::vector<IbtChannel>& channels_;
    const std::map<std::string, std::size_t, std::less<>>& index_;
};

using IbtRowFill = std::function<void(std::size_t row, IbtRow& values)>;

class IbtWriter {
public:
    // Returns the channel's index.
    std::size_t add_channel(IbtChannel channel);
    void set_session_info(std::string yaml);
    void set_disk_header(IbtDiskHeader disk);
    void set_overrides(IbtHeaderOverrides overrides);

    std::int32_t row_length() const;

    // Rows are produced one by one, so large files never sit in memory.
    void write(std::ostream& out, std::size_t rows, const IbtRowFill& fill) const;
    std::vector<std::byte> bytes(std::size_t rows, const IbtRowFill& fill) const;
    std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                std::size_t rows, const IbtRowFill& fill) const;

private:
    std::vector<std::int32_t> offsets() const;

    std::vector<IbtChannel> channels_;
    std::map<std::string, std::size_t, std::less<>> index_;
    std::string session_info_;
    IbtDiskHeader disk_;
    IbtHeaderOverrides overrides_;
};

// ---- lap recordings -----------------------------------------------------------------

// One record of a drive, in the channels that cutting laps and observing the
// race read.
struct LapRecord {
    double session_time = 0.0;
    std::int32_t session_num = 0;
    std::int32_t lap = 0;
    double lap_dist_pct = 0.0;
    bool on_pit_road = false;
    double fuel_level = 0.0;
    std::int32_t incidents = 0;
    std::int32_t track_surface = 3;  // 3 on track, 0 off track
    double last_lap_time = 0.0;      // LapLastLapTime, seconds
    double current_lap_time = 0.0;   // LapCurrentLapTime, seconds
    std::int32_t session_state = 4;  // 4 racing
    std::int32_t session_flags = 0;  // bit 0: checkered
    std::int32_t lap_completed = 0;
    std::int32_t position = 0;
    std::int32_t class_position = 0;
};

// A writer with every channel of LapRecord but those named in `without`, each
// in the type recordings use.
IbtWriter lap_recording_writer(std::string session_info, const std::vector<std::string_view>& without = {});

// Session info of one practice session of one car on a 1 km test track: the
// plainest recording the pipeline accepts.
inline constexpr std::string_view kPracticeSessionInfo =
    "---\nWeekendInfo:\n TrackName: testring\n TrackLength: 1.0 km\nDriverInfo:\n Drivers:\n - CarScreenName: "
    "Test GT\nSessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n...\n";

struct DrivePlan {
    std::int32_t first_lap = 1;
    std::size_t laps = 3;
    double lap_seconds = 6.0;
    double hz = 60.0;
    double start_time = 100.0;
    std::int32_t session_num = 0;
    double fuel_start = 40.0;
    double fuel_per_lap = 1.5;
    // The simulator publishes a lap's time this long into the next lap.
    double publish_delay_s = 0.5;
    // Each lap's own time, in place of lap_seconds, when not empty (one per
    // lap); the simulator publishes exactly these times.
    std::vector<double> each_lap_seconds{};
};

// Laps driven from the line: lap distance rises evenly through each lap, the
// running timer counts from the line, fuel falls evenly, and each lap's time
// appears in LapLastLapTime of the next lap after the delay: lap_seconds, plus
// 2 ms for every lap before it so that no two laps publish the same value.
std::vector<LapRecord> driven_laps(const DrivePlan& plan);

// Writes the records with the writer's channels (a field without its channel
// is left out) and session info.
std::expected<void, std::string> write_lap_recording(const IbtWriter& writer, const std::filesystem::path& path,
                                                     const std::vector<LapRecord>& records);

// Sets the record's fields in the row, each whose channel the row has.
void set_lap_record(IbtRow& row, const LapRecord& record);

// Writes bytes to a file, replacing it.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes);

}  // namespace zv::test
