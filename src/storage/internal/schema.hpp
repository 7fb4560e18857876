#pragma once

// Facts about the schema of zarnel.db that other code relies on.

#include "storage/uploads/corner_snapshot_payload.hpp"

#include <cstddef>
#include <string_view>

namespace zv::storage {

// "PRAGMA user_version" of a fully migrated database.
inline constexpr int kLatestSchemaVersion = 37;

// Shape digest and listing length of a database made by the migrations. A test
// builds a fresh database and compares, so a schema change that forgets to
// update these fails the build's tests.
inline constexpr std::string_view kCanonicalShapeDigest =
    "a347c66d445e64903ef37538273b497bc7034ce73311baf722639f71dcce69ae";
inline constexpr std::size_t kCanonicalShapeLines = 503;

}  // namespace zv::storage
