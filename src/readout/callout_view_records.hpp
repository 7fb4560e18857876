#pragma once

// The records of the call-out views whose claims rest on the live frame
// itself: the telemetry acknowledgement, the timing gate, a scheduled item
// and a speed threshold. Each is built from the status and frame a committed
// overlay frame holds, and re-derived from the newest pair before the
// call-out is delivered and spoken.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "live/gates.hpp"
#include "live/publisher.hpp"

namespace zv::readout {

// Until when a view may be used. Once a check finds it past a deadline (or a
// claim no longer true) it stays expired, whatever the clock does afterwards.
// A view of a scheduled claim is not fresh before its start either.
struct ViewDeadlines {
    core::MonotonicTime first{};
    core::MonotonicTime second{};
    bool expired = false;
    core::MonotonicTime start{};
    // Cleared with the expired mark; the call-out scheduler reads it.
    bool active = true;
};

// Fresh while start <= `now` and `now` is before both deadlines; sets the
// sticky mark otherwise.
bool deadlines_hold(ViewDeadlines& deadlines, core::MonotonicTime now);

// A view's record in its own cell, read and marked under the cell's lock.
template <typename Record>
struct ViewCell {
    mutable std::mutex lock;
    Record record;
};

// What a frame-based claim was made under: the attachment, session, adapter
// and identity that status and frame share.
struct ViewFrameKey {
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    live::SimulatorKind sim = live::SimulatorKind::iracing;
    live::SessionKey session_key;
    live::SessionIdentityDto identity;
    live::AdapterDto adapter;

    bool operator==(const ViewFrameKey&) const = default;
};

// None unless the status is active and the frame is its own: same simulator,
// session, identity and adapter.
std::optional<ViewFrameKey> view_frame_key(const live::LiveStatusDto& status, const live::LiveFrame& frame);
// The same test without building the key: the status's session, or none.
const live::LiveSession* view_frame_session(const live::LiveStatusDto& status, const live::LiveFrame& frame);

// The newest telemetry is under 200 ms old and within its budget.
inline constexpr std::uint64_t kViewTelemetryAgeMs = 199;

bool view_lease_fresh(const live::FreshnessLease& lease);

// The frame agrees with its status, was read coherently and continuously,
// and its telemetry is fresh.
bool view_frame_gate(const live::LiveStatusDto& status, const live::LiveFrame& frame);

// The telemetry acknowledgement: true while the driver's session is still
// the one it acknowledged and samples keep coming; a held view waits, and a
// standstill view needs the car at rest.
struct AcknowledgementViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    std::int64_t tick = 0;
    std::uint64_t stamp_us = 0;
    bool hold = false;
    bool standstill = false;
};

// The timing gate's reading when a position change was decided: true while
// the gate still passes for the same context, session and slot, with time
// moving forward.
struct TimingGateViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    live::TimingRecord reading;
    std::string text;  // the call-out as it will be spoken
};

// A call-out scheduled for a later frame of the same timing view.
struct DueItemViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    live::DueItem item;
    std::string text;
};

// A pit speeding warning: true while the car is still above the threshold on
// a frame of the same session, no older than the one it was raised on.
struct ThresholdViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    double threshold_mps = 0.0;
    std::int64_t tick = 0;
    std::uint64_t stamp_us = 0;
    double session_time = 0.0;
};

// A call-out whose evidence is the frame's camera and timing view itself (the
// reference change): true while the kernel's cached view of the frame still
// matches the newest frame and the capability entry it named is still the
// very one, alive. The entries are numbered 0 to 20; 21 names none.
inline constexpr std::size_t kNoCapabilitySlot = live::kCapabilityEntries;

struct CalloutEvidenceViewRecord {
    ViewDeadlines deadlines;
    ViewFrameKey key;
    std::uint8_t callout = 0;  // the call-out kind
    live::CachedFrameView camera;
    std::size_t slot = kNoCapabilitySlot;
    live::TokenRef entry;
};

// The records as publication builds them from a committed frame's status and
// frame; none when the claim is not true of them now.
std::optional<AcknowledgementViewRecord> acknowledgement_record(const live::LiveStatusDto& status,
                                                                const live::LiveFrame& frame, ViewDeadlines deadlines,
                                                                bool hold, bool standstill);
std::optional<TimingGateViewRecord> timing_gate_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                       ViewDeadlines deadlines, std::string text);
std::optional<DueItemViewRecord> due_item_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                 live::DueItem item, ViewDeadlines deadlines, std::string text);
// Only the reference change's evidence is re-derived from the frame; a
// call-out of any other kind gets no view here.
std::optional<CalloutEvidenceViewRecord> callout_evidence_record(const live::LiveStatusDto& status,
                                                                 const live::LiveFrame& frame, ViewDeadlines deadlines,
                                                                 std::uint8_t callout, std::size_t slot);
std::optional<ThresholdViewRecord> threshold_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                    ViewDeadlines deadlines, double threshold_mps);

// The claims derived again from the newest status and frame.
bool acknowledgement_holds(const AcknowledgementViewRecord& record, const live::LiveStatusDto& status,
                           const live::LiveFrame& frame);
bool timing_gate_holds(const TimingGateViewRecord& record, const live::LiveStatusDto& status,
                       const live::LiveFrame& frame);
bool due_item_holds(const DueItemViewRecord& record, const live::LiveStatusDto& status, const live::LiveFrame& frame);
bool callout_evidence_holds(const CalloutEvidenceViewRecord& record, const live::LiveStatusDto& status,
                            const live::LiveFrame& frame);

// 0 above the threshold, 1 at or below it, 3 when the frame no longer
// supports the comparison.
inline constexpr std::uint8_t kThresholdAbove = 0;
inline constexpr std::uint8_t kThresholdBelow = 1;
inline constexpr std::uint8_t kThresholdUnknown = 3;
std::uint8_t threshold_status_of(const ThresholdViewRecord& record, const live::LiveStatusDto& status,
                                 const live::LiveFrame& frame);

}  // namespace zv::readout
