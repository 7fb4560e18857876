/*
 * Sends the signed-in account's pending corners to the backend session by session, in batches, and
 * writes each batch's outcome back to the database. upload_session_corners selects the rows,
 * groups neighbours of the same session and hands each group to send_session_corner_group, which
 * cuts it into batches for send_corner_batch. Corners with a braking zone need a backend that
 * declares the zone contract, so that is probed before the first such session and checked again on
 * each reply to a batch with zones. A CornerPass shared by the whole call carries the probe's
 * answer and the first problem that did not end the call. Errors that concern more than one
 * session stop the call at once, while others only stop the session they occurred in.
 */
#include "sync/uploads/session_corner_upload.hpp"

#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "core/sync_state.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"
#include "storage/account_scope.hpp"
#include "storage/uploads/corner_generations.hpp"
#include "sync/cycle/parent_presence.hpp"
#include "sync/uploads/upload_request.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;
using storage::PendingSessionCorner;

// Inclusive upper bound: zone 10000 passes zone_association_sound and 10001 fails.
constexpr std::int64_t kMaxBrakingZoneNumber = 10'000;

const auto& corner_log() { return core::log::logger<"sync::auxiliary">(); }

bool corner_status_2xx(long status) { return status >= 200 && status <= 299; }

bool has_zone_association(const PendingSessionCorner& corner) { return corner.braking_zone_index.has_value(); }

bool any_zone_association(std::span<const PendingSessionCorner> corners) {
    return std::any_of(corners.begin(), corners.end(), has_zone_association);
}

// A corner without a zone is sound as it is. With one, the zone must lie in 1 to 10000, the lap id
// must be present and not empty, and the type must not be "straight". Zone 0 therefore fails, as
// does zone 3 on a corner without a lap.
bool zone_association_sound(const PendingSessionCorner& corner) {
    if (!corner.braking_zone_index) return true;
    const std::int64_t zone = *corner.braking_zone_index;
    return zone >= 1 && zone <= kMaxBrakingZoneNumber && corner.lap_id && !corner.lap_id->empty() &&
           corner.corner_type != "straight";
}

// A linear search, which the reply checks run once per returned id; the cost stays bounded because
// a batch holds at most kSessionCornerBatch corners.
bool in_corner_batch(std::span<const PendingSessionCorner> batch, std::string_view id) {
    return std::any_of(batch.begin(), batch.end(), [&](const PendingSessionCorner& c) { return c.id == id; });
}

std::vector<std::string> corner_ids(std::span<const PendingSessionCorner> batch) {
    std::vector<std::string> ids;
    ids.reserve(batch.size());
    for (const auto& corner : batch) ids.push_back(corner.id);
    return ids;
}

void append_corner_real(std::string& out, bool& first, std::string_view key, float value) {
    core::append_json_key(out, first, key);
    core::append_f32(out, value);
}

void append_corner_optional_real(std::string& out, bool& first, std::string_view key,
                                 const std::optional<float>& value) {
    if (value) append_corner_real(out, first, key, *value);
}

void append_corner_integer(std::string& out, bool& first, std::string_view key, std::int64_t value) {
    core::append_json_key(out, first, key);
    out += std::to_string(value);
}

void append_corner_text(std::string& out, bool& first, std::string_view key, std::string_view value) {
    core::append_json_key(out, first, key);
    core::append_json_string(out, value);
}

