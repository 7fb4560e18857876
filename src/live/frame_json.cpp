/*
 * Turns session, adapter and identity values into the JSON that readers of live state receive,
 * with enums written as camelCase texts. Values that may be missing become tagged objects, whose
 * first field tells which others are present. The functions hold no state, and the identity
 * serializer builds its object from the one for a single part.
 */
#include "live/frame_json.hpp"

namespace zv::live {

core::Json serialize_simulator_kind(SimulatorKind kind) { return core::simulator_kind_text(kind); }

// Both keys are written even when neither number is present, so the object keeps its shape.
core::Json serialize_session_key(const SessionKey& key) {
    return core::Json{{"uniqueId", core::optional_json(key.unique_id)},
                      {"sessionNum", core::optional_json(key.session_num)}};
}

core::Json serialize_session_kind(const SessionKind& kind) {
    const auto text = [&]() -> std::string_view {
        switch (kind.tag) {
            case SessionKindTag::practice: return "practice";
            case SessionKindTag::offline_testing: return "offlineTesting";
            case SessionKindTag::qualifying: return "qualifying";
            case SessionKindTag::race: return "race";
            case SessionKindTag::warmup: return "warmup";
            case SessionKindTag::other: return "other";
            // Shares the return after the switch, so a tag outside the enum also reads as
            // "unknown".
            case SessionKindTag::unknown: break;
        }
        return "unknown";
    }();
    core::Json out{{"kind", text}};
    // A label left in a session of another kind is not written.
    if (kind.tag == SessionKindTag::other) out["label"] = kind.label;
    return out;
}

core::Json serialize_validity(Validity validity) {
    switch (validity) {
        case Validity::valid: return "valid";
        case Validity::invalid: return "invalid";
        case Validity::unknown: break;
    }
    return "unknown";
}

core::Json serialize_guard_state(GuardState state) {
    switch (state) {
        case GuardState::guard_verified: return "guardVerified";
        case GuardState::limited: return "limited";
        case GuardState::unknown: break;
    }
    return "unknown";
}

// The flag is negative, like `replay_unknown` in a frame: true gives "unknown".
core::Json serialize_known(bool unknown) { return unknown ? "unknown" : "known"; }

core::Json serialize_clock_reading(const ClockReading& reading) {
    // Leaves `seconds` out, so that its default 0.0 cannot be taken for a real time.
    if (reading.origin == ClockOrigin::unavailable) return core::Json{{"origin", "unavailable"}};
    return core::Json{{"origin", reading.origin == ClockOrigin::native ? "native" : "derived"},
                      {"seconds", reading.seconds}};
}

core::Json serialize_pit_observation(const PitObservation& observation) {
    // Without an observation, `visited` and `transitions` hold only defaults; writing them would
    // claim that no pit visit took place.
    if (!observation.observed) return core::Json{{"availability", "unknown"}};
    return core::Json{{"availability", "observed"},
                      {"visited", observation.visited},
                      {"transitions", observation.transitions}};
}

core::Json serialize_adapter(const AdapterDto& adapter) {
    const auto qualification = [&]() -> std::string_view {
        switch (adapter.qualification) {
            case AdapterQualification::qualified: return "qualified";
            case AdapterQualification::unsupported: return "unsupported";
            // Pending is also the fallback, so an unexpected value is never reported as qualified.
            case AdapterQualification::pending_windows: break;
        }
        return "pendingWindows";
    }();
    return core::Json{{"id", adapter.id},
                      {"layoutVersion", core::optional_json(adapter.layout_version)},
                      {"simulatorBuild", core::optional_json(adapter.simulator_build)},
                      {"qualification", qualification}};
}

core::Json serialize_identity_part(const IdentityPart& part) {
    // Presence of the key decides, not its text or `reason`: an empty key still counts as known.
    if (part.key) return core::Json{{"availability", "known"}, {"key", *part.key}};
    return core::Json{{"availability", "unknown"},
                      {"reason", part.reason == IdentityUnknownReason::not_mapped ? "notMapped" : "notPublished"}};
}

core::Json serialize_session_identity(const SessionIdentityDto& identity) {
    return core::Json{{"car", serialize_identity_part(identity.car)},
                      {"variant", serialize_identity_part(identity.variant)},
                      {"track", serialize_identity_part(identity.track)},
                      {"layout", serialize_identity_part(identity.layout)}};
}

// The texts are literals, so the view stays valid after the call. Check the channel's state first:
// a valid `ChannelCheck` stores issue 0, which would read here as "notPublished".
std::string_view channel_issue_text(ChannelIssue issue) {
    switch (issue) {
        case ChannelIssue::not_published: return "notPublished";
        case ChannelIssue::wrong_type: return "wrongType";
        case ChannelIssue::unreadable: return "unreadable";
        case ChannelIssue::non_finite: return "nonFinite";
        case ChannelIssue::out_of_range: return "outOfRange";
        case ChannelIssue::sentinel: return "sentinel";
    }
    return "notPublished";
}

}  // namespace zv::live
