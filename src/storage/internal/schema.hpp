#pragma once

// Facts about the schema of zarnel.db that other code relies on.

#include "storage/corner_snapshot_payload.hpp"

#include <cstddef>
#include <string_view>

namespace zv::storage {

// "PRAGMA user_version" of a fully migrated database.
inline constexpr int kLatestSchemaVersion = 36;

// Shape digest and listing length of a database made by the migrations. A test
// builds a fresh database and compares, so a schema change that forgets to
// update these fails the build's tests.
inline constexpr std::string_view kCanonicalShapeDigest =
    "5938d33707ddbbe37b3e2b8016ea6ced5b08b9566eedec83689e792d01106fe1";
inline constexpr std::size_t kCanonicalShapeLines = 484;

}  // namespace zv::storage
