/*
 * Works through one cycle's waiting laps: it loads them grouped by session, passes over sessions
 * under a backfill hold, and sends each lap either by the ordinary upload or, if it has a corner
 * generation, through the handler in the options. A failed lap goes to `handle_lap_outcome`, whose
 * answer ends or continues that session's loop. After the loop the session is settled, which marks
 * it synced only if the database shows no lap waiting. The flags in `CycleOutcome` and one
 * `ProbeMark` carry what was learned from lap to lap and session to session.
 */
#include "sync/uploads/laps_phase.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "storage/uploads/lap_upload_rows.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "storage/uploads/upload_phase_rows.hpp"
#include "sync/cycle/generation_probe.hpp"
#include "sync/uploads/lap_outcome.hpp"
#include "sync/uploads/lap_upload.hpp"
#include "sync/uploads/session_upload.hpp"
#include "telemetry/braking_zone.hpp"
#include "telemetry/lap_summary.hpp"
#include "telemetry/stint_records.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>

namespace zv::sync {

namespace {

namespace e = sync_errors;
using core::log::logger;

const auto& lap_log() { return logger<"sync::cycle">(); }

// The analysis records are compared as the values they travel as: sorted
// keys, shortest floats, a non-finite float as null (so NaN equals NaN).
std::string sent_value(const core::Json& value) {
    return core::write_json(value, {.keys = core::KeyOrder::Sorted, .floats = core::FloatForm::Shortest});
}

// Two NaNs count as equal here. Under plain `==` a lap holding one would never match its own
// stored row, and `mark_lap` would take every upload of it for an interrupted one.
bool same_f32(const std::optional<float>& a, const std::optional<float>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// Two absent values are equal and an absent one never equals a present one; `to_json` is called
// only when both are there.
template <class T, class F>
bool same_optional_value(const std::optional<T>& a, const std::optional<T>& b, F to_json) {
    if (a.has_value() != b.has_value()) return false;
    return !a || sent_value(to_json(*a)) == sent_value(to_json(*b));
}

void emit(const UploadPhaseContext& context, const core::Json& payload) {
    if (context.events) context.events(kLapActivityEvent, payload);
}

// The probe is asked once a cycle; a ready backend stands for a minute.
struct ProbeMark {
    // Set only after a ready answer. After a failed one the next lap with a corner generation asks
    // again, provided the phase goes on.
    bool done = false;
};

// `offline` means that network errors were the only kind seen; any other error makes the answer
// `failed`.
enum class ProbeAnswer : std::uint8_t { ready, offline, failed };

core::async::Task<std::pair<ProbeAnswer, std::optional<SyncError>>> probe_backend(SyncService& service,
                                                                                  const AccountPins& pins) {
    using namespace asio::experimental::awaitable_operators;
    {
        // The scope drops this lock before the probes are awaited. A time still ahead of now lets
        // the whole probe be skipped.
        auto ready_at = service.backend.backend_ready_at.lock();
        if (*ready_at && **ready_at > service.backend.clock.monotonic_now()) {
            co_return std::pair{ProbeAnswer::ready, std::nullopt};
        }
    }
    // The `&&` runs the three probes at the same time and waits for all of them. A refused probe
    // comes back as a value and not as an exception, so it does not cut the others short.
    auto [snapshot, lap, presign] =
        co_await (probe_generation_backend(service, pins, kCornerSnapshotPath) &&
                  probe_generation_backend(service, pins, kLapUploadPath) &&
                  probe_generation_backend(service, pins, "/functions/v1/desktop-r2-presign"));
    // The first network error is only kept in reserve while the other answers are looked at. If
    // the snapshot probe hits a network error and the lap probe is refused, the result is `failed`
    // with the lap probe's error, not `offline`.
    std::optional<SyncError> network;
    for (auto* answer : {&snapshot, &lap, &presign}) {
        if (*answer) continue;
        if (!std::holds_alternative<e::Network>(answer->error())) {
            co_return std::pair{ProbeAnswer::failed, std::optional<SyncError>(std::move(answer->error()))};
        }
        if (!network) network = std::move(answer->error());
    }
    if (network) co_return std::pair{ProbeAnswer::offline, std::move(network)};
    *service.backend.backend_ready_at.lock() = service.backend.clock.monotonic_now() + kCapabilityProbeValidity;
    // A ready backend ends the run of not-ready answers, so the count starts again from zero.
    service.backend.backend_not_ready_count.store(0);
    co_return std::pair{ProbeAnswer::ready, std::nullopt};
}

// Marks the uploaded lap, unless the account moved or the row changed
// meanwhile: then the upload counts as interrupted and the lap stays pending.
core::async::Task<std::optional<SyncError>> mark_lap(SyncService& service, const LapUploadRecord& lap,
                                                     const UploadPhaseContext& context) {
    auto db = co_await service.db.lock_async();
    // Checked under the database lock, right before the write, so that an upload made for one
    // account is not marked after a switch to another.
    if (!account_epoch_current(service.backend, context.pins.sign_in_generation)) co_return SyncError(e::Cancelled{});
    // The comparison is handed to the storage call, so judging the row and marking it fall under
    // the same lock.
    auto marked = storage::mark_uploaded_lap_synced(*db, lap, same_uploaded_lap, service.backend.clock);
    if (!marked) co_return SyncError(e::Database{std::move(marked.error())});
    // `Cancelled` makes `handle_lap_outcome` tally an interruption instead of charging the lap's
    // error budget.
    if (*marked != storage::LapMark::marked) co_return SyncError(e::Cancelled{});
    co_return std::nullopt;
}

// What one lap came to.
enum class LapResult : std::uint8_t { uploaded, parked, failed, offline };

// `error` must be filled whenever `result` is `failed`, because `sync_session_laps` dereferences
// it without asking. The other results leave it empty.
struct LapAttempt {
    LapResult result = LapResult::failed;
    std::optional<SyncError> error;
};

// A parked lap counts neither as synced nor as failed, and the loop moves on to the next one.
core::async::Task<LapAttempt> park_for_generation(SyncService& service, const LapUploadRecord& lap) {
    lap_log()->info("[sync] Lap {} waits for its corner generation upload; parked for {}s", lap.id,
                      kCornerGenerationParkSeconds);
    co_await park_lap(service.db, lap.id, kCornerGenerationParkSeconds);
    co_return LapAttempt{LapResult::parked, std::nullopt};
}

// Parks the lap when there is no handler, otherwise makes sure the backend is ready and hands the
// lap over. The answer is one of all four results: parked, offline, failed or uploaded.
core::async::Task<LapAttempt> upload_with_generation(SyncService& service, const LapUploadRecord& lap,
                                                     CycleOutcome& outcome, const UploadPhaseContext& context,
                                                     const LapsPhaseOptions& options, ProbeMark& probe) {
    if (!options.corner_generations) co_return co_await park_for_generation(service, lap);
    if (!probe.done) {
        auto [answer, error] = co_await probe_backend(service, context.pins);
        if (answer == ProbeAnswer::offline) {
            lap_log()->info("[sync] Capability probe unreachable; the cycle ends offline");
            // The flag stops this session's loop and is seen by the sessions after it. No error is
            // attached, so being offline costs the lap nothing.
            outcome.offline = true;
            co_return LapAttempt{LapResult::offline, std::nullopt};
        }
        // A refused probe is treated as this lap's own failure and goes through
        // `handle_lap_outcome` like a refused upload.
        if (answer == ProbeAnswer::failed) co_return LapAttempt{LapResult::failed, std::move(error)};
        probe.done = true;
    }
    // Taken after the probe, so time spent probing does not eat into the handler's share; each lap
    // gets a deadline of its own.
    const auto deadline = service.backend.clock.monotonic_now() + kCornerGenerationDeadline;
    auto handled = co_await options.corner_generations(service, context.pins, lap, deadline);
    if (!handled) co_return LapAttempt{LapResult::failed, std::move(handled.error())};
    // Declined although the lap has a generation: the ordinary upload could
    // never mark it, so it waits rather than being sent every cycle.
    if (!*handled) co_return co_await park_for_generation(service, lap);
    // Nothing after this marks the lap, unlike on the ordinary path, so a handler that answers
    // true must have finished the job itself.
    co_return LapAttempt{LapResult::uploaded, std::nullopt};
}

// Errors come at two levels. The outer one, a failed lookup of the corner generation, ends the
// whole phase; a `failed` attempt inside a good result concerns this lap only.
core::async::Task<std::expected<LapAttempt, SyncError>> upload_one_lap(SyncService& service,
                                                                       const LapUploadRecord& lap,
                                                                       const std::string& token,
                                                                       CycleOutcome& outcome,
                                                                       const UploadPhaseContext& context,
                                                                       const LapsPhaseOptions& options,
                                                                       ProbeMark& probe) {
    // The false is only a placeholder that carries the lookup's result out of the locked block;
    // the database is released before any upload starts.
    storage::Result<bool> has_generation = false;
    {
        auto db = co_await service.db.lock_async();
        has_generation = storage::corner_snapshot_exists(*db, lap.id);
    }
    if (!has_generation) co_return std::unexpected(e::Database{std::move(has_generation.error())});
    if (*has_generation) co_return co_await upload_with_generation(service, lap, outcome, context, options, probe);

    auto uploaded = co_await upload_lap(service, context.pins, token, lap);
    if (!uploaded) co_return LapAttempt{LapResult::failed, std::move(uploaded.error())};
    // The mark comes after the cloud has accepted the record. If it fails, the lap stays pending
    // although it was sent, and a later cycle sends it again.
    if (auto unmarked = co_await mark_lap(service, lap, context)) co_return LapAttempt{LapResult::failed, unmarked};
    co_return LapAttempt{LapResult::uploaded, std::nullopt};
}

// A session is complete once none of its laps waits, parked ones included: a
// session marked while a lap is parked would never offer that lap again.
core::async::Task<void> settle_session(SyncService& service, const std::string& session_id) {
    {
        // The question and the mark share one lock, so no lap can be stored between them and be
        // lost to a session already marked. If the question fails, the session stays unmarked.
        auto db = co_await service.db.lock_async();
        auto waiting = storage::session_has_waiting_laps(*db, session_id);
        if (!waiting) {
            lap_log()->warn("[sync] Failed to check syncable laps for {}: {}", session_id, waiting.error().text());
            co_return;
        }
        if (*waiting) {
            lap_log()->info("[sync] Session {} has remaining syncable laps, deferring mark", session_id);
            co_return;
        }
        if (auto marked = storage::mark_session_synced(*db, session_id); !marked) {
            lap_log()->warn("[sync] Failed to mark session synced: {}", marked.error().text());
            co_return;
        }
    }
    // Done only after the mark was written; the early returns above keep the accepted session
    // remembered.
    forget_accepted_session(service, session_id);
    lap_log()->info("[sync] Session {} fully synced (all syncable laps uploaded)", session_id);
}

// One session's laps in load order. Only a failed corner generation check is an error.
core::async::Task<std::expected<void, SyncError>> sync_session_laps(SyncService& service, const std::string& session_id,
                                                                    const std::vector<LapUploadRecord>& laps,
                                                                    CycleOutcome& outcome,
                                                                    const UploadPhaseContext& context,
                                                                    const LapsPhaseOptions& options,
                                                                    ProbeMark& probe) {
    const auto total = static_cast<std::uint32_t>(laps.size());
    std::uint32_t synced = 0;
    // `total` is the number of laps loaded for this cycle, which can be fewer than the session
    // still has waiting.
    emit(context, lap_sync_started(session_id, total));
    for (const auto& lap : laps) {
        // Either flag may have been set by the lap before, so it is read again ahead of each one.
        if (outcome.unauthorized || outcome.offline) break;
        // Read afresh for every lap, so a logout or a replaced token in the middle of a session is
        // noticed before the next upload.
        auto token = co_await read_access_token(service.backend, context.pins);
        if (!token) {
            lap_log()->warn("[sync] Token gone mid-sync (logout?), stopping lap uploads");
            outcome.unauthorized = true;
            break;
        }
        // An error here leaves the function at once: the closing event is not sent and the session
        // is not settled.
        ZV_CO_TRY(auto attempt, co_await upload_one_lap(service, lap, *token, outcome, context, options, probe));
        if (attempt.result == LapResult::offline) break;
        if (attempt.result == LapResult::failed) {
            const auto step = co_await handle_lap_outcome(service, lap, std::move(*attempt.error), outcome,
                                                          context.lap_context());
            // `stop` ends only this session's loop. Whether further sessions are tried is decided
            // in `run_laps_phase`.
            if (step == LapPhaseStep::stop) break;
            continue;
        }
        if (attempt.result == LapResult::uploaded) {
            // A success wipes the lap's interruptions and the backend's not-ready count, so only
            // unbroken runs of either add up.
            clear_lap_interruptions(service.uploads, lap.id);
            service.backend.backend_not_ready_count.store(0);
            ++outcome.laps_synced;
            ++synced;
            if (context.operation) {
                context.operation->add_completed();
                context.operation->set_current_item(fmt::format("Lap {}", lap.lap_number));
                context.announce_progress();
            }
            // `synced` counts successes, not positions: if the first and third of five laps go up
            // and the second fails, the third reports 2 of 5.
            emit(context, lap_sync_lap_complete(session_id, lap.lap_number, synced, total));
            // The spacing follows successful uploads only; parked and failed laps sent nothing
            // worth spacing out or were already dealt with.
            co_await core::async::sleep_for(service.uploads.upload_spacing);
        }
        // Waits as long as the user keeps the sync paused; false means that it was cancelled.
        // Parked laps pass through here too, failed ones do not.
        if (!co_await wait_while_sync_paused(service.state->control(), context.operation, context.announce)) {
            lap_log()->info("[sync] Lap upload cancelled by user");
            break;
        }
    }
    // Sent after an early break as well, so `synced` may be below `total`.
    emit(context, lap_sync_complete(session_id, total, synced));
    // Also run after a break, which does no harm to laps left over: the mark depends on what the
    // database holds and not on how far the loop came.
    co_await settle_session(service, session_id);
    co_return std::expected<void, SyncError>{};
}

struct LapGroup {
    std::string session_id;
    std::vector<LapUploadRecord> laps;
};

// Reads the waiting laps; a lap whose stored data does not read is set aside as stuck.
core::async::Task<std::expected<std::vector<LapGroup>, SyncError>> load_lap_groups(
    const storage::LocalDatabase& database, const core::Clock& clock, const CycleOutcome& outcome) {
    const storage::AccountScope scope{outcome.account.owner_user_id, outcome.account.environment};
    std::vector<LapGroup> groups;
    std::size_t loaded = 0;
    {
        auto db = co_await database.lock_async();
        // The number of rows is capped, so a group may hold just part of a session's laps. That is
        // why `settle_session` asks the database instead of relying on the group.
        auto pending = storage::pending_upload_laps(*db, outcome.reached_cloud, scope, kLapsPerCycle, clock);
        if (!pending) co_return std::unexpected(e::Database{std::move(pending.error())});
        for (auto& row : *pending) {
            if (!row.record) {
                lap_log()->warn("[sync] Lap {} has unreadable local data; it is set aside as stuck", row.id);
                // If this write fails too, the lap is merely skipped for this cycle and the
                // loading goes on.
                if (auto aside = storage::set_aside_unreadable_lap(*db, row.id, kUnreadableLapReason); !aside) {
                    lap_log()->warn("[sync] could not set lap {} aside: {}", row.id, aside.error().text());
                }
                continue;
            }
            // A plain search keeps the groups in the order in which their sessions first appear:
            // laps of sessions A, B, A become A with two laps, then B with one.
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const LapGroup& g) { return g.session_id == row.record->session_id; });
            // The insertion may move the vector's storage, so the iterator it returns replaces the
            // old one.
            if (group == groups.end()) group = groups.insert(groups.end(), LapGroup{row.record->session_id, {}});
            group->laps.push_back(std::move(*row.record));
            ++loaded;
        }
    }
    lap_log()->info("[sync] {} pending laps to upload", loaded);
    co_return groups;
}

// Whether the server's backfill hold keeps this session's laps back for now.
core::async::Task<bool> held_back(SyncService& service, const std::string& session_id) {
    // With no active hold the answer is given without touching the database.
    const auto hold = active_backfill_hold(service.uploads, service.backend.clock.monotonic_now());
    if (!hold) co_return false;
    storage::Result<std::optional<core::WallTime>> started = std::nullopt;
    {
        auto db = co_await service.db.lock_async();
        started = storage::session_started_at(*db, session_id);
    }
    // An unreadable start does not hold the session back; its laps are tried and the server can
    // still refuse them.
    if (!started) {
        lap_log()->warn("[sync] could not read the start of session {}: {}", session_id, started.error().text());
        co_return false;
    }
    // The bound is inclusive because the cutoff is the start of a session that was itself refused.
    // With a cutoff of 10:00, sessions begun at 09:30 and 10:00 wait and one begun at 10:05 goes
    // up. A session without a start is not held.
    co_return *started && **started <= hold->cutoff;
}

}  // namespace

