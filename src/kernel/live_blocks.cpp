/*
 * Computes live analysis blocks (lap comparison, corner trace, population statistics) from
 * retained windows and renders them as JSON. compute_live_blocks filters the windows by epoch,
 * turns them into views with snapshot_retained_window, and runs one BlockRequest through
 * evaluate_block per kind. evaluate_block either refuses a kind as unsupported or passes it to the
 * population or the comparison evaluator. Both evaluators check that windows share a source
 * context, record their inputs by digest and then set state, reason and data. A failed check
 * leaves through failed_block, so a refusal is an ordinary block and not an error. Nothing is kept
 * between calls; block_json is a separate step on a finished block.
 */
#include "kernel/live_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hash.hpp"
#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

constexpr std::string_view kBlockCompatibilityPolicy = "sameVerifiedSourceContext";

// Running best, mean and sum of squared deviations (Welford).
struct BlockDurationStats {
    std::uint64_t count = 0;
    // Starts at infinity so the first value wins the comparison in add. With no values it stays
    // infinite, which is why evaluate_population reads it only once its threshold of at least one
    // is met.
    double best = std::numeric_limits<double>::infinity();
    double mean = 0.0;
    // The plain sum, not a variance: the reader divides it by count - 1.
    double squares = 0.0;

    void add(double value) {
        ++count;
        // The update needs the mean from before and after this value. For 90, 92, 94 the mean goes
        // 90, 91, 92 and squares goes 0, then 0 + (92 - 91) * (92 - 90) = 2, then 2 + (94 - 92) *
        // (94 - 91) = 8. The sample deviation is then sqrt(8 / 2) = 2.
        const double old_mean = mean;
        mean += (value - mean) / static_cast<double>(count);
        squares += (value - mean) * (value - old_mean);
        best = std::min(best, value);
    }
};

// Keeps an infinite or NaN result out of the block: it becomes an unavailable value with its own
// reason, while the block around it keeps its state.
MeasuredValue derived_seconds(double value) {
    if (!std::isfinite(value)) return MeasuredValue::unavailable(EvalReason::non_finite, Unit::seconds);
    return MeasuredValue::derived(value, Unit::seconds);
}

MeasuredValue missing_seconds() { return MeasuredValue::unavailable(EvalReason::insufficient_observations, Unit::seconds); }

// Decides whether a lap counts towards best, mean and deviation; a lap refused here still counts
// in the population. With observed_complete a lap of unknown official validity is accepted too,
// but one officially invalid is refused in either mode.
bool block_window_eligible(const RetainedWindow& window, bool observed_complete) {
    if (window.completeness.state != Completeness::complete || !window.completeness.limitations.empty()) return false;
    if (window.official_validity == live::Validity::invalid) return false;
    if (!observed_complete && window.official_validity != live::Validity::valid) return false;
    // A lap without a pit observation is refused as well, since nothing then shows that it stayed
    // out of the pits.
    if (!window.pit.observed || window.pit.visited) return false;
    const MeasuredValue& duration = window.lap_duration;
    // Finite and above zero, so that neither a NaN nor a zero duration can become the best lap or
    // spoil the running mean.
    return duration.available() && std::isfinite(duration.value) && duration.value > 0.0;
}

// Adds the limitations of one check to the block as a union, in the order they were first met, so
// repeated checks do not list the same flag twice.
void merge_limitations(Block& block, const ContextCheck& check) {
    for (const CompatibilityLimitation flag : check.limitations) {
        if (std::find(block.compatibility_limitations.begin(), block.compatibility_limitations.end(), flag) ==
            block.compatibility_limitations.end()) {
            block.compatibility_limitations.push_back(flag);
        }
    }
    // Overwritten, not merged: after several checks the block shows the comparability of the last
    // one merged.
    block.comparability = check.comparability;
}

