#pragma once

// After a pit stop: the recap of the service that was asked for, then the
// tyre readings taken during the stop, one report after another.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "callouts/flag_pit_inputs.hpp"
#include "callouts/triggers.hpp"

namespace zv::callouts {

class PitExitFamily final : public TriggerFamily {
public:
    enum class Recap : std::uint8_t { pending = 0, raised = 1, nothing_requested = 3, delivered = 4 };

    struct Watch {
        PitExitRecord record;
        std::uint64_t valid_until_ms = 0;
        std::uint64_t earliest_ms = 0;
        Recap recap = Recap::pending;
        bool tyres_abandoned = false;
    };
    struct TyreReport {
        std::shared_ptr<const TyresPitExitRecord> record;
        bool pending = true;  // cleared by the step once it was said
    };

    std::optional<PitStopId> last_exit;
    std::optional<Watch> watch;
    std::optional<PitTyreReport> tyre_snapshot;
    std::optional<TyreReport> tyre_report;
    bool tyres_done = false;

    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    // The last exit stays, so that a stop already recapped is not recapped again.
    void start_over() override { drop_watch(); }
    void clear_live() override { drop_watch(); }

private:
    // Forgets the stop being watched with its tyres.
    void drop_watch();
};

// The next tyre report number of the process, from 1; none once exhausted.
std::optional<std::uint64_t> next_tyre_report_number();

// Whether two exit records say the same (their ages aside).
bool same_exit_content(const PitExitRecord& a, const PitExitRecord& b);

// Stop, reading mode, readings, number and reference all equal.
bool tyre_record_matches(const TyresPitExitRecord& a, const TyresPitExitRecord& b);

// What a spoken pit exit call-out books: a recap that still holds is
// delivered, which lets the tyre report follow; a front-pair report, and a
// rear-pair report with a single lowest reading, let the next report follow;
// any other report ends the tyres of the stop.
void book_pit_exit_spoken(TriggerState& state, const CalloutPayload& spoken);

// What a pit exit call-out that left unsaid books, for the stop being
// watched: a recap lets the tyres follow without it, a tyre report that
// still holds ends the tyres of the stop.
void record_pit_exit_retired(TriggerState& state, const CalloutPayload& payload);

// The family still watches the payload's stop, with its recap raised and
// the same request, or with the payload's tyre record.
bool pit_exit_holds(const TriggerState& state, const CalloutPayload& payload);
// The end of the pit exit window for the payload's stop, which caps its deadline.
std::optional<std::uint64_t> pit_exit_deadline(const TriggerState& state, const CalloutPayload& payload);

}  // namespace zv::callouts
