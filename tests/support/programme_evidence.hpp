/*
 * Builds evidence and phase items as JSON, so that a test can set stored laps against a laps
 * measure. sealed_evidence makes the laps through evidence_lap, digests the baseline, places it in
 * the evidence and digests the whole. The two item builders give the measures in their version-1
 * and version-2 shapes. The functions share no state, and the same arguments give the same JSON.
 */
#pragma once

// Version-2 programme evidence as the results writer seals it: six complete,
// valid laps of one run, with the baseline and evidence digests, for tests
// that judge stored runs again.

#include "core/json.hpp"

#include <cstdint>
#include <string>

namespace zv::test {

// `n` serves as both the lap's id and its ordinal, so 3 gives "lap-3" with ordinal 3. The fixed
// continuityId puts all laps made here into one unbroken run.
inline core::Json evidence_lap(std::uint64_t n, double ms) {
    return core::Json{{"lapId", "lap-" + std::to_string(n)},
                      {"ordinal", n},
                      {"continuityId", "c1"},
                      {"complete", true},
                      {"outlap", false},
                      {"inlap", false},
                      {"timeMs", ms},
                      {"valid", true},
                      {"offTrack", "clean"},
                      {"incidents", core::Json{{"delta", 0}, {"coverage", "complete"}}}};
}

inline core::Json sealed_evidence(const std::string& owner, const std::string& environment, const core::Json& combo) {
    core::Json laps = core::Json::array();
    // Odd laps take 89850 ms and even ones 90150 ms, so the six average 90000 ms and stay slower
    // than the baseline's best of 89500 ms.
    for (std::uint64_t n = 1; n <= 6; ++n) laps.push_back(evidence_lap(n, 90000.0 + (n % 2 == 0 ? 150 : -150)));
    core::Json baseline{{"combo", combo},
                        {"conditions", "similar"},
                        {"bestLapMs", 89500.0},
                        {"idealLapMs", 89000.0},
                        {"populationDigest", "population"}};
    // The digest is taken while the object has no "digest" member, so it covers the other members
    // and not itself. Recomputing it means leaving that member out first.
    baseline["digest"] = core::canonical_sha256_hex(baseline);
    core::Json evidence{{"version", 2},
                        {"policyVersion", "preparation-v2.1"},
                        {"ownerId", owner},
                        {"environment", environment},
                        {"combo", combo},
                        {"sourceSessionId", "session-1"},
                        {"driven", core::Json{{"startedAt", "2026-12-19T20:00:00Z"},
                                              {"closedAt", "2026-12-19T20:15:00Z"},
                                              {"domain", "divuved-live:live-1"}}},
                        {"closedReason", "met"},
                        {"baseline", std::move(baseline)},
                        {"populationComplete", true},
                        {"qualifying", nullptr},
                        {"laps", std::move(laps)}};
    // This must come last: it covers the laps and the baseline with the baseline's own digest
    // inside. A test that alters a baseline field afterwards has to renew both digests, the
    // baseline's first, if they are to match again.
    evidence["digest"] = core::canonical_sha256_hex(evidence);
    return evidence;
}

// A phase item whose primary version-1 measure asks for `min_laps` laps in a row.
inline core::Json v1_laps_item(const std::string& id, int stint, int min_laps, bool completed = false) {
    // The measure carries no "version" member, which is what sets its shape apart from the one
    // v2_laps_item builds; the role is fixed to "primary" here.
    return core::Json{{"id", id},
                      {"label", "Laps " + id},
                      {"completed", completed},
                      {"measure", core::Json{{"stint", stint},
                                             {"role", "primary"},
                                             {"kind", "laps"},
                                             {"params", core::Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

// A phase item's version-2 laps measure.
inline core::Json v2_laps_item(const std::string& id, int stint, const char* role, int min_laps) {
    // "version" sits inside the measure and not on the item. The role is the caller's choice,
    // while the item always starts as not completed.
    return core::Json{{"id", id},
                      {"label", "Label " + id},
                      {"completed", false},
                      {"measure", core::Json{{"version", 2},
                                             {"stint", stint},
                                             {"role", role},
                                             {"kind", "laps"},
                                             {"params", core::Json{{"minLaps", min_laps}, {"consecutive", true}}}}}};
}

}  // namespace zv::test
