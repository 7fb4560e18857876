/*
 * Turns the outcome of reading one stored lap into a reply and writes that reply as JSON text. On
 * success the decoded blob is summarised into a LapRecord by take_decoded_samples, and
 * lap_reply_from_record derives state, reason and owner from it; a failed read goes through
 * unavailable_lap_reply instead. The same record can also yield a HistoryRef, provided its scope
 * is still the live one. The serializers append to a single string, and the order of their calls
 * is the key order of the output.
 */
#include "history/lap_reply.hpp"

#include "core/json.hpp"
#include "core/try.hpp"

namespace zv::history {

namespace {

// One `first` flag belongs to one JSON object: it is passed to each key so that commas fall
// between members only. A nested object needs a flag of its own.
void append_lap_reply_number(std::string& out, bool& first, std::string_view key, std::uint64_t value) {
    core::append_json_key(out, first, key);
    out += std::to_string(value);
}

void append_lap_reply_text(std::string& out, bool& first, std::string_view key, std::string_view value) {
    core::append_json_key(out, first, key);
    core::append_json_string(out, value);
}

// The key is written even without a value, so a reader sees null and not a missing member.
void append_lap_reply_optional(std::string& out, bool& first, std::string_view key,
                               const std::optional<std::string>& value) {
    core::append_json_key(out, first, key);
    if (value) {
        core::append_json_string(out, *value);
    } else {
        out += "null";
    }
}

// Of 100 samples, 0 carrying the channel gives absent, 40 partial and 100 present. Zero is tested
// first, since with no samples at all the second test would call the channel present.
SignalPresence optional_channel_presence(std::uint64_t samples, std::uint64_t carrying) {
    if (carrying == 0) return SignalPresence::absent;
    return carrying >= samples ? SignalPresence::present : SignalPresence::partial;
}

void append_lap_signals(std::string& out, const LapSignals& signals) {
    bool first = true;
    out += '{';
    append_lap_reply_text(out, first, "speed", signal_presence_text(signals.speed));
    append_lap_reply_text(out, first, "brake", signal_presence_text(signals.brake));
    append_lap_reply_text(out, first, "throttle", signal_presence_text(signals.throttle));
    append_lap_reply_text(out, first, "distance", signal_presence_text(signals.distance));
    append_lap_reply_text(out, first, "gear", signal_presence_text(signals.gear));
    append_lap_reply_text(out, first, "flags", signal_presence_text(signals.flags));
    append_lap_reply_text(out, first, "fuel", signal_presence_text(signals.fuel));
    out += '}';
}

// Writes the whole object, braces included, so the caller must have appended the key already. The
// signals object is nested the same way.
void append_lap_artifact(std::string& out, const LapArtifact& artifact) {
    bool first = true;
    out += '{';
    append_lap_reply_text(out, first, "compressedSha256", artifact.compressed_sha256);
    append_lap_reply_text(out, first, "decodedSha256", artifact.decoded_sha256);
    append_lap_reply_text(out, first, "versionEvidence", telemetry::version_evidence_text(artifact.version_evidence));
    append_lap_reply_number(out, first, "sampleCount", artifact.sample_count);
    append_lap_reply_number(out, first, "compressedBytes", artifact.compressed_bytes);
    append_lap_reply_number(out, first, "decodedBytes", artifact.decoded_bytes);
    core::append_json_key(out, first, "signals");
    append_lap_signals(out, artifact.signals);
    out += '}';
}

}  // namespace

std::string_view signal_presence_text(SignalPresence presence) {
    switch (presence) {
        case SignalPresence::present: return "present";
        case SignalPresence::partial: return "partial";
        case SignalPresence::unknown: return "unknown";
        case SignalPresence::absent: return "absent";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new enumerator lacks its text.
    return "unknown";
}

// The base channels are not counted: a single sample is enough to report them as present. With 50
// samples, 50 with flags and 10 with fuel, flags is present and fuel partial.
LapSignals lap_signals(std::uint64_t samples, std::uint64_t with_flags, std::uint64_t with_fuel) {
    if (samples == 0) return LapSignals{};
    return LapSignals{.speed = SignalPresence::present,
                      .brake = SignalPresence::present,
                      .throttle = SignalPresence::present,
                      .distance = SignalPresence::present,
                      .gear = SignalPresence::present,
                      .flags = optional_channel_presence(samples, with_flags),
                      .fuel = optional_channel_presence(samples, with_fuel)};
}

// These texts go into the reply as they stand, so changing one changes what its readers receive.
// The fallback is the state that promises no data.
std::string_view lap_reply_state_text(LapReplyState state) {
    switch (state) {
        case LapReplyState::available: return "available";
        case LapReplyState::uncertain: return "uncertain";
        case LapReplyState::conflict: return "conflict";
        case LapReplyState::unavailable: return "unavailable";
    }
    return "unavailable";
}

std::string_view lap_owner_state_text(LapOwnerState owner) {
    switch (owner) {
        case LapOwnerState::verified: return "verified";
        case LapOwnerState::legacy_unknown: return "legacyUnknown";
        case LapOwnerState::unknown: return "unknown";
    }
    return "unknown";
}

// The reason is matched exactly, including case: "tombstoned" gives conflict, while "deadline" or
// an unlisted word gives unavailable. The artifact and the metadata revision are left empty and
// are later written as null.
LapReadReply unavailable_lap_reply(const LapSelection& selection, std::string_view reason) {
    const bool conflict =
        reason == "tombstoned" || reason == "scopeChanged" || reason == "contentChanged" || reason == "metadataChanged";
    LapReadReply reply;
    reply.selection = selection;
    reply.state = conflict ? LapReplyState::conflict : LapReplyState::unavailable;
    reply.reason = std::string(reason);
    reply.owner = selection.source == LapSource::cloud ? LapOwnerState::unknown : LapOwnerState::legacy_unknown;
    return reply;
}

// Fills only what the blob can tell. Scope, ids, source, simulator, owner, metadata revision and
// companion digest are left as they are and have to be set by the caller.
void take_decoded_samples(LapRecord& record, const DecodedLapBlob& decoded, std::uint64_t compressed_bytes) {
    record.compressed_sha256 = decoded.compressed_sha256;
    record.decoded_sha256 = decoded.decoded_sha256;
    // The compressed size comes from the caller, whereas the decoded size is measured here as the
    // length of the decoded JSON text.
    record.compressed_bytes = compressed_bytes;
    record.decoded_bytes = decoded.decoded_json.size();
    record.version_evidence = decoded.version_evidence;
    record.sample_count = decoded.samples.size();
    // The counters restart at zero so that filling the same record again does not add to the
    // earlier counts. Neither can then exceed sample_count, which the presence rule compares them
    // with.
    record.samples_with_flags = 0;
    record.samples_with_fuel = 0;
    for (const RawSample& sample : decoded.samples) {
        if (sample.fl) ++record.samples_with_flags;
        if (sample.fu) ++record.samples_with_fuel;
    }
}

LapReadReply lap_reply_from_record(const LapSelection& selection, const LapRecord& record) {
    LapReadReply reply;
    reply.selection = selection;
    // The artifact is attached before the state is chosen, so an uncertain reply carries the same
    // lap summary as an available one.
    reply.artifact = LapArtifact{
        .compressed_sha256 = record.compressed_sha256,
        .decoded_sha256 = record.decoded_sha256,
        .version_evidence = record.version_evidence,
        .sample_count = record.sample_count,
        .compressed_bytes = record.compressed_bytes,
        .decoded_bytes = record.decoded_bytes,
        .signals = lap_signals(record.sample_count, record.samples_with_flags, record.samples_with_fuel)};
    reply.metadata_revision = record.metadata_revision;
    // The owner is tested before the version, because only one reason fits in the reply: a lap
    // with no owner and an implied version reports "ownerUnknown".
    if (!record.owner_id) {
        reply.state = LapReplyState::uncertain;
        reply.reason = "ownerUnknown";
        reply.owner = LapOwnerState::legacy_unknown;
    } else if (record.version_evidence == telemetry::VersionEvidence::implicit_v2_default_uncertain) {
        reply.state = LapReplyState::uncertain;
        reply.reason = "versionUncertain";
        reply.owner = LapOwnerState::verified;
    } else {
        reply.state = LapReplyState::available;
        reply.reason = "none";
        reply.owner = LapOwnerState::verified;
    }
    return reply;
}

std::expected<HistoryRef, telemetry::LapReadFailure> history_ref_from_record(const LapRecord& record,
                                                                             const core::OwnerScope& live,
                                                                             const telemetry::ReadBudget& budget) {
    // A spent or cancelled budget is reported before the scope is looked at, so it wins when both
    // would fail.
    ZV_TRY(telemetry::check_read_budget(budget));
    // Equality alone is not enough, since two identical but invalid scopes would pass it. Both
    // cases give the same failure, scope_changed.
    if (record.scope != live || !core::is_valid_owner_scope(live)) {
        return std::unexpected(telemetry::LapReadFailure::scope_changed);
    }
    HistoryRef ref;
    ref.scope = live;
    ref.source = record.source;
    ref.session_id = record.session_id;
    ref.lap_id = record.lap_id;
    ref.sim = record.sim;
    // May be empty: a lap without a verified owner still gets a reference, and the missing id is
    // how that shows.
    ref.owner.verified_id = record.owner_id;
    ref.metadata_revision = record.metadata_revision;
    ref.compressed_sha256 = record.compressed_sha256;
    ref.decoded_sha256 = record.decoded_sha256;
    ref.companion_digest = record.companion_digest;
    ref.version_evidence = record.version_evidence;
    if (record.version_evidence == telemetry::VersionEvidence::explicit_v2) ref.units_contract = std::string(kSiUnitsContract);
    return ref;
}

// Appends a complete object to a buffer that may already hold text, so it can be used inside the
// reply or alone.
void append_lap_selection(std::string& out, const LapSelection& selection) {
    bool first = true;
    out += '{';
    append_lap_reply_number(out, first, "schemaVersion", selection.schema_version);
    core::append_json_key(out, first, "scope");
    append_owner_scope_json(out, selection.scope);
    append_lap_reply_text(out, first, "source", lap_source_text(selection.source));
    append_lap_reply_text(out, first, "snapshotId", selection.snapshot_id.to_string());
    append_lap_reply_text(out, first, "sessionId", selection.session_id.to_string());
    append_lap_reply_text(out, first, "lapId", selection.lap_id.to_string());
    append_lap_reply_text(out, first, "sim", core::simulator_kind_text(selection.sim));
    // The revision the request expected, echoed back; a request that named none gets null here. It
    // is separate from the reply's own metadataRevision, which comes from the record.
    append_lap_reply_optional(out, first, "expectedMetadataRevision", selection.expected_metadata_revision);
    out += '}';
}

std::string serialize_lap_read_reply(const LapReadReply& reply) {
    std::string out;
    // Only a starting capacity; the string grows past 128 bytes when the reply needs it.
    out.reserve(128);
    bool first = true;
    out += '{';
    append_lap_reply_number(out, first, "schemaVersion", reply.schema_version);
    core::append_json_key(out, first, "selection");
    append_lap_selection(out, reply.selection);
    append_lap_reply_text(out, first, "state", lap_reply_state_text(reply.state));
    append_lap_reply_text(out, first, "reason", reply.reason);
    core::append_json_key(out, first, "artifact");
    // Replies made by unavailable_lap_reply have no artifact, so they take the null branch and
    // keep the key.
    if (reply.artifact) {
        append_lap_artifact(out, *reply.artifact);
    } else {
        out += "null";
    }
    append_lap_reply_optional(out, first, "metadataRevision", reply.metadata_revision);
    append_lap_reply_text(out, first, "owner", lap_owner_state_text(reply.owner));
    out += '}';
    return out;
}

}  // namespace zv::history
