#pragma once

// Whether what a call-out says is still true against the current tick: asked
// before a call-out is spoken, while it is spoken and while it is on the card.

#include <cstdint>
#include <optional>

#include "callouts/payload.hpp"
#include "callouts/triggers.hpp"

namespace zv::callouts {

enum class StillApplies : std::uint8_t { holds = 0, updated = 1, gone = 2 };

struct StillAppliesVerdict {
    StillApplies verdict = StillApplies::holds;
    std::optional<CalloutPayload> updated;  // same variant, built from the context
};

// The per-payload answer against the tick's record: the session and track
// location, the flag and pit blocks, the race-order views, the session and
// fuel readings and the programme run. A changed reading (the yellow's
// waving, the laps or fuel left, a margin, a class gap, an opponent's class
// position) answers with the payload made again from it. The spotter and a
// corner name hold while the reading is the same; the pace and coaching
// payloads hold here.
StillAppliesVerdict still_applies(const CalloutPayload& payload, const TriggerContext& context);

// Lap times and personal bests are true once: they never hold against a
// later tick, so they are neither kept on the card nor continued after an
// interruption; before their first delivery they are what the tick raised.
bool said_once(const CalloutPayload& payload);

}  // namespace zv::callouts
