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
    "e58ec935d2fd8f00c2c2984717055d326a6e383db21b58442fa69af968e5fc67";
inline constexpr std::size_t kCanonicalShapeLines = 503;

}  // namespace zv::storage
