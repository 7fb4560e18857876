/*
 * Builds a matched pair of inputs: a live status, then observations that copy their simulator,
 * generation, revisions and session from it. Because the two agree from the start, a test can
 * change one field and know what caused the outcome. Edits made to the status before
 * observations_for carry over into the observations; later ones do not.
 */
#pragma once

// Hand-built live statuses and fuel and pit observations for the frame
// result and strategy readout tests: an active, race-ready status of one
// simulator, and observations taken for it.

#include <optional>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "live/adapters.hpp"
#include "live/publisher.hpp"

namespace zv::readout::frame_fixtures {

// With the defaults 490 ms remain before the age meets the budget. The ageing test counts on from
// 10, so a new default changes its sums, such as 10 + 3 = 13.
inline live::FreshnessLease fresh_lease(std::uint64_t age_ms = 10, std::uint64_t budget_ms = 500) {
    return live::FreshnessLease{live::LeaseState::tracked, false, 1, 0, age_ms, budget_ms};
}

inline live::LiveStatusDto active_status(live::SimulatorKind sim = live::SimulatorKind::iracing,
                                         live::SessionKindTag kind = live::SessionKindTag::race) {
    live::LiveStatusDto status;
    status.state.kind = live::LiveStateKind::active;
    status.selected_source = sim;
    status.generation = 4;
    status.context_revision = 7;
    status.revision = 120;
    status.quality.continuity_unknown = false;
    status.quality.coherence = live::GuardState::guard_verified;
    status.freshness = live::LiveFreshness{fresh_lease(), fresh_lease(), fresh_lease()};
    live::LiveSession session;
    session.sim = sim;
    session.kind.tag = kind;
    session.source_session_key = live::SessionKey{901, 2};
    if (sim == live::SimulatorKind::iracing) {
        session.identity.car = live::IdentityPart::known("iracing:car:67");
        session.identity.track = live::IdentityPart::known("iracing:track:18");
        session.adapter = live::new_adapter(sim);
    } else {
        session.identity.car = live::IdentityPart::known("lmu:car:hyper-07");
        session.identity.track = live::IdentityPart::known("lmu:track:sarthe");
        session.identity.layout = live::IdentityPart::known("lmu:layout:24h");
        // new_adapter gives an LMU adapter that build_frame_result answers with
        // adapter_not_reviewed, so a qualified one is put together by hand to let this status
        // reach a scene.
        session.adapter = live::AdapterDto{std::string(live::kLmuSdkAdapterId), std::string(live::kLmuNativeLayoutId),
                                           std::nullopt, live::AdapterQualification::qualified};
    }
    status.session = session;
    return status;
}

inline live::LiveChannelValue measured(double value) {
    return live::LiveChannelValue{live::ChannelStatus::measured, value, false, {}};
}

// The bounds are stored unchecked, so a test can also make reversed, negative or NaN visits.
inline kernel::PitPassageRecord pit_visit(double lower, double upper, bool covered = true) {
    kernel::PitPassageRecord visit;
    visit.duration_lower_s = lower;
    visit.duration_upper_s = upper;
    visit.coverage_verified = covered;
    return visit;
}

// Observations the kernel would take for `status`: three eligible windows
// at 2.5 l/lap, 40 l in a 100 l tank, one covered pit visit.
inline kernel::FuelPitObservations observations_for(const live::LiveStatusDto& status) {
    // algorithm, policy and complete keep their defaults, which native_observations accepts.
    kernel::FuelPitObservations o;
    o.sim = status.selected_source;
    o.generation = status.generation;
    o.context_revision = status.context_revision;
    o.snapshot_revision = status.revision;
    o.telemetry_freshness = fresh_lease();
    o.session_freshness = fresh_lease(10, 2000);
    o.source_session = status.session;
    o.suspended = false;
    o.current_fuel = 40.0F;
    o.tank_capacity = 100.0F;
    o.windows.resize(3);
    o.mean_consumption.value = 2.5;
    o.pit_current = measured(0.0);
    o.pit_passages = {pit_visit(31.0, 33.5)};
    // The limits have to exist before the next line writes through them.
    o.session_limits = kernel::FuelPitSessionLimits{};
    o.session_limits->pit_service_active = measured(1.0);
    return o;
}

}  // namespace zv::readout::frame_fixtures
