#pragma once

// Which simulator, car, track and layout a race runs on, read from the race
// row the backend embeds in a preparation, and how that combination rides
// along in a preparation's phases and in a programme context.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

struct Combo {
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::string car_id;
    std::string track_id;
    // Always none for iRacing.
    std::optional<std::string> layout_id;

    friend bool operator==(const Combo&, const Combo&) = default;
};

// {"carId", "layoutId", "sim", "trackId"}: members sorted by key, like every
// object value the program builds; an absent layout is null.
core::Json combo_json(const Combo& combo);

inline constexpr std::string_view kConfirmedContext = "confirmed";
// The member of every phase that carries the context in a stored copy.
inline constexpr std::string_view kProgrammeContextKey = "_divuvedProgrammeContext";

// A race preparation as the program keeps it: its phases as documents, the
// state of its race context and the combination of its race.
struct RacePreparation {
    std::string id;
    std::string race_id;
    std::string updated_at;
    std::vector<core::Json> phases;
    std::string context_state{kConfirmedContext};
    // The combo value; any JSON once read back from a stored copy.
    std::optional<core::Json> combo;
};

// The context state is exactly "confirmed" and a combo is present.
bool is_context_confirmed(const RacePreparation& preparation);

// Sets the context state (none gives "confirmed") and derives the combo from
// the race row: iRacing needs a car id and a track id (from
// `source_track_id`, else `iracing_track_id`); Le Mans Ultimate needs the
// three source ids as texts naming registered content. Anything else leaves
// no combo.
RacePreparation race_row_combo(RacePreparation preparation, std::optional<std::string> context_state,
                               const core::Json* race_row);

// An iRacing id of the row: a text, or a whole number up to 2^63 - 1 written
// in decimal, that reads as an optional "+" and digits with a non-zero value
// fitting 64 bits. The text comes back as it stood (sign and leading zeros kept).
std::optional<std::string> iracing_id_text(const core::Json& row, std::string_view member);

// A copy of the phases in which every object carries
// "_divuvedProgrammeContext" {"combo", "state"}, the combo null when absent.
core::Json attach_programme_context(const RacePreparation& preparation);

// A copy of a programme context object whose "_v2Combo" is the preparation's
// combo when its context is confirmed and is removed otherwise; any other
// value comes back unchanged.
core::Json set_v2_combo(const RacePreparation& preparation, const core::Json& programme_context);

}  // namespace zv::sync
