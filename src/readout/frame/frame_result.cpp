/*
 * Turns one live status and the loaded scene document into the result that a frame is drawn from.
 * The builder overloads converge on one function, which runs its checks in a fixed order and
 * returns at the first that decides the outcome, leaving the reason in the status. Session data is
 * filled in before the scene is picked, so a result can carry a session and fuel and pit
 * observations yet no scene. After building, the strategy readout can be attached to a result of
 * the same session and revision, and ageing then withdraws or marks parts whose leases run out.
 * The result's session gates both later steps: without one they change nothing.
 */
#include "readout/frame/frame_result.hpp"

#include <algorithm>
#include <cmath>

#include "live/adapters.hpp"
#include "readout/scene/scene_validation.hpp"

namespace zv::readout {

namespace {

// Both ends are inclusive, and NaN or an infinity fails whatever the bounds.
bool finite_between(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

// An out-of-range reading is dropped, not clamped: with a high of 2000, 2000.0 is kept while
// 2000.5 and -0.1 come back empty.
std::optional<double> bounded_reading(const std::optional<float>& value, double high) {
    if (value && finite_between(*value, 0.0, high)) return *value;
    return std::nullopt;
}

// A channel the simulator did not publish usably stays "not published".
live::LiveChannelValue published_or_absent(const live::LiveChannelValue& channel) {
    if (channel_usable(channel)) return channel;
    return live::LiveChannelValue{};
}

// Race-ready tolerates an age equal to the budget: the lease ran out only
// once its age went past it.
bool lease_race_ready(const live::FreshnessLease& lease) {
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms <= lease.budget_ms;
}

// The telemetry lease stands for the whole status here. The pointer borrows from `status` and is
// null when no freshness was published, so callers test it before use.
const live::FreshnessLease* first_lease(const live::LiveStatusDto& status) {
    return status.freshness ? &status.freshness->telemetry : nullptr;
}

}  // namespace

std::optional<SceneSessionKind> scene_session_kind(live::SessionKindTag type) {
    switch (type) {
        case live::SessionKindTag::practice:
        case live::SessionKindTag::offline_testing:
        case live::SessionKindTag::warmup: return SceneSessionKind::Practice;
        case live::SessionKindTag::qualifying: return SceneSessionKind::Qualify;
        case live::SessionKindTag::race: return SceneSessionKind::Race;
        case live::SessionKindTag::other:
        case live::SessionKindTag::unknown: break;
    }
    return std::nullopt;
}

bool channel_usable(const live::LiveChannelValue& channel) {
    return channel.status == live::ChannelStatus::measured || channel.status == live::ChannelStatus::derived;
}

// Stricter than `lease_race_ready` at the boundary. With a budget of 500 ms and an unexpired
// tracked lease aged exactly 500, the frame is still race-ready, but this returns false and the
// observations are refused as `not_fresh`.
bool lease_current(const live::FreshnessLease& lease) {
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms < lease.budget_ms;
}

// Generation and context revision must match exactly, while the snapshot may be older: for a
// status at revision 42, observations from snapshot 41 belong and those from 43 do not. Without a
// session on both sides nothing can be matched, so the answer is false.
bool observations_belong_to(const kernel::FuelPitObservations& o, const live::LiveStatusDto& status) {
    if (!status.session || !o.source_session) return false;
    return o.sim == status.selected_source && o.generation == status.generation &&
           o.context_revision == status.context_revision && o.snapshot_revision <= status.revision &&
           o.source_session->sim == status.session->sim &&
           o.source_session->source_session_key == status.session->source_session_key &&
           o.source_session->identity == status.session->identity;
}

const Scene* find_scene(const SceneSettings* document, SimulatorKind sim, SceneSessionKind kind) {
    if (!document) return nullptr;
    // Document order decides when several scenes claim the same simulator and kind. The returned
    // pointer refers into `document` and is valid only as long as it is.
    for (const Scene& scene : document->scenes) {
        if (scene.sim != sim) continue;
        if (std::ranges::find(scene.assigned_session_kinds, kind) != scene.assigned_session_kinds.end()) return &scene;
    }
    return nullptr;
}

NativeObservations native_observations(const live::LiveStatusDto& status,
                                       const std::optional<kernel::FuelPitObservations>& observations) {
    if (!observations) return std::unexpected(ObservationsRefusal::none);
    const kernel::FuelPitObservations& o = *observations;
    // Ownership is settled before freshness, so observations of another session report
    // `other_context` even when they have also lapsed.
    if (!observations_belong_to(o, status)) return std::unexpected(ObservationsRefusal::other_context);
    const live::FreshnessLease* lease = first_lease(status);
    if (status.state.kind != live::LiveStateKind::active || !lease || !lease_current(*lease) || o.suspended ||
        !lease_current(o.telemetry_freshness)) {
        return std::unexpected(ObservationsRefusal::not_fresh);
    }
    // A record over the limits is refused whole instead of being cut short: 8 windows pass, 9 give
    // `mismatch`.
    if (o.algorithm != kernel::kFuelPitObservationsMethod || o.policy != kernel::kFuelPitContinuityMethod ||
        !o.complete || o.windows.size() > kMaxObservedWindows || o.pit_passages.size() > kMaxObservedPitVisits) {
        return std::unexpected(ObservationsRefusal::mismatch);
    }

    NativeFuelPit out;
    NativeFuelObservation& fuel = out.fuel;
    const std::optional<double>& consumption = o.mean_consumption.value;
    // Zero consumption counts as eligible. Without an eligible figure the window count is reported
    // as 0, however many windows the record holds, and no pit visit below is marked covered.
    const bool eligible = consumption && finite_between(*consumption, 0.0, kMaxObservedLitres);
    if (eligible) fuel.consumption_litres_per_lap = *consumption;
    fuel.eligible_lap_windows = eligible ? static_cast<std::uint32_t>(o.windows.size()) : 0;
    fuel.current_fuel_litres = bounded_reading(o.current_fuel, kMaxObservedLitres);
    fuel.tank_capacity_litres = bounded_reading(o.tank_capacity, kMaxObservedLitres);
    if (channel_usable(o.virtual_energy_ratio) && finite_between(o.virtual_energy_ratio.value, 0.0, 1.0)) {
        fuel.energy_ratio = o.virtual_energy_ratio.value;
    }
    fuel.source_freshness = freshness_item_of(o.telemetry_freshness);
    fuel.session_freshness = freshness_item_of(o.session_freshness);

    NativePitObservation& pit = out.pit;
    for (const kernel::PitPassageRecord& passage : o.pit_passages) {
        const double lower = passage.duration_lower_s;
        const double upper = passage.duration_upper_s;
        // The finite tests reject NaN and infinities, and the last test rejects reversed bounds
        // such as 30 to 25 seconds. Only the bad passage is skipped, so `visits` may be shorter
        // than the record but keeps its order.
        if (!std::isfinite(lower) || lower < 0.0 || !std::isfinite(upper) || upper > kMaxPitVisitSeconds ||
            !(lower <= upper)) {
            continue;
        }
        pit.visits.push_back(NativePitVisit{lower, upper, passage.coverage_verified && eligible});
    }
    pit.pit_current = published_or_absent(o.pit_current);
    // A lapsed session lease does not refuse the observations; it only leaves `service_active` at
    // its default value. The telemetry lease was already required above.
    if (o.session_limits && lease_current(o.session_freshness)) {
        pit.service_active = published_or_absent(o.session_limits->pit_service_active);
    }
    pit.source_freshness = fuel.source_freshness;
    pit.session_freshness = fuel.session_freshness;
    return out;
}

// Validates the document on every call; callers that already know the answer use an overload
// taking `document_valid`. A null document yields false here but is still reported as not loaded,
// because that check comes first.
RuntimeFrameResult build_frame_result(const live::LiveStatusDto& status, const SceneSettings* document,
                                      const std::optional<kernel::FuelPitObservations>& observations) {
    const bool valid = document && validate_scene_document(*document) == SceneValidationStatus::Valid;
    return build_frame_result(status, document, valid, observations);
}

// Gives handles without a list something to refer to; the static lives on after the call, so the
// returned reference stays valid.
const std::vector<Widget>& SceneWidgets::empty_list() {
    static const std::vector<Widget> none;
    return none;
}

// The first call copies the current list, or an empty one, and points both members at the copy,
// giving a use count of 2. Copying the handle raises it to 3, so the next edit makes a new list
// and the other handle keeps the old one. Iterators taken before such an edit do not refer to the
// new list.
std::vector<Widget>& SceneWidgets::edit() {
    // Changed in place only while no other handle shares the list: this
    // handle's two pointers are its only owners then.
    if (!owned_ || owned_.use_count() != 2) {
        owned_ = std::make_shared<std::vector<Widget>>(list());
        shared_ = owned_;
    }
    return *owned_;
}

namespace {

// `owner`, when given, is the handle `document` is published under.
RuntimeFrameResult frame_result_of(const live::LiveStatusDto& status, const SceneSettings* document,
                                   const std::shared_ptr<const SceneSettings>* owner, bool document_valid,
                                   const std::optional<kernel::FuelPitObservations>& observations) {
    RuntimeFrameResult result;
    using Status = FrameResultStatus;
    // The default status already says that no document is loaded.
    if (!document) return result;
    if (!document_valid) {
        result.status = Status::scene_document_invalid;
        return result;
    }
    if (status.session && status.session->sim != status.selected_source) {
        result.status = Status::scope_mismatch;
        return result;
    }

    const live::FreshnessLease* lease = first_lease(status);
    const bool lease_present = lease && lease->state != live::LeaseState::no_lease;
    // The first four states end here with no session data. Stale and active go on, and the status
    // set for active is provisional: later checks replace it once the frame is race-ready.
    switch (status.state.kind) {
        case live::LiveStateKind::disabled: result.status = Status::live_disabled; return result;
        case live::LiveStateKind::waiting_for_simulator: result.status = Status::waiting_for_simulator; return result;
        case live::LiveStateKind::waiting_for_session: result.status = Status::waiting_for_session; return result;
        case live::LiveStateKind::error: result.status = Status::live_error; return result;
        case live::LiveStateKind::stale: result.status = Status::live_lapsed; break;
        case live::LiveStateKind::active: {
            // Only a tracked lease can lapse: aged 501 ms on a budget of 500 it gives
            // `live_lapsed`, while an untracked one leaves `not_race_ready`.
            const bool lapsed = lease && lease->state == live::LeaseState::tracked && !lease_race_ready(*lease);
            result.status = lapsed ? Status::live_lapsed : Status::not_race_ready;
            break;
        }
    }
    // Past this point `session` is set, so `valid()` holds on every later return, including those
    // without a scene.
    if (!status.session || !lease_present) return result;

    const live::LiveSession& session = *status.session;
    result.session = session;
    result.generation = status.generation;
    result.context_revision = status.context_revision;
    result.revision = status.revision;
    result.session_type = session.kind.tag;
    result.freshness = freshness_item_of(*lease);
    result.channels = status.channels;
    result.source_leases = status.freshness;
    result.quality = status.quality;
    // The programme itself comes with the kernel's readout; the card waits for the presence decision.
    result.programme_card.state = ProgrammeCardState::waiting;
    result.observations = native_observations(status, observations);
    result.race_ready = status.state.kind == live::LiveStateKind::active && lease_race_ready(*lease);
    if (!result.race_ready) return result;

    const std::optional<SceneSessionKind> kind = scene_session_kind(session.kind.tag);
    if (!kind) {
        result.status = Status::session_type_not_plain;
        return result;
    }
    // Set before the adapter and scene checks, so it stays available when either of them ends the
    // build.
    result.session_kind = kind;
    if (!live::is_reviewed_adapter(session.adapter, session.sim)) {
        result.status = Status::adapter_not_reviewed;
        return result;
    }
    const Scene* scene = find_scene(document, session.sim, *kind);
    if (!scene) {
        result.status = Status::no_scene_assigned;
        return result;
    }
    result.status = Status::scene_chosen;
    // The aliasing constructor points at the scene's widgets but shares ownership of the whole
    // document, so the list cannot disappear while a frame holds it. Without an owner nothing
    // guarantees that lifetime, and the list is copied.
    SceneWidgets widgets = owner ? SceneWidgets(std::shared_ptr<const std::vector<Widget>>(*owner, &scene->widgets))
                                 : SceneWidgets(scene->widgets);
    result.scene = ChosenScene{scene->name, scene->description, std::move(widgets), scene->revision, scene->sim, *kind};
    return result;
}

}  // namespace

RuntimeFrameResult build_frame_result(const live::LiveStatusDto& status, const SceneSettings* document,
                                      bool document_valid,
                                      const std::optional<kernel::FuelPitObservations>& observations) {
    return frame_result_of(status, document, nullptr, document_valid, observations);
}

RuntimeFrameResult build_frame_result(const live::LiveStatusDto& status,
                                      const std::shared_ptr<const SceneSettings>& document, bool document_valid,
                                      const std::optional<kernel::FuelPitObservations>& observations) {
    return frame_result_of(status, document.get(), document ? &document : nullptr, document_valid, observations);
}

void strategy_readout(RuntimeFrameResult& result, const live::LiveStatusDto& status, const StrategyResultHandle& handle,
                      std::uint64_t now_us) {
    // `valid()` must come first, because the identity comparison dereferences `result.session`.
    // The revision must be equal here, not merely older.
    if (!result.valid() || !status.session || result.session->identity != status.session->identity ||
        result.revision != status.revision) {
        return;
    }
    result.strategy = build_strategy_readout(status, handle, now_us);
}

void age_frame_readouts(RuntimeFrameResult& result, std::uint64_t elapsed_us) {
    if (!result.valid()) return;
    // Each call rounds up by itself, so three steps of 1500 microseconds count as 6 ms, not 5.
    const std::uint64_t elapsed_ms = elapsed_ms_rounded_up(elapsed_us);
    age_freshness_item(result.freshness, elapsed_ms);
    if (result.observations) {
        NativeFuelPit& o = *result.observations;
        for (FreshnessItem* item :
             {&o.fuel.source_freshness, &o.fuel.session_freshness, &o.pit.source_freshness, &o.pit.session_freshness}) {
            age_freshness_item(*item, elapsed_ms);
        }
        // Losing the telemetry source withdraws all observations, while losing only the session
        // part keeps them and marks both halves stale. The assignment destroys the value `o`
        // refers to, so `o` must not be used after it.
        if (!o.fuel.source_freshness.current() || !o.pit.source_freshness.current()) {
            result.observations = std::unexpected(ObservationsRefusal::not_fresh);
        } else if (!o.fuel.session_freshness.current()) {
            o.fuel.stale = true;
            o.pit.stale = true;
        }
    }
    age_strategy_readout(result.strategy, elapsed_ms);
    // The status and the chosen scene stay as built; only the session kind and the programme card
    // are withdrawn.
    if (!result.freshness.current()) {
        result.session_kind.reset();
        result.programme_card.plan.reset();
        result.programme_card.state = ProgrammeCardState::unavailable;
    }
}

}  // namespace zv::readout
