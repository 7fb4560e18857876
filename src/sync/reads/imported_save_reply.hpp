#pragma once

// The two replies the imported lap save function gives (the save reply, with
// the receipt of a completed save, and the absence reply of a follow-up),
// read strictly and bound to the upload they answer: a well-formed reply
// about another owner, operation, lap, file or payload is refused whole.
// Also the canonical timestamp text those replies and the reference reads
// use.

#include "core/json.hpp"
#include "telemetry/host_failure.hpp"
#include "telemetry/imported_save_upload.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zv::sync {

using telemetry::HostFailureKind;

inline constexpr std::string_view kSaveReplyContract = "divuved-imported-lap-save-reply-v1";
inline constexpr std::string_view kAbsenceReplyContract = "divuved-imported-lap-save-absence-v1";
inline constexpr std::size_t kMaxImportedSaveReplyBytes = 16'384;
inline constexpr std::size_t kMaxImportedSaveReplyDepth = 12;

// An instant of years 1 to 9999 at microsecond precision or finer, compared
// by day, then second of the day, then nanoseconds.
struct UtcInstant {
    std::int64_t days = 0;  // since 1970-01-01
    std::int32_t second_of_day = 0;
    std::int32_t nanos = 0;

    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// Whole milliseconds since 1970 (finer digits dropped).
std::int64_t utc_instant_millis(const UtcInstant& instant);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±00:00)": an RFC 3339 text whose offset
// is zero; none for any other offset, an impossible date or time, or a year
// outside 1..9999.
std::optional<UtcInstant> parse_utc_rfc3339(std::string_view text);

// "%Y-%m-%dT%H:%M:%S" with six fractional digits and "Z" (27 characters);
// nanoseconds below a microsecond are dropped.
std::string canonical_timestamp_text(const UtcInstant& instant);

// Index 19 is ".", index 26 "Z" and 20..25 are digits: the cheap refusal
// before a canonical timestamp is parsed.
bool is_canonical_utc_timestamp(std::string_view text);

// The instant of a text that is exactly its own canonical form.
std::optional<UtcInstant> parse_canonical_timestamp(std::string_view text);

enum class SaveReplyState : std::uint8_t { reserved, completed, rejected, expired };
enum class AbsenceReplyState : std::uint8_t { unrecorded, fenced, absent };

struct SaveReceipt {
    std::string lap_id;
    std::string owner_id;
    std::string name;
    std::string track;
    std::string car;
    std::string garage61_lap_id;
    double stored_lap_time = 0.0;
    std::uint64_t sample_count = 0;
    std::uint64_t size_bytes = 0;
    std::string created_at;
    std::string lap_revision;
    std::string decoded_sha256;
    std::string compressed_sha256;
    std::uint64_t decoded_bytes = 0;
    std::uint64_t compressed_bytes = 0;
    std::string lap_time_evidence;
};

struct SaveReply {
    std::uint8_t schema_version = 0;
    std::string contract;
    SaveReplyState state = SaveReplyState::reserved;
    std::string owner_id;
    std::string operation_id;
    std::string lap_id;
    std::string request_sha256;
    std::string deadline;
    std::optional<std::string> upload_authorization_expires_at;
    telemetry::SaveMetadata metadata;
    std::optional<SaveReceipt> receipt;
};

struct AbsenceReply {
    std::uint8_t schema_version = 0;
    std::string contract;
    AbsenceReplyState state = AbsenceReplyState::unrecorded;
    std::string owner_id;
    std::string operation_id;
    std::string lap_id;
    std::optional<std::string> fenced_at;
    std::optional<std::string> absence_verified_at;
};

using FollowupReply = std::variant<SaveReply, AbsenceReply>;

// The `receipt` member: null, or the sixteen keys of a receipt.
std::expected<std::optional<SaveReceipt>, core::JsonError> parse_save_receipt(const core::Json& value);

std::expected<SaveReply, HostFailureKind> parse_save_reply(std::string_view bytes,
                                                           const telemetry::ImportedSaveUpload& upload);

// Either contract, told apart by its `contract` member.
std::expected<FollowupReply, HostFailureKind> parse_followup_reply(std::string_view bytes,
                                                                   const telemetry::ImportedSaveUpload& upload);

// The reply as the front end receives it: the save reply's eleven keys (the
// receipt's sixteen, or null) or the absence reply's eight, in their order,
// with no wrapper; a lap time that is not finite is null.
core::Json save_reply_json(const SaveReply& reply);
std::string serialize_followup_reply(const FollowupReply& reply);

}  // namespace zv::sync
