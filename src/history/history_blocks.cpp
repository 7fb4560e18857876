/*
 * Builds the evidence block, the thinned trace and the sample document of a stored lap, and turns
 * these values and the viewer metadata into compact JSON. The trace and sample builders test the
 * read budget and owner scope before they touch the samples; a failed read comes back as an error,
 * while a trace that can't be drawn comes back as a block with a state and a reason. The writers
 * append to the caller's string, so the order of calls is the order of the output. Nothing is kept
 * between calls.
 */
#include "history/history_blocks.hpp"

#include "core/json.hpp"
#include "core/overloaded.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zv::history {

namespace {

using telemetry::ReadBudget;

// `first` belongs to one open JSON object: it starts as true and the same flag is passed for every
// key of that object, so that commas stand only between members.
void history_key(std::string& out, bool& first, std::string_view name) { core::append_json_key(out, first, name); }

void history_uuid(std::string& out, const core::Uuid& id) { core::append_json_string(out, id.to_string()); }

void history_count(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// A missing value and one that is not finite both end up as null, so a reader of the JSON can't
// tell them apart.
void history_optional_f64(std::string& out, const std::optional<double>& value) {
    if (value) {
        core::append_f64(out, *value);  // null when not finite
    } else {
        out += "null";
    }
}

// Only a missing text becomes null; one that is present but empty is still written as a string.
void history_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        core::append_json_string(out, *text);
    } else {
        out += "null";
    }
}

// `write` must append exactly one JSON value per call, since the commas and brackets are added
// here. An empty vector gives `[]`.
template <class T, class Write>
void history_array(std::string& out, const std::vector<T>& items, Write write) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        write(items[i]);
    }
    out.push_back(']');
}

// Absent values keep their key and are written as null. The plain counts and the optional seconds
// go through two small tables, whose row order is the order of the keys in the output.
void append_stint_json(std::string& out, const HistoryStint& stint) {
    bool first = true;
    out.push_back('{');
    history_key(out, first, "sourceContentSha256");
    core::append_json_string(out, stint.source_content_sha256);
    history_key(out, first, "sourceSegment");
    history_count(out, stint.source_segment);
    history_key(out, first, "startSample");
    // The bounds are tested for presence, not for zero, so a stint that starts at sample 0 is
    // written with 0 and not with null.
    out += stint.start_sample ? std::to_string(*stint.start_sample) : "null";
    history_key(out, first, "endSample");
    out += stint.end_sample ? std::to_string(*stint.end_sample) : "null";
    history_key(out, first, "membership");
    core::append_json_string(out, stint.membership);
    history_key(out, first, "lapIds");
    history_array(out, stint.lap_ids, [&](const core::Uuid& id) { history_uuid(out, id); });
    const std::pair<std::string_view, std::uint64_t> counts[] = {
        {"uniqueContentObservations", stint.unique_content_observations},
        {"duplicateResources", stint.duplicate_resources},
        {"unknownContentObservations", stint.unknown_content_observations},
        {"officialTimedLaps", stint.official_timed_laps},
        {"derivedTimedLaps", stint.derived_timed_laps},
        {"unknownTimingLaps", stint.unknown_timing_laps},
        {"cleanLaps", stint.clean_laps},
        {"dirtyLaps", stint.dirty_laps},
        {"unknownCleanLaps", stint.unknown_clean_laps},
    };
    for (const auto& [name, value] : counts) {
        history_key(out, first, name);
        history_count(out, value);
    }
    // The table holds pointers to spare copies of the optionals; they point into `stint`, which
    // outlives it.
    const std::pair<std::string_view, const std::optional<double>*> seconds[] = {
        {"meanOfficialSeconds", &stint.mean_official_seconds},
        {"meanDerivedSeconds", &stint.mean_derived_seconds},
        {"bestOfficialSeconds", &stint.best_official_seconds},
        {"bestDerivedSeconds", &stint.best_derived_seconds},
    };
    for (const auto& [name, value] : seconds) {
        history_key(out, first, name);
        history_optional_f64(out, *value);
    }
    history_key(out, first, "lapTimings");
    // Each timing object needs its own flag. `first` has already been used by the stint object
    // around it and would put a comma right after the opening brace.
    history_array(out, stint.lap_timings, [&](const HistoryLapTiming& timing) {
        bool inner = true;
        out.push_back('{');
        history_key(out, inner, "lapId");
        history_uuid(out, timing.lap_id);
        history_key(out, inner, "officialSeconds");
        history_optional_f64(out, timing.official_seconds);
        history_key(out, inner, "derivedSeconds");
        history_optional_f64(out, timing.derived_seconds);
        history_key(out, inner, "simClean");
        // The outer test asks whether the flag is known, the inner one reads it. Without the
        // dereference a known false would come out as true.
        out += timing.sim_clean ? (*timing.sim_clean ? "true" : "false") : "null";
        out.push_back('}');
    });
    out.push_back('}');
}

