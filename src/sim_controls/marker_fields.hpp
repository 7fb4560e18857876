#pragma once

// The closed key sets of the marker mutation request's two variants: the one
// that creates a marker and the one that addresses an existing marker by id.
// A request holding any other key is refused whole before anything of it is
// applied; the values themselves are read by the marker controls.

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace zv::sim_controls {

enum class MarkerMutationVariant : std::uint8_t { create, by_id };

inline constexpr std::array<std::string_view, 5> kMarkerCreateFields = {"label", "mode", "secondsBack", "revision",
                                                                        "contextGeneration"};
inline constexpr std::array<std::string_view, 3> kMarkerByIdFields = {"markerId", "revision", "contextGeneration"};

std::span<const std::string_view> marker_mutation_fields(MarkerMutationVariant variant);

// Every key of `value` (an object) must be one of the variant's, matched as
// exact, case-sensitive text; the first that is not gives an unknown-field
// error listing the variant's keys in their order.
std::expected<void, core::JsonError> check_marker_mutation_fields(const core::Json& value,
                                                                  MarkerMutationVariant variant);

enum class MarkerSourceMode : std::uint8_t { live, replay };

// Where a marker source mode is read: the `sourceMode` of a marker operation,
// or the `mode` of a create mutation, whose content is held before it is read.
enum class MarkerModeRecord : std::uint8_t { operate, create_mutation };

// "live" or "replay"; also the object of that one key with a null value,
// and in a create mutation with an empty object as that value. Any other
// text is refused naming both; an object with no key or several keys, or a
// value that is neither text nor object, is refused.
std::expected<MarkerSourceMode, core::JsonError> read_marker_source_mode(const core::Json& value,
                                                                         MarkerModeRecord record);

}  // namespace zv::sim_controls
