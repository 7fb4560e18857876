/*
 * Builds .ibt telemetry files for tests, well formed by default and deliberately wrong on request.
 * Channels, session text and header overrides are collected first; write() then computes the
 * layout and emits headers, text and rows in file order, calling a fill callback for each row.
 * bytes() and write_file() are both thin wrappers around write(). The lap functions at the end sit
 * on top: one picks the channels, one computes the records of a drive, and one copies a record
 * into a row. Mistakes in using the writer abort the process, while file errors come back as an
 * expected.
 */
#include "support/ibt_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace zv::test {
namespace {

constexpr std::size_t main_header_size = 112;
constexpr std::size_t disk_header_size = 32;
constexpr std::size_t variable_header_size = 144;
// Equals the main header plus the disk header, 112 + 32, so the channel headers follow directly.
constexpr std::int32_t first_variable_header = 144;

// Being noreturn lets callers carry on below a failed check without a return of their own, as
// ibt_type_size() does at its end.
[[noreturn]] void misuse(const std::string& what) {
    std::fprintf(stderr, "IbtWriter misuse: %s\n", what.c_str());
    std::abort();
}

// The type of the argument decides how many bytes are written, so changing a field's type changes
// the file. memcpy allows unaligned offsets and keeps the host's byte order. There is no bounds
// check here; callers see to that.
template <typename T>
void put(std::span<std::byte> bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The rest of the field is left untouched, so the buffer must start zeroed. Text that fills the
// field exactly is accepted and gets no closing zero.
void put_text(std::span<std::byte> bytes, std::size_t offset, std::size_t size,
              std::string_view text) {
    if (text.size() > size) {
        misuse("text longer than its " + std::to_string(size) + "-byte field: " + std::string(text));
    }
    std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// Integer channels take the value truncated; values beyond int64 clamp.
std::int64_t to_integer(double value) {
    // Casting NaN to an integer is undefined, so it is caught before the cast.
    if (std::isnan(value)) {
        return 0;
    }
    // The int64 maximum has no exact double and rounds up to 2^63, which no longer fits the
    // integer. Hence >= rather than >: 2^63 itself must not reach the cast.
    constexpr auto max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    return value >= max   ? std::numeric_limits<std::int64_t>::max()
           : value <= -max ? std::numeric_limits<std::int64_t>::min()
                          : static_cast<std::int64_t>(value);
}

// Emits bytes up to an optional cut-off, to make files that end early.
class CutStream {
public:
    CutStream(std::ostream& out, std::optional<std::uint64_t> limit) : out_(out), limit_(limit) {}

    void write(std::span<const std::byte> bytes) {
        std::size_t size = bytes.size();
        if (limit_) {
            // written_ does not pass the limit, so the subtraction cannot wrap. With a limit of
            // 100, the 144-byte head is cut to 100 bytes and later writes add nothing.
            size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *limit_ - written_));
        }
        out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        written_ += size;
    }

private:
    std::ostream& out_;
    std::optional<std::uint64_t> limit_;
    std::uint64_t written_ = 0;
};

// Bytes one value of the type takes in a row.
std::int32_t ibt_type_size(IbtType type) {
    // There is no default case, so a number cast to IbtType that matches no enumerator falls
    // through to the abort below.
    switch (type) {
        case IbtType::Char:
        case IbtType::Bool: return 1;
        case IbtType::Int:
        case IbtType::BitField:
        case IbtType::Float: return 4;
        case IbtType::Double: return 8;
    }
    misuse("unknown type " + std::to_string(static_cast<std::int32_t>(type)));
}

}  // namespace

IbtRow::IbtRow(std::span<std::byte> bytes, const std::vector<std::int32_t>& offsets,
               const std::vector<IbtChannel>& channels,
               const std::map<std::string, std::size_t, std::less<>>& index)
    : bytes_(bytes), offsets_(offsets), channels_(channels), index_(index) {}

