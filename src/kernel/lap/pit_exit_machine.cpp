/*
 * Follows a pit visit across pairs of earlier and later frames and, when the car leaves the lane,
 * stores a result with the service request that stood when service began. Each update turns both
 * frames into facts and a visit context, drops everything if the pair can't be relied on, and then
 * branches on which of the two frames is in the pit lane. The machine object carries all state
 * between calls, so pairs must arrive in driving order and the entry pair itself must be seen. A
 * stored result outlives the visit and is confirmed again by later pairs on track.
 */
#include "kernel/lap/pit_exit_machine.hpp"

#include <cmath>

#include "core/utf8.hpp"
#include "live/adapters.hpp"
#include "live/frame_readings.hpp"

namespace zv::kernel {

namespace {

// Compared after whole-number division of microseconds, so a gap of 199,999 us counts as 199 and
// passes, while 200,000 us is refused.
constexpr std::uint64_t kPitExitMaxPairGapMs = 199;
constexpr std::uint8_t kPitCompoundLimit = 64;
// Exclusive, like the compound limit above; values up to 127 also fit the 8-bit field they are
// cast to.
constexpr std::uint32_t kPitServiceFlagsLimit = 128;

// Well-formed UTF-8 of at most 80 characters, none a control character
// (below 32, 127, or U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F).
bool pit_text_printable(std::string_view text) {
    // Counts characters, not bytes, so multi-byte text gets the same allowance as ASCII. Empty
    // text passes.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::ptrdiff_t length = core::utf8_sequence_at(text, at);
        if (length < 0) return false;
        const auto lead = static_cast<unsigned char>(text[at]);
        if (length == 1 && (lead < 32 || lead == 127)) return false;
        if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) return false;
        at += static_cast<std::size_t>(length);
        if (++characters > kPitNamedEntryTextMax) return false;
    }
    return true;
}

// Valid for the machine: continuous, coherent, on track, not excluded, in the world.
bool pit_frame_valid(const CompetitionFrameFacts& f) {
    return !f.continuity_unknown && !f.coherence_unverified && !f.track_state_unknown && f.on_track && !f.excluded &&
           !f.off_world && f.surface_code >= 1 && f.surface_code <= 4;
}

// Narrower than the frame check above: surface codes 2 and 3 are valid for following a visit but
// do not prove an exit.
bool pit_back_on_track(const CompetitionFrameFacts& f) {
    return !f.off_world && (f.surface_code == 1 || f.surface_code == 4);
}

// Ends the visit but keeps the result, which must survive for later confirmation. The entry serial
// and stamp may stay stale, because they are read only while tracking and are rewritten when
// tracking starts.
void pit_machine_idle(PitExitMachine& machine) {
    machine.tracking = false;
    machine.context.reset();
    machine.service_started = false;
    machine.requested_service.reset();
    machine.service_at_start.reset();
}

void pit_machine_idle_without_result(PitExitMachine& machine) {
    pit_machine_idle(machine);
    machine.result.reset();
}

// Both frames must be valid, share one context, and move strictly forward in acquisition stamp,
// tick and session clock. An unknown pit state is refused only in the later frame; callers handle
// it in the earlier one.
bool pit_pair_usable(const CompetitionFrameFacts& e, const CompetitionFrameFacts& l,
                     const std::optional<PitVisitContext>& e_context, const PitVisitContext& l_context) {
    if (!pit_frame_valid(e) || !pit_frame_valid(l)) return false;
    // The order test comes first so that the subtraction never runs on a later stamp that is
    // behind the earlier one.
    if (l.acquisition_stamp_us <= e.acquisition_stamp_us ||
        (l.acquisition_stamp_us - e.acquisition_stamp_us) / 1000 > kPitExitMaxPairGapMs) {
        return false;
    }
    if (l.native_tick <= e.native_tick) return false;
    if (!competition_clock_valid(e) || !competition_clock_valid(l) || !(*e.session_clock < *l.session_clock)) {
        return false;
    }
    return e_context && *e_context == l_context && !l.pit_state_unknown;
}

