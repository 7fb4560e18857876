/*
 * Lists the sessions nobody owns and hands them to an account on the cloud's evidence. Callers get
 * either the plain ids or display rows, both without sessions in sync state 2. Adoption takes two
 * id lists in one transaction; each update tests again that the session is still unowned, so ids
 * gathered earlier may be out of date without harm to a new owner.
 */
#include "storage/account/unowned_sessions.hpp"

#include "core/try.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/internal/row_reader.hpp"

#include <limits>

namespace zv::storage {

namespace {

constexpr std::string_view kUnownedIds =
    "SELECT id FROM sessions WHERE owner_user_id IS NULL AND is_synced != 2 ORDER BY rowid";
constexpr std::string_view kUnownedList =
    "SELECT id, track_name, car_name, started_at, total_laps, is_synced FROM sessions WHERE owner_user_id IS NULL "
    "AND is_synced != 2 ORDER BY started_at DESC, id DESC LIMIT ?1";
// The conditions make the change count meaningful: 1 when the session was taken, 0 when it is
// unknown, owned or removed. An id repeated in a list counts once, because the first update sets
// the owner.
constexpr std::string_view kAdopt =
    "UPDATE sessions SET owner_user_id = ?1, owner_environment = ?2 WHERE id = ?3 AND owner_user_id IS NULL AND "
    "is_synced != 2";

void add_clamped(std::uint32_t& total, int changed) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    const auto step = static_cast<std::uint32_t>(changed);
    // Compares against the room left, so the sum cannot wrap: with a total of kMax - 1 and a step
    // of 2, the result is kMax.
    total = total > kMax - step ? kMax : total + step;
}

}  // namespace

Result<std::vector<std::string>> unowned_session_ids(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare(kUnownedIds));
    return read_text_column(stmt);
}

Result<std::vector<UnownedSessionRecord>> unowned_session_list(Connection& connection) {
    auto stmt = ZV_TRY(connection.prepare(kUnownedList));
    ZV_TRY(stmt.bind_all(static_cast<std::int64_t>(kUnownedListLimit)));
    return read_rows<UnownedSessionRecord>(stmt, [](RowReader& r, UnownedSessionRecord& row) {
        std::int64_t sync_state = 0;
        r.read(0, row.id);
        r.read(1, row.track_name);
        r.read(2, row.car_name);
        r.read(3, row.started_at);
        r.read(4, row.total_laps);
        r.read(5, sync_state);
        row.uploaded = sync_state == 1;
    });
}

Result<CloudAdoption> adopt_sessions_held_in_cloud(Connection& connection, const AccountScope& account,
                                                   std::span<const std::string> held,
                                                   std::span<const std::string> deleted_in_cloud,
                                                   const core::Clock& clock) {
    // Immediate mode takes the write lock at the start, so no other connection can change an owner
    // between the updates and the commit.
    auto tx = ZV_TRY(Transaction::begin(connection, Transaction::Mode::immediate));
    CloudAdoption counts;
    for (const std::string& id : held) {
        auto changed = ZV_TRY(connection.execute(kAdopt, account.owner, account.environment, id));
        add_clamped(counts.adopted, changed);
    }
    for (const std::string& id : deleted_in_cloud) {
        auto changed = ZV_TRY(connection.execute(kAdopt, account.owner, account.environment, id));
        // Marking depends on this call having adopted the session; otherwise another account's
        // session could be marked as removed.
        if (changed == 0) continue;
        add_clamped(counts.adopted, changed);
        add_clamped(counts.deleted, changed);
        ZV_TRY(mark_session_removed_in_cloud(connection, id, clock));
    }
    // An error above returns before this point, so neither owners nor marks are kept from a
    // partial run.
    ZV_TRY(tx.commit());
    return counts;
}

}  // namespace zv::storage
