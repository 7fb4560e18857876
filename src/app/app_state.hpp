#pragma once

// The application state lives with the commands that work on it; the
// application's files name it as their own.

#include "commands/app_state.hpp"

namespace zv::app {

using commands::AppState;
using commands::TrayLanguage;
using commands::WatcherControls;

}  // namespace zv::app
