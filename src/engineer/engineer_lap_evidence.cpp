/*
 * Turns laps that have already been read into one answer: a stored block, a stint summary, a
 * corner table or a coaching review. The entry point at the end validates the request, checks the
 * budget, hands the chosen laps to one builder and checks the budget again before releasing the
 * result. The validation must come first, because the builders index the lap spans without bounds
 * checks. The stint and corner builders share one block constructor, while the review rests on the
 * consistency and lap comparison blocks. A scope conflict or a spent budget fails the whole
 * request instead of dropping the lap concerned.
 */
#include "engineer/engineer_lap_evidence.hpp"

#include "history/history_blocks.hpp"
#include "core/owner_scope.hpp"
#include "core/try.hpp"
#include "telemetry/read_budget.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zv::engineer {
namespace {

// Inclusive lower bound, as a fraction of the track: a lap at 0.95 counts towards best and mean
// times, one at 0.949 does not.
constexpr double kQualifyingCoverage = 0.95;
constexpr std::string_view kOnTrackState = "on_track";
constexpr std::string_view kStraightCornerType = "straight";
constexpr std::string_view kPerLapDetectedIntervals = "perLapDetectedIntervals";
constexpr std::string_view kMembershipComplete = "complete";
constexpr std::string_view kMembershipPartial = "partial";

// Any failure other than cancellation or a deadline is reported as a scope conflict, so a new
// LocalReadFailure value would land there unless it is given its own case.
EvidenceStepCode evidence_step_of(history::LocalReadFailure failure) {
    switch (failure) {
        case history::LocalReadFailure::cancelled: return EvidenceStepCode::cancelled;
        case history::LocalReadFailure::deadline: return EvidenceStepCode::deadline;
        default: return EvidenceStepCode::scope_conflict;
    }
}

// The lap's budget, then its scope against the read's.
std::expected<void, EvidenceStepCode> check_evidence_identity(const LapDataSource& lap,
                                                              const core::OwnerScope& scope) {
    if (auto same = history::check_read_identity(lap.budget, lap.ref.scope, scope); !same) {
        return std::unexpected(evidence_step_of(same.error()));
    }
    return {};
}

// Checks only the read's own budget, not a lap's. The builders call it between laps so that a long
// selection stops early, and any failure that is not a cancellation is reported as a deadline.
std::expected<void, EvidenceFailure> check_evidence_budget(const telemetry::ReadBudget& budget) {
    if (auto in_time = telemetry::check_read_budget(budget); !in_time) {
        return std::unexpected(in_time.error() == history::LocalReadFailure::cancelled ? EvidenceFailure::cancelled
                                                                              : EvidenceFailure::deadline);
    }
    return {};
}

// The presence of a units contract is what counts as an explicit version here; its contents are
// not looked at.
bool has_explicit_sample_version(const LapDataSource& lap) { return lap.ref.units_contract.has_value(); }

std::optional<std::int64_t> selected_time(const history::SessionLapRow& row, LapTimeSelector selector) {
    return selector == LapTimeSelector::official ? row.official_lap_ms : row.derived_lap_ms;
}

// The cast comes before the division so that milliseconds survive as a fraction: 91850 becomes
// 91.85, where integer division would give 91. A missing time stays missing instead of turning
// into zero.
std::optional<double> seconds_of(std::optional<std::int64_t> ms) {
    if (!ms) return std::nullopt;
    return static_cast<double>(*ms) / 1000.0;
}

// Keeps the request's order, which later becomes the position reported in corner rows. The
// pointers refer into `laps`, so they hold only while that storage lives, and each index must
// already have passed check_evidence_request.
std::vector<const EvidenceLap*> selected_laps(const EvidenceRequest& request, std::span<const EvidenceLap> laps) {
    std::vector<const EvidenceLap*> out;
    out.reserve(request.lap_indices.size());
    for (std::uint64_t index : request.lap_indices) out.push_back(&laps[static_cast<std::size_t>(index)]);
    return out;
}

// ---- stored block ---------------------------------------------------------------

std::expected<EngineerLapEvidence, EvidenceFailure> stored_block_evidence(
    const EvidenceLap& lap, const std::optional<history::HistoryBlock>* stored, const core::OwnerScope& scope) {
    // The identity comes before the look at the stored block, so a lap of another scope answers
    // scope_conflict whether or not a block exists for it.
    if (auto same = check_evidence_identity(lap.source, scope); !same) {
        return std::unexpected(evidence_failure_of(same.error()));
    }
    // Two kinds of absence give the same answer: a null pointer when the caller supplied no slot
    // for this lap, and an empty slot when no block was stored.
    if (stored == nullptr || !stored->has_value()) return std::unexpected(EvidenceFailure::unavailable);
    return EngineerLapEvidence{**stored};
}

// ---- stint summary ----------------------------------------------------------------

// Sorted by source chronology (rows without one first), then lap id.
bool stint_row_before(const history::SessionLapRow* a, const history::SessionLapRow* b) {
    const bool a_known = a->lap_start_sample.has_value();
    const bool b_known = b->lap_start_sample.has_value();
    if (a_known != b_known) return !a_known;
    // Both starts are known or both are missing by now. For the ends, an empty optional orders
    // before any value, so a row without an end precedes one that has it. The lap id settles full
    // ties, which keeps the order the same from run to run.
    if (a->lap_start_sample != b->lap_start_sample) return a->lap_start_sample < b->lap_start_sample;
    if (a->lap_end_sample != b->lap_end_sample) return a->lap_end_sample < b->lap_end_sample;
    return a->lap_id < b->lap_id;
}

// Compares the sample range alone, not the lap id, so two rows recorded for the same stretch count
// as one tile in the completeness test.
bool same_chronology(const history::SessionLapRow& a, const history::SessionLapRow& b) {
    return a.lap_start_sample == b.lap_start_sample && a.lap_end_sample == b.lap_end_sample;
}

// The stint's rows tile its sample range exactly, in order, and no row of
// the same source inside that range is left without a membership.
bool stint_is_complete(const EvidenceLap& lap, const StintMembership& membership,
                       std::span<const history::SessionLapRow* const> sorted) {
    // Without both bounds there is no range to tile, and without the full inventory a missing row
    // could not be noticed, so either case makes the stint partial.
    if (!lap.inventory_complete || !membership.start_sample || !membership.end_sample || sorted.empty()) return false;
    std::vector<const history::SessionLapRow*> distinct;
    // Comparing with the last kept row is enough because the input is sorted, which puts rows with
    // equal ranges side by side.
    for (const history::SessionLapRow* row : sorted) {
        if (distinct.empty() || !same_chronology(*distinct.back(), *row)) distinct.push_back(row);
    }
    // Rows without a start sort first, so a single one makes this comparison fail, since the
    // membership's start is known to be present here.
    if (distinct.front()->lap_start_sample != membership.start_sample) return false;
    if (distinct.back()->lap_end_sample != membership.end_sample) return false;
    // Each tile must end exactly where the next begins. For a stint from 0 to 300, rows 0-100,
    // 100-200 and 200-300 pass; with 100-190 in the middle, 190 differs from 200 and the stint is
    // partial.
    for (std::size_t i = 0; i + 1 < distinct.size(); ++i) {
        if (!distinct[i]->lap_end_sample || distinct[i]->lap_end_sample != distinct[i + 1]->lap_start_sample) {
            return false;
        }
    }
    // Looks through the whole session, not just the stint's rows: a row of the same source and
    // segment that lies wholly inside the range but has no membership means the stint may lack a
    // lap. Rows missing either bound are not held against it.
    return std::ranges::none_of(*lap.session_rows, [&](const history::SessionLapRow& row) {
        return row.source_content_sha256 == membership.source_content_sha256 &&
               row.source_segment == membership.source_segment && row.lap_start_sample && row.lap_end_sample &&
               *row.lap_start_sample >= *membership.start_sample && *row.lap_end_sample <= *membership.end_sample &&
               !stint_membership(row);
    });
}

// Needs `session_rows` to be present, which stint_summary_evidence checks first. A row belongs
// when its whole membership is equal: source digest, segment and both stint bounds.
history::HistoryStint summarise_stint(const EvidenceLap& lap, const StintMembership& membership) {
    std::vector<const history::SessionLapRow*> sorted;
    for (const history::SessionLapRow& row : *lap.session_rows) {
        if (stint_membership(row) == membership) sorted.push_back(&row);
    }
    std::ranges::sort(sorted, stint_row_before);

    history::HistoryStint stint;
    stint.source_content_sha256 = membership.source_content_sha256;
    stint.source_segment = membership.source_segment;
    stint.start_sample = membership.start_sample;
    stint.end_sample = membership.end_sample;
    stint.membership = std::string(stint_is_complete(lap, membership, sorted) ? kMembershipComplete
                                                                              : kMembershipPartial);

    // Every row's id is listed, but only the first row of each sample digest, in sorted order,
    // feeds the counts and times below. Five rows, one without a digest and two sharing one, give
    // five lap ids, one unknown, one duplicate and three kept.
    std::vector<history::SessionLapRow> kept;
    std::set<std::string> digests;
    for (const history::SessionLapRow* row : sorted) {
        stint.lap_ids.push_back(row->lap_id);
        // Unusable content is tested before the digest is recorded, so such a row cannot claim a
        // digest and turn a later usable row into a duplicate.
        if (!row->stored_sample_digest || row->unusable_content) {
            ++stint.unknown_content_observations;
        } else if (!digests.insert(*row->stored_sample_digest).second) {
            ++stint.duplicate_resources;
        } else {
            kept.push_back(*row);
        }
    }
    stint.unique_content_observations = kept.size();
    for (const history::SessionLapRow& row : kept) {
        if (row.official_lap_ms) ++stint.official_timed_laps;
        if (row.derived_lap_ms) ++stint.derived_timed_laps;
        // A lap with both times is counted under official and derived alike, so these three
        // counters need not add up to the number of kept laps. The three clean counters below do,
        // as each lap falls in exactly one of them.
        if (!row.official_lap_ms && !row.derived_lap_ms) ++stint.unknown_timing_laps;
        if (!row.sim_clean) {
            ++stint.unknown_clean_laps;
        } else if (*row.sim_clean) {
            ++stint.clean_laps;
        } else {
            ++stint.dirty_laps;
        }
        stint.lap_timings.push_back(history::HistoryLapTiming{.lap_id = row.lap_id,
                                                     .official_seconds = seconds_of(row.official_lap_ms),
                                                     .derived_seconds = seconds_of(row.derived_lap_ms),
                                                     .sim_clean = row.sim_clean});
    }
    // The averages and bests apply the qualifying test on top, so they can rest on fewer laps than
    // the timed counts show, and stay empty when no kept lap qualifies.
    stint.mean_official_seconds = mean_lap_seconds(kept, LapTimeSelector::official);
    stint.mean_derived_seconds = mean_lap_seconds(kept, LapTimeSelector::derived);
    stint.best_official_seconds = best_lap_seconds(kept, LapTimeSelector::official);
    stint.best_derived_seconds = best_lap_seconds(kept, LapTimeSelector::derived);
    return stint;
}

// Summarises only the stint that the requested lap belongs to, while the inventory figures and the
// count of laps without a membership cover the whole session. A lap with no usable membership or
// version still yields a block, marked unavailable, instead of a failure.
std::expected<EngineerLapEvidence, EvidenceFailure> stint_summary_evidence(const EvidenceLap& lap,
                                                                           const core::OwnerScope& scope,
                                                                           const telemetry::ReadBudget& budget) {
    if (auto same = check_evidence_identity(lap.source, scope); !same) {
        return std::unexpected(evidence_failure_of(same.error()));
    }
    ZV_TRY(check_evidence_budget(budget));
    if (!lap.session_rows) return std::unexpected(EvidenceFailure::unavailable);
    // The lap must appear among its own session's rows, because its membership is read from that
    // row and not from the lap itself.
    const auto own = std::ranges::find(*lap.session_rows, lap.lap_id, &history::SessionLapRow::lap_id);
    if (own == lap.session_rows->end()) return std::unexpected(EvidenceFailure::unavailable);

    history::HistoryStintSummary summary;
    summary.inventory_complete = lap.inventory_complete;
    summary.total_session_laps = lap.total_session_laps;
    summary.selected_resources = 1;
    summary.unknown_membership_laps = static_cast<std::uint64_t>(
        std::ranges::count_if(*lap.session_rows, [](const history::SessionLapRow& row) { return !stint_membership(row); }));

    const std::optional<StintMembership> own_membership = stint_membership(*own);
    const bool explicit_version = has_explicit_sample_version(lap.source);
    if (explicit_version && own_membership) summary.stints.push_back(summarise_stint(lap, *own_membership));

    // With no stint to show there is no known boundary either, so an empty list counts as unknown
    // just as a partial stint does. `any_of` alone would be false for an empty list.
    const bool pit_boundary_unknown =
        summary.stints.empty() || std::ranges::any_of(summary.stints, [](const history::HistoryStint& stint) {
            return stint.membership != kMembershipComplete;
        });
    // Read before `summary` is moved into the block below, after which its fields must not be
    // relied on.
    const bool inventory_incomplete = !summary.inventory_complete;
    const EvidenceLap* const rests_on[] = {&lap};
    history::HistoryBlock block = build_native_companion_block(kStintSummaryBlockType, rests_on, std::move(summary),
                                                      inventory_incomplete, pit_boundary_unknown);
    // The constructor marks every block partial, so the weaker states are set afterwards. The data
    // and limitations already in the block stay in place.
    if (!own_membership) {
        block.state = history::HistoryBlockState::unavailable;
        block.reason = history::HistoryBlockReason::companion_unavailable;
    }
    // Comes second on purpose of order: when the lap lacks both a membership and a version,
    // version_uncertain replaces the reason set just above.
    if (!explicit_version) {
        block.state = history::HistoryBlockState::unavailable;
        block.reason = history::HistoryBlockReason::version_uncertain;
    }
    return EngineerLapEvidence{std::move(block)};
}

// ---- corner table -----------------------------------------------------------------

std::expected<EngineerLapEvidence, EvidenceFailure> corner_table_evidence(std::span<const EvidenceLap* const> selected,
                                                                          const core::OwnerScope& scope,
                                                                          const telemetry::ReadBudget& budget) {
    history::HistoryCornerTable table;
    table.correspondence = std::string(kPerLapDetectedIntervals);
    // One lap without a version withholds rows for the whole selection: with three laps of which
    // one is unversioned, the table has no rows and missing_corner_laps is 3.
    const bool versions_known = std::ranges::all_of(
        selected, [](const EvidenceLap* lap) { return has_explicit_sample_version(lap->source); });
    // The key pairs the position with the row id, so a repeated id is dropped within a lap while
    // the same id on another selected lap is kept.
    std::set<std::pair<std::uint64_t, std::string>> taken;
    for (std::size_t position = 0; position < selected.size(); ++position) {
        const EvidenceLap& lap = *selected[position];
        ZV_TRY(check_evidence_budget(budget));
        if (auto same = check_evidence_identity(lap.source, scope); !same) {
            return std::unexpected(evidence_failure_of(same.error()));
        }
        // An incomplete corner read marks the table truncated even when the lap ends up counted as
        // missing below.
        if (!lap.corners_complete) table.rows_truncated = true;
        if (!versions_known || !lap.session_rows) {
            ++table.missing_corner_laps;
            continue;
        }
        for (const telemetry::HistoricalCornerDto& corner : lap.corner_rows) {
            if (corner.corner_type == kStraightCornerType) continue;
            if (!taken.emplace(position, corner.row_id).second) continue;
            // The table never grows past the limit. The loop goes on instead of stopping, so the
            // remaining laps still have their budget and scope checked, and the flag is set only
            // when a row that is neither a straight nor a repeat had to be left out.
            if (table.rows.size() == kMaxCornerTableRows) {
                table.rows_truncated = true;
                continue;
            }
            // `reference_index` is the place in the request, not the index among the laps read:
            // for a request of laps 4 and 1, the corners of lap 1 carry 1 because it is second.
            table.rows.push_back(history::HistoryCornerRow{.reference_index = position, .lap_id = lap.lap_id, .corner = corner});
        }
    }
    // Copied out first because `table` is moved in the call below. Truncation is passed on as an
    // incomplete inventory.
    const bool truncated = table.rows_truncated;
    return EngineerLapEvidence{
        build_native_companion_block(kCornerTableBlockType, selected, std::move(table), truncated, false)};
}

// ---- coaching review ----------------------------------------------------------------

constexpr std::uint8_t kStepUnobserved = 0;
constexpr std::uint8_t kStepAllLaps = 1;
constexpr std::uint8_t kStepReference = 2;

// Codes start at 1 because the record uses 0 for no comparison made. Anything that is neither
// byte-equivalent nor unverified, incompatible included, becomes 3.
std::uint8_t comparability_code(history::HistoryComparability comparability) {
    switch (comparability) {
        case history::HistoryComparability::byte_equivalent: return 1;
        case history::HistoryComparability::unverified: return 2;
        default: return 3;
    }
}

// Positions refer to the order of the request. For three items of which the second is unobserved,
// with a byte-equivalent comparison, the steps are: unobserved with status 0 and position 1; all
// laps with status 1 and positions 0, 1, 2; reference with status 4 and positions 0, 1.
std::vector<ReviewStep> review_steps(std::span<const ReviewItem* const> items,
                                     std::optional<history::HistoryComparability> comparability) {
    std::vector<ReviewStep> steps;
    ReviewStep unobserved{.code = kStepUnobserved, .status = 0, .positions = {}};
    ReviewStep all{.code = kStepAllLaps, .status = static_cast<std::uint8_t>(items.empty() ? 2 : 1), .positions = {}};
    for (std::size_t position = 0; position < items.size(); ++position) {
        if (!items[position]->observed) unobserved.positions.push_back(position);
        all.positions.push_back(position);
    }
    // This step appears only when some lap is unobserved, whereas the other two are always
    // present, so a step must be found by its code and not by its place in the list.
    if (!unobserved.positions.empty()) steps.push_back(std::move(unobserved));
    steps.push_back(std::move(all));
    // Status 3 means no comparison was made; otherwise the comparability code is added, giving 4,
    // 5 or 6. The positions are the first two laps, matching the pair that
    // coaching_review_evidence compares.
    ReviewStep reference{.code = kStepReference,
                         .status = static_cast<std::uint8_t>(comparability ? 3 + comparability_code(*comparability) : 3),
                         .positions = {}};
    for (std::size_t position = 0; position < std::min<std::size_t>(items.size(), 2); ++position) {
        reference.positions.push_back(position);
    }
    steps.push_back(std::move(reference));
    return steps;
}

std::expected<EngineerLapEvidence, EvidenceFailure> coaching_review_evidence(
    const EvidenceRequest& request, std::size_t read_laps, std::size_t stored_blocks,
    std::span<const ReviewItem> review_items, const core::OwnerScope& scope, const telemetry::ReadBudget& budget) {
    // Review items run parallel to the laps read, so equal sizes are what make the indexing below
    // valid. Stored blocks are only counted here; their contents play no part in the review.
    if (stored_blocks != read_laps || review_items.size() != read_laps) {
        return std::unexpected(EvidenceFailure::unavailable);
    }
    std::vector<const ReviewItem*> items;
    std::vector<LapDataSource> sources;
    for (std::uint64_t index : request.lap_indices) {
        const ReviewItem& item = review_items[static_cast<std::size_t>(index)];
        ZV_TRY(check_evidence_budget(budget));
        items.push_back(&item);
        sources.push_back(item.source);
    }

    // Also checks each source's budget and scope, which is why the loop above checks only the
    // read's budget.
    auto consistency = build_consistency_block(sources, scope);
    if (!consistency) return std::unexpected(evidence_failure_of(consistency.error()));
    std::optional<history::HistoryComparability> comparability;
    // Only the first two laps of the request are compared, in that order: a request for laps 2, 0
    // and 1 compares 2 with 0. A single lap leaves the comparability empty.
    if (sources.size() >= 2) {
        auto compare = build_lap_compare_block(sources[0], sources[1], scope);
        if (!compare) return std::unexpected(evidence_failure_of(compare.error()));
        comparability = std::get<history::HistoryComparison>(compare->data).comparability;
    }

    CoachingReviewRecord record;
    // The mode is the kind's distance from kEvidenceReviewFull, 0 for the full review itself, so
    // renumbering the kind constants changes what the record carries.
    record.mode = static_cast<std::uint8_t>(request.kind - kEvidenceReviewFull);
    const bool any_unobserved = std::ranges::any_of(items, [](const ReviewItem* item) { return !item->observed; });
    // Only the measures review judges its laps. When all are observed it records 1 for the
    // evidence and 2 or 3 for the reference, depending on whether every lap is eligible; a single
    // unobserved lap leaves both fields at the record's defaults.
    if (request.kind != kEvidenceReviewMeasures || items.empty()) {
        record.evidence_status = items.empty() ? 3 : 0;
        record.reference_status = items.empty() ? 1 : 0;
    } else if (!any_unobserved) {
        record.evidence_status = 1;
        const bool all_eligible =
            std::ranges::all_of(items, [](const ReviewItem* item) { return item->reference_eligible; });
        record.reference_status = all_eligible ? 2 : 3;
    }
    record.reference_comparison = comparability ? comparability_code(*comparability) : 0;

    record.counts = std::get<history::HistoryPopulation>(consistency->data);
    // The full review carries both measures and steps; each narrower kind leaves out the other's
    // part, so a reader must expect either to be absent.
    if (request.kind != kEvidenceReviewSteps) {
        std::vector<ReviewMeasureEntry> measures;
        for (std::size_t position = 0; position < items.size(); ++position) {
            measures.push_back(ReviewMeasureEntry{.position = position, .measures = items[position]->measures});
        }
        record.measures = std::move(measures);
    }
    if (request.kind != kEvidenceReviewMeasures) record.steps = review_steps(items, comparability);
    record.limitations = consistency->limitations;
    // Added to every review on top of the consistency block's limitations, since the review looks
    // at the selected laps and not at a session's inventory.
    record.limitations.push_back(history::HistoryLimitation::inventory_incomplete);

    ZV_TRY(check_evidence_budget(budget));
    return EngineerLapEvidence{std::move(record)};
}

}  // namespace

