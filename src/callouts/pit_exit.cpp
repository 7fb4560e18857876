/*
 * Turns a finished pit stop into a recap of the requested service and then up to three tyre
 * reports, each raised only once the call-out before it is settled. PitExitFamily::evaluate opens
 * a watch for a new exit record, raises a candidate and then waits. book_pit_exit_spoken or
 * record_pit_exit_retired moves that state on, and a later evaluate raises what comes next.
 * Payloads are tied to their stop by exit id, so one from another stop neither holds nor books
 * anything.
 */
#include "callouts/pit_exit.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>

#include "callouts/call_ids.hpp"
#include "callouts/family_slot.hpp"
#include "callouts/pit_texts.hpp"
#include "callouts/scheduler.hpp"
#include "callouts/scheduler_policy.hpp"

namespace zv::callouts {

namespace {
constexpr std::uint64_t kRecapWindowMs = 20'000;
constexpr std::uint64_t kRecapAfterMs = 2'000;
// Compared with "<", so a record aged 5000 ms still yields the tyre snapshot and one aged 5001 ms
// does not.
constexpr std::uint64_t kTyresTakenWithinMs = 5'001;
constexpr std::uint64_t kAgeCountLimit = 200;

// Kept outside the family, so a new PitExitFamily continues the count instead of restarting it.
std::atomic<std::uint64_t> g_tyre_reports{0};

// Only two parts of the id are used: 7 and 1 give "v7x1", and tyre report 12 of that stop becomes
// "v7x1p12".
std::string stop_suffix(const PitStopId& id) { return fmt::format("v{}x{}", id[2], id[3]); }

// Front pair, then rear pair, then the lowest reading.
std::optional<TyreReadingMode> next_mode(const std::optional<PitExitFamily::TyreReport>& last) {
    // The mode follows from the last report alone, so a spoken report has to stay in the family
    // until the next one replaces it; clearing it starts again at the front pair.
    if (!last) return TyreReadingMode::front_pair;
    if (last->record->mode == static_cast<std::uint8_t>(TyreReadingMode::front_pair)) return TyreReadingMode::rear_pair;
    if (last->record->mode == static_cast<std::uint8_t>(TyreReadingMode::rear_pair)) return TyreReadingMode::lowest;
    return std::nullopt;
}

// Other payload kinds, and a tyre payload without a record, give a value-initialised id, so
// callers have to check the kind themselves.
PitStopId stop_of(const CalloutPayload& payload) {
    if (const auto* recap = std::get_if<PitExitRecap>(&payload)) return recap->exit_id;
    if (const auto* tyres = std::get_if<TyresPitExit>(&payload); tyres && tyres->record) return tyres->record->exit_id;
    return {};
}
}  // namespace

std::optional<std::uint64_t> next_tyre_report_number() { return next_call_id(g_tyre_reports); }

bool same_exit_content(const PitExitRecord& a, const PitExitRecord& b) {
    return a.requested == b.requested && a.exit_id == b.exit_id && a.tyres == b.tyres;
}

bool tyre_record_matches(const TyresPitExitRecord& a, const TyresPitExitRecord& b) {
    return a.exit_id == b.exit_id && a.mode == b.mode && a.report == b.report && a.report_number == b.report_number &&
           a.reference == b.reference;
}

// The three go together because the snapshot and the report belong to the watched stop; one left
// behind would be read out for the next stop.
void PitExitFamily::drop_watch() {
    watch.reset();
    tyre_snapshot.reset();
    tyre_report.reset();
}

void PitExitFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                             std::vector<CalloutCandidate>& out) {
    const std::optional<PitExitRecord>& seen = context.flag_pit.pit.exit;
    if (context.track_location != 0 || !seen) {
        drop_watch();  // the last exit stays, so the same stop is not recapped again
        return;
    }
    const PitExitRecord& record = *seen;
    // Only a greater id opens a watch, so the record of an earlier stop turning up late cannot
    // start a recap.
    if (!last_exit || record.exit_id > *last_exit) {
        last_exit = record.exit_id;
        drop_watch();
        tyres_done = false;
        // Both moments take the record's age into account, so a stop first seen late does not get
        // a full window. Without a request the recap counts as settled from the start.
        watch = Watch{record, age_adjusted(now_ms, kRecapWindowMs, record.age_ms),
                      age_adjusted(now_ms, kRecapAfterMs, record.age_ms),
                      record.requested ? Recap::pending : Recap::nothing_requested, false};
    } else if (!watch) {
        // This stop's watch has already been dropped, and only a newer exit id opens another.
        return;
    } else if (!same_exit_content(record, watch->record)) {
        // The same stop told differently is no longer worth recapping.
        if (record.exit_id == watch->record.exit_id) drop_watch();
        // A record with a different id belongs to an older stop here, and the current watch stays
        // as it is.
        return;
    } else {
        // The minimum lets both moments move earlier but not later: a limit of 30000 stays put
        // when a new record would give 30150.
        watch->valid_until_ms = std::min(watch->valid_until_ms, age_adjusted(now_ms, kRecapWindowMs, record.age_ms));
        watch->earliest_ms = std::min(watch->earliest_ms, age_adjusted(now_ms, kRecapAfterMs, record.age_ms));
        if (now_ms >= watch->valid_until_ms || record.age_count >= kAgeCountLimit) {
            drop_watch();
            return;
        }
        watch->record = record;
    }

    Watch& w = *watch;
    if (tyre_snapshot && (!record.tyres || *record.tyres != *tyre_snapshot)) {
        w.tyres_abandoned = true;
        tyre_report.reset();
    } else if (!tyre_snapshot && record.age_ms < kTyresTakenWithinMs && !w.tyres_abandoned) {
        // A record without tyres leaves the snapshot empty, and the first tyre report is then
        // given up below.
        tyre_snapshot = record.tyres;
    }
    if (now_ms < w.earliest_ms) return;
    if (w.recap == Recap::pending) {
        // Marked before the push, so the next evaluation does not raise the recap a second time.
        w.recap = Recap::raised;
        out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::PIT_EXIT_REQUESTED_RECAP), 2,
                                             stop_suffix(record.exit_id),
                                             PitExitRecap{record.requested.value_or(PitRequestSummary{}),
                                                          record.exit_id}));
    }
    // The tyre readings wait until the recap was said, or there was none.
    if ((w.recap != Recap::nothing_requested && w.recap != Recap::delivered) || w.tyres_abandoned || tyres_done ||
        (tyre_report && tyre_report->pending)) {
        return;
    }
    const std::optional<TyreReadingMode> mode = next_mode(tyre_report);
    if (!mode) return;
    // A number is drawn only when there are readings to report. Without readings or without a
    // number, the tyres are given up for this watch instead of being tried again on each
    // evaluation.
    const std::optional<std::uint64_t> number = tyre_snapshot ? next_tyre_report_number() : std::nullopt;
    if (!number) {
        w.tyres_abandoned = true;
        return;
    }
    auto report = std::make_shared<const TyresPitExitRecord>(
        TyresPitExitRecord{*tyre_snapshot, static_cast<std::uint8_t>(*mode), *number, record.exit_id, std::nullopt});
    // Copies the pointer before the candidate takes it by move below; in the other order the
    // family would keep a null record and could not match the spoken payload.
    tyre_report = TyreReport{report, true};
    out.push_back(make_callout_candidate(context, kind_byte(CalloutKind::TYRES_PIT_EXIT), 3,
                                         fmt::format("{}p{}", stop_suffix(record.exit_id), *number),
                                         TyresPitExit{std::move(report)}));
}

