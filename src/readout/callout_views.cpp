/*
 * Re-derives the claim of a published call-out from the newest live evidence and keeps the
 * registry those call-outs are looked up in. A lookup copies the view but shares its record cell,
 * so an expired mark set by one check is seen by each holder of that cell. For most kinds a check
 * runs in a fixed order: deadlines, then whether the evidence could be read, then the claim
 * itself. A failed claim marks the cell for good, while missing evidence normally just answers no.
 * The registry lock guards the map and the in-flight entry, and each cell has its own lock for its
 * record.
 */
#include "readout/callout_views.hpp"

#include <algorithm>
#include <cmath>

namespace zv::readout {

namespace {

// Both lap bounds are inclusive: fuel_card_holds accepts 2 and 10 remaining laps and refuses 1 and
// 11.
constexpr std::uint32_t kMinCardLaps = 2;
constexpr std::uint32_t kMaxCardLaps = 10;
constexpr double kMinCardSurplus = 1.0;
constexpr std::uint64_t kMinSpeakingMs = 1000;

// Asking for freshness can write: deadlines_hold sets the sticky mark on a miss. That is why the
// cell is taken non-const and its lock is held for the whole test.
template <typename Record>
bool fresh_in(ViewCell<Record>& cell, core::MonotonicTime now) {
    const std::scoped_lock guard(cell.lock);
    return deadlines_hold(cell.record.deadlines, now);
}

// A readback view is fresh only while the readback it waits on is pending.
bool fresh_in(ViewCell<ReadbackViewRecord>& cell, core::MonotonicTime now) {
    // As a plain function this overload wins over the template above for readback cells, so their
    // pending state is tested as well.
    const std::scoped_lock guard(cell.lock);
    return readback_is_fresh(cell.record, now);
}

// Marks the view for good and always returns false, so a caller can write `holds || expire(cell)`
// and return the result. Both flags change under one lock, so a reader that takes the lock never
// sees expired and active set together by this step.
template <typename Record>
bool expire(ViewCell<Record>& cell) {
    const std::scoped_lock guard(cell.lock);
    cell.record.deadlines.expired = true;
    cell.record.deadlines.active = false;
    return false;
}

// Takes a snapshot so that a claim can be derived without holding the cell's lock. The deadline
// marks in the copy may be out of date by the time it is used; changes to them must go to the
// cell.
template <typename Record>
Record copy_of(const ViewCell<Record>& cell) {
    const std::scoped_lock guard(cell.lock);
    return cell.record;
}

// The class gaps derived now still show every side the call-out announced,
// measured, under a minute and within the range the alert was raised for.
bool class_gap_holds(const ClassGapViewRecord& record, const ClassGapEvidence& evidence, core::MonotonicTime now) {
    const auto view = class_gap_callout_view(evidence.slot, evidence.frame, evidence.scoring_stale,
                                             evidence.session_flags, LiveClockRecord{}, false,
                                             evidence.slot_now.value_or(now));
    if (!view) return false;
    // Index 0 is the side ahead and 1 the side behind, matching the order of the readings. A side
    // that was not announced is skipped, so losing its gap does not fail the view.
    const std::array<bool, 2> announced{record.announced.ahead, record.announced.behind};
    for (std::size_t side = 0; side < 2; ++side) {
        if (!announced[side]) continue;
        const ClassGapReading& reading = view->pair.readings[side];
        // The kind is tested first, so the limit and the alert range are applied only to a gap
        // measured in seconds. One announced side that fails is enough to fail the whole claim.
        if (reading.kind != ClassGapKind::seconds || !(reading.gap_s < kClassGapCalloutLimit) ||
            !gap_within_alert_range(record.alert, record.alert_key, reading.gap_s)) {
            return false;
        }
    }
    return true;
}

// The card computed now still says the fuel reaches the end with at least a
// lap to spare, from the same evidence, in a short race, with no fuel added.
bool fuel_card_holds(const FuelCard& published, const ViewEvidence& evidence) {
    if (!evidence.observations) return false;
    const live::LiveStatusDto& status = *evidence.status;
    // The window, margin and reference come from the published card, so a setting changed since
    // then cannot make the two cards differ; a difference must come from the evidence.
    const FuelCard now = fuel_card(*evidence.observations, status, published.window, published.margin,
                                   published.card_reference);
    // The surplus test is written as a negated >= so that a NaN surplus fails instead of slipping
    // through.
    if (now.status != FuelCardStatus::enough_fuel || now.remaining_laps < kMinCardLaps ||
        now.remaining_laps > kMaxCardLaps || !(now.surplus >= kMinCardSurplus) || !cards_equal(now, published)) {
        return false;
    }
    // The status must describe the same context and be no older than the one the card was made
    // from; an equal revision is accepted.
    if (context_digest(status) != published.context_digest || status.revision < published.status_revision) {
        return false;
    }
    // The need is based on the published card, with one lap on top of the margin. With margin 0.5,
    // 4 laps remaining and an average of 3.0, it is (0.5 + 4 + 1) * 3.0 = 16.5. If 18.0 was
    // published, a level of 17.0 holds, 16.0 is too little, and 18.5 fails because the level rose.
    const double needed = (published.margin + published.remaining_laps + 1) * published.average;
    return now.fuel_level <= published.fuel_level && now.fuel_level >= needed;
}

// Whether the evidence a claim is derived from could be read for this check.
bool evidence_read(const ClassGapViewRecord&, const ViewEvidence& e) { return e.class_gaps != nullptr; }
// Only the status is required here. Missing observations are left to fuel_card_holds, which treats
// them as a failed claim, so the view expires.
bool evidence_read(const FuelCardViewRecord&, const ViewEvidence& e) { return e.status != nullptr; }
bool evidence_read(const ScoringRowsViewRecord&, const ViewEvidence& e) {
    return e.status != nullptr && e.frame != nullptr && e.scoring != nullptr;
}
// Serves the record types without an overload of their own. The observations are not tested, so
// the claims that take them receive a pointer that may be null.
template <typename Record>
bool evidence_read(const Record&, const ViewEvidence& e) {
    return e.status != nullptr && e.frame != nullptr;
}

// The claim_holds overloads are chosen by record type and dereference the evidence without testing
// it. They may be called only after evidence_read has passed for the same record and evidence.
bool claim_holds(const ClassGapViewRecord& r, const ViewEvidence& e, core::MonotonicTime now) {
    return class_gap_holds(r, *e.class_gaps, now);
}
bool claim_holds(const FuelCardViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return fuel_card_holds(r.card, e);
}
bool claim_holds(const AcknowledgementViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return acknowledgement_holds(r, *e.status, *e.frame);
}
bool claim_holds(const TimingGateViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return timing_gate_holds(r, *e.status, *e.frame);
}
bool claim_holds(const DueItemViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return due_item_holds(r, *e.status, *e.frame);
}
// Unknown counts as a failed claim here just as "at or below" does, so a frame that no longer
// supports the comparison also expires the view.
bool claim_holds(const ThresholdViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return threshold_status_of(r, *e.status, *e.frame) == kThresholdAbove;
}
bool claim_holds(const PitServiceViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return pit_service_holds(r, *e.status, *e.frame, e.observations);
}
bool claim_holds(const FuelObservationViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return fuel_observation_holds(r, *e.status, *e.frame, e.observations);
}
bool claim_holds(const CalloutEvidenceViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return callout_evidence_holds(r, *e.status, *e.frame);
}
bool claim_holds(const ScoringRowsViewRecord& r, const ViewEvidence& e, core::MonotonicTime) {
    return scoring_rows_hold(r, *e.status, *e.frame, *e.scoring);
}
// The last argument is false for this check; is_current_for_speech passes true to have the
// rendered text compared too.
bool claim_holds(const BriefingViewRecord& r, const ViewEvidence& e, core::MonotonicTime now) {
    return briefing_holds(r, *e.status, *e.frame, now, false);
}

// Fresh, then the claim derived afresh; a claim that fails expires the view,
// evidence that could not be read leaves it as it is.
template <typename Record>
bool cell_current(ViewCell<Record>& cell, const ViewEvidence& evidence, core::MonotonicTime now) {
    // Each step takes and releases the cell's lock on its own. Holding it across them would
    // deadlock, since fresh_in, copy_of and expire all lock the same non-recursive mutex.
    if (!fresh_in(cell, now)) return false;
    const Record record = copy_of(cell);
    if (!evidence_read(record, evidence)) return false;
    return claim_holds(record, evidence, now) || expire(cell);
}

// A readback view waits for its confirmation: not current meanwhile, and
// expired only once its readback or its request is finished.
bool cell_current(ViewCell<ReadbackViewRecord>& cell, const ViewEvidence& evidence, core::MonotonicTime now) {
    if (!evidence.status || !evidence.frame) return false;
    // Unlike the general version, the lock stays held throughout, because readback_is_current
    // works on the record in the cell and not on a copy.
    const std::scoped_lock guard(cell.lock);
    if (readback_is_current(cell.record, *evidence.status, *evidence.frame, evidence.observations, now)) return true;
    if (cell.record.request_finished->load()) {
        cell.record.deadlines.expired = true;
        cell.record.deadlines.active = false;
    }
    return false;
}

// The text of a scheduled claim, which must be spoken before its deadline.
template <typename Record>
std::optional<std::pair<std::string, core::MonotonicTime>> scheduled_text(const ViewLookup& view) {
    // A view of another kind holds a different alternative, so it yields no text instead of
    // throwing.
    const auto* cell = std::get_if<std::shared_ptr<ViewCell<Record>>>(&view.record);
    if (!cell) return std::nullopt;
    const Record record = copy_of(**cell);
    // The earlier deadline limits the speech: with deadlines at 5000 ms and 4200 ms, the text must
    // be finished by 4200 ms.
    return std::pair{record.text, std::min(record.deadlines.first, record.deadlines.second)};
}

}  // namespace

// `keep` overrides cancellation, a failing `valid` and even kind none. Without it, an empty
// `valid` means there is no further condition.
bool PublishedView::wanted() const {
    if (keep) return true;
    return kind != ViewKind::none && !cancelled->load() && (!valid || valid());
}

PublishedView unconditional_view(std::shared_ptr<const CalloutDelivery> delivery) {
    PublishedView view;
    view.kind = ViewKind::unconditional;
    view.delivery = std::move(delivery);
    return view;
}

// Publishing under an id already in use replaces the view. Lookups handed out earlier keep the old
// cell alive through their shared pointer and do not see the new one.
void CalloutViewRegistry::publish(std::string id, PublishedView view) {
    const std::scoped_lock guard(lock_);
    views_.insert_or_assign(std::move(id), std::move(view));
}

void CalloutViewRegistry::withdraw(const std::string& id) {
    const std::scoped_lock guard(lock_);
    views_.erase(id);
}

// `wanted` is evaluated under the registry lock, so a view's `valid` callback must not call back
// into the registry's locked members: the mutex is not recursive.
ViewLookup CalloutViewRegistry::lookup(const std::string& id) const {
    const std::scoped_lock guard(lock_);
    const auto it = views_.find(id);
    if (it == views_.end()) return ViewLookup{};
    const PublishedView& view = it->second;
    // A swept view stays in the map, so its delivery is still reported, and it is still wanted if
    // it was kept.
    if (view.kind == ViewKind::none) return ViewLookup{ViewKind::none, {}, view.delivery, view.wanted()};
    return ViewLookup{view.kind, view.record, view.delivery, view.wanted()};
}

void CalloutViewRegistry::set_in_flight(std::optional<InFlightCallout> in_flight) {
    const std::scoped_lock guard(lock_);
    in_flight_ = std::move(in_flight);
}

// Swept views are emptied, not erased; withdraw removes them. The sweep ignores `keep`, so a kept
// view loses its record too. Sweep and read share one lock, so no publish can fall between them.
std::optional<InFlightCallout> CalloutViewRegistry::sweep_and_read_in_flight() {
    const std::scoped_lock guard(lock_);
    for (auto& [id, view] : views_) {
        if (view.cancelled->load() || (view.valid && !view.valid())) {
            view.kind = ViewKind::none;
            view.record = std::monostate{};
        }
    }
    return in_flight_;
}

void CalloutViewRegistry::append_text(std::string_view text) {
    const std::scoped_lock guard(texts_lock_);
    // Dropping the oldest entry before adding keeps the log at 32: the 33rd text pushes out the
    // first.
    if (texts_.size() == kViewLogEntries) texts_.pop_front();
    texts_.emplace_back(text);
}

void CalloutViewRegistry::append_pair(std::string_view text, std::uint32_t value) {
    const std::scoped_lock guard(pairs_lock_);
    if (pairs_.size() == kViewLogEntries) pairs_.pop_front();
    pairs_.emplace_back(std::string(text), value);
}

std::deque<std::string> CalloutViewRegistry::texts() const {
    const std::scoped_lock guard(texts_lock_);
    return texts_;
}

std::deque<std::pair<std::string, std::uint32_t>> CalloutViewRegistry::pairs() const {
    const std::scoped_lock guard(pairs_lock_);
    return pairs_;
}

bool is_view_fresh_at(const ViewLookup& view, core::MonotonicTime now) {
    return std::visit(
        [&](const auto& record) {
            using T = std::decay_t<decltype(record)>;
            // Both the unconditional kind and an empty lookup hold no record, so the kind has to
            // tell them apart.
            if constexpr (std::is_same_v<T, std::monostate>) {
                return view.kind == ViewKind::unconditional;
            } else {
                return fresh_in(*record, now);
            }
        },
        view.record);
}

bool is_current(const ViewLookup& view, const ViewEvidence& evidence, core::MonotonicTime now) {
    if (view.kind == ViewKind::none) return false;
    if (view.kind == ViewKind::unconditional) return true;
    return std::visit(
        [&](const auto& cell) {
            using T = std::decay_t<decltype(cell)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return false;
            } else {
                return cell_current(*cell, evidence, now);
            }
        },
        view.record);
}

