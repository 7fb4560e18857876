#pragma once

// The one check every plan passes before it is used: derived from a phase, a
// preset with the driver's changes, or the plan an engine is built from. The
// first violation comes back as "{path}: {message}", the path naming the
// field the way the front end addresses it.

#include "programme_model/plan.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::programme_model {

std::expected<void, std::string> validate_plan(const ProgramPlan& plan);

// Not blank (empty, or only white space and U+FEFF, where U+0085 does not
// count as white space) and at most `max` characters.
bool text_fits(std::string_view text, std::size_t max);

// Not empty and at most 256 characters: the identifier texts of a combo.
bool is_valid_combo_part(std::string_view text);

// A car, track and layout as stored programme evidence names them; the
// simulator is a text here ("lmu" or "iracing").
struct ComboKeys {
    std::string sim;
    std::string car_id;
    std::optional<std::string> track_id;
    std::optional<std::string> layout_id;
};

// A known simulator and valid parts.
bool is_valid_combo(const ComboKeys& combo);
// The same car on the same track and layout; a combo without a track matches nothing.
bool combos_match(const ComboKeys& a, const ComboKeys& b);

}  // namespace zv::programme_model
