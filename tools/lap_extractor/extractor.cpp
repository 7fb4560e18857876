/*
 * Turns one lap of a recording into a single JSON line in two passes over the same rows. The first
 * pass notes only where each completed lap begins and ends, the second decodes the rows of the
 * chosen lap. run() drives both and keeps the order they depend on: layout, channel offsets and
 * the row layout check come before any row is read. Both passes share one BufferedFile and seek
 * before reading, so neither relies on where the other stopped. Failures travel up as Error
 * values, and run() alone prints them and picks the exit code.
 */
#include "extractor.hpp"

#include "json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::lap_extractor {
namespace {

// Rows are taken to be 60 per second whatever the file's tick rate says.
constexpr double rows_per_second = 60.0;
// Divides the peak accelerations of the summary, so a peak of 24.525 goes out as 2.5.
constexpr float gravity = 9.81f;

Error row_ends_early(std::uint64_t row) {
    return Error{"file ends early while reading row " + std::to_string(row)};
}

// The row's bytes, viewed in the file buffer where possible.
std::expected<std::span<const std::byte>, Error> read_row(BufferedFile& file,
                                                          std::span<std::byte> scratch,
                                                          std::uint64_t index) {
    // The view may point into the file's own buffer, so it holds only until the next read; callers
    // must copy what they keep.
    const auto row = file.next(scratch);
    if (!row) {
        return std::unexpected(row.error());
    }
    // The outer result carries a read failure, the inner one is empty when the file ends before a
    // whole row. Both become errors here, because the header promised this row.
    if (!*row) {
        return std::unexpected(row_ends_early(index));
    }
    return **row;
}

std::uint32_t milliseconds(double seconds) {
    return saturating_cast<std::uint32_t>(seconds * 1000.0);
}

// end_row is excluded, so the plain difference is the count: rows 600 to 6000 give 5400 samples.
std::uint32_t sample_count(const LapSegment& segment) {
    return saturate_u32(segment.end_row - segment.first_row);
}

// Multiplying first keeps the share exact: 29 of 200 rows is 14.5 % and rounds
// up, where 29.0 / 200 * 100 gives 14.499999999999998 and would round down.
std::int32_t percentage(std::uint64_t rows, std::uint64_t total) {
    // total must not be 0. Each share is rounded on its own, so three equal thirds give 33, 33 and
    // 33, which add up to 99.
    return round_to<std::int32_t>(static_cast<double>(rows) * 100.0 / static_cast<double>(total));
}

JsonValue::Float widened(float value) {
    return {static_cast<double>(value)};
}

// One row in the form the JSON needs. Position stays in metres here because its scale is known
// only after the lap's last row.
struct Sample {
    std::uint32_t ts = 0;
    float speed = 0.0f;
    std::int16_t d = 0, b = 0, th = 0, r = 0, st = 0, la = 0, lo = 0, yr = 0;
    std::int8_t gear = 0;
    // Set per row; when false, lt and ln are left out of the JSON rather than written as 0.
    bool gps = false;
    std::int32_t lt = 0, ln = 0;
    double x = 0.0, y = 0.0;  // dead-reckoned position in metres
};

// Smallest and largest of the values seen; NaN never widens them.
struct Range {
    // The limits start inverted, so the first number added becomes both the smallest and the
    // largest.
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    void add(double value) {
        min = std::fmin(min, value);
        max = std::fmax(max, value);
    }
    // With nothing added this is minus infinity, which fails the size test in extract_lap just as
    // a standing car does.
    double extent() const { return max - min; }
};

// Largest value seen, starting at 0; NaN leaves it unchanged.
void raise(float& largest, float value) {
    if (value > largest) {
        largest = value;
    }
}

}  // namespace

// Both bounds are exclusive, so a lap of exactly 10 s is refused. A NaN duration fails both
// comparisons and is refused too.
bool plausible(const LapSegment& segment) {
    const double duration = segment.duration();
    return duration > 10.0 && duration < 600.0;
}

