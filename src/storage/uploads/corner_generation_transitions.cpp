/*
 * Moves a lap's stored corner generation through its upload states, writing only after the row has
 * passed its checks. The public functions share one path: validate the scope and ids, begin a
 * transaction, load the row, compare it, rebuild the payload from the lap, then update and commit.
 * A false answer returns before the commit. A generation has to be owned and bound before it can
 * be acknowledged or rotated; regenerating drops the binding, so binding has to come again after
 * it.
 */
#include "storage/uploads/corner_generation_transitions.hpp"

#include "core/try.hpp"
#include "core/uuid.hpp"
#include "storage/uploads/corner_snapshot_payload.hpp"

namespace zv::storage {

namespace {

// The flag tells "bound to none" from "not bound yet", because expected_generation_id is NULL in
// both. The test for 0 keeps an existing binding from being overwritten.
constexpr std::string_view kBindExpected =
    "UPDATE corner_snapshots SET expected_generation_id = ?1, expected_head_bound = 1 "
    "WHERE lap_id = ?2 AND generation_id = ?3 AND expected_head_bound = 0";
constexpr std::string_view kAdoptOwner =
    "UPDATE corner_snapshots SET owner_user_id = ?1, environment = ?2 "
    "WHERE lap_id = ?3 AND generation_id = ?4 AND owner_user_id IS NULL AND environment IS NULL";
// Leaves the payload and hash columns alone. It matches by lap id only, so it relies on the owner
// and content checks made earlier in the same transaction.
constexpr std::string_view kRegenerate =
    "UPDATE corner_snapshots SET generation_id = ?1, state = 'pending', invalidation_reason = NULL, updated_at = ?2, "
    "owner_user_id = ?3, environment = ?4, expected_generation_id = NULL, expected_head_bound = 0 WHERE lap_id = ?5";
// IS NOT counts NULL as different from 2, so a lap whose session row is missing can still be
// marked; with <> the comparison would give NULL and match nothing.
constexpr std::string_view kMarkLapUploaded =
    "UPDATE laps SET is_synced = 1, sync_error_count = 0, last_sync_error = NULL WHERE id = ?1 AND is_synced = 0 "
    "AND (SELECT s.is_synced FROM sessions s WHERE s.id = laps.session_id) IS NOT 2";
constexpr std::string_view kMarkCornersUploaded =
    "UPDATE session_corners SET is_synced = 1 WHERE lap_id = ?1 AND is_synced = 0";
constexpr std::string_view kAcknowledge =
    "UPDATE corner_snapshots SET state = 'acked', updated_at = ?1 "
    "WHERE lap_id = ?2 AND generation_id = ?3 AND state = 'pending'";
// The expected columns stay out of the SET list, which is how the binding survives a new id.
// Unlike the update that marks the lap uploaded, the join demands that the session row exists.
constexpr std::string_view kRotate =
    "UPDATE corner_snapshots SET generation_id = ?1, updated_at = ?2 "
    "WHERE lap_id = ?3 AND generation_id = ?4 AND state = 'pending' "
    "AND EXISTS (SELECT 1 FROM laps l JOIN sessions s ON s.id = l.session_id "
    "WHERE l.id = corner_snapshots.lap_id AND l.is_synced = 0 AND s.is_synced IS NOT 2)";

Result<void> require_canonical_ids(std::initializer_list<std::string_view> ids) {
    for (std::string_view id : ids) ZV_TRY(require_canonical_uuid(id));
    return {};
}

// An empty optional never equals a text, so a row without an owner or environment fails this test,
// while open_to lets it pass.
bool owned_by(const CornerSnapshotRow& row, const AccountScope& scope) {
    return row.owner_user_id == scope.owner && row.environment == scope.environment;
}

// Neither owner nor environment belongs to another account.
bool open_to(const CornerSnapshotRow& row, const AccountScope& scope) {
    return (!row.owner_user_id || *row.owner_user_id == scope.owner) &&
           (!row.environment || *row.environment == scope.environment);
}

// The stored generation still holds what the lap's rows build to now.
Result<bool> still_matches_lap(Connection& connection, const CornerSnapshotRow& row) {
    auto build = ZV_TRY(build_corner_snapshot(connection, row.lap_id));
    return !build.deleted && corner_snapshot_matches(row, build);
}

// A pending generation bound and owned by the scope, carrying this identity
// and still matching its lap: what acknowledge and rotate start from.
Result<bool> bound_generation_holds(Connection& connection, const CornerSnapshotRow& row, const AccountScope& scope,
                                    const GenerationKey& identity) {
    // The column comparisons come first, so the payload is rebuilt only for a row that could still
    // pass.
    if (row.state != "pending" || !row.expected_head_bound || !owned_by(row, scope) ||
        generation_identity_differs(GenerationKey::of(row), identity)) {
        return false;
    }
    return still_matches_lap(connection, row);
}

// Asked after the updates and right before the commit, so an account change during the rebuild
// still stops the move.
Result<bool> commit_if_current(Transaction& tx, const StillCurrent& still_current) {
    if (!still_current()) return false;
    ZV_TRY(tx.commit());
    return true;
}

}  // namespace

// The values must follow the member order of the struct: all six are strings, so a swapped pair
// would compile and land in the wrong members.
GenerationKey GenerationKey::of(const CornerSnapshotRow& row) {
    return {row.lap_id,         row.generation_id,          row.compressed_sha256,
            row.decoded_sha256, row.source_metadata_sha256, row.corner_snapshot_sha256};
}

bool generation_identity_differs(const GenerationKey& a, const GenerationKey& b) { return !(a == b); }

Result<bool> bind_expected_generation(Connection& connection, const AccountScope& scope,
                                      const GenerationKey& identity,
                                      const std::optional<std::string>& expected_generation_id) {
    ZV_TRY(validate_corner_generation_keys(scope));
    if (expected_generation_id) ZV_TRY(require_canonical_uuid(*expected_generation_id));
    auto tx = ZV_TRY(Transaction::begin(connection));

    auto row = ZV_TRY(load_corner_snapshot(connection, identity.lap_id));
    if (!row) return false;
    const CornerSnapshotRow& stored = *row;
    if (stored.state != "pending" || !owned_by(stored, scope) || generation_identity_differs(GenerationKey::of(stored), identity)) {
        return false;
    }
    auto matches = still_matches_lap(connection, stored);
    // Hands back the error or the false answer as it is; both leave before the commit.
    if (!matches || !*matches) return matches;
    // With A bound, asking for A answers true, and asking for B or for none answers false. Two
    // empty optionals compare equal, so binding to none can be repeated too.
    if (stored.expected_head_bound) return stored.expected_generation_id == expected_generation_id;

    ZV_TRY(connection.execute(kBindExpected, expected_generation_id, identity.lap_id, identity.generation_id));
    ZV_TRY(tx.commit());
    return true;
}

Result<bool> adopt_corner_snapshot_owner(Connection& connection, std::string_view lap_id,
                                         std::string_view generation_id, const AccountScope& scope) {
    ZV_TRY(require_canonical_ids({lap_id, generation_id}));
    ZV_TRY(validate_corner_generation_keys(scope));
    auto tx = ZV_TRY(Transaction::begin(connection));

    auto row = ZV_TRY(load_corner_snapshot(connection, lap_id));
    if (!row) return false;
    const CornerSnapshotRow& stored = *row;
    // An acked generation can be adopted as well as a pending one. The id test stops the adoption
    // when the lap was sealed anew after the caller read it.
    if (stored.generation_id != generation_id || stored.state == "invalidated" || !open_to(stored, scope)) {
        return false;
    }
    auto matches = still_matches_lap(connection, stored);
    if (!matches || !*matches) return matches;

    ZV_TRY(connection.execute(kAdoptOwner, scope.owner, scope.environment, lap_id, generation_id));
    ZV_TRY(tx.commit());
    return true;
}

Result<std::optional<CornerSnapshotRow>> regenerate_corner_generation(Connection& connection, std::string_view lap_id,
                                                                      const AccountScope& scope,
                                                                      const core::Clock& clock) {
    ZV_TRY(validate_corner_generation_keys(scope));
    ZV_TRY(require_canonical_uuid(lap_id));
    auto tx = ZV_TRY(Transaction::begin(connection));

    auto row = ZV_TRY(load_corner_snapshot(connection, lap_id));
    if (!row || !open_to(*row, scope)) return std::optional<CornerSnapshotRow>{};
    auto matches = ZV_TRY(still_matches_lap(connection, *row));
    if (!matches) return std::optional<CornerSnapshotRow>{};

    ZV_TRY(connection.execute(kRegenerate, core::new_uuid_v4().to_string(), now_text(clock), scope.owner,
                              scope.environment, lap_id));
    // Read inside the transaction, so the caller gets the row just written; if this read fails,
    // the function returns before the commit.
    auto reloaded = ZV_TRY(load_corner_snapshot(connection, lap_id));
    ZV_TRY(tx.commit());
    return reloaded;
}

Result<bool> acknowledge_corner_generation(Connection& connection, const AccountScope& scope,
                                           const GenerationKey& identity,
                                           const StillCurrent& still_current, const core::Clock& clock) {
    ZV_TRY(validate_corner_generation_keys(scope));
    ZV_TRY(require_canonical_ids({identity.lap_id, identity.generation_id}));
    auto tx = ZV_TRY(Transaction::begin(connection));

    auto row = ZV_TRY(load_corner_snapshot(connection, identity.lap_id));
    if (!row) return false;
    auto holds = bound_generation_holds(connection, *row, scope, identity);
    if (!holds || !*holds) return holds;

    auto lap = ZV_TRY(connection.execute(kMarkLapUploaded, identity.lap_id));
    // Zero rows means the lap no longer waits or its session carries the mark 2, and the
    // generation is then not acknowledged. The corner count below is not tested: a lap without
    // waiting corners passes.
    if (lap != 1) return false;
    ZV_TRY(connection.execute(kMarkCornersUploaded, identity.lap_id));
    ZV_TRY(connection.execute(kAcknowledge, now_text(clock), identity.lap_id, identity.generation_id));
    return commit_if_current(tx, still_current);
}

Result<bool> rotate_corner_generation(Connection& connection, const AccountScope& scope,
                                      const CornerSnapshotRow& previous, std::string_view new_generation_id,
                                      const StillCurrent& still_current, const core::Clock& clock) {
    ZV_TRY(validate_corner_generation_keys(scope));
    ZV_TRY(require_canonical_ids({previous.lap_id, previous.generation_id, new_generation_id}));
    if (new_generation_id == previous.generation_id) return false;
    auto tx = ZV_TRY(Transaction::begin(connection));

    auto row = ZV_TRY(load_corner_snapshot(connection, previous.lap_id));
    // GenerationKey leaves out the expected id, so it is compared here. If the caller loaded
    // expectation A and the row now holds B, the rotation stops even though all six texts agree.
    if (!row || row->expected_generation_id != previous.expected_generation_id) return false;
    auto holds = bound_generation_holds(connection, *row, scope, GenerationKey::of(previous));
    if (!holds || !*holds) return holds;

    auto rotated = ZV_TRY(connection.execute(kRotate, new_generation_id, now_text(clock), previous.lap_id,
                                             previous.generation_id));
    if (rotated != 1) return false;
    return commit_if_current(tx, still_current);
}

}  // namespace zv::storage
