/*
 * Decides what to propose for a live session from a cache of lookup results, and keeps that cache
 * up to date. A key goes from absent to pending when decide_suggestion starts a lookup, then to
 * answered or failed when store_suggestion_answer gets the result, and a failed key returns to
 * pending once the retry wait is over. The request carries the generation it started under, which
 * is how an answer that arrives after invalidate_suggestions is recognised and dropped. Nothing
 * here performs the lookup itself; the caller runs the returned request.
 */
#include "programmes/programme_suggestions.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace zv::programmes {

namespace {

using core::log::Level;
using core::log::logger;

std::string optional_number_text(const std::optional<std::uint32_t>& value) {
    return value ? std::to_string(*value) : std::string();
}

NoPreparation no_preparation_of(const SuggestionSession& session, bool lookup_failed, bool dismissed) {
    return NoPreparation{.car = session.car,
                         .track = session.track,
                         .lookup_failed = lookup_failed,
                         .preparation_dismissed = dismissed,
                         .combo = session.combo};
}

// Replaces the entry in place when the key is already cached, so a key does not get a second entry
// that find might miss.
void put_suggestion_entry(SuggestionState& state, const SuggestionKey& key, SuggestionEntry entry) {
    if (auto* found = state.find(key)) {
        *found = std::move(entry);
        return;
    }
    state.cache.emplace_back(key, std::move(entry));
}

SuggestionLookupRequest start_suggestion_lookup(SuggestionState& state, const SuggestionKey& key,
                                     const ProgrammeAccount& account, const SuggestionSession& session, bool retry) {
    // Emptying does not change the generation: a lookup still under way stores its answer anew.
    if (state.cache.size() >= kSuggestionCacheLimit) state.cache.clear();
    // Recorded before the request is handed out, so the next status read finds the key pending and
    // does not start a second lookup. The retry flag is kept for what the panel shows meanwhile.
    put_suggestion_entry(state, key, SuggestionPending{.retry = retry});
    core::log::event(logger<"commands::program">(), Level::info, "[programme] suggestion lookup started",
                     {{"sim", key.sim},
                      {"session_kind", session.session_kind},
                      {"track", key.track},
                      {"track_config", key.track_config.value_or("")},
                      {"track_id", optional_number_text(key.iracing_track_id)},
                      {"car", key.car},
                      {"car_id", optional_number_text(key.iracing_car_id)},
                      {"retry", retry},
                      {"generation", static_cast<std::uint64_t>(key.generation)}});
    return SuggestionLookupRequest{.key = key, .account = account, .retry = retry};
}

}  // namespace

core::Json no_preparation_json(const NoPreparation& block) {
    return core::Json{{"car", block.car},
                      {"track", block.track},
                      {"lookupFailed", block.lookup_failed},
                      {"preparationDismissed", block.preparation_dismissed},
                      {"combo", block.combo}};
}

// The candidates' order is the order of preference: with A and B given and A dismissed, B is
// returned. Dismissals are tied to the session key, so the same race can be proposed again in
// another session.
std::optional<ProgrammeSuggestion> first_undismissed_suggestion(
    std::span<const ProgrammeSuggestion> candidates, std::string_view live_session_key,
    const std::set<std::pair<std::string, std::string>>& dismissed) {
    for (const auto& candidate : candidates) {
        if (!dismissed.contains({std::string(live_session_key), candidate.race_event_id})) return candidate;
    }
    return std::nullopt;
}

SuggestionDecision decide_suggestion(ProgrammeControllerState& controller, SuggestionKey key,
                                     const ProgrammeAccount& account, const SuggestionSession& session,
                                     core::MonotonicTime now) {
    auto& state = controller.suggestions;
    // Has to precede the search and the start of a lookup, because the request copies this key and
    // its generation is compared when the answer arrives.
    key.generation = state.generation;
    SuggestionDecision decision;
    const auto* entry = state.find(key);
    if (!entry) {
        decision.lookup = start_suggestion_lookup(state, key, account, session, false);
        decision.fields.pending = true;
        return decision;
    }
    if (const auto* answered = std::get_if<SuggestionAnswered>(entry)) {
        decision.fields.suggestion =
            first_undismissed_suggestion(answered->candidates, key.live_session_key, state.dismissed);
        if (!decision.fields.suggestion) {
            // Tells the two empty cases apart: candidates that exist but were not chosen have all
            // been dismissed, while an empty list means the lookup found nothing.
            decision.fields.no_preparation = no_preparation_of(session, false, !answered->candidates.empty());
        }
        return decision;
    }
    if (const auto* pending = std::get_if<SuggestionPending>(entry)) {
        // During a retry the panel keeps showing the earlier failure; only a first lookup shows as
        // pending.
        if (pending->retry) {
            decision.fields.no_preparation = no_preparation_of(session, true, false);
        } else {
            decision.fields.pending = true;
        }
        return decision;
    }
    // Copied by value because start_suggestion_lookup overwrites the entry or empties the cache;
    // the entry pointer must not be used after that call.
    const auto failed_at = std::get<SuggestionFailed>(*entry).at;
    // The cast drops fractions, so 9.9 seconds count as 9 and the retry starts on the first read
    // after the full wait.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - failed_at) >= kSuggestionRetryAfter) {
        decision.lookup = start_suggestion_lookup(state, key, account, session, true);
    }
    decision.fields.no_preparation = no_preparation_of(session, true, false);
    return decision;
}