// The kind and the members of the active alternative share one flat object: the key is written
// before the visit, then the branch adds the kind's text and its own members with the same `first`
// flag. The branches take concrete types, so a new alternative in `HistoryBlockData` needs a
// branch here before the code compiles.
void append_block_data_json(std::string& out, const HistoryBlockData& data) {
    bool first = true;
    out.push_back('{');
    history_key(out, first, "kind");
    std::visit(
        core::Overloaded{
            [&](const HistoryStintSummary& summary) {
                out += "\"stintSummary\"";
                history_key(out, first, "inventoryComplete");
                out += summary.inventory_complete ? "true" : "false";
                history_key(out, first, "totalSessionLaps");
                history_count(out, summary.total_session_laps);
                history_key(out, first, "selectedResources");
                history_count(out, summary.selected_resources);
                history_key(out, first, "stints");
                history_array(out, summary.stints, [&](const HistoryStint& stint) { append_stint_json(out, stint); });
                history_key(out, first, "unknownMembershipLaps");
                history_count(out, summary.unknown_membership_laps);
            },
            [&](const HistoryCornerTable& table) {
                out += "\"cornerTable\"";
                history_key(out, first, "rows");
                history_array(out, table.rows, [&](const HistoryCornerRow& row) {
                    out += "{\"referenceIndex\":";
                    history_count(out, row.reference_index);
                    out += ",\"lapId\":";
                    history_uuid(out, row.lap_id);
                    // The corner's own object continues this one.
                    out.push_back(',');
                    // The corner writer emits a whole object with its own opening brace. Erasing
                    // that one character turns `"lapId":"x",{"k":1}` into `"lapId":"x","k":1}`, so
                    // the corner's members join the row and its closing brace ends the row, which
                    // is why none is added here. This relies on the writer starting with the brace
                    // and writing at least one member, as the comma is already in place.
                    const std::size_t brace = out.size();
                    telemetry::append_historical_corner_json(out, row.corner);
                    out.erase(brace, 1);
                });
                history_key(out, first, "correspondence");
                core::append_json_string(out, table.correspondence);
                history_key(out, first, "missingCornerLaps");
                history_count(out, table.missing_corner_laps);
                history_key(out, first, "rowsTruncated");
                out += table.rows_truncated ? "true" : "false";
            },
            [&](const HistoryTrace& trace) {
                out += "\"trace\"";
                history_key(out, first, "segment");
                // For a trace from `build_history_trace` this is the window that was asked for,
                // not the span its samples cover.
                out += "{\"startFraction\":";
                core::append_f64(out, trace.start_fraction);
                out += ",\"endFraction\":";
                core::append_f64(out, trace.end_fraction);
                out.push_back('}');
                history_key(out, first, "sampleCount");
                history_count(out, trace.sample_count);
                history_key(out, first, "displayedSamples");
                history_count(out, trace.displayed_samples);
                history_key(out, first, "observedIntervals");
                history_count(out, trace.observed_intervals);
                history_key(out, first, "observedWindowSeconds");
                history_optional_f64(out, trace.observed_window_seconds);
                history_key(out, first, "trace");
                history_array(out, trace.trace, [&](const HistoryTracePoint& point) {
                    out += "{\"lapFraction\":";
                    core::append_f64(out, point.lap_fraction);
                    out += ",\"observedOffsetSeconds\":";
                    core::append_f64(out, point.observed_offset_seconds);
                    out += ",\"speedKmh\":";
                    core::append_f64(out, point.speed_kmh);
                    out += ",\"brakeRatio\":";
                    core::append_f64(out, point.brake_ratio);
                    out += ",\"throttleRatio\":";
                    core::append_f64(out, point.throttle_ratio);
                    out += ",\"storedFlags\":";
                    // `std::to_string` widens the 8-bit value to an integer; appending the byte
                    // itself would add a raw character instead of digits.
                    out += point.stored_flags ? std::to_string(*point.stored_flags) : "null";
                    out.push_back('}');
                });
            },
            [&](const HistoryComparison& comparison) {
                out += "\"comparison\"";
                history_key(out, first, "comparability");
                core::append_json_string(out, history_comparability_text(comparison.comparability));
                history_key(out, first, "uniqueContentObservations");
                history_count(out, comparison.unique_content_observations);
                // A missing delta stays null, as 0 would read as two equal durations.
                history_key(out, first, "durationDeltaSeconds");
                history_optional_f64(out, comparison.duration_delta_seconds);
            },
            [&](const HistoryPopulation& population) {
                out += "\"population\"";
                const std::pair<std::string_view, std::uint64_t> counts[] = {
                    {"requestedResources", population.requested_resources},
                    {"uniqueContentObservations", population.unique_content_observations},
                    {"duplicateResources", population.duplicate_resources},
                    {"normalizedContentObservations", population.normalized_content_observations},
                    {"officiallyEligibleObservations", population.officially_eligible_observations},
                    {"unknownEligibilityObservations", population.unknown_eligibility_observations},
                };
                for (const auto& [name, value] : counts) {
                    history_key(out, first, name);
                    history_count(out, value);
                }
                history_key(out, first, "durationStddevSeconds");
                history_optional_f64(out, population.duration_stddev_seconds);
            },
        },
        data);
    out.push_back('}');
}

