#pragma once

// Which preparation phase the programme panel proposes for the live practice
// session: the decision a status read makes on the controller's cache (and
// the lookup it asks for), the answer a lookup stores, the invalidation that
// makes late answers harmless, and the driver's dismissals.

#include "core/clock.hpp"
#include "core/json.hpp"
#include "programmes/programme_controller.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::programmes {

struct NoPreparation {
    std::string car;
    std::string track;
    bool lookup_failed = false;
    bool preparation_dismissed = false;
    core::Json combo = nullptr;  // the live session's combo, or null
};

// {car, track, lookupFailed, preparationDismissed, combo}
core::Json no_preparation_json(const NoPreparation& block);

struct SuggestionFields {
    std::optional<ProgrammeSuggestion> suggestion;
    bool pending = false;
    std::optional<NoPreparation> no_preparation;
};

// What a started lookup is for; its answer is stored against `key`, whose
// generation is the controller's when it started.
struct SuggestionLookupRequest {
    SuggestionKey key;
    ProgrammeAccount account;
    bool retry = false;
};

// The live session as the decision needs it beside its key.
struct SuggestionSession {
    std::string session_kind;  // for the log line
    std::string car;
    std::string track;
    core::Json combo = nullptr;
};

struct SuggestionDecision {
    SuggestionFields fields;
    std::optional<SuggestionLookupRequest> lookup;
};

// With the controller lock held. `key`'s generation is replaced by the
// controller's own.
SuggestionDecision decide_suggestion(ProgrammeControllerState& state, SuggestionKey key,
                                     const ProgrammeAccount& account, const SuggestionSession& session,
                                     core::MonotonicTime now);

std::optional<ProgrammeSuggestion> first_undismissed_suggestion(
    std::span<const ProgrammeSuggestion> candidates, std::string_view live_session_key,
    const std::set<std::pair<std::string, std::string>>& dismissed);

// With the controller lock held: empties the cache and raises the generation.
void invalidate_suggestions(ProgrammeControllerState& state, std::string_view reason);

// With the controller lock held; adding a pair twice changes nothing.
void dismiss_suggestion(ProgrammeControllerState& state, std::string_view live_session_key,
                        std::string_view race_event_id);

struct SuggestionLookupFailure {
    std::string reason;
    std::string code;  // the command error's code, which says whether the failure is loud
};
using SuggestionLookupAnswer = std::variant<std::vector<ProgrammeSuggestion>, SuggestionLookupFailure>;

// Signed out, offline, cancelled and the like: expected, never reported as an error.
bool is_quiet_lookup_failure(std::string_view code);

// With the controller lock held: stores a lookup's answer unless an
// invalidation came in between. The caller emits the change event after
// releasing the lock, whatever this did.
void store_suggestion_answer(ProgrammeControllerState& state, const SuggestionLookupRequest& request,
                             SuggestionLookupAnswer answer, core::MonotonicTime now);

}  // namespace zv::programmes