// The row that reveals a new lap closes the old segment and opens the next, so every returned
// segment has at least one row. Segments are not filtered here; short fragments are left for
// plausible() to drop.
std::expected<std::vector<LapSegment>, Error> cut_laps(BufferedFile& file, const Layout& layout,
                                                       const ChannelOffsets& channels) {
    if (layout.record_count > 0) {
        // A row longer than the whole file can never be read; saying so now
        // keeps a forged row length from sizing the row buffer.
        const auto size = file.size();
        if (!size) {
            return std::unexpected(size.error());
        }
        if (layout.row_length > *size) {
            return std::unexpected(row_ends_early(0));
        }
    }
    // size() leaves the stream at the end of the file, so this seek must come after it.
    if (auto seeked = file.seek(layout.first_row_offset); !seeked) {
        return std::unexpected(seeked.error());
    }
    // Empty rows hold no channel (the row layout check saw to that), so every
    // row reads as zeros and none can start a lap: skip a forged count of
    // billions of them.
    if (layout.row_length == 0) {
        return std::vector<LapSegment>{};
    }
    // A negative record count is read as no rows and gives an empty list, not an error.
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(layout.record_count, 0));
    std::vector<std::byte> scratch(rows > 0 ? static_cast<std::size_t>(layout.row_length) : 0);
    std::vector<LapSegment> segments;
    // -1 stands for no lap seen yet, which keeps the first row from closing a segment.
    std::int32_t previous_lap = -1;
    float previous_fraction = 0.0f;
    double start_time = 0.0;
    std::uint64_t first_row = 0;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const auto row = read_row(file, scratch, i);
        if (!row) {
            return std::unexpected(row.error());
        }
        const auto time = channel_value<double>(*row, channels, Channel::SessionTime);
        const auto lap = channel_value<std::int32_t>(*row, channels, Channel::Lap);
        const auto fraction = channel_value<float>(*row, channels, Channel::LapDistPct);
        // Any difference counts, also a step back from lap 5 to lap 4.
        const bool lap_changed = previous_lap >= 0 && lap != previous_lap;
        // No float lies between 0.9f and 0.9 (or 0.1f and 0.1), so comparing in
        // float picks the same rows as comparing in double.
        const bool fraction_wrapped = previous_fraction > 0.9f && fraction < 0.1f;
        // The two signs may come on different rows. If the fraction drops from 0.99 to 0.01 while
        // the counter still says 3, lap 3 is closed there; when the counter turns to 4 one row
        // later, a second lap 3 of one row follows, far too short to be plausible.
        if (lap_changed || fraction_wrapped) {
            if (previous_lap >= 0) {
                // The segment takes the previous number because this row already belongs to the
                // next lap. Ending at this row's time counts the last interval as well: 5400 rows
                // spaced 1/60 s apart last 90 s, not 89.98 s.
                segments.push_back({start_time, time, first_row, previous_lap, i});
            }
            start_time = time;
            first_row = i;
        }
        previous_lap = lap;
        previous_fraction = fraction;
    }
    // Rows after the last cut form no segment, so a lap still running when the recording stops is
    // not offered.
    return segments;
}

// Plausibility is part of the search, so a fragment with the wanted number does not hide a full
// lap of that number further on.
std::optional<LapSegment> select_lap(std::span<const LapSegment> segments, std::int32_t lap) {
    const auto found = std::find_if(segments.begin(), segments.end(), [&](const LapSegment& s) {
        return s.lap == lap && plausible(s);
    });
    if (found == segments.end()) {
        return std::nullopt;
    }
    return *found;
}

