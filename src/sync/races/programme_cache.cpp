/*
 * Keeps one race's stored preparation in step with the backend and decides what the caller gets
 * when a fetch fails. refresh_race_programme notes the account epoch and the account, fetches
 * without the database lock, and passes the outcome to apply_programme_fetch. That function takes
 * the lock, checks that the account still holds, and then stores, deletes or falls back to
 * load_cached_race_programme. The phases are stored as JSON text and parsed again on each load.
 * practice_phases touches neither database nor service and orders the phase documents it is given.
 */
#include "sync/races/programme_cache.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/race_caches.hpp"
#include "sync/account/auth.hpp"
#include "sync/races/race_preparation.hpp"
#include "sync/account/token_health.hpp"

#include <algorithm>
#include <compare>
#include <variant>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

const auto& programme_cache_log() { return core::log::logger<"sync::programme_cache">(); }

// Errors that must reach the caller rather than fall back to the cached copy.
bool returned_without_fallback(const SyncError& error) {
    return std::holds_alternative<errors::NotAuthenticated>(error) ||
           std::holds_alternative<errors::TokenExpired>(error) || std::holds_alternative<errors::Cancelled>(error) ||
           std::holds_alternative<errors::ClientOutdated>(error);
}

// Numbers first (in total order), then phases without one.
std::weak_ordering compare_phase_order(const std::optional<double>& a, const std::optional<double>& b) {
    if (a && b) {
        // std::strong_order also gives NaN a place and puts -0 before +0. With plain < a NaN would
        // be unordered, which breaks the strict weak ordering std::stable_sort requires.
        const auto order = std::strong_order(*a, *b);
        if (order < 0) return std::weak_ordering::less;
        if (order > 0) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }
    if (a) return std::weak_ordering::less;
    if (b) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

}  // namespace

core::async::Task<ProgrammeRefresh> refresh_race_programme(SyncService& service, std::string race_id) {
    if (!service.backend.configured()) co_return std::unexpected(errors::Api{"Supabase not configured"});
    // Read before the account and before the first suspension. If it were read after the account,
    // a switch between the two reads would pair the old account with the new epoch and go
    // unnoticed later.
    const std::uint64_t epoch = service.backend.account_epoch.load();
    const auto account = core::current_account(*service.state);
    if (!account) co_return std::unexpected(errors::NotAuthenticated{});
    ZV_CO_TRY(auto token, co_await require_valid_token(service, pin_sign_in_generation(service.backend)));
    auto fetched = co_await fetch_race_preparation(service, std::move(token), account->owner_user_id, race_id);
    // The time is taken after the fetch has ended, so the copy's age counts from the answer and
    // not from the request.
    co_return co_await apply_programme_fetch(service, *account, std::move(race_id), std::move(fetched),
                                             service.backend.clock.wall_now(), epoch);
}

core::async::Task<ProgrammeRefresh> apply_programme_fetch(SyncService& service, core::AccountKey account,
                                                          std::string race_id, ProgrammeFetch fetch,
                                                          core::WallTime now, std::uint64_t epoch_at_fetch) {
    // Held until the function returns, so the account check and the write that depends on it are
    // not split by other holders of the lock.
    auto db = co_await service.db.lock_async();
    // Both conditions are needed for a cancel: if the epoch moved but the same account is signed
    // in again, the fetched data still belongs to it and is applied. Being signed out compares as
    // a different account.
    if (service.backend.account_epoch.load() != epoch_at_fetch && core::current_account(*service.state) != account) {
        co_return std::unexpected(errors::Cancelled{});
    }
    const auto scope = storage::account_scope_of(account);
    if (!fetch) {
        // Recorded before the error is sorted, so errors that go straight back to the caller also
        // leave their mark. A copy fetched a minute ago then loads as stale, because
        // load_cached_race_programme looks at the recorded failure as well as the age.
        if (auto marked = storage::mark_race_programme_fetch_failed(*db, scope, race_id, now); !marked) {
            programme_cache_log()->warn("[programme] could not record the failed fetch: {}", marked.error().text());
        }
        if (returned_without_fallback(fetch.error())) co_return std::unexpected(std::move(fetch.error()));
        programme_cache_log()->warn("[programme] race programme fetch failed ({}); serving the cached copy if any",
                                    describe_sync_error(fetch.error()));
        co_return load_cached_race_programme(*db, account, race_id, now);
    }
    // The fetch itself succeeded and found no preparation, which is an answer and not a failure:
    // the result is an empty optional, even when the delete fails.
    if (!*fetch) {
        if (auto deleted = storage::delete_race_programme(*db, scope, race_id); !deleted) {
            programme_cache_log()->error("[programme] could not drop a cached programme the cloud no longer has: {}",
                                         deleted.error().text());
        }
        co_return std::optional<CachedRaceProgramme>{};
    }
    RacePreparation& preparation = **fetch;
    // Built while the preparation is still whole; the return below moves it away, so this must
    // stay ahead of it.
    const storage::RaceProgrammeRecord record{
        .race_event_id = race_id,
        .preparation_id = preparation.id,
        .updated_at = preparation.updated_at,
        .phases_json = core::write_json(attach_programme_context(preparation)),
        .fetched_at = now,
    };
    if (auto stored = storage::store_race_programme(*db, scope, record); !stored) {
        programme_cache_log()->error("[programme] could not cache the race programme: {}", stored.error().text());
    }
    // The fresh preparation is returned from memory, not read back, so a failed store does not
    // keep it from the caller.
    co_return CachedRaceProgramme{std::move(preparation), now, false};
}

