#pragma once

// Saying again, without the live session, whether a stored programme stint
// was met. Stored evidence is not trusted: it must be complete, consistent,
// untouched (its digest) and belong to the owner, environment and combo of
// the stored result before the per-kind rules judge it; whatever cannot be
// vouched for is "insufficient_evidence", never "met".

#include "core/json.hpp"
#include "programme_model/plan.hpp"
#include "programme_model/verdict_rules.hpp"

#include <string_view>

namespace zv::programme_model {

using core::Json;

inline constexpr std::string_view kEvidencePolicyVersion = "preparation-v2.1";
inline constexpr std::size_t kMaxEvidenceLaps = 10000;
inline constexpr std::size_t kMaxEvidenceAttempts = 10;

// Exactly "similar" or "any".
bool is_condition_match_word(std::string_view text);

// `measure`: a version-2 measure's JSON value without its "version" key.
// `context`: {ownerId, environment, combo, verifiedEvidenceDigest,
// verifiedBaselineDigest}, what the stored result says the evidence must match.
EvidenceVerdict reevaluate_objective(const Json& measure, const Json& evidence, const Json& context);

// True when the objective keeps a stored run from counting as met: its
// measure is not version 2, or its re-evaluation is anything but "met".
bool item_blocks_met(const Json& evidence, const Json& context, const PlannedObjective& objective);

// Every objective of the stint, the primary first, met by the evidence the
// stored result (`_v2Evidence`, `_v2Owner`, `_v2Environment`, `_v2Combo`) carries.
bool is_met_run(const PlannedStint& stint, const Json& outcome);

}  // namespace zv::programme_model