// The identity check and the copy loop of `build_history_samples` both test the budget through
// this call.
std::expected<void, LocalReadFailure> budget_in_time(const ReadBudget& budget) {
    return telemetry::check_read_budget(budget);
}

// Even without points a trace tells the requested window and the lap's sample count. The other
// fields stay at their defaults: 0 displayed samples, 0 intervals and no duration, which is
// written as null. The full trace starts from this value too.
HistoryTrace empty_trace(const HistoryTraceWindow& window, std::size_t sample_count) {
    HistoryTrace trace;
    trace.start_fraction = window.start_fraction;
    trace.end_fraction = window.end_fraction;
    trace.sample_count = sample_count;
    return trace;
}

// A stored speed of 50 becomes 180 km/h.
constexpr double kKmhPerMetrePerSecond = 3.6;
// Distance, brake and throttle are stored in parts of 10,000, so 2,500 reads as 0.25 and 10,000 as
// 1.0.
constexpr double kFractionScale = 10'000.0;
// Spares dense recordings: with typical steps of 10 ms, a pause of 200 ms is twenty times as long
// but still under a second, so it doesn't count.
constexpr std::uint32_t kDiscontinuityMinStepMs = 1000;
// Spares sparse recordings: with typical steps of 500 ms, a gap of 2,000 ms is over a second but
// below the 5,000 ms needed here.
constexpr std::uint32_t kDiscontinuityFactor = 10;

// Whether the largest time step between kept samples stands out from the
// typical one: at least a second and ten times the step below the middle.
bool has_time_discontinuity(std::span<const RawSample* const> kept) {
    // Two steps are the least that can be compared. The test also keeps the unsigned `kept.size()
    // - 1` and `steps.size() - 2` below from wrapping around.
    if (kept.size() < 3) return false;
    std::vector<std::uint32_t> steps;
    steps.reserve(kept.size() - 1);
    // The unsigned subtraction needs rising timestamps. `build_history_trace` provides them, as it
    // skips equal times and stops at a time that goes back.
    for (std::size_t i = 1; i < kept.size(); ++i) steps.push_back(kept[i]->ts - kept[i - 1]->ts);
    std::ranges::sort(steps);
    // Picks the step just below the middle, so that of two steps the smaller one is typical and a
    // gap isn't measured against itself. Steps of 16, 1200, 17 and 16 ms sort to 16, 16, 17, 1200;
    // index (4 - 2) / 2 = 1 gives 16, and 1200 exceeds both 1000 and 160.
    const std::uint64_t typical = std::max<std::uint32_t>(steps[(steps.size() - 2) / 2], 1);
    const std::uint32_t largest = steps.back();
    // `typical` is 64 bits wide, so the product can't overflow even for a step near the 32-bit
    // maximum.
    return largest >= kDiscontinuityMinStepMs && largest >= kDiscontinuityFactor * typical;
}

}  // namespace

