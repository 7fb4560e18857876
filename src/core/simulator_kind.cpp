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

}  // namespace zv::core
