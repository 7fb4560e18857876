#pragma once

// A fresh local database for a test, without paying for the whole migration
// chain each time: the first call in a process migrates one database and later
// calls start from a copy of it. The product still opens it the usual way, so
// the schema check and the account ledger run as they do for a user.

#include "storage/local_database.hpp"
#include "storage/open.hpp"

#include <expected>
#include <filesystem>

namespace zv::test {

// Puts a freshly migrated database into `data_dir` unless one is there already.
void seed_fresh_database(const std::filesystem::path& data_dir);

// seed_fresh_database, then open_local_database.
std::expected<storage::LocalDatabase, storage::DatabaseOpenError> open_fresh_database(
    const std::filesystem::path& data_dir, const storage::OpenOptions& options = {});

}  // namespace zv::test
