/*
 * Gives sessions without an owner to the signed-in account when the cloud says it holds them. A
 * run first decides whether a check is due, then lists the unowned ids under the database lock,
 * asks the cloud in batches without that lock, and takes the lock again to write the adoption.
 * Sign-in generation and account epoch are noted at the start and compared after each reply and
 * once more before the write. The outcome is kept in the service's upload state: a success marks
 * the generation as checked, a failure stores the time of the next try.
 */
#include "sync/account/cloud_adoption.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/session_data_revision.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/account/unowned_sessions.hpp"
#include "sync/account/cloud_ownership.hpp"
#include "sync/uploads/upload_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <unordered_set>
#include <vector>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& adoption_log() { return core::log::logger<"sync::cloud_adoption">(); }

// Gathered over all batches before anything is written, so a failure in a later batch leaves
// nothing half adopted.
struct CloudEvidence {
    std::vector<std::string> held;
    std::vector<std::string> deleted;
};

// The cloud's answer for one batch, keeping only ids the batch asked about, in reply order.
void keep_asked(std::span<const std::string> batch, const CloudOwnership& reply, CloudEvidence& evidence) {
    // The set guards ownership: an id the reply adds on its own is dropped, so it cannot cause the
    // adoption of a session that was not a candidate.
    const std::unordered_set<std::string> asked(batch.begin(), batch.end());
    for (const auto& id : reply.existing_ids) {
        if (asked.contains(id)) evidence.held.push_back(id);
    }
    for (const auto& id : reply.deleted) {
        if (asked.contains(id)) evidence.deleted.push_back(id);
    }
}

// Whether the sign-in the check started under is still the one in place.
bool same_sign_in(const SyncService& service, std::uint64_t generation, std::uint64_t epoch) {
    return service.backend.sign_in_generation.load() == generation && service.backend.account_epoch.load() == epoch;
}

bool check_due(SyncService& service, std::uint64_t generation) {
    // A generation that was checked successfully is not checked again until the next sign-in
    // changes the number.
    if (service.uploads.adoption_checked_generation.load() == generation) return false;
    const auto retry = service.uploads.adoption_retry.lock();
    // A stored retry holds back only its own generation. With an entry for generation 4, a call
    // for 4 waits until `not_before`, while a call for 5 is due at once.
    return !*retry || (*retry)->generation != generation ||
           service.backend.clock.monotonic_now() >= (*retry)->not_before;
}

core::async::Task<std::expected<CloudEvidence, SyncError>> ask_cloud(SyncService& service, const AccountPins& pins,
                                                                      std::span<const std::string> candidates,
                                                                      std::uint64_t generation,
                                                                      std::uint64_t epoch) {
    // One token serves all batches, which is why the sign-in is compared again after each reply.
    ZV_CO_TRY(auto token, co_await read_access_token(service.backend, pins));
    CloudEvidence evidence;
    for (std::size_t start = 0; start < candidates.size(); start += kAdoptionBatchSize) {
        // The last batch takes what is left: 450 candidates go out as 200, 200 and 50.
        const auto batch = candidates.subspan(start, std::min(kAdoptionBatchSize, candidates.size() - start));
        ZV_CO_TRY(auto reply,
                  co_await post_backend_json(service, std::string(kVerifySyncPath), token, verify_sync_body(batch)));
        // No further batch goes out under a token of an earlier sign-in.
        if (!same_sign_in(service, generation, epoch)) co_return std::unexpected(errors::Cancelled{});
        auto ownership = parse_cloud_ownership(reply);
        if (!ownership) {
            co_return std::unexpected(errors::Api{fmt::format("Failed to parse response: {}", ownership.error())});
        }
        keep_asked(batch, *ownership, evidence);
    }
    co_return evidence;
}

core::async::Task<std::expected<storage::CloudAdoption, SyncError>> check_and_adopt(
    SyncService& service, const AccountPins& pins, const core::AccountKey& account, std::uint64_t generation,
    std::uint64_t epoch, std::size_t& checked) {
    std::vector<std::string> candidates;
    {
        // The inner block releases the database lock before the network exchange, so other
        // database work is not held up by a slow reply.
        auto db = co_await service.db.lock_async();
        auto ids = storage::unowned_session_ids(*db);
        if (!ids) co_return std::unexpected(errors::Database{std::move(ids.error())});
        candidates = std::move(*ids);
    }
    // Set before the early return, so the caller can tell "nothing to check" (0) from "checked,
    // none adopted". An empty list is a success and needs no request.
    checked = candidates.size();
    if (candidates.empty()) co_return storage::CloudAdoption{};

    ZV_CO_TRY(auto evidence, co_await ask_cloud(service, pins, candidates, generation, epoch));

    // The list may be stale by now, as the lock was free during the requests; the guard taken here
    // covers both the sign-in test and the write.
    auto db = co_await service.db.lock_async();
    // Checked with the lock held: ownership proven for one sign-in never goes to the next.
    if (!account_epoch_current(service.backend, pins.sign_in_generation) || !same_sign_in(service, generation, epoch)) {
        co_return std::unexpected(errors::Cancelled{});
    }
    auto adopted = storage::adopt_sessions_held_in_cloud(*db, storage::account_scope_of(account), evidence.held,
                                                         evidence.deleted, service.backend.clock);
    if (!adopted) co_return std::unexpected(errors::Database{std::move(adopted.error())});
    // The revision moves only when at least one adopted session is not deleted in the cloud: 3
    // adopted with 1 deleted moves it, 3 with 3 deleted does not.
    if (adopted->deleted < adopted->adopted) ++storage::session_data_revision();
    co_return *adopted;
}

}  // namespace

core::async::Task<std::uint32_t> adopt_unowned_sessions_from_cloud(SyncService& service, AccountPins pins,
                                                                   core::AccountKey account) {
    // Without a pin the live generation stands in, so the checked mark and the retry entry still
    // have a sign-in to refer to.
    const std::uint64_t generation = pins.sign_in_generation.value_or(service.backend.sign_in_generation.load());
    if (!check_due(service, generation)) co_return 0;
    // Read before the first wait, so that a change of account at any later point shows up as a
    // difference in same_sign_in.
    const std::uint64_t epoch = service.backend.account_epoch.load();

    std::size_t checked = 0;
    auto adopted = co_await check_and_adopt(service, pins, account, generation, epoch, checked);
    if (!adopted) {
        // The entry carries the generation, so a new sign-in does not inherit the delay. The
        // checked mark stays untouched and the same sign-in can try again.
        const auto delay = service.uploads.adoption_retry_delay;
        *service.uploads.adoption_retry.lock() =
            AdoptionRetry{generation, service.backend.clock.monotonic_now() + delay};
        adoption_log()->warn(
            "[ownership] could not check unowned sessions against the cloud; none adopted, retrying in {} s: {}",
            std::chrono::duration_cast<std::chrono::seconds>(delay).count(), fmt_sync_error(adopted.error()));
        co_return 0;
    }
    // The mark is left out when the sign-in moved after the write; the count below is still added,
    // because those sessions were adopted.
    if (account_epoch_current(service.backend, pins.sign_in_generation)) {
        service.uploads.adoption_checked_generation.store(generation);
    }
    service.uploads.adopted_sessions.fetch_add(adopted->adopted);
    if (checked > 0) {
        adoption_log()->info(
            "[ownership] cloud evidence for account {}: {} unowned session(s) checked, {} adopted ({} deleted in the "
            "cloud)",
            storage::account_fingerprint(storage::account_scope_of(account)), checked,
            adopted->adopted, adopted->deleted);
    }
    co_return adopted->adopted;
}

}  // namespace zv::sync
