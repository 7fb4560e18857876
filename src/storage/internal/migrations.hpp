#pragma once

// The numbered schema migrations of zarnel.db: from whatever version a file
// holds (none for a new file, an inferred one for an unversioned file) to the
// latest, each step in its own write transaction, followed by the schema
// repairs and checks of schema_verify.hpp.

#include "storage/connection.hpp"

#include <functional>
#include <string_view>

namespace zv::storage {

// A phrase of the refusal text of a schema newer than this program; the
// start-up hook looks for it to tell the user to update rather than to recover.
inline constexpr std::string_view kNewerSchemaMarker = "is newer than this app supports";

enum class MigrationStage {
    applied,    // the step's changes and its version are written, not yet committed
    committed,  // the step is durable
};

struct MigrationProgress {
    int step = 0;
    MigrationStage stage = MigrationStage::applied;
};

using MigrationObserver = std::function<void(const MigrationProgress&)>;

// Reads "PRAGMA user_version" and refuses a version above the latest (or a
// negative one), an unversioned file that has tables but not the
// foundational ones, and a versioned file without a single table of our
// schema at that version (another program's file). Writes nothing.
Result<void> check_schema_version(Connection& connection);

// The whole runner: version check, inference for unversioned files, the
// steps up to the latest version, then the repairs and verification.
Result<void> run_migrations(Connection& connection, const MigrationObserver& observer = {});

// When the whole foreign-key check runs in the verification.
enum class ForeignKeyCheck {
    always,
    when_migrated,  // only when this run changed the stored version (a new file included)
};

// The runner with the foreign-key check as `when` asks; true when it ran.
Result<bool> run_migrations(Connection& connection, ForeignKeyCheck when, const MigrationObserver& observer = {});

// Only the numbered steps, from the stored version up to `version` (at most
// the latest), each committed on its own; what the runner does between its
// checks. Files of older versions are made with it.
Result<void> migrate_schema_to(Connection& connection, int version, const MigrationObserver& observer = {});

}  // namespace zv::storage
