/*
 * Turns an .ibt file into laps, session facts and a setup snapshot. parse_ibt_file() reads the
 * fixed headers, has check_layout() and record_count() bound the values that later steps divide,
 * seek or allocate by, and then loads the variable table and session text. One pass over the
 * records feeds the race observer and the lap splitter, with SampleChannels decoding the records
 * the splitter keeps. The race facts are put together last, as they need the observations of the
 * whole pass.
 */
#include "ibt/parser.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "ibt/buffered_file.hpp"
#include "ibt/internal/layout.hpp"
#include "ibt/internal/race_facts.hpp"
#include "core/session_text.hpp"
#include "core/try.hpp"
#include "files/processing_error.hpp"

namespace zv::ibt {

namespace {

using telemetry::IoError;

using core::log::logger;

files::ProcessingError open_failed(IoError error) {
    return files::OpenFailed{std::move(error)};
}

// Every layout message tells the user why the file is refused.
files::ProcessingError corrupt(std::string what) {
    return files::ParseFailed{std::move(what) + " \u2014 file may be corrupt"};
}

// Returns the reason for refusal, or nothing if the layout fits. Sums are done in 64 bits, because
// two 32-bit header values added together could overflow. Later code relies on the results: the
// record length and tick rate are used as divisors, and the data offset is subtracted from the
// file size.
std::optional<files::ProcessingError> check_layout(const IbtHeader& h, std::uint64_t size) {
    const auto s = static_cast<std::int64_t>(size);
    constexpr auto fixed = static_cast<std::int64_t>(kFixedHeadersEnd);
    constexpr auto var_bytes = static_cast<std::int64_t>(kVarHeaderBytes);
    if (h.tick_rate < 1 || h.tick_rate > kMaxTickRate) {
        return corrupt(fmt::format("tick_rate {} outside 1..={}", h.tick_rate, kMaxTickRate));
    }
    if (h.buf_len < 1 || h.buf_len > kMaxRecordBytes) {
        return corrupt(fmt::format("buf_len {} outside 1..={}", h.buf_len, kMaxRecordBytes));
    }
    // Bounds the count by what the file could hold, so a wild number cannot drive the loop in
    // read_var_table().
    if (h.num_vars < 0 || h.num_vars > s / var_bytes) {
        return corrupt(fmt::format("num_vars {} cannot fit the file", h.num_vars));
    }
    if (h.var_header_offset < fixed ||
        std::int64_t{h.var_header_offset} + std::int64_t{h.num_vars} * var_bytes > s) {
        return corrupt(fmt::format("variable headers at {} ({} vars) fall outside the file", h.var_header_offset,
                                   h.num_vars));
    }
    // A length of zero or less is let through here and refused by read_session_info_text() with
    // its own message.
    if (h.session_info_len >= 1 &&
        (h.session_info_offset < fixed ||
         std::int64_t{h.session_info_offset} + std::int64_t{h.session_info_len} > s)) {
        return corrupt(fmt::format("session info at {} ({} bytes) falls outside the file", h.session_info_offset,
                                   h.session_info_len));
    }
    // An offset equal to the file size is accepted: it describes a file with no records.
    if (h.buf_offset < fixed || std::int64_t{h.buf_offset} > s) {
        return corrupt(fmt::format("sample data offset {} falls outside the file", h.buf_offset));
    }
    return std::nullopt;
}

// The records to read: the declared count, but never more than the file holds.
std::expected<std::uint64_t, files::ProcessingError> record_count(const IbtHeader& h, const IbtDiskHeader& disk,
                                                              std::uint64_t size) {
    // Whole records only: a file of 10,900 bytes with data from 500 and records of 1000 bytes
    // holds 10, and the last 400 bytes are ignored. check_layout() must have passed, or the
    // subtraction could wrap and the division could be by zero.
    const std::uint64_t complete = (size - static_cast<std::uint64_t>(h.buf_offset)) /
                                   static_cast<std::uint64_t>(h.buf_len);
    const std::int32_t declared = disk.session_record_count;
    std::uint64_t count = 0;
    // A declared count below 1 is treated as not filled in, and the file size decides.
    if (declared < 1) {
        count = complete;
        if (complete >= 1) {
            core::log::event(logger<"ibt::parser">(), core::log::Level::info,
                             fmt::format("IBT header declares {} records; deriving {} from the file size", declared,
                                         complete));
        }
    } else if (complete < static_cast<std::uint64_t>(declared)) {
        count = complete;
        core::log::event(logger<"ibt::parser">(), core::log::Level::warn,
                         fmt::format("IBT file is truncated: header declares {} records, file holds {} complete "
                                     "ones; importing those",
                                     declared, complete));
    } else {
        count = static_cast<std::uint64_t>(declared);
    }
    // Tested on the chosen count, so a header that declares too many is refused only if the file
    // really holds them.
    if (count > static_cast<std::uint64_t>(kMaxRecords)) {
        return std::unexpected(corrupt(
            fmt::format("{} sample records exceeds the safety ceiling of {}", count, kMaxRecords)));
    }
    return count;
}

// The variable headers lie one after another, so a single seek is enough and each read leaves the
// file at the next one.
std::expected<IbtVarTable, files::ProcessingError> read_var_table(BufferedFile& file, const IbtHeader& h) {
    IbtVarTable table;
    if (auto at = file.seek(static_cast<std::uint64_t>(h.var_header_offset)); !at) {
        return std::unexpected(open_failed(at.error()));
    }
    std::array<std::byte, kVarHeaderBytes> bytes{};
    for (std::int32_t i = 0; i < h.num_vars; ++i) {
        if (auto read = file.read_exact(bytes); !read) return std::unexpected(open_failed(read.error()));
        const std::span<const std::byte> b(bytes);
        IbtVar var;
        // Type, offset and count are copied as stored, with no check here. Bytes 12 to 15 are not
        // read; the three text fields follow from byte 16.
        std::memcpy(&var.type, b.data(), 4);
        std::memcpy(&var.offset, b.data() + 4, 4);
        std::memcpy(&var.count, b.data() + 8, 4);
        var.name = core::decode_session_text(b.subspan(16, 32));
        var.description = core::decode_session_text(b.subspan(48, 64));
        var.unit = core::decode_session_text(b.subspan(112, 32));
        table.insert(std::move(var));
    }
    return table;
}

// The two length tests come before the allocation: the first keeps a negative number from becoming
// a huge size, the second caps the memory. The offset was checked by check_layout() for the very
// lengths that pass the first test.
std::expected<std::string, files::ProcessingError> read_session_info_text(BufferedFile& file, std::int32_t length,
                                                                      std::int32_t offset) {
    if (length <= 0) return std::unexpected(corrupt("session_info_len is zero or negative"));
    if (length > kMaxSessionInfoBytes) {
        return std::unexpected(corrupt(fmt::format("session_info_len ({} bytes) exceeds maximum ({} bytes)", length,
                                                   kMaxSessionInfoBytes)));
    }
    if (auto at = file.seek(static_cast<std::uint64_t>(offset)); !at) return std::unexpected(open_failed(at.error()));
    std::vector<std::byte> bytes(static_cast<std::size_t>(length));
    if (auto read = file.read_exact(bytes); !read) return std::unexpected(open_failed(read.error()));
    return core::decode_session_text(bytes);
}

}  // namespace

// The lookups by name happen once, here, so that read() does no string search per record.
SampleChannels::SampleChannels(const IbtVarTable& vars)
    : lat_(IbtField::of(vars.find("Lat"))),
      lon_(IbtField::of(vars.find("Lon"))),
      session_time_(IbtField::of(vars.find("SessionTime"))),
      brake_(IbtField::of(vars.find("Brake"))),
      throttle_(IbtField::of(vars.find("Throttle"))),
      clutch_(IbtField::of(vars.find("Clutch"))),
      steering_(IbtField::of(vars.find("SteeringWheelAngle"))),
      gear_(IbtField::of(vars.find("Gear"))),
      speed_(IbtField::of(vars.find("Speed"))),
      lap_dist_pct_(IbtField::of(vars.find("LapDistPct"))),
      lat_accel_(IbtField::of(vars.find("LatAccel"))),
      long_accel_(IbtField::of(vars.find("LongAccel"))),
      vert_accel_(IbtField::of(vars.find("VertAccel"))),
      yaw_(IbtField::of(vars.find("Yaw"))),
      yaw_rate_(IbtField::of(vars.find("YawRate"))),
      pitch_(IbtField::of(vars.find("Pitch"))),
      roll_(IbtField::of(vars.find("Roll"))),
      rpm_(IbtField::of(vars.find("RPM"))),
      drs_(IbtField::of(vars.find("DRS_Status"))),
      lap_(IbtField::of(vars.find("Lap"))),
      lap_current_lap_time_(IbtField::of(vars.find("LapCurrentLapTime"))),
      lap_last_lap_time_(IbtField::of(vars.find("LapLastLapTime"))),
      abs_active_(IbtField::of(vars.find("BrakeABSactive"))),
      lap_is_valid_(IbtField::of(vars.find("LapIsValid"))),
      on_pit_road_(IbtField::of(vars.find("OnPitRoad"))),
      is_on_track_(IbtField::of(vars.find("IsOnTrack"))) {}

// Each missing channel falls back on its own, so a file with few channels still gives full
// samples. SessionTime and LapDistPct are the exceptions, as parse_ibt_file() refuses files with
// records but without them.
telemetry::LapSample SampleChannels::read(const IbtRow& row) const {
    telemetry::LapSample s;
    // Latitude and longitude are read as doubles and narrowed to float. Without a reading they
    // keep the sample's own default, so that a missing position is not written as 0.0.
    if (const auto lat = row.read_f64(lat_)) s.latitude = core::json_detail::to_f32(*lat);
    if (const auto lon = row.read_f64(lon_)) s.longitude = core::json_detail::to_f32(*lon);
    s.session_time = row.read_f64(session_time_).value_or(0.0);
    s.brake = row.read_f32(brake_).value_or(0.0F);
    s.throttle = row.read_f32(throttle_).value_or(0.0F);
    s.clutch = row.read_f32(clutch_).value_or(0.0F);
    s.steering_angle = row.read_f32(steering_).value_or(0.0F);
    s.gear = row.read_i32(gear_).value_or(0);
    s.speed = row.read_f32(speed_).value_or(0.0F);
    s.lap_dist_pct = row.read_f32(lap_dist_pct_).value_or(0.0F);
    s.lat_accel = row.read_f32(lat_accel_).value_or(0.0F);
    s.long_accel = row.read_f32(long_accel_).value_or(0.0F);
    s.vert_accel = row.read_f32(vert_accel_).value_or(0.0F);
    s.yaw = row.read_f32(yaw_).value_or(0.0F);
    s.yaw_rate = row.read_f32(yaw_rate_).value_or(0.0F);
    s.pitch = row.read_f32(pitch_).value_or(0.0F);
    s.roll = row.read_f32(roll_).value_or(0.0F);
    s.rpm = row.read_f32(rpm_).value_or(0.0F);
    s.drs_status = row.read_i32(drs_).value_or(0);
    s.lap = row.read_i32(lap_).value_or(0);
    s.lap_current_lap_time = row.read_f32(lap_current_lap_time_).value_or(0.0F);
    s.lap_last_lap_time = row.read_f32(lap_last_lap_time_).value_or(0.0F);
    s.abs_active = row.read_bool(abs_active_).value_or(false);
    // This flag and on_track default to true: a file that lacks the channel must not have all its
    // samples marked invalid or off track.
    s.lap_valid = row.read_bool(lap_is_valid_).value_or(true);
    s.on_pit_road = row.read_bool(on_pit_road_).value_or(false);
    s.on_track = row.read_bool(is_on_track_).value_or(true);
    return s;
}

std::expected<ParsedIbtFile, files::ProcessingError> parse_ibt_file(const std::filesystem::path& path,
                                                                std::string_view source_digest) {
    auto opened = BufferedFile::open(path);
    if (!opened) return std::unexpected(open_failed(opened.error()));
    BufferedFile& file = *opened;

    const auto size = file.size();
    if (!size) return std::unexpected(open_failed(size.error()));
    std::array<std::byte, kMainHeaderBytes> main_bytes{};
    std::array<std::byte, kDiskHeaderBytes> disk_bytes{};
    if (auto read = file.read_exact(main_bytes); !read) return std::unexpected(open_failed(read.error()));
    if (auto at = file.seek(kMainHeaderBytes); !at) return std::unexpected(open_failed(at.error()));
    if (auto read = file.read_exact(disk_bytes); !read) return std::unexpected(open_failed(read.error()));
    const IbtHeader header = decode_main_header(main_bytes);
    const IbtDiskHeader disk = decode_disk_header(disk_bytes);

    // Has to come before any use of the header values; the seeks, divisions and buffer sizes below
    // depend on it.
    if (auto refused = check_layout(header, *size)) return std::unexpected(std::move(*refused));
    const auto count = ZV_TRY(record_count(header, disk, *size));

    auto vars = ZV_TRY(read_var_table(file, header));
    auto session_info = ZV_TRY(read_session_info_text(file, header.session_info_len, header.session_info_offset));
    core::log::event(logger<"ibt::parser">(), core::log::Level::info,
                     fmt::format("IBT file: {} records, {} vars, tick_rate={}", count, vars.size(),
                                 header.tick_rate));

    SessionInfoFacts info = read_session_info_facts(session_info);
    ParsedIbtFile parsed;
    // The number of session types is read here, before the list is moved into the result below.
    parsed.setup_snapshot = build_setup_snapshot(session_info, info.session_types.size() >= 2);
    parsed.session_facts = std::move(info.facts);
    parsed.session_types = std::move(info.session_types);
    for (std::size_t i = 0; i < info.sector_starts.size(); ++i) {
        parsed.sectors.push_back(SectorStart{static_cast<std::uint32_t>(i), info.sector_starts[i]});
    }
    parsed.tick_rate = header.tick_rate;
    parsed.session_start_date = disk.session_start_date;
    parsed.min_lap_ms = estimate_min_lap_ms(session_info);
    // Last use of the session text, which is dropped right after; anything else that needs it must
    // go above.
    core::Json race_base = scan_race_facts_base(session_info);
    session_info = std::string();  // 4 MiB at most, but no longer needed

    // A file without records still gives its session facts and setup, so it returns before the
    // channel check and is not refused for a missing channel. Its race facts are not filled in.
    if (count == 0) return parsed;
    // Only these two are required. A missing Lap channel is tolerated, because the splitter can
    // count line crossings instead.
    for (const char* required : {"SessionTime", "LapDistPct"}) {
        if (vars.find(required) == nullptr) {
            return std::unexpected(files::to_processing_error(telemetry::RequiredChannelMissing{required}));
        }
    }

    const SampleChannels channels(vars);
    LapSplitter splitter(vars, parsed.tick_rate, parsed.min_lap_ms);
    RaceFactsObserver race(vars, parsed.tick_rate);
    const IbtField lap = IbtField::of(vars.find("Lap"));
    const IbtField session_time = IbtField::of(vars.find("SessionTime"));
    const IbtField session_num = IbtField::of(vars.find("SessionNum"));
    std::unordered_set<std::int32_t> seen_sessions;
    // A session number already in the set: the records of one session come
    // in runs, so most records need no lookup.
    std::optional<std::int32_t> last_seen_session;
    // Holds a record only when it does not lie whole in the file's buffer.
    std::vector<std::byte> scratch(static_cast<std::size_t>(header.buf_len));
    if (auto at = file.seek(static_cast<std::uint64_t>(header.buf_offset)); !at) {
        return std::unexpected(open_failed(at.error()));
    }
    // The index counts every record in the file, including those skipped below, so stored record
    // positions match the file and not the list of kept samples.
    for (std::uint64_t i = 0; i < count; ++i) {
        // Records follow each other, so the file stays at the next one.
        const auto record = file.read_view(scratch);
        if (!record) return std::unexpected(open_failed(record.error()));
        const IbtRow row(*record, vars);
        // Comes before the filter below, so the race observer also sees records with a negative
        // lap number.
        race.update_race_observation(row);
        // Such a record must not reach the splitter: track_segment() would switch off chronology
        // for the whole file because of it.
        if (const auto lap_number = row.read_i32(lap); lap_number && *lap_number < 0) continue;

        const double time = row.read_f64(session_time).value_or(0.0);
        const std::int32_t num = row.read_i32(session_num).value_or(0);
        // A record with a non-finite time is not taken as a session's start and does not update
        // last_seen_session, so the next record with a usable time can still become the start.
        if (std::isfinite(time) && num != last_seen_session) {
            // The insert succeeds only for a number not seen before: sessions 0, 1, 0 give two
            // starts, and the return to 0 adds none.
            if (seen_sessions.insert(num).second) parsed.sub_session_starts.push_back(SubSessionStart{time, num, i});
            last_seen_session = num;
        }
        // observe() may close the previous lap, so it has to run before the sample is added.
        // Decoding is done only for records that belong to a lap.
        if (splitter.observe(row, i)) splitter.add_sample(channels.read(row));
    }
    parsed.laps = std::move(splitter).finish(source_digest);

    // Stays empty if no record had a finite time, so the race facts are built without a first
    // session.
    std::optional<std::int32_t> first_session;
    if (!parsed.sub_session_starts.empty()) first_session = parsed.sub_session_starts.front().session_num;
    parsed.session_facts.race_facts =
        build_race_facts_document(std::move(race_base), race.observations(), first_session, parsed.session_types);
    return parsed;
}

// Goes straight past the main header and makes no layout check, so a file that parse_ibt_file()
// would refuse for its layout can still give a count.
std::optional<std::uint32_t> read_ibt_session_lap_count(const std::filesystem::path& path) {
    auto file = BufferedFile::open(path);
    if (!file || !file->seek(kMainHeaderBytes)) return std::nullopt;
    std::array<std::byte, kDiskHeaderBytes> bytes{};
    if (!file->read_exact(bytes)) return std::nullopt;
    return static_cast<std::uint32_t>(decode_disk_header(bytes).session_lap_count);
}

}  // namespace zv::ibt