// There is no default case, so a compiler can warn about an enumerator without a text. The return
// after the switch serves values outside the enumeration and matches the default state of a new
// `HistoryBlock`.
std::string_view history_block_state_text(HistoryBlockState state) {
    switch (state) {
        case HistoryBlockState::partial: return "partial";
        case HistoryBlockState::unavailable: return "unavailable";
        case HistoryBlockState::incompatible: return "incompatible";
        case HistoryBlockState::empty: return "empty";
    }
    return "unavailable";
}

// These texts go into the JSON, so changing one changes the output format. The fallback matches
// the default reason of a new block.
std::string_view history_block_reason_text(HistoryBlockReason reason) {
    switch (reason) {
        case HistoryBlockReason::observed_samples_only: return "observedSamplesOnly";
        case HistoryBlockReason::version_uncertain: return "versionUncertain";
        case HistoryBlockReason::insufficient_observations: return "insufficientObservations";
        case HistoryBlockReason::compatibility_unverified: return "compatibilityUnverified";
        case HistoryBlockReason::sim_mismatch: return "simMismatch";
        case HistoryBlockReason::distance_regressed: return "distanceRegressed";
        case HistoryBlockReason::duplicate_time: return "duplicateTime";
        case HistoryBlockReason::time_discontinuity: return "timeDiscontinuity";
        case HistoryBlockReason::distance_not_observed: return "distanceNotObserved";
        case HistoryBlockReason::eligibility_unknown: return "eligibilityUnknown";
        case HistoryBlockReason::invalid_channel_value: return "invalidChannelValue";
        case HistoryBlockReason::native_companion_observations: return "nativeCompanionObservations";
        case HistoryBlockReason::companion_unavailable: return "companionUnavailable";
    }
    return "insufficientObservations";
}

// The fallback is a limitation that `build_history_observations` puts on its blocks in any case.
std::string_view history_limitation_text(HistoryLimitation limitation) {
    switch (limitation) {
        case HistoryLimitation::identity_unknown: return "identityUnknown";
        case HistoryLimitation::native_continuity_unknown: return "nativeContinuityUnknown";
        case HistoryLimitation::whole_lap_coverage_unknown: return "wholeLapCoverageUnknown";
        case HistoryLimitation::official_validity_unknown: return "officialValidityUnknown";
        case HistoryLimitation::first_observed_clock: return "firstObservedClock";
        case HistoryLimitation::owner_unknown: return "ownerUnknown";
        case HistoryLimitation::version_uncertain: return "versionUncertain";
        case HistoryLimitation::inventory_incomplete: return "inventoryIncomplete";
        case HistoryLimitation::pit_boundary_unknown: return "pitBoundaryUnknown";
    }
    return "identityUnknown";
}

// The fallback claims neither equivalence nor incompatibility for a value outside the enumeration.
std::string_view history_comparability_text(HistoryComparability comparability) {
    switch (comparability) {
        case HistoryComparability::byte_equivalent: return "byteEquivalent";
        case HistoryComparability::unverified: return "unverified";
        case HistoryComparability::incompatible: return "incompatible";
    }
    return "unverified";
}

// The scope is written as it stands, without a validity test; that belongs to
// `check_read_identity`.
void append_owner_scope_json(std::string& out, const core::OwnerScope& scope) {
    out += "{\"ownerId\":";
    if (scope.owner_id) {
        history_uuid(out, *scope.owner_id);
    } else {
        out += "null";
    }
    out += ",\"environment\":";
    core::append_json_string(out, scope.environment);
    out += ",\"workspaceId\":";
    history_uuid(out, scope.workspace_id);
    out += ",\"accountEpoch\":";
    history_count(out, scope.account_epoch);
    out.push_back('}');
}

// The unknown form leaves out `ownerId` altogether, unlike the scope object, which writes null
// there. Readers have to go by `status`.
void serialize_owner_entry(std::string& out, const LapOwner& owner) {
    if (owner.verified_id) {
        out += "{\"status\":\"verified\",\"ownerId\":";
        history_uuid(out, *owner.verified_id);
        out.push_back('}');
    } else {
        out += "{\"status\":\"legacyUnknown\"}";
    }
}

