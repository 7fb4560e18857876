#pragma once

// Facts about the schema of zarnel.db that other code relies on.

#include "storage/corner_snapshot_payload.hpp"

#include <cstddef>
#include <string_view>

namespace zv::storage {

// "PRAGMA user_version" of a fully migrated database.
inline constexpr int kLatestSchemaVersion = 37;

// Shape digest and listing length of a database made by the migrations. A test
// builds a fresh database and compares, so a schema change that forgets to
// update these fails the build's tests.
inline constexpr std::string_view kCanonicalShapeDigest =
    "e4c89b29cd09fb9e08ac96da5d0dfd0431a58c262d0ecc254fd5595471b6dd99";
inline constexpr std::size_t kCanonicalShapeLines = 496;

}  // namespace zv::storage