bool is_current_for_speech(const ViewLookup& view, const ViewEvidence& evidence,
                           const std::array<std::optional<std::string>, 2>& names_now, core::MonotonicTime now) {
    switch (view.kind) {
        case ViewKind::none: return false;
        case ViewKind::class_gap: {
            const auto* cell = std::get_if<std::shared_ptr<ViewCell<ClassGapViewRecord>>>(&view.record);
            // Changed names only stop the speech; they do not expire the view, unlike a gap claim
            // that fails inside is_current.
            return cell && is_current(view, evidence, now) && copy_of(**cell).names == names_now;
        }
        case ViewKind::acknowledgement:
        case ViewKind::fuel_observation: return is_current(view, evidence, now);
        case ViewKind::briefing: {
            // Before speaking, the briefing rendered from the newest record must read the same.
            const auto* cell = std::get_if<std::shared_ptr<ViewCell<BriefingViewRecord>>>(&view.record);
            // This path does not go through cell_current, so it repeats the freshness and evidence
            // tests before dereferencing. Missing evidence leaves the view unmarked, while a
            // briefing that reads differently expires it.
            if (!cell || !fresh_in(**cell, now) || !evidence.status || !evidence.frame) return false;
            return briefing_holds(copy_of(**cell), *evidence.status, *evidence.frame, now, true) || expire(**cell);
        }
        case ViewKind::timing_gate:
        case ViewKind::due_item: {
            const auto text = view.kind == ViewKind::timing_gate ? scheduled_text<TimingGateViewRecord>(view)
                                                                 : scheduled_text<DueItemViewRecord>(view);
            // A text that no longer fits before its deadline is refused without marking the view.
            return text && is_current(view, evidence, now) && fits_speech(text->first, now, text->second);
        }
        default: return true;
    }
}

