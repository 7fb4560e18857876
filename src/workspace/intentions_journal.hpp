#pragma once

// The intentions journal ("historical-exercise-private/intentions.sqlite"):
// per account scope, the exercise requests prepared for or dispatched to the
// exercise service, so that a request survives a restart and is neither lost
// nor sent twice. It keeps no connection open: every operation opens the
// file, proves it, does its one statement and closes it.

#include "workspace/exercise_wire.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "storage/connection.hpp"
#include "telemetry/host_failure.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace zv::workspace {

// Neither `path` nor any folder above it is a symbolic link (a path part
// that does not exist is passed over; one that cannot be inspected fails).
bool path_free_of_reparse_links(const std::filesystem::path& path);

// The journal in `journal_folder`, created empty when missing, with its
// settings applied; "unavailable" when a path holds a link, a file is over
// 2 MiB or not a file, or SQLite fails.
std::expected<storage::Connection, telemetry::HostFailureKind> open_intentions_journal(
    const std::filesystem::path& journal_folder);
// Application id, user version and the one table exactly; else "unavailable".
std::expected<void, telemetry::HostFailureKind> check_intentions_schema(storage::Connection& connection);

struct StoredIntention {
    ExerciseWireRequest request;
    bool dispatched = false;
};

// Operations: "denied" without an owner id, "unavailable" for a journal that
// cannot be used, "invalidData" for an entry that is missing or does not
// prove (wire unreadable, digest, validation, operation id, state).
std::expected<StoredIntention, telemetry::HostFailureKind> read_intention(const std::filesystem::path& journal_folder,
                                                                          const core::OwnerScope& scope,
                                                                          const core::Uuid& operation);
// The preparation of `request` in one immediate transaction: the scope's one
// dispatched request for the same lap and zone when there is one ("busy" for
// two), else a kept request for the same exercise, else `request` added as
// "prepared" ("busy" once the journal holds 32 rows of any scope, "tooLarge"
// for a wire text over 8,192 bytes). Any row of the scope that does not prove
// refuses the whole preparation ("invalidData"); a refusal changes nothing.
std::expected<StoredIntention, telemetry::HostFailureKind> prepare_intention(
    const std::filesystem::path& journal_folder, const core::OwnerScope& scope, const ExerciseWireRequest& request);
std::expected<void, telemetry::HostFailureKind> set_intention_state(const std::filesystem::path& journal_folder,
                                                                    const core::OwnerScope& scope,
                                                                    const core::Uuid& operation, bool dispatched);
// Removes the entry only while it is "prepared" ("denied" otherwise).
std::expected<void, telemetry::HostFailureKind> discard_prepared_intention(
    const std::filesystem::path& journal_folder, const core::OwnerScope& scope, const core::Uuid& operation);
std::expected<void, telemetry::HostFailureKind> delete_intention(const std::filesystem::path& journal_folder,
                                                                 const core::OwnerScope& scope,
                                                                 const core::Uuid& operation);
// The one dispatched request of the scope for that lap and zone; "busy" when
// there are two.
std::expected<std::optional<ExerciseWireRequest>, telemetry::HostFailureKind> find_dispatched_intention(
    const std::filesystem::path& journal_folder, const core::OwnerScope& scope, const core::Uuid& session_id,
    const core::Uuid& lap_id, std::uint32_t zone_index);

}  // namespace zv::workspace