// The segment must come from cut_laps with the same layout: it then has at least one row, which
// the average and the percentages need as their divisor. Positions, bounds and peaks are gathered
// in the row loop, and the text is built afterwards.
std::expected<std::string, Error> extract_lap(BufferedFile& file, const Layout& layout,
                                              const ChannelOffsets& channels,
                                              const LapSegment& segment, std::ostream& log) {
    const std::uint32_t lap_time_ms = milliseconds(segment.duration());
    const std::uint32_t count = sample_count(segment);
    log << "Extracting Lap " << segment.lap << ": " << lap_time_ms << "ms (" << count
        << " samples)\n";

    // Row length and row index come from int32 fields, so the product fits.
    const std::int64_t offset =
        layout.first_row_offset + layout.row_length * static_cast<std::int64_t>(segment.first_row);
    if (auto seeked = file.seek(offset); !seeked) {
        return std::unexpected(seeked.error());
    }

    std::vector<std::byte> scratch(static_cast<std::size_t>(layout.row_length));
    // The loop and the shares use this full count; the 32-bit count above is only for the log and
    // the JSON.
    const std::uint64_t rows = segment.end_row - segment.first_row;
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(rows));
    double heading = 0.0;
    double x = 0.0;
    double y = 0.0;
    Range x_range, y_range, lat_range, lon_range;
    bool lap_has_gps = false;
    double speed_sum = 0.0;
    float max_speed = 0.0f, max_rpm = 0.0f, max_lat_accel = 0.0f, max_long_accel = 0.0f;
    std::uint64_t braking = 0, throttle = 0, coasting = 0;

    for (std::uint64_t k = 0; k < rows; ++k) {
        const auto row = read_row(file, scratch, segment.first_row + k);
        if (!row) {
            return std::unexpected(row.error());
        }
        const auto value = [&](Channel channel) { return channel_value<float>(*row, channels, channel); };
        const auto time = channel_value<double>(*row, channels, Channel::SessionTime);
        const auto gear = channel_value<std::int8_t>(*row, channels, Channel::Gear);
        const auto lat = channel_value<double>(*row, channels, Channel::Lat);
        const auto lon = channel_value<double>(*row, channels, Channel::Lon);
        const float fraction = value(Channel::LapDistPct);
        const float brake = value(Channel::Brake);
        const float pedal = value(Channel::Throttle);
        const float speed = value(Channel::Speed);
        const float rpm = value(Channel::RPM);
        const float steering = value(Channel::SteeringWheelAngle);
        const float lat_accel = value(Channel::LatAccel);
        const float long_accel = value(Channel::LongAccel);
        const float yaw_rate = value(Channel::YawRate);

        // Only the first row's yaw matters; later headings integrate the yaw
        // rate. Heading and position accumulate in double: in float a car far
        // from its start would stop moving in steps smaller than the spacing.
        heading = k == 0 ? static_cast<double>(value(Channel::Yaw))
                         : heading + static_cast<double>(yaw_rate) / rows_per_second;
        // A speed of 60 m/s moves the car 1 m per row. The starting point does not matter, since
        // the smallest x and y are subtracted later.
        const double step = static_cast<double>(speed) / rows_per_second;
        x += std::cos(heading) * step;
        y += std::sin(heading) * step;
        x_range.add(x);
        y_range.add(y);

        // The brake is tested first, so each row falls into exactly one group: brake 0.5 with
        // throttle 0.8 counts as braking.
        if (brake > 0.1f) {
            ++braking;
        } else if (pedal > 0.1f) {
            ++throttle;
        } else {
            ++coasting;
        }

        // Scaling before rounding keeps decimals in an integer: lap fraction 0.5 becomes 5000,
        // brake 0.75 becomes 750 and steering 1.5 becomes 150.
        Sample sample{
            .ts = milliseconds(time - segment.start_time),
            .speed = round_hundredths(speed),
            .d = round_to<std::int16_t>(fraction * 10000.0f),
            .b = round_to<std::int16_t>(brake * 1000.0f),
            .th = round_to<std::int16_t>(pedal * 1000.0f),
            .r = round_to<std::int16_t>(rpm),
            .st = round_to<std::int16_t>(steering * 100.0f),
            .la = round_to<std::int16_t>(lat_accel * 100.0f),
            .lo = round_to<std::int16_t>(long_accel * 100.0f),
            .yr = round_to<std::int16_t>(yaw_rate * 100.0f),
            .gear = gear,
            .x = x,
            .y = y,
        };
        // A coordinate of exactly 0 is taken as no position. Letting it through would stretch the
        // bounds from the track to zero. A latitude of 47.5 is kept as 4750000.
        if (lat != 0.0 && lon != 0.0) {
            sample.gps = true;
            sample.lt = round_to<std::int32_t>(lat * 100000.0);
            sample.ln = round_to<std::int32_t>(lon * 100000.0);
            lat_range.add(lat);
            lon_range.add(lon);
            lap_has_gps = true;
        }
        samples.push_back(sample);

        speed_sum += static_cast<double>(speed);
        raise(max_speed, speed);
        raise(max_rpm, rpm);
        raise(max_lat_accel, std::fabs(lat_accel));
        raise(max_long_accel, std::fabs(long_accel));
    }

    const double x_extent = x_range.extent();
    const double y_extent = y_range.extent();
    // fmax takes the other extent when one is not a number.
    const double scale = std::fmax(x_extent, y_extent);
    // This also guards the division below: a car that never moved has scale 0, and then no sample
    // gets x or y.
    const bool positioned = scale > 1.0;
    if (positioned) {
        log << "Dead reckoning: track size " << fixed(x_extent, 1) << "m x " << fixed(y_extent, 1)
            << "m\n";
    } else {
        log << "Warning: Could not calculate dead reckoning positions (scale too small)\n";
    }
    if (lap_has_gps) {
        log << "GPS bounds: lat " << fixed(lat_range.min, 6) << " to " << fixed(lat_range.max, 6)
            << ", lon " << fixed(lon_range.min, 6) << " to " << fixed(lon_range.max, 6) << "\n";
    }

    // Each sample is written as soon as it is built, so the lap is held as text
    // rather than as a tree of values.
    JsonValue::Raw telemetry{"["};
    for (const Sample& s : samples) {
        // Comparing addresses finds the first sample, which works only while the loop variable is
        // a reference into the vector.
        if (&s != samples.data()) {
            telemetry.text += ',';
        }
        JsonObject object{
            {"ts", s.ts}, {"s", widened(s.speed)}, {"d", s.d},   {"b", s.b},   {"th", s.th},
            {"g", s.gear}, {"r", s.r},             {"st", s.st}, {"la", s.la}, {"lo", s.lo},
            {"yr", s.yr},
        };
        if (s.gps) {
            object.emplace_back("lt", s.lt);
            object.emplace_back("ln", s.ln);
        }
        if (positioned) {
            // Both axes are divided by the larger extent, which keeps the track's shape: 800 m by
            // 400 m gives x from 0 to 100 and y from 0 to 50.
            object.emplace_back("x", round_to<std::int32_t>((s.x - x_range.min) / scale * 100.0));
            object.emplace_back("y", round_to<std::int32_t>((s.y - y_range.min) / scale * 100.0));
        }
        JsonValue(std::move(object)).write(telemetry.text);
    }
    telemetry.text += ']';

    // Summed in double so a long lap loses no speed to rounding; the average
    // then follows the single-precision rule of the other speeds.
    const auto average = static_cast<float>(speed_sum / static_cast<double>(rows));
    JsonObject summary{
        {"maxSpeed", widened(round_hundredths(max_speed))},
        {"avgSpeed", widened(round_hundredths(average))},
        {"maxRpm", round_to<std::int32_t>(max_rpm)},
        {"maxLatG", widened(round_hundredths(max_lat_accel / gravity))},
        {"maxLongG", widened(round_hundredths(max_long_accel / gravity))},
        {"throttlePct", percentage(throttle, rows)},
        {"brakePct", percentage(braking, rows)},
        {"coastPct", percentage(coasting, rows)},
    };
    // summary and telemetry are moved into this object and must not be read afterwards.
    JsonObject top{
        {"lapNumber", segment.lap},
        {"lapTimeMs", lap_time_ms},
        {"isValid", true},
        {"sampleCount", count},
        {"sampleRateHz", 60},
        {"summary", std::move(summary)},
        {"brakingZones", JsonArray{}},
        {"telemetrySamples", std::move(telemetry)},
        {"coordinateSystem", lap_has_gps ? "gps" : "normalized"},
    };
    // Without a single GPS row the bounds are still infinite, so the key is left out.
    if (lap_has_gps) {
        top.emplace_back("gpsBounds", JsonObject{
                                          {"minLat", JsonValue::Float{lat_range.min}},
                                          {"maxLat", JsonValue::Float{lat_range.max}},
                                          {"minLon", JsonValue::Float{lon_range.min}},
                                          {"maxLon", JsonValue::Float{lon_range.max}},
                                      });
    }
    return to_json(top);
}

