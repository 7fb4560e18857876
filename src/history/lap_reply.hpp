#pragma once

// The answer of a read of one stored lap: the state the lap is in and why,
// the selection it answers, and, when the lap was read, the summary of its
// stored samples. Written by hand into a byte buffer in a fixed key order.

#include "history/lap_request.hpp"
#include "history/public_sample_codec.hpp"
#include "telemetry/historical_lap.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::history {

enum class SignalPresence : std::uint8_t { present, partial, unknown, absent };

// "present", "partial", "unknown" or "absent".
std::string_view signal_presence_text(SignalPresence presence);

struct LapSignals {
    SignalPresence speed = SignalPresence::unknown;
    SignalPresence brake = SignalPresence::unknown;
    SignalPresence throttle = SignalPresence::unknown;
    SignalPresence distance = SignalPresence::unknown;
    SignalPresence gear = SignalPresence::unknown;
    SignalPresence flags = SignalPresence::unknown;
    SignalPresence fuel = SignalPresence::unknown;

    friend bool operator==(const LapSignals&, const LapSignals&) = default;
};

// The signals of a lap of `samples` samples of which `with_flags` carry the
// flags channel and `with_fuel` the fuel channel: all unknown without
// samples; otherwise the five base channels present and the two optional
// ones absent, partial or present by their counts.
LapSignals lap_signals(std::uint64_t samples, std::uint64_t with_flags, std::uint64_t with_fuel);

struct LapArtifact {
    std::string compressed_sha256;
    std::string decoded_sha256;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::explicit_v2;
    std::uint64_t sample_count = 0;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t decoded_bytes = 0;
    LapSignals signals;

    friend bool operator==(const LapArtifact&, const LapArtifact&) = default;
};

enum class LapReplyState : std::uint8_t { available, uncertain, conflict, unavailable };
enum class LapOwnerState : std::uint8_t { verified, legacy_unknown, unknown };

std::string_view lap_reply_state_text(LapReplyState state);
std::string_view lap_owner_state_text(LapOwnerState owner);

struct LapReadReply {
    std::uint8_t schema_version = 1;
    LapSelection selection;
    LapReplyState state = LapReplyState::unavailable;
    std::string reason;
    std::optional<LapArtifact> artifact;
    std::optional<std::string> metadata_revision;
    LapOwnerState owner = LapOwnerState::unknown;

    friend bool operator==(const LapReadReply&, const LapReadReply&) = default;
};

// A reply without lap data: "conflict" for the reasons that say the lap
// moved under the caller ("tombstoned", "scopeChanged", "contentChanged",
// "metadataChanged"), "unavailable" for any other; owner "unknown" for a
// cloud lap, "legacyUnknown" for a local one.
LapReadReply unavailable_lap_reply(const LapSelection& selection, std::string_view reason);

// What a read of one stored lap found, as far as its reply needs it.
struct LapRecord {
    core::OwnerScope scope;  // the scope the lap was read under
    core::Uuid session_id;
    core::Uuid lap_id;
    LapSource source = LapSource::local;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::optional<core::Uuid> owner_id;  // none: no verified owner
    std::optional<std::string> metadata_revision;
    std::string compressed_sha256;
    std::string decoded_sha256;
    std::uint64_t compressed_bytes = 0;
    std::uint64_t decoded_bytes = 0;
    telemetry::VersionEvidence version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
    std::uint64_t sample_count = 0;
    std::uint64_t samples_with_flags = 0;
    std::uint64_t samples_with_fuel = 0;
    // The digest of the lap's native companion, when the read found one.
    std::optional<std::string> companion_digest;
};

// Takes the proved blob's digests, sizes, version evidence and sample
// counts into the record.
void take_decoded_samples(LapRecord& record, const DecodedLapBlob& decoded, std::uint64_t compressed_bytes);

// The reply with lap data: an unknown owner makes it "uncertain" /
// "ownerUnknown" / "legacyUnknown"; else an implied sample version
// "uncertain" / "versionUncertain" / "verified"; else "available" / "none" /
// "verified".
LapReadReply lap_reply_from_record(const LapSelection& selection, const LapRecord& record);

inline constexpr std::string_view kSiUnitsContract = "divuved-compressed-v2-si-v1";

// The lap's reference for the history outputs: only within the budget and
// while the record is under the live scope (equal in every part, and
// valid); the units contract only for an explicit sample version. The
// companion digest is the record's, when the read found one.
std::expected<HistoryRef, telemetry::LapReadFailure> history_ref_from_record(const LapRecord& record,
                                                                             const core::OwnerScope& live,
                                                                             const telemetry::ReadBudget& budget);

// The selection's JSON object (the scope echoed as the request gave it).
void append_lap_selection(std::string& out, const LapSelection& selection);

// Compact JSON in the reply's key order.
std::string serialize_lap_read_reply(const LapReadReply& reply);

}  // namespace zv::history
