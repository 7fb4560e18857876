#pragma once

// A call-out is decided on the live tick but reaches the driver later, so
// every call-out that states a live fact is published with a view of what it
// claimed and the evidence it came from. Just before it is delivered, and
// again before it is spoken, the claim is derived afresh from the newest
// frame; a call-out whose view is no longer current is dropped rather than
// tell the driver something that stopped being true.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "kernel/fuel/fuel_pit_observations.hpp"
#include "live/publisher.hpp"
#include "readout/briefing_view.hpp"
#include "readout/callout_view_records.hpp"
#include "readout/frame/fuel_card.hpp"
#include "readout/pit_readback.hpp"
#include "readout/frame/runtime_gaps.hpp"
#include "readout/frame/runtime_track_gaps.hpp"
#include "readout/scoring_rows_view.hpp"

namespace zv::readout {

enum class ViewKind : std::uint8_t {
    callout_evidence = 0,
    acknowledgement = 1,
    timing_gate = 2,
    due_item = 3,
    pit_service = 4,
    class_gap = 5,
    scoring_rows = 6,
    briefing = 7,
    fuel_observation = 8,
    fuel_card = 9,
    threshold = 10,
    readback = 11,
    unconditional = 12,
    none = 13,  // nothing is registered under the id
};

// The published class gaps a gap call-out announced, with the names it spoke
// and the alert range it was raised for.
struct ClassGapViewRecord {
    ViewDeadlines deadlines;
    ClassGapCalloutView announced;
    std::array<std::optional<std::string>, 2> names;  // the neighbours ahead and behind
    std::optional<GapAlertContext> alert;
    std::uint64_t alert_key = 0;
};

// The fuel card a fuel status call-out announced.
struct FuelCardViewRecord {
    ViewDeadlines deadlines;
    FuelCard card;
};

// A view's record, by its kind: the alternative after the empty one is kind
// 0, and so on in kind order. The unconditional kind has no record.
using ViewRecord = std::variant<std::monostate, std::shared_ptr<ViewCell<CalloutEvidenceViewRecord>>,
                                std::shared_ptr<ViewCell<AcknowledgementViewRecord>>,
                                std::shared_ptr<ViewCell<TimingGateViewRecord>>,
                                std::shared_ptr<ViewCell<DueItemViewRecord>>,
                                std::shared_ptr<ViewCell<PitServiceViewRecord>>,
                                std::shared_ptr<ViewCell<ClassGapViewRecord>>,
                                std::shared_ptr<ViewCell<ScoringRowsViewRecord>>,
                                std::shared_ptr<ViewCell<BriefingViewRecord>>,
                                std::shared_ptr<ViewCell<FuelObservationViewRecord>>,
                                std::shared_ptr<ViewCell<FuelCardViewRecord>>,
                                std::shared_ptr<ViewCell<ThresholdViewRecord>>,
                                std::shared_ptr<ViewCell<ReadbackViewRecord>>>;
static_assert(std::variant_size_v<ViewRecord> == static_cast<std::size_t>(ViewKind::unconditional) + 1);

// Which engineer voice binding a call-out speaks for: its key and the turn
// of the conversation it was made in.
struct BindingIdentity {
    std::uint64_t key = 0;
    std::string conversation;
    std::string turn;
    std::optional<std::string> text;
    std::uint8_t status = 0;

    bool operator==(const BindingIdentity&) const = default;
};

// What the voice host delivers for a call-out, for which binding, and until
// when it may be delivered.
struct CalloutDelivery {
    std::string id;
    BindingIdentity binding;
    core::MonotonicTime deadline{};
};

struct PublishedView {
    ViewKind kind = ViewKind::unconditional;
    ViewRecord record;  // empty for the unconditional kind
    std::shared_ptr<const CalloutDelivery> delivery;
    bool keep = false;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::function<bool()> valid;

