#pragma once

// Facts about the schema of zarnel.db that other code relies on.

#include "storage/uploads/corner_snapshot_payload.hpp"

#include <cstddef>
#include <string_view>

namespace zv::storage {

// "PRAGMA user_version" of a fully migrated database.
inline constexpr int kLatestSchemaVersion = 39;

// Shape digest and listing length of a database made by the migrations. A test
// builds a fresh database and compares, so a schema change that forgets to
// update these fails the build's tests.
inline constexpr std::string_view kCanonicalShapeDigest =
    "bbd1fab236294cb80c601e85eca1c4448c1c216dbc8177bd11bc4d2d227f4394";
inline constexpr std::size_t kCanonicalShapeLines = 526;

}  // namespace zv::storage
