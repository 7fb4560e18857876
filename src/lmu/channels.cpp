/*
 * Reads the channel tables of a session file and builds one telemetry sample for each tick of GPS
 * Time. That clock is read first, because its length is what the continuous channels are stretched
 * or thinned to. Laps, gears and flags stay as timed events and are looked up for each tick at the
 * end. A failed required channel ends the load with its error, while a failed optional one is left
 * out. The larger reads are shared among a few threads, and their outcomes are judged afterwards
 * in a fixed order.
 */
#include "lmu/internal/channels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "lmu/internal/derived_channels.hpp"
#include "lmu/internal/metadata.hpp"
#include "lmu/internal/table_rows.hpp"

namespace zv::lmu {

namespace {

using core::log::logger;

using engine::ValueKind;

// The success value for row callbacks, which return an expected that holds nothing.
std::expected<void, LmuParseError> ok() { return {}; }

// Percent to 0..1; NaN stays NaN.
float unit_share(double percent) {
    const float f = static_cast<float>(percent / 100.0);
    // Both comparisons are false for NaN, so it falls through unchanged; 150 percent ends as 1.
    return f < 0.0F ? 0.0F : (f > 1.0F ? 1.0F : f);
}

// An input of 100 percent comes to about 3.1416 rad, and -50 to about -1.5708.
constexpr float kSteeringPerPercent = 0.031415928F;  // π/100 rad

// Reads a table of timed events in time order. `convert` takes the value from column 1; column 0
// is the timestamp. One bad row fails the whole read, so a caller gets all the events or an error.
template <class T, class Convert>
std::expected<std::vector<Event<T>>, LmuParseError> read_events(engine::Connection& connection,
                                                                std::string_view channel, ValueKind kind,
                                                                Convert convert) {
    std::vector<Event<T>> rows;
    auto read = read_rows(
        connection, channel, fmt::format("SELECT ts, value FROM {} ORDER BY ts", channel_table(channel)),
        {ValueKind::real, kind},
        [&](const engine::Chunk& chunk, std::size_t i, std::size_t) -> std::expected<void, LmuParseError> {
            // A null timestamp stays NaN and is refused by the finite check below, since an event
            // without a time cannot be placed.
            std::expected<double, std::string> ts = std::nan("");
            if (!chunk.is_null(0, i)) ts = chunk.real(0, i);
            if (!ts) return std::unexpected(engine_failure(channel, ts.error()));
            if (!std::isfinite(*ts)) {
                return std::unexpected(InvalidData{fmt::format("{}: an event has no timestamp", channel)});
            }
            // A null value keeps the type's default, 0 or false, and the event still counts.
            T value{};
            if (!chunk.is_null(1, i)) {
                auto v = convert(chunk, i);
                if (!v) return std::unexpected(engine_failure(channel, v.error()));
                value = *v;
            }
            rows.push_back({*ts, value});
            return ok();
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return rows;
}

// Fills one field of every sample from an aligned channel.
template <class Set>
void fill(std::vector<telemetry::LapSample>& samples, std::span<const double> aligned, Set set) {
    // `aligned` must hold at least one value for each sample; nothing here checks the index.
    for (std::size_t i = 0; i < samples.size(); ++i) set(samples[i], aligned[i]);
}

// The setters convert from the file's units while storing: a Ground Speed of 180 becomes 50 after
// the division by 3.6. They capture nothing, so a plain function pointer can hold them.
struct RequiredChannel {
    std::string_view name;
    void (*set)(telemetry::LapSample&, double);  // null: kept whole for the track length
};

// In the order they are read; "Lap Dist" is kept, the others go straight into the samples.
constexpr RequiredChannel kRequiredChannels[] = {
    {"Brake Pos", [](telemetry::LapSample& s, double v) { s.brake = unit_share(v); }},
    {"Throttle Pos", [](telemetry::LapSample& s, double v) { s.throttle = unit_share(v); }},
    {"Ground Speed", [](telemetry::LapSample& s, double v) { s.speed = static_cast<float>(v / 3.6); }},
    {"Lap Dist", nullptr},
    {"G Force Lat", [](telemetry::LapSample& s, double v) { s.lat_accel = static_cast<float>(v * kGravity); }},
    {"G Force Long", [](telemetry::LapSample& s, double v) { s.long_accel = static_cast<float>(v * kGravity); }},
    {"G Force Vert", [](telemetry::LapSample& s, double v) { s.vert_accel = static_cast<float>(v * kGravity); }},
    {"Engine RPM", [](telemetry::LapSample& s, double v) { s.rpm = static_cast<float>(v); }},
    {"Steering Pos",
     [](telemetry::LapSample& s, double v) { s.steering_angle = static_cast<float>(v) * kSteeringPerPercent; }},
    {"Fuel Level", [](telemetry::LapSample& s, double v) { s.fuel_level = static_cast<float>(v); }},
};

// The values of a channel in row order, at most `limit` of them when given.
// Room for `expected_rows` is made at once: a channel on every tick of the
// clock would otherwise grow by doubling, copying and faulting in its pages
// some twenty times.
std::expected<std::vector<double>, LmuParseError> read_values(engine::Connection& connection,
                                                              std::string_view channel,
                                                              std::optional<std::size_t> limit,
                                                              std::size_t expected_rows = 0) {
    std::vector<double> values;
    values.reserve(limit ? std::min(*limit, expected_rows) : expected_rows);
    // The statement names no order. A value's position stands for its time, so the result relies
    // on rows arriving in the order they are stored.
    std::string sql = fmt::format("SELECT value FROM {}", channel_table(channel));
    if (limit) sql += fmt::format(" LIMIT {}", *limit);
    auto read = read_rows(connection, channel, sql, {ValueKind::real},
                          [&](const engine::Chunk& chunk, std::size_t i, std::size_t) -> std::expected<void, LmuParseError> {
                              if (chunk.is_null(0, i)) {
                                  // A null is kept as 0, not dropped, because a missing row would
                                  // shift the position of each value after it.
                                  values.push_back(0.0);
                                  return ok();
                              }
                              auto v = chunk.real(0, i);
                              if (!v) return std::unexpected(engine_failure(channel, v.error()));
                              values.push_back(*v);
                              return ok();
                          });
    if (!read) return std::unexpected(std::move(read.error()));
    return values;
}

}  // namespace

// An empty table gives an empty vector here, while the aligned reader refuses it.
std::expected<std::vector<double>, LmuParseError> read_lmu_value_channel(engine::Connection& connection,
                                                                         std::string_view channel) {
    return read_values(connection, channel, std::nullopt);
}

namespace {

// A channel to be brought onto the clock of `ticks` needs at least one row.
std::expected<std::vector<double>, LmuParseError> read_rows_to_align(engine::Connection& connection,
                                                                     std::string_view channel, std::size_t ticks) {
    // `ticks` only sizes the buffer; the rows come back at the channel's own rate.
    auto rows = read_values(connection, channel, std::nullopt, ticks);
    if (rows && rows->empty()) return std::unexpected(InvalidData{fmt::format("Channel '{}' is empty", channel)});
    return rows;
}

// The first value a channel has on the clock, without reading the whole
// table when its first two rows settle it: the interpolation at the first
// tick gives the first row unless a row is not finite or the first is -0.
std::optional<double> first_aligned_value(engine::Connection& connection, std::string_view channel,
                                          std::size_t ticks) {
    auto head = read_values(connection, channel, 2);
    if (!head || head->empty()) return std::nullopt;
    const double first = head->front();
    // Tick 0 lies at position 0, where the interpolation is first + (second - first) * 0. An
    // infinite or NaN row makes that NaN, and a first value of -0 can come out as +0, so those
    // cases need the full read. A single row has no neighbour and is used as it is.
    const bool settled = head->size() == 1 || (std::isfinite(first) && std::isfinite((*head)[1]) &&
                                               !(first == 0.0 && std::signbit(first)));
    if (settled) return first;
    auto aligned = read_aligned_lmu_channel(connection, channel, ticks);
    if (!aligned) return std::nullopt;
    // The aligned vector has an entry for each tick, and an empty clock is refused before this is
    // called, so there is a first one.
    return aligned->front();
}

// Channels read at once on up to kChannelReaders threads, each with a
// connection of its own: the calling thread with `connection`, the others
// with further connections to the same database. Outcomes in the order of
// `names`; an exception from a read is rethrown here, the first in that order.
constexpr std::size_t kChannelReaders = 4;
using ChannelRead = std::expected<std::vector<double>, LmuParseError>;

std::vector<ChannelRead> read_channels_at_once(
    engine::Connection& connection, std::span<const std::string_view> names,
    const std::function<ChannelRead(engine::Connection&, std::string_view)>& read) {
    // Both vectors have their full size before a thread starts and do not grow while threads run.
    // Each thread writes only the slots whose index it has claimed, so no lock is needed.
    std::vector<std::optional<ChannelRead>> outcomes(names.size());
    std::vector<std::exception_ptr> thrown(names.size());
    std::atomic<std::size_t> next = 0;
    const auto work = [&](engine::Connection& own) {
        // The atomic increment gives each index to exactly one thread. A slow channel holds up its
        // own reader while the others take what is left.
        for (std::size_t i = next++; i < names.size(); i = next++) {
            try {
                outcomes[i].emplace(read(own, names[i]));
            } catch (...) {
                // An exception that left a thread's function would end the program, so it is kept
                // by index for the calling thread to rethrow.
                thrown[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> readers;
    {
        // Joined before the connections they use are dropped.
        std::vector<engine::Connection> others;
        // Declared after `others` and so destroyed before it, also when the block is left by an
        // exception. A thread that is still joinable when destroyed would end the program.
        struct Join {
            std::vector<std::thread>& threads;
            ~Join() {
                for (std::thread& t : threads) t.join();
            }
        } join{readers};
        // The calling thread is one of the readers, so the loop starts at 1: for 13 channels it
        // asks for 3 further connections. They are all in place before the first thread takes a
        // reference to one.
        const std::size_t wanted = std::min(kChannelReaders, names.size());
        others.reserve(wanted);
        for (std::size_t n = 1; n < wanted; ++n) {
            auto other = connection.another();
            // Fewer readers when no further connection can be had.
            if (!other) break;
            others.push_back(std::move(*other));
        }
        readers.reserve(others.size());
        for (engine::Connection& other : others) {
            try {
                readers.emplace_back([&work, &other] { work(other); });
            } catch (const std::system_error&) {
                break;  // the threads that started and this one read the rest
            }
        }
        // The calling thread goes on until no index is left, so the work gets done even when no
        // other reader could be started.
        work(connection);
    }
    std::vector<ChannelRead> out;
    out.reserve(names.size());
    // The threads are joined by now, so each slot holds an outcome or an exception. Testing for
    // the exception first is what makes the dereference below valid.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (thrown[i]) std::rethrow_exception(thrown[i]);
        out.push_back(std::move(*outcomes[i]));
    }
    return out;
}

}  // namespace

std::expected<std::vector<double>, LmuParseError> read_aligned_lmu_channel(engine::Connection& connection,
                                                                           std::string_view channel,
                                                                           std::size_t ticks) {
    auto rows = read_rows_to_align(connection, channel, ticks);
    // A channel recorded on every tick is already aligned: kept, not copied.
    if (!rows || rows->size() == ticks) return rows;
    return align_to_master_clock(*rows, ticks);
}

std::expected<std::vector<IntEvent>, LmuParseError> read_lmu_int_events(engine::Connection& connection,
                                                                        std::string_view channel) {
    return read_events<std::int32_t>(connection, channel, ValueKind::int32,
                                     [](const engine::Chunk& c, std::size_t i) { return c.int32(1, i); });
}

std::expected<std::vector<FlagEvent>, LmuParseError> read_lmu_flag_events(engine::Connection& connection,
                                                                          std::string_view channel) {
    return read_events<bool>(connection, channel, ValueKind::flag,
                             [](const engine::Chunk& c, std::size_t i) -> std::expected<bool, std::string> {
                                 return c.flag(1, i);
                             });
}

std::expected<std::vector<LapTimeEvent>, LmuParseError> read_lmu_lap_time_events(engine::Connection& connection) {
    return read_events<double>(connection, "Lap Time", ValueKind::real,
                               [](const engine::Chunk& c, std::size_t i) { return c.real(1, i); });
}

// The clock is held to stricter rules than the other channels: a null is an error here, not a 0,
// because a made-up time would misplace a sample and the events looked up for it.
std::expected<std::vector<double>, LmuParseError> read_lmu_master_clock(engine::Connection& connection) {
    std::vector<double> ticks;
    auto read = read_rows(
        connection, "GPS Time", "SELECT value FROM \"GPS Time\"", {ValueKind::real},
        [&](const engine::Chunk& chunk, std::size_t i, std::size_t index) -> std::expected<void, LmuParseError> {
            std::optional<double> value;
            if (!chunk.is_null(0, i)) {
                auto v = chunk.real(0, i);
                if (!v) return std::unexpected(engine_failure("GPS Time", v.error()));
                value = *v;
            }
            if (!value || !std::isfinite(*value)) {
                return std::unexpected(InvalidData{fmt::format("GPS Time sample {} is missing or not a number", index)});
            }
            // Times must rise strictly, so a repeated one is refused as well as a step back: 10.01
            // after 10.01 fails.
            if (!ticks.empty() && !(*value > ticks.back())) {
                return std::unexpected(InvalidData{fmt::format("GPS Time goes backwards at sample {}", index)});
            }
            ticks.push_back(*value);
            return ok();
        });
    if (!read) return std::unexpected(std::move(read.error()));
    // Later code takes the first and last tick and divides by the number of ticks, so an empty
    // clock must not be returned.
    if (ticks.empty()) return std::unexpected(InvalidData{"No GPS Time data found"});
    return ticks;
}

// Spreads the rows evenly over the ticks by position and interpolates between neighbours. With 10
// rows and 100 ticks the step is 0.1: tick 25 lies at 2.5 and gets the midpoint of rows 2 and 3,
// while ticks 90 to 99 hold the last row. With more rows than ticks the step is above 1 and some
// rows are passed over; 200 rows on 100 ticks gives every second row.
std::vector<double> align_to_master_clock(std::span<const double> rows, std::size_t ticks) {
    const std::size_t n = rows.size();
    if (n == ticks) return {rows.begin(), rows.end()};
    std::vector<double> aligned(ticks, 0.0);
    // Has to come before n - 1 is taken, which would wrap around for zero rows.
    if (n == 0) return aligned;
    const double step = static_cast<double>(n) / static_cast<double>(ticks);
    const double last = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < ticks; ++i) {
        double p = static_cast<double>(i) * step;
        // Capped before the cast, which needs a value that fits the index type. At the last row
        // there is no right-hand neighbour, so its value is taken alone.
        if (std::isnan(p) || p > last) p = last;
        const auto k = static_cast<std::size_t>(p);
        aligned[i] = k < n - 1 ? rows[k] + (rows[k + 1] - rows[k]) * (p - static_cast<double>(k)) : rows[n - 1];
    }
    return aligned;
}

// Gives rows at their own rate a time, spaced evenly from the first tick to the last with both
// ends included: 11 rows over 1 second lie 0.1 seconds apart. With a single row, or a clock that
// spans no time, the step is 0 and each row gets the first tick.
std::vector<DistanceRow> lap_distance_trace(std::span<const double> metres, double first_tick, double last_tick) {
    const std::size_t n = metres.size();
    const double step =
        n > 1 && first_tick < last_tick ? (last_tick - first_tick) / static_cast<double>(n - 1) : 0.0;
    std::vector<DistanceRow> rows;
    rows.reserve(n);
    for (std::size_t k = 0; k < n; ++k) rows.push_back({first_tick + static_cast<double>(k) * step, metres[k]});
    return rows;
}

std::expected<LmuChannels, LmuParseError> load_lmu_channels(engine::Connection& connection) {
    // Checked before any channel is read, so a file without one of them fails early and the error
    // names it.
    for (std::string_view required : {"GPS Time", "Lap Dist"}) {
        auto exists = ZV_TRY(lmu_table_exists(connection, required));
        if (!exists) return std::unexpected(telemetry::RequiredChannelMissing{std::string(required)});
    }
    auto has_lap = ZV_TRY(lmu_table_exists(connection, "Lap"));
    auto has_lap_time = ZV_TRY(lmu_table_exists(connection, "Lap Time"));

    LmuChannels out;
    auto master = ZV_TRY(read_lmu_master_clock(connection));
    out.master_clock = std::move(master);
    const std::size_t ticks = out.master_clock.size();
    logger<"lmu::parser">()->debug("Master clock: {} samples from GPS Time (100Hz)", ticks);

    if (has_lap) {
        auto laps = ZV_TRY(read_lmu_int_events(connection, "Lap"));
        out.laps = std::move(laps);
    }
    // Without a "Lap" table the count is 0. Lap times are read only once this check has passed.
    if (auto checked = check_lmu_lap_channels(has_lap, has_lap_time, out.laps.size()); !checked) {
        return std::unexpected(from_telemetry_error(checked.error()));
    }
    auto lap_times = ZV_TRY(read_lmu_lap_time_events(connection));
    out.lap_times = std::move(lap_times);

    out.samples.resize(ticks);
    std::vector<double> lap_distance_native;
    std::vector<double> lap_distance;
    // Kept in the file's units for the derived yaw rate and fuel use.
    std::vector<double> ground_speed;
    std::vector<double> lateral_g;
    std::vector<double> fuel_level;
    // The required channels and the optional ones brought onto the clock are
    // read at once; the required ones are judged in their order as before.
    static constexpr std::string_view kOptionalAligned[] = {"Clutch Pos", "GPS Latitude", "GPS Longitude"};
    // The order ties outcomes to channels: the required ones come first, in table order, so the
    // loop below can count through them. The optional ones are looked up by name.
    std::vector<std::string_view> names;
    for (const RequiredChannel& channel : kRequiredChannels) names.push_back(channel.name);
    names.insert(names.end(), std::begin(kOptionalAligned), std::end(kOptionalAligned));
    std::vector<ChannelRead> reads =
        read_channels_at_once(connection, names, [ticks](engine::Connection& own, std::string_view name) {
            // "Lap Dist" is needed twice: natively for lap coverage, and on the clock for the track length.
            return name == "Lap Dist" ? read_rows_to_align(own, name, ticks)
                                      : read_aligned_lmu_channel(own, name, ticks);
        });
    std::size_t k = 0;
    for (const RequiredChannel& channel : kRequiredChannels) {
        ChannelRead& aligned = reads[k++];
        if (!aligned) return std::unexpected(std::move(aligned.error()));
        // The samples are filled before a channel is moved out whole, as the move takes its values
        // away. The reset afterwards frees the memory of those that are not kept.
        if (channel.set != nullptr) {
            fill(out.samples, *aligned, channel.set);
            if (channel.name == "Ground Speed") ground_speed = std::move(*aligned);
            if (channel.name == "G Force Lat") lateral_g = std::move(*aligned);
            if (channel.name == "Fuel Level") fuel_level = std::move(*aligned);
            *aligned = {};
            continue;
        }
        // Only "Lap Dist" gets here. It was read at its own rate, so both forms are made from one
        // read.
        lap_distance_native = std::move(*aligned);
        lap_distance = align_to_master_clock(lap_distance_native, ticks);
    }

    // Uses the aligned distance together with the clock, laps and lap times, so it has to wait for
    // all four. An implausible length is not an error yet; that is decided after the optional
    // channels.
    out.track = estimate_lmu_track_length(lap_distance, out.master_clock, out.laps, out.lap_times);
    if (out.track.plausible) {
        logger<"lmu::parser">()->debug("Track length: {:.0f}m (sim-confirmed: {})", out.track.length_m, out.track.sim_confirmed);
    }
    if (!out.track.sim_confirmed) {
        logger<"lmu::parser">()->warn(
            "No sim-confirmed lap in file — track length is unverified; every lap in this file will be stored "
            "invalid (fail closed)");
    }

    // Optional channels: any failure, a missing table included, means the channel is absent.
    const auto optional_aligned = [&](std::string_view name) -> std::optional<std::vector<double>> {
        // The search finds its name as long as callers ask only for those in kOptionalAligned. The
        // values are moved out, so each channel can be asked for once.
        const std::size_t at = static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        ChannelRead& aligned = reads[at];
        if (!aligned) return std::nullopt;
        return std::move(*aligned);
    };
    if (auto clutch = optional_aligned("Clutch Pos")) {
        fill(out.samples, *clutch, [](telemetry::LapSample& s, double v) { s.clutch = unit_share(v); });
    }
    // Latitude and longitude are kept in double precision for the yaw rate; the samples hold them
    // only as float.
    const auto latitude = optional_aligned("GPS Latitude");
    if (latitude) {
        fill(out.samples, *latitude, [](telemetry::LapSample& s, double v) { s.latitude = static_cast<float>(v); });
    }
    const auto longitude = optional_aligned("GPS Longitude");
    if (longitude) {
        fill(out.samples, *longitude, [](telemetry::LapSample& s, double v) { s.longitude = static_cast<float>(v); });
    }
    const auto wheel_speeds = read_lmu_wheel_speeds(connection, ticks);
    // A failed event read becomes an empty list, so the load goes on without that channel.
    const auto gears = read_lmu_int_events(connection, "Gear").value_or(std::vector<IntEvent>{});
    const auto abs = read_lmu_flag_events(connection, "ABS").value_or(std::vector<FlagEvent>{});
    const auto tc = read_lmu_flag_events(connection, "TC").value_or(std::vector<FlagEvent>{});
    const auto in_pits = read_lmu_flag_events(connection, "In Pits").value_or(std::vector<FlagEvent>{});
    // One value stands for the whole file, the one at the first tick. When it cannot be read the
    // field is left untouched.
    if (auto air = first_aligned_value(connection, "Ambient Temperature", ticks)) {
        out.air_temperature = static_cast<float>(*air);
    }
    if (auto track = first_aligned_value(connection, "Track Temperature", ticks)) {
        out.track_temperature = static_cast<float>(*track);
    }

    // With fewer than two lap events the error says there are no valid laps; otherwise it names
    // the distance channel. Past this point the length is plausible, which the division by it
    // below relies on.
    if (!out.track.plausible) {
        if (out.laps.size() < 2) return std::unexpected(telemetry::NoValidLaps{});
        return std::unexpected(telemetry::RequiredChannelMissing{"Lap Dist"});
    }

    // Built from the rows at their own rate, not the interpolated ones. The trace holds copies of
    // the values, so the source can be freed right after.
    out.lap_distance_trace = lap_distance_trace(lap_distance_native, out.master_clock.front(), out.master_clock.back());
    lap_distance_native = {};

    const std::vector<float> fuel_use = derive_fuel_use_rate(fuel_level, out.master_clock);
    // The mean gap between ticks: 301 ticks over 3 seconds give 0.01. A single tick has no gap to
    // measure, so the spacing of a 100 Hz clock is used. The clock rises strictly, so the mean is
    // above zero.
    const double tick_interval =
        ticks == 1 ? 0.01 : (out.master_clock.back() - out.master_clock.front()) / static_cast<double>(ticks - 1);
    // The spans point into `latitude` and `longitude` without copying, so both must outlive the
    // call below.
    const auto as_span = [](const std::optional<std::vector<double>>& channel) {
        return channel ? std::optional<std::span<const double>>(*channel) : std::nullopt;
    };
    // Missing wheel speeds go in as a null pointer and missing positions as empty optionals, so
    // the callee can tell which sources it has.
    const std::vector<float> yaw_rate =
        derive_lmu_yaw_rate(wheel_speeds ? &*wheel_speeds : nullptr, as_span(latitude), as_span(longitude),
                            ground_speed, lateral_g, ticks, tick_interval);

    const double origin = out.master_clock.front();
    const double length = out.track.length_m;
    for (std::size_t i = 0; i < ticks; ++i) {
        // Events are looked up by the clock's own time, not by the time stored in the sample. On a
        // clock that starts at 500, the tick at 502 is stored as 2 but looks up its lap, gear and
        // flags at 502.
        const double t = out.master_clock[i];
        telemetry::LapSample& s = out.samples[i];
        s.session_time = t - origin;
        // A distance past the estimated length is held at 1: with a length of 5000 m, both 5000
        // and 5010 give 1. Negative distances become 0.
        const float fraction = static_cast<float>(lap_distance[i] / length);
        s.lap_dist_pct = fraction < 0.0F ? 0.0F : (fraction > 1.0F ? 1.0F : fraction);
        s.lap = int_step_value_at(out.laps, t);
        s.lap_current_lap_time = static_cast<float>(time_since_lap_start(out.laps, t));
        s.gear = int_step_value_at(gears, t);
        s.abs_active = flag_step_value_at(abs, t);
        s.tc_active = flag_step_value_at(tc, t);
        // The pit flag alone sets three fields: a sample in the pits is on pit road, not valid and
        // not on track.
        const bool pits = flag_step_value_at(in_pits, t);
        s.on_pit_road = pits;
        s.lap_valid = !pits;
        s.on_track = !pits;
        // A derived series may be shorter than the clock; samples past its end keep the value they
        // had.
        if (i < yaw_rate.size()) s.yaw_rate = yaw_rate[i];
        if (i < fuel_use.size()) s.fuel_use_per_hour = fuel_use[i];
    }
    logger<"lmu::parser">()->info("Built {} telemetry samples from LMU data", ticks);
    return out;
}

}  // namespace zv::lmu
