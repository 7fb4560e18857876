#include "sim_controls/marker_fields.hpp"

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
    for (const auto& [key, member] : value.items()) {
        if (std::ranges::find(fields, std::string_view(key)) == fields.end()) {
            return std::unexpected(core::unknown_field(key, fields));
        }
    }
    return {};
}

}  // namespace zv::sim_controls
