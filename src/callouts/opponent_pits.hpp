#pragma once

// OPPONENT_PIT_LEADER and OPPONENT_PIT_NEARBY: the class leader, or a class
// rival within two places of the driver, has just entered the pits. A car is
// armed by a reading on track off pit road and fires once when it next reads
// approaching the pits, so one stop gives one entry. Several nearby cars
// entering within two seconds are called one by one, then once as a group.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "callouts/triggers.hpp"
#include "core/clock.hpp"
#include "readout/callout_view_records.hpp"
#include "readout/scoring_rows_view.hpp"

namespace zv::callouts {

inline constexpr std::size_t kOpponentSlots = 64;
inline constexpr std::size_t kRecentPitCalls = 8;

struct OpponentPitSlot {
    bool tracking = false;
    std::uint64_t entry_id = 0;
    std::array<std::uint8_t, 32> identity{};
    std::uint64_t entry_ms = 0;
    bool armed = false;
    std::uint8_t surface = 0;
};

struct PitCallCar {
    std::array<std::uint8_t, 32> identity{};
    std::uint32_t car_index = 0;
    std::uint64_t entry_id = 0;
};

struct RecentPitCall {
    std::vector<PitCallCar> cars;  // 1, or 3 for a group
    std::vector<std::uint32_t> class_positions;
    std::uint64_t call_id = 0;
    OpponentPitWho purpose = OpponentPitWho::leader;
    std::uint64_t entry_ms = 0;
    std::uint64_t first_deadline_ms = 0;   // entry + 2 s
    std::uint64_t second_deadline_ms = 0;  // entry + 8 s: never delivered after
    bool active = false;
    bool announced = false;  // raised and still on its way: cleared when it leaves unsaid
    bool delivered = false;
};

struct NearbyBurst {
    std::uint64_t start_ms = 0;
    std::uint64_t last_ms = 0;
    std::uint8_t singles = 0;
    bool group_raised = false;
};

struct OpponentPitState {
    std::array<std::optional<OpponentPitSlot>, kOpponentSlots> slots;
    std::optional<std::array<std::uint8_t, 40>> key;
    std::optional<std::array<std::uint64_t, 2>> header;
    std::optional<double> last_session_time;
    std::uint64_t last_tick = 0;
    std::optional<std::uint64_t> rebase_ms;
    std::uint64_t freshness_deadline_ms = 0;
    std::deque<RecentPitCall> recent;
    std::optional<NearbyBurst> burst;
    std::uint64_t entry_ids = 0;
    std::uint64_t call_ids = 0;
};

// Forgets the cars, the calls and the view's identity; the entry and call
// numbers go on, so a call after a quiet never takes a key already used.
void clear_opponent_pit_state(OpponentPitState& state);

// The view may be used: not suspended or unusable, fresh, at most 63 cars of
// distinct indexes below 64, both times finite and positive.
bool opponent_pit_view_usable(const OpponentPitView& view);

// The car as the view shows it now may be named for the purpose: the same
// car, present, off pit road with its pit state consistent, and the leader
// (class position 1) or a rival within two places who is not the leader.
bool opponent_pit_car_rule(const OpponentPitView& view, const PitCallCar& car, OpponentPitWho purpose);

// A recent call checked again against the view; the payload with the class
// positions read now, or none.
std::optional<OpponentPit> refresh_opponent_pit_call(const RecentPitCall& call, const OpponentPitView& view);

// The recent calls still to be said: active, before their deadline, of an
// enabled kind, refreshed against the view (for the voice observer's list).
std::vector<OpponentPit> current_opponent_pit_calls(const OpponentPitState& state, const OpponentPitView& view,
                                                    std::uint64_t now_ms, const CalloutSettings& settings);

// A raised call is still the one held, active and before its deadline.
bool opponent_pit_call_current(const OpponentPitState& state, const OpponentPit& payload, std::uint64_t now_ms);
// A new call-out still names an announced call that is active and before its
// deadline; when not, the call's announced mark is cleared.
bool opponent_pit_precheck(OpponentPitState& state, const OpponentPit& payload, std::uint64_t now_ms);
// What the dispatch confirms before it delivers: the call is current,
// announced, not yet delivered, and names the payload's cars.
bool opponent_pit_call_waiting(const OpponentPitState& state, const OpponentPit& payload, std::uint64_t now_ms);
void mark_opponent_pit_delivered(OpponentPitState& state, const OpponentPit& payload);
// A call-out that left unsaid clears the announced mark of its call.
void clear_opponent_pit_announced(OpponentPitState& state, const OpponentPit& payload);
// The deadline of the call a new call-out names, which caps its own.
std::optional<std::uint64_t> opponent_pit_call_deadline(const OpponentPitState& state, const OpponentPit& payload);

void raise_opponent_pit_call(OpponentPitState& state, OpponentPitWho purpose, const std::vector<PitCallCar>& cars,
                             const OpponentPitView& view, std::uint64_t now_ms, const TriggerContext& context,
                             std::vector<CalloutCandidate>& out);

// One tick of the opponent pit watch.
void run_opponent_pits(OpponentPitState& state, std::uint64_t now_ms, const TriggerContext& context,
                       const CalloutSettings& settings, std::vector<CalloutCandidate>& out);

class OpponentPitTriggers final : public TriggerFamily {
public:
    OpponentPitState state;
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    void start_over() override { state = OpponentPitState{}; }
    void clear_live() override { clear_opponent_pit_state(state); }
};

// ---- the entries that still count --------------------------------------------------

struct PitEntryObservation {
    std::array<std::uint8_t, 32> identity{};
    std::int32_t slot = -1;
    bool superseded = false;
};

struct PitEntrySlot {
    bool present = false;
    std::uint64_t word = 0;  // carried into the candidate
    std::uint64_t last_seen_ms = 0;
};

struct PitEntryCandidate {
    std::array<std::uint8_t, 32> identity{};
    std::uint64_t word = 0;
    std::int32_t slot = 0;

