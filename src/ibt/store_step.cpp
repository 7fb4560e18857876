/*
 * Checks all sessions of one file against the laps already stored, before any of them is written.
 * The checks share one lock hold and one transaction, so they see the same state of the database,
 * and the transaction is rolled back whatever they find.
 */
#include "ibt/store_step.hpp"

#include "core/async_impl.hpp"

#include <optional>
#include <utility>

#include "storage/recordings/session_identity.hpp"
#include "storage/connection.hpp"

namespace zv::ibt {

core::async::Task<std::expected<void, files::ProcessingError>> check_replay_conflicts(
    storage::LocalDatabase database, const std::vector<storage::PreparedSession>& batches) {
    using Checked = std::expected<void, files::ProcessingError>;
    auto lock = co_await database.lock_async();
    auto transaction = storage::Transaction::begin(*lock, storage::Transaction::Mode::immediate);
    if (!transaction) co_return Checked(std::unexpect, files::DatabaseFailed{transaction.error().text()});
    std::optional<storage::ProcessedSessionError> conflict;
    for (const storage::PreparedSession& batch : batches) {
        // Without legacy keys there is nothing to compare, so the session is not even resolved.
        if (batch.session.legacy_check_keys.empty()) continue;
        auto sid = storage::resolve_batch_session(*lock, batch.session);
        if (!sid) {
            // The error is kept and the loop left, so that the rollback below also runs on a
            // conflict.
            conflict = std::move(sid.error());
            break;
        }
        if (auto checked = storage::check_legacy_lap_keys(*lock, batch.session.legacy_check_keys, *sid); !checked) {
            conflict = std::move(checked.error());
            break;
        }
    }
    (void)transaction->rollback();
    if (conflict) co_return Checked(std::unexpect, files::DatabaseFailed{conflict->text()});
    co_return Checked{};
}

}  // namespace zv::ibt
