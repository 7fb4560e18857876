/*
 * Maps simulator kinds to their texts and back, and compares track layouts; the two literals must
 * agree in both directions or a stored text no longer parses.
 */
#include "core/simulator_kind.hpp"

namespace zv::core {

std::string_view simulator_kind_text(SimulatorKind kind) {
    return kind == SimulatorKind::lmu ? "lmu" : "iracing";
}

std::optional<SimulatorKind> parse_simulator_kind(std::string_view text) {
    if (text == "iracing") return SimulatorKind::iracing;
    if (text == "lmu") return SimulatorKind::lmu;
    return std::nullopt;
}

bool same_track_layout(std::string_view simulator, std::string_view track_id, std::string_view layout_a,
                       std::string_view layout_b) {
    if (layout_a == layout_b) return true;
    // Both layouts must be in the pair: "IMOLAELMS" against another layout stays different.
    const auto imola = [](std::string_view layout) { return layout == "IMOLAELMS" || layout == "IMOLAWEC"; };
    return simulator == "lmu" && track_id == "ImolaWEC_2024" && imola(layout_a) && imola(layout_b);
}

}  // namespace zv::core
