#pragma once

// The session programme card's contract: the bounds of the view's lists,
// indexes and numbers, and which optional members go with which states. A
// view that breaks it is not shown; the check changes nothing in the view.

#include "readout/frame/widget_data_records.hpp"

#include <optional>
#include <string>

namespace zv::readout {

// The first rule that failed: the member's path from "program" and the rule's text.
struct ContractViolation {
    std::string path;
    std::string message;
    // "path: message".
    std::string display() const { return path + ": " + message; }
};

std::optional<ContractViolation> check_programme_view(const ProgrammeView& view);

// Whether the card may show the view. A violation is logged the first time
// it is seen among the last 16 distinct ones, so a view broken on every tick
// is logged once.
bool programme_card_may_show(const ProgrammeView& view);

}  // namespace zv::readout
