/*
 * Turns a processed lap into the values of its stored form, without touching the database. The
 * samples are sorted by time, given outline and track-map coordinates, written as a JSON array and
 * compressed; summary, braking zones, sectors, tires and corners are converted beside them. Size
 * limits apply at three stages: sample count, text length and compressed length. The first failure
 * ends the preparation, so a caller gets a complete lap or an error.
 */
#include "storage/lap_preparation.hpp"

#include "core/uuid.hpp"
#include "telemetry/braking_zone.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/stint_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::storage {

namespace {

using telemetry::LapSample;

// The field name tells which limit was exceeded, and so whether the two numbers count samples or
// bytes.
ProcessedSessionError too_large(std::uint32_t lap, std::string field, std::uint64_t actual, std::uint64_t limit) {
    return {LapTooLarge{lap, std::move(field), actual, limit}};
}

// Rounds half away from zero into the signed 32-bit range; not-a-number is 0.
std::int32_t to_i32(double v) {
    const double r = std::round(v);
    // Needs its own test because a clamp lets not-a-number through, and converting that to an
    // integer is undefined. Infinities are handled by the clamp and become the range's ends.
    if (std::isnan(r)) return 0;
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// The lap's outline from integrating heading and speed, scaled so that the
// longer axis runs from 0 to 100 and the shape keeps its proportions.
struct DeadReckoning {
    // Both lists run parallel to the samples passed in: entry i belongs to sample i.
    std::vector<std::int32_t> x;
    std::vector<std::int32_t> y;
};

// Works in two passes, because the scale is known only after the whole path has been integrated.
DeadReckoning dead_reckon(const std::vector<LapSample>& samples, double sample_rate_hz) {
    // A rate that is zero, negative or not a number falls back to steps of 1/60 s.
    const double dt = sample_rate_hz > 0.0 ? 1.0 / sample_rate_hz : 1.0 / 60.0;
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(samples.size());
    ys.reserve(samples.size());
    double heading = samples.empty() ? 0.0 : static_cast<double>(samples.front().yaw);
    double x = 0.0;
    double y = 0.0;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Starting from opposite infinities lets the first numeric position set both bounds. If there
    // is none, the spans are negative infinity, the scale stays 1 and the coordinates come out as
    // 0.
    double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
    for (const LapSample& s : samples) {
        // The heading is advanced before the position, so a sample moves along its own updated
        // direction. A not-a-number yaw rate or speed spoils the running sums, and all later
        // points become 0.
        heading += static_cast<double>(s.yaw_rate) * dt;
        const double d = static_cast<double>(s.speed) * dt;
        x += d * std::cos(heading);
        y += d * std::sin(heading);
        xs.push_back(x);
        ys.push_back(y);
        // Written so that a not-a-number position takes no part.
        if (x < min_x) min_x = x;
        if (x > max_x) max_x = x;
        if (y < min_y) min_y = y;
        if (y > max_y) max_y = y;
    }
    // Starting at 1 avoids a division by zero for a car that never moves, and keeps tiny movements
    // from being blown up to full size.
    double scale = 1.0;
    const double span_x = max_x - min_x;
    const double span_y = max_y - min_y;
    if (span_x > scale) scale = span_x;
    if (span_y > scale) scale = span_y;

    DeadReckoning out;
    out.x.reserve(samples.size());
    out.y.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Both axes share one scale: with spans of 2000 and 500, x runs from 0 to 100 and y from 0
        // to 25.
        out.x.push_back(to_i32((xs[i] - min_x) / scale * 100.0));
        out.y.push_back(to_i32((ys[i] - min_y) / scale * 100.0));
    }
    return out;
}

std::optional<telemetry::TrackMapPoint> track_map_position(const LapSample& s,
                                                            const telemetry::TrackMapPlacement& track_map) {
    // A path placement takes precedence, and GPS is not tried after it, whatever it returns.
    if (track_map.from_path) return track_map.from_path(static_cast<double>(s.lap_dist_pct));
    // A latitude or longitude of exactly 0 counts as no position.
    if (track_map.from_gps && s.latitude && s.longitude && *s.latitude != 0.0F && *s.longitude != 0.0F) {
        return track_map.from_gps(static_cast<double>(*s.latitude), static_cast<double>(*s.longitude));
    }
    return std::nullopt;
}

// Ascending by time, keeping the input order of equal times; a time that is
// not a number goes last, so the order stays a strict weak one.
bool earlier(const LapSample& a, const LapSample& b) {
    // Answering for `a` first makes two not-a-number times equal, since neither is then earlier
    // than the other.
    if (std::isnan(a.session_time)) return false;
    if (std::isnan(b.session_time)) return true;
    return a.session_time < b.session_time;
}

}  // namespace