// Records a window as input once, with its digest as identity. The digest list and the evidence
// list grow together, so an index means the same window in both; append to them only here.
void take_input(Block& block, const RetainedWindowView& view) {
    if (std::find(block.input_digests.begin(), block.input_digests.end(), view.digest) != block.input_digests.end()) {
        return;
    }
    block.input_digests.push_back(view.digest);
    block.evidence.push_back(view);
}

// Ends the evaluation: the mapped state and reason of a failed check.
Block failed_block(Block block, EvalReason reason) {
    const BlockVerdict verdict = map_evaluation_reason(reason);
    block.state = verdict.state;
    block.reason = verdict.reason;
    // Only the data is dropped. Digests, evidence and limitations gathered before the failure stay
    // in the block and show what was looked at.
    block.data = std::monostate{};
    return block;
}

// Summarises the views for the consistency and stint summary kinds. The first view is the context
// reference for all others, and one view that fails the check fails the whole block, even if its
// lap would not have been eligible.
Block evaluate_population(Block block, const BlockRequest& request) {
    // Must come before front() is read, which needs a non-empty list. The block is handed back
    // with the state it came in with.
    if (request.views.empty() || request.views.size() > kMaxBlockViews) return block;
    const RetainedWindow& first = *request.views.front().window;
    PopulationData data;
    data.observed_complete = request.observed_complete;
    BlockDurationStats stats;
    for (const RetainedWindowView& view : request.views) {
        // Looked up before take_input adds the digest; afterwards every view would look like a
        // duplicate.
        const bool seen = std::find(block.input_digests.begin(), block.input_digests.end(), view.digest) !=
                          block.input_digests.end();
        if (!seen) take_input(block, view);
        const auto check = window_context_check(first, *view.window, true);
        if (!check) return failed_block(std::move(block), check.error());
        // A repeated digest has still passed through the context check above, but it must not
        // count twice in the population or the statistics.
        if (seen) continue;
        merge_limitations(block, *check);
        ++data.population_count;
        const RetainedWindow& window = *view.window;
        // Counts every distinct lap of unknown validity, eligible or not; the reason chosen below
        // depends on it.
        if (window.official_validity == live::Validity::unknown) ++data.official_unknown;
        if (block_window_eligible(window, request.observed_complete)) stats.add(window.lap_duration.value);
    }
    data.eligible_observations = stats.count;
    // Consistency is about spread and needs three laps; a stint summary already has a best and a
    // mean with one.
    const std::uint64_t threshold = request.kind == kBlockConsistency ? 3 : 1;
    if (stats.count < threshold) {
        block.state = BlockState::empty;
        // Unknown validity is blamed only when it could have cost laps. Two valid laps and one
        // unknown give consistency a count of 2, below 3, and the reason
        // official_validity_unknown; with observed_complete unknown laps are not refused for it,
        // so the reason is insufficient_observations.
        block.reason = !request.observed_complete && data.official_unknown > 0 ? BlockReason::official_validity_unknown
                                                                               : BlockReason::insufficient_observations;
        data.best_seconds = missing_seconds();
        data.mean_seconds = missing_seconds();
        data.standard_deviation_seconds = missing_seconds();
    } else {
        block.state = BlockState::partial;
        block.reason =
            request.kind == kBlockConsistency ? BlockReason::observational_context : BlockReason::stint_boundary_unknown;
        data.best_seconds = derived_seconds(stats.best);
        data.mean_seconds = derived_seconds(stats.mean);
        // Sample deviation, dividing by count - 1. A stint summary of one or two laps gets here
        // with best and mean but reports the deviation as missing.
        data.standard_deviation_seconds =
            stats.count >= 3 ? derived_seconds(std::sqrt(stats.squares / static_cast<double>(stats.count - 1)))
                             : missing_seconds();
    }
    block.data = data;
    return block;
}

// Chooses only the reason of a corner trace; the trace is delivered as partial with or without
// full coverage.
bool holds_full_coverage(const RetainedWindow& window) {
    return window.completeness.state == Completeness::complete && window.completeness.limitations.empty();
}