// The gate for all later indexing. Stored block and stint summary take exactly one lap, the other
// kinds from one to kMaxEvidenceLaps, and an unknown kind is refused, which lets the dispatcher
// send its remaining kinds to the review.
bool check_evidence_request(const EvidenceRequest& request, std::size_t read_laps) {
    const std::size_t count = request.lap_indices.size();
    switch (request.kind) {
        case kEvidenceStoredBlock:
        case kEvidenceStintSummary:
            if (count != 1) return false;
            break;
        case kEvidenceCornerTable:
        case kEvidenceReviewFull:
        case kEvidenceReviewSteps:
        case kEvidenceReviewMeasures:
            if (count < 1 || count > kMaxEvidenceLaps) return false;
            break;
        default: return false;
    }
    // Indices must be in range and distinct. With three laps read, 0 and 2 pass, 0 and 0 fail on
    // the repeat, and 3 fails on the range. The comparison is made on the 64-bit value, so the
    // later casts to size_t cannot shorten an accepted index.
    std::set<std::uint64_t> seen;
    return std::ranges::all_of(request.lap_indices, [&](std::uint64_t index) {
        return index < read_laps && seen.insert(index).second;
    });
}

// Narrows the step codes to the public failures. Codes without a counterpart, too_many_laps among
// them, become unavailable.
EvidenceFailure evidence_failure_of(EvidenceStepCode code) {
    switch (code) {
        case EvidenceStepCode::cancelled: return EvidenceFailure::cancelled;
        case EvidenceStepCode::deadline: return EvidenceFailure::deadline;
        case EvidenceStepCode::scope_conflict: return EvidenceFailure::scope_conflict;
        default: return EvidenceFailure::unavailable;
    }
}