// Every failure returns 1, and 0 is returned only once the JSON has been flushed. Arguments beyond
// the third are ignored.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.size() < 3) {
        err << "Usage: " << (args.empty() ? std::string_view{} : args[0])
            << " <path_to_ibt_file> <lap_number>\n";
        return 1;
    }
    const auto fail = [&](const Error& error) {
        err << "Error: " << error.message << "\n";
        return 1;
    };
    // Parsed before the file is opened, so a bad number is reported without touching the disk.
    const auto lap = parse_lap_number(args[2]);
    if (!lap) {
        return fail(lap.error());
    }
    auto file = BufferedFile::open(std::string(args[1]));
    if (!file) {
        return fail(file.error());
    }
    const auto layout = read_layout(*file);
    if (!layout) {
        return fail(layout.error());
    }
    const auto channels = locate_channels(*file, *layout);
    if (!channels) {
        return fail(channels.error());
    }
    // Must come before cut_laps, which sizes its row buffer from the row length; a negative length
    // would turn into a huge one there.
    if (auto checked = check_row_layout(*layout, *channels); !checked) {
        return fail(checked.error());
    }
    const auto segments = cut_laps(*file, *layout, *channels);
    if (!segments) {
        return fail(segments.error());
    }
    const auto chosen = select_lap(*segments, *lap);
    if (!chosen) {
        err << "Lap " << *lap << " not found or invalid. Available laps:\n";
        // Lists only laps that select_lap would accept, so each number shown can be asked for.
        for (const LapSegment& segment : *segments) {
            if (plausible(segment)) {
                err << "  Lap " << segment.lap << ": " << fixed(segment.duration(), 3) << "s\n";
            }
        }
        return 1;
    }
    // Progress goes to err, which leaves the JSON line alone on out.
    const auto json = extract_lap(*file, *layout, *channels, *chosen, err);
    if (!json) {
        return fail(json.error());
    }
    out << *json << '\n';
    // Output may sit in a buffer, so a full disk can show up only at the flush; testing the stream
    // before it could report success for a lost line.
    out.flush();
    if (!out) {
        return fail(Error{"failed to write the JSON to standard output"});
    }
    return 0;
}

}  // namespace zv::lap_extractor
