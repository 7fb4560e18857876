#pragma once

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

// Shared pieces of the storage tests: a temporary folder, plain connections
// for building fixture files, captured log lines and child processes.

#include "storage/connection.hpp"
#include "storage/sealed.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include "support/log_capture.hpp"

namespace zv::storage::testing {

using zv::test::TempDir;

// A connection for building or inspecting fixtures, without the open routine.
Connection plain_connection(const std::filesystem::path& path);

// A file's bytes, to prove that a refused open wrote nothing.
std::string file_bytes(const std::filesystem::path& path);

std::int64_t user_version(Connection& connection);
void set_user_version(Connection& connection, int version);

// A machine id source that always answers `id`, so sealed values are made
// and opened under a key of the test's choosing.
MachineIdSource fixed_machine_id(std::string id);

// Forked helper processes live with the other shared test support.
using Child = test::Child;

}  // namespace zv::storage::testing
