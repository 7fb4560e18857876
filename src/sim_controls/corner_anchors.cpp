/*
 * Reads imported corner anchors from JSON, the list reader applying the single-anchor reader to
 * each element.
 */
#include "sim_controls/corner_anchors.hpp"

#include "core/json_tagged.hpp"
#include "core/try.hpp"

#include <array>
#include <string_view>

namespace zv::sim_controls {

namespace {

constexpr std::array<std::string_view, 2> kImportedAnchorKeys = {"label", "entryFraction"};

}  // namespace

std::expected<ImportedAnchor, core::JsonError> read_imported_anchor(const core::Json& value) {
    // The shape is settled first, so the two reads below work on a record already accepted; the
    // first failure returns its error and no half-read anchor.
    auto record = ZV_TRY(
        core::Record::read(value, core::RecordShape{.name = "ImportedAnchor", .fields = kImportedAnchorKeys}));
    ImportedAnchor anchor;
    anchor.label = ZV_TRY(record.get<std::string>("label"));
    anchor.entry_fraction = ZV_TRY(record.get<double>("entryFraction"));
    return anchor;
}

std::expected<std::vector<ImportedAnchor>, core::JsonError> read_imported_anchors(const core::Json& value) {
    return core::read_each(value, read_imported_anchor);
}

}  // namespace zv::sim_controls
