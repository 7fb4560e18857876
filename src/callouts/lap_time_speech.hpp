#pragma once

// Completed laps as call-outs: a lap time or a new personal best, raised once
// per lap while its reading is fresh, with a speaking permit that ends 200 ms
// after the lap was last read and 12 s after it was completed at the latest.
// The voice hears lap times as words, so that a speech engine reads
// "1 minute 23 point four seconds" rather than a clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "callouts/lap_time_inputs.hpp"
#include "callouts/payload.hpp"

namespace zv::callouts {

// The lap time in words: "1 minute 23 point four five six seconds"; to
// tenths rounds to the nearest tenth, halves up.
std::string speak_lap_time(std::uint32_t ms, bool to_tenths, CalloutLanguage language);
std::string speak_lap_time_report(const LapTimeReportRecord& report, CalloutLanguage language);
// What the voice says of a call-out: lap times and class positions in words,
// every other payload its display text.
std::string speak_callout_text(const CalloutPayload& payload, CalloutLanguage language);

// Whether a reported lap may still be spoken at `now_ms`.
bool lap_time_permit_open(const LapTimeReportRecord& report, std::uint64_t now_ms);

class TriggerFamily;
// The lap-time family for its slot of the trigger state.
std::unique_ptr<TriggerFamily> make_lap_time_family();

}  // namespace zv::callouts