// Evaluates the latest window, with the previous one as reference if there is one. A corner trace
// can do without the reference, a lap comparison cannot. Where an early return gives back the
// block unchanged, it keeps its incoming state along with the inputs and limitations recorded so
// far.
Block evaluate_comparison(Block block, const BlockRequest& request) {
    if (!request.latest) return block;
    const RetainedWindowView& latest = *request.latest;
    // Checked against itself first, so its own context is tested even when there is no previous
    // window to compare with.
    const auto itself = window_context_check(*latest.window, *latest.window, true);
    if (!itself) return failed_block(std::move(block), itself.error());
    merge_limitations(block, *itself);
    if (request.previous) {
        const auto against = window_context_check(*latest.window, *request.previous->window, true);
        if (!against) return failed_block(std::move(block), against.error());
        merge_limitations(block, *against);
    }
    // Taken only after both context checks passed, so a context failure leaves the block without
    // inputs. A sample failure further down keeps them.
    take_input(block, latest);
    if (request.previous) take_input(block, *request.previous);

    if (request.kind == kBlockCornerTrace) {
        if (!request.segment) return block;
        const LapSegment segment = *request.segment;
        auto target = segment_samples(*latest.window, segment.from, segment.to);
        if (!target) return failed_block(std::move(block), target.error());
        TraceData data{segment, std::move(*target), std::nullopt};
        // Full only if each window used is full: one limitation on the reference is enough to turn
        // the reason into insufficient_coverage.
        bool full = holds_full_coverage(*latest.window);
        if (request.previous) {
            auto reference = segment_samples(*request.previous->window, segment.from, segment.to);
            if (!reference) return failed_block(std::move(block), reference.error());
            data.reference = std::move(*reference);
            full = full && holds_full_coverage(*request.previous->window);
        }
        block.state = BlockState::partial;
        block.reason = full ? BlockReason::observational_context : BlockReason::insufficient_coverage;
        block.data = std::move(data);
        return block;
    }
    if (request.kind != kBlockLapCompare) return block;
    // Comes after the latest window was recorded, so a block with no reference still carries that
    // lap as evidence.
    if (!request.previous) {
        block.state = BlockState::empty;
        block.reason = BlockReason::reference_missing;
        return block;
    }
    const MeasuredValue& target = latest.window->lap_duration;
    const MeasuredValue& reference = request.previous->window->lap_duration;
    if (!target.available() || !reference.available()) return block;
    // Target minus reference, so negative means the latest lap was faster: 90.5 against 91.0 gives
    // -0.5.
    const double difference = target.value - reference.value;
    if (!std::isfinite(difference)) return block;
    ComparisonData data{target, reference, MeasuredValue::derived(difference, Unit::seconds), std::nullopt};
    if (request.segment) {
        // Stored as returned, without a check here, so the outcome for the segment does not change
        // the state of the whole-lap comparison.
        data.segment_delta_seconds = segment_delta(*latest.window, *request.previous->window, request.segment->from,
                                                   request.segment->to, true);
    }
    block.state = BlockState::partial;
    block.reason = BlockReason::observational_context;
    block.data = std::move(data);
    return block;
}

