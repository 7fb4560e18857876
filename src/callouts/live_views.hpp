#pragma once

// The live views the voice side keeps between call-outs: the pending session
// introduction, the plan of the pit stop just left, the class gaps of the
// alert held, the opponent pit calls still to be said, the fuel window, the
// pit service requests and the pit lane speeding reading. Each is built
// fresh on every step from its family's memory and the tick's record, and
// carries the time it stays valid until; nothing of it is kept. The voice
// switch must be on for every view but the gaps, which follow their alert.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "callouts/scheduler.hpp"

namespace zv::callouts {

struct IntroductionView {
    std::shared_ptr<const IntroductionRecord> record;
    IntroductionSnapshot snapshot;  // of the frame the introduction was made from
    std::uint64_t frame_stamp = 0;
    std::uint64_t deadline_ms = 0;
    std::uint64_t valid_until_ms = 0;
    CalloutLanguage language = CalloutLanguage::english;
};

struct PitExitView {
    PitStopId stop{};
    std::optional<PitRequestSummary> planned;  // what was asked for before the stop
    std::shared_ptr<const TyresPitExitRecord> tyre_report;  // the report under way, if any
    std::optional<PitTyreReport> tyres;                     // the readings of the stop
    std::uint64_t window_end_ms = 0;
    std::uint64_t valid_until_ms = 0;
};

struct GapView {
    ClassGapView view;
    std::shared_ptr<const GapAlertEvent> alert;  // the side details of the alert held
    std::uint64_t alert_id = 0;
    std::uint64_t first_deadline_ms = 0;
    std::uint64_t second_deadline_ms = 0;
};

struct OpponentPitCallList {
    std::vector<OpponentPit> calls;
};

struct FuelWindowView {
    std::uint64_t candidate = 0;  // the race-covering fuel call-out it belongs to
    FuelToFinishSnapshot figures;
    std::uint64_t deadline_ms = 0;
    std::uint64_t valid_until_ms = 0;
};

struct PitServiceRequestEntry {
    PitServiceRequest request;
    std::uint64_t end_ms = 0;  // the request slot's deadline
};

struct PitServiceRequestList {
    std::vector<PitServiceRequestEntry> requests;
};

struct SpeedingView {
    SpeedingBlock reading;
    std::uint64_t episode = 0;
    std::uint64_t valid_until_ms = 0;
};

std::shared_ptr<const IntroductionView> build_introduction_view(const CalloutScheduler& scheduler,
                                                                std::uint64_t now_ms, const TriggerContext& context);
std::shared_ptr<const PitExitView> build_pit_exit_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                                       const TriggerContext& context);
std::shared_ptr<const GapView> build_gap_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                              const TriggerContext& context);
// None stands for the empty list.
std::shared_ptr<const OpponentPitCallList> build_opponent_pit_list(const CalloutScheduler& scheduler,
                                                                   std::uint64_t now_ms,
                                                                   const TriggerContext& context);
std::shared_ptr<const FuelWindowView> build_fuel_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                                      const TriggerContext& context);
// None stands for the empty list.
std::shared_ptr<const PitServiceRequestList> build_pit_request_list(const CalloutScheduler& scheduler,
                                                                    std::uint64_t now_ms,
                                                                    const TriggerContext& context);
std::shared_ptr<const SpeedingView> build_speeding_view(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                                                        const TriggerContext& context);

// All seven, for the end of a step.
LiveViews build_live_views(const CalloutScheduler& scheduler, std::uint64_t now_ms, const TriggerContext& context);

// The view the dispatch attaches to the speak request of `callout`: its
// family's view, or nothing for a call-out whose family has none. A speeding
// call-out gets its view only when `speeding_confirmed`.
LiveViews attached_view(const CalloutScheduler& scheduler, const ScheduledCallout& callout, std::uint64_t now_ms,
                        const TriggerContext& context, bool speeding_confirmed);

}  // namespace zv::callouts
