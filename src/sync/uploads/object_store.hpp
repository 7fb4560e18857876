#pragma once

// Lap blobs in the object store, reached only through presigned URLs: the
// backend's presign function is asked for a short-lived URL for one lap's
// object and one operation, then the object request goes to that URL with no
// credentials of ours. An expired URL is presigned once more; a long request
// can be abandoned through the sync control's cancel flag.

#include "core/async.hpp"
#include "sync/account/auth.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zv::sync {

enum class ObjectOperation : std::uint8_t { put, remove };

// "put" / "delete": the presign request's and the log record's form.
std::string_view object_operation_text(ObjectOperation operation);
// "PUT" / "DELETE": the HTTP method, the presign reply's form.
std::string_view object_operation_method(ObjectOperation operation);

inline constexpr std::string_view kPresignPath = "/functions/v1/desktop-r2-presign";
inline constexpr std::chrono::seconds kObjectPutTimeout{120};

// The presign function's 2xx reply; unknown keys are ignored.
struct PresignResponse {
    std::string url;
    std::string method;  // "PUT" or "DELETE"
    std::string expires_at;  // RFC 3339
    std::string telemetry_url;  // what the lap registration sends
    std::optional<std::string> object_key;

    friend bool operator==(const PresignResponse&, const PresignResponse&) = default;
};

// {"operation","lap_id"[,"content_length"]} in that order; the length only for a body.
std::string presign_request_body(ObjectOperation operation, std::string_view lap_id,
                                 std::optional<std::uint64_t> content_length);
// The reply's record: required fields present once with their types, method
// "PUT" or "DELETE". The error is the reader's text.
std::expected<PresignResponse, std::string> parse_presign_response(std::string_view body);

// "PUT" or "DELETE" exactly; any other text is a decoding failure naming the two.
std::expected<ObjectOperation, std::string> read_presign_method(std::string_view method);
// Whether an object URL is https: a blob goes nowhere in clear.
bool is_https_url(std::string_view url);

// Whether `now` is at or after `expires_at`; a text that is not RFC 3339 is
// the invalid-reply error.
std::expected<bool, SyncError> presign_link_expired(std::string_view expires_at, core::WallTime now);

// A transport failure as a sync error: Storage with `context_message` when the
// request could not be sent as built, or for a time-out after connecting when
// `timeout_is_storage`; Network with the client's text otherwise.
SyncError map_transport_error(const TransportError& error, std::string_view context_message, bool timeout_is_storage);

// Whether a refused object request says that its URL expired. The store's
// error-code header decides alone when it names an expiry; otherwise the body
// (empty when unreadable) is searched for the store's expiry markers.
bool object_url_expired(const HttpResponse& reply);

// Sends while the sync control's cancel flag is watched (at once, then every
// 25 ms): a raised flag abandons the request and gives Cancelled. Any status is a response.
core::async::Task<std::expected<HttpResponse, SyncError>> send_cancellable(HttpRequest request,
                                                                          const SyncService& service,
                                                                          std::string context_message,
                                                                          bool timeout_is_storage);

// Presign, then PUT (body required) or DELETE (no body) the lap's object.
// Success is a 2xx, or a 404 for a delete (already gone); it gives back the
// presign reply. The object URL must be https: the blob goes nowhere in clear.
// With `give_up_at`, an exchange still running when the service's monotonic
// clock reaches it is abandoned (Cancelled), as is one not begun by then.
core::async::Task<std::expected<PresignResponse, SyncError>> presign_and_request(
    SyncService& service, AccountPins pins, ObjectOperation operation, std::string lap_id,
    std::optional<std::string> body, bool cancellable, std::optional<core::MonotonicTime> give_up_at = std::nullopt);

// Deletes one lap's object (not cancellable) and writes its "[r2-operation]"
// record under `operation_name`; `give_up_at` as for presign_and_request.
core::async::Task<std::expected<void, SyncError>> run_r2_operation(
    SyncService& service, AccountPins pins, std::string lap_id, std::string_view operation_name = "delete",
    std::optional<core::MonotonicTime> give_up_at = std::nullopt);

// The "[r2-operation]" record of one object operation (target sync::r2); the
// size only for a PUT.
void log_r2_operation(ObjectOperation operation, bool succeeded, std::chrono::milliseconds latency,
                      std::optional<std::uint64_t> object_size_bytes);
// The same under an operation name of the caller's ("delete_orphan").
void log_r2_operation(std::string_view operation_name, bool succeeded, std::chrono::milliseconds latency,
                      std::optional<std::uint64_t> object_size_bytes);

}  // namespace zv::sync
