#pragma once

// Judging the primary objective of a stored run again from its evidence laps
// alone, by kind. Unlike the live close, a lap whose cleanliness the stored
// evidence cannot prove never counts, and where that leaves a result short
// the verdict is "insufficient_evidence", not "missed".

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::programme_model {

using core::Json;

enum class VerdictWord : std::uint8_t { met, missed, insufficient_evidence };
// "met", "missed", "insufficient_evidence".
std::string_view verdict_word_text(VerdictWord word);

struct EvidenceVerdict {
    std::vector<std::string> laps{};  // the laps that prove a "met"
    Json details = Json::object();
    VerdictWord verdict = VerdictWord::insufficient_evidence;
    std::string reason{};
    friend bool operator==(const EvidenceVerdict&, const EvidenceVerdict&) = default;
};

// {laps, details, verdict, reason}
Json evidence_verdict_json(const EvidenceVerdict& verdict);

enum class OwnClean : std::uint8_t { yes, no, unknown };

struct EvidenceLap {
    std::optional<double> time_ms{};
    std::string lap_id{};
    std::string continuity_id{};
    std::uint64_t ordinal = 0;
    bool complete = false;
    bool outlap = false;
    bool inlap = false;
    OwnClean clean = OwnClean::unknown;
    std::string off_track{};  // the simulator's word: "clean", "dirty", "unknown"
    std::optional<std::uint64_t> incidents{};
    std::string incidents_coverage{};
};

struct QualifyingEvidence {
    bool pit_exit_observed = false;
    bool outlap_observed = false;
    bool closed = false;
    std::vector<std::string> attempt_laps{};  // each attempt's lap id, in order
};

struct RuleEvidence {
    std::string sim{};  // of the evidence combo
    std::vector<EvidenceLap> laps{};
    std::optional<QualifyingEvidence> qualifying{};
};

enum class LapClass : std::uint8_t { clean = 0, dirty = 1, unknown = 2, excluded = 3 };

LapClass classify_evidence_lap(const EvidenceLap& lap, std::string_view sim);
bool is_next_lap(const EvidenceLap* previous, const EvidenceLap& lap);

EvidenceVerdict reevaluate_clean_laps(std::uint32_t min_laps, bool consecutive, const RuleEvidence& evidence);
EvidenceVerdict reevaluate_best_lap(double tolerance_ms, std::optional<double> baseline_best_ms,
                                 std::optional<double> baseline_ideal_ms, const RuleEvidence& evidence);
EvidenceVerdict reevaluate_consistency(double max_sigma_pct, double max_pace_delta_pct, bool baseline_present,
                                    double baseline_best_ms, const RuleEvidence& evidence);
EvidenceVerdict reevaluate_qualifying(double max_delta_pct, std::uint8_t attempts, bool ideal_present,
                                   double ideal_lap_ms, const RuleEvidence& evidence);

}  // namespace zv::programme_model
