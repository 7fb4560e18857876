#include "sim_controls/corner_anchors.hpp"

#include "core/try.hpp"

#include <array>
#include <span>
#include <string_view>

namespace zv::sim_controls {

namespace {

constexpr std::array<std::string_view, 2> kImportedAnchorKeys = {"label", "entryFraction"};

}  // namespace

std::expected<ImportedAnchor, core::JsonError> read_imported_anchor(const core::Json& value) {
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "ImportedAnchor", .fields = kImportedAnchorKeys}));
    ImportedAnchor anchor;
    anchor.label = ZV_TRY(record.get<std::string>("label"));
    anchor.entry_fraction = ZV_TRY(record.get<double>("entryFraction"));
    return anchor;
}

std::expected<std::vector<ImportedAnchor>, core::JsonError> read_imported_anchors(const core::Json& value) {
    const std::span<const core::Json> items = ZV_TRY(core::read_array(value));
    std::vector<ImportedAnchor> anchors;
    anchors.reserve(items.size());
    for (const core::Json& item : items) anchors.push_back(ZV_TRY(read_imported_anchor(item)));
    return anchors;
}

}  // namespace zv::sim_controls
