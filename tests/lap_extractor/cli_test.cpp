// End-to-end: arguments, unreadable files and damaged layouts. Every failure
// must print exactly one "Error: " line, write nothing to standard output and
// exit with 1.

#include "lap_files.hpp"
#include "tool_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace zv::lap_extractor::test {
namespace {

// Three rows: lap 1 from 0.0 to 20 s, then lap 2 begins.
const std::vector<SampleRow> three_rows = rows_at({{0.0, 1}, {10.0, 1}, {20.0, 2}});

// Takes the message without its prefix and line end. The complete error text is compared, so an
// additional progress or warning line fails the test as well.
void expect_error(const ToolRun& run, const std::string& message) {
    EXPECT_EQ(run.err, "Error: " + message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exit_code, 1);
}

// Puts the path in plain double quotes without escaping anything, the form in which the tool's
// open, read and seek messages are expected to show it.
std::string quote(const std::filesystem::path& path) {
    // Appending, not "\"" + ... : g++ 12 at -O3 sees a false overlap in the latter.
    std::string text = "\"";
    text += path.string();
    text += '"';
    return text;
}

TEST(Cli, FewerThanTwoArgumentsPrintsUsageWithOwnPath) {
    const ToolRun none = run_tool({});
    EXPECT_EQ(none.err, std::string("Usage: ") + lap_extractor_path() + " <path_to_ibt_file> <lap_number>\n");
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.exit_code, 1);

    // The second argument replaces the program name the tool is started under. The usage text must
    // repeat that name, not a fixed one.
    const ToolRun path_only = run_tool({"whatever.ibt"}, "my extractor");
    EXPECT_EQ(path_only.err, "Usage: my extractor <path_to_ibt_file> <lap_number>\n");
    EXPECT_EQ(path_only.exit_code, 1);
}