    bool operator==(const PitEntryCandidate&) const = default;
};

// Whether the roster confirms an entry as a nearby rival.
using NearbyRosterCheck = bool (*)(const void* roster, const PitEntryObservation& entry);

// The entries, in order, that are not superseded, name a present slot of
// the 64, were seen at most 7,999 ms ago and are confirmed as nearby
// rivals; at most `limit`.
std::vector<PitEntryCandidate> collect_opponent_pit_candidates(std::span<const PitEntryObservation> entries,
                                                               std::span<const PitEntrySlot, kOpponentSlots> slots,
                                                               std::uint64_t now_ms, const void* roster,
                                                               NearbyRosterCheck check, std::size_t limit);

// The nearby cars of the view (not the leader) that entered the pits at most
// 7,999 ms ago and may still be named; at most 3.
std::vector<PitCallCar> group_nearby_pit_entries(const OpponentPitState& state, const OpponentPitView& view,
                                                 std::uint64_t now_ms);

// ---- the published row views that prove a call ----------------------------------

// What an opponent pit call-out was published with: the trigger's identity,
// the candidates it named and their car slots, in the order announced.
struct OpponentPitObservation {
    std::array<std::uint64_t, 2> words{};
    std::array<std::uint32_t, 2> values{};
    std::array<std::optional<std::uint64_t>, 2> optionals{};
    std::array<std::uint8_t, 32> block{};
    std::uint64_t identity_word = 0;
    std::uint8_t sim = 0;
    std::vector<PitEntryCandidate> candidates;
    std::vector<std::uint32_t> car_slots;
    const void* source = nullptr;  // the live source the rows were read from

    bool same_subject(const OpponentPitObservation& other) const;
};

// A published row view: the observation and the scoring rows view the
// overlay checks before delivery, under one lock.
struct OpponentPitRowView {
    mutable std::mutex lock;
    OpponentPitObservation observation;
    std::shared_ptr<readout::ViewCell<readout::ScoringRowsViewRecord>> rows;
};

struct OpponentPitEvidence {
    std::vector<PitEntryCandidate> candidates;
    std::vector<std::uint32_t> car_slots;
    std::uint64_t identity_word = 0;
    std::uint8_t sim = 0;
    std::shared_ptr<const OpponentPitRowView> view;
};

// The registry of the row views the opponent pit call-outs published.
class OpponentPitRowViews {
public:
    void publish(std::shared_ptr<OpponentPitRowView> view);
    void withdraw(const OpponentPitRowView* view);

    // The first view of the observation's own source that matches it, while
    // its rows are still fresh at `now`.
    std::optional<OpponentPitEvidence> find(const OpponentPitObservation& requested, core::MonotonicTime now) const;

    // Whether a published rows record is still the one registered: the same
    // frame key, the same cars and the same car slots.
    bool rows_registered(const readout::ScoringRowsViewRecord& record,
                         const std::vector<std::uint32_t>& car_slots) const;

private:
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<OpponentPitRowView>> views_;
};

std::optional<OpponentPitEvidence> find_opponent_pit_evidence(const OpponentPitRowViews* registry,
                                                              const OpponentPitObservation& requested,
                                                              const core::Clock& clock);

}  // namespace zv::callouts
