#pragma once

// What the features take of the shell, placed once the shell and the
// services both exist, before any call can reach a feature's rows.

#include "app/services.hpp"
#include "shell/shell.hpp"

namespace zv::app {

// `shell` outlives the services' use of it, as it does for the program's run.
void place_feature_front_ends(Services& services, shell::Shell& shell);

}  // namespace zv::app
