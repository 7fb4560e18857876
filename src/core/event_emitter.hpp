#pragma once

// How background work tells the front end: an event name and its JSON
// payload, through the application shell's emit. An empty emitter stands for
// "no application"; nothing is emitted then.

#include "core/json.hpp"

#include <functional>
#include <string_view>

namespace zv::core {

using EventEmitter = std::function<void(std::string_view event, const Json& payload)>;

}  // namespace zv::core