void book_pit_exit_spoken(TriggerState& state, const CalloutPayload& spoken) {
    auto* family = family_slot<PitExitFamily>(state, TriggerFamilyId::pit_exit_recap);
    if (family == nullptr || !pit_exit_holds(state, spoken)) return;
    if (std::holds_alternative<PitExitRecap>(spoken)) {
        family->watch->recap = PitExitFamily::Recap::delivered;
        return;
    }
    const auto* tyres = std::get_if<TyresPitExit>(&spoken);
    if (tyres == nullptr || !family->tyre_report || !family->tyre_report->pending || !tyres->record ||
        !tyre_record_matches(*tyres->record, *family->tyre_report->record)) {
        return;
    }
    const TyresPitExitRecord& said = *tyres->record;
    // A rear-pair report is followed only if its readings have a lowest one, the same condition
    // pit_exit_holds sets for the lowest report.
    const bool another_follows =
        said.mode == static_cast<std::uint8_t>(TyreReadingMode::front_pair) ||
        (said.mode == static_cast<std::uint8_t>(TyreReadingMode::rear_pair) && lowest_tread_reading(said.report));
    if (another_follows) {
        // The report stays with pending cleared, because next_mode reads from it which report
        // comes next.
        family->tyre_report->pending = false;
    } else {
        family->tyres_done = true;
        family->tyre_report.reset();
    }
}

