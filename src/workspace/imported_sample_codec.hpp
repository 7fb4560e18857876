#pragma once

// Laps imported from the telemetry-sharing site arrive as JSON the program
// did not write. This file holds the strict reader of such text (duplicate
// keys, non-finite numbers and deep nesting refused, the read budget checked
// before every value), the proof of an imported sample document before it
// is kept or sent, and the context record of one imported lap save with its
// one canonical text.

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "telemetry/read_budget.hpp"
#include "telemetry/track_context.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::workspace {

inline constexpr std::size_t kImportedJsonMaxDepth = 32;
inline constexpr std::size_t kImportedSamplesMaxPlainBytes = 20'971'520;
inline constexpr std::size_t kImportedSamplesMaxGzipBytes = 8'388'608;
inline constexpr std::uint32_t kImportedSamplesMaxCount = 100'000;
// Copying, inflating and hashing go in steps of this size, the budget
// checked before each.
inline constexpr std::size_t kImportedStepBytes = 8'192;

// Why the strict reader stopped: "read_budget", "json_depth",
// "duplicate_json_key", "non_finite_number", or the reader's own message for
// malformed text. `reason` is the budget's failure for "read_budget" and
// tooLarge for "json_depth".
struct ImportedJsonError {
    std::string message;
    std::optional<telemetry::LapReadFailure> reason;
};

// One JSON value and nothing after it but whitespace; every number is held
// as a double. At most 32 levels of arrays and objects.
std::expected<core::Json, ImportedJsonError> read_imported_json_value(std::string_view text,
                                                                      const telemetry::ReadBudget& budget);

struct DecodedGarage61Samples {
    std::vector<std::uint8_t> decoded;  // the JSON text
    std::string decoded_sha256;
    std::optional<std::string> compressed_sha256;  // of the input, for gzip input only
    std::size_t input_bytes = 0;
    std::uint32_t sample_count = 0;
    bool plain = true;
};

// Proves a sample document (one gzip member when `plain` is false): a JSON
// array of 1 to 100,000 objects, each with the core channels "speed",
// "brake" and "lapDistPct", every known channel of the right type and range.
// Failures: cancelled, deadline, invalidData, tooLarge.
std::expected<DecodedGarage61Samples, telemetry::LapReadFailure> decode_garage61_samples(
    std::span<const std::uint8_t> bytes, bool plain, const telemetry::ReadBudget& budget);

// ---- the context of one imported lap save -----------------------------------

// The key columns of both private stores: whose, where and in which
// workspace.
struct JournalScope {
    core::Uuid owner_id;
    std::string environment;
    core::Uuid workspace_id;

    friend bool operator==(const JournalScope&, const JournalScope&) = default;
};

struct ImportedSaveContext {
    JournalScope scope;
    core::Uuid operation_id;
    core::Uuid anchor_session_id;
    std::string filename;
    telemetry::HistoricalTrackContext expected_track_context;
    std::optional<std::string> expected_car;
};

// Exactly the six keys (and the nested ones), strictly typed; UUIDs in the
// hyphenated form.
std::expected<ImportedSaveContext, std::string> parse_imported_save_context(std::string_view text);
// The canonical text: compact, keys in the fixed order, absent texts null.
std::expected<std::string, std::string> write_imported_save_context(const ImportedSaveContext& context);
bool imported_save_contexts_equal(const ImportedSaveContext& a, const ImportedSaveContext& b);

}  // namespace zv::workspace