// Absent optional values are left out of the object, not written as null. The flag `first` is
// passed by reference through every append helper, so it must start as true for each corner and
// the members must be written in sequence.
void append_session_corner(std::string& out, const PendingSessionCorner& corner) {
    bool first = true;
    out.push_back('{');
    append_corner_text(out, first, "client_id", corner.id);
    append_corner_text(out, first, "session_id", corner.session_id);
    if (corner.lap_id) append_corner_text(out, first, "lap_id", *corner.lap_id);
    append_corner_integer(out, first, "corner_index", corner.corner_index);
    append_corner_text(out, first, "corner_type", corner.corner_type);
    append_corner_real(out, first, "start_dist", corner.start_dist);
    append_corner_real(out, first, "end_dist", corner.end_dist);
    append_corner_optional_real(out, first, "entry_speed", corner.entry_speed);
    append_corner_optional_real(out, first, "apex_speed", corner.apex_speed);
    append_corner_optional_real(out, first, "exit_speed", corner.exit_speed);
    append_corner_optional_real(out, first, "max_lateral_g", corner.max_lateral_g);
    if (corner.steering_corrections) {
        append_corner_integer(out, first, "steering_corrections", *corner.steering_corrections);
    }
    // The stored index goes out unchanged under another key: index 3 is sent as
    // braking_zone_number 3, with no offset.
    if (corner.braking_zone_index) {
        append_corner_integer(out, first, "braking_zone_number", *corner.braking_zone_index);
    }
    core::append_json_key(out, first, "metadata_json");
    // Missing metadata takes the same path as unreadable metadata, being parsed as empty text.
    // Either way the corner is still sent, with an empty object in place of the metadata, so one
    // bad row does not hold up its batch.
    auto metadata = core::parse_strict(corner.metadata_json.value_or(""));
    if (metadata) {
        core::append_json(out, *metadata);
    } else {
        corner_log()->warn("Invalid metadata_json for corner {}: {}", corner.id, metadata.error().message);
        out += "{}";
    }
    out.push_back('}');
}

// The reply of one corner request, its body read within the cap.
struct CornerReply {
    long status = 0;
    bool contract_declared = false;
    std::string body;
    std::optional<std::uint64_t> retry_after;
};

// A reply that came but could not be taken: a transport failure of its body
// (Network) or a body refused for its size or encoding (Api).
std::expected<CornerReply, SyncError> take_corner_reply(SyncService& service, HttpResponse response) {
    // The contract flag and the retry delay come from the headers, so they are taken before the
    // body is looked at.
    CornerReply reply{response.status, corner_zone_contract_declared(response.headers), {},
                      parse_retry_after(response.headers)};
    // The body is judged before the status, so a refused body gives the same error whatever status
    // came with it. The kind of error matters to the caller: Network ends the whole call through
    // ends_corner_upload, whereas Api is not in that function's own list.
    if (response.body_too_large) return std::unexpected(errors::Api{std::string(kCornerZoneReplyTooLarge)});
    if (response.body_error) return std::unexpected(errors::Network{*response.body_error});
    if (!core::is_valid_utf8(response.body)) return std::unexpected(errors::Api{std::string(kCornerZoneAckInvalid)});
    record_reply_connectivity(service, response.status);
    reply.body = std::move(response.body);
    return reply;
}

core::async::Task<std::expected<HttpResponse, SyncError>> send_corner_request(SyncService& service,
                                                                             std::string method,
                                                                             const std::string& access_token,
                                                                             std::optional<std::string> body,
                                                                             std::chrono::seconds timeout) {
    // Only a request with a body gets a Content-Type, so the OPTIONS probe goes out without one.
    HttpRequest request = backend_request(service.backend, std::move(method), kSessionCornerUploadPath, access_token);
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body);
    }
    request.total_timeout = timeout;
    // The cap is set on the request itself; take_corner_reply later turns the client's
    // body_too_large flag into an error.
    request.max_body_bytes = kCornerReplyLimit;
    auto response = co_await service.backend.client.send(std::move(request));
    if (!response) {
        // Only the case without any response is recorded here. When a response came, the caller
        // records its connectivity from the status.
        service.backend.connectivity->record_request_failure();
        co_return std::unexpected(errors::Network{response.error().text});
    }
    co_return std::move(*response);
}

// Whether the backend declares the contract; Network when it cannot be asked.
core::async::Task<std::expected<bool, SyncError>> probe_corner_zone_contract(SyncService& service,
                                                                            const std::string& access_token) {
    ZV_CO_TRY(auto response,
              co_await send_corner_request(service, "OPTIONS", access_token, std::nullopt, kCornerProbeTimeout));
    record_reply_connectivity(service, response.status);
    // Both conditions are needed: an error status that carries the header counts as not declared,
    // and so does a 200 without it. Neither is an error, so sessions without zones can still be
    // sent.
    co_return corner_status_2xx(response.status) && corner_zone_contract_declared(response.headers);
}

