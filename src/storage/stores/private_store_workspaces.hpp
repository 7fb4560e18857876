#pragma once

// The workspaces the two private stores of the analysis workspace have work
// under way for: saves dispatched or uncertain in the imported lap save
// store, intentions dispatched in the intentions journal.

#include "storage/connection.hpp"

#include <string>
#include <vector>

namespace zv::storage {

// Up to three such workspaces of the store, added to `found`. A failure ends
// the read and what was read counts; a value that is not text adds an empty
// text.
void read_dispatched_save_workspaces(Connection& connection, std::vector<std::string>& found);
void read_dispatched_intention_workspaces(Connection& connection, std::vector<std::string>& found);

}  // namespace zv::storage
