/*
 * Builds the records that tie a call-out to the live frame it was published from, and answers
 * later whether a newer status and frame still support it. The common ground is the frame key:
 * view_frame_session matches the frame with the status's active session, and view_frame_gate adds
 * soundness and fresh telemetry. Most builders fill a record from the current frame and then run
 * the same check that is used later, so a claim that would fail at once is not published. Nothing
 * is stored here; deadlines_hold alone alters what it is given, by latching expiry.
 */
#include "readout/callout_view_records.hpp"

#include <algorithm>
#include <cmath>

#include "readout/scene/callout_kind.hpp"

namespace zv::readout {

namespace {

// The status and the frame each carry their own continuity and coherence marks, and both must be
// good: a verified frame under a doubtful status is refused.
bool frame_view_sound(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    return !status.quality.continuity_unknown && status.quality.coherence == live::GuardState::guard_verified &&
           !frame.continuity_unknown && frame.coherence == live::GuardState::guard_verified;
}

// `view_frame_key` would give `key`: the frame's session key is the session's.
bool view_frame_key_is(const ViewFrameKey& key, const live::LiveStatusDto& status, const live::LiveSession& session) {
    // Compares the same six fields that view_frame_key fills. A field added to the key has to be
    // added here too, or a change in it would go unnoticed.
    return key.generation == status.generation && key.context_revision == status.context_revision &&
           key.sim == session.sim && key.session_key == session.source_session_key && key.identity == session.identity &&
           key.adapter == session.adapter;
}

bool frame_view_key_holds(const ViewFrameKey& key, const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    const live::LiveSession* session = view_frame_session(status, frame);
    return session && view_frame_key_is(key, status, *session) && view_frame_gate(status, frame);
}

// Samples keep coming: the frame is not older than the one the claim was made on.
bool frame_view_not_older(std::int64_t tick, std::uint64_t stamp_us, const live::LiveFrame& frame) {
    return frame.tick >= tick && frame.published_stamp_us >= stamp_us;
}

bool frame_view_scoring_fresh(const live::LiveStatusDto& status) {
    return status.freshness && view_lease_fresh(status.freshness->scoring);
}

// The same context, session and slot of the same driver, with time not going back.
bool timing_reading_continues(const live::TimingRecord& then, const live::TimingRecord& now) {
    // An equal tick or time passes, so the same frame may confirm its own reading.
    return now.adapter == then.adapter && now.identity == then.identity && now.session_key == then.session_key &&
           now.context_id == then.context_id && now.slot == then.slot && now.tick >= then.tick &&
           now.session_time >= then.session_time;
}

std::optional<live::TimingRecord> frame_view_timing(const ViewFrameKey& key, const live::LiveFrame& frame,
                                                    const live::TimingRecord* then) {
    // The gate is given the two values of the earlier reading to go on from; a first reading has
    // none and starts from zeros.
    const auto reading = live::evaluate_timing_gate(frame, key.sim, then ? then->value_a : 0, then ? then->value_b : 0);
    if (!reading) return std::nullopt;
    return *reading;
}

// The kind is the id's position in callout_ids, worked out at compile time, so it follows when the
// list is reordered. If the id left the list, the search would end at the list's size, a kind that
// matches no entry.
constexpr std::uint8_t kReferenceChangedKind = static_cast<std::uint8_t>(
    std::find(callout_ids.begin(), callout_ids.end(), std::string_view("REFERENCE_CHANGED")) - callout_ids.begin());

live::ViewScope frame_view_scope(const ViewFrameKey& key) {
    return live::ViewScope{key.generation, key.context_revision, key.sim};
}

// The capability entry of the slot as the frame holds it: none for slot 21.
live::TokenRef frame_view_entry(const live::LiveFrame& frame, std::size_t slot) {
    // The range test has to come before the indexing, since callers also pass the slot number that
    // stands for no entry.
    if (slot >= live::kCapabilityEntries || !frame.per_car) return nullptr;
    return frame.per_car->capability_tokens[slot];
}

}  // namespace

// Expiry is final. With start 10, first 20 and second 15, the times 10 to 14 hold and 15 expires
// the record, because both ends are exclusive. Asking too early, at 9, expires it as well, and a
// later call at 12 still answers false.
bool deadlines_hold(ViewDeadlines& deadlines, core::MonotonicTime now) {
    if (deadlines.expired) return false;
    if (deadlines.start <= now && now < deadlines.first && now < deadlines.second) return true;
    deadlines.expired = true;
    deadlines.active = false;
    return false;
}

// Without copying the identity and adapter texts into a key.
const live::LiveSession* view_frame_session(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    // The pointer returned leads into status, so it must not outlive it. Null means no active
    // session or a frame that disagrees with it in any compared field.
    if (status.state.kind != live::LiveStateKind::active || !status.session) return nullptr;
    const live::LiveSession& session = *status.session;
    const live::SessionKey frame_key{frame.session_unique_id, frame.session_num};
    if (frame.simulator() != session.sim || status.selected_source != session.sim || !frame.identity ||
        *frame.identity != session.identity || frame_key != session.source_session_key ||
        frame.adapter != session.adapter) {
        return nullptr;
    }
    return &session;
}

std::optional<ViewFrameKey> view_frame_key(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    const live::LiveSession* session = view_frame_session(status, frame);
    if (!session) return std::nullopt;
    return ViewFrameKey{status.generation,           status.context_revision, session->sim,
                        session->source_session_key, session->identity,      session->adapter};
}

bool view_lease_fresh(const live::FreshnessLease& lease) {
    // Two limits apply and differ at the edge: an age equal to kViewTelemetryAgeMs is still fresh,
    // while one equal to the lease's budget is stale.
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms <= kViewTelemetryAgeMs &&
           lease.age_ms < lease.budget_ms;
}

bool view_frame_gate(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    // Scoring freshness is not covered; a check that depends on it has to ask for it separately.
    return view_frame_session(status, frame) && frame_view_sound(status, frame) && status.freshness &&
           view_lease_fresh(status.freshness->telemetry);
}

std::optional<AcknowledgementViewRecord> acknowledgement_record(const live::LiveStatusDto& status,
                                                                const live::LiveFrame& frame, ViewDeadlines deadlines,
                                                                bool hold, bool standstill) {
    const auto key = view_frame_key(status, frame);
    if (!key) return std::nullopt;
    // A held acknowledgement is published all the same: it waits for its release.
    AcknowledgementViewRecord record{deadlines, *key, frame.tick, frame.published_stamp_us, false, standstill};
    // Checked while hold is still false, because acknowledgement_holds refuses a held record
    // whatever the frame shows. The requested hold is written afterwards; setting it earlier would
    // keep held acknowledgements from being published.
    if (!acknowledgement_holds(record, status, frame)) return std::nullopt;
    record.hold = hold;
    return record;
}

bool acknowledgement_holds(const AcknowledgementViewRecord& record, const live::LiveStatusDto& status,
                           const live::LiveFrame& frame) {
    if (record.hold) return false;
    if (record.standstill && !(frame.speed.is_usable() && frame.speed.f32() == 0.0F)) return false;
    return frame_view_key_holds(record.key, status, frame) && frame_view_scoring_fresh(status) &&
           frame_view_not_older(record.tick, record.stamp_us, frame);
}

std::optional<TimingGateViewRecord> timing_gate_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                       ViewDeadlines deadlines, std::string text) {
    const auto key = view_frame_key(status, frame);
    // The gate is asked here directly because this builder does not end with its own holds check.
    if (!key || !view_frame_gate(status, frame)) return std::nullopt;
    auto reading = frame_view_timing(*key, frame, nullptr);
    if (!reading) return std::nullopt;
    return TimingGateViewRecord{deadlines, *key, std::move(*reading), std::move(text)};
}