void record_pit_exit_retired(TriggerState& state, const CalloutPayload& payload) {
    auto* family = family_slot<PitExitFamily>(state, TriggerFamilyId::pit_exit_recap);
    const bool recap = std::holds_alternative<PitExitRecap>(payload);
    // A payload of another stop or kind must not disturb the stop being watched now.
    if (family == nullptr || !family->watch || family->watch->record.exit_id != stop_of(payload) ||
        (!recap && !std::holds_alternative<TyresPitExit>(payload))) {
        return;
    }
    if (recap) {
        // The tyres need not wait for a recap that will never be said.
        if (family->watch->recap != PitExitFamily::Recap::delivered) {
            family->watch->recap = PitExitFamily::Recap::nothing_requested;
        }
    } else if (pit_exit_holds(state, payload)) {
        family->tyres_done = true;
    }
    family->tyre_report.reset();
}

bool pit_exit_holds(const TriggerState& state, const CalloutPayload& payload) {
    const auto* recap = std::get_if<PitExitRecap>(&payload);
    const auto* tyres = std::get_if<TyresPitExit>(&payload);
    // Payloads of other families are not judged here, so they hold. Callers still have to check
    // the kind before they use the watch.
    if (recap == nullptr && tyres == nullptr) return true;
    const auto* family = family_slot<PitExitFamily>(state, TriggerFamilyId::pit_exit_recap);
    if (family == nullptr || !family->watch || family->watch->record.exit_id != stop_of(payload)) return false;
    if (recap != nullptr) {
        // Requires raised, so once a recap is booked as delivered it no longer holds and cannot be
        // booked twice.
        return family->watch->recap == PitExitFamily::Recap::raised && family->watch->record.requested &&
               *family->watch->record.requested == recap->requested;
    }
    // Tested before the record comparison because finishing the tyres also clears tyre_report,
    // which would leave nothing to compare with.
    if (family->tyres_done) return true;
    if (!tyres->record || !family->tyre_report || !tyre_record_matches(*family->tyre_report->record, *tyres->record)) return false;
    return tyres->record->mode <= static_cast<std::uint8_t>(TyreReadingMode::rear_pair) ||
           lowest_tread_reading(tyres->record->report).has_value();
}

std::optional<std::uint64_t> pit_exit_deadline(const TriggerState& state, const CalloutPayload& payload) {
    const auto* family = family_slot<PitExitFamily>(state, TriggerFamilyId::pit_exit_recap);
    if (family == nullptr || !family->watch || family->watch->record.exit_id != stop_of(payload)) return std::nullopt;
    return family->watch->valid_until_ms;
}

}  // namespace zv::callouts