// A missing simulator gives a text rather than null, so the field is a string in both cases.
void serialize_sim_field(std::string& out, const std::optional<core::SimulatorKind>& sim) {
    core::append_json_string(out, sim ? core::simulator_kind_text(*sim) : std::string_view("unknown"));
}

// The callers reduce their evidence value to this flag by comparing it with the implicit one, so a
// further enumerator would be written as explicit v2 unless this changes.
void write_version_evidence(std::string& out, bool implicit_version) {
    core::append_json_string(out, telemetry::version_evidence_text(
                                      implicit_version ? telemetry::VersionEvidence::implicit_v2_default_uncertain
                                                       : telemetry::VersionEvidence::explicit_v2));
}

// Missing revision, companion digest and units contract show up as null, while simulator and owner
// have their own forms for unknown. The keys are therefore the same for every reference.
void append_history_ref_json(std::string& out, const HistoryRef& ref) {
    bool first = true;
    out.push_back('{');
    history_key(out, first, "kind");
    core::append_json_string(out, ref.kind);
    history_key(out, first, "scope");
    append_owner_scope_json(out, ref.scope);
    history_key(out, first, "source");
    out += ref.source == LapSource::cloud ? "\"cloud\"" : "\"local\"";
    history_key(out, first, "sessionId");
    history_uuid(out, ref.session_id);
    history_key(out, first, "lapId");
    history_uuid(out, ref.lap_id);
    history_key(out, first, "sim");
    serialize_sim_field(out, ref.sim);
    history_key(out, first, "owner");
    serialize_owner_entry(out, ref.owner);
    history_key(out, first, "metadataRevision");
    history_optional_text(out, ref.metadata_revision);
    history_key(out, first, "compressedSha256");
    core::append_json_string(out, ref.compressed_sha256);
    history_key(out, first, "decodedSha256");
    core::append_json_string(out, ref.decoded_sha256);
    history_key(out, first, "companionDigest");
    history_optional_text(out, ref.companion_digest);
    history_key(out, first, "versionEvidence");
    write_version_evidence(out, ref.version_evidence == telemetry::VersionEvidence::implicit_v2_default_uncertain);
    history_key(out, first, "unitsContract");
    // A null here goes with the `version_uncertain` limitation that `build_history_observations`
    // adds for such a reference.
    history_optional_text(out, ref.units_contract);
    out.push_back('}');
}

void write_history_block(std::string& out, const HistoryBlock& block) {
    bool first = true;
    out.push_back('{');
    history_key(out, first, "schemaVersion");
    history_count(out, block.schema_version);
    history_key(out, first, "blockType");
    core::append_json_string(out, block.block_type);
    history_key(out, first, "state");
    core::append_json_string(out, history_block_state_text(block.state));
    history_key(out, first, "reason");
    core::append_json_string(out, history_block_reason_text(block.reason));
    history_key(out, first, "refs");
    // Corner rows point into this array by `referenceIndex`, so the references must be written in
    // the vector's order, with none left out.
    history_array(out, block.refs, [&](const HistoryRef& ref) { append_history_ref_json(out, ref); });
    history_key(out, first, "algorithm");
    core::append_json_string(out, block.algorithm);
    history_key(out, first, "policy");
    core::append_json_string(out, block.policy);
    history_key(out, first, "limitations");
    history_array(out, block.limitations,
                  [&](HistoryLimitation limitation) { core::append_json_string(out, history_limitation_text(limitation)); });
    history_key(out, first, "data");
    append_block_data_json(out, block.data);
    out.push_back('}');
}

