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

std::expected<MarkerSourceMode, core::JsonError> read_marker_source_mode(const core::Json& value,
                                                                         MarkerModeRecord record) {
    static constexpr std::array<std::string_view, 2> kModes = {"live", "replay"};
    std::string_view text;
    if (value.is_string()) {
        text = value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1) {
        const core::Json& inner = value.begin().value();
        const bool empty_object = inner.is_object() && inner.empty();
        if (!inner.is_null() && !(empty_object && record == MarkerModeRecord::create_mutation)) {
            return std::unexpected(core::invalid_type(inner, "unit variant"));
        }
        text = value.begin().key();
    } else {
        return std::unexpected(core::invalid_type(value, "enum MarkerSourceMode"));
    }
    const auto found = std::ranges::find(kModes, text);
    if (found == kModes.end()) return std::unexpected(core::unknown_variant(text, kModes));
    return found == kModes.begin() ? MarkerSourceMode::live : MarkerSourceMode::replay;
}

}  // namespace zv::sim_controls
