#pragma once

// What the programme commands and the button listener take of the desktop
// side, apart from the commands so that the bindings notice needs only this.

#include "core/event_emitter.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace zv::programmes {

// The application data folder, asked when the bindings are first loaded, and
// the events to the front end.
struct ProgrammeFrontEnd {
    std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
    core::EventEmitter emit;
};

}  // namespace zv::programmes
