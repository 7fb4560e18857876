/*
 * Swaps new settings into a running call-out scheduler without the change itself causing speech.
 * The comparison functions decide which trigger families a change touches; apply_callout_settings
 * then clears those families, on the voice side and in their own memories, while the old settings
 * are still installed. After that it installs the new settings, drops queued call-outs they
 * refuse, reapplies the gates and delivers the collected commands. That order matters, because
 * some steps compare old with new and others read whatever the scheduler holds.
 */
#include "callouts/apply_settings.hpp"

#include <initializer_list>

#include "callouts/triggers.hpp"

namespace zv::callouts {

namespace {

// Comparisons use the merged profile, so an override that leaves the result the same counts as no
// change.
CalloutProfile effective(const CalloutSettings& s) { return effective_callout_profile(s.base_profile, s.override_profile); }

bool same_outputs(const CalloutSettings& a, const CalloutSettings& b) {
    return a.voice == b.voice && a.card == b.card;
}

bool same_voice_profile_language(const CalloutSettings& a, const CalloutSettings& b) {
    return a.voice == b.voice && effective(a) == effective(b) && a.language == b.language;
}

// Takes the raw byte because some kinds, such as kind::pit_speeding, are passed without a
// CalloutKind conversion.
bool same_mute(const CalloutSettings& a, const CalloutSettings& b, std::uint8_t k) { return a.muted(k) == b.muted(k); }

bool same_mute_and_listing(const CalloutSettings& a, const CalloutSettings& b, std::initializer_list<CalloutKind> kinds) {
    for (CalloutKind k : kinds) {
        if (!same_mute(a, b, kind_byte(k)) || a.listed(kind_byte(k)) != b.listed(kind_byte(k))) return false;
    }
    return true;
}

bool pit_requests_admitted(const CalloutSettings& s) {
    return s.voice && !s.muted(kind::pit_service_requests) && effective(s).verbosity != CalloutVerbosity::OnlyWhenSpokenTo;
}

void start_over(CalloutScheduler& scheduler, TriggerFamilyId id) {
    // An empty family slot is skipped.
    if (const auto& family = scheduler.triggers.families[static_cast<std::size_t>(id)]) family->start_over();
}

// The queued call-outs the gate no longer admits under the installed settings.
void regate_queues(CalloutScheduler& scheduler) {
    // Without a session the gate is asked with session type 0.
    const std::uint8_t session_type = scheduler.session ? scheduler.session->session_type : 0;
    const auto refused = [&](const ScheduledCallout& c) {
        return gate_callout(scheduler.settings, c.kind, c.urgency, session_type) != GateVerdict::admitted;
    };
    drop_from_queues(scheduler, refused);
}

}  // namespace

bool position_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b) {
    return a.disabled_position_purposes == b.disabled_position_purposes && same_outputs(a, b) &&
           a.language == b.language && effective(a) == effective(b) &&
           same_mute(a, b, kind_byte(CalloutKind::POSITION_CHANGE));
}

bool lap_time_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b) {
    return same_outputs(a, b) && effective(a) == effective(b) && a.language == b.language &&
           same_mute_and_listing(a, b, {CalloutKind::LAP_PB, CalloutKind::LAP_TIME});
}

bool introduction_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b) {
    return same_voice_profile_language(a, b) && a.setup_name_patterns == b.setup_name_patterns &&
           same_mute(a, b, kind_byte(CalloutKind::SESSION_START_CONDITIONS)) &&
           same_mute(a, b, kind_byte(CalloutKind::RACE_START_CONDITIONS)) &&
           same_mute(a, b, kind_byte(CalloutKind::SETUP_NAME_WARNING));
}

bool pit_exit_family_settings_equal(const CalloutSettings& a, const CalloutSettings& b) {
    return same_voice_profile_language(a, b) &&
           same_mute_and_listing(a, b, {CalloutKind::PIT_EXIT_REQUESTED_RECAP, CalloutKind::TYRES_PIT_EXIT});
}