// True for errors that would hit the next session just as well, such as a lost connection, a
// failing database or a cancelled cycle. send_corner_batch asks this before it rejects or
// remembers anything, so such an error never marks corners as rejected.
bool ends_corner_upload(const SyncError& error) {
    return ends_child_upload(error) || std::holds_alternative<errors::NotAuthenticated>(error) ||
           std::holds_alternative<errors::Network>(error) || std::holds_alternative<errors::Database>(error) ||
           std::holds_alternative<errors::Cancelled>(error);
}

core::async::Task<void> mark_corners_uploaded(SyncService& service, std::vector<std::string> ids) {
    auto db = co_await service.db.lock_async();
    // A failed write is only logged. The caller still treats the batch as done and goes on with
    // the session.
    if (auto marked = storage::mark_session_corners_synced(*db, ids); !marked) {
        corner_log()->warn("Failed to mark {} corners as synced: {}", ids.size(), marked.error().text());
    }
}

// The state of one call: the contract, probed at most once, and the first
// problem of a session.
struct CornerPass {
    // Empty until the first session with zones comes up, so a call without any zones sends no
    // probe.
    std::optional<bool> contract;
    std::optional<SyncError> remembered;

    // Keeps the first problem and drops later ones: if session A fails with one error and session
    // C with another, the call reports A's.
    void remember(SyncError error) {
        if (!remembered) remembered = std::move(error);
    }
};

// next_batch follows only from an accepted 2xx reply; every other outcome that does not end the
// call gives next_session, which leaves the session's remaining batches unsent.
enum class BatchVerdict : std::uint8_t { next_batch, next_session };

// One batch: an error that ends the call, or whether the session goes on.
core::async::Task<std::expected<BatchVerdict, SyncError>> send_corner_batch(
    SyncService& service, const std::string& access_token, std::span<const PendingSessionCorner> batch,
    CornerPass& pass) {
    // Checked before each batch, so a cancellation takes effect between requests; batches already
    // answered keep their marks.
    if (service.state->control().cancelled()) co_return std::unexpected(errors::Cancelled{});
    // Judged per batch, not per session. In a session with zones, a batch that happens to hold
    // none is accepted on its 2xx status alone.
    const bool associated = any_zone_association(batch);
    ZV_CO_TRY(auto response,
              co_await send_corner_request(service, "POST", access_token, session_corner_upload_body(batch),
                  kCornerPostTimeout));
    auto reply = take_corner_reply(service, std::move(response));

    std::optional<SyncError> error;
    if (!reply) {
        error = std::move(reply.error());
    } else if (corner_status_2xx(reply->status)) {
        // A 2xx alone does not prove that the zones were stored. Without the header or an exact
        // acknowledgement the batch is not marked as uploaded, and the error is handled below like
        // any other.
        if (associated && !reply->contract_declared) {
            error = errors::Api{std::string(kCornerZoneProtocolUnavailable)};
        } else if (associated && !corner_zone_acknowledgement_valid(reply->body, batch)) {
            error = errors::Api{std::string(kCornerZoneAckInvalid)};
        } else {
            co_await mark_corners_uploaded(service, corner_ids(batch));
            co_return BatchVerdict::next_batch;
        }
    } else {
        error = api_error_for_status(reply->status, reply->body, reply->retry_after);
        // A reply about a missing parent may still list corners that were stored. Those are marked
        // so that only the rest stay pending. For a batch with zones the list counts only if the
        // reply declares the contract.
        if (std::holds_alternative<errors::ParentMissing>(*error) && (!associated || reply->contract_declared)) {
            auto stored = stored_corner_ids(reply->body, batch);
            if (!stored.empty()) co_await mark_corners_uploaded(service, std::move(stored));
        }
    }

    if (ends_corner_upload(*error)) co_return std::unexpected(std::move(*error));
    const std::string& session_id = batch.front().session_id;
    const std::string reason = sync_error_reason(*error);
    // The backend refused these corners for what they are, so they are marked as rejected with the
    // reason. This is not remembered in the pass: a call whose only problems are refusals still
    // returns success.
    if (std::holds_alternative<errors::InvalidData>(*error) || std::holds_alternative<errors::SessionNotOwned>(*error)) {
        corner_log()->warn("[sync] {} corner(s) of session {} rejected by the cloud: {}", batch.size(), session_id,
                           reason);
        auto db = co_await service.db.lock_async();
        if (auto rejected = storage::reject_session_corners(*db, corner_ids(batch), reason); !rejected) {
            corner_log()->warn("Failed to mark corners as rejected: {}", rejected.error().text());
        }
        co_return BatchVerdict::next_session;
    }
    corner_log()->warn("[sync] {} corner(s) of session {} stay pending: {}", batch.size(), session_id, reason);
    // A missing parent is handed to resolve_parent_missing instead of being remembered, so on its
    // own it does not make the call fail.
    if (std::holds_alternative<errors::ParentMissing>(*error)) {
        co_await resolve_parent_missing(service, access_token, session_id);
    } else {
        pass.remember(std::move(*error));
    }
    co_return BatchVerdict::next_session;
}

