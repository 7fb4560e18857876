/*
 * Raises a call-out for a pit service status that has held briefly, and repeats a positioning
 * warning while the car stays stopped under the same status. Each evaluation compares the reading
 * with the previous snapshot, gives a new call-out an occurrence number and keeps that in pending.
 * Once the call-out is spoken, book_pit_status_spoken has to run, since it marks the occurrence
 * delivered and arms the gate without which evaluate raises no repeat. pit_status_holds tests a
 * payload against the same state, so a call-out stops holding when the status changes.
 */
#include "callouts/pit_status.hpp"

#include <cmath>
#include <fmt/format.h>

#include "callouts/family_slot.hpp"
#include "callouts/scheduler.hpp"

namespace zv::callouts {

namespace {
constexpr std::uint16_t kWorking = 1;
constexpr std::uint16_t kComplete = 2;
constexpr std::uint16_t kTooFarLeft = 100;
constexpr std::uint16_t kBadAngle = 104;
constexpr std::uint16_t kCannotFix = 105;

bool positioning(std::uint16_t status) { return status >= kTooFarLeft && status <= kBadAngle; }
// Codes 0 to 2 and 100 to 105 pass. Any other code, such as 3, makes evaluate forget its state,
// including a pending warning.
bool known_status(std::uint16_t status) { return status <= kComplete || (status >= kTooFarLeft && status <= kCannotFix); }
}  // namespace

std::optional<CalloutKind> pit_service_status_kind(std::uint16_t status) {
    switch (status) {
    case kWorking: return CalloutKind::PIT_SERVICE_WORKING;
    case kComplete: return CalloutKind::PIT_SERVICE_COMPLETE;
    case 100: return CalloutKind::PIT_POSITION_LEFT;
    case 101: return CalloutKind::PIT_POSITION_RIGHT;
    case 102: return CalloutKind::PIT_POSITION_FORWARD;
    case 103: return CalloutKind::PIT_POSITION_BACK;
    case 104: return CalloutKind::PIT_POSITION_ANGLE;
    case kCannotFix: return CalloutKind::PIT_SERVICE_CANNOT_FIX;
    default: return std::nullopt;
    }
}

// Leaves counter and repeat_counter alone, so an occurrence raised after forgetting gets a new
// number and an older call-out cannot match it.
void PitServiceStatusFamily::forget() {
    previous.reset();
    status_since_ms.reset();
    announced = false;
    completed_after_working = false;
    pending.reset();
    delivered_positioning.reset();
    in_box_since_ms.reset();
    repeat_gate_ms.reset();
    repeat_slot.reset();
}

void PitServiceStatusFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler&,
                                      std::vector<CalloutCandidate>& out) {
    const bool stale = family_stale(last_evaluated_ms, now_ms);
    const PitStatusBlock& block = context.flag_pit.pit.status;
    if (block.box_state == kBoxAbsent || context.track_location != 1 || context.callouts_held ||
        !known_status(block.status)) {
        forget();
        return;
    }
    if (!std::isfinite(block.time_s) || block.time_s < 0.0) return;  // skipped, nothing changes
    const Snapshot now_snapshot{block.time_s, block.identity, block.status, block.box_state};
    // The first reading is a baseline and raises nothing; the hold time of its status starts here.
    if (!previous) {
        previous = now_snapshot;
        status_since_ms = now_ms;
        return;
    }
    // The reading that breaks continuity is not kept either. The next usable one becomes the
    // baseline, so a status has to hold its time again after a gap.
    if (stale || !observation_continues(previous->identity, previous->time_s, block.identity, block.time_s)) {
        forget();
        return;
    }
    const std::uint16_t old_status = std::exchange(previous, now_snapshot)->status;
    // Everything tied to the old occurrence goes at once, so a warning for 100 neither holds nor
    // repeats after the status moves to 101.
    if (block.status != old_status) {
        status_since_ms = now_ms;
        announced = false;
        pending.reset();
        delivered_positioning.reset();
        repeat_gate_ms.reset();
        repeat_slot.reset();
        // Needs the direct step from 1 to 2. With 1, 0, 2 the old status is 0, and completion
        // stays unannounced.
        completed_after_working = block.status == kComplete && old_status == kWorking;
    }
    if (block.box_state == kBoxStopped) {
        if (!in_box_since_ms) in_box_since_ms = now_ms;
    } else {
        // Moving off restarts the 500 ms stop time but keeps pending, so the same occurrence can
        // repeat once the car has stopped again.
        in_box_since_ms.reset();
        repeat_slot.reset();
    }
    // Expiry comes before the repeat check below, so an unspoken repeat can be replaced in the
    // same evaluation.
    if (repeat_slot && now_ms >= repeat_slot->expires_ms) repeat_slot.reset();

    // Status 0 has no kind and raises nothing. Completion is raised on the evaluation that sees
    // it, while other codes wait 250 ms: one first seen at 1000 is raised from 1250 on.
    const std::optional<CalloutKind> kind = pit_service_status_kind(block.status);
    if (block.status == 0) {
        pending.reset();
    } else if (!announced && kind &&
               (block.status == kComplete ? completed_after_working
                                          : elapsed_ms(now_ms, status_since_ms.value_or(now_ms)) >= 250)) {
        // Complete is only news after the crew was seen working.
        announced = true;
        bump(counter);
        pending = Pending{block.status, counter};
        out.push_back(make_callout_candidate(context, kind_byte(*kind), 2, fmt::format("n{}", counter),
                                             PitServiceStatus{counter, block.status}));
    }

    // Say the warning is spoken at 10000, which sets the gate to 12000. A repeat raised then may
    // start from 12500, expires at 16000 and moves the gate to 14000. If it is spoken at 13000 the
    // slot frees and the next one comes at 14000; if it is never spoken, the slot blocks further
    // repeats until 16000. A positioning status has a kind, so dereferencing it here is valid.
    if (positioning(block.status) && !repeat_slot && pending && delivered_positioning == pending->occurrence &&
        in_box_since_ms && elapsed_ms(now_ms, *in_box_since_ms) >= 500 && repeat_gate_ms &&
        now_ms >= *repeat_gate_ms) {
        repeat_gate_ms = add_ms(now_ms, 2'000);
        bump(repeat_counter);
        repeat_slot = RepeatSlot{repeat_counter, add_ms(now_ms, 500), add_ms(now_ms, 4'000)};
        out.push_back(make_callout_candidate(context, kind_byte(*kind), 2,
                                             fmt::format("n{}r{}", pending->occurrence, repeat_counter),
                                             PitPositionRepeat{pending->occurrence, repeat_counter, block.status}));
    }
}

void book_pit_status_spoken(TriggerState& state, const CalloutPayload& spoken, std::uint64_t now_ms) {
    auto* family = family_slot<PitServiceStatusFamily>(state, TriggerFamilyId::pit_service_status);
    // A call-out spoken after its status changed must not arm the gate for the occurrence that
    // replaced it.
    if (family == nullptr || !pit_status_holds(state, spoken)) return;
    if (const auto* status = std::get_if<PitServiceStatus>(&spoken); status && positioning(status->status)) {
        family->delivered_positioning = status->occurrence;
        family->repeat_gate_ms = add_ms(now_ms, 2'000);
    } else if (std::holds_alternative<PitPositionRepeat>(spoken)) {
        family->repeat_slot.reset();
    }
}

bool pit_status_holds(const TriggerState& state, const CalloutPayload& payload) {
    const auto* family = family_slot<PitServiceStatusFamily>(state, TriggerFamilyId::pit_service_status);
    // Pending stays set after delivery, so a spoken warning goes on holding until the status
    // changes or the state is forgotten.
    const auto watching = [&](std::uint16_t status, std::uint64_t occurrence) {
        return family != nullptr && family->previous && family->previous->status == status && family->pending &&
               family->pending->status == status && family->pending->occurrence == occurrence;
    };
    if (const auto* status = std::get_if<PitServiceStatus>(&payload)) return watching(status->status, status->occurrence);
    if (const auto* repeat = std::get_if<PitPositionRepeat>(&payload)) {
        return watching(repeat->status, repeat->occurrence) && family->repeat_slot &&
               family->repeat_slot->repeat == repeat->repeat;
    }
    // Payloads of other kinds are not judged here and count as holding.
    return true;
}

std::optional<std::uint64_t> pit_position_repeat_expiry(const TriggerState& state) {
    const auto* family = family_slot<PitServiceStatusFamily>(state, TriggerFamilyId::pit_service_status);
    if (family == nullptr || !family->repeat_slot) return std::nullopt;
    return family->repeat_slot->expires_ms;
}

}  // namespace zv::callouts
