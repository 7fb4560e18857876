// The stored sample blob of one lap (6,000 samples: 100 s at 60 Hz, every
// channel moving): writing its JSON text, compressing it with its two digests,
// and decoding it again, each next to raw zlib at level 6 on the same bytes;
// and reading the stored lap back (inflate, sample parse, both digests) next
// to zlib's own inflate of the same gzip blob.
// Every figure counts the bytes of the lap's JSON text, so the MB/s compare.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "history/public_sample_codec.hpp"
#include "core/gzip.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"
#include "storage/recordings/lap_preparation.hpp"
#include "storage/recordings/sample_blob.hpp"

namespace {

using zv::telemetry::LapSample;

zv::telemetry::ProcessedLap generated_lap() {
    constexpr int kSamples = 6'000;
    zv::telemetry::ProcessedLap lap;
    lap.lap_number = 12;
    lap.samples.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        const double t = i / 60.0;
        const double phase = 2.0 * std::numbers::pi * t / 12.5;  // eight corners a lap
        LapSample s;
        s.session_time = 1'000.0 + t;
        s.lap_dist_pct = static_cast<float>(i) / kSamples;
        s.speed = static_cast<float>(55.0 + 25.0 * std::sin(phase) + 0.37 * std::sin(t * 7.3));
        s.brake = static_cast<float>(std::max(0.0, -std::cos(phase)) * 0.9);
        s.throttle = static_cast<float>(std::max(0.0, std::cos(phase)));
        s.clutch = i % 600 < 20 ? 0.4F : 0.0F;
        s.steering_angle = static_cast<float>(0.6 * std::sin(phase * 2.0));
        s.gear = 3 + static_cast<int>(2.0 * std::sin(phase));
        s.rpm = static_cast<float>(6'500.0 + 1'800.0 * std::sin(phase * 3.0));
        s.lat_accel = static_cast<float>(14.0 * std::sin(phase * 2.0));
        s.long_accel = static_cast<float>(-9.0 * std::cos(phase));
        s.vert_accel = static_cast<float>(0.4 * std::sin(t * 31.0));
        s.yaw = static_cast<float>(std::fmod(phase, 2.0 * std::numbers::pi) - std::numbers::pi);
        s.yaw_rate = static_cast<float>(0.5 * std::cos(phase * 2.0));
        s.pitch = static_cast<float>(0.01 * std::sin(phase));
        s.roll = static_cast<float>(0.02 * std::cos(phase));
        s.latitude = static_cast<float>(50.437 + 0.004 * std::sin(phase / 8.0));
        s.longitude = static_cast<float>(5.971 + 0.006 * std::cos(phase / 8.0));
        s.fuel_level = static_cast<float>(60.0 - t * 0.02);
        s.lap_valid = true;
        s.on_track = true;
        s.abs_active = i % 750 < 30;
        lap.samples.push_back(s);
    }
    return lap;
}

const zv::telemetry::ProcessedLap& lap() {
    static const zv::telemetry::ProcessedLap generated = generated_lap();
    return generated;
}

const std::string& lap_text() {
    static const std::string text = *zv::storage::encode_lap_samples(lap(), {}, 60.0);
    return text;
}

const std::vector<std::uint8_t>& lap_blob() {
    static const std::vector<std::uint8_t> blob = zv::storage::compress_telemetry_blob(lap_text())->gzip;
    return blob;
}

void count_text_bytes(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lap_text().size()));
    state.counters["text_bytes"] = static_cast<double>(lap_text().size());
    state.counters["gzip_bytes"] = static_cast<double>(lap_blob().size());
}

// Samples to JSON text: sort, outline, scaling and writing.
void encode_text(benchmark::State& state) {
    for (auto _ : state) {
        auto text = zv::storage::encode_lap_samples(lap(), {}, 60.0);
        benchmark::DoNotOptimize(text->data());
    }
    count_text_bytes(state);
}

// JSON text to the stored blob: gzip and both SHA-256 digests.
void compress_blob(benchmark::State& state) {
    for (auto _ : state) {
        auto blob = zv::storage::compress_telemetry_blob(lap_text());
        benchmark::DoNotOptimize(blob->gzip.data());
    }
    count_text_bytes(state);
}