core::async::Task<std::expected<void, SyncError>> send_session_corner_group(SyncService& service,
                                                                           const std::string& access_token,
                                                                           std::span<const PendingSessionCorner> group,
                                                                           CornerPass& pass) {
    // The whole group is checked before its first batch, so one unsound corner keeps the entire
    // session from being sent, including corners without a zone. The other sessions go on.
    if (!std::all_of(group.begin(), group.end(), zone_association_sound)) {
        corner_log()->warn("[sync] Corners of session {} carry an invalid braking-zone association; they stay local",
                           group.front().session_id);
        pass.remember(errors::Api{std::string(kCornerZoneNumberInvalid)});
        co_return std::expected<void, SyncError>{};
    }
    if (any_zone_association(group)) {
        // The probe's answer holds for the rest of the call. If it is false, each session with
        // zones is skipped without another request. A probe that fails outright ends the call and
        // leaves the contract unset.
        if (!pass.contract) {
            ZV_CO_TRY(auto declared, co_await probe_corner_zone_contract(service, access_token));
            pass.contract = declared;
        }
        if (!*pass.contract) {
            pass.remember(errors::Api{std::string(kCornerZoneProtocolUnavailable)});
            co_return std::expected<void, SyncError>{};
        }
    }
    for (std::size_t start = 0; start < group.size(); start += kSessionCornerBatch) {
        // The last batch may be shorter: with a batch size of n, a group of 2n + 3 corners gives
        // two full batches and one of 3.
        const auto batch = group.subspan(start, std::min(kSessionCornerBatch, group.size() - start));
        ZV_CO_TRY(auto verdict, co_await send_corner_batch(service, access_token, batch, pass));
        if (verdict == BatchVerdict::next_session) break;
    }
    co_return std::expected<void, SyncError>{};
}

// The corners this call considers: outside the held sessions and not of a
// lap that travels as a corner generation.
core::async::Task<std::expected<std::vector<PendingSessionCorner>, SyncError>> select_session_corners(
    SyncService& service, const core::AccountKey& account, const std::set<std::string>& held) {
    // The lock lasts until the function returns, covering the pending rows and the lap lookups,
    // and is released before any request is sent.
    auto db = co_await service.db.lock_async();
    auto pending = storage::pending_session_corners(*db, storage::account_scope_of(account));
    if (!pending) co_return std::unexpected(errors::Database{std::move(pending.error())});
    std::vector<PendingSessionCorner> kept;
    std::map<std::string, bool> lap_has_snapshot;
    for (auto& corner : *pending) {
        // Tested before the lap lookup, so held sessions cost no further query.
        if (held.contains(corner.session_id) || parent_held_back(service, corner.session_id)) continue;
        if (corner.lap_id) {
            // Remembers both answers, yes and no, so a lap with 12 corners costs one query instead
            // of 12.
            auto known = lap_has_snapshot.find(*corner.lap_id);
            if (known == lap_has_snapshot.end()) {
                auto exists = storage::corner_snapshot_exists(*db, *corner.lap_id);
                if (!exists) co_return std::unexpected(errors::Database{std::move(exists.error())});
                known = lap_has_snapshot.emplace(*corner.lap_id, *exists).first;
            }
            if (known->second) continue;
        }
        kept.push_back(std::move(corner));
    }
    co_return kept;
}

}  // namespace

