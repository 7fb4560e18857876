// Checks against a real recording kept outside the repository: the test
// writer reproduces its layout byte for byte, and the tool's answer on it
// follows from its rows. Skipped where the recording is absent.

#include "support/ibt_writer.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace zv::lap_extractor::test {
namespace {

const std::filesystem::path recording =
    std::filesystem::path(IBT_FIXTURE_DIR) / "spielberg-pitlane-390rows.ibt";

// Loads the recording afresh for each test and reads it by raw byte offsets, without the
// extractor's own parser, so the expectations do not depend on the code being tested. Offsets
// passed to the readers must lie inside bytes_.
class Recording : public testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(recording)) {
            // Skipping in SetUp also keeps the test body from running, so the bodies can count on
            // bytes_ being filled.
            GTEST_SKIP() << "recording not present: " << recording;
        }
        std::ifstream in(recording, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto view = std::as_bytes(std::span(text));
        bytes_.assign(view.begin(), view.end());
    }

    template <typename T>
    T at(std::size_t offset) const {
        T value{};
        // Copying instead of casting the pointer allows offsets that are not aligned for T. The
        // value is taken in the machine's own byte order.
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }
    std::string text(std::size_t offset, std::size_t size) const {
        std::string field(reinterpret_cast<const char*>(bytes_.data() + offset), size);
        // A field without a NUL is returned whole, since find then gives npos and substr runs to
        // the end.
        return field.substr(0, field.find('\0'));
    }
    std::size_t variable_header(std::size_t k) const {
        // The int32 at 28 locates the first variable header and each one takes 144 bytes. As read
        // in this file, a header has its type at 0, value offset at 4, count at 8, time flag at
        // 12, name at 16, description at 48 and a 32-byte unit at 112, which ends at 144.
        return static_cast<std::size_t>(at<std::int32_t>(28)) + 144 * k;
    }
    // Value offset of the first variable header with this name.
    std::size_t offset_of(std::string_view name) const {
        for (std::int32_t k = 0; k < at<std::int32_t>(24); ++k) {
            if (text(variable_header(static_cast<std::size_t>(k)) + 16, 32) == name) {
                return static_cast<std::size_t>(at<std::int32_t>(variable_header(static_cast<std::size_t>(k)) + 4));
            }
        }
        // A fatal assertion cannot be used in a function that returns a value, so this records the
        // failure and the test runs on with offset 0.
        ADD_FAILURE() << "no channel " << name;
        return 0;
    }
    std::size_t row(std::size_t i) const {
        // The first row starts at the offset stored at 52 and rows follow without gaps, each as
        // long as the int32 at 36 says.
        return static_cast<std::size_t>(at<std::int32_t>(52)) +
               static_cast<std::size_t>(at<std::int32_t>(36)) * i;
    }
    std::size_t record_count() const { return static_cast<std::size_t>(at<std::int32_t>(140)); }

    std::vector<std::byte> bytes_;
};

// Feeds the channels, session text, disk header and raw rows read from the recording into the
// writer, then compares the whole output. Channels must be added in header order, as that order is
// part of the bytes compared.
TEST_F(Recording, WriterReproducesTheRecordingByteForByte) {
    zv::test::IbtWriter writer;
    for (std::int32_t k = 0; k < at<std::int32_t>(24); ++k) {
        const std::size_t h = variable_header(static_cast<std::size_t>(k));
        writer.add_channel({
            .name = text(h + 16, 32),
            .type = static_cast<zv::test::IbtType>(at<std::int32_t>(h)),
            .count = at<std::int32_t>(h + 8),
            .count_as_time = at<std::uint8_t>(h + 12) != 0,
            .description = text(h + 48, 64),
            .unit = text(h + 112, 32),
        });
    }
    const auto info_offset = static_cast<std::size_t>(at<std::int32_t>(20));
    // The text is cut at its first NUL, so any padding behind it has to come from the writer for
    // the sizes to agree.
    writer.set_session_info(text(info_offset, static_cast<std::size_t>(at<std::int32_t>(16))));
    writer.set_disk_header({
        .start_date = at<std::int64_t>(112),
        .start_time = at<double>(120),
        .end_time = at<double>(128),
        .lap_count = at<std::int32_t>(136),
    });
    // Fields the writer cannot derive from channels and rows.
    writer.set_overrides({
        .version = at<std::int32_t>(0),
        .status = at<std::int32_t>(4),
        .tick_rate = at<std::int32_t>(8),
        .session_info_update = at<std::int32_t>(12),
        .tick_count = at<std::int32_t>(48),
    });
    const auto row_length = static_cast<std::size_t>(at<std::int32_t>(36));
    // Must hold before rows are copied, because each callback below writes a whole recorded row
    // from offset 0 of the writer's row.
    ASSERT_EQ(writer.row_length(), at<std::int32_t>(36));

    const auto written = writer.bytes(record_count(), [&](std::size_t i, zv::test::IbtRow& values) {
        values.set_bytes(0, std::span(bytes_).subspan(row(i), row_length));
    });
    // Stops on a size mismatch, so a layout of the wrong length is reported by its two sizes
    // rather than as a bare inequality.
    ASSERT_EQ(written.size(), bytes_.size());
    EXPECT_TRUE(written == bytes_);
}

TEST_F(Recording, NoLapIsCompletedSoNoneIsListed) {
    // Every row carries the same lap number and the lap fraction never wraps,
    // so no boundary occurs, no segment closes, and every request fails with
    // an empty list.
    const std::size_t lap = offset_of("Lap");
    const std::size_t pct = offset_of("LapDistPct");
    const auto first_lap = at<std::int32_t>(row(0) + lap);
    // Starting at 0 keeps the first row from counting as a wrap, which needs a fall from above 0.9
    // to below 0.1 between neighbours, such as 0.95 to 0.02.
    float previous = 0.0f;
    for (std::size_t i = 0; i < record_count(); ++i) {
        ASSERT_EQ(at<std::int32_t>(row(i) + lap), first_lap) << "row " << i;
        const auto fraction = at<float>(row(i) + pct);
        ASSERT_FALSE(previous > 0.9f && fraction < 0.1f) << "row " << i;
        previous = fraction;
    }
    ASSERT_EQ(first_lap, 9);

    // Lap 9 is the one the rows carry and lap 1 does not occur in them; both must get the same
    // answer, because an unfinished lap counts as missing.
    for (const std::string number : {"9", "1"}) {
        const ToolRun run = run_tool({recording.string(), number});
        EXPECT_EQ(run.err, "Lap " + number + " not found or invalid. Available laps:\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exit_code, 1);
    }
}

}  // namespace
}  // namespace zv::lap_extractor::test
