#pragma once

// The records of sharing a historical session with teams: the share
// operation, the front end's request, the body sent to the backend and the
// backend's reply, which the command hands on. Records are read strictly
// (every key once, no other key, `notes` present even when null) and may
// come as the array of their values in field order.

#include "core/json.hpp"
#include "core/simulator_kind.hpp"
#include "core/uuid.hpp"
#include "telemetry/track_context.hpp"
#include "workspace/imported_save_records.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::workspace {

// The codes of ShareKind and ShareStatus correspond: a share is approved at
// once, a suggestion waits for the team.
enum class ShareKind : std::uint8_t { share = 0, suggest = 1 };
enum class ShareVisibility : std::uint8_t { team = 0, drivers = 1, coaches_only = 2 };
enum class ShareMode : std::uint8_t { apply = 0, receipt = 1, retire = 2 };
enum class ShareStatus : std::uint8_t { approved = 0, pending = 1 };

std::string_view share_kind_text(ShareKind kind);
std::string_view share_visibility_text(ShareVisibility visibility);
std::string_view share_mode_text(ShareMode mode);
std::string_view share_status_text(ShareStatus status);

struct ShareOperation {
    ShareKind kind = ShareKind::share;
    std::vector<std::string> team_ids;
    ShareVisibility visibility = ShareVisibility::team;
    bool is_reference = false;
    std::optional<std::string> notes;

    // The same teams in the same order, byte for byte.
    bool operator==(const ShareOperation&) const = default;
};

inline constexpr std::size_t kMaxShareTeams = 32;
inline constexpr std::size_t kMaxShareTextBytes = 512;
inline constexpr std::size_t kMaxShareNotesBytes = 2048;
inline constexpr std::size_t kMaxShareActionBytes = 8192;

// 1 to 32 distinct team ids of 1 to 512 bytes, notes of at most 2,048
// bytes, none with a NUL; a suggestion goes to one team, not as a
// reference and not to coaches only.
bool is_valid_share_operation(const ShareOperation& operation);

std::expected<ShareOperation, core::JsonError> read_share_operation(const core::Json& value);

// The share command's argument; its ids become UUIDs in the command.
struct HistoricalShareRequest {
    std::uint8_t schema_version = 0;
    PageScopeInput scope;
    std::string request_id;
    ShareMode mode = ShareMode::apply;
    std::string operation_id;
    std::string session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalTrackContext expected_track_context;
    ShareOperation operation;
};

std::expected<HistoricalShareRequest, core::JsonError> read_historical_share_request(const core::Json& value);

struct ShareActionRequest {
    std::uint8_t schema_version = 1;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    HistoricalTrackContext expected_track_context;
    ShareOperation operation;
};

// The compact JSON text, keys in field order.
std::string write_share_action_request(const ShareActionRequest& request);
core::Json share_action_request_json(const ShareActionRequest& request);

// Schema version 1, the track context's texts within 512 bytes (a name of
// at least one), a valid operation and a text of at most 8,192 bytes.
bool is_valid_share_action(const ShareActionRequest& request);

struct HistoricalShareReply {
    std::uint8_t schema_version = 0;
    std::string contract;
    core::Uuid owner_id;
    core::Uuid operation_id;
    core::Uuid session_id;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    ShareOperation operation;
    ShareStatus status = ShareStatus::approved;
    bool source_current = false;
};

// From the backend's body: one JSON value and nothing after it but white
// space; the ids canonical RFC 4122 texts.
std::expected<HistoricalShareReply, core::JsonError> read_historical_share_reply(std::string_view body);
// The compact JSON text for the front end, keys in field order.
std::string write_historical_share_reply(const HistoricalShareReply& reply);
core::Json historical_share_reply_json(const HistoricalShareReply& reply);

}  // namespace zv::workspace
