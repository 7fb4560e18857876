/*
 * Keeps the views published for call-outs and decides whether what they claim still holds. The
 * builders wrap a record in a shared cell, the registry stores the view by id, and lookup hands
 * out copies that point to the same cell, so an expiry found through one copy shows in the others.
 * is_current tests the deadlines first and then derives the claim again from present evidence. The
 * registry's views, its text log and its pair log are each guarded by a lock of their own.
 */
#include "overlays/callout_views.hpp"

#include <algorithm>
#include <cmath>

namespace zv::overlays {

namespace {

constexpr std::uint32_t kMinCardLaps = 2;
constexpr std::uint32_t kMaxCardLaps = 10;
constexpr double kMinCardSurplus = 1.0;
constexpr std::uint64_t kMinSpeakingMs = 1000;

PublishedView view_of(ViewKind kind, ViewRecord record, std::shared_ptr<const CalloutDelivery> delivery) {
    PublishedView view;
    view.kind = kind;
    view.record = std::move(record);
    view.delivery = std::move(delivery);
    return view;
}

template <typename Record>
std::shared_ptr<ViewCell<Record>> cell_of(Record record) {
    auto cell = std::make_shared<ViewCell<Record>>();
    cell->record = std::move(record);
    return cell;
}

template <typename Record>
bool fresh_in(ViewCell<Record>& cell, core::MonotonicTime now) {
    const std::scoped_lock guard(cell.lock);
    return deadlines_hold(cell.record.deadlines, now);
}

// Returns false so that a caller can write "holds || expire(cell)": a failed claim marks the cell
// and gives the answer in one expression.
template <typename Record>
bool expire(ViewCell<Record>& cell) {
    const std::scoped_lock guard(cell.lock);
    cell.record.deadlines.expired = true;
    return false;
}

// Working on a copy lets the claim be derived again without holding the cell's lock.
template <typename Record>
Record copy_of(const ViewCell<Record>& cell) {
    const std::scoped_lock guard(cell.lock);
    return cell.record;
}

// The class gaps derived now still show every side the call-out announced,
// measured, under a minute and within the range the alert was raised for.
bool class_gap_holds(const ClassGapViewRecord& record, const ClassGapEvidence& evidence, core::MonotonicTime now) {
    const auto view = class_gap_callout_view(evidence.slot, evidence.frame, evidence.scoring_stale,
                                             evidence.session_flags, LiveClockRecord{}, false, now);
    if (!view) return false;
    const std::array<bool, 2> announced{record.announced.ahead, record.announced.behind};
    for (std::size_t side = 0; side < 2; ++side) {
        // A side that was not announced is skipped, so its reading may change or vanish without
        // ending the claim.
        if (!announced[side]) continue;
        const ClassGapReading& reading = view->pair.readings[side];
        // The negated less-than also rejects a NaN gap, which a plain greater-or-equal test would
        // not catch.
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
    // The caller must have checked status for null, as is_current does.
    const live::LiveStatusDto& status = *evidence.status;
    const FuelCard now = fuel_card(*evidence.observations, status, published.window, published.margin,
                                   published.card_reference);
    // Two and ten remaining laps both still pass. The negated surplus test rejects NaN as well as
    // anything under one lap.
    if (now.status != FuelCardStatus::enough_fuel || now.remaining_laps < kMinCardLaps ||
        now.remaining_laps > kMaxCardLaps || !(now.surplus >= kMinCardSurplus) || !cards_equal(now, published)) {
        return false;
    }
    if (context_digest(status) != published.context_digest || status.revision < published.status_revision) {
        return false;
    }
    // The fuel for the published laps, the margin and one lap more. With a margin of 0.5, 5 laps
    // and an average of 3.0 this is 6.5 * 3.0 = 19.5, so the level must lie between 19.5 and the
    // published level; a rise since publication ends the claim.
    const double needed = (published.margin + published.remaining_laps + 1) * published.average;
    return now.fuel_level <= published.fuel_level && now.fuel_level >= needed;
}

}  // namespace

// Both deadlines are exclusive: a time equal to either has missed it. The first miss sets expired,
// so a later call with an earlier time cannot bring the view back.
bool deadlines_hold(ViewDeadlines& deadlines, core::MonotonicTime now) {
    if (deadlines.expired) return false;
    if (now < deadlines.first && now < deadlines.second) return true;
    deadlines.expired = true;
    return false;
}

bool PublishedView::wanted() const {
    // keep wins over cancellation, over the valid callback and over a kind of none. Without it, an
    // unset callback counts as valid.
    if (keep) return true;
    return kind != ViewKind::none && !cancelled->load() && (!valid || valid());
}

PublishedView class_gap_view(ClassGapViewRecord record, std::shared_ptr<const CalloutDelivery> delivery) {
    return view_of(ViewKind::class_gap, cell_of(std::move(record)), std::move(delivery));
}

PublishedView fuel_card_view(FuelCardViewRecord record, std::shared_ptr<const CalloutDelivery> delivery) {
    return view_of(ViewKind::fuel_card, cell_of(std::move(record)), std::move(delivery));
}

PublishedView unconditional_view(std::shared_ptr<const CalloutDelivery> delivery) {
    return view_of(ViewKind::unconditional, std::monostate{}, std::move(delivery));
}

void CalloutViewRegistry::publish(std::string id, PublishedView view) {
    const std::scoped_lock guard(lock_);
    views_.insert_or_assign(std::move(id), std::move(view));
}

void CalloutViewRegistry::withdraw(const std::string& id) {
    const std::scoped_lock guard(lock_);
    views_.erase(id);
}

ViewLookup CalloutViewRegistry::lookup(const std::string& id) const {
    const std::scoped_lock guard(lock_);
    const auto it = views_.find(id);
    if (it == views_.end()) return ViewLookup{};
    const PublishedView& view = it->second;
    if (view.kind == ViewKind::none) return ViewLookup{ViewKind::none, {}, view.delivery, view.wanted()};
    return ViewLookup{view.kind, view.record, view.delivery, view.wanted()};
}

void CalloutViewRegistry::set_in_flight(std::optional<InFlightCallout> in_flight) {
    const std::scoped_lock guard(lock_);
    in_flight_ = std::move(in_flight);
}

std::optional<InFlightCallout> CalloutViewRegistry::sweep_and_read_in_flight() {
    const std::scoped_lock guard(lock_);
    // A swept entry stays in the map with its delivery, so lookup still finds the id, now with
    // kind none and no record. Copies handed out earlier keep their own pointer to the cell.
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
    // The oldest entry goes first, so the log holds at most kViewLogEntries texts.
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

// The view is const, but the cell it points to is shared and can be marked expired here, through
// fresh_in and deadlines_hold.
bool is_view_fresh_at(const ViewLookup& view, core::MonotonicTime now) {
    return std::visit(
        [&](const auto& record) {
            using T = std::decay_t<decltype(record)>;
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
    // Tested before the evidence, so an expired cell is refused without deriving the claim again.
    if (!is_view_fresh_at(view, now)) return false;
    if (const auto* cell = std::get_if<std::shared_ptr<ViewCell<ClassGapViewRecord>>>(&view.record)) {
        // Evidence that could not be read says nothing about the claim.
        if (!evidence.class_gaps) return false;
        const ClassGapViewRecord record = copy_of(**cell);
        return class_gap_holds(record, *evidence.class_gaps, now) || expire(**cell);
    }
    if (const auto* cell = std::get_if<std::shared_ptr<ViewCell<FuelCardViewRecord>>>(&view.record)) {
        if (!evidence.status) return false;
        const FuelCardViewRecord record = copy_of(**cell);
        return fuel_card_holds(record.card, evidence) || expire(**cell);
    }
    return false;
}

bool is_current_for_speech(const ViewLookup& view, const ViewEvidence& evidence,
                           const std::array<std::optional<std::string>, 2>& names_now, core::MonotonicTime now) {
    if (view.kind == ViewKind::none) return false;
    const auto* cell = std::get_if<std::shared_ptr<ViewCell<ClassGapViewRecord>>>(&view.record);
    if (!cell) return true;
    if (!is_current(view, evidence, now)) return false;
    // Both places are compared, absent names included, so a name that appeared, vanished or
    // changed since publication also stops the speech.
    return copy_of(**cell).names == names_now;
}

std::uint64_t speaking_time_ms(std::string_view text) {
    // Integer arithmetic on the byte count: 70 bytes give 70 * 500 / 7 = 5000 ms, and texts of up
    // to 14 bytes get the 1000 ms minimum. Characters encoded in several bytes lengthen the
    // estimate.
    return std::max(kMinSpeakingMs, static_cast<std::uint64_t>(text.size()) * 500 / 7);
}

bool fits_speech(std::string_view text, core::MonotonicTime now, core::MonotonicTime deadline) {
    // Speech that would end exactly at the deadline still fits.
    return now + std::chrono::milliseconds(speaking_time_ms(text)) <= deadline;
}

}  // namespace zv::overlays
