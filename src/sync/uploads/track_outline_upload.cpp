/*
 * Sends stored track outlines to the backend and writes the outcome back to the database. A pass
 * copies the access token and user id, loads the pending rows through the text readers, then posts
 * them one at a time, skipping a layout whose wait in the service's in-memory back-off table is
 * not over. Acceptance clears that wait and queues the row, some refusals start or lengthen it,
 * invalid data marks the row rejected, and a few errors end the pass. Accepted rows are marked as
 * synced together after the loop, so the database is not held locked while a request runs.
 */
#include "sync/uploads/track_outline_upload.hpp"

#include "sync/backend/json_rows.hpp"

#include "core/http_status.hpp"
#include "core/json.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/sessions/track_outlines.hpp"
#include "sync/uploads/upload_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zv::sync {

namespace {

namespace errors = sync_errors;

// The order matters as well as the names, since a point may be stored as a bare array: [1.5, 2,
// 0.25] reads as x 1.5, y 2 and distPct 0.25.
constexpr std::array<std::string_view, 3> kPointFields{"x", "y", "distPct"};
// Both X limits come before the Y limits, so the array form [0, 10, -5, 5] gives max_x 10 and
// min_y -5. Reordering these would silently change how stored arrays are read.
constexpr std::array<std::string_view, 4> kBoundsFields{"minX", "maxX", "minY", "maxY"};
constexpr core::RecordShape kPointShape{.name = "TrackPoint", .fields = kPointFields};
constexpr core::RecordShape kBoundsShape{.name = "TrackBounds", .fields = kBoundsFields};

// With these two values a layout that keeps being refused waits 300, 600, 1200, 2400 and then 3600
// s, where the doubled 4800 is cut to the limit.
constexpr std::chrono::seconds kFirstOutlineBackoff{300};
constexpr std::chrono::seconds kLongestOutlineBackoff{3600};

const auto& auxiliary_log() { return core::log::logger<"sync::auxiliary">(); }

// Stops at the first field that cannot be read and hands back the reader's message, so a point is
// either whole or an error.
std::expected<TrackPoint, std::string> read_point(const core::Json& value) {
    auto record = core::Record::read(value, kPointShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    auto x = record->get<double>("x");
    if (!x) return std::unexpected(std::move(x.error().message));
    auto y = record->get<double>("y");
    if (!y) return std::unexpected(std::move(y.error().message));
    auto dist = record->get<float>("distPct");
    if (!dist) return std::unexpected(std::move(dist.error().message));
    return TrackPoint{*x, *y, *dist};
}

// The number is kept even for a status without a known phrase, so the log line still identifies
// the reply.
std::string status_with_phrase(long status) {
    return fmt::format("{} {}", status, core::http_reason_phrase(status).value_or("<unknown status code>"));
}

// These errors stop the whole pass and go back to its caller, instead of letting it move on to the
// next outline.
bool ends_pass(const SyncError& error) {
    return std::holds_alternative<errors::RateLimited>(error) || std::holds_alternative<errors::BackfillHeld>(error) ||
           std::holds_alternative<errors::UploadsDraining>(error);
}

// The key joins track and config, so layouts of one track wait independently. The comparison is
// strict: an outline is due again at the very moment of retry_at. Monotonic time keeps the wait
// unaffected by changes to the wall clock.
bool in_backoff(SyncService& service, const TrackLayoutKey& key) {
    const auto now = service.backend.clock.monotonic_now();
    auto table = service.uploads.track_outline_backoff.lock();
    const auto found = table->find(key);
    return found != table->end() && now < found->second.retry_at;
}

// The previous wait is kept in the table beside the due time because the next one is computed from
// it. An entry outlives its due time, so a refusal after the wait has run out still doubles; only
// an accepted upload resets the series.
void back_off(SyncService& service, const TrackLayoutKey& key) {
    const auto now = service.backend.clock.monotonic_now();
    auto table = service.uploads.track_outline_backoff.lock();
    const auto found = table->find(key);
    const std::chrono::seconds wait =
        found == table->end() ? kFirstOutlineBackoff : std::min(found->second.wait * 2, kLongestOutlineBackoff);
    (*table)[key] = OutlineBackoff{now + wait, wait};
}

// Takes references, so the caller must await it while the row and error are alive, as the pass
// does. A failed database write is only logged and does not stop the remaining uploads.
core::async::Task<void> reject_outline(SyncService& service, const TrackOutlineRow& row, const SyncError& error) {
    auto db = co_await service.db.lock_async();
    if (auto rejected = storage::reject_track_outline(*db, row.track_id, row.track_config, sync_error_reason(error));
        !rejected) {
        auxiliary_log()->warn("Failed to mark track outline {} as rejected: {}", row.track_id, rejected.error().text());
    }
}

}  // namespace

// One bad element fails the whole text, so a shortened outline is never returned. An empty array
// is valid and gives no points.
std::expected<std::vector<TrackPoint>, std::string> read_track_points(std::string_view text) {
    auto parsed = core::parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto elements = core::read_array(*parsed);
    if (!elements) return std::unexpected(std::move(elements.error().message));
    std::vector<TrackPoint> points;
    points.reserve(elements->size());
    for (const core::Json& element : *elements) {
        auto point = ZV_TRY(read_point(element));
        points.push_back(point);
    }
    return points;
}

std::expected<TrackBounds, std::string> read_track_bounds(std::string_view text) {
    auto parsed = core::parse_strict(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    auto record = core::Record::read(*parsed, kBoundsShape);
    if (!record) return std::unexpected(std::move(record.error().message));
    TrackBounds bounds;
    // Pairs each field name with the member it fills, so one loop body covers the reading and the
    // error path for all of them.
    for (auto [field, slot] : {std::pair{"minX", &bounds.min_x}, std::pair{"maxX", &bounds.max_x},
                               std::pair{"minY", &bounds.min_y}, std::pair{"maxY", &bounds.max_y}}) {
        auto value = record->get<double>(field);
        if (!value) return std::unexpected(std::move(value.error().message));
        *slot = *value;
    }
    return bounds;
}

TrackOutlineRow read_track_outline_row(std::int32_t track_id, std::optional<std::string> track_config,
                                       std::string_view points, std::string_view bounds) {
    // Starts with no points and zero bounds. The two texts are read independently, so a failure in
    // one leaves its default in place and keeps what the other gave.
    TrackOutlineRow row{track_id, std::move(track_config), {}, {}};
    const auto& log = core::log::logger<"storage::tracks">();
    if (auto read = read_track_points(points)) {
        row.points = std::move(*read);
    } else {
        log->warn("Failed to deserialize track outline points for track {}: {}", track_id, read.error());
    }
    if (auto read = read_track_bounds(bounds)) {
        row.bounds = *read;
    } else {
        log->warn("Failed to deserialize track outline bounds for track {}: {}", track_id, read.error());
    }
    return row;
}

// An absent config or creator leaves its key out of the body altogether; it is not written as
// null.
std::string track_outline_body(const TrackOutlineRow& row, const std::optional<std::string>& created_by) {
    core::Json body = core::Json::object();
    body["track_id"] = row.track_id;
    if (row.track_config) body["track_config"] = *row.track_config;
    core::Json points = core::Json::array();
    for (const TrackPoint& point : row.points) {
        core::Json element = core::Json::object();
        // Widening keeps the exact 32-bit value, so a stored 0.1 goes out as about
        // 0.100000001490116 and not as 0.1.
        element["distPct"] = finite_or_null(static_cast<double>(point.dist_pct));
        element["x"] = finite_or_null(point.x);
        element["y"] = finite_or_null(point.y);
        points.push_back(std::move(element));
    }
    body["points"] = std::move(points);
    core::Json bounds = core::Json::object();
    bounds["maxX"] = finite_or_null(row.bounds.max_x);
    bounds["maxY"] = finite_or_null(row.bounds.max_y);
    bounds["minX"] = finite_or_null(row.bounds.min_x);
    bounds["minY"] = finite_or_null(row.bounds.min_y);
    body["bounds"] = std::move(bounds);
    if (created_by) body["created_by"] = *created_by;
    return core::write_json(body);
}

// The first of the two members that exists decides alone: with a "reason" of any other value, or
// one that is not text, "error" is not looked at. A body that is not a JSON object counts as
// false.
bool is_outline_not_owned(std::string_view body) {
    const auto parsed = core::parse_strict(body);
    if (!parsed || !parsed->is_object()) return false;
    for (const char* member : {"reason", "error"}) {
        const auto found = parsed->find(member);
        if (found != parsed->end()) return found->is_string() && found->get<std::string>() == "outline_not_owned";
    }
    return false;
}

core::async::Task<std::expected<void, SyncError>> upload_track_outlines_pass(SyncService& service) {
    // The token and user id are copied out in blocks of their own, so neither read guard is held
    // while the requests below are awaited.
    std::string token;
    {
        auto stored = co_await service.backend.access_token.read_async();
        if (!*stored) co_return std::unexpected(errors::NotAuthenticated{});
        token = **stored;
    }
    std::optional<std::string> user_id;
    {
        auto stored = co_await service.user_id().read_async();
        user_id = *stored;
    }
    std::vector<TrackOutlineRow> outlines;
    {
        auto db = co_await service.db.lock_async();
        auto pending = storage::pending_track_outlines(*db);
        if (!pending) co_return std::unexpected(errors::Database{std::move(pending.error())});
        for (auto& stored : *pending) {
            outlines.push_back(
                read_track_outline_row(stored.track_id, std::move(stored.track_config), stored.points, stored.bounds));
        }
    }

    // Holds pointers into outlines, which must therefore not grow or be reordered from here on.
    std::vector<const TrackOutlineRow*> accepted;
    for (const TrackOutlineRow& row : outlines) {
        const TrackLayoutKey key{row.track_id, row.track_config};
        if (in_backoff(service, key)) continue;
        // A transport failure leaves the pass here, already counted against connectivity by
        // send_backend_json. Branches below record only replies that did arrive, so no request is
        // counted twice.
        ZV_CO_TRY(auto reply,
                  co_await send_backend_json(service, std::string(kTrackOutlineUploadPath), token,
                      track_outline_body(row, user_id)));
        const auto retry_after = parse_retry_after(reply.headers);
        const auto text = response_body(reply);
        // An unreadable body is treated as empty, which leaves the status to judge the reply by.
        const std::string_view body = text ? *text : std::string_view();
        const long status = reply.status;

        SyncError first = classify_error_response(status, body, retry_after);
        // Tested before the status branches, so an answer that asks for a wait is neither logged
        // as a failed outline nor able to reject the row.
        if (ends_pass(first)) {
            service.backend.connectivity->record_request_success();
            co_return std::unexpected(std::move(first));
        }
        // A 409 is handled like a success, so an outline sent again after an unfinished pass can
        // still be marked. Erasing the back-off entry makes a later refusal start at 300 s again.
        if ((status >= 200 && status <= 299) || status == 409) {
            service.backend.connectivity->record_request_success();
            service.uploads.track_outline_backoff.lock()->erase(key);
            accepted.push_back(&row);
            continue;
        }
        // The same token serves every row, so going on would only repeat the refusal. For
        // connectivity it is a success, because the backend did answer.
        if (status == 401) {
            service.backend.connectivity->record_request_success();
            co_return std::unexpected(classify_unauthorized_response(body, retry_after));
        }
        if (status >= 500 && status <= 599) {
            service.backend.connectivity->record_request_failure();
        } else {
            service.backend.connectivity->record_request_success();
        }
        auxiliary_log()->warn("Failed to upload track outline {}: {} - {}", row.track_id, status_with_phrase(status),
                              body);
        SyncError error = classify_error_response(status, body, std::nullopt);
        const bool not_owned = is_outline_not_owned(body);
        // Recorded before the checks below, so the wait stands even if this reply also ends the
        // pass. Other refusals get no wait here.
        if (status == 425 || not_owned) back_off(service, key);
        if (std::holds_alternative<errors::ClientOutdated>(error)) co_return std::unexpected(std::move(error));
        // An outline refused as not owned may be accepted later, so it only waits and is not
        // marked as rejected, even when the error is InvalidData.
        if (std::holds_alternative<errors::InvalidData>(error) && !not_owned) co_await reject_outline(service, row, error);
    }

    if (!accepted.empty()) {
        auto db = co_await service.db.lock_async();
        for (const TrackOutlineRow* row : accepted) {
            // A row that cannot be marked is logged and the loop goes on, so one failed write does
            // not hold back the others.
            if (auto marked = storage::mark_track_outline_synced(*db, row->track_id, row->track_config); !marked) {
                auxiliary_log()->warn("Failed to mark track outline {} as synced: {}", row->track_id,
                                      marked.error().text());
            }
        }
        auxiliary_log()->info("Synced {} track outline(s)", accepted.size());
    }
    // Success means the pass reached its end; single outlines may still have been skipped, refused
    // or rejected.
    co_return std::expected<void, SyncError>{};
}

}  // namespace zv::sync
