// The stored sample blob: exact gzip bytes and digests, the size limit, the
// scaling of lap samples into stored records, and recognition of the older
// form without version members.

#include "storage/recordings/sample_blob.hpp"

#include "core/gzip.hpp"
#include "processing_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace zv::storage {
namespace {

using testing::hex;
// Dereferences the result at once, so it is meant for input whose compression succeeds.
std::vector<std::uint8_t> gzip_of(std::string_view text) { return *gzip_bytes(text); }

// Fixes the exact output, since the digests are taken over bytes. Another compression level or
// header would change the gzip and its digest, while the digest of the text would stay the same.
TEST(SampleBlob, EmptyLapIsTheGoldenGzipOfTwoCharacters) {
    auto blob = compress_telemetry_blob("[]");
    ASSERT_TRUE(blob);
    // Header 1F 8B, deflate, FLG 0, MTIME 0, XFL 0, OS 255; level 6 body; CRC-32 and size.
    EXPECT_EQ(hex(blob->gzip), "1f8b08000000000000ff8b8e050029bb4c0d02000000");
    EXPECT_EQ(blob->compressed_sha256, "ad2d9bce436c0552820a7cbe7adcdad183162c2c5108739882624d9813b82bf7");
    EXPECT_EQ(blob->decoded_sha256, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
    // Ties the helper to the real function, so that later tests can use gzip_of both for input and
    // for expected bytes.
    EXPECT_EQ(blob->gzip, gzip_of("[]"));
}

// Random bytes do not compress, so the gzip grows one byte per input byte and
// a length can be found whose gzip has exactly the size wanted.
std::string incompressible_text_with_gzip_size(std::size_t wanted) {
    // The fixed seed gives the same bytes on each run, so the search below always takes the same
    // steps.
    std::mt19937 random(7);
    std::string bytes(wanted + 4096, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Starts a little below the target, as the gzip of random bytes is larger than its input. The
    // size wanted must therefore be at least 64.
    std::size_t length = wanted - 64;
    for (int attempt = 0; attempt < 32; ++attempt) {
        const std::size_t size = gzip_of(std::string_view(bytes).substr(0, length)).size();
        if (size == wanted) return bytes.substr(0, length);
        // Corrects the length by the amount missed: a gzip 30 bytes too small makes the next input
        // 30 bytes longer, one 3 bytes too large makes it 3 shorter. The loop is bounded because a
        // step could overshoot again and again.
        length = length + wanted - size;
    }
    ADD_FAILURE() << "no input length gives a gzip of " << wanted << " bytes";
    return {};
}

// The limit is inclusive and applies to the compressed size: exactly the maximum passes, one byte
// more is refused, and the error carries the size that was reached.
TEST(SampleBlob, GzipOfExactlyEightMebibytesIsTheLimit) {
    const std::string at_limit = incompressible_text_with_gzip_size(kMaxCompressedBlobBytes);
    auto accepted = compress_telemetry_blob(at_limit);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->gzip.size(), kMaxCompressedBlobBytes);

    const std::string over = incompressible_text_with_gzip_size(kMaxCompressedBlobBytes + 1);
    auto refused = compress_telemetry_blob(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BlobCompressionError(BlobTooLarge{kMaxCompressedBlobBytes + 1}));
    // The older form is not even looked for in a blob over the limit.
    EXPECT_FALSE(legacy_telemetry_blob(gzip_of(over)));
}

// Turns one sample into its stored text. Its time is written relative to first_time, the start of
// the lap.
std::string record_text(const telemetry::LapSample& s, double first_time = 0.0) {
    std::string out;
    telemetry::serialize_compressed_telemetry_sample(compress_lap_sample(s, first_time), out);
    return out;
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SampleBlob, LapSampleScalingAndPresence) {
    // The closing brace is missing so that a case can append optional members. Cases that change a
    // member which is always written spell out the whole record.
    const std::string base = R"({"v":2,"ts":0,"s":0.0,"d":0,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0)";
    struct Case {
        const char* name;
        void (*set)(telemetry::LapSample&);
        std::string expected;
    };
    // Worked values: a clutch of 0.0011 is stored as 11, fuel of 12.34 as 123, and gear 257 as 1,
    // since 257 - 256 = 1. The clutch must be above 0.001 to be written at all. A latitude of 0 is
    // left out, but one that is not a number is written as 0, while an infinite speed becomes
    // null.
    const Case cases[] = {
        {"nothing set", [](telemetry::LapSample&) {}, base + "}"},
        {"speed to hundredths", [](telemetry::LapSample& s) { s.speed = 33.456F; },
         R"({"v":2,"ts":0,"s":33.46,"d":0,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0})"},
        {"infinite speed", [](telemetry::LapSample& s) { s.speed = kInf; },
         R"({"v":2,"ts":0,"s":null,"d":0,"b":0,"th":0,"r":0,"g":0,"st":0,"la":0,"lo":0})"},
        {"clutch at the threshold", [](telemetry::LapSample& s) { s.clutch = 0.001F; }, base + "}"},
        {"clutch above it", [](telemetry::LapSample& s) { s.clutch = 0.0011F; }, base + R"(,"cl":11})"},
        {"latitude 0", [](telemetry::LapSample& s) { s.latitude = 0.0F; }, base + "}"},
        {"latitude not a number", [](telemetry::LapSample& s) { s.latitude = kNaN; }, base + R"(,"lt":0})"},
        {"longitude saturates", [](telemetry::LapSample& s) { s.longitude = 1e6F; }, base + R"(,"ln":2147483647})"},
        {"gear keeps its low byte", [](telemetry::LapSample& s) { s.gear = 257; },
         R"({"v":2,"ts":0,"s":0.0,"d":0,"b":0,"th":0,"r":0,"g":1,"st":0,"la":0,"lo":0})"},
        {"reverse gear", [](telemetry::LapSample& s) { s.gear = -1; },
         R"({"v":2,"ts":0,"s":0.0,"d":0,"b":0,"th":0,"r":0,"g":-1,"st":0,"la":0,"lo":0})"},
        {"clamped channels", [](telemetry::LapSample& s) {
             // Values beyond the stored range stop at its edge: 70000 becomes 65535, the steering
             // angle stops at -32768 and a negative brake becomes 0. The lap distance is in range
             // and is scaled by 10000, 0.12345 giving 1235.
             s.rpm = 70000.0F;
             s.steering_angle = -40.0F;
             s.brake = -0.5F;
             s.lap_dist_pct = 0.12345F;
         },
         R"({"v":2,"ts":0,"s":0.0,"d":1235,"b":0,"th":0,"r":65535,"g":0,"st":-32768,"la":0,"lo":0})"},
        {"small motions left out", [](telemetry::LapSample& s) {
             // Yaw and pitch are stored in thousandths, 0.0011 giving 1 and -0.25 giving -250. The
             // other three are too small to be written, whatever their sign.
             s.yaw_rate = -0.001F;
             s.yaw = 0.0011F;
             s.vert_accel = 0.01F;
             s.pitch = -0.25F;
             s.roll = 0.0005F;
         },
         base + R"(,"yw":1,"pi":-250})"},
        {"flag byte", [](telemetry::LapSample& s) {
             // The four channels share one number: 53 is 32 + 16 + 4 + 1.
             s.abs_active = true;
             s.drs_status = 1;
             s.on_track = true;
             s.on_pit_road = true;
         },
         base + R"(,"fl":53})"},
        {"fuel", [](telemetry::LapSample& s) { s.fuel_level = 12.34F; }, base + R"(,"fu":123})"},
    };
    for (const Case& c : cases) {
        telemetry::LapSample s;
        c.set(s);
        EXPECT_EQ(record_text(s), c.expected) << c.name;
    }

    telemetry::LapSample later;
    // 0.0025 s is 2.5 ms and is stored as 3. Measured from a start of 1.0 s it would be negative,
    // so 0 is stored.
    later.session_time = 0.0025;
    EXPECT_NE(record_text(later, 0.0).find(R"("ts":3,)"), std::string::npos) << "half a millisecond rounds up";
    EXPECT_NE(record_text(later, 1.0).find(R"("ts":0,)"), std::string::npos) << "before the lap start clamps to 0";
}

constexpr std::string_view kTwoSamples =
    R"([{"v":2,"ts":0,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8,"x":0,"y":0},)"
    R"({"v":2,"ts":16,"s":null,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8,"lt":-475123456,"fl":24,"ab":true}])";

TEST(SampleBlob, CurrentBlobTurnsIntoItsOlderForm) {
    auto legacy = legacy_telemetry_blob(gzip_of(kTwoSamples));
    ASSERT_TRUE(legacy);
    // The older form is the same text without the version member of each record, compressed again
    // in the same way. Comparing whole gzips demands that every other byte of the text survives,
    // including the null speed and "12.0".
    EXPECT_EQ(*legacy,
              gzip_of(R"([{"ts":0,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8,"x":0,"y":0},)"
                      R"({"ts":16,"s":null,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8,"lt":-475123456,)"
                      R"("fl":24,"ab":true}])"));

    // White space before the array is skipped.
    EXPECT_TRUE(legacy_telemetry_blob(gzip_of(" \n[" + std::string(kTwoSamples.substr(1)))));
}

TEST(SampleBlob, NoOlderFormForAnythingThisProgramDidNotWrite) {
    const std::string one = R"({"v":2,"ts":0,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8})";
    // Each text departs from what the serializer writes in one respect, and even harmless JSON
    // differences count. White space is tolerated before the array, as the test above shows, but
    // not after it or between records.
    const std::pair<const char*, std::string> texts[] = {
        {"empty array", "[]"},
        {"space after a comma", "[" + one + ", " + one + "]"},
        {"space after the array", "[" + one + "] "},
        {"other member order", R"([{"ts":0,"v":2,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8}])"},
        {"integer speed", R"([{"v":2,"ts":0,"s":12,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8}])"},
        {"version 3", R"([{"v":3,"ts":0,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8}])"},
        {"already without version", R"([{"ts":0,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8}])"},
        {"unknown member", R"([{"v":2,"ts":0,"s":12.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8,"q":1}])"},
        {"value out of range", R"([{"v":2,"ts":0,"s":12.0,"d":70000,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8}])"},
        {"not an array", one},
        {"unclosed", "[" + one},
    };
    for (const auto& [name, text] : texts) EXPECT_FALSE(legacy_telemetry_blob(gzip_of(text))) << name;

    // The same text in another gzip header, damaged, or not there at all.
    std::vector<std::uint8_t> unix_header = gzip_of(kTwoSamples);
    // Byte 9 of a gzip header names the operating system. Changing 255 to 3 leaves the data and
    // its checksum valid, so the refusal below is due to the header alone.
    unix_header[9] = 3;
    ASSERT_TRUE(core::gzip_decompress(unix_header, 1 << 20)) << "still a valid gzip";
    EXPECT_FALSE(legacy_telemetry_blob(unix_header));
    std::vector<std::uint8_t> truncated = gzip_of(kTwoSamples);
    // A gzip ends in four bytes of checksum and four of size, so this cut leaves the size
    // incomplete.
    truncated.resize(truncated.size() - 3);
    EXPECT_FALSE(legacy_telemetry_blob(truncated));
    EXPECT_FALSE(legacy_telemetry_blob({}));
}

TEST(SampleBlob, TranscoderFailureCodes) {
    const std::string one = R"({"v":2,"ts":0,"s":1.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8})";
    // The transcoder takes the text after the opening bracket, which is why a lone "]" stands for
    // an empty array. A missing closing bracket and a trailing comma are both format errors.
    const std::pair<std::string, LegacyTranscodeError> cases[] = {
        {"]", LegacyTranscodeError::replay_empty},
        {R"({"ts":0,"s":1.0,"d":1,"b":2,"th":3,"r":4,"g":5,"st":-6,"la":7,"lo":8}])",
         LegacyTranscodeError::replay_marker},
        {one + "," + one, LegacyTranscodeError::replay_format},
        {one + ",]", LegacyTranscodeError::replay_format},
    };
    for (const auto& [text, code] : cases) {
        auto result = transcode_legacy_samples(text, kMaxDecodedBlobBytes);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(legacy_transcode_error_code(result.error()), legacy_transcode_error_code(code)) << text;
    }
    const std::string two = one + "," + one + "]";
    auto fits = transcode_legacy_samples(two, kMaxDecodedBlobBytes);
    ASSERT_TRUE(fits);
    // The cap applies to the output and is inclusive: one byte less than the result needs is
    // refused, the exact size is accepted.
    auto too_small = transcode_legacy_samples(two, fits->size() - 1);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error(), LegacyTranscodeError::replay_limit);
    EXPECT_TRUE(transcode_legacy_samples(two, fits->size()));
}

TEST(SampleBlob, AppendWithinCapNeverPassesTheCap) {
    // Leaves room for two bytes. Appending three must change nothing, not even fill the gap, and
    // appending two must fill the buffer exactly.
    std::vector<std::uint8_t> buffer(kMaxDecodedBlobBytes - 2, 0);
    const std::uint8_t three[] = {1, 2, 3};
    EXPECT_FALSE(append_within_cap(buffer, three));
    EXPECT_EQ(buffer.size(), kMaxDecodedBlobBytes - 2);
    EXPECT_TRUE(append_within_cap(buffer, std::span(three, 2)));
    EXPECT_EQ(buffer.size(), kMaxDecodedBlobBytes);
    // Ordinary vector growth may reserve far more than is needed, so the capacity is checked as
    // well as the size.
    EXPECT_EQ(buffer.capacity(), kMaxDecodedBlobBytes) << "no reservation beyond the cap";
}

}  // namespace
}  // namespace zv::storage
