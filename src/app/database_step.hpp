#pragma once

#include "app/startup_hook.hpp"

#include <memory>

namespace zv::app {

// The start-up hook's database step over the storage layer: opens zarnel.db
// and places the storage::LocalDatabase in the application state.
std::unique_ptr<DatabaseStep> make_storage_database_step();

}  // namespace zv::app