// A missing document still gets its key, so the reply has the same shape either way. `inner`
// serves the nested object, while `first` goes on to the caller's next key.
void write_history_samples(std::string& out, bool& first, const std::optional<HistorySamples>& samples) {
    history_key(out, first, "samples");
    if (!samples) {
        out += "null";
        return;
    }
    bool inner = true;
    out.push_back('{');
    history_key(out, inner, "schemaVersion");
    history_count(out, samples->schema_version);
    history_key(out, inner, "encoding");
    core::append_json_string(out, samples->encoding);
    history_key(out, inner, "decodedJson");
    // The text is JSON itself but is escaped into a string, so a reader gets back its exact
    // characters, spacing and key order included. Appended raw, it would become part of the
    // reply's structure.
    core::append_json_string(out, samples->decoded_json);
    history_key(out, inner, "compressedSha256");
    core::append_json_string(out, samples->compressed_sha256);
    history_key(out, inner, "decodedSha256");
    core::append_json_string(out, samples->decoded_sha256);
    history_key(out, inner, "versionEvidence");
    write_version_evidence(out,
                           samples->version_evidence == telemetry::VersionEvidence::implicit_v2_default_uncertain);
    history_key(out, inner, "sampleCount");
    history_count(out, samples->sample_count);
    history_key(out, inner, "compressedBytes");
    history_count(out, samples->compressed_bytes);
    history_key(out, inner, "decodedBytes");
    history_count(out, samples->decoded_bytes);
    out.push_back('}');
}

// Follows the scheme of `write_history_samples`. An absent owner is a plain null here, without the
// status object that a reference has.
void write_history_viewer(std::string& out, bool& first, const std::optional<HistoryViewer>& viewer) {
    history_key(out, first, "viewer");
    if (!viewer) {
        out += "null";
        return;
    }
    bool inner = true;
    out.push_back('{');
    history_key(out, inner, "schemaVersion");
    history_count(out, viewer->schema_version);
    history_key(out, inner, "contract");
    core::append_json_string(out, viewer->contract);
    history_key(out, inner, "ownerId");
    if (viewer->owner_id) {
        history_uuid(out, *viewer->owner_id);
    } else {
        out += "null";
    }
    history_key(out, inner, "sessionId");
    history_uuid(out, viewer->session_id);
    history_key(out, inner, "lapId");
    history_uuid(out, viewer->lap_id);
    history_key(out, inner, "sim");
    serialize_sim_field(out, viewer->sim);
    history_key(out, inner, "metadataSha256");
    core::append_json_string(out, viewer->metadata_sha256);
    history_key(out, inner, "metadataJson");
    core::append_json_string(out, viewer->metadata_json);
    out.push_back('}');
}

// With the budget tested first, a cancelled or late read reports that even if the scope differs as
// well. Equality alone is not enough: two identical but invalid scopes also give `scope_changed`.
std::expected<void, LocalReadFailure> check_read_identity(const ReadBudget& lap_budget,
                                                          const core::OwnerScope& lap_scope,
                                                          const core::OwnerScope& read_scope) {
    ZV_TRY(budget_in_time(lap_budget));
    if (lap_scope != read_scope || !core::is_valid_owner_scope(read_scope)) {
        return std::unexpected(LocalReadFailure::scope_changed);
    }
    return {};
}

// Fills in the frame that the blocks share. It doesn't test whether state, reason and data fit
// together; the caller must pass a matching set.
HistoryBlock build_history_observations(std::string_view block_type, std::vector<HistoryRef> refs,
                                        HistoryBlockState state, HistoryBlockReason reason, HistoryBlockData data) {
    HistoryBlock block;
    block.schema_version = 1;
    block.block_type = std::string(block_type);
    block.algorithm = std::string(kHistoryObservationsAlgorithm);
    block.policy = std::string(kHistoryByteEquivalencePolicy);
    block.state = state;
    block.reason = reason;
    block.data = std::move(data);
    block.limitations = {HistoryLimitation::identity_unknown, HistoryLimitation::native_continuity_unknown,
                         HistoryLimitation::whole_lap_coverage_unknown, HistoryLimitation::official_validity_unknown,
                         HistoryLimitation::first_observed_clock};
    // Both scans must run before `refs` is moved into the block, since they would find nothing in
    // the emptied vector. Each adds its limitation once, however many references lack the value,
    // and a block without references gets neither.
    if (std::ranges::any_of(refs, [](const HistoryRef& ref) { return !ref.owner.verified_id; })) {
        block.limitations.push_back(HistoryLimitation::owner_unknown);
    }
    if (std::ranges::any_of(refs, [](const HistoryRef& ref) { return !ref.units_contract; })) {
        block.limitations.push_back(HistoryLimitation::version_uncertain);
    }
    block.refs = std::move(refs);
    return block;
}

