/*
 * Derives the simulator, car, track and layout of a race from its backend row and carries the
 * result through stored JSON. race_row_combo picks a reader by simulator name and stores the combo
 * in the preparation as JSON. attach_programme_context then copies state and combo into each phase
 * object, and set_v2_combo writes the combo into a programme context only when
 * is_context_confirmed agrees. Both insert through one helper that keeps members sorted by key.
 */
#include "sync/races/race_combo.hpp"
#include "core/utf8.hpp"

#include "live/reviewed_content.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace zv::sync {

namespace {

constexpr std::string_view kV2ComboKey = "_v2Combo";

// Sets a member where an object with sorted keys keeps it: in place when
// present, else before the first greater key, so a sorted object stays sorted.
void set_member_in_order(core::Json& object, std::string_view key, core::Json value) {
    if (auto found = object.find(key); found != object.end()) {
        *found = std::move(value);
        return;
    }
    core::Json rebuilt = core::Json::object();
    bool placed = false;
    for (auto& [name, member] : object.items()) {
        // The comparison is by bytes: "_v2Combo" goes after "Track" and before "car", because an
        // underscore lies between the upper-case and lower-case letters.
        if (!placed && std::string_view(name) > key) {
            rebuilt[std::string(key)] = std::move(value);
            placed = true;
        }
        rebuilt[name] = std::move(member);
    }
    if (!placed) rebuilt[std::string(key)] = std::move(value);
    object = std::move(rebuilt);
}

// Expects text already in lower case; race_row_combo lowers it before the call.
bool is_lmu_sim_name(std::string_view sim) {
    return sim == "lmu" || sim == "le_mans_ultimate" || sim == "le mans ultimate";
}

// The pointer refers into the row, so it is good only while the row lives and stays unchanged.
const std::string* text_member(const core::Json& row, std::string_view member) {
    auto found = row.find(member);
    if (found == row.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

// For example "42" and "+007" pass, while "", "+", "-5", "4a" and "000" do not.
bool is_iracing_id(std::string_view text) {
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Leading zeros never overflow, so the parse fails only above 64 bits.
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc{} && end == digits.data() + digits.size() && value != 0;
}

std::optional<Combo> iracing_combo(const core::Json& row) {
    auto car = iracing_id_text(row, "source_car_id");
    auto track = iracing_id_text(row, "source_track_id");
    // The fallback also applies when source_track_id is there but does not read as an id, for
    // instance "0".
    if (!track) track = iracing_id_text(row, "iracing_track_id");
    if (!car || !track) return std::nullopt;
    return Combo{core::SimulatorKind::iracing, std::move(*car), std::move(*track), std::nullopt};
}

std::optional<Combo> lmu_combo(const core::Json& row) {
    const auto* car = text_member(row, "source_car_id");
    const auto* track = text_member(row, "source_track_id");
    const auto* layout = text_member(row, "source_layout_id");
    if (car == nullptr || track == nullptr || layout == nullptr) return std::nullopt;
    // Having three texts is not enough: the combination must also be in the reviewed content,
    // otherwise the race gets no combo.
    if (!live::reviewed_content_contains(*car, *track, *layout)) return std::nullopt;
    return Combo{core::SimulatorKind::lmu, *car, *track, *layout};
}

}  // namespace

core::Json combo_json(const Combo& combo) {
    core::Json object = core::Json::object();
    object["carId"] = combo.car_id;
    object["layoutId"] = core::optional_json(combo.layout_id);
    object["sim"] = core::simulator_kind_text(combo.sim);
    object["trackId"] = combo.track_id;
    return object;
}

// The state defaults to "confirmed", so the combo check is what keeps a race without a known
// identity from passing.
bool is_context_confirmed(const RacePreparation& preparation) {
    return preparation.context_state == kConfirmedContext && preparation.combo.has_value();
}

std::optional<std::string> iracing_id_text(const core::Json& row, std::string_view member) {
    auto found = row.find(member);
    if (found == row.end()) return std::nullopt;
    std::string text;
    if (found->is_string()) {
        text = found->get_ref<const std::string&>();
    } else if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // The signed limit applies to numbers only: 9223372036854775808 is refused as a number but
        // accepted as text, where the limit is the unsigned 64-bit range.
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        text = std::to_string(value);
    } else {
        // Negative integers, floats, null, booleans, arrays and objects.
        return std::nullopt;
    }
    if (!is_iracing_id(text)) return std::nullopt;
    return text;
}

// Clears the old combo before reading the row, so each early return leaves none instead of one
// from an earlier row.
RacePreparation race_row_combo(RacePreparation preparation, std::optional<std::string> context_state,
                               const core::Json* race_row) {
    preparation.context_state = context_state ? std::move(*context_state) : std::string(kConfirmedContext);
    preparation.combo.reset();
    if (race_row == nullptr || !race_row->is_object()) return preparation;
    const auto* sim = text_member(*race_row, "sim");
    if (sim == nullptr) return preparation;
    const std::string lower = core::ascii_lower(*sim);
    std::optional<Combo> combo;
    if (lower == "iracing") {
        combo = iracing_combo(*race_row);
    } else if (is_lmu_sim_name(lower)) {
        combo = lmu_combo(*race_row);
    }
    if (combo) preparation.combo = combo_json(*combo);
    return preparation;
}

core::Json attach_programme_context(const RacePreparation& preparation) {
    core::Json context = core::Json::object();
    context["combo"] = preparation.combo.value_or(core::Json(nullptr));
    context["state"] = preparation.context_state;
    core::Json phases = core::Json::array();
    // A phase that is not an object is copied as it is, so the result has as many phases as the
    // preparation, in the same order.
    for (const auto& phase : preparation.phases) {
        phases.push_back(phase);
        // Every phase carries it, so that a phase read on its own still knows
        // whether its race's identity was confirmed.
        if (phases.back().is_object()) set_member_in_order(phases.back(), kProgrammeContextKey, context);
    }
    return phases;
}

core::Json set_v2_combo(const RacePreparation& preparation, const core::Json& programme_context) {
    core::Json copy = programme_context;
    if (!copy.is_object()) return copy;
    // Erasing first means that an unconfirmed preparation cannot leave an earlier combo behind.
    copy.erase(std::string(kV2ComboKey));
    if (is_context_confirmed(preparation)) set_member_in_order(copy, kV2ComboKey, *preparation.combo);
    return copy;
}

}  // namespace zv::sync
