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
    "94bc9910ed2b8412b8ba81b484e4c2c5de65b7d1e9edb8070ccae769eba0e325";
inline constexpr std::size_t kCanonicalShapeLines = 521;

}  // namespace zv::storage
