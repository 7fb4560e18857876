/*
 * Packs lap samples into the stored blob and derives the older form of such a blob. Going in,
 * floating-point samples become small scaled records, and their serialized text is compressed and
 * hashed. Going back, a blob is inflated under a size cap, its text is checked and rewritten
 * object by object, and the result counts only if compressing the original text again gives the
 * same bytes. The key table, the decoder and the version prefix must therefore stay in step with
 * the sample serializer. No state is kept between calls.
 */
#include "storage/recordings/sample_blob.hpp"

#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace zv::storage {

namespace {

// Rounds half away from zero, then clamps to T; not-a-number gives 0.
template <class T>
T scaled(double value) {
    const double r = std::round(value);
    if (std::isnan(r)) return 0;
    // The limits are tested before the cast, because converting a double outside T's range is
    // undefined. As std::uint16_t, 70000 gives 65535 and -3 gives 0.
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}

// Each threshold is compared in the sample's own float precision, so that an
// input of exactly the threshold stays out.
template <class T>
std::optional<T> scaled_if_above(float magnitude, float threshold, double value) {
    // The negated test also leaves out a magnitude that is not a number. The caller passes the
    // magnitude apart from the value, so the sign survives in what is stored.
    if (!(magnitude > threshold)) return std::nullopt;
    return scaled<T>(value);
}

// The same 30 keys that decode_sample reads. A new sample member needs its key here as well as a
// read there.
constexpr std::array<std::string_view, 30> kSampleKeys = {
    "v",  "ts", "s",  "d",  "b",  "th", "r",  "g",  "st", "la", "lo", "lt", "ln", "cl", "yr",
    "yw", "vx", "vy", "vz", "x",  "y",  "sx", "sy", "va", "pi", "ro", "fl", "fu", "ab", "tc"};

constexpr core::RecordShape kSampleShape{
    .name = "CompressedTelemetrySample", .fields = kSampleKeys, .allow_array = false};

template <class T>
bool read_required(const core::Record& record, std::string_view key, T& out) {
    auto value = record.get<T>(key);
    if (!value) return false;
    out = *value;
    return true;
}

// An absent key is a success and leaves `out` as it was, which is empty for a fresh sample; only a
// present but unusable value fails.
template <class T>
bool read_optional(const core::Record& record, std::string_view key, std::optional<T>& out) {
    const core::Json* raw = record.find(key);
    if (raw == nullptr) return true;
    if (raw->is_null()) return false;  // the writer never writes null for these
    auto value = core::read<T>(*raw);
    if (!value) return false;
    out = *value;
    return true;
}

// Decodes one sample object; none for anything the writer could not have
// produced. The version is checked by the caller.
std::optional<telemetry::CompressedTelemetrySample> decode_sample(const core::Json& object) {
    auto record = core::Record::read(object, kSampleShape);
    if (!record) return std::nullopt;
    telemetry::CompressedTelemetrySample c;
    // "s" may be null (a speed that was not finite).
    const core::Json* speed = record->find("s");
    if (speed == nullptr) return std::nullopt;
    if (speed->is_null()) {
        // NaN stands for the null, so that the sample can be serialized again for the byte
        // comparison in transcode_legacy_samples.
        c.s = std::numeric_limits<float>::quiet_NaN();
    } else if (auto s = core::read<float>(*speed)) {
        c.s = *s;
    } else {
        return std::nullopt;
    }
    // Stops at the first member that fails. The order of these reads says nothing about the order
    // in the text; the byte comparison after decoding covers that.
    const bool ok = read_required(*record, "v", c.v) && read_required(*record, "ts", c.ts) &&
                    read_required(*record, "d", c.d) && read_required(*record, "b", c.b) &&
                    read_required(*record, "th", c.th) && read_required(*record, "r", c.r) &&
                    read_required(*record, "g", c.g) && read_required(*record, "st", c.st) &&
                    read_required(*record, "la", c.la) && read_required(*record, "lo", c.lo) &&
                    read_optional(*record, "lt", c.lt) && read_optional(*record, "ln", c.ln) &&
                    read_optional(*record, "cl", c.cl) && read_optional(*record, "yr", c.yr) &&
                    read_optional(*record, "yw", c.yw) && read_optional(*record, "vx", c.vx) &&
                    read_optional(*record, "vy", c.vy) && read_optional(*record, "vz", c.vz) &&
                    read_optional(*record, "x", c.x) && read_optional(*record, "y", c.y) &&
                    read_optional(*record, "sx", c.sx) && read_optional(*record, "sy", c.sy) &&
                    read_optional(*record, "va", c.va) && read_optional(*record, "pi", c.pi) &&
                    read_optional(*record, "ro", c.ro) && read_optional(*record, "fl", c.fl) &&
                    read_optional(*record, "fu", c.fu) && read_optional(*record, "ab", c.ab) &&
                    read_optional(*record, "tc", c.tc);
    if (!ok) return std::nullopt;
    return c;
}

constexpr std::string_view kVersionMember = "\"v\":2,";

}  // namespace