// Describes one input window so that a reader of the block can trace its numbers back to the
// source, the session and the acquisition times.
core::Json block_input_json(const RetainedWindowView& view) {
    const RetainedWindow& window = *view.window;
    const WindowHeader& header = window.header;
    // Native ticks are written only when continuity is known; otherwise both are null, even if the
    // header holds values.
    const bool ticks = header.continuity_known();
    // The coherence byte is capped at 2 before it is cast to the guard state, so a stored 7 is
    // written like a 2.
    return core::Json{
        {"reference", evidence_ref_json(view.reference)},
        {"inputDigest", view.digest},
        {"source", simulator_text(header.epoch.simulator)},
        {"generation", header.epoch.generation},
        {"contextRevision", header.epoch.context_revision},
        {"sourceSession", live::serialize_session_key(header.session_key)},
        {"connection", header.source_instance},
        {"observationScopeEpoch", header.observation_scope_epoch},
        {"timing", timing_record_json(window.timing)},
        {"firstAcquiredMicros", header.first_acquisition_us},
        {"lastAcquiredMicros", header.last_acquisition_us},
        {"firstNativeTick", ticks ? core::optional_json(header.first_native_tick) : core::Json(nullptr)},
        {"lastNativeTick", ticks ? core::optional_json(header.last_native_tick) : core::Json(nullptr)},
        {"lapCounter", core::optional_json(header.lap_counter)},
        {"identity", header.identity ? live::serialize_session_identity(*header.identity) : core::Json(nullptr)},
        {"adapter", live::serialize_adapter(header.adapter)},
        {"nativeContinuity", header.continuity_known() ? "known" : "unknown"},
        {"coherence", live::serialize_guard_state(static_cast<live::GuardState>(std::min<std::uint8_t>(header.coherence, 2)))},
        {"coverage", completeness_json(window.completeness)},
        {"officialValidity", live::serialize_validity(window.official_validity)},
        {"pit", live::serialize_pit_observation(window.pit)},
    };
}

core::Json samples_json(const std::vector<SegmentSample>& samples) {
    core::Json out = core::Json::array();
    for (const SegmentSample& sample : samples) out.push_back(segment_sample_json(sample));
    return out;
}

// Writes the variant with a "kind" field that tells a reader which shape follows. A block without
// data (monostate) falls through to null.
core::Json block_data_json(const BlockData& data) {
    if (const auto* population = std::get_if<PopulationData>(&data)) {
        return core::Json{
            {"kind", "population"},
            {"scope", population->observed_complete ? "retainedWindowObservedComplete" : "retainedWindowOfficiallyValid"},
            {"populationCount", population->population_count},
            {"eligibleObservations", population->eligible_observations},
            {"officialUnknown", population->official_unknown},
            {"bestSeconds", measured_value_json(population->best_seconds)},
            {"meanSeconds", measured_value_json(population->mean_seconds)},
            {"standardDeviationSeconds", measured_value_json(population->standard_deviation_seconds)},
        };
    }
    if (const auto* comparison = std::get_if<ComparisonData>(&data)) {
        core::Json out = core::Json{
            {"kind", "comparison"},
            {"targetDuration", measured_value_json(comparison->target_duration)},
            {"referenceDuration", measured_value_json(comparison->reference_duration)},
            {"deltaSeconds", measured_value_json(comparison->delta_seconds)},
        };
        // An absent segment delta leaves the key out instead of writing null; the trace's
        // reference samples are treated the same way.
        if (comparison->segment_delta_seconds) {
            out["segmentDeltaSeconds"] = measured_value_json(*comparison->segment_delta_seconds);
        }
        return out;
    }
    if (const auto* trace = std::get_if<TraceData>(&data)) {
        core::Json out = core::Json{
            {"kind", "trace"},
            {"segment", core::Json{{"startFraction", trace->segment.from}, {"endFraction", trace->segment.to}}},
            {"target", samples_json(trace->target)},
        };
        if (trace->reference) out["reference"] = samples_json(*trace->reference);
        return out;
    }
    return nullptr;
}

}  // namespace

// The kind is the index into the table, so the order must match the kBlock constants. A kind past
// the end, such as 10, gives an empty name, and block_json then writes the number itself.
std::string_view block_type_name(std::uint8_t kind) {
    static constexpr std::string_view kNames[] = {
        "lap_compare",   "corner_trace",    "corner_table",     "consistency",      "stint_summary",
        "setup_diff",    "setup_version",   "coaching_report",  "coaching_actions", "coaching_corners",
    };
    return kind < std::size(kNames) ? kNames[kind] : std::string_view();
}

// Indexed by the enumerator's value without a range check: a change to BlockState needs the same
// change here, in the same position.
std::string_view block_state_name(BlockState state) {
    static constexpr std::string_view kNames[] = {"ready",       "partial",      "empty",
                                                  "unsupported", "incompatible", "unavailable"};
    return kNames[static_cast<std::size_t>(state)];
}