// Handles pairs whose later frame is in the lane. Being in the lane again ends the previous
// result, whether or not this visit can be followed.
void pit_machine_in_lane(PitExitMachine& machine, const CompetitionFrameFacts& e, const live::LiveFrame& later,
                         const CompetitionFrameFacts& l, PitVisitContext l_context, const PitExitStep& step) {
    machine.result.reset();
    if (!step.entry_flag) {
        pit_machine_idle(machine);
        return;
    }
    // A new entry serial or a changed context starts a new visit, even while one is tracked. The
    // comparison must precede the move of the context below.
    if (!machine.tracking || machine.entry_serial != step.entry_serial || machine.context != l_context) {
        if (e.pit_state_unknown || e.in_pit_lane) {
            // The pair that entered the lane was not seen: this visit is not followed.
            pit_machine_idle(machine);
            return;
        }
        pit_machine_idle(machine);
        machine.tracking = true;
        machine.context = std::move(l_context);
        machine.entry_serial = step.entry_serial;
        machine.entry_stamp_us = l.acquisition_stamp_us;
    }
    const std::uint8_t status = pit_service_status_of(later);
    if (status == kPitServiceNoRecord) {
        pit_machine_idle(machine);
        return;
    }
    // Once service has started the request is frozen, whatever later frames report. If requests A
    // and then B are seen before service, B is kept; if service is already in progress on the
    // entry pair, none is kept.
    if (status == kPitServiceInProgress || machine.service_started) {
        if (!machine.service_started) {
            machine.service_started = true;
            machine.service_at_start = std::move(machine.requested_service);
            // A moved-from optional still holds a value, so it has to be cleared explicitly.
            machine.requested_service.reset();
        }
        return;
    }
    // Overwritten on each pair before service, also with nothing when the request can't be read.
    machine.requested_service = pit_service_request_of(later);
}

}  // namespace

bool PitVisitContext::operator==(const PitVisitContext& other) const {
    // Absent entries and an empty list count as equal; otherwise the lists are compared by
    // content, with a shortcut for a shared pointer.
    const bool same_entries = entries == other.entries || (entries && other.entries && *entries == *other.entries) ||
                              ((!entries || entries->empty()) && (!other.entries || other.entries->empty()));
    return adapter == other.adapter && player == other.player && source_session_key == other.source_session_key &&
           session_unique_id == other.session_unique_id && session_num == other.session_num &&
           context_id == other.context_id && identity == other.identity && identity_echo == other.identity_echo &&
           same_entries;
}

bool pit_named_entries_valid(const std::vector<PitNamedEntry>& entries) {
    if (entries.size() > kPitNamedEntriesMax) return false;
    for (const auto& entry : entries) {
        if (entry.type > kPitNamedEntryTypeMax || !pit_text_printable(entry.text)) return false;
    }
    return true;
}

// Answers nothing unless every identifying part is present; a zero session id or context id counts
// as missing.
std::optional<PitVisitContext> pit_visit_context_of(const live::LiveFrame& frame,
                                                    std::shared_ptr<const std::vector<PitNamedEntry>> entries) {
    if (frame.simulator() != live::SimulatorKind::iracing ||
        !live::is_reviewed_adapter(frame.adapter, live::SimulatorKind::iracing)) {
        return std::nullopt;
    }
    if (frame.scoring_slot.primary < 0 || !frame.scoring_slot.copy || !frame.session_unique_id ||
        *frame.session_unique_id == 0 || !frame.session_num || frame.context_id == 0) {
        return std::nullopt;
    }
    if (entries && !pit_named_entries_valid(*entries)) return std::nullopt;
    return PitVisitContext{frame.adapter,       frame.scoring_slot, frame.source_session_key,
                           *frame.session_unique_id, *frame.session_num, frame.context_id,
                           frame.identity,      frame.identity_echo, std::move(entries)};
}

// Unreadable flags void the whole request. Fuel and compound are looked at only when their flag
// bits are set, and their state is recorded even if the value is rejected, so a requested but
// unreadable value differs from one not requested.
std::optional<PitServiceRequest> pit_service_request_of(const live::LiveFrame& frame) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing) return std::nullopt;
    const live::ChannelCheck flags = iracing->session_clock.pit_service_flags;
    if (!flags.is_usable() || flags.u32() >= kPitServiceFlagsLimit) return std::nullopt;
    PitServiceRequest request;
    request.flags = static_cast<std::uint8_t>(flags.u32());
    request.flags_state = static_cast<std::uint8_t>(flags.state());
    if ((request.flags & kPitServiceFuelBit) != 0) {
        const live::ChannelCheck fuel = iracing->pit_fuel_litres;
        request.fuel_state = static_cast<std::uint8_t>(fuel.state());
        const float litres = fuel.f32();
        if (fuel.is_valid() && std::isfinite(litres) && litres >= 0.0F && litres <= kCompetitionMaxFuelLitres) {
            request.fuel_litres = litres;
        }
    }
    if ((request.flags & kPitServiceWheelBits) != 0) {
        const live::ChannelCheck compound = iracing->pit_tyre_compound;
        request.compound_state = static_cast<std::uint8_t>(compound.state());
        // The session info names no compounds, so the request carries the index alone.
        if (compound.is_usable() && compound.i32() >= 0 && compound.i32() < kPitCompoundLimit) {
            request.compound_index = static_cast<std::uint8_t>(compound.i32());
        }
    }
    return request;
}

