#pragma once

// What the game's local web service answers when a registered car is selected on
// a registered track layout and the layout has loaded: the bodies of
// "/navigation/GetLoadingScreen" and "/navigation/state".

#include "core/json.hpp"
#include "live/lmu/content_registry.hpp"

namespace zv::test {

// The vehicle path mixes "\" and "/" and the classes come in reverse order, as
// the game does not sort them.
core::Json loading_screen_answer(const live::lmu::RegistryCar& car, const live::lmu::RegistryTrack& track);
core::Json navigation_state_answer(const live::lmu::RegistryTrack& track);

}  // namespace zv::test