// Elements of an array channel lie side by side: element 2 of a Float channel at offset 8 goes to
// byte 16. The value is converted to the channel's type, whatever the caller passed as a double.
void IbtRow::set(std::size_t channel, double value, std::int32_t element) {
    if (channel >= channels_.size()) {
        misuse("no channel " + std::to_string(channel));
    }
    const IbtChannel& spec = channels_[channel];
    if (element < 0 || element >= spec.count) {
        misuse("element " + std::to_string(element) + " outside channel " + spec.name);
    }
    const auto size = static_cast<std::size_t>(ibt_type_size(spec.type));
    const std::size_t at = static_cast<std::size_t>(offsets_[channel]) + size * static_cast<std::size_t>(element);
    if (at + size > bytes_.size()) {
        misuse("channel " + spec.name + " lies outside the row");
    }
    switch (spec.type) {
        case IbtType::Char:
        case IbtType::Bool: put(bytes_, at, static_cast<std::uint8_t>(to_integer(value))); break;
        case IbtType::Int:
        // Going through int64 keeps the low 32 bits, so a bit field can use its top bit:
        // 2147483648.0 sets bit 31 instead of overflowing the cast.
        case IbtType::BitField: put(bytes_, at, static_cast<std::int32_t>(to_integer(value))); break;
        case IbtType::Float: put(bytes_, at, static_cast<float>(value)); break;
        case IbtType::Double: put(bytes_, at, value); break;
    }
}

void IbtRow::set(std::string_view name, double value, std::int32_t element) {
    const auto found = index_.find(name);
    if (found == index_.end()) {
        misuse("no channel named " + std::string(name));
    }
    set(found->second, value, element);
}

// Bypasses the channel types, for contents that set() cannot express. Whichever call comes last
// wins where the bytes overlap.
void IbtRow::set_bytes(std::size_t offset, std::span<const std::byte> bytes) {
    if (offset + bytes.size() > bytes_.size()) {
        misuse("raw bytes outside the row");
    }
    std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
}

std::size_t IbtWriter::add_channel(IbtChannel channel) {
    const std::size_t index = channels_.size();
    // Must come before the move below, which empties the name. A later channel with the same name
    // can still be filled through the index returned here.
    index_.try_emplace(channel.name, index);  // the first of equal names wins, as readers look up
    channels_.push_back(std::move(channel));
    return index;
}

void IbtWriter::set_session_info(std::string yaml) {
    session_info_ = std::move(yaml);
}

void IbtWriter::set_disk_header(IbtDiskHeader disk) {
    disk_ = disk;
}

// Replaces numbers in the header but does not move data: a false row offset, for instance, leaves
// the rows where they were. The exception is truncate_to, which cuts the output itself.
void IbtWriter::set_overrides(IbtHeaderOverrides overrides) {
    overrides_ = overrides;
}

// Channels are packed in order without alignment: Double, Bool, Int gives 0, 8, 9. A channel with
// its own offset may overlap others; `next` keeps the furthest end so far, so later channels land
// behind everything placed before them.
std::vector<std::int32_t> IbtWriter::offsets() const {
    std::vector<std::int32_t> result;
    std::int32_t next = 0;
    for (const IbtChannel& channel : channels_) {
        const std::int32_t offset = channel.offset.value_or(next);
        result.push_back(offset);
        next = std::max(next, offset + ibt_type_size(channel.type) * channel.count);
    }
    return result;
}

// Takes the furthest end rather than the last channel's, since an explicit offset can put the last
// channel in front of others. Without channels the length is 0.
std::int32_t IbtWriter::row_length() const {
    const auto all = offsets();
    std::int32_t length = 0;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        length = std::max(length, all[i] + ibt_type_size(channels_[i].type) * channels_[i].count);
    }
    return length;
}