bool timing_gate_holds(const TimingGateViewRecord& record, const live::LiveStatusDto& status,
                       const live::LiveFrame& frame) {
    if (!frame_view_key_holds(record.key, status, frame)) return false;
    // The recorded reading is passed as the predecessor, so the gate judges the frame as a
    // continuation and not as a first reading.
    const auto now = frame_view_timing(record.key, frame, &record.reading);
    return now && timing_reading_continues(record.reading, *now);
}

std::optional<DueItemViewRecord> due_item_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                 live::DueItem item, ViewDeadlines deadlines, std::string text) {
    const auto key = view_frame_key(status, frame);
    if (!key) return std::nullopt;
    DueItemViewRecord record{deadlines, *key, std::move(item), std::move(text)};
    if (!due_item_holds(record, status, frame)) return std::nullopt;
    return record;
}

bool due_item_holds(const DueItemViewRecord& record, const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    return frame_view_key_holds(record.key, status, frame) &&
           live::is_due_for_frame(record.item, record.key.sim, frame, record.key.session_key);
}

std::optional<CalloutEvidenceViewRecord> callout_evidence_record(const live::LiveStatusDto& status,
                                                                 const live::LiveFrame& frame, ViewDeadlines deadlines,
                                                                 std::uint8_t callout, std::size_t slot) {
    const auto key = view_frame_key(status, frame);
    // A slot equal to kNoCapabilitySlot is allowed and means evidence without a capability entry;
    // a greater one is refused.
    if (!key || callout != kReferenceChangedKind || slot > kNoCapabilitySlot) return std::nullopt;
    CalloutEvidenceViewRecord record{deadlines, *key, callout, live::cached_view_of(frame, frame_view_scope(*key)), slot,
                                     frame_view_entry(frame, slot)};
    if (slot != kNoCapabilitySlot && !record.entry) return std::nullopt;
    if (!callout_evidence_holds(record, status, frame)) return std::nullopt;
    return record;
}