// Tells `mark_lap` whether the row still holds what was sent. A field newly added to the upload
// must be added here too, or a change to it during the upload would be marked as synced.
// `created_at` is compared although the posted body does not carry it. The `&&` chain stops at the
// first difference, so the JSON texts are written only once the plain fields agree.
bool same_uploaded_lap(const LapUploadRecord& stored, const LapUploadRecord& uploaded) {
    return stored.telemetry_blob == uploaded.telemetry_blob && stored.session_id == uploaded.session_id &&
           stored.lap_number == uploaded.lap_number && stored.lap_time_ms == uploaded.lap_time_ms &&
           stored.is_valid == uploaded.is_valid && stored.is_out_lap == uploaded.is_out_lap &&
           stored.is_in_lap == uploaded.is_in_lap && same_f32(stored.fuel_used, uploaded.fuel_used) &&
           stored.created_at == uploaded.created_at &&
           same_f32(stored.track_coverage_pct, uploaded.track_coverage_pct) &&
           stored.official_lap_time_ms == uploaded.official_lap_time_ms && stored.sim_clean == uploaded.sim_clean &&
           sent_value(telemetry::serialize_lap_summary(stored.summary)) ==
               sent_value(telemetry::serialize_lap_summary(uploaded.summary)) &&
           sent_value(telemetry::braking_zones_to_json(stored.braking_zones)) ==
               sent_value(telemetry::braking_zones_to_json(uploaded.braking_zones)) &&
           same_optional_value(stored.sector_times, uploaded.sector_times, telemetry::sector_times_to_json) &&
           same_optional_value(stored.tire_data, uploaded.tire_data, telemetry::tire_snapshots_to_json) &&
           stored.chronology == uploaded.chronology;
}

