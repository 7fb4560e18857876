#pragma once

// What the button listener watches: the bound programme actions listed from
// the bindings, armed with a press state each, and the rule that a button
// held long enough fires its action once.

#include "core/clock.hpp"
#include "programmes/bindings.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zv::programmes {

// How long a button is held before its action fires; the bindings view shows it.
inline constexpr std::uint32_t kHoldMs = 1000;

// The action code a bound control carries: 1 repeat, 2 skip.
std::uint8_t programme_action_code(ProgrammeButtonAction action);

// One bound action, with its own copies of the texts.
struct BindingEntry {
    std::string device_stable_id;
    std::string control_id;
    ProgrammeButtonAction action = ProgrammeButtonAction::repeat;

    bool operator==(const BindingEntry&) const = default;
};

// Where a watched button is between press and release. `since` is meaningful
// only while pressed. A blocked button waits for its release before it can
// be held again.
struct PressState {
    enum class Kind : std::uint8_t { idle, pressed, fired, blocked };
    Kind kind = Kind::idle;
    core::MonotonicTime since{};

    bool operator==(const PressState&) const = default;
};

struct ButtonWatch {
    BindingEntry entry;
    PressState press;

    bool operator==(const ButtonWatch&) const = default;
};

// The bound slots, repeat before skip; nothing bound gives an empty list.
std::vector<BindingEntry> collect_programme_bindings(const ProgramBindings& bindings);

// One idle watch per entry, in the entries' order.
std::vector<ButtonWatch> arm_programme_bindings(std::vector<BindingEntry> entries);

// True once, when the button has been held for a whole second (kHoldMs): the
// state becomes fired and stays so until the listener resets it. Before
// that, in any other state, or with `since` after `now`, nothing changes.
bool fire_pending_press(PressState& press, core::MonotonicTime now);

}  // namespace zv::programmes
