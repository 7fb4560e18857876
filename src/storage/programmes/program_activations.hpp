#pragma once

// Programme activations (which preset or preparation phase was started for a
// live session, for which account, car and track) and, for preparations, the
// links between an activation and the stored sessions it produced, which tag
// each session with its preparation phase in the cloud.

#include "core/clock.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

struct ProgramActivation {
    std::string live_session_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> owner_environment;
    std::optional<std::string> sim;
    std::optional<std::string> session_scope;
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    std::string origin;  // "preset" or "preparation"
    std::optional<std::string> preset_id;
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
    std::optional<std::string> preparation_id;
    std::optional<std::string> phase_id;
};

// Fails on the primary key when the live session already has one.
Result<void> insert_program_activation(Connection& connection, const ProgramActivation& activation,
                                       const core::Clock& clock = system_clock());
// Takes back the row of an activation whose programme could not be
// installed; a row that results already name stays. Whether it went.
Result<bool> delete_unused_program_activation(Connection& connection, std::string_view live_session_id);
Result<std::optional<std::string>> activation_practice_type(Connection& connection, std::string_view live_session_id);

// The highest run of results of this combination closed since `since`, or of
// activations of the session scope made since then; 0 when none.
Result<std::int64_t> latest_program_run(Connection& connection, std::string_view sim,
                                        const std::optional<std::string>& car_name,
                                        const std::optional<std::string>& track_name, core::WallTime since,
                                        const std::optional<std::string>& session_scope);

struct ProgramRunFilter {
    std::optional<std::string> sim;
    std::optional<std::string> session_scope;
    std::string origin;
    std::optional<std::string> owner;
    std::optional<std::string> environment;
    std::optional<std::string> preset_id;
    std::optional<std::string> preparation_id;
    std::optional<std::string> phase_id;
    core::WallTime since;
};
struct ProgramRunHistoryRow {
    std::string plan_json;
    std::int64_t attempt = 0;
    std::int64_t run = 0;
    std::string outcome;
    std::string outcome_json;

    friend bool operator==(const ProgramRunHistoryRow&, const ProgramRunHistoryRow&) = default;
};
// Results of activations that match every field (NULL equal to NULL); no order.
Result<std::vector<ProgramRunHistoryRow>> program_run_history(Connection& connection, const ProgramRunFilter& filter);

struct SessionRaceFacts {
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
    std::optional<std::string> preparation_phase_id;

    friend bool operator==(const SessionRaceFacts&, const SessionRaceFacts&) = default;
};
Result<std::optional<SessionRaceFacts>> session_race_facts(Connection& connection, std::string_view session_id);

// The plan text with "_v2Evidence", "_v2Owner" and "_v2Environment" set when
// the outcome carries version-2 evidence, so the engine can re-judge a stored
// run; keys in ascending order. A plan that does not parse comes back "null".
std::string carry_v2_evidence(std::string_view plan_json, std::string_view outcome_json, std::string_view owner,
                              std::string_view environment);

// ---- session links of preparation activations ----

struct ActivationNeedingLinks {
    std::string live_session_id;
    std::optional<std::string> owner_user_id;
    std::optional<std::string> owner_environment;
    std::optional<std::string> sim;
    std::optional<std::string> car_name;
    std::optional<std::string> track_name;
    std::string activated_at;
    std::optional<std::string> race_event_id;

    friend bool operator==(const ActivationNeedingLinks&, const ActivationNeedingLinks&) = default;
};
// Preparation activations without any link, or with a linked result whose
// session they have no link for; oldest first.
Result<std::vector<ActivationNeedingLinks>> activations_needing_links(Connection& connection);
Result<std::vector<std::string>> activation_result_sessions(Connection& connection, std::string_view live_session_id);
// At most two sessions of the combination whose span, opened ten minutes
// early, contains `activated_at`.
Result<std::vector<std::string>> activation_window_sessions(Connection& connection, std::string_view sim,
                                                            std::string_view car_name, std::string_view track_name,
                                                            std::string_view activated_at);
Result<bool> session_claimed_elsewhere(Connection& connection, std::string_view session_id,
                                       std::string_view live_session_id);
Result<bool> activation_link_exists(Connection& connection, std::string_view live_session_id,
                                    std::string_view session_id);

struct SessionOwnerAndRace {
    std::optional<std::string> owner_user_id;
    std::optional<std::string> owner_environment;
    std::optional<std::string> race_event_id;
};
Result<std::optional<SessionOwnerAndRace>> session_owner_and_race(Connection& connection, std::string_view session_id);
// An existing link stays as it is; rows inserted.
Result<int> insert_activation_link(Connection& connection, std::string_view live_session_id,
                                   std::string_view session_id, std::string_view state, std::string_view time);

struct PendingActivationLink {
    std::string live_session_id;
    std::string session_id;
    std::optional<std::string> race_event_id;
    std::optional<std::string> practice_type;
    std::optional<std::string> preparation_id;
    std::optional<std::string> phase_id;

    friend bool operator==(const PendingActivationLink&, const PendingActivationLink&) = default;
};
Result<std::vector<PendingActivationLink>> pending_activation_links(Connection& connection, std::string_view owner,
                                                                    std::string_view environment);
// Only a "pending" link moves; rows changed.
Result<int> settle_activation_link(Connection& connection, std::string_view live_session_id,
                                   std::string_view session_id, std::string_view state, std::string_view time);
// An uploaded session whose phase really changes is queued for upload again.
Result<int> set_session_preparation_phase(Connection& connection, std::string_view session_id,
                                          std::string_view phase_id);

// Files the missing session links of every activation that needs them (see
// activations_needing_links): the sessions of its results, else the one
// session of its time window that no other activation claims. A session of
// another account is skipped; one already tied to another race gets a
// "conflict" link. Returns the links filed.
Result<int> link_activations_to_sessions(Connection& connection, const core::Clock& clock = system_clock());
// After the cloud accepted a pending link: the link becomes "applied" and the
// session takes the phase, in one transaction. False when the link was no
// longer pending; the session is left alone then.
Result<bool> apply_activation_link(Connection& connection, std::string_view live_session_id,
                                   std::string_view session_id, std::string_view phase_id,
                                   const core::Clock& clock = system_clock());

// ---- preparation progress ----

struct PreparationMetItem {
    std::string phase_id;
    std::string item_id;
    bool any_perfect = false;
    std::string plan_json;
    std::string outcome_json;

    friend bool operator==(const PreparationMetItem&, const PreparationMetItem&) = default;
};
// The met primary objectives of the account's results of the preparation,
// by phase and item.
Result<std::vector<PreparationMetItem>> preparation_met_items(Connection& connection,
                                                              std::string_view preparation_id,
                                                              std::string_view owner, std::string_view environment);
// The same, only results still waiting for upload; `any_perfect` is unset.
Result<std::vector<PreparationMetItem>> preparation_unsynced_met_items(Connection& connection,
                                                                       std::string_view preparation_id,
                                                                       std::string_view owner,
                                                                       std::string_view environment);

}  // namespace zv::storage