// This builder and the two below set their keys in ascending order, so the payload reads the same
// whether the JSON type sorts keys or keeps their insertion order.
core::Json lap_sync_started(std::string_view session_id, std::uint32_t total_laps) {
    core::Json payload = core::Json::object();
    payload["sessionId"] = session_id;
    payload["totalLaps"] = total_laps;
    payload["type"] = "sync_started";
    return payload;
}

// The running count is called `syncedCount` here but `syncedLaps` in the closing event, so a
// listener has to read each under its own name.
core::Json lap_sync_lap_complete(std::string_view session_id, std::uint32_t lap_number, std::uint32_t synced,
                                 std::uint32_t total_laps) {
    core::Json payload = core::Json::object();
    payload["lapNumber"] = lap_number;
    payload["sessionId"] = session_id;
    payload["syncedCount"] = synced;
    payload["totalLaps"] = total_laps;
    payload["type"] = "sync_lap_complete";
    return payload;
}

core::Json lap_sync_complete(std::string_view session_id, std::uint32_t total_laps, std::uint32_t synced) {
    core::Json payload = core::Json::object();
    payload["sessionId"] = session_id;
    payload["syncedLaps"] = synced;
    payload["totalLaps"] = total_laps;
    payload["type"] = "sync_complete";
    return payload;
}

