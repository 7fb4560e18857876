#pragma once

// The JSON forms of the frame's value types, as the live replies embed them.
// Each gives one value for the caller to place under its key.

#include <string_view>

#include "core/json.hpp"
#include "live/frame.hpp"

namespace zv::live {

core::Json serialize_simulator_kind(SimulatorKind kind);
core::Json serialize_session_key(const SessionKey& key);
core::Json serialize_session_kind(const SessionKind& kind);
core::Json serialize_validity(Validity validity);
core::Json serialize_guard_state(GuardState state);
// "known" when the flag is clear, "unknown" when set: the form of continuity flags.
core::Json serialize_known(bool unknown);
core::Json serialize_clock_reading(const ClockReading& reading);
core::Json serialize_pit_observation(const PitObservation& observation);
core::Json serialize_adapter(const AdapterDto& adapter);
core::Json serialize_identity_part(const IdentityPart& part);
core::Json serialize_session_identity(const SessionIdentityDto& identity);

// "notPublished", "wrongType", "unreadable", "nonFinite", "outOfRange", "sentinel".
std::string_view channel_issue_text(ChannelIssue issue);

}  // namespace zv::live
