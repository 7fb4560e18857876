#pragma once

// What leaves the call-out scheduler after a tick: call-outs offered to the
// voice path, the voice host's outcome reports, and the engineer call-out
// cards the overlay shows. Applying a batch records what was handed over in
// the scheduler's state and keeps the cards in a bounded queue.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "readout/scene/callout_kind.hpp"

namespace zv::readout {

// Call-out kinds the hand-over treats specially, by their enum index.
inline constexpr std::uint8_t kCalloutStartReady = 2;
inline constexpr std::uint8_t kCalloutPitServiceRequests = 40;
inline constexpr std::uint8_t kCalloutSessionTime = 41;
inline constexpr std::uint8_t kCalloutFuelLaps = 45;
static_assert(callout_ids[kCalloutStartReady] == "START_READY" &&
              callout_ids[kCalloutPitServiceRequests] == "PIT_SERVICE_REQUESTS" &&
              callout_ids[kCalloutSessionTime] == "SESSION_TIME" && callout_ids[kCalloutFuelLaps] == "FUEL_LAPS");

// A call-out the scheduler decided on.
struct ScheduledCallout {
    std::string id;
    std::uint8_t kind = 0;  // index into `callout_ids`
    std::string text;
    // The session-time record a session-time call-out announces.
    std::optional<std::uint64_t> session_time_record;
    // The pit-service request a pit-service call-out confirms.
    std::optional<std::uint64_t> request_id;
};

// The voice path as the scheduler hands call-outs to it.
class LiveVoiceObserver {
public:
    virtual ~LiveVoiceObserver() = default;
    // Whether the voice path takes the call-out.
    virtual bool offer(const ScheduledCallout& callout) = 0;
    // Settles the pending delivery with the voice host's outcome.
    virtual void outcome(std::uint32_t code) = 0;
    // Settles the pending delivery only when it is the call-out `id`.
    virtual void outcome_for_id(const std::string& id, std::uint32_t code) = 0;
};

// The voice path while no voice host runs: every call-out is taken, as if
// handed to a driver who hears nothing, and there is no delivery to settle.
class NoVoiceObserver final : public LiveVoiceObserver {
public:
    bool offer(const ScheduledCallout&) override { return true; }
    void outcome(std::uint32_t) override {}
    void outcome_for_id(const std::string&, std::uint32_t) override {}
};

// Why an engineer call-out went to the card: 5 shown instead of spoken;
// anything else, it never reached the driver.
inline constexpr std::uint8_t kCardShownNotSpoken = 5;

struct EngineerCalloutCard {
    std::vector<std::string> texts;
    std::vector<std::string> options;
    std::uint32_t flags = 0;
    std::uint8_t reason = 0;
    std::uint8_t callout = 0;

    bool operator==(const EngineerCalloutCard&) const = default;
};

inline constexpr std::size_t kEngineerCardQueueSize = 64;

// The cards the overlay shows, oldest first; shared with the overlay side.
struct EngineerCardQueue {
    std::mutex lock;
    std::deque<EngineerCalloutCard> cards;
};

struct PitServiceRequestEntry {
    std::uint64_t request_id = 0;
    bool request_pending = false;
};

struct GapAlertState {
    // The fuel-laps call-out the alert state lists as announced.
    std::optional<std::string> fuel_laps_callout;
};

inline constexpr std::size_t kDeliveryHistorySize = 64;

// The scheduler's own record of what it offered and what was handed over.
struct CalloutSchedulerState {
    std::shared_ptr<LiveVoiceObserver> observer = std::make_shared<NoVoiceObserver>();
    std::vector<ScheduledCallout> pending;  // oldest first
    std::uint64_t handed_over = 0;
    std::optional<std::string> awaiting_hand_over;
    std::vector<PitServiceRequestEntry> pit_service_requests;
    bool start_ready_pending = false;
    std::optional<std::uint64_t> session_time_record;
    bool session_time_announced = false;
    std::optional<GapAlertState> gap_alert;
    bool fuel_laps_announced = false;
    std::deque<std::pair<std::uint8_t, std::string>> delivery_history;  // kind and id, oldest first
    std::array<std::uint32_t, callout_kind_count> handed_over_by_kind{};
    std::shared_ptr<EngineerCardQueue> cards = std::make_shared<EngineerCardQueue>();
};

struct CalloutOffer {
    ScheduledCallout callout;
};
struct CalloutOutcome {
    std::uint32_t code = 0;
};
struct CalloutOutcomeForId {
    std::string id;
    std::uint32_t code = 0;
};
struct CalloutCard {
    EngineerCalloutCard card;
};

using NativeCalloutEvent = std::variant<CalloutOffer, CalloutOutcome, CalloutOutcomeForId, CalloutCard>;

// Applies a batch in order.
void deliver_native_callouts(CalloutSchedulerState& state, std::span<const NativeCalloutEvent> events);

}  // namespace zv::readout