// Asymmetric by design of the comparisons: validity and the out-lap and in-lap flags must match
// outright and coverage must be known, but `sim_clean` only has to differ from false, so a lap
// whose cleanliness is unknown still qualifies.
bool is_qualifying_lap(const history::SessionLapRow& row) {
    return row.is_valid == true && row.track_coverage && *row.track_coverage >= kQualifyingCoverage &&
           row.is_out_lap == false && row.is_in_lap == false && row.sim_clean != false;
}

// Compares whole milliseconds and converts once at the end, so no rounding can affect which lap
// wins. Qualifying times of 92300 and 91850 give 91.85; with no qualifying timed lap the result is
// empty.
std::optional<double> best_lap_seconds(std::span<const history::SessionLapRow> rows, LapTimeSelector selector) {
    std::optional<std::int64_t> best;
    for (const history::SessionLapRow& row : rows) {
        const std::optional<std::int64_t> time = selected_time(row, selector);
        if (time && is_qualifying_lap(row) && (!best || *time < *best)) best = time;
    }
    return seconds_of(best);
}

// Divides by the number of laps that both qualify and have the selected time, not by the number of
// rows: 90000, 92000 and one untimed lap give 91.0. The empty result for a zero count avoids
// dividing by zero.
std::optional<double> mean_lap_seconds(std::span<const history::SessionLapRow> rows, LapTimeSelector selector) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const history::SessionLapRow& row : rows) {
        const std::optional<std::int64_t> time = selected_time(row, selector);
        if (!time || !is_qualifying_lap(row)) continue;
        sum += static_cast<double>(*time) / 1000.0;
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

// A row belongs to a stint only with a known source, a context from detector version 1 and the
// on-track state. The bounds are copied even when missing, so a membership can exist without them;
// stint_is_complete then reports it as partial.
std::optional<StintMembership> stint_membership(const history::SessionLapRow& row) {
    if (!row.source_content_sha256 || !row.pit_context) return std::nullopt;
    const telemetry::PitContext& context = *row.pit_context;
    if (context.detector_version != 1 || context.state != kOnTrackState) return std::nullopt;
    return StintMembership{.source_content_sha256 = *row.source_content_sha256,
                           .source_segment = row.source_segment,
                           .start_sample = context.stint_start_sample,
                           .end_sample = context.stint_end_sample};
}

// Shared by the stint summary and the corner table. Every block starts as partial, and callers
// lower the state afterwards. The two flags come from the caller, while the other limitations are
// worked out from the laps, and refs follow the order of `laps`.
history::HistoryBlock build_native_companion_block(std::string_view block_type, std::span<const EvidenceLap* const> laps,
                                          history::HistoryBlockData data, bool inventory_incomplete,
                                          bool pit_boundary_unknown) {
    history::HistoryBlock block;
    block.schema_version = 1;
    block.block_type = std::string(block_type);
    block.state = history::HistoryBlockState::partial;
    block.reason = history::HistoryBlockReason::native_companion_observations;
    block.algorithm = std::string(kNativeCompanionAlgorithm);
    block.policy = std::string(kNativePitMembershipPolicy);
    block.data = std::move(data);
    for (const EvidenceLap* lap : laps) block.refs.push_back(lap->source.ref);

    const bool owner_unknown =
        std::ranges::any_of(laps, [](const EvidenceLap* lap) { return !lap->source.ref.owner.verified_id; });
    const bool version_uncertain =
        std::ranges::any_of(laps, [](const EvidenceLap* lap) { return !has_explicit_sample_version(lap->source); });
    // Looks at every row of each lap's session, not just the lap in question, so one row elsewhere
    // with unknown cleanliness is enough. Missing session rows count as unknown too.
    const bool validity_unknown = std::ranges::any_of(laps, [](const EvidenceLap* lap) {
        return !lap->session_rows ||
               std::ranges::any_of(*lap->session_rows, [](const history::SessionLapRow& row) { return !row.sim_clean; });
    });
    if (owner_unknown) block.limitations.push_back(history::HistoryLimitation::owner_unknown);
    if (inventory_incomplete) block.limitations.push_back(history::HistoryLimitation::inventory_incomplete);
    if (pit_boundary_unknown) block.limitations.push_back(history::HistoryLimitation::pit_boundary_unknown);
    if (version_uncertain) block.limitations.push_back(history::HistoryLimitation::version_uncertain);
    if (validity_unknown) block.limitations.push_back(history::HistoryLimitation::official_validity_unknown);
    return block;
}

// Counts how many distinct contents a selection holds; it makes no judgement on eligibility, so
// every distinct content is reported as unknown. Four laps, two of them with equal content and
// three with a version, give 4 requested, 3 unique, 1 duplicate and 3 normalized.
std::expected<history::HistoryBlock, EvidenceStepCode> build_consistency_block(std::span<const LapDataSource> laps,
                                                                      const core::OwnerScope& scope) {
    if (laps.size() > kMaxEvidenceLaps) return std::unexpected(EvidenceStepCode::too_many_laps);
    std::vector<std::pair<std::optional<core::SimulatorKind>, std::string>> observations;
    std::uint64_t normalized = 0;
    for (const LapDataSource& lap : laps) {
        ZV_TRY(check_evidence_identity(lap, scope));
        // The simulator is part of the key, so equal digests from different simulators remain
        // separate observations.
        auto observation = std::make_pair(lap.ref.sim, lap.ref.decoded_sha256);
        if (std::ranges::find(observations, observation) == observations.end()) {
            observations.push_back(std::move(observation));
        }
        if (has_explicit_sample_version(lap)) ++normalized;
    }
    // With no laps the loops check nothing, so this is the only test of the scope that an empty
    // selection meets.
    if (!core::is_valid_owner_scope(scope)) return std::unexpected(EvidenceStepCode::scope_conflict);
    // Runs the identity check a second time because a lap's budget may have run out or been
    // cancelled during the counting.
    for (const LapDataSource& lap : laps) {
        ZV_TRY(check_evidence_identity(lap, scope));
    }

    history::HistoryPopulation population;
    population.requested_resources = laps.size();
    population.unique_content_observations = observations.size();
    population.duplicate_resources = laps.size() - observations.size();
    population.normalized_content_observations = normalized;
    population.officially_eligible_observations = 0;
    population.unknown_eligibility_observations = observations.size();

    std::vector<history::HistoryRef> refs;
    refs.reserve(laps.size());
    for (const LapDataSource& lap : laps) refs.push_back(lap.ref);
    // An empty selection is a valid input with its own state, empty, while any lap at all gives
    // unavailable, because eligibility stays unknown.
    const bool any = !laps.empty();
    return history::build_history_observations(kConsistencyBlockType, std::move(refs),
                                      any ? history::HistoryBlockState::unavailable : history::HistoryBlockState::empty,
                                      any ? history::HistoryBlockReason::eligibility_unknown
                                          : history::HistoryBlockReason::insufficient_observations,
                                      std::move(population));
}

// Decides from the simulator, content digest and version alone; no samples are compared. Different
// simulators settle the matter before versions are considered, and equal content counts as
// byte-equivalent only when both laps have an explicit version.
std::expected<history::HistoryBlock, EvidenceStepCode> build_lap_compare_block(const LapDataSource& first,
                                                                      const LapDataSource& second,
                                                                      const core::OwnerScope& scope) {
    auto check_both = [&]() -> std::expected<void, EvidenceStepCode> {
        if (auto same = check_evidence_identity(first, scope); !same) return same;
        return check_evidence_identity(second, scope);
    };
    ZV_TRY(check_both());

    const bool same_sim = first.ref.sim == second.ref.sim;
    const bool same_content = same_sim && first.ref.decoded_sha256 == second.ref.decoded_sha256;
    history::HistoryComparison comparison;
    comparison.unique_content_observations = same_content ? 1 : 2;
    // These starting values are the answer when a version is missing: the last branch sets only
    // the comparability and leaves state and reason as they are.
    history::HistoryBlockState state = history::HistoryBlockState::unavailable;
    history::HistoryBlockReason reason = history::HistoryBlockReason::version_uncertain;
    if (!same_sim) {
        comparison.comparability = history::HistoryComparability::incompatible;
        state = history::HistoryBlockState::incompatible;
        reason = history::HistoryBlockReason::sim_mismatch;
    } else if (has_explicit_sample_version(first) && has_explicit_sample_version(second)) {
        comparison.comparability =
            same_content ? history::HistoryComparability::byte_equivalent : history::HistoryComparability::unverified;
        state = same_content ? history::HistoryBlockState::partial : history::HistoryBlockState::unavailable;
        reason = same_content ? history::HistoryBlockReason::observed_samples_only
                              : history::HistoryBlockReason::compatibility_unverified;
    } else {
        comparison.comparability = history::HistoryComparability::unverified;
    }

    // Repeats the checks so that a budget spent in the meantime is reported instead of a finished
    // block.
    ZV_TRY(check_both());
    return history::build_history_observations(kLapCompareBlockType, {first.ref, second.ref}, state, reason, comparison);
}

std::expected<EngineerLapEvidence, EvidenceFailure> build_engineer_lap_evidence(
    const EvidenceRequest& request, std::span<const EvidenceLap> laps,
    std::span<const std::optional<history::HistoryBlock>> stored_blocks, std::span<const ReviewItem> review_items,
    const core::OwnerScope& scope, const telemetry::ReadBudget& budget) {
    // Comes before the budget check, so a malformed request answers invalid_request even when time
    // has already run out.
    if (!check_evidence_request(request, laps.size())) return std::unexpected(EvidenceFailure::invalid_request);
    ZV_TRY(check_evidence_budget(budget));

    std::expected<EngineerLapEvidence, EvidenceFailure> evidence = std::unexpected(EvidenceFailure::invalid_request);
    // Taking the front is valid because an accepted request has at least one index. Only the two
    // single-lap kinds use it.
    const auto first = static_cast<std::size_t>(request.lap_indices.front());
    switch (request.kind) {
        case kEvidenceStoredBlock:
            // The stored blocks may be fewer than the laps; a lap beyond their end gets a null
            // pointer, which the builder answers as unavailable.
            evidence = stored_block_evidence(laps[first], first < stored_blocks.size() ? &stored_blocks[first] : nullptr,
                                             scope);
            break;
        case kEvidenceStintSummary: evidence = stint_summary_evidence(laps[first], scope, budget); break;
        case kEvidenceCornerTable: {
            const std::vector<const EvidenceLap*> selected = selected_laps(request, laps);
            evidence = corner_table_evidence(selected, scope, budget);
            break;
        }
        default:
            evidence =
                coaching_review_evidence(request, laps.size(), stored_blocks.size(), review_items, scope, budget);
            break;
    }
    // A builder's own failure is returned before the last budget check, so a late deadline cannot
    // hide the real cause. Evidence that did succeed is still discarded if the budget ran out
    // while it was being built.
    if (!evidence) return evidence;
    ZV_TRY(check_evidence_budget(budget));
    return evidence;
}

}  // namespace zv::engineer