std::expected<CompressedTelemetryBlob, BlobCompressionError> compress_telemetry_blob(std::string_view text) {
    core::GzipWriter writer;
    if (auto written = writer.write(text); !written) {
        return std::unexpected(BlobCompressionError("Failed to write samples to gzip: " + written.error()));
    }
    auto gzip = writer.finish();
    if (!gzip) return std::unexpected(BlobCompressionError("Failed to finish gzip compression: " + gzip.error()));
    if (gzip->empty()) return std::unexpected(BlobCompressionError(std::string("Compression produced empty output")));
    // A gzip of exactly the limit still passes. The size travels in the error, and prepare_lap
    // puts it into its lap-too-large error.
    if (gzip->size() > kMaxCompressedBlobBytes) return std::unexpected(BlobCompressionError(BlobTooLarge{gzip->size()}));
    CompressedTelemetryBlob blob;
    // Both digests are taken before the gzip bytes are moved into the blob; hashing `*gzip` after
    // the move would no longer see them.
    blob.compressed_sha256 = core::sha256_hex(*gzip);
    blob.decoded_sha256 = core::sha256_hex(text);
    blob.gzip = std::move(*gzip);
    return blob;
}

std::optional<std::vector<std::uint8_t>> gzip_bytes(std::string_view bytes) {
    auto gzip = core::gzip_compress(bytes);
    if (!gzip) return std::nullopt;
    return std::move(*gzip);
}