// Takes the settings by value so that they can be moved into the scheduler at the end.
void apply_callout_settings(CalloutScheduler& scheduler, CalloutSettings settings) {
    // A reference into the scheduler, not a copy: once the new settings are assigned, it names
    // those instead. Every comparison of old with new has to come before that assignment.
    const CalloutSettings& old = scheduler.settings;
    // One change can raise several flags. Switching voice raises introduction, position, lap_times
    // and pit_exit, since all four comparisons include it; switching only card raises position and
    // lap_times but neither of the other two.
    const bool introduction = !introduction_family_settings_equal(old, settings);
    const bool position = !position_family_settings_equal(old, settings);
    const bool lap_times = !lap_time_family_settings_equal(old, settings);
    const bool general = !callout_settings_equal(old, settings);
    const bool pit_exit = !pit_exit_family_settings_equal(old, settings);
    if (!(introduction || position || lap_times || general || pit_exit)) return;
    const bool language = old.language != settings.language;
    // Read once, so that the sweep and the reapplied gates work with the same moment.
    const std::uint64_t now_ms = scheduler.now_ms();
    LiveVoiceObserver& observer = scheduler.observer();
    // Gathers commands from before and after the installation, to be delivered together at the
    // end.
    CalloutCommands out;

    // What the voice side holds of the families that changed, with the old
    // settings still in place.
    if (introduction) observer.observe_introduction(nullptr);
    if (position) start_over(scheduler, TriggerFamilyId::position_changes);
    if (lap_times) start_over(scheduler, TriggerFamilyId::lap_times);
    if (position || lap_times) sweep_report_windows(scheduler, now_ms, out);
    if (general) {
        observer.observe_class_gaps(nullptr);
        observer.observe_opponent_pit_calls(nullptr);
        observer.observe_fuel_view(nullptr);
    }
    if (pit_exit) observer.observe_pit_exit_plan(nullptr);
    // Compares the outcome rather than each setting: while voice is off before and after, changing
    // the mute of these requests makes no difference here.
    if (pit_requests_admitted(old) != pit_requests_admitted(settings) || language) {
        observer.observe_pit_service_requests(nullptr);
    }
    if (old.voice != settings.voice || effective(old) != effective(settings) ||
        !same_mute(old, settings, kind::pit_speeding) || language) {
        observer.observe_pit_speeding(nullptr);
    }

    // The families' own memories: the next tick observes them afresh, so a
    // change of settings never raises a call-out by itself.
    if (general) {
        start_over(scheduler, TriggerFamilyId::pit_limiter);
        start_over(scheduler, TriggerFamilyId::gap_alerts);
        start_over(scheduler, TriggerFamilyId::opponent_pits);
        start_over(scheduler, TriggerFamilyId::fuel_status);
    }
    if (introduction) start_over(scheduler, TriggerFamilyId::start_conditions);
    if (pit_exit) start_over(scheduler, TriggerFamilyId::pit_exit_recap);
    bool signals_changed = false;
    for (std::uint8_t k : {kind::flag_crossed, kind_byte(CalloutKind::TEN_TO_GO), kind_byte(CalloutKind::FIVE_TO_GO)}) {
        // Only a changed verdict counts, and one changed kind is enough to restart the family that
        // covers all three.
        signals_changed = signals_changed || flags_kind_allowed(old, k) != flags_kind_allowed(settings, k);
    }
    if (signals_changed) start_over(scheduler, TriggerFamilyId::crossed_and_to_go);
    if (green_flag_allowed(old) != green_flag_allowed(settings)) start_over(scheduler, TriggerFamilyId::caution_cleared);

    scheduler.settings = std::move(settings);
    // Needs the new settings in place, because the gate reads them from the scheduler. Refused
    // call-outs leave the queues before the gates are reapplied.
    regate_queues(scheduler);
    for (CalloutCommand& command : reapply_callout_gates(scheduler, now_ms)) out.push_back(std::move(command));
    deliver_native_callouts(scheduler, out);
}

}  // namespace zv::callouts