// Follows the order of BlockReason in the same way, and is likewise indexed without a range check.
std::string_view block_reason_name(BlockReason reason) {
    static constexpr std::string_view kNames[] = {
        "none",                   "insufficientObservations", "insufficientCoverage",
        "referenceMissing",       "identityUnknown",          "identityMismatch",
        "policyMismatch",         "sourceResolverUnsupported", "semanticMapUnsupported",
        "stintBoundaryUnknown",   "officialValidityUnknown",  "nativeEvidenceUnbound",
        "observationalContext",   "sourceContextUnverified",  "sourceContextMismatch",
    };
    return kNames[static_cast<std::size_t>(reason)];
}

// Translates an evaluation failure into the block's state and reason. Reasons without a case of
// their own, such as non_finite, come out as empty with insufficient_observations.
BlockVerdict map_evaluation_reason(EvalReason reason) {
    switch (reason) {
        case EvalReason::channel_unsupported: return {BlockState::unsupported, BlockReason::source_resolver_unsupported};
        case EvalReason::insufficient_coverage: return {BlockState::partial, BlockReason::insufficient_coverage};
        case EvalReason::identity_unknown: return {BlockState::unavailable, BlockReason::identity_unknown};
        case EvalReason::identity_mismatch: return {BlockState::incompatible, BlockReason::identity_mismatch};
        case EvalReason::policy_mismatch: return {BlockState::incompatible, BlockReason::policy_mismatch};
        case EvalReason::reference_missing: return {BlockState::empty, BlockReason::reference_missing};
        case EvalReason::source_context_unverified:
            return {BlockState::unavailable, BlockReason::source_context_unverified};
        case EvalReason::source_context_mismatch:
            return {BlockState::incompatible, BlockReason::source_context_mismatch};
        default: return {BlockState::empty, BlockReason::insufficient_observations};
    }
}

// Admits a window as block input only if it has official facts that agree with each other, a
// well-formed digest and a named simulator. Null handles are accepted and give none, so callers
// can pass list entries unchecked.
std::optional<RetainedWindowView> snapshot_retained_window(const SharedRetainedWindow& window) {
    if (!window || !window->official) return std::nullopt;
    const std::optional<std::uint32_t> lap = official_facts_consistent(*window);
    // The digest serves as the window's identity when inputs are deduplicated, so a malformed one
    // is refused here.
    if (!lap || !core::is_lower_hex_sha256(window->provenance_digest)) return std::nullopt;
    const ObservationEpoch& epoch = window->header.epoch;
    if (epoch.simulator == kNoSimulator) return std::nullopt;
    // The window is immutable, so what was checked is what the view carries.
    return RetainedWindowView{
        EvidenceRef{epoch.simulator, epoch.generation, epoch.context_revision, window->official->publication_serial,
                    *lap, std::nullopt},
        window->provenance_digest,
        window,
    };
}

// Kind and revision are set before any refusal, so an unsupported block still says what was asked
// and for which revision.
Block evaluate_block(const BlockRequest& request) {
    Block block;
    block.kind = request.kind;
    block.read_model_revision = request.read_model_revision;
    // A range test: it relies on the constants from kBlockSetupDiff to kBlockCoachingCorners being
    // consecutive and holding no kind that can be evaluated.
    if (request.kind >= kBlockSetupDiff && request.kind <= kBlockCoachingCorners) {
        block.state = BlockState::unsupported;
        block.reason = BlockReason::source_resolver_unsupported;
        return block;
    }
    if (request.kind == kBlockCornerTable) {
        block.state = BlockState::unsupported;
        block.reason = BlockReason::semantic_map_unsupported;
        return block;
    }
    if (request.kind == kBlockConsistency || request.kind == kBlockStintSummary) {
        return evaluate_population(std::move(block), request);
    }
    return evaluate_comparison(std::move(block), request);
}

