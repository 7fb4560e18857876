/*
 * Refuses marker mutations with foreign keys and reads a marker's source mode. The key set comes
 * from one lookup by variant, which serves both the check and the list in its error.
 */
#include "sim_controls/marker_fields.hpp"

#include "core/json_tagged.hpp"
#include "core/try.hpp"

#include <algorithm>

namespace zv::sim_controls {

std::span<const std::string_view> marker_mutation_fields(MarkerMutationVariant variant) {
    if (variant == MarkerMutationVariant::create) return kMarkerCreateFields;
    return kMarkerByIdFields;
}

std::expected<void, core::JsonError> check_marker_mutation_fields(const core::Json& value,
                                                                  MarkerMutationVariant variant) {
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "a marker mutation object"));
    const auto fields = marker_mutation_fields(variant);
    // Only foreign keys are looked for: a missing one passes, so an empty object is accepted here
    // for either variant.
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(fields, std::string_view(key)) == fields.end()) {
            return std::unexpected(core::unknown_field(key, fields));
        }
    }
    return {};
}

std::expected<MarkerSourceMode, core::JsonError> read_marker_source_mode(const core::Json& value,
                                                                         MarkerModeRecord record) {
    static constexpr std::array<std::string_view, 2> kModes = {"live", "replay"};
    const std::size_t mode =
        ZV_TRY(core::read_variant_name_index(value, kModes, record == MarkerModeRecord::create_mutation));
    // The index follows kModes, so 0 is live and 1 is replay; reordering the names would swap the
    // modes.
    return mode == 0 ? MarkerSourceMode::live : MarkerSourceMode::replay;
}

}  // namespace zv::sim_controls