    // Kept, or else holding a view that is neither cancelled nor invalid.
    bool wanted() const;
};

// A view of the record's kind, in a fresh cell.
template <typename Record>
PublishedView publish_view(Record record, std::shared_ptr<const CalloutDelivery> delivery) {
    auto cell = std::make_shared<ViewCell<Record>>();
    cell->record = std::move(record);
    PublishedView view;
    view.record = std::move(cell);
    view.kind = static_cast<ViewKind>(view.record.index() - 1);
    view.delivery = std::move(delivery);
    return view;
}
PublishedView unconditional_view(std::shared_ptr<const CalloutDelivery> delivery);

struct ViewLookup {
    ViewKind kind = ViewKind::none;
    ViewRecord record;
    std::shared_ptr<const CalloutDelivery> delivery;
    bool wanted = false;
};

struct InFlightCallout {
    std::string id;
    std::uint64_t binding_key = 0;
};

inline constexpr std::size_t kViewLogEntries = 32;

// The views of the running live service, shared by the call-out scheduler and
// the voice host's native operations. Every member under its own lock.
class CalloutViewRegistry {
public:
    void publish(std::string id, PublishedView view);
    void withdraw(const std::string& id);
    ViewLookup lookup(const std::string& id) const;

    // The call-out the voice host is delivering, under the binding it was
    // registered for; cleared with `std::nullopt`.
    void set_in_flight(std::optional<InFlightCallout> in_flight);
    // Views cancelled or no longer valid are dropped first.
    std::optional<InFlightCallout> sweep_and_read_in_flight();

    void append_text(std::string_view text);
    void append_pair(std::string_view text, std::uint32_t value);
    std::deque<std::string> texts() const;
    std::deque<std::pair<std::string, std::uint32_t>> pairs() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, PublishedView, std::less<>> views_;
    std::optional<InFlightCallout> in_flight_;
    mutable std::mutex texts_lock_;
    std::deque<std::string> texts_;
    mutable std::mutex pairs_lock_;
    std::deque<std::pair<std::string, std::uint32_t>> pairs_;
};

// Whether the view is still inside its deadlines at `now`.
bool is_view_fresh_at(const ViewLookup& view, core::MonotonicTime now);

// The live evidence a view is re-derived from, read together for one check.
struct ClassGapEvidence {
    const ClassNeighbourSlot& slot;
    ClassGapFrame frame;
    bool scoring_stale = true;
    std::uint32_t session_flags = 0;
    // Now on the live clock the slot's views are published by, when that is
    // not the clock of the check itself: the readings age by it.
    std::optional<core::MonotonicTime> slot_now;
};

struct ViewEvidence {
    const live::LiveStatusDto* status = nullptr;
    const kernel::FuelPitObservations* observations = nullptr;
    const ClassGapEvidence* class_gaps = nullptr;
    // The frame the status was published with, and its scoring as the timing reads it.
    const live::LiveFrame* frame = nullptr;
    const ClassGapFrame* scoring = nullptr;
};

// Whether the claim of the view still holds of the newest frame: its
// deadlines, then the claim derived afresh. A view whose claim fails is
// expired; one checked without the live status (or, for class gaps, without
// their evidence) is only not current.
bool is_current(const ViewLookup& view, const ViewEvidence& evidence, core::MonotonicTime now);

// Whether the call-out may be spoken now: an acknowledgement's or a pit exit
// reading's claim still holds, a class gap's names spoken then are the names
// of the neighbours now, a briefing rendered again reads the same, and a
// scheduled claim (timing gate, due item) stays true until its text has
// been spoken in full. The other kinds have no speech rule and answer true.
bool is_current_for_speech(const ViewLookup& view, const ViewEvidence& evidence,
                           const std::array<std::optional<std::string>, 2>& names_now, core::MonotonicTime now);

// The speed threshold view's status now: 0 above, 1 at or below, 3 not known
// (not a threshold view, expired, or without its evidence).
std::uint8_t threshold_status(const ViewLookup& view, const ViewEvidence& evidence, core::MonotonicTime now);

// How long a text takes to speak: about 14 bytes a second, a second at least.
std::uint64_t speaking_time_ms(std::string_view text);
// Whether the text can be spoken in full before `deadline`.
bool fits_speech(std::string_view text, core::MonotonicTime now, core::MonotonicTime deadline);

}  // namespace zv::readout
