/*
 * Turns a parse error variant into a stable code, an English message and a translation key. The
 * code comes from the variant's index, the message from a visit over its alternatives, and the key
 * from a single type test. A separate helper words the failure to persist derived data.
 */
#include "telemetry/parse_error.hpp"

#include <fmt/format.h>

namespace zv::telemetry {

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by alternative type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string_view parse_error_code(const TelemetryParseError& error) {
    // Entries must stand in the order of the variant's alternatives, because the index selects the
    // code. Reordering the variant alone would silently pair errors with wrong codes.
    static constexpr std::string_view codes[] = {
        "TOO_MANY_LAPS",           "NO_VALID_LAPS", "LAPS_TOO_SHORT", "ALL_PIT_LAPS", "REQUIRED_CHANNEL_MISSING",
        "PARSER_MEMORY_SAFETY_CEILING_EXCEEDED", "LAP_TOO_LARGE",
    };
    return codes[error.index()];
}

std::string parse_error_message(const TelemetryParseError& error) {
    // std::visit needs one return type from every lambda, hence the fixed texts are wrapped in
    // std::string. A new alternative without a matching lambda does not compile.
    return std::visit(
        Overloaded{
            [](const TooManyLaps& e) {
                return fmt::format("{} valid laps exceeds the per-session limit of {}", e.laps, e.limit);
            },
            [](const NoValidLaps&) { return std::string("No valid laps found"); },
            [](const LapsTooShort& e) {
                return fmt::format("Every complete lap was shorter than {} ms, faster than this track allows",
                                   e.min_ms);
            },
            [](const AllPitLaps&) { return std::string("Every lap began or ended in the pits"); },
            [](const RequiredChannelMissing& e) {
                return fmt::format("Required telemetry channel missing: {}", e.channel);
            },
            [](const MemoryCeilingExceeded& e) {
                return fmt::format("Parser memory-safety ceiling exceeded: {} laps (maximum safe value: {})", e.laps,
                                   e.limit);
            },
            [](const LapTooLarge& e) {
                return fmt::format("Lap {} is too long to store locally ({} {} exceeds {})", e.lap, e.dimension,
                                   e.actual, e.limit);
            },
        },
        error);
}

std::string_view parse_error_i18n_key(const TelemetryParseError& error) {
    // Every alternative other than TooManyLaps shares the general failure key, including ones
    // added later.
    return std::holds_alternative<TooManyLaps>(error) ? "ibtFiles.tooManyLaps" : "ibtFiles.errors.processFailed";
}

std::string derived_persistence_message(std::string_view detail) {
    return fmt::format("Derived intelligence persistence failed; retry processing this file: {}", detail);
}

}  // namespace zv::telemetry
