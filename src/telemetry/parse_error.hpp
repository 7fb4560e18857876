#pragma once

// Why a telemetry file yields no storable laps. Shared by both file families;
// the order of the cases is their number in the file-processing error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zv::telemetry {

struct TooManyLaps {
    std::uint64_t laps = 0;
    std::uint64_t limit = 0;
    bool operator==(const TooManyLaps&) const = default;
};
struct NoValidLaps {
    bool operator==(const NoValidLaps&) const = default;
};
struct LapsTooShort {
    std::uint32_t min_ms = 0;
    bool operator==(const LapsTooShort&) const = default;
};
struct AllPitLaps {
    bool operator==(const AllPitLaps&) const = default;
};
struct RequiredChannelMissing {
    std::string channel;
    bool operator==(const RequiredChannelMissing&) const = default;
};
struct MemoryCeilingExceeded {
    std::uint64_t laps = 0;
    std::uint64_t limit = 0;
    bool operator==(const MemoryCeilingExceeded&) const = default;
};
struct LapTooLarge {
    std::int64_t lap = 0;
    std::string dimension;
    std::uint64_t actual = 0;
    std::uint64_t limit = 0;
    bool operator==(const LapTooLarge&) const = default;
};

using TelemetryParseError = std::variant<TooManyLaps, NoValidLaps, LapsTooShort, AllPitLaps,
                                         RequiredChannelMissing, MemoryCeilingExceeded, LapTooLarge>;

// "TOO_MANY_LAPS", "NO_VALID_LAPS", ... as the front end knows them.
std::string_view parse_error_code(const TelemetryParseError& error);
// The user-facing text, e.g. "Required telemetry channel missing: SessionTime".
std::string parse_error_message(const TelemetryParseError& error);
// The front end's translation key: "ibtFiles.tooManyLaps" for too many laps,
// "ibtFiles.errors.processFailed" for the others.
std::string_view parse_error_i18n_key(const TelemetryParseError& error);

// Storing a session's derived analysis failed; the same words for every
// simulator, `detail` being the storage's text.
std::string derived_persistence_message(std::string_view detail);

namespace detail {
template <class T, class Variant>
struct IsCaseOf;
template <class T, class... Cases>
struct IsCaseOf<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {};
}  // namespace detail

template <class T>
inline constexpr bool is_parse_error_case = detail::IsCaseOf<T, TelemetryParseError>::value;

// The telemetry parse case of a simulator's file error (whose first seven
// cases are those of TelemetryParseError); none for its other cases.
template <class... Cases>
std::optional<TelemetryParseError> as_parse_error(const std::variant<Cases...>& error) {
    return std::visit(
        [](const auto& e) -> std::optional<TelemetryParseError> {
            if constexpr (is_parse_error_case<std::remove_cvref_t<decltype(e)>>) {
                return TelemetryParseError(e);
            } else {
                return std::nullopt;
            }
        },
        error);
}

}  // namespace zv::telemetry