TEST(Cli, ExtraArgumentsAreIgnored) {
    TempDir dir;
    write_lap_file(dir / "a.ibt", three_rows);
    const ToolRun plain = run_tool({(dir / "a.ibt").string(), "1"});
    // The trailing "2" could pass for a lap number, so equal output also shows that the second
    // argument is the one that counts.
    const ToolRun extra = run_tool({(dir / "a.ibt").string(), "1", "--verbose", "2"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(extra.exit_code, 0);
    EXPECT_EQ(extra.out, plain.out);
    EXPECT_EQ(extra.err, plain.err);
}

// The path does not exist, so a tool that opened the file first would report that instead of the
// lap number.
TEST(Cli, UnreadableLapNumberFailsBeforeTheFileIsOpened) {
    // The whole text must be one 32-bit number: blanks on either side, trailing letters and a
    // second sign are refused. 2147483648 is one more than the largest value that fits.
    for (const std::string text : {"abc", "", " 3", "3 ", "3a", "99999999999", "2147483648", "+-1"}) {
        expect_error(run_tool({"/nonexistent/file.ibt", text}),
                     "invalid lap number \"" + text + "\"");
    }
}

TEST(Cli, SignAndLeadingZerosSelectTheSameLap) {
    TempDir dir;
    write_lap_file(dir / "a.ibt", three_rows);
    const ToolRun reference = run_tool({(dir / "a.ibt").string(), "1"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    for (const std::string text : {"+1", "01", "+0001"}) {
        const ToolRun run = run_tool({(dir / "a.ibt").string(), text});
        EXPECT_EQ(run.exit_code, 0) << text;
        EXPECT_EQ(run.out, reference.out) << text;
    }
    const ToolRun lowest = run_tool({(dir / "a.ibt").string(), "-2147483648"});
    // The smallest 32-bit number is accepted as a number and fails only at the lookup. Lap 2 is
    // missing from the list because no later row closes it.
    EXPECT_EQ(lowest.err, "Lap -2147483648 not found or invalid. Available laps:\n  Lap 1: 20.000s\n");
}

TEST(Cli, OperatingSystemErrorsAreReported) {
    TempDir dir;
    expect_error(run_tool({(dir / "missing.ibt").string(), "1"}),
                 "failed to open " + quote(dir / "missing.ibt") + ": No such file or directory");
    // A directory can be opened but not read, so this message names the read rather than the open.
    expect_error(run_tool({dir.path().string(), "1"}),
                 "failed to read " + quote(dir.path()) + ": Is a directory");
}

TEST(Cli, FileEndingInsideTheHeadersIsAnError) {
    TempDir dir;
    const auto path = dir / "short.ibt";
    // With zero rows the row callback does not run, and the bytes hold just the headers and the
    // session text.
    const auto bytes = lap_file_writer().bytes(0, [](std::size_t, zv::test::IbtRow&) {});
    // The main header takes 112 bytes and the disk sub-header 32, so variable headers start at
    // byte 144 and take 144 bytes each. A cut at 111 or 143 is one byte short of a boundary; at
    // 112 the main header is whole and the next part is missing. The last cut keeps three variable
    // headers and 100 bytes of the one with index 3.
    const std::vector<std::pair<std::size_t, std::string>> cuts = {
        {0, "the main header"},
        {111, "the main header"},
        {112, "the disk sub-header"},
        {143, "the disk sub-header"},
        {144 + 144 * 3 + 100, "variable header 3"},
    };
    for (const auto& [size, what] : cuts) {
        ASSERT_TRUE(zv::test::write_bytes(path, std::span(bytes).first(size)).has_value());
        expect_error(run_tool({path.string(), "1"}), "file ends early while reading " + what);
    }
}

// One damaged field and the message it must lead to. The label names the case when a check fails,
// as many cases share one test.
struct LayoutCase {
    const char* label;
    zv::test::IbtHeaderOverrides overrides;
    std::string message;  // {path} stands for the quoted file path
};

TEST(Cli, LayoutFieldsPointingOutsideTheFileOrRowAreErrors) {
    TempDir dir;
    const auto path = dir / "bad.ibt";
    const zv::test::IbtWriter writer = lap_file_writer();
    // Row length and file size come from an undamaged writer, so the expected offsets follow the
    // channel list if it changes.
    const std::int32_t row_length = writer.row_length();
    const auto file_size = writer.bytes(three_rows.size(), [](std::size_t, zv::test::IbtRow&) {}).size();
    // With too large a count, the reader goes on past the real headers and takes session text and
    // rows for more of them. It stops at the first one that does not fit whole, whose index,
    // counted from zero, is the number that do fit.
    const std::size_t headers_in_file = (file_size - 144) / 144;

    // Rows are counted from zero, so seven declared records on three real rows fail at row 3.
    // SessionTime is the first channel the tool needs and sits behind the 4 bytes of SessionTick,
    // so a row of 0 bytes fails there. Lon is last with 8 bytes, and a row shortened by 4 cuts it
    // in half. Cutting a row and one more byte from the file leaves row 0 whole and row 1 one byte
    // short.
    const std::vector<LayoutCase> cases = {
        {"header count beyond the file", {.variable_count = 100000},
         "file ends early while reading variable header " + std::to_string(headers_in_file)},
        {"header offset beyond the file", {.variable_header_offset = 1 << 30},
         "file ends early while reading variable header 0"},
        {"negative header offset", {.variable_header_offset = -1},
         "failed to seek to byte -1 of {path}: Invalid argument"},
        {"negative row length", {.row_length = -8}, "invalid row length -8"},
        {"row length 0", {.row_length = 0},
         "channel \"SessionTime\" at offset 4 with width 8 lies outside the row of 0 bytes"},
        {"row cuts off the last channel", {.row_length = row_length - 4},
         "channel \"Lon\" at offset " + std::to_string(row_length - 8) +
             " with width 8 lies outside the row of " + std::to_string(row_length - 4) + " bytes"},
        {"row longer than the file", {.row_length = 1 << 30}, "file ends early while reading row 0"},
        {"negative first row offset", {.first_row_offset = -5},
         "failed to seek to byte -5 of {path}: Invalid argument"},
        {"more records than rows", {.record_count = 7}, "file ends early while reading row 3"},
        {"file cut inside a row",
         {.truncate_to = file_size - static_cast<std::uint64_t>(row_length) - 1},
         "file ends early while reading row 1"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The file is written anew for every case, so no damage carries over to the next.
        write_lap_file(path, three_rows, {.overrides = c.overrides});
        std::string message = c.message;
        if (const auto at = message.find("{path}"); at != std::string::npos) {
            // The 6 is the length of "{path}". Messages without the placeholder stay as they are.
            message.replace(at, 6, quote(path));
        }
        expect_error(run_tool({path.string(), "1"}), message);
    }
}

TEST(Cli, NoRecordsOrEmptyRowsMeanNoLaps) {
    TempDir dir;
    const auto path = dir / "empty.ibt";
    const auto expect_no_laps = [&] {
        const ToolRun run = run_tool({path.string(), "1"});
        EXPECT_EQ(run.err, "Lap 1 not found or invalid. Available laps:\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.exit_code, 1);
    };
    // The three rows are still in the file; the record count alone decides, and a negative one is
    // treated like zero.
    for (const std::int32_t count : {0, -3}) {
        write_lap_file(path, three_rows, {.overrides = {.record_count = count}});
        expect_no_laps();
    }
    // None of the channels the tool reads, rows of 0 bytes and a count of two
    // billion: answered at once instead of after billions of empty rows.
    zv::test::IbtWriter writer;
    // A channel the tool does not read is needed here: with SessionTime present, a row of 0 bytes
    // would be a layout error instead.
    writer.add_channel({.name = "Other"});
    writer.set_overrides({.row_length = 0, .record_count = std::numeric_limits<std::int32_t>::max()});
    ASSERT_TRUE(writer.write_file(path, 0, [](std::size_t, zv::test::IbtRow&) {}).has_value());
    const auto start = std::chrono::steady_clock::now();
    expect_no_laps();
    // The limit is generous, so a slow machine passes while a loop over two billion rows should
    // not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zv::lap_extractor::test