// Dismissals and the failure-logging state survive; only cached results go. Raising the generation
// matters as much as clearing, since a lookup still under way would otherwise put its old answer
// back.
void invalidate_suggestions(ProgrammeControllerState& controller, std::string_view reason) {
    auto& state = controller.suggestions;
    const auto cached = static_cast<std::uint64_t>(state.cache.size());
    state.cache.clear();
    ++state.generation;
    core::log::event(logger<"commands::program">(), Level::info, "[programme] suggestions invalidated",
                     {{"reason", reason}, {"cached", cached}, {"generation", static_cast<std::uint64_t>(state.generation)}});
}

// The cached answer is left alone, so the next decision skips this race and moves on to the next
// candidate without a new lookup.
void dismiss_suggestion(ProgrammeControllerState& controller, std::string_view live_session_key,
                        std::string_view race_event_id) {
    controller.suggestions.dismissed.emplace(std::string(live_session_key), std::string(race_event_id));
}

// Codes must match exactly, and one that is not listed counts as loud. Quiet failures skip only
// the error-level report; they are still logged and cached as failed.
bool is_quiet_lookup_failure(std::string_view code) {
    constexpr std::array<std::string_view, 7> quiet{"NOT_AUTHENTICATED", "SESSION_EXPIRED", "NETWORK_ERROR",
                                                    "CANCELLED",         "RATE_LIMITED",    "CLIENT_OUTDATED",
                                                    "RESET_REMOTE_DONE_ACCOUNT_CHANGED"};
    return std::find(quiet.begin(), quiet.end(), code) != quiet.end();
}

void store_suggestion_answer(ProgrammeControllerState& controller, const SuggestionLookupRequest& request,
                             SuggestionLookupAnswer answer, core::MonotonicTime now) {
    auto& state = controller.suggestions;
    const auto log = logger<"commands::program">();
    // Leaves before touching the cache or the failure state, so a late answer cannot affect
    // entries made since the invalidation.
    if (state.generation != request.key.generation) {
        core::log::event(log, Level::info, "[programme] suggestion lookup answered after an invalidation; dropped",
                         {{"started", static_cast<std::uint64_t>(request.key.generation)},
                          {"current", static_cast<std::uint64_t>(state.generation)}});
        return;
    }
    if (auto* candidates = std::get_if<std::vector<ProgrammeSuggestion>>(&answer)) {
        // After a success the same failure reason counts as new and is logged as a warning again.
        // The time of the last error report is kept, so that limit still applies.
        state.last_failure.reset();
        if (candidates->empty()) {
            core::log::event(log, Level::info, "[programme] suggestion lookup answered", {{"result", "noPreparation"}});
        } else {
            // Only the preferred candidate is described, without regard to dismissals. This has to
            // happen before the list is moved into the cache below.
            const auto& first = candidates->front();
            const std::string phase = first.phase ? first.phase->id : std::string();
            const std::string session_type = first.phase ? first.phase->session_type.value_or("") : std::string();
            const std::string stints = first.plan ? std::to_string(first.plan->stints.size()) : std::string();
            core::log::event(log, Level::info, "[programme] suggestion lookup answered",
                             {{"result", "suggested"},
                              {"race", first.race_event_id},
                              {"phase", phase},
                              {"session_type", session_type},
                              {"runs", first.plan.has_value()},
                              {"stints", stints},
                              {"races", static_cast<std::uint64_t>(candidates->size())}});
        }
        put_suggestion_entry(state, request.key, SuggestionAnswered{std::move(*candidates)});
        return;
    }
    const auto& failure = std::get<SuggestionLookupFailure>(answer);
    // Compares with the latest failure only: reasons A, A, B, A are logged as warning, debug,
    // warning, warning.
    const bool repeated = state.last_failure == failure.reason;
    core::log::event(log, repeated ? Level::debug : Level::warn, "[programme] suggestion lookup answered",
                     {{"result", "lookupFailed"}, {"reason", failure.reason}});
    if (!repeated) state.last_failure = failure.reason;
    // The first loud failure is reported at once, later ones at most once per interval. The time
    // is shared by all keys, so changing car or track does not bring an extra report.
    if (!is_quiet_lookup_failure(failure.code) &&
        (!state.last_failing_report || now - *state.last_failing_report >= kSuggestionFailingReportEvery)) {
        core::log::event(log, Level::error, "[programme] suggestion lookup is failing",
                         {{"lookup", "failed"}, {"reason", failure.reason}});
        state.last_failing_report = now;
    }
    // The failure time starts the wait that decide_suggestion measures before it retries.
    put_suggestion_entry(state, request.key, SuggestionFailed{.at = now});
}

}  // namespace zv::programmes
