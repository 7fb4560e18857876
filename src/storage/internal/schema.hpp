#pragma once

// Facts about the schema of zarnel.db that other code relies on.

#include "storage/uploads/corner_snapshot_payload.hpp"

#include <cstddef>
#include <string_view>

namespace zv::storage {

// "PRAGMA user_version" of a fully migrated database.
inline constexpr int kLatestSchemaVersion = 38;

// Shape digest and listing length of a database made by the migrations. A test
// builds a fresh database and compares, so a schema change that forgets to
// update these fails the build's tests.
inline constexpr std::string_view kCanonicalShapeDigest =
    "a40bfb300957542efbd0bcd105b8a5164878d34007f8b78e587929638efbdb26";
inline constexpr std::size_t kCanonicalShapeLines = 508;

}  // namespace zv::storage
