// The failure values of both simulators' files: display texts, codes,
// translation keys and what each leaves on the file row.

#include "lmu/internal/parse_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files/processing_error.hpp"
#include "files/file_outcome.hpp"

namespace zv::lmu {
namespace {

using storage::TelemetryFileStatus;
namespace t = telemetry;

// What one failure should leave on the file row; an empty `code` means that no error code is
// recorded.
struct Expected {
    TelemetryFileStatus status;
    std::optional<std::string> code;
    std::string message;
};

// Checks all three fields even when one differs, and `name` tells which case and route failed.
void expect_outcome(const files::FailureOutcome& outcome, const Expected& expected, const std::string& name) {
    EXPECT_EQ(outcome.status, expected.status) << name;
    EXPECT_EQ(outcome.error_code, expected.code) << name;
    EXPECT_EQ(outcome.error_message, expected.message) << name;
}

// Puts each shared parse error through three routes that must end in the same outcome: directly,
// wrapped as a ProcessingError, and wrapped as an LmuParseError. A difference between the
// simulators would show up as a mismatch on one route only.
TEST(FileFailures, TelemetryParseErrorsAreTheSameForBothSimulators) {
    struct Case {
        t::TelemetryParseError error;
        Expected expected;
        const char* i18n_key;
    };
    // Only too many laps counts as skipped and has its own translation key; the other errors are
    // parse errors sharing one key. Limits are exceeded by one where possible to tell the numbers
    // apart: LapTooLarge with 100'001 against 100'000 must print the actual count first, then the
    // limit.
    const Case cases[] = {
        {t::TooManyLaps{150, 100},
         {TelemetryFileStatus::skipped_too_many_laps, "TOO_MANY_LAPS",
          "150 valid laps exceeds the per-session limit of 100"},
         "ibtFiles.tooManyLaps"},
        {t::NoValidLaps{}, {TelemetryFileStatus::parse_error, "NO_VALID_LAPS", "No valid laps found"},
         "ibtFiles.errors.processFailed"},
        {t::LapsTooShort{113'550},
         {TelemetryFileStatus::parse_error, "LAPS_TOO_SHORT",
          "Every complete lap was shorter than 113550 ms, faster than this track allows"},
         "ibtFiles.errors.processFailed"},
        {t::AllPitLaps{}, {TelemetryFileStatus::parse_error, "ALL_PIT_LAPS", "Every lap began or ended in the pits"},
         "ibtFiles.errors.processFailed"},
        {t::RequiredChannelMissing{"Lap Time"},
         {TelemetryFileStatus::parse_error, "REQUIRED_CHANNEL_MISSING", "Required telemetry channel missing: Lap Time"},
         "ibtFiles.errors.processFailed"},
        {t::MemoryCeilingExceeded{10'001, 10'000},
         {TelemetryFileStatus::parse_error, "PARSER_MEMORY_SAFETY_CEILING_EXCEEDED",
          "Parser memory-safety ceiling exceeded: 10001 laps (maximum safe value: 10000)"},
         "ibtFiles.errors.processFailed"},
        {t::LapTooLarge{3, "samples", 100'001, 100'000},
         {TelemetryFileStatus::parse_error, "LAP_TOO_LARGE",
          "Lap 3 is too long to store locally (samples 100001 exceeds 100000)"},
         "ibtFiles.errors.processFailed"},
    };
    for (const Case& c : cases) {
        // Serves as the label in messages; the recorded code is compared with the literal in the
        // table, so a wrong code cannot confirm itself.
        const std::string code(t::parse_error_code(c.error));
        EXPECT_EQ(t::parse_error_i18n_key(c.error), c.i18n_key) << code;
        expect_outcome(files::failure_outcome(c.error), c.expected, code);
        // The "ibt " and "lmu " prefixes tell the two wrapped routes apart from the direct one
        // above, which uses the bare code.
        expect_outcome(files::failure_outcome(files::to_processing_error(c.error)), c.expected, "ibt " + code);
        expect_outcome(failure_outcome(from_telemetry_error(c.error)), c.expected, "lmu " + code);
        // Unwrapping must give back an equal error, including its numbers and names, not just the
        // same kind.
        EXPECT_EQ(t::as_parse_error(from_telemetry_error(c.error)), c.error) << code;
    }
}

// Covers the failures that belong to one simulator's own error type. Each must end as parse_error
// with its display text as the message and no code.
TEST(FileFailures, OtherFailuresAreRecordedWithoutCode) {
    // Status and missing code are the same for all cases here, so only the message varies.
    const auto no_code = [](std::string message) {
        return Expected{TelemetryFileStatus::parse_error, std::nullopt, std::move(message)};
    };
    struct IbtCase {
        files::ProcessingError error;
        std::string message;
    };
    // The detail carried by each error follows a fixed prefix: ParseFailed with "bad header"
    // becomes "Failed to parse IBT file: bad header".
    const IbtCase ibt_cases[] = {
        {files::OpenFailed{t::io_error("No such file or directory")},
         "Failed to open file: No such file or directory"},
        {files::ParseFailed{"bad header"}, "Failed to parse IBT file: bad header"},
        {files::MissingVariable{"SessionTime"}, "Required variable not found: SessionTime"},
        {files::DatabaseFailed{"database is locked"}, "Database error: database is locked"},
        {files::DerivedIntelligenceFailed{"disk I/O error"},
         "Derived intelligence persistence failed; retry processing this file: disk I/O error"},
    };
    for (const IbtCase& c : ibt_cases) {
        EXPECT_EQ(files::error_message(c.error), c.message);
        // An empty result marks the error as not one of the shared telemetry errors, the
        // counterpart of the round trip in the test above.
        EXPECT_FALSE(t::as_parse_error(c.error)) << c.message;
        expect_outcome(files::failure_outcome(c.error), no_code(c.message), c.message);
    }

    struct LmuCase {
        LmuParseError error;
        std::string message;
    };
    // Details may contain colons themselves, as in "catalog: boom", and must come through
    // unchanged after the prefix.
    const LmuCase lmu_cases[] = {
        {FileNotFound{"/x.duckdb: gone"}, "File not found: /x.duckdb: gone"},
        {DuckDb{"catalog: boom"}, "DuckDB error: catalog: boom"},
        {FileLocked{"WAL snapshot: denied"}, "File is locked (LMU may still be writing): WAL snapshot: denied"},
        {WalActive{"/x.duckdb has a write-ahead log still being written"},
         "File is still being written (LMU has a fresh write-ahead log): /x.duckdb has a write-ahead log still being "
         "written"},
        {InvalidData{"No GPS Time data found"}, "Invalid telemetry data: No GPS Time data found"},
        // The same words as for .ibt files.
        {DerivedPersistence{"disk I/O error"},
         "Derived intelligence persistence failed; retry processing this file: disk I/O error"},
    };
    for (const LmuCase& c : lmu_cases) {
        // The same three checks as for .ibt files, but the unqualified calls here take an
        // LmuParseError directly, without converting it to a ProcessingError first.
        EXPECT_EQ(error_message(c.error), c.message);
        EXPECT_FALSE(t::as_parse_error(c.error)) << c.message;
        expect_outcome(failure_outcome(c.error), no_code(c.message), c.message);
    }
}

}  // namespace
}  // namespace zv::lmu
