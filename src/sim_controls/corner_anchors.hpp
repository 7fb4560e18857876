#pragma once

// The anchors a corner-name import carries: a label and the lap fraction at
// which the place begins. Only the JSON form is checked here; what the
// import requires of a label or a fraction is the corner names' own check.

#include "core/json.hpp"

#include <expected>
#include <string>
#include <vector>

namespace zv::sim_controls {

struct ImportedAnchor {
    std::string label;
    double entry_fraction = 0.0;  // an integer reads at its value

    friend bool operator==(const ImportedAnchor&, const ImportedAnchor&) = default;
};

// An object of exactly `label` and `entryFraction`, or the array of the two.
std::expected<ImportedAnchor, core::JsonError> read_imported_anchor(const core::Json& value);

// The `anchors` list: a JSON array (null is refused), empty or of any
// length; one element that does not read fails the list.
std::expected<std::vector<ImportedAnchor>, core::JsonError> read_imported_anchors(const core::Json& value);

}  // namespace zv::sim_controls