std::expected<std::string, ProcessedSessionError> encode_lap_samples(const telemetry::ProcessedLap& lap,
                                                                     const telemetry::TrackMapPlacement& track_map,
                                                                     double sample_rate_hz) {
    const std::size_t count = lap.samples.size();
    // Checked before the copy and the sort, so an oversized lap costs no further work.
    if (count > kMaxBlobSamples) return std::unexpected(too_large(lap.lap_number, "samples", count, kMaxBlobSamples));
    // Returning here also guarantees that sorted.front() below exists.
    if (count == 0) return std::string("[]");

    std::vector<LapSample> sorted = lap.samples;
    std::stable_sort(sorted.begin(), sorted.end(), earlier);
    // Must use the sorted samples: the integration depends on time order, and the loop below pairs
    // outline and samples by index.
    const DeadReckoning outline = dead_reckon(sorted, sample_rate_hz);
    // The earliest time, as not-a-number times sort last; it is itself not a number only when all
    // of them are.
    const double first_time = sorted.front().session_time;

    std::string text;
    // 160 bytes per sample is only a reservation, and longer samples make the string grow; the 2
    // is for the brackets.
    text.reserve(count * 160 + 2);
    text.push_back('[');
    for (std::size_t i = 0; i < count; ++i) {
        telemetry::CompressedTelemetrySample c = compress_lap_sample(sorted[i], first_time);
        c.x = outline.x[i];
        c.y = outline.y[i];
        // Without a map position, sx and sy stay as compress_lap_sample left them.
        if (const auto map = track_map_position(sorted[i], track_map)) {
            c.sx = map->x;
            c.sy = map->y;
        }
        if (i > 0) text.push_back(',');
        telemetry::serialize_compressed_telemetry_sample(c, text);
    }
    text.push_back(']');
    // The sample limit bounds this text to a few tens of MiB; its full length
    // goes into the error.
    if (text.size() > kMaxDecodedBlobBytes) {
        return std::unexpected(too_large(lap.lap_number, "decoded_bytes", text.size(), kMaxDecodedBlobBytes));
    }
    return text;
}

std::expected<PreparedLap, ProcessedSessionError> prepare_lap(const telemetry::ProcessedLap& lap,
                                                              const telemetry::TrackMapPlacement& track_map,
                                                              double sample_rate_hz) {
    auto text = encode_lap_samples(lap, track_map, sample_rate_hz);
    if (!text) return std::unexpected(std::move(text.error()));

    PreparedLap prepared;
    auto blob = compress_telemetry_blob(*text);
    if (!blob) {
        // The size failure is reported as a limit error with its numbers; the other alternative is
        // a plain message.
        if (const auto* big = std::get_if<BlobTooLarge>(&blob.error())) {
            return std::unexpected(
                too_large(lap.lap_number, "compressed_bytes", big->compressed_bytes, kMaxCompressedBlobBytes));
        }
        std::string message = std::get<std::string>(blob.error());
        // The warning about missing telemetry is added only when the lap had samples to lose.
        if (!lap.samples.empty()) {
            message += " (" + std::to_string(lap.samples.size()) + " samples) — lap telemetry will be missing";
        }
        return std::unexpected(ProcessedSessionError::preparation_failed(std::move(message)));
    }
    // Even a lap without samples has the text [] to compress, and gzip output has at least a
    // header, so empty output counts as a failure.
    if (blob->gzip.empty()) {
        return std::unexpected(ProcessedSessionError::preparation_failed(
            "lap " + std::to_string(lap.lap_number) + " compression returned an empty telemetry blob"));
    }
    prepared.blob = std::move(*blob);

    prepared.summary_json = telemetry::lap_summary_to_text(lap.summary);
    prepared.braking_zones_json = telemetry::braking_zones_to_text(lap.braking_zones);
    // Absent sector times or tire snapshots leave their text fields at the initial value.
    if (lap.sector_times) prepared.sector_times_json = telemetry::sector_times_to_text(*lap.sector_times);
    if (lap.tire_snapshots) prepared.tire_data_json = telemetry::tire_snapshots_to_text(*lap.tire_snapshots);
    prepared.corner_rows = build_lap_corner_rows(lap.corners, lap.straights);

    // A fresh id on each call: preparing the same lap twice gives two different ids.
    prepared.id = core::new_uuid_v4().to_string();
    prepared.lap_facts = lap.facts;
    prepared.lap_number = lap.lap_number;
    prepared.lap_time_ms = lap.lap_time_ms;
    prepared.is_valid = lap.is_valid;
    return prepared;
}

}  // namespace zv::storage
