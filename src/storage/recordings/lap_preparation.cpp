#include "storage/recordings/lap_preparation.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "os/thread.hpp"
#include "telemetry/braking_zone.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/stint_records.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

namespace zv::storage {

namespace {

using telemetry::LapSample;

ProcessedSessionError too_large(std::uint32_t lap, std::string field, std::uint64_t actual, std::uint64_t limit) {
    return {LapTooLarge{lap, std::move(field), actual, limit}};
}

// Rounds half away from zero into the signed 32-bit range; not-a-number is 0.
std::int32_t to_i32(double v) {
    const double r = std::round(v);
    if (std::isnan(r)) return 0;
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Ascending by time, keeping the input order of equal times; a time that is
// not a number goes last, so the order stays a strict weak one.
bool earlier(const LapSample& a, const LapSample& b) {
    if (std::isnan(a.session_time)) return false;
    if (std::isnan(b.session_time)) return true;
    return a.session_time < b.session_time;
}

// The samples in time order: the lap's own list when it is already in order,
// as recorded laps are, else pointers into it sorted stably. The samples are
// never copied.
class TimeOrder {
public:
    explicit TimeOrder(const std::vector<LapSample>& samples) : samples_(samples) {
        if (std::is_sorted(samples.begin(), samples.end(), earlier)) return;
        sorted_.reserve(samples.size());
        for (const LapSample& s : samples) sorted_.push_back(&s);
        std::stable_sort(sorted_.begin(), sorted_.end(),
                         [](const LapSample* a, const LapSample* b) { return earlier(*a, *b); });
    }

    std::size_t size() const { return samples_.size(); }
    const LapSample& operator[](std::size_t i) const { return sorted_.empty() ? samples_[i] : *sorted_[i]; }

private:
    const std::vector<LapSample>& samples_;
    std::vector<const LapSample*> sorted_;
};

// The lap's outline from integrating heading and speed, scaled so that the
// longer axis runs from 0 to 100 and the shape keeps its proportions.
class DeadReckoning {
public:
    DeadReckoning(const TimeOrder& samples, double sample_rate_hz) {
        const double dt = sample_rate_hz > 0.0 ? 1.0 / sample_rate_hz : 1.0 / 60.0;
        xs_.reserve(samples.size());
        ys_.reserve(samples.size());
        double heading = samples.size() == 0 ? 0.0 : static_cast<double>(samples[0].yaw);
        double x = 0.0;
        double y = 0.0;
        constexpr double kInf = std::numeric_limits<double>::infinity();
        double max_x = -kInf, max_y = -kInf;
        min_x_ = kInf;
        min_y_ = kInf;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const LapSample& s = samples[i];
            heading += static_cast<double>(s.yaw_rate) * dt;
            const double d = static_cast<double>(s.speed) * dt;
            x += d * std::cos(heading);
            y += d * std::sin(heading);
            xs_.push_back(x);
            ys_.push_back(y);
            // Written so that a not-a-number position takes no part.
            if (x < min_x_) min_x_ = x;
            if (x > max_x) max_x = x;
            if (y < min_y_) min_y_ = y;
            if (y > max_y) max_y = y;
        }
        const double span_x = max_x - min_x_;
        const double span_y = max_y - min_y_;
        if (span_x > scale_) scale_ = span_x;
        if (span_y > scale_) scale_ = span_y;
    }

    std::int32_t x(std::size_t i) const { return to_i32((xs_[i] - min_x_) / scale_ * 100.0); }
    std::int32_t y(std::size_t i) const { return to_i32((ys_[i] - min_y_) / scale_ * 100.0); }

private:
    std::vector<double> xs_;
    std::vector<double> ys_;
    double min_x_ = 0.0;
    double min_y_ = 0.0;
    double scale_ = 1.0;
};

std::optional<telemetry::TrackMapPoint> track_map_position(const LapSample& s,
                                                            const telemetry::TrackMapPlacement& track_map) {
    if (track_map.from_path) return track_map.from_path(static_cast<double>(s.lap_dist_pct));
    if (track_map.from_gps && s.latitude && s.longitude && *s.latitude != 0.0F && *s.longitude != 0.0F) {
        return track_map.from_gps(static_cast<double>(*s.latitude), static_cast<double>(*s.longitude));
    }
    return std::nullopt;
}

// The laps of one call to prepare_laps and what has become of them, shared by
// the calling thread and its helper tasks. A helper holds it by shared_ptr, so
// one that starts after the call has returned still finds it; it then finds
// no lap left and never touches the laps, which are the caller's.
class LapWork {
public:
    using Outcome = std::expected<PreparedLap, ProcessedSessionError>;