// Reports the comparison without expiring the view when the car is at or below the threshold,
// whereas is_current would expire it. Only a passed deadline leaves a mark here.
std::uint8_t threshold_status(const ViewLookup& view, const ViewEvidence& evidence, core::MonotonicTime now) {
    const auto* cell = std::get_if<std::shared_ptr<ViewCell<ThresholdViewRecord>>>(&view.record);
    if (!cell || !fresh_in(**cell, now) || !evidence.status || !evidence.frame) return kThresholdUnknown;
    return threshold_status_of(copy_of(**cell), *evidence.status, *evidence.frame);
}

// Multiplying before dividing keeps the precision: 70 bytes give 70 * 500 / 7 = 5000 ms, while 5
// bytes give 357 and are raised to 1000. The size is in bytes, so a letter stored as two bytes
// counts twice.
std::uint64_t speaking_time_ms(std::string_view text) {
    return std::max(kMinSpeakingMs, static_cast<std::uint64_t>(text.size()) * 500 / 7);
}

// Ending exactly on the deadline still fits: 42 bytes take 3000 ms, so starting at 10.000 s meets
// a deadline of 13.000 s but not one of 12.999 s.
bool fits_speech(std::string_view text, core::MonotonicTime now, core::MonotonicTime deadline) {
    return now + std::chrono::milliseconds(speaking_time_ms(text)) <= deadline;
}

}  // namespace zv::readout
