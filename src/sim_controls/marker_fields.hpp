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

}  // namespace zv::sim_controls