std::optional<CachedRaceProgramme> load_cached_race_programme(storage::Connection& connection,
                                                              const core::AccountKey& account,
                                                              std::string_view race_id, core::WallTime now) {
    auto loaded = storage::load_race_programme(connection, storage::account_scope_of(account), race_id);
    if (!loaded) {
        programme_cache_log()->error("[programme] could not read the cached race programme: {}",
                                     loaded.error().text());
        return std::nullopt;
    }
    if (!*loaded) return std::nullopt;
    auto& stored = **loaded;
    // Text that does not parse and JSON that build_race_preparation rejects both leave
    // `preparation` empty and share one log line. Moving the value out of `phases` leaves the
    // expected in its success state, so the log line can still tell the two cases apart.
    auto phases = core::parse_strict(stored.phases_json);
    std::optional<RacePreparation> preparation;
    if (phases) {
        preparation = build_race_preparation(std::move(stored.preparation_id), std::string(race_id),
                                             std::move(stored.updated_at), std::move(*phases));
    }
    if (!preparation) {
        core::log::event(programme_cache_log(), core::log::Level::error,
                         "[programme] the cached race programme is unreadable; ignoring it",
                         {{"error", phases ? std::string("phases are not an array") : phases.error().message}});
        return std::nullopt;
    }
    // An age of exactly 1800 seconds is still fresh, 1801 is stale. A fetch time ahead of `now`
    // gives a negative age that would pass the limit, hence the separate last test.
    const bool stale = stored.last_fetch_failed_at.has_value() || now - stored.fetched_at > kProgrammeFreshFor ||
                       stored.fetched_at > now;
    return CachedRaceProgramme{std::move(*preparation), stored.fetched_at, stale};
}

std::vector<std::pair<ProgrammePhase, PracticeType>> practice_phases(std::span<const core::Json> phases) {
    std::vector<std::pair<ProgrammePhase, PracticeType>> practice;
    bool newer_form = false;
    for (const auto& document : phases) {
        auto phase = build_programme_phase(document);
        // One document with "purpose" switches the sort rule for the whole list, even if that
        // phase has no practice type and is dropped on the next line. The flag is therefore
        // settled over all documents before sorting.
        newer_form = newer_form || (document.is_object() && document.contains("purpose"));
        if (const auto type = phase_practice_type(phase)) practice.emplace_back(std::move(phase), *type);
    }
    // Take fp2 with order 1 and fp1 with order 2: the newer form gives fp2, fp1, the older gives
    // fp1, fp2. Phases equal in both type and order keep their order in the document, since the
    // sort is stable.
    std::stable_sort(practice.begin(), practice.end(), [newer_form](const auto& a, const auto& b) {
        const auto by_order = compare_phase_order(a.first.order, b.first.order);
        const auto by_type = a.second <=> b.second;
        if (newer_form) return by_order != 0 ? by_order < 0 : by_type < 0;
        return by_type != 0 ? by_type < 0 : by_order < 0;
    });
    return practice;
}

}  // namespace zv::sync