// Builds the live set of blocks for one epoch. It returns one block per kind in a fixed order,
// even with no windows at all, so readers find the same list each time.
std::vector<Block> compute_live_blocks(const std::vector<SharedRetainedWindow>& retained,
                                       const ObservationEpoch& epoch, std::uint64_t observation_revision) {
    std::vector<SharedRetainedWindow> matching;
    // The limit applies to the whole list, before the epoch filter. A longer list is not cut
    // short: nothing matches, and all the blocks come out empty with insufficient_observations.
    if (retained.size() <= kMaxBlockViews) {
        for (const SharedRetainedWindow& window : retained) {
            if (window && window->header.epoch == epoch) matching.push_back(window);
        }
    }
    BlockRequest request;
    // The segment spans the whole lap, so the trace holds the full lap and the comparison also
    // asks for a delta from 0 to 1.
    request.segment = LapSegment{0.0, 1.0};
    request.read_model_revision = observation_revision;
    if (!matching.empty()) {
        // Expects the oldest window first, as snapshot_observation delivers them, so the back is
        // the newest lap.
        request.latest = snapshot_retained_window(matching.back());
        // Strictly the lap before the latest. Of laps 5, 6 and 7 it is 6, and if 6 is refused as a
        // view, 5 does not step in: the comparison then reports a missing reference.
        if (matching.size() >= 2) request.previous = snapshot_retained_window(matching[matching.size() - 2]);
        for (const SharedRetainedWindow& window : matching) {
            if (auto view = snapshot_retained_window(window)) request.views.push_back(std::move(*view));
        }
    }
    std::vector<Block> blocks;
    for (const std::uint8_t kind : {kBlockLapCompare, kBlockCornerTrace, kBlockCornerTable, kBlockConsistency}) {
        request.kind = kind;
        Block block = evaluate_block(request);
        // Without a usable latest window each verdict is replaced, even the unsupported one of the
        // corner table. The reason tells the two causes apart: no window of this epoch, or a
        // newest one that snapshot_retained_window refused.
        if (!request.latest) {
            block.state = BlockState::empty;
            block.reason = matching.empty() ? BlockReason::insufficient_observations : BlockReason::native_evidence_unbound;
            block.data = std::monostate{};
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// Renders a finished block. Digests, refs and evidence are written in the same order, so equal
// positions describe the same window.
core::Json block_json(const Block& block) {
    core::Json digests = core::Json::array();
    for (const std::string& digest : block.input_digests) digests.push_back(digest);
    core::Json refs = core::Json::array();
    core::Json evidence = core::Json::array();
    for (const RetainedWindowView& view : block.evidence) {
        refs.push_back(evidence_ref_json(view.reference));
        evidence.push_back(block_input_json(view));
    }
    core::Json limitations = core::Json::array();
    for (const CompatibilityLimitation flag : block.compatibility_limitations) {
        limitations.push_back(compatibility_limitation_name(flag));
    }
    // Stays null for any comparability other than the two named below.
    core::Json comparability = nullptr;
    if (block.comparability == Comparability::same_source_context) comparability = "sameSourceContext";
    if (block.comparability == Comparability::canonical_exact) comparability = "canonicalExact";
    const std::string_view type = block_type_name(block.kind);
    return core::Json{
        {"schemaVersion", 1},
        {"blockType", type.empty() ? core::Json(block.kind) : core::Json(type)},
        {"state", block_state_name(block.state)},
        {"reason", block_reason_name(block.reason)},
        {"readModelRevision", block.read_model_revision},
        {"refs", std::move(refs)},
        {"inputDigests", std::move(digests)},
        {"evidence", std::move(evidence)},
        {"algorithm", kNativeMetricsContract},
        {"policy", kSpatialObservationContract},
        {"compatibilityPolicy", kBlockCompatibilityPolicy},
        {"comparability", std::move(comparability)},
        {"compatibilityLimitations", std::move(limitations)},
        {"data", block_data_json(block.data)},
    };
}

}  // namespace zv::kernel