// The lower bound on `limit` also protects `build_history_trace`, which divides by the number of
// points less one. A window without width, such as 0.5 to 0.5, is turned down.
bool is_valid_trace_window(const HistoryTraceWindow& window) {
    return std::isfinite(window.start_fraction) && std::isfinite(window.end_fraction) && window.start_fraction >= 0.0 &&
           window.start_fraction < window.end_fraction && window.end_fraction <= 1.0 &&
           window.limit >= kMinHistoryTracePoints && window.limit <= kMaxHistoryTracePoints;
}

// Walks the lap once to collect pointers to the usable samples, settles whether they make a trace,
// and only then converts the chosen ones. Errors are kept for a failed identity check and an
// invalid window; samples that make no trace give a regular block that says why.
std::expected<HistoryBlock, LocalReadFailure> build_history_trace(const HistoryRef& ref,
                                                                  std::span<const RawSample> samples,
                                                                  const HistoryTraceWindow& window,
                                                                  const ReadBudget& budget,
                                                                  const core::OwnerScope& read_scope) {
    ZV_TRY(check_read_identity(budget, ref.scope, read_scope));
    if (!is_valid_trace_window(window)) return std::unexpected(LocalReadFailure::invalid_data);

    auto block_of = [&](HistoryBlockState state, HistoryBlockReason reason, HistoryTrace trace) {
        return build_history_observations(kCornerTraceBlockType, {ref}, state, reason, std::move(trace));
    };
    auto unavailable = [&](HistoryBlockReason reason) {
        return block_of(HistoryBlockState::unavailable, reason, empty_trace(window, samples.size()));
    };
    // The samples are not looked at in this case, and the block names the uncertain version twice:
    // as its reason and among its limitations.
    if (!ref.units_contract) return unavailable(HistoryBlockReason::version_uncertain);

    // The pointers refer into `samples` and are used only during this call.
    std::vector<const RawSample*> kept;
    std::optional<HistoryBlockReason> broken;
    for (const RawSample& sample : samples) {
        // Repeated inside the loop so that a cancelled read or a passed deadline also stops a long
        // walk that has already begun.
        ZV_TRY(check_read_identity(budget, ref.scope, read_scope));
        const double fraction = sample.d / kFractionScale;
        // Samples outside the window are dropped before the checks, so irregular data elsewhere in
        // the lap doesn't affect this trace. With a window of 0.25 to 0.5, distances of 2,500 and
        // 5,000 are both kept.
        if (fraction < window.start_fraction || fraction > window.end_fraction) continue;
        // Of samples with the same time, the first one stays. This comes before the other tests,
        // so a repeat with an unusable speed or a smaller distance is passed over instead of
        // ending the trace.
        if (!kept.empty() && sample.ts == kept.back()->ts) continue;
        // Tests the converted speed, so a value that overflows in the multiplication counts as
        // well. The order of the three tests decides the reason when a sample breaks more than
        // one.
        if (!std::isfinite(sample.s * kKmhPerMetrePerSecond)) {
            broken = HistoryBlockReason::invalid_channel_value;
        } else if (!kept.empty() && sample.d < kept.back()->d) {
            broken = HistoryBlockReason::distance_regressed;
        } else if (!kept.empty() && sample.ts < kept.back()->ts) {
            // Equal times were skipped above, so this reason stands for a time below that of the
            // sample kept before.
            broken = HistoryBlockReason::duplicate_time;
        }
        if (broken) break;
        // From here on `kept` has strictly rising times and distances that don't fall; the step
        // test and the differences below depend on that.
        kept.push_back(&sample);
    }
    // Steps are judged over all kept samples, before thinning; between thinned points they would
    // grow as the limit shrinks.
    if (!broken && has_time_discontinuity(kept)) broken = HistoryBlockReason::time_discontinuity;
    if (broken) return unavailable(*broken);
    // An interval needs two samples. A lap with no samples at all is `empty`, while one that has
    // samples but fewer than two usable ones in the window is `unavailable`; the reason is the
    // same.
    if (kept.size() < 2) {
        if (samples.empty()) {
            return block_of(HistoryBlockState::empty, HistoryBlockReason::distance_not_observed,
                            empty_trace(window, 0));
        }
        return unavailable(HistoryBlockReason::distance_not_observed);
    }

    HistoryTrace trace = empty_trace(window, samples.size());
    // There are no more points than kept samples, so no sample is shown twice. Limit and kept
    // count are both at least 2 here, which keeps `points - 1` above zero.
    const std::size_t points = static_cast<std::size_t>(std::min<std::uint64_t>(window.limit, kept.size()));
    // Offsets count from the lap's first sample, even if that lies outside the window: a window
    // entered 30 seconds into the lap starts at 30.0 and not at 0.
    const std::uint32_t first_ts = samples.front().ts;
    trace.trace.reserve(points);
    for (std::size_t j = 0; j < points; ++j) {
        // Integer division spreads the picks and hits both ends exactly. With 10 kept samples and
        // 4 points, j * 9 / 3 gives 0, 3, 6 and 9; with 6 kept samples, j * 5 / 3 gives 0, 1, 3
        // and 5.
        const RawSample& sample = *kept[j * (kept.size() - 1) / (points - 1)];
        // Times outside the window are not checked, so a kept sample can be earlier than the lap's
        // first one. Its offset is then 0, as the unsigned difference would wrap around to a huge
        // value.
        trace.trace.push_back(HistoryTracePoint{
            .lap_fraction = sample.d / kFractionScale,
            .observed_offset_seconds = sample.ts >= first_ts ? (sample.ts - first_ts) / 1000.0 : 0.0,
            .speed_kmh = sample.s * kKmhPerMetrePerSecond,
            .brake_ratio = sample.b / kFractionScale,
            .throttle_ratio = sample.th / kFractionScale,
            .stored_flags = sample.fl,
        });
    }
    // Only this count follows the thinning. Intervals and duration describe all kept samples: 300
    // of them at a limit of 100 give 100 displayed samples and 299 intervals.
    trace.displayed_samples = points;
    trace.observed_intervals = kept.size() - 1;
    trace.observed_window_seconds = (kept.back()->ts - kept.front()->ts) / 1000.0;
    return block_of(HistoryBlockState::partial, HistoryBlockReason::observed_samples_only, std::move(trace));
}

