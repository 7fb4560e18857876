#pragma once

// The passes the program's scheduler runs with: driving calm, the
// still-applies checks, the dispatch pass, the session reset and quiet mode
// and the seven live views, over the call-out texts. Each hook calls the
// functions of the families whose payloads it sees: what a spoken, delivered
// or departed call-out books, the pre-checks a candidate passes before the
// gate, the deadline caps and the validity tests.

#include "callouts/scheduler.hpp"

namespace zv::callouts {

// A lowest-reading tyre report can still be said before the pit exit window
// closes (a front-pair report with the rear pair after it), at 14
// characters a second.
bool tyres_text_fits_window(const TriggerState& state, const TyresPitExit& payload, std::uint64_t now_ms,
                            CalloutLanguage language);

class SchedulerPasses final : public CalloutPasses {
public:
    void book_spoken(CalloutScheduler& scheduler, const InFlightCallout& entry, std::uint64_t now_ms) override;
    void book_delivery(CalloutScheduler& scheduler, const ScheduledCallout& callout, std::uint64_t now_ms) override;
    void book_departure(CalloutScheduler& scheduler, const ScheduledCallout& callout, Departure how) override;
    bool precheck_candidate(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                            std::uint64_t now_ms) override;
    std::uint64_t cap_deadline(CalloutScheduler& scheduler, const CalloutCandidate& candidate,
                               std::uint64_t deadline_ms) override;
    bool subject_holds(const CalloutScheduler& scheduler, const ScheduledCallout& callout, CalloutSubject subject,
                       std::uint64_t now_ms) const override;
    bool stale(const CalloutScheduler& scheduler, const ScheduledCallout& callout, const InFlightCallout* entry,
               const TriggerContext& context, std::uint64_t now_ms) const override;
    bool speaking_window_open(const ScheduledCallout& callout, std::uint64_t now_ms) const override;
    bool speech_may_go_on(const CalloutScheduler& scheduler, const InFlightCallout& entry,
                          const TriggerContext& context) const override;
    std::uint8_t classify_driving_calm(const TriggerContext& context) const override;
    void reset_session(CalloutScheduler& scheduler, CalloutCommands& out) override;
    void quiet(CalloutScheduler& scheduler, std::uint64_t now_ms, CalloutCommands& out) override;
    void dispatch(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                  const TriggerContext* context, CalloutCommands& out) override;
    LiveViews build_views(const CalloutScheduler& scheduler, std::uint64_t now_ms,
                          const TriggerContext& context) override;
};

}  // namespace zv::callouts
