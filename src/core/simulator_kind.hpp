#pragma once

// Which simulator a session or lap comes from, with the texts that the `sim`
// column of `sessions` and the wire forms use.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::core {

enum class SimulatorKind : std::uint8_t { iracing, lmu };

// "iracing" or "lmu".
std::string_view simulator_kind_text(SimulatorKind kind);
// Only the exact lower-case texts; "iRacing" or " lmu" give none.
std::optional<SimulatorKind> parse_simulator_kind(std::string_view text);

// Equal layouts are the same; Le Mans Ultimate's Imola also pairs its two layouts.
bool same_track_layout(std::string_view simulator, std::string_view track_id, std::string_view layout_a,
                       std::string_view layout_b);

}  // namespace zv::core