void IbtWriter::write(std::ostream& out, std::size_t rows, const IbtRowFill& fill) const {
    const auto value_offsets = offsets();
    const std::int32_t length = row_length();
    const auto variable_count = static_cast<std::int32_t>(channels_.size());
    // With 15 channels the session text starts at 144 + 15 * 144 = 2304; 200 bytes of text would
    // put the first row at 2504.
    const std::int32_t session_info_offset =
        first_variable_header + variable_count * static_cast<std::int32_t>(variable_header_size);
    const auto session_info_length = static_cast<std::int32_t>(session_info_.size());
    const std::int32_t rows_offset = session_info_offset + session_info_length;
    const auto& o = overrides_;

    // Starts zeroed, so the bytes between the fields written below are zero in the file.
    std::array<std::byte, main_header_size + disk_header_size> head{};
    put(head, 0, o.version.value_or(2));
    put(head, 4, o.status.value_or(1));
    put(head, 8, o.tick_rate.value_or(60));
    put(head, 12, o.session_info_update.value_or(0));
    put(head, 16, o.session_info_length.value_or(session_info_length));
    put(head, 20, o.session_info_offset.value_or(session_info_offset));
    put(head, 24, o.variable_count.value_or(variable_count));
    put(head, 28, o.variable_header_offset.value_or(first_variable_header));
    put(head, 32, o.buffer_count.value_or(1));
    put(head, 36, o.row_length.value_or(length));
    put(head, 48, o.tick_count.value_or(0));
    put(head, 52, o.first_row_offset.value_or(rows_offset));
    // Disk header fields start at 112, right behind the main header. Their widths come from the
    // member types of IbtDiskHeader, which therefore have to match these offsets.
    put(head, 112, disk_.start_date);
    put(head, 120, disk_.start_time);
    put(head, 128, disk_.end_time);
    put(head, 136, disk_.lap_count);
    put(head, 140, o.record_count.value_or(static_cast<std::int32_t>(rows)));

    CutStream stream(out, o.truncate_to);
    stream.write(head);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const IbtChannel& channel = channels_[i];
        std::array<std::byte, variable_header_size> header{};
        put(header, 0, static_cast<std::int32_t>(channel.type));
        put(header, 4, value_offsets[i]);
        put(header, 8, channel.count);
        put(header, 12, static_cast<std::uint8_t>(channel.count_as_time ? 1 : 0));
        // The three text fields take 32, 64 and 32 bytes and end exactly at 144, the size of a
        // channel header.
        put_text(header, 16, 32, channel.name);
        put_text(header, 48, 64, channel.description);
        put_text(header, 112, 32, channel.unit);
        stream.write(header);
    }
    // Written without a closing zero, so its size equals the length used for the row offset.
    stream.write(std::as_bytes(std::span(session_info_)));
    std::vector<std::byte> row(static_cast<std::size_t>(length));
    for (std::size_t r = 0; r < rows; ++r) {
        // The buffer is reused for all rows; without clearing, a channel the callback skips would
        // repeat the previous row's value.
        std::fill(row.begin(), row.end(), std::byte{0});
        IbtRow values(row, value_offsets, channels_, index_);
        fill(r, values);
        stream.write(row);
    }
}

std::vector<std::byte> IbtWriter::bytes(std::size_t rows, const IbtRowFill& fill) const {
    std::ostringstream out;
    write(out, rows, fill);
    const std::string text = std::move(out).str();
    const auto view = std::as_bytes(std::span(text));
    return {view.begin(), view.end()};
}

std::expected<void, std::string> IbtWriter::write_file(const std::filesystem::path& path,
                                                       std::size_t rows,
                                                       const IbtRowFill& fill) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return std::unexpected("cannot create " + path.string());
    }
    write(out, rows, fill);
    // Buffered data may reach the disk only on closing, so the stream is checked after close() to
    // catch a late failure such as a full disk.
    out.close();
    if (!out) {
        return std::unexpected("cannot write " + path.string());
    }
    return {};
}

std::expected<void, std::string> write_bytes(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If opening failed, the stream is already in a failed state and this writes nothing; the
    // check after close() reports both cases with one message.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        return std::unexpected("cannot write " + path.string());
    }
    return {};
}

IbtWriter lap_recording_writer(std::string session_info, const std::vector<std::string_view>& without) {
    static const std::pair<const char*, IbtType> channels[] = {
        {"SessionTime", IbtType::Double},
        {"SessionNum", IbtType::Int},
        {"Lap", IbtType::Int},
        {"LapDistPct", IbtType::Float},
        {"OnPitRoad", IbtType::Bool},
        {"FuelLevel", IbtType::Float},
        {"PlayerCarMyIncidentCount", IbtType::Int},
        {"PlayerTrackSurface", IbtType::Int},
        {"LapLastLapTime", IbtType::Float},
        {"LapCurrentLapTime", IbtType::Float},
        {"SessionState", IbtType::Int},
        {"SessionFlags", IbtType::BitField},
        {"LapCompleted", IbtType::Int},
        {"PlayerCarPosition", IbtType::Int},
        {"PlayerCarClassPosition", IbtType::Int},
    };
    IbtWriter w;
    for (const auto& [name, type] : channels) {
        // `without` drops channels by name, to imitate recordings that lack them. set_lap_record()
        // copes with the gaps.
        if (std::find(without.begin(), without.end(), name) == without.end()) w.add_channel({name, type});
    }
    w.set_session_info(std::move(session_info));
    return w;
}

