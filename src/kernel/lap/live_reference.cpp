/*
 * Turns accepted laps into reference grids, holds them in a bounded pool and picks one as the
 * current reference. Offering a lap only adds it to the pool; reselect_reference must run
 * afterwards for the lap to take effect. The choice is recomputed from the whole pool and compared
 * with the stored selection, and the revision rises when the two differ. External references
 * bypass the pool and carry a reserved sequence number.
 */
#include "kernel/lap/live_reference.hpp"

#include <algorithm>

namespace zv::kernel {

namespace {

struct ReferenceAnswer {
    SharedReferenceGrid grid;
    std::uint64_t sequence = 0;
    ReferenceQuality quality = ReferenceQuality::none;
};

// The fastest candidate of the kind's pool (strict: sim clean and unflagged); the earliest on equal times.
const ReferenceCandidate* fastest_candidate(const ReferenceSelection& selection, bool strict) {
    const ReferenceCandidate* best = nullptr;
    for (const ReferenceCandidate& candidate : selection.candidates) {
        if (selection.kind == ReferenceKind::stint_best && candidate.stint_number != selection.stint_number) continue;
        // The relaxed pass drops only the sim and flag conditions. A candidate without a lap time
        // is refused in both passes, so the dereferences below find a value.
        if (!candidate.valid || !candidate.lap_time_ms) continue;
        if (strict && (!candidate.sim_clean || candidate.flagged)) continue;
        if (best == nullptr || *candidate.lap_time_ms < *best->lap_time_ms) best = &candidate;
    }
    return best;
}

ReferenceAnswer choose_reference(const ReferenceSelection& selection) {
    // The external kinds do not fall back to the pool: without a usable external grid of the same
    // kind the answer is empty, even if session laps are available.
    if (selection.kind == ReferenceKind::historical_best || selection.kind == ReferenceKind::objective) {
        if (selection.external_quality != ReferenceQuality::none && selection.external &&
            selection.external_kind == selection.kind) {
            return {selection.external, kExternalReferenceSequence, selection.external_quality};
        }
        return {};
    }
    if (const ReferenceCandidate* strict = fastest_candidate(selection, true)) {
        return {strict->grid, strict->sequence, ReferenceQuality::strict};
    }
    if (const ReferenceCandidate* relaxed = fastest_candidate(selection, false)) {
        return {relaxed->grid, relaxed->sequence, ReferenceQuality::relaxed};
    }
    return {};
}

}  // namespace

std::string_view reference_kind_name(ReferenceKind kind) {
    switch (kind) {
        case ReferenceKind::session_best: return "sessionBest";
        case ReferenceKind::stint_best: return "stintBest";
        case ReferenceKind::historical_best: return "historicalBest";
        case ReferenceKind::objective: break;
    }
    return "objective";
}

std::optional<std::uint32_t> machine_lap_time(const ClosedLapRecord& lap, bool at_line) {
    return at_line ? lap.derived_lap_time_ms : lap.official_lap_time_ms;
}

bool lap_sim_clean(const ClosedLapRecord& lap) { return !lap.official_flagged; }

void offer_reference_candidate(ReferenceSelection& selection, const ClosedLapRecord& lap) {
    const LapRecorderFlags& flags = lap.flags;
    const std::optional<std::uint32_t> lap_time = machine_lap_time(lap, false);
    if (flags.pit_lane_seen || !flags.started_at_line || flags.trace_broken || flags.incomplete ||
        lap.trace.size() < 2 || lap.trace.size() > 65'535 || !lap_time) {
        return;
    }
    SharedReferenceGrid grid = build_reference_grid(ReferenceLapIdentity{lap.lap_sequence_at_start, *lap_time},
                                                    selection.metric, selection.track_length, lap.trace);
    if (!grid) return;
    // Counted only once a grid exists, so numbering starts at 1 and stays unique; eviction and
    // reselect_reference identify the lap by it.
    ++selection.candidate_counter;
    selection.candidates.push_back(ReferenceCandidate{
        .grid = std::move(grid),
        .sequence = selection.candidate_counter,
        .lap_number = lap.lap_sequence_at_start,
        .lap_time_ms = lap_time,
        .valid = true,
        .flagged = flags.off_track_held || flags.caution_held || lap.impact_count > 0 ||
                   (lap.incidents && *lap.incidents > 0),
        .sim_clean = lap_sim_clean(lap),
        .stint_number = lap.stint_number,
    });
    while (selection.candidates.size() > kMaxReferenceCandidates) {
        auto victim = selection.candidates.begin();
        // The oldest candidate goes first unless it is the selected one. Sequences are unique, so
        // a pool of 33 has another to evict, and the search finds it before the end.
        if (selection.selected) {
            victim = std::find_if(selection.candidates.begin(), selection.candidates.end(),
                                  [&](const ReferenceCandidate& c) { return c.sequence != selection.selected_sequence; });
        }
        selection.candidates.erase(victim);
    }
}

bool reselect_reference(ReferenceSelection& selection) {
    ReferenceAnswer answer = choose_reference(selection);
    // External grids share one sequence, so the digest is what reveals that one was swapped for
    // another.
    if (selection.selected && answer.grid && answer.quality == selection.quality &&
        answer.sequence == selection.selected_sequence && answer.grid->digest == selection.selected->digest) {
        return false;
    }
    if (!selection.selected && !answer.grid) return false;
    selection.selected = std::move(answer.grid);
    selection.selected_sequence = answer.sequence;
    selection.quality = answer.quality;
    ++selection.revision;
    selection.changed = true;
    return true;
}

void clear_reference_selection(ReferenceSelection& selection) {
    selection.candidates.clear();
    // Recorded here because reselect_reference returns early when both the old selection and the
    // new answer are empty, and the loss of the reference would go unreported.
    if (selection.selected) selection.changed = true;
    selection.selected.reset();
    selection.quality = ReferenceQuality::none;
    ++selection.revision;
    ++selection.stint_number;
    reselect_reference(selection);
}

}  // namespace zv::kernel
