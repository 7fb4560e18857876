// The diagnostics export text built from daily log files written here.

#include "app/diagnostics_document.hpp"

#include "core/clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zv::app {
namespace {

constexpr std::string_view kSalt = "diagnostics-test-salt";

// 23:30 UTC on 28 February is already 1 March at the export's local offset.
constexpr std::string_view kExportText = "2026-03-01T01:30:00+02:00";
// Dereferenced unchecked because the literal is well formed. It must stay the same moment as
// kExportText, since both go into one call.
core::WallTime export_instant() { return *core::parse_rfc3339("2026-02-28T23:30:00Z"); }

// Must end in exactly one line feed: the tests append either the "file:" lines or the blank line
// before the turn section straight to it.
const std::string kHeader =
    "ZARNEL DIVUVED DIAGNOSTICS\n"
    "format: 1\n"
    "generated_at: 2026-03-01T01:30:00+02:00\n"
    "app_version: 1.5.11\n"
    "environment: production\n"
    "platform: windows\n"
    "days: 3\n"
    "redaction: tokens, credentials, account details, file paths and identifiers removed; no telemetry and no "
    "conversations are included\n";

std::string build(const test::TempDir& dir) {
    return build_diagnostics_document(dir.path(), export_instant(), kExportText, kSalt);
}

TEST(DiagnosticsDocument, WithoutLogsOnlyTheHeaderAndAnEmptyTurnSection) {
    const test::TempDir dir;
    EXPECT_EQ(build(dir), kHeader + "\n=== ENGINEER TURNS (0 lines) ===\n");
    // A folder that does not exist gives the same text as an empty one, not an error.
    EXPECT_EQ(build_diagnostics_document(dir / "missing", export_instant(), kExportText, kSalt),
              kHeader + "\n=== ENGINEER TURNS (0 lines) ===\n");
}

TEST(DiagnosticsDocument, ReadsTheLastThreeLocalDaysRedactedWithTheTurnLinesGathered) {
    const test::TempDir dir;
    // Four physical lines of which three count: the carriage return is dropped, the line of spaces
    // vanishes, and the last line gains the line feed it lacks.
    dir.write("divuved.2026-03-01.log",
              "10:00 INFO sign-in by driver@example.com\r\n"
              "   \n"
              R"({"level":"INFO","fields":{"message":"engineer turn refused","token":"Bearer abcdef123456"}})"
              "\n"
              "10:02 INFO last line without a line feed");
    dir.write("divuved.2026-02-28.log", "09:00 INFO yesterday\n");
    // The window is 27 February to 1 March, counted back from the local date. Counted from the UTC
    // date, 28 February, it would start on the 26th and let this file in.
    dir.write("divuved.2026-02-26.log", "too old\n");       // three days before
    // Has the length and digit layout of a proper name, so a check of shape alone would accept it.
    dir.write("divuved.2026-02-30.log", "no such day\n");   // an impossible date
    dir.write("divuved.2026-2-27.log", "short name\n");     // 21 bytes
    // Starts with a complete name inside the window, so matching only the beginning would take it.
    dir.write("divuved.2026-02-27.log.1", "long name\n");
    // The name and date are both acceptable here; being a folder is what keeps it out.
    std::filesystem::create_directory(dir / "divuved.2026-02-27.log");

    // Keys sorted, the sensitive member's value filtered.
    const std::string turn = R"({"fields":{"message":"engineer turn refused","token":"[Filtered]"},"level":"INFO"})";
    // Days run oldest first. The turn line appears twice, gathered at the top and again in its
    // place in the log, and still counts among that file's three lines.
    EXPECT_EQ(build(dir), kHeader +
                              "file: divuved.2026-02-28.log (1 lines)\n"
                              "file: divuved.2026-03-01.log (3 lines)\n"
                              "\n=== ENGINEER TURNS (1 lines) ===\n" +
                              turn +
                              "\n"
                              "\n=== LOG divuved.2026-02-28.log ===\n"
                              "09:00 INFO yesterday\n"
                              "\n=== LOG divuved.2026-03-01.log ===\n"
                              "10:00 INFO sign-in by <email>\n" +
                              turn +
                              "\n"
                              "10:02 INFO last line without a line feed\n");
}

TEST(DiagnosticsDocument, LinksAndUnreadableFilesAreSkipped) {
    const test::TempDir dir;
    const auto outside = dir.write("elsewhere.txt", "linked\n");
    // The name is in the window and the target is readable text, so only being a link excludes it.
    std::filesystem::create_symlink(outside, dir / "divuved.2026-03-01.log");
    // The byte FF never occurs in UTF-8. One such byte drops the whole file, its "file:" line
    // included, not just the line holding it.
    dir.write("divuved.2026-02-28.log", std::string("bad \xFF byte\n"));
    EXPECT_EQ(build(dir), kHeader + "\n=== ENGINEER TURNS (0 lines) ===\n");
}

TEST(DiagnosticsDocument, LongLinesAreCutAtACharacterBoundary) {
    const test::TempDir dir;
    // "é" would straddle the cut; a JSON object that the cut breaks is taken as text.
    const std::string text_line = std::string(32'767, 'a') + "\xC3\xA9" + std::string(7'231, 'b');
    // Losing its closing quote and braces makes this invalid JSON. It is all ASCII, so the cut
    // falls exactly at the limit.
    const std::string json_line = R"({"fields":{"message":")" + std::string(40'000, 'c') + R"("}})";
    dir.write("divuved.2026-03-01.log", text_line + "\n" + json_line + "\n");
    const std::string document = build(dir);
    // The line feeds on both sides prove that this is the entire line, ending one byte early
    // rather than with half a character.
    EXPECT_NE(document.find("\n" + std::string(32'767, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(document.find("\xC3\xA9"), std::string::npos);
    EXPECT_NE(document.find("\n" + json_line.substr(0, kDiagnosticsLineBytes) + "\n"), std::string::npos);
    // A shortened line still counts as one line.
    EXPECT_NE(document.find("(2 lines)"), std::string::npos);
}

TEST(DiagnosticsDocument, TheBudgetKeepsTheNewestLines) {
    const test::TempDir dir;
    // Lines of 999 bytes plus the line feed: 4,000 older and 3,000 newer lines
    // are more than the budget holds.
    const auto label = [](char tag, std::size_t i) {
        // Zero padding gives every label 7 bytes, so 7 + 992 + 1 makes 1,000 per line. A number
        // over six digits would make the subtraction wrap around.
        const std::string number = std::to_string(i);
        return tag + std::string(6 - number.size(), '0') + number;
    };
    const auto lines = [&label](char tag, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += label(tag, i) + std::string(992, 'x') + "\n";
        return text;
    };
    dir.write("divuved.2026-02-28.log", lines('o', 4'000));
    dir.write("divuved.2026-03-01.log", lines('n', 3'000));
    const std::string document = build(dir);
    // The newer file whole, then the older one from its end while 1,000 bytes
    // per line stay below what remains.
    const std::size_t older_kept = (kDiagnosticsLogBudget - 3'000 * 1'000 - 1) / 1'000;
    // The 1 subtracted above makes the limit strict: with exactly 1,000,000 bytes remaining, 999
    // older lines would fit, not 1,000.
    EXPECT_NE(document.find("file: divuved.2026-02-28.log (" + std::to_string(older_kept) + " lines)"),
              std::string::npos);
    EXPECT_NE(document.find("file: divuved.2026-03-01.log (3000 lines)"), std::string::npos);
    // The first kept line follows the heading directly. If 1,000 were kept, it would be o003000,
    // as numbering starts at 0.
    EXPECT_NE(document.find("=== LOG divuved.2026-02-28.log ===\n" + label('o', 4'000 - older_kept)),
              std::string::npos);
    // The line just before the first kept one must be gone, which pins the boundary from the other
    // side.
    EXPECT_EQ(document.find("\n" + label('o', 4'000 - older_kept - 1)), std::string::npos);
}

}  // namespace
}  // namespace zv::app