// The whole of a lap's blob as the lap preparation makes it.
void encode_blob(benchmark::State& state) {
    for (auto _ : state) {
        auto text = zv::storage::encode_lap_samples(lap(), {}, 60.0);
        auto blob = zv::storage::compress_telemetry_blob(*text);
        benchmark::DoNotOptimize(blob->gzip.data());
    }
    count_text_bytes(state);
}

void raw_zlib_compress(benchmark::State& state) {
    const std::string& text = lap_text();
    std::vector<Bytef> out(compressBound(static_cast<uLong>(text.size())));
    for (auto _ : state) {
        uLongf length = static_cast<uLongf>(out.size());
        compress2(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  6);
        benchmark::DoNotOptimize(out.data());
    }
    count_text_bytes(state);
}

// The stored blob back to its JSON text.
void decode_blob(benchmark::State& state) {
    for (auto _ : state) {
        auto text = zv::core::gzip_decompress(lap_blob(), zv::storage::kMaxDecodedBlobBytes);
        benchmark::DoNotOptimize(text->data());
    }
    count_text_bytes(state);
}

// Decoding with the checks of a corner generation: UTF-8 and both digests.
void decode_and_digest_blob(benchmark::State& state) {
    for (auto _ : state) {
        auto digests = zv::storage::telemetry_blob_digests(lap_blob(), std::nullopt);
        benchmark::DoNotOptimize(digests->decoded_sha256.data());
    }
    count_text_bytes(state);
}

void raw_zlib_uncompress(benchmark::State& state) {
    const std::string& text = lap_text();
    std::vector<Bytef> zlib_stream(compressBound(static_cast<uLong>(text.size())));
    uLongf stream_length = static_cast<uLongf>(zlib_stream.size());
    compress2(zlib_stream.data(), &stream_length, reinterpret_cast<const Bytef*>(text.data()),
              static_cast<uLong>(text.size()), 6);
    std::vector<Bytef> out(text.size());
    for (auto _ : state) {
        uLongf length = static_cast<uLongf>(out.size());
        uncompress(out.data(), &length, zlib_stream.data(), stream_length);
        benchmark::DoNotOptimize(out.data());
    }
    count_text_bytes(state);
}

// Turning the blob into its older form, as the batch store does for a lap
// stored before.
void legacy_form(benchmark::State& state) {
    for (auto _ : state) {
        auto legacy = zv::storage::legacy_telemetry_blob(lap_blob());
        benchmark::DoNotOptimize(legacy->data());
    }
    count_text_bytes(state);
}

// One stored lap read back as a lap read does: inflate in budget steps,
// every sample parsed and checked, both digests.
void read_stored_lap(benchmark::State& state) {
    zv::telemetry::ReadBudget budget;
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (auto _ : state) {
        auto decoded = zv::history::decode_stored_lap_blob(lap_blob(), zv::history::kSampleLimits, budget);
        if (!decoded || decoded->samples.size() != lap().samples.size()) state.SkipWithError("lap did not decode");
        benchmark::DoNotOptimize(decoded->samples.data());
    }
    count_text_bytes(state);
}

// zlib's inflate of the very same gzip blob (header and trailer checked by
// zlib) into a buffer made once.
void raw_zlib_inflate_blob(benchmark::State& state) {
    const std::vector<std::uint8_t>& blob = lap_blob();
    std::vector<Bytef> out(lap_text().size());
    for (auto _ : state) {
        z_stream stream{};
        inflateInit2(&stream, 16 + MAX_WBITS);
        stream.next_in = const_cast<Bytef*>(blob.data());
        stream.avail_in = static_cast<uInt>(blob.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        if (inflate(&stream, Z_FINISH) != Z_STREAM_END) state.SkipWithError("blob did not inflate");
        inflateEnd(&stream);
        benchmark::DoNotOptimize(out.data());
    }
    count_text_bytes(state);
}

BENCHMARK(encode_text)->Unit(benchmark::kMillisecond);
BENCHMARK(compress_blob)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_blob)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_compress)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_blob)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_and_digest_blob)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_uncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(legacy_form)->Unit(benchmark::kMillisecond);
BENCHMARK(read_stored_lap)->Unit(benchmark::kMillisecond);
BENCHMARK(raw_zlib_inflate_blob)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