// The header name is compared without regard to case, the value exactly. The header must occur
// once: "1" is accepted, while "1 ", "2" or two headers that both say "1" are not. The length
// comparison avoids lowercasing names that cannot match.
bool corner_zone_contract_declared(const HeaderList& headers) {
    std::optional<std::string_view> value;
    std::size_t count = 0;
    for (const auto& [name, text] : headers) {
        if (name.size() != kCornerZoneContractHeader.size() ||
            core::ascii_lower(name) != kCornerZoneContractHeader) {
            continue;
        }
        ++count;
        value = text;
    }
    return count == 1 && *value == "1";
}

// Equal length, known ids and no repeats together mean that each corner of the batch is
// acknowledged exactly once, given distinct ids in the batch. For corners a and b, the reply [b,
// a] passes in any order, but [a, a] fails at the second insert and [a] fails on length.
bool corner_zone_acknowledgement_valid(std::string_view body, std::span<const PendingSessionCorner> batch) {
    auto parsed = core::parse_strict(body);
    if (!parsed || !parsed->is_array() || parsed->size() != batch.size()) return false;
    std::set<std::string> seen;
    for (const core::Json& element : *parsed) {
        if (!element.is_object()) return false;
        for (const auto& [key, value] : element.items()) {
            if (key == "id") continue;
            // The only other member allowed is "orphaned" with the value true; false or an unknown
            // member makes the whole acknowledgement invalid.
            if (key != "orphaned" || !value.is_boolean() || !value.get<bool>()) return false;
        }
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) return false;
        const auto& text = id->get_ref<const std::string&>();
        if (!in_corner_batch(batch, text) || !seen.insert(text).second) return false;
    }
    return true;
}

// Unlike the acknowledgement check, this tolerates odd input: unusable elements, foreign ids and
// repeats are skipped, and an unreadable body gives an empty list. The result holds only ids of
// the batch, so the reply cannot cause other rows to be marked.
std::vector<std::string> stored_corner_ids(std::string_view body, std::span<const PendingSessionCorner> batch) {
    std::vector<std::string> ids;
    auto parsed = core::parse_strict(body);
    if (!parsed || !parsed->is_object()) return ids;
    const auto stored = parsed->find("stored");
    if (stored == parsed->end() || !stored->is_array()) return ids;
    for (const core::Json& element : *stored) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        const auto& text = id->get_ref<const std::string&>();
        if (in_corner_batch(batch, text) && std::find(ids.begin(), ids.end(), text) == ids.end()) ids.push_back(text);
    }
    return ids;
}

std::string session_corner_upload_body(std::span<const PendingSessionCorner> batch) {
    std::string out = R"({"corners":[)";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_session_corner(out, batch[i]);
    }
    out += "]}";
    return out;
}

core::async::Task<std::expected<void, SyncError>> upload_session_corners(SyncService& service,
                                                                         std::string access_token,
                                                                         std::set<std::string> held) {
    const auto account = core::current_account(*service.state);
    // Without a signed-in account there is nothing to send, which counts as success.
    if (!account) co_return std::expected<void, SyncError>{};
    ZV_CO_TRY(auto corners, co_await select_session_corners(service, *account, held));
    if (corners.empty()) co_return std::expected<void, SyncError>{};
    if (service.state->control().cancelled()) co_return std::unexpected(errors::Cancelled{});

    std::vector<std::span<const PendingSessionCorner>> groups;
    // The groups are views into `corners`, which must stay alive and unchanged until the last
    // group has been sent.
    const std::span<const PendingSessionCorner> all(corners);
    // Only neighbouring rows are joined: sessions A, A, B give the ranges 0 to 2 and 2 to 3. Rows
    // of one session that were not adjacent would form separate groups.
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = start + 1;
        while (end < all.size() && all[end].session_id == all[start].session_id) ++end;
        groups.push_back(all.subspan(start, end - start));
        start = end;
    }
    corner_log()->info("[sync] Syncing session corners of {} session(s)", groups.size());

    CornerPass pass;
    for (const auto& group : groups) {
        auto sent = co_await send_session_corner_group(service, access_token, group, pass);
        // An error that ends the call is returned right away, takes precedence over a remembered
        // one and leaves the later sessions untried.
        if (!sent) co_return sent;
    }
    // Reported only after every group has had its turn, so a problem in one session does not keep
    // the others from being uploaded.
    if (pass.remembered) co_return std::unexpected(std::move(*pass.remembered));
    corner_log()->info("[sync] Session corners sync complete");
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
