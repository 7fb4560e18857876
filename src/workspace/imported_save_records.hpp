#pragma once

// The JSON records of the imported lap save commands as the front end sends
// and receives them: the requests of prepare, execute, the follow-ups, the
// list and the cancel, read strictly (an object with exactly the listed
// keys, or the array of their values in order); the account scope they
// carry, turned into an `OwnerScope` only when every id is a strict UUID;
// and the replies written with their keys in a fixed order.

#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "core/uuid.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/imported_save_upload.hpp"
#include "telemetry/track_context.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::workspace {

// The account scope as the front end believes it: texts as sent, checked by
// `owner_scope_from_input`.
struct PageScopeInput {
    std::optional<std::string> owner_id;
    std::string environment;
    std::string workspace_id;
    std::uint64_t account_epoch = 0;
};

std::expected<PageScopeInput, core::JsonError> read_page_scope_input(const core::Json& value);

// A scope whose workspace id and (when present) owner id are strict RFC 4122
// texts and which passes `is_valid_owner_scope`; invalidData otherwise.
std::expected<core::OwnerScope, telemetry::HostFailureKind> owner_scope_from_input(const PageScopeInput& input);

using telemetry::HistoricalTrackContext;

std::expected<HistoricalTrackContext, core::JsonError> read_track_context(const core::Json& value);

// Adds `key` to `parent`: {"trackName", "trackConfig" (null when absent)}.
void serialize_track_context_entry(core::Json& parent, std::string_view key, const HistoricalTrackContext& track);

// The status, cleanup and acknowledgement request.
struct ReadSaveRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
};

std::expected<ReadSaveRequest, core::JsonError> read_read_save_request(const core::Json& value);

struct ListSaveRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
};

std::expected<ListSaveRequest, core::JsonError> read_list_save_request(const core::Json& value);

enum class CancelSaveMode : std::uint8_t { cancel, discard_prepared };

// "cancel" or "discardPrepared", as a bare string or as an object with that
// one key holding null.
std::expected<CancelSaveMode, core::JsonError> read_cancel_save_mode(const core::Json& value);

struct CancelSaveRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
    CancelSaveMode mode = CancelSaveMode::cancel;
};

std::expected<CancelSaveRequest, core::JsonError> read_cancel_save_request(const core::Json& value);

struct PrepareSaveRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
    std::string anchor_session_id;
    std::string filename;
    HistoricalTrackContext expected_track_context;
    std::optional<std::string> expected_car;
    std::string raw_json;
};

std::expected<PrepareSaveRequest, core::JsonError> read_prepare_save_request(const core::Json& value);

struct ExecuteSaveRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
    std::string operation_id;
    std::string nonce;
};

std::expected<ExecuteSaveRequest, core::JsonError> read_execute_save_request(const core::Json& value);

// {"name","track","car","garage61LapId","lapTimeSeconds","series"}; a lap
// time that is not finite is written as null.
core::Json save_metadata_json(const telemetry::SaveMetadata& metadata);

// The failure reply of every imported-save command: {"error","outcome"}.
core::Json imported_save_failure_reply(bool uncertain, telemetry::HostFailureKind kind);

// One stored save as the list shows it.
struct ImportedSaveOperationSummary {
    core::Uuid operation_id;
    bool prepared = true;  // false: stored as dispatched or uncertain
    core::Uuid anchor_session_id;
    std::string filename;  // as stored; the list shows its last path component
    HistoricalTrackContext expected_track_context;
    std::optional<std::string> expected_car;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint64_t sample_count = 0;
    std::optional<std::int64_t> first_dispatch_ms;
};

// The text after the last "/" or "\", "import.csv" when that is empty.
std::string listed_file_name(std::string_view filename);

core::Json imported_save_operations_json(const std::vector<ImportedSaveOperationSummary>& operations);

// The facts of a prepared save that the prepare reply echoes.
struct PreparedImportFacts {
    std::string filename;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint64_t sample_count = 0;
    std::uint64_t decoded_bytes = 0;
    std::uint64_t compressed_bytes = 0;
    HistoricalTrackContext expected_track_context;
    std::optional<std::string> expected_car;
};

core::Json prepare_reply_json(const core::Uuid& operation_id, const core::Uuid& nonce,
                              const telemetry::SaveMetadata& metadata, const PreparedImportFacts& facts);

}  // namespace zv::workspace
