#pragma once

// Bringing the scheduler back to a clean state: a reset when the live session
// changes, quiet mode when live data stops, and the shutdown when call-outs
// end altogether. Each adds the commands that tell the voice and the card
// what to stop and withdraw.

#include "callouts/scheduler.hpp"

namespace zv::callouts {

// Everything of the session goes without records; the settings, the clock,
// the observer, the id and statistics counters, the calm serial and the
// dispatch holds stay.
void reset_callout_session(CalloutScheduler& scheduler, CalloutCommands& out);
// Everything but the telemetry confirmations goes quietly; the cooldowns and
// dedupe keys stay, so the next live step continues the session.
void quiet_callouts(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out);
// The voice's views emptied, then a reset; its commands are delivered before
// they are returned.
// Everything queued leaves, everything in flight is withdrawn and the card is
// cleared; the families keep their memories.
void clear_callout_queue(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out);

CalloutCommands shutdown_callouts(CalloutScheduler& scheduler);

}  // namespace zv::callouts
