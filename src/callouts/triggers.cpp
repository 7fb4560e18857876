/*
 * Runs the trigger families of one tick in slot order over a shared context, each appending to the
 * same candidate list, and thins the fuel margins part-way through that pass. Around it stand the
 * helpers: one builds a candidate with its key, three judge whether something remembered from
 * earlier still counts, and the rest turn the call-out settings into a yes or no. No memory is
 * held here; it belongs to the caller.
 */
#include "callouts/triggers.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace zv::callouts {

CalloutCandidate make_callout_candidate(const TriggerContext& context, std::uint8_t kind, std::uint8_t urgency,
                                        std::string_view suffix, CalloutPayload payload) {
    CalloutCandidate candidate{std::move(payload), {}, urgency, kind, 0};
    // Generation 3, counter 7 and suffix "x" end the key in "-g3c7-x". A kind without a name
    // leaves the part before "-g" empty.
    candidate.key = fmt::format("{}-g{}c{}-{}", kind_name(kind).value_or(""), context.identity.generation,
                                context.identity.counter, suffix);
    return candidate;
}

std::vector<CalloutCandidate> evaluate_callout_triggers(TriggerState& state, std::uint64_t now_ms,
                                                        const TriggerContext& context,
                                                        const CalloutScheduler& scheduler) {
    std::vector<CalloutCandidate> candidates;
    // The compaction hangs on the pit window's index, not on its family being present, so it runs
    // for an empty slot too. Candidates of later slots are not compacted.
    for (std::size_t i = 0; i < state.families.size(); ++i) {
        if (state.families[i]) state.families[i]->evaluate(now_ms, context, scheduler, candidates);
        // The compaction runs once the pit window family has raised its margins.
        if (static_cast<TriggerFamilyId>(i) == TriggerFamilyId::pit_window) compact_fuel_candidates(candidates);
    }
    return candidates;
}

void compact_fuel_candidates(std::vector<CalloutCandidate>& candidates) {
    const auto fuel_status = [](const CalloutCandidate& c) { return c.kind == kind::fuel_status; };
    const bool covers_race = std::ranges::any_of(candidates, [&](const CalloutCandidate& c) {
        return fuel_status(c) && std::holds_alternative<FuelCoversRace>(c.payload);
    });
    if (!covers_race) return;
    std::erase_if(candidates, [&](const CalloutCandidate& c) {
        const auto* margin = std::get_if<FuelMargin>(&c.payload);
        // A margin that is not a number is not known to be spare, so it stays.
        return fuel_status(c) && margin != nullptr && margin->litres >= 0.0;
    });
}

// The first call has nothing to measure from and is not stale. Each call stores the time, so a
// second call on the same tick would hide a gap: call once per evaluation and keep the result.
bool family_stale(std::optional<std::uint64_t>& last_evaluated_ms, std::uint64_t now_ms) {
    const bool stale = last_evaluated_ms && elapsed_ms(now_ms, *last_evaluated_ms) >= 501;
    last_evaluated_ms = now_ms;
    return stale;
}

bool observation_continues(const ObservationIdentity& stored, double stored_time_s, const ObservationIdentity& next,
                           double next_time_s) {
    const double moved = next_time_s - stored_time_s;
    // A repeated time breaks continuity: 10.0 to 10.5 s continues, 10.0 to 10.0 s does not.
    return stored == next && std::isfinite(moved) && moved > 0.0 && moved <= 0.5;
}

bool observation_continues_ms(const ObservationIdentity& stored, std::uint64_t stored_ms,
                              const ObservationIdentity& next, std::uint64_t next_ms) {
    // Unlike the version in seconds, an equal time continues. The order test comes first because
    // the unsigned subtraction would wrap for a clock that went back.
    return stored == next && next_ms >= stored_ms && next_ms - stored_ms <= 500;
}

namespace {

bool any_output(const CalloutSettings& s) { return s.voice || s.card; }

CalloutProfile profile_of(const CalloutSettings& s) {
    return effective_callout_profile(s.base_profile, s.override_profile);
}

}  // namespace

// Flags pass at any verbosity but OnlyWhenSpokenTo, while the green flag needs Normal.
bool flags_kind_allowed(const CalloutSettings& s, std::uint8_t kind) {
    const CalloutProfile p = profile_of(s);
    return any_output(s) && !s.muted(kind) && p.toggles.flags && p.verbosity != CalloutVerbosity::OnlyWhenSpokenTo;
}

bool green_flag_allowed(const CalloutSettings& s) {
    const CalloutProfile p = profile_of(s);
    return any_output(s) && !s.muted(kind::flag_green) && p.toggles.flags && p.verbosity == CalloutVerbosity::Normal;
}

bool fuel_status_allowed(const CalloutSettings& s) {
    const CalloutProfile p = profile_of(s);
    return any_output(s) && !s.muted(kind::fuel_status) && p.toggles.fuel && p.verbosity == CalloutVerbosity::Normal;
}

bool gap_kind_allowed(const CalloutSettings& s, std::uint8_t kind) {
    const CalloutProfile p = profile_of(s);
    return any_output(s) && !s.muted(kind) && p.toggles.gaps && p.verbosity == CalloutVerbosity::Normal;
}

bool kind_allowed_quiet(const CalloutSettings& s, std::uint8_t kind) {
    return !s.muted(kind) && any_output(s) && profile_of(s).verbosity != CalloutVerbosity::OnlyWhenSpokenTo;
}

bool spotter_listed(const CalloutSettings& s) { return s.listed(kind::spotter); }

bool kind_allowed_in_session(const CalloutSettings& s, std::uint8_t kind, std::uint8_t session_type) {
    const CalloutPolicy* row = callout_policy(kind);
    // The session type indexes the admission table below, so its range must be checked first.
    if (row == nullptr || s.muted(kind) || session_type >= row->admission.size()) return false;
    const Admission mode = row->admission[session_type];
    if (mode != Admission::always && !(mode == Admission::listed_or_urgent && s.listed(kind))) return false;
    return topic_and_verbosity_pass(profile_of(s), *row, row->urgency_threshold) && any_output(s);
}

}  // namespace zv::callouts