    LapWork(std::span<const telemetry::ProcessedLap> laps, const telemetry::TrackMapPlacement& track_map,
            double sample_rate_hz)
        : laps_(laps), track_map_(track_map), sample_rate_hz_(sample_rate_hz), end_(laps.size()),
          outcomes_(laps.size()), thrown_(laps.size()) {}

    // Takes laps in order and prepares them until none is left.
    void work() {
        while (const std::optional<std::size_t> i = take()) {
            std::optional<Outcome> outcome;
            std::exception_ptr thrown;
            try {
                outcome.emplace(prepare_lap(laps_[*i], track_map_, sample_rate_hz_));
            } catch (...) {
                thrown = std::current_exception();
            }
            finish(*i, std::move(outcome), thrown);
        }
    }

    // Lets no further lap be taken and waits until no helper is inside one.
    void settle() {
        std::unique_lock lock(mutex_);
        end_ = next_;
        idle_.wait(lock, [this] { return running_ == 0; });
    }

    // The laps in order, or the first failure; after work() has returned on
    // this thread, so that every lap has been taken.
    std::expected<std::vector<PreparedLap>, ProcessedSessionError> collect() {
        settle();
        std::vector<PreparedLap> prepared;
        prepared.reserve(laps_.size());
        // Laps are taken in order and none is taken after a failure, so every
        // lap before the first failure has its outcome.
        for (std::size_t i = 0; i < laps_.size(); ++i) {
            if (thrown_[i]) std::rethrow_exception(thrown_[i]);
            Outcome& outcome = *outcomes_[i];
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            prepared.push_back(std::move(*outcome));
        }
        return prepared;
    }

private:
    std::optional<std::size_t> take() {
        const std::lock_guard lock(mutex_);
        if (next_ >= end_) return std::nullopt;
        ++running_;
        return next_++;
    }

    void finish(std::size_t i, std::optional<Outcome> outcome, std::exception_ptr thrown) {
        const std::lock_guard lock(mutex_);
        const bool failed = thrown || !*outcome;
        outcomes_[i] = std::move(outcome);
        thrown_[i] = thrown;
        // The laps after a failure are not needed: the failure is what the
        // call reports, unless a lap before it fails too.
        if (failed) end_ = next_;
        if (--running_ == 0) idle_.notify_all();
    }