// Lap times are either one fixed length or the plan's own list. The list needs an entry for each
// lap, as at() throws when it runs out.
std::vector<LapRecord> driven_laps(const DrivePlan& plan) {
    const bool own_times = !plan.each_lap_seconds.empty();
    const auto lap_time = [&](std::size_t k) { return own_times ? plan.each_lap_seconds.at(k) : plan.lap_seconds; };
    std::vector<LapRecord> records;
    records.reserve(plan.laps * static_cast<std::size_t>(std::lround(lap_time(0) * plan.hz)));
    double published = 0.0;
    double lap_start = plan.start_time;  // with their own times laps start where the last one's rows ended
    for (std::size_t k = 0; k < plan.laps; ++k) {
        // Computed from k instead of added up, so rounding to whole rows does not build up: 90.004
        // s at 60 Hz gives 5400 rows, yet the second lap starts 90.004 s after the first.
        if (!own_times) lap_start = plan.start_time + static_cast<double>(k) * plan.lap_seconds;
        const auto per_lap = static_cast<std::size_t>(std::lround(lap_time(k) * plan.hz));
        for (std::size_t j = 0; j < per_lap; ++j) {
            const double into_lap = static_cast<double>(j) / plan.hz;
            // The previous lap's time appears only after the delay, as the old value stays until
            // then. With 2 s at 60 Hz, rows 0 to 119 of a lap still show it; throughout the first
            // lap it is 0.
            if (k > 0 && into_lap >= plan.publish_delay_s) {
                // Fixed-length laps publish 2 ms more each time (90.000, 90.002, 90.004), so
                // neighbouring laps differ in value although their rows are equally many.
                published = own_times ? lap_time(k - 1) : plan.lap_seconds + 0.002 * static_cast<double>(k - 1);
            }
            LapRecord r;
            r.session_time = lap_start + into_lap;
            r.session_num = plan.session_num;
            r.lap = plan.first_lap + static_cast<std::int32_t>(k);
            // Divides by the row count, so the fraction stays below 1: the last of 5400 rows has
            // 5399/5400.
            r.lap_dist_pct = static_cast<double>(j) / static_cast<double>(per_lap);
            // Counting whole laps plus the fraction makes the fuel fall evenly, without a jump at
            // the line.
            r.fuel_level = plan.fuel_start - plan.fuel_per_lap * (static_cast<double>(k) + r.lap_dist_pct);
            r.last_lap_time = published;
            r.current_lap_time = into_lap;
            r.lap_completed = r.lap - 1;
            records.push_back(r);
        }
        lap_start += static_cast<double>(per_lap) / plan.hz;
    }
    return records;
}

std::expected<void, std::string> write_lap_recording(const IbtWriter& writer, const std::filesystem::path& path,
                                                     const std::vector<LapRecord>& records) {
    return writer.write_file(path, records.size(),
                             [&](std::size_t i, IbtRow& row) { set_lap_record(row, records[i]); });
}

// Goes through has() because set() aborts on an unknown name; a writer made with fewer channels
// can thus take the same records.
void set_lap_record(IbtRow& row, const LapRecord& r) {
    const auto set = [&](std::string_view name, double value) {
        if (row.has(name)) row.set(name, value);
    };
    set("SessionTime", r.session_time);
    set("SessionNum", r.session_num);
    set("Lap", r.lap);
    set("LapDistPct", r.lap_dist_pct);
    set("OnPitRoad", r.on_pit_road ? 1.0 : 0.0);
    set("FuelLevel", r.fuel_level);
    set("PlayerCarMyIncidentCount", r.incidents);
    set("PlayerTrackSurface", r.track_surface);
    set("LapLastLapTime", r.last_lap_time);
    set("LapCurrentLapTime", r.current_lap_time);
    set("SessionState", r.session_state);
    set("SessionFlags", r.session_flags);
    set("LapCompleted", r.lap_completed);
    set("PlayerCarPosition", r.position);
    set("PlayerCarClassPosition", r.class_position);
}

}  // namespace zv::test