bool callout_evidence_holds(const CalloutEvidenceViewRecord& record, const live::LiveStatusDto& status,
                            const live::LiveFrame& frame) {
    if (record.callout != kReferenceChangedKind || !frame_view_key_holds(record.key, status, frame) ||
        !live::cached_view_matches_frame(record.camera, frame_view_scope(record.key), frame)) {
        return false;
    }
    if (record.slot == kNoCapabilitySlot) return record.entry == nullptr;
    const live::TokenRef now = frame_view_entry(frame, record.slot);
    // A living token is not enough: it must be the one recorded, so evidence lapses when the
    // slot's token is replaced.
    return now && now == record.entry && now->alive();
}

std::optional<ThresholdViewRecord> threshold_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                    ViewDeadlines deadlines, double threshold_mps) {
    const auto key = view_frame_key(status, frame);
    if (!key || !frame.session_time) return std::nullopt;
    ThresholdViewRecord record{deadlines, *key, threshold_mps, frame.tick, frame.published_stamp_us, *frame.session_time};
    // Below and unknown both prevent publication: the record starts from a speed already over the
    // threshold.
    if (threshold_status_of(record, status, frame) != kThresholdAbove) return std::nullopt;
    return record;
}

std::uint8_t threshold_status_of(const ThresholdViewRecord& record, const live::LiveStatusDto& status,
                                 const live::LiveFrame& frame) {
    // Only iRacing publishes the pit-lane speed the warning is about.
    if (record.key.sim != live::SimulatorKind::iracing || !frame_view_key_holds(record.key, status, frame) ||
        !frame_view_scoring_fresh(status) || !frame_view_not_older(record.tick, record.stamp_us, frame) ||
        !live::frame_clock_consistent(frame) || *frame.session_time < record.session_time) {
        // Unknown is kept apart from below: a lost session, stale scoring or a clock running back
        // says nothing about the speed.
        return kThresholdUnknown;
    }
    // Without the finite test a NaN would fail the comparison below and be reported as under the
    // threshold.
    if (!frame.speed.is_usable() || !std::isfinite(frame.speed.f32())) return kThresholdUnknown;
    // Strictly greater: at a threshold of 20.0, a speed of exactly 20.0 counts as below.
    return frame.speed.f32() > record.threshold_mps ? kThresholdAbove : kThresholdBelow;
}

}  // namespace zv::readout