// The session clock must come from the same adapter as the frame; otherwise its service code is
// treated as no record, which ends a followed visit.
std::uint8_t pit_service_status_of(const live::LiveFrame& frame) {
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    if (!iracing || frame.simulator() != live::SimulatorKind::iracing ||
        !live::is_reviewed_adapter(frame.adapter, live::SimulatorKind::iracing) ||
        iracing->session_clock.adapter != frame.adapter) {
        return kPitServiceNoRecord;
    }
    return iracing->session_clock.pit_service_code;
}

void reset_pit_exit_machine(PitExitMachine& machine) { pit_machine_idle_without_result(machine); }

void update_pit_exit_machine(PitExitMachine& machine, const live::LiveFrame& earlier, const live::LiveFrame& later,
                             const PitExitStep& step) {
    const CompetitionFrameFacts e = competition_facts_of(earlier);
    const CompetitionFrameFacts l = competition_facts_of(later);
    // Nothing to follow or confirm, so the contexts need not be built. A held result or an open
    // visit goes on to the checks below.
    if (!e.pit_state_unknown && !l.pit_state_unknown && !e.in_pit_lane && !l.in_pit_lane && !machine.tracking &&
        !machine.result) {
        return;
    }
    auto l_context = pit_visit_context_of(later);
    if (!l_context) {
        pit_machine_idle_without_result(machine);
        return;
    }
    const auto e_context = pit_visit_context_of(earlier);
    if (!pit_pair_usable(e, l, e_context, *l_context)) {
        pit_machine_idle_without_result(machine);
        return;
    }
    // Tested before the earlier frame's unknown pit state, since a visit already tracked may
    // continue through it. On leaving the lane, that same unknown drops the visit and the result.
    if (l.in_pit_lane) {
        pit_machine_in_lane(machine, e, later, l, std::move(*l_context), step);
        return;
    }
    if (e.pit_state_unknown) {
        pit_machine_idle_without_result(machine);
        return;
    }
    if (e.in_pit_lane) {
        if (!machine.tracking) {
            machine.result.reset();
            return;
        }
        // The pair check has already shown both frames' contexts equal, so matching the earlier
        // one covers the later one too.
        const bool exits = pit_back_on_track(l) && machine.context && *machine.context == *e_context;
        if (exits) {
            const auto stamp = live::step_key_of(later);
            // Must be built before the machine goes idle below, which clears the context and the
            // service request copied here.
            machine.result = PitExitResult{*machine.context,
                                           machine.service_at_start,
                                           machine.entry_serial,
                                           machine.entry_stamp_us,
                                           stamp,
                                           step.generation,
                                           step.context_revision,
                                           step.publication_serial,
                                           l.acquisition_stamp_us,
                                           step.publication_serial,
                                           l.acquisition_stamp_us};
        } else {
            machine.result.reset();
        }
        pit_machine_idle(machine);
        return;
    }
    // Both frames are out of the lane, so a visit still open here has missed its exit pair and is
    // dropped.
    pit_machine_idle(machine);
    auto& result = machine.result;
    // Only a strictly newer publication confirms: after an exit at serial 40, another pair at 40
    // changes nothing and 41 advances it. A mismatch leaves the result as it was.
    if (result && pit_back_on_track(l) && result->context == *l_context && result->generation == step.generation &&
        result->context_revision == step.context_revision && step.publication_serial > result->confirmed_serial) {
        result->confirmed_serial = step.publication_serial;
        result->confirmed_acquisition_us = l.acquisition_stamp_us;
        // The exit stamp moves along with each confirmation, so it names the latest confirming
        // frame and not the first one out of the lane.
        result->exit_stamp = live::step_key_of(later);
    }
}

}  // namespace zv::kernel