// The digests and the version evidence are taken over from `decoded` and not computed again from
// the copied text.
std::expected<HistorySamples, LocalReadFailure> build_history_samples(const HistoryRef& ref,
                                                                      const DecodedLapBlob& decoded,
                                                                      std::uint64_t compressed_bytes,
                                                                      const ReadBudget& budget,
                                                                      const core::OwnerScope& read_scope) {
    ZV_TRY(check_read_identity(budget, ref.scope, read_scope));
    // A lap exactly at a limit still passes. The sizes are tested before the reserve below, so an
    // oversized document takes up no further memory.
    if (decoded.decoded_json.size() > kSampleLimits.max_decoded_bytes ||
        decoded.samples.size() > kSampleLimits.max_samples || compressed_bytes > kSampleLimits.max_compressed_bytes) {
        return std::unexpected(LocalReadFailure::too_large);
    }
    HistorySamples samples;
    samples.decoded_json.reserve(decoded.decoded_json.size());
    const std::string_view text = decoded.decoded_json;
    // Copying in steps lets the budget stop a large document midway; the partial copy is then
    // discarded with `samples`. `substr` cuts the last piece to what is left, so the size needn't
    // be a multiple of the step.
    for (std::size_t offset = 0; offset < text.size(); offset += telemetry::kReadBudgetStepBytes) {
        ZV_TRY(budget_in_time(budget));
        samples.decoded_json.append(text.substr(offset, telemetry::kReadBudgetStepBytes));
    }
    // Checked on the whole text, because a step can cut a multi-byte character in two and its
    // halves would not be valid on their own.
    if (!core::is_valid_utf8(samples.decoded_json)) return std::unexpected(LocalReadFailure::invalid_data);
    samples.compressed_sha256 = decoded.compressed_sha256;
    samples.decoded_sha256 = decoded.decoded_sha256;
    samples.version_evidence = decoded.version_evidence;
    samples.sample_count = decoded.samples.size();
    // The compressed size is the caller's figure; the other two counts are measured on `decoded`.
    samples.compressed_bytes = compressed_bytes;
    samples.decoded_bytes = decoded.decoded_json.size();
    return samples;
}

}  // namespace zv::history