core::async::Task<std::expected<void, SyncError>> run_laps_phase(SyncService& service, CycleOutcome& outcome,
                                                                 const UploadPhaseContext& context,
                                                                 const LapsPhaseOptions& options) {
    // A stopped cycle, one without an owner and one whose sessions never reached the cloud all end
    // as a success with nothing done.
    if (outcome.stopped() || outcome.account.owner_user_id.empty() || outcome.reached_cloud.empty()) {
        co_return std::expected<void, SyncError>{};
    }
    ZV_CO_TRY(auto groups, co_await load_lap_groups(service.db, service.backend.clock, outcome));
    // Shared by all sessions of this run, so a ready answer found for one lap serves the later
    // ones.
    ProbeMark probe;
    for (const auto& group : groups) {
        // Asked right before each session and not once up front, because a lap refused in an
        // earlier session may just have recorded a hold. Sessions newer than its cutoff still go
        // ahead in the same run.
        if (co_await held_back(service, group.session_id)) continue;
        auto done = co_await sync_session_laps(service, group.session_id, group.laps, outcome, context, options, probe);
        if (!done) co_return done;
        // A backfill hold ends a session's loop without reaching this exit by itself; a cancelled
        // cycle or a stopped outcome leaves the remaining sessions for later.
        if (service.state->control().cancelled() || outcome.stopped()) break;
    }
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