    std::span<const telemetry::ProcessedLap> laps_;
    const telemetry::TrackMapPlacement& track_map_;
    double sample_rate_hz_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t next_ = 0;     // the first lap not yet taken
    std::size_t end_;          // laps from here on are not taken
    std::size_t running_ = 0;  // laps taken and not yet finished
    std::vector<std::optional<Outcome>> outcomes_;
    std::vector<std::exception_ptr> thrown_;
};

// Threads, the calling one included, that prepare `laps` laps at once: one a
// core the process may use, since each lap is compressed on its own and
// nothing else bounds them. More than that only take turns on the same cores,
// each with its own compressor state and text in the caches they share.
std::size_t lap_preparation_threads(std::size_t laps) {
    return std::max<std::size_t>(std::min(laps, os::usable_cores()), 1);
}

}  // namespace

std::expected<std::string, ProcessedSessionError> encode_lap_samples(const telemetry::ProcessedLap& lap,
                                                                     const telemetry::TrackMapPlacement& track_map,
                                                                     double sample_rate_hz) {
    const std::size_t count = lap.samples.size();
    if (count > kMaxBlobSamples) return std::unexpected(too_large(lap.lap_number, "samples", count, kMaxBlobSamples));
    if (count == 0) return std::string("[]");

    const TimeOrder sorted(lap.samples);
    const DeadReckoning outline(sorted, sample_rate_hz);
    const double first_time = sorted[0].session_time;

    // Sample objects differ little in length, so once the first few are
    // written the buffer is sized for the whole lap from their average, an
    // eighth over; it grows again only for a lap whose later samples are
    // much longer.
    constexpr std::size_t kSizingSamples = 64;
    std::string text;
    text.reserve(std::min(count, kSizingSamples) * 256 + 2);
    text.push_back('[');
    for (std::size_t i = 0; i < count; ++i) {
        if (i == kSizingSamples) {
            const std::size_t estimate = (text.size() / kSizingSamples) * count / 8 * 9 + 2;
            text.reserve(std::min(estimate, kMaxDecodedBlobBytes + 1));
        }
        telemetry::CompressedTelemetrySample c = compress_lap_sample(sorted[i], first_time);
        c.x = outline.x(i);
        c.y = outline.y(i);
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
    auto text = ZV_TRY(encode_lap_samples(lap, track_map, sample_rate_hz));

    PreparedLap prepared;
    auto blob = compress_telemetry_blob(text);
    if (!blob) {
        if (const auto* big = std::get_if<BlobTooLarge>(&blob.error())) {
            return std::unexpected(
                too_large(lap.lap_number, "compressed_bytes", big->compressed_bytes, kMaxCompressedBlobBytes));
        }
        std::string message = std::get<std::string>(blob.error());
        if (!lap.samples.empty()) {
            message += " (" + std::to_string(lap.samples.size()) + " samples) — lap telemetry will be missing";
        }
        return std::unexpected(ProcessedSessionError::preparation_failed(std::move(message)));
    }
    if (blob->gzip.empty()) {
        return std::unexpected(ProcessedSessionError::preparation_failed(
            "lap " + std::to_string(lap.lap_number) + " compression returned an empty telemetry blob"));
    }
    prepared.blob = std::move(*blob);

    prepared.summary_json = telemetry::lap_summary_to_text(lap.summary);
    prepared.braking_zones_json = telemetry::braking_zones_to_text(lap.braking_zones);
    if (lap.sector_times) prepared.sector_times_json = telemetry::sector_times_to_text(*lap.sector_times);
    if (lap.tire_snapshots) prepared.tire_data_json = telemetry::tire_snapshots_to_text(*lap.tire_snapshots);
    prepared.corner_rows = build_lap_corner_rows(lap.corners, lap.straights);

    prepared.id = core::new_uuid_v4().to_string();
    prepared.lap_facts = lap.facts;
    prepared.lap_number = lap.lap_number;
    prepared.lap_time_ms = lap.lap_time_ms;
    prepared.is_valid = lap.is_valid;
    return prepared;
}

std::expected<std::vector<PreparedLap>, ProcessedSessionError> prepare_laps(
    std::span<const telemetry::ProcessedLap> laps, const telemetry::TrackMapPlacement& track_map,
    double sample_rate_hz, const std::optional<core::async::Executor>& helpers) {
    const auto shared = std::make_shared<LapWork>(laps, track_map, sample_rate_hz);
    // However this call ends, even by an exception, no helper is inside a lap
    // once it has: the laps and the placement are the caller's.
    struct Settle {
        LapWork& work;
        ~Settle() { work.settle(); }
    } settle{*shared};
    if (helpers) {
        for (std::size_t n = 1; n < lap_preparation_threads(laps.size()); ++n) {
            asio::post(*helpers, [shared] { shared->work(); });
        }
    }
    shared->work();
    return shared->collect();
}

}  // namespace zv::storage
