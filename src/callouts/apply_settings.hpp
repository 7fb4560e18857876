#pragma once

// A change of the call-out settings while a session runs: the families whose
// settings changed forget what the change invalidates (their observations,
// latches and the voice's views of them), the new settings take over, and
// what is queued, spoken or shown is checked again under them. The commands
// this produces go to the card and the voice at once.

#include "callouts/scheduler.hpp"

namespace zv::callouts {

// Whether two settings agree on what one family depends on; profiles are
// compared as effective profiles.
bool position_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b);
bool lap_time_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b);
bool introduction_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b);
bool pit_exit_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b);

// Installs `settings`. Settings equal to the current ones change nothing.
void apply_callout_settings(CalloutScheduler& scheduler, CalloutSettings settings);

}  // namespace zv::callouts
