/*
 * Builds the cloud body of one recorded session, decides whether it has to go out, and posts it.
 * upload_session gathers the extras from the database, forms the payload and its digest, and skips
 * the post when the cloud has accepted the session, the remembered digest is the same and the car,
 * track and layout identity is settled. Two maps in the service carry state between calls: the
 * digest of the last accepted body, and the identities the cloud took without recording. Both are
 * changed only after a successful send, or when forget_accepted_session drops a digest.
 */
#include "sync/uploads/session_upload.hpp"

#include "core/hash.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/programmes/program_activations.hpp"
#include "storage/programmes/program_result_reads.hpp"
#include "storage/recordings/start_correction_rows.hpp"
#include "sync/races/programme_links.hpp"
#include "sync/uploads/upload_request.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace zv::sync {

namespace {

// The positions matter: car, track, layout. The payload writer and source_ids_from_payload both
// index this array, so a reordering must be made in both places.
constexpr std::array<std::string_view, 3> kSourceIdKeys{"source_car_id", "source_track_id", "source_layout_id"};

// An absent value leaves its key out instead of writing null, so a column that goes from empty to
// filled changes the body and its digest.
template <class T>
void put_optional(core::Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

// Widened before writing, so the cloud receives the double the float stands for.
void put_f32(core::Json& object, std::string_view key, const std::optional<float>& value) {
    // The widening is exact and shows in the text: 0.1f enters the object as roughly
    // 0.100000001490116, not as 0.1.
    if (value) object[std::string(key)] = static_cast<double>(*value);
}

// A stored JSON text as its value; none when it does not read as JSON.
std::optional<core::Json> stored_json(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = core::parse_strict(*text);
    // Text that does not parse is treated like absent text, so a damaged column costs the body one
    // member and not the whole upload.
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

SyncError database_error(storage::DatabaseError error) { return sync_errors::Database{std::move(error)}; }

// The race link as stored now; the record's own fields when it cannot be read.
core::async::Task<SessionRaceLink> read_race_link(SyncService& service, const SessionUploadRecord& record) {
    // The fallback names no preparation phase. A failed read here is only logged, unlike the other
    // reads of read_extras, which end the upload.
    SessionRaceLink fallback{record.session.race_event_id, record.session.practice_type, std::nullopt};
    auto db = co_await service.db.lock_async();
    auto stored = storage::session_race_facts(*db, record.session.id);
    if (!stored) {
        upload_log()->warn("[sync-session] could not read the session's race link: {}", stored.error().text());
        co_return fallback;
    }
    // Only a missing row leads to the fallback. When a row exists its values win even if they are
    // empty, so a link dropped since the record was selected is not sent from the older copy.
    if (!*stored) co_return fallback;
    co_return SessionRaceLink{std::move((*stored)->race_event_id), std::move((*stored)->practice_type),
                              std::move((*stored)->preparation_phase_id)};
}

// Each read takes the database lock in a block of its own and releases it before the next, so
// other work can run in between and the extras are not one snapshot. The first error among the
// restore, identity and race facts reads is returned as it is, before anything is sent.
core::async::Task<std::expected<SessionUploadExtras, SyncError>> read_extras(SyncService& service,
                                                                             const SessionUploadRecord& record) {
    SessionUploadExtras extras;
    extras.race_link = co_await read_race_link(service, record);
    const std::string& id = record.session.id;
    {
        auto db = co_await service.db.lock_async();
        auto restore = storage::session_restore_requested(*db, id);
        if (!restore) co_return std::unexpected(database_error(std::move(restore.error())));
        extras.restore = *restore;
    }
    {
        auto db = co_await service.db.lock_async();
        // The identity the session's programme results are filed under, so
        // that the key the cloud records matches the one they are checked against.
        auto ids = storage::session_program_identity(*db, id);
        if (!ids) co_return std::unexpected(database_error(std::move(ids.error())));
        extras.source_ids = std::move(*ids);
    }
    {
        auto db = co_await service.db.lock_async();
        auto facts = storage::stored_race_facts(*db, id);
        if (!facts) co_return std::unexpected(database_error(std::move(facts.error())));
        extras.race_facts_json = std::move(*facts);
    }
    co_return extras;
}

// Whether the cloud holds the identity the body carries, or was asked for it recently.
core::async::Task<std::expected<bool, SyncError>> identity_settled(
    SyncService& service, std::string_view session_id, const std::optional<core::SourceIdentityParts>& ids) {
    // Without any source ids there is nothing for the cloud to record, so the identity cannot hold
    // back a skip.
    if (!ids) co_return true;
    std::optional<std::string> stored;
    {
        auto db = co_await service.db.lock_async();
        auto held = storage::session_cloud_source_identity(*db, session_id);
        if (!held) co_return std::unexpected(database_error(std::move(held.error())));
        stored = std::move(*held);
    }
    // An empty stored value compares unequal to any key, so a session whose identity was not yet
    // recorded falls through to the memory of recent sends.
    if (stored == core::format_three_part_key(*ids)) co_return true;
    // A recent send counts as settled, so a backend that does not record identities is not sent
    // the same body on every call. Once the window has passed this turns false and the unchanged
    // body goes out again.
    co_return programme_identity_recently_sent(service, session_id, *ids);
}

// A session without an entry counts as changed. The digests live in process memory, so the first
// upload after a start is sent even if the cloud already accepted the same body.
bool same_body_accepted(SyncService& service, const std::string& session_id, std::uint64_t digest) {
    auto memory = service.uploads.session_record_memory.lock();
    const auto found = memory->find(session_id);
    return found != memory->end() && found->second == digest;
}

// After a sent body: keep the identity the cloud holds, or remember that it did not record it.
core::async::Task<void> settle_identity(SyncService& service, const std::string& session_id,
                                        const core::SourceIdentityParts& ids, bool recorded) {
    // Uses the same key form that identity_settled and programme_identity_recently_sent compare
    // against; another form here would make the identity look unsettled each time.
    const std::string key = core::format_three_part_key(ids);
    if (!recorded) {
        upload_log()->warn(
            "[sync-session] the cloud accepted session {} but did not record its identity (an older backend?); its "
            "programme results keep waiting, asked again in {}s",
            session_id, service.uploads.programme_identity_window.count());
        (*service.uploads.programme_identity_memory.lock())[session_id] =
            SentProgrammeIdentity{key, service.backend.clock.monotonic_now()};
        // Nothing is written to the database on this path, so identity_settled has only the timed
        // entry to go by and asks again when it runs out.
        co_return;
    }
    service.uploads.programme_identity_memory.lock()->erase(session_id);
    auto db = co_await service.db.lock_async();
    // A failed write is logged and does not undo the upload. Unless the stored key already
    // matched, the identity stays unsettled and the next upload_session sends the body again,
    // which gives the write another chance.
    if (auto stored = storage::set_session_cloud_source_identity(*db, session_id, key); !stored) {
        upload_log()->warn("[sync-session] could not record the identity the cloud holds for session {}: {}",
                           session_id, stored.error().text());
    }
}

}  // namespace

// The order of the assignments has no effect on the sent text, because session_payload_text sorts
// the keys. A member added here also enters the digest, so sessions whose body gains it are sent
// again.
core::Json session_upload_payload(const SessionUploadRecord& record, std::string_view user_id,
                                  const SessionUploadExtras& extras) {
    const storage::SessionRecord& s = record.session;
    core::Json body = core::Json::object();
    if (auto facts = stored_json(extras.race_facts_json)) body["race_facts"] = std::move(*facts);
    body["user_id"] = user_id;
    body["client_id"] = s.id;
    body["track_name"] = s.track_name;
    put_optional(body, "track_config", s.track_config);
    put_optional(body, "track_id", s.track_id);
    put_f32(body, "track_length_km", s.track_length_km);
    put_f32(body, "track_width_m", s.track_width_m);
    body["car_name"] = s.car_name;
    put_optional(body, "car_id", s.car_id);
    put_optional(body, "car_class", s.car_class);
    body["session_type"] = s.session_type;
    put_optional(body, "subsession_id", s.subsession_id);
    put_optional(body, "sim_version", s.sim_version);
    put_f32(body, "air_temp_c", s.air_temp_c);
    put_f32(body, "track_temp_c", s.track_temp_c);
    put_f32(body, "wind_speed_ms", s.wind_speed_ms);
    put_f32(body, "wind_dir_rad", s.wind_dir_rad);
    put_optional(body, "skies", s.skies);
    put_optional(body, "irating", s.irating);
    put_optional(body, "license_level", s.license_level);
    put_optional(body, "license_string", s.license_string);
    put_optional(body, "season_id", s.season_id);
    put_optional(body, "race_week", s.race_week);
    put_f32(body, "relative_humidity", s.relative_humidity);
    put_f32(body, "fog_level", s.fog_level);
    put_f32(body, "precipitation", s.precipitation);
    body["started_at"] = record.started_at;
    put_optional(body, "ended_at", record.ended_at);
    body["total_laps"] = s.total_laps;
    put_optional(body, "best_lap_time_ms", s.best_lap_time_ms);
    // The link comes from the extras and not from the record's own fields, which may be older than
    // what the database holds now.
    put_optional(body, "race_event_id", extras.race_link.race_event_id);
    put_optional(body, "practice_type", extras.race_link.practice_type);
    if (s.engineer_enabled) body["engineer_enabled"] = true;
    if (auto phases = stored_json(s.phases_json)) body["phases_json"] = std::move(*phases);
    body["sim"] = s.sim;
    // Each part is written on its own, so an identity with only a track id sends just that one
    // key.
    if (extras.source_ids) {
        put_optional(body, kSourceIdKeys[0], extras.source_ids->car_id);
        put_optional(body, kSourceIdKeys[1], extras.source_ids->track_id);
        put_optional(body, kSourceIdKeys[2], extras.source_ids->layout_id);
    }
    if (extras.restore) body["restore"] = true;
    put_optional(body, "preparation_phase_id", extras.race_link.preparation_phase_id);
    return body;
}

// The digest and the post both go through this function. Sorted keys give equal payloads equal
// text, without which an unchanged session would not be recognised.
std::string session_payload_text(const core::Json& payload) {
    return core::write_json(payload, {.keys = core::KeyOrder::Sorted, .floats = core::FloatForm::Shortest});
}

std::uint64_t session_payload_digest(const core::Json& payload) {
    std::string text = session_payload_text(payload);
    // The extra byte belongs to the hashed input only and is not sent, so the value differs from a
    // digest of the sent text alone.
    text.push_back('\xFF');
    const auto digest = core::sha256(text);
    std::uint64_t value = 0;
    // Packs the first eight digest bytes with the first one highest: 01 02 03 04 05 06 07 08
    // becomes 0x0102030405060708.
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    return value;
}

std::optional<core::SourceIdentityParts> source_ids_from_payload(const core::Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
        const auto found = payload.find(std::string(key));
        if (found == payload.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    core::SourceIdentityParts ids{text_of(kSourceIdKeys[0]), text_of(kSourceIdKeys[1]), text_of(kSourceIdKeys[2])};
    // One present part is enough for an identity; the others stay empty in the result.
    if (!ids.car_id && !ids.track_id && !ids.layout_id) return std::nullopt;
    return ids;
}

bool programme_identity_recently_sent(SyncService& service, std::string_view session_id,
                                      const core::SourceIdentityParts& ids) {
    const auto now = service.backend.clock.monotonic_now();
    auto memory = service.uploads.programme_identity_memory.lock();
    const auto found = memory->find(std::string(session_id));
    // A changed identity does not match the remembered key and counts as not sent. The age must be
    // below the window, so an entry exactly as old as the window has expired.
    return found != memory->end() && found->second.key == core::format_three_part_key(ids) &&
           now - found->second.at < service.uploads.programme_identity_window;
}

// The next upload_session then sends the body even if it is unchanged. The memory of sent
// identities is left alone.
void forget_accepted_session(SyncService& service, std::string_view session_id) {
    service.uploads.session_record_memory.lock()->erase(std::string(session_id));
}

core::async::Task<std::expected<std::optional<std::string>, SyncError>> upload_session(
    SyncService& service, std::string access_token, const SessionUploadRecord& record, bool cloud_accepted) {
    using Result = std::expected<std::optional<std::string>, SyncError>;
    const std::string& id = record.session.id;
    std::string user_id;
    {
        // The user id is copied inside this block, so the read lock is not held over the database
        // and network waits below. A signed-out service ends the call before anything is read or
        // sent.
        auto user = co_await service.user_id().read_async();
        if (!*user) co_return std::unexpected(sync_errors::NotAuthenticated{});
        user_id = **user;
    }
    // Has to finish before read_extras, so that the extras are read from the database as it stands
    // afterwards.
    co_await link_programme_sessions(service);

    ZV_CO_TRY(auto extras, co_await read_extras(service, record));
    const core::Json payload = session_upload_payload(record, user_id, extras);
    const std::uint64_t digest = session_payload_digest(payload);

    // Taken from the payload and not from the extras, so the identity that is checked and later
    // settled is the one the body really carries.
    const auto ids = source_ids_from_payload(payload);
    ZV_CO_TRY(auto settled, co_await identity_settled(service, id, ids));
    // All three conditions are needed. The caller's flag alone says nothing about later edits, and
    // an equal digest alone would leave an unrecorded identity unrecorded.
    if (cloud_accepted && settled && same_body_accepted(service, id, digest)) {
        upload_log()->debug("[sync-session] session {} unchanged since the cloud accepted it; laps only", id);
        co_return Result(std::nullopt);
    }

    const auto started = service.backend.clock.monotonic_now();
    upload_log()->info("[sync-session] Uploading session {} (track: {}, laps: {})", id, record.session.track_name,
                       record.session.total_laps);
    // Written once, outside the retried function, so each attempt posts the same text. The
    // function captures it by reference, which holds because this coroutine waits for the retries
    // to end.
    const std::string body = session_payload_text(payload);
    auto sent = co_await retry_with_backoff<InsertReply>(
        service, "supabase-session", kUploadAttempts,
        [&]() -> core::async::Task<std::expected<InsertReply, SyncError>> {
            ZV_CO_TRY(auto reply,
                      co_await post_backend_json(service, std::string(kSessionUploadPath), access_token, body));
            auto rows = parse_insert_reply(reply);
            if (!rows) co_return std::unexpected(sync_errors::Network{std::move(rows.error())});
            // A readable reply without rows is an error too, since the caller is promised the
            // cloud's id; of several rows only the first is used.
            if (rows->empty()) co_return std::unexpected(sync_errors::Api{"No session ID returned"});
            co_return std::move(rows->front());
        });
    // Leaves before either memory is touched, so a failed send is not remembered as an accepted
    // body.
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    if (ids) co_await settle_identity(service, id, *ids, sent->source_identity);
    upload_log()->info(
        "[sync-session] OK: session={} in {}ms (track: {})", id,
        std::chrono::duration_cast<std::chrono::milliseconds>(service.backend.clock.monotonic_now() - started).count(),
        record.session.track_name);
    (*service.uploads.session_record_memory.lock())[id] = digest;
    // A present id tells the caller that a body was sent, while the empty result above means it
    // was skipped.
    co_return Result(std::move(sent->id));
}

}  // namespace zv::sync