bool append_within_cap(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> chunk) {
    // Subtracting from the cap avoids an overflowing sum, but it needs a buffer that is not
    // already over the cap, or the unsigned difference wraps. A buffer grown from empty through
    // this function alone keeps that rule.
    if (chunk.size() > kMaxDecodedBlobBytes - buffer.size()) return false;
    const std::size_t needed = buffer.size() + chunk.size();
    if (needed > buffer.capacity()) {
        // Doubling keeps repeated appends cheap. `needed` is within the cap here, so the minimum
        // never falls below it: with a capacity of 12 MiB and 13 MiB needed, 20 MiB is reserved
        // instead of 24.
        buffer.reserve(std::min(std::max(needed, buffer.capacity() * 2), kMaxDecodedBlobBytes));
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    return true;
}

std::string_view legacy_transcode_error_code(LegacyTranscodeError error) {
    switch (error) {
        case LegacyTranscodeError::replay_format: return "replay_format";
        case LegacyTranscodeError::replay_empty: return "replay_empty";
        case LegacyTranscodeError::replay_marker: return "replay_marker";
        case LegacyTranscodeError::replay_limit: return "replay_limit";
    }
    // Reached only for a value outside the named enumerators.
    return "replay_format";
}

std::expected<std::string, LegacyTranscodeError> transcode_legacy_samples(std::string_view text,
                                                                          std::size_t output_limit) {
    using enum LegacyTranscodeError;
    // Only an immediate "]" counts as an empty array. Text with nothing in it fails in the loop as
    // replay_format.
    if (!text.empty() && text.front() == ']') return std::unexpected(replay_empty);

    std::string out = "[";
    std::string rewritten;
    std::size_t count = 0;
    std::size_t pos = 0;
    const core::JsonLimits limits{.max_bytes = kMaxDecodedBlobBytes, .max_depth = 128};
    // Each pass takes one object and the separator after it. After a comma the next pass demands
    // "{", so a trailing comma before "]" is a format error.
    while (true) {
        // Sample objects hold only numbers, booleans and null, so the first
        // "}" ends the object; anything else fails the byte comparison below.
        if (pos >= text.size() || text[pos] != '{') return std::unexpected(replay_format);
        const std::size_t end = text.find('}', pos);
        if (end == std::string_view::npos) return std::unexpected(replay_format);
        const std::string_view element = text.substr(pos, end + 1 - pos);
        // Counted before the test, so 100,000 objects pass and the next one fails.
        if (++count > kMaxBlobSamples) return std::unexpected(replay_limit);

        auto parsed = core::parse_strict(element, limits);
        if (!parsed || !parsed->is_object()) return std::unexpected(replay_format);
        // The version is judged before the full decode, so that an object with another version, or
        // none, reports replay_marker instead of replay_format. Its type is tested before its
        // value is read.
        const auto version = parsed->find("v");
        if (version == parsed->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) {
            return std::unexpected(replay_marker);
        }
        auto sample = decode_sample(*parsed);
        if (!sample) return std::unexpected(replay_format);
        rewritten.clear();
        telemetry::serialize_compressed_telemetry_sample(*sample, rewritten);
        // Parsing accepts several spellings of the same data; comparing with the serializer's own
        // output rejects extra spaces, another member order or another number format.
        if (rewritten != element) return std::unexpected(replay_format);

        // The writer puts the version first, so the older form is the rest.
        const std::string_view legacy = element.substr(1 + kVersionMember.size());
        // The sum counts the "{" and one byte for the comma or "]" that follows, so the finished
        // text cannot pass the limit. A first object of 150 bytes leaves 143 after the "{" and the
        // six-byte version member: 1 + 1 + 143 + 1 = 146, which fits a limit of 146 but not 145.
        if (out.size() + 1 + legacy.size() + 1 > output_limit) return std::unexpected(replay_limit);
        out += '{';
        out += legacy;

        pos = end + 1;
        if (pos < text.size() && text[pos] == ',') {
            out += ',';
            ++pos;
            continue;
        }
        // The bracket must be the last byte. Text that stops without one, or goes on after it, is
        // a format error.
        if (pos + 1 == text.size() && text[pos] == ']') break;
        return std::unexpected(replay_format);
    }
    out += ']';
    return out;
}

// Runs the cheap size test first, then inflates, rewrites and finally compresses again; a failure
// at any step gives none, without saying which.
std::optional<std::vector<std::uint8_t>> legacy_telemetry_blob(std::span<const std::uint8_t> blob) {
    if (blob.empty() || blob.size() > kMaxCompressedBlobBytes) return std::nullopt;

    std::vector<std::uint8_t> decoded;
    // The reader is given no practical limit of its own; append_within_cap stops the loop once the
    // decoded bytes would pass the cap.
    core::InflateReader reader(core::DeflateFormat::gzip, blob, std::numeric_limits<std::size_t>::max());
    while (!reader.done()) {
        auto chunk = reader.next();
        if (!chunk || !append_within_cap(decoded, *chunk)) return std::nullopt;
    }
    // This view points into `decoded`, which must not change while the view is in use.
    const std::string_view text(reinterpret_cast<const char*>(decoded.data()), decoded.size());

    const std::size_t start = text.find_first_not_of(" \t\n\r");
    if (start == std::string_view::npos || text[start] != '[') return std::nullopt;
    // Starts one past the "[", as the transcoder expects; it writes its own opening bracket.
    auto legacy = transcode_legacy_samples(text.substr(start + 1), kMaxDecodedBlobBytes);
    if (!legacy) return std::nullopt;

    // Only a blob this compressor wrote for exactly this text has an older
    // form that the stored copy can be compared with.
    auto canonical = gzip_bytes(text);
    // The whole inflated text is compressed, not the rewritten one. The same text packed at
    // another level or with another header decodes equally well but differs here, and gives none.
    if (!canonical || !std::ranges::equal(*canonical, blob)) return std::nullopt;
    return gzip_bytes(*legacy);
}

// Scales readings to integers, apart from speed, and leaves optional members empty when the
// reading is absent or negligible. Out-of-range values are clamped, except for the gear. The
// members vx, vy, vz, ab and tc are not set here, though the decoder accepts them.
telemetry::CompressedTelemetrySample compress_lap_sample(const telemetry::LapSample& sample, double first_time) {
    telemetry::CompressedTelemetrySample c;
    c.v = 2;
    // Milliseconds since `first_time`: 12.3456 s later gives 12346. A sample earlier than that
    // would clamp to 0, so the caller passes the time of the first sample in sorted order.
    c.ts = scaled<std::uint32_t>((sample.session_time - first_time) * 1000.0);
    // Speed stays a float, rounded to two decimals: 61.237 becomes 61.24. It skips scaled(), so a
    // value that is not a number stays one instead of becoming 0.
    c.s = static_cast<float>(std::round(static_cast<double>(sample.speed) * 100.0) / 100.0);
    // A fraction of 0.5 is stored as 5000. Negative input becomes 0, and the type tops out at
    // 65535, or 6.5535 before scaling.
    c.d = scaled<std::uint16_t>(static_cast<double>(sample.lap_dist_pct) * 10'000.0);
    c.b = scaled<std::uint16_t>(static_cast<double>(sample.brake) * 10'000.0);
    c.th = scaled<std::uint16_t>(static_cast<double>(sample.throttle) * 10'000.0);
    c.r = scaled<std::uint16_t>(static_cast<double>(sample.rpm));
    // Keeps the low byte and reads it as signed, so -1 becomes 255 and then -1 again. Unlike
    // scaled(), this wraps: 200 would become -56.
    c.g = static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint32_t>(sample.gear) & 0xFFU));
    // Three decimals are kept, so 1.5 gives 1500 and magnitudes beyond about 32.767 are clamped.
    c.st = scaled<std::int16_t>(static_cast<double>(sample.steering_angle) * 1000.0);
    c.la = scaled<std::int16_t>(static_cast<double>(sample.lat_accel) * 1000.0);
    c.lo = scaled<std::int16_t>(static_cast<double>(sample.long_accel) * 1000.0);
    // A coordinate of exactly zero counts as no position, the same test that track_map_position
    // makes before it uses GPS.
    if (sample.latitude && *sample.latitude != 0.0F) {
        c.lt = scaled<std::int32_t>(static_cast<double>(*sample.latitude) * 1'000'000.0);
    }
    if (sample.longitude && *sample.longitude != 0.0F) {
        c.ln = scaled<std::int32_t>(static_cast<double>(*sample.longitude) * 1'000'000.0);
    }
    // The clutch is compared without fabs, so a negative reading is left out, while the signed
    // readings below are judged by magnitude: a yaw rate of -0.25 is stored as -250.
    c.cl = scaled_if_above<std::int16_t>(sample.clutch, 0.001F, static_cast<double>(sample.clutch) * 10'000.0);
    c.yr = scaled_if_above<std::int16_t>(std::fabs(sample.yaw_rate), 0.001F,
                                         static_cast<double>(sample.yaw_rate) * 1000.0);
    c.yw = scaled_if_above<std::int16_t>(std::fabs(sample.yaw), 0.001F, static_cast<double>(sample.yaw) * 1000.0);
    // The threshold is ten times that of its neighbours: 0.005 is left out here, though it would
    // scale to 5.
    c.va = scaled_if_above<std::int16_t>(std::fabs(sample.vert_accel), 0.01F,
                                         static_cast<double>(sample.vert_accel) * 1000.0);
    c.pi = scaled_if_above<std::int16_t>(std::fabs(sample.pitch), 0.001F, static_cast<double>(sample.pitch) * 1000.0);
    c.ro = scaled_if_above<std::int16_t>(std::fabs(sample.roll), 0.001F, static_cast<double>(sample.roll) * 1000.0);

    const auto bit = [](bool on, unsigned shift) { return on ? static_cast<unsigned>(1U << shift) : 0U; };
    const unsigned pit_road = sample.on_pit_road ? 1U : 0U;
    // Bits 0 to 4 hold the on/off states and bit 5 the pit road; bits 6 and 7 stay clear, as
    // `pit_road` is 0 or 1. A valid lap on track gives 8 + 16 = 24, and 56 on the pit road.
    const unsigned flags = bit(sample.abs_active, 0) | bit(sample.tc_active, 1) | bit(sample.drs_status > 0, 2) |
                           bit(sample.lap_valid, 3) | bit(sample.on_track, 4) | ((pit_road & 0x7U) << 5);
    // With no flag set the member stays absent instead of being written as 0.
    if (flags != 0) c.fl = static_cast<std::uint8_t>(flags);
    // Tenths are kept, so 43.27 gives 433. Zero, negative and not-a-number levels are left out,
    // but a small positive one such as 0.04 is stored as 0.
    if (sample.fuel_level > 0.0F) c.fu = scaled<std::uint16_t>(static_cast<double>(sample.fuel_level) * 10.0);
    return c;
}

}  // namespace zv::storage
