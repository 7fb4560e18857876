/*
 * Sets, clears and reads one lap-segment objective that is judged against the laps retained from
 * the live session, and answers with a JSON read model. Requests are parsed into typed structs
 * first; run_live_objective_work then reads the live status and the laps, builds a candidate
 * objective without holding the store's lock, and commits it under that lock. Status and account
 * epoch are read again before the commit and before the reply, so that work done for a session
 * that has since changed is refused. The store's revision moves with a set, a clear or a drop,
 * which lets a command detect a change made in between.
 */
#include "kernel/programme/live_objective.hpp"

#include "kernel/programme/objective_judgement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "kernel/native/native_observation.hpp"
#include "core/hash.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "live/frame_json.hpp"

namespace zv::kernel {

namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

// objective_reason_text indexes this table by the enum's value, so the order must follow
// ObjectiveReason; an entry put in at the wrong place would shift the texts after it.
constexpr std::array<std::string_view, 17> kObjectiveReasonTexts = {
    "none",
    "invalidConfiguration",
    "referenceMissing",
    "referenceUnbound",
    "scopeMismatch",
    "compatibilityUnavailable",
    "coverageInsufficient",
    "pitCoverageUnknown",
    "pitVisited",
    "officialValidityUnknown",
    "officiallyInvalid",
    "beforeFrozenReference",
    "duplicateEvidence",
    "nativeContinuityUnknown",
    "coherenceUnverified",
    "segmentUnavailable",
    "insufficientObservations",
};

constexpr std::string_view kLiveRefFields[] = {"kind",     "sim",        "generation", "contextRevision",
                                               "snapshotRevision", "lapOrdinal", "segmentId"};
constexpr std::string_view kEvidenceKinds[] = {"local", "cloud", "setupVersion", "live"};
// Only quoted in the error for an unknown simulator; parse_simulator_kind decides which names are
// accepted.
constexpr std::string_view kObjectiveSims[] = {"iracing", "lmu"};
// The position of a text is its enum value, both when a request is read and when the model is
// written. The same holds for kCompatibilityTexts.
constexpr std::string_view kPopulationTexts[] = {"officiallyValid", "observedComplete"};
constexpr std::string_view kCompatibilityTexts[] = {"canonicalExact", "sameVerifiedSourceContext"};
constexpr std::string_view kSetRequestFields[] = {
    "expectedAccountEpoch", "expectedObjectiveRevision", "reference",      "inputDigest",     "startFraction",
    "endFraction",          "maxDeltaSeconds",           "requiredObservations", "population", "compatibilityPolicy"};
constexpr std::string_view kClearRequestFields[] = {"expectedAccountEpoch", "expectedObjectiveRevision"};

// `unit_object`: the text may also come as the object of that one key with
// a null value.
template <class T>
std::expected<T, JsonError> read_objective_choice(const Record& record, std::string_view field,
                                                  std::span<const std::string_view> texts, bool unit_object = false) {
    const Json* value = ZV_TRY(record.require(field));
    const std::string_view text =
        unit_object ? ZV_TRY(core::read_unit_variant(*value, "a string")) : ZV_TRY(core::read_string(*value));
    // The index found becomes the enum value: "observedComplete" stands at index 1 and so yields
    // the ObjectivePopulation with value 1. A text not in the list is an error that names the
    // accepted ones.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return static_cast<T>(i);
    }
    return std::unexpected(core::unknown_variant(text, texts));
}

// None for the kinds other than "live"; those name data no retained lap can be.
std::expected<std::optional<EvidenceRef>, JsonError> read_objective_reference(const Json& value) {
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, "an evidence reference object"));
    const auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(core::missing_field("kind"));
    const auto text = ZV_TRY(core::read_string(*kind));
    if (std::find(std::begin(kEvidenceKinds), std::end(kEvidenceKinds), text) == std::end(kEvidenceKinds)) {
        return std::unexpected(core::unknown_variant(text, kEvidenceKinds));
    }
    // An empty result is not a parse error: build_objective finds no lap for it and refuses the
    // set with reference_missing.
    if (text != "live") return std::optional<EvidenceRef>{};
    return std::optional<EvidenceRef>(ZV_TRY(read_live_evidence_ref(value)));
}

// ---- judging a retained lap ----

// Under the verified-source policy a reference lap whose only flaws are these
// may still be frozen.
bool tolerated_reference_limitation(Limitation flag) {
    // Each limitation of the lap must be among these; a single other flag keeps the lap from being
    // frozen.
    return flag == Limitation::native_continuity_unknown || flag == Limitation::coherence_limited ||
           flag == Limitation::started_mid_lap || flag == Limitation::source_unqualified;
}

// The reference lap as a frozen reference, or the reason it cannot be one.
ObjectiveReason frozen_reference_reason(const RetainedWindow& lap, ObjectivePopulation population,
                                        ObjectiveCompatibility compatibility) {
    // Returns none when the lap may be frozen. Under canonical_exact the answer of lap_eligibility
    // is final; the other policy may still overrule some of its reasons below.
    const ObjectiveReason reason = lap_eligibility(lap, population);
    if (reason == ObjectiveReason::none) return reason;
    if (compatibility == ObjectiveCompatibility::canonical_exact) return reason;
    const bool tolerable = reason == ObjectiveReason::coverage_insufficient ||
                           reason == ObjectiveReason::native_continuity_unknown ||
                           reason == ObjectiveReason::coherence_unverified;
    // An empty limitation list passes all_of, so a lap with a tolerable reason and no flags goes
    // on to the pit and validity tests.
    if (!tolerable || !std::ranges::all_of(lap.completeness.limitations, tolerated_reference_limitation)) {
        return reason;
    }
    // lap_eligibility gave one reason only, which says nothing about the pit or the validity, so
    // both are tested again before the lap is accepted. An unobserved pit and a visited one give
    // the same reason here.
    if (!lap.pit.observed || lap.pit.visited) return ObjectiveReason::pit_coverage_unknown;
    if (lap.official_validity == live::Validity::invalid) return ObjectiveReason::officially_invalid;
    // Unknown validity stops the lap only for the officially_valid population; with the other one
    // the lap is accepted, whereas an invalid lap is refused for both.
    if (population == ObjectivePopulation::officially_valid && lap.official_validity == live::Validity::unknown) {
        return ObjectiveReason::official_validity_unknown;
    }
    return ObjectiveReason::none;
}

bool fractions_valid(double start, double end) {
    return std::isfinite(start) && start >= 0.0 && std::isfinite(end) && end <= 1.0 && start < end;
}

// ---- the live side ----

// The snapshot is current: active with a fresh telemetry lease.
std::optional<ObservationEpoch> snapshot_observation_epoch(const live::LiveStatusDto& status) {
    // No session or generation 0 gives an empty value. run_live_objective_work compares these
    // optionals, so a session that appears or ends between two status reads counts as a change.
    if (!status.session || status.generation == 0) return std::nullopt;
    return status_epoch(status);
}

// The laps of one kernel read with the observation revision they belong to. It stays empty, with
// revision 0, when the status was not current.
struct RetainedRead {
    std::vector<SharedRetainedWindow> laps;
    std::uint64_t observation_revision = 0;
};

using ObjectiveResult = std::expected<Json, ObjectiveFailure>;
using ObjectiveRefusal = std::unexpected<ObjectiveFailure>;

// refuse says that the command could not be carried out, reject that the objective itself does not
// qualify. The two fill different alternatives of ObjectiveFailure, which objective_failure_json
// writes in different forms.
ObjectiveRefusal refuse(ObjectiveCommandError error) { return ObjectiveRefusal(ObjectiveFailure(error)); }
ObjectiveRefusal reject(ObjectiveReason reason) { return ObjectiveRefusal(ObjectiveFailure(reason)); }

bool budget_stopped(const telemetry::ReadBudget& budget) { return !telemetry::check_read_budget(budget); }

// Has no limit of its own, so callers compare the revision with kMaxObjectiveRevision first. In
// run_live_objective_work the store's lock covers both this step and the change to the objective
// after it, so nobody holding that lock sees one without the other.
void advance_store_revision(ObjectiveStore& store, AnalysisHostState* host_state) {
    ++store.revision;
    if (host_state != nullptr) host_state->revision.fetch_add(1, std::memory_order_acq_rel);
}

// Drops an objective of another epoch or context, or one kept while live observation is off.
std::expected<void, ObjectiveFailure> reconcile_objective(ObjectiveStore& store, const live::LiveStatusDto& status,
                                                          std::uint64_t account_epoch, AnalysisHostState* host_state) {
    if (!store.objective) return {};
    if (objective_in_scope(*store.objective, account_epoch, status) &&
        status.state.kind != live::LiveStateKind::disabled) {
        return {};
    }
    // At the highest revision the drop fails and the objective stays where it is, since a change
    // without a new revision would go unnoticed by commands that compare it.
    if (store.revision > kMaxObjectiveRevision - 1) return refuse(ObjectiveCommandError::invalid_configuration);
    advance_store_revision(store, host_state);
    store.objective.reset();
    return {};
}

// Checks the request, finds the lap it names among the retained ones and freezes it into a new
// objective. It does not touch the store, so it can run without the lock; the expected objective
// revision is left to store_objective.
std::expected<LiveObjective, ObjectiveFailure> build_objective(const ObjectiveSetRequest& request,
                                                               std::uint64_t account_epoch,
                                                               const live::LiveStatusDto& first,
                                                               const RetainedRead& retained) {
    // Epoch 0 is what run_live_objective_work passes when there is no account epoch reader, so a
    // set is refused in that case.
    if (account_epoch < 1 || account_epoch > kMaxObjectiveRevision || account_epoch != request.expected_account_epoch) {
        return refuse(ObjectiveCommandError::scope_changed);
    }
    if (!objective_snapshot_current(first)) return refuse(ObjectiveCommandError::inactive);
    if (retained.laps.size() > kMaxObjectiveLaps || !core::is_lower_hex_sha256(request.input_digest) ||
        !fractions_valid(request.start_fraction, request.end_fraction)) {
        return refuse(ObjectiveCommandError::invalid_configuration);
    }
    std::optional<RetainedWindowView> resolved;
    const ObservationEpoch context = status_epoch(first);
    for (const SharedRetainedWindow& lap : retained.laps) {
        // A request without a reference skips each lap here and ends in reference_missing. Laps of
        // another observation epoch are passed over as well.
        if (!request.reference || !lap || lap->header.epoch != context) continue;
        std::optional<RetainedWindowView> view = snapshot_retained_window(lap);
        // The lap must not be newer than the status it is read with: at status revision 40, a view
        // whose reference carries 41 is skipped.
        if (!view || view->reference.snapshot_revision > first.revision) continue;
        // The digest must match beside the reference, so that the caller freezes the very content
        // it saw and not a later state under the same reference. The first match ends the search.
        if (view->reference == *request.reference && view->digest == request.input_digest) {
            resolved = std::move(view);
            break;
        }
    }
    if (!resolved) return refuse(ObjectiveCommandError::reference_missing);

    const double delta = request.max_delta_seconds;
    const std::uint64_t required = request.required_observations;
    // The limit applies to the magnitude, so a negative delta is accepted too. The finiteness test
    // is needed because a NaN would pass the comparison. Only 2, 3 or 5 observations can be asked
    // for.
    if (!std::isfinite(delta) || std::fabs(delta) > kMaxObjectiveDeltaSeconds ||
        (required != 2 && required != 3 && required != 5)) {
        return reject(ObjectiveReason::invalid_configuration);
    }
    const RetainedWindow& lap = *resolved->window;
    // From here on a failure is a reason of the lap or the segment, returned through reject, and
    // no longer a command error.
    if (const ObjectiveReason reason = frozen_reference_reason(lap, request.population, request.compatibility);
        reason != ObjectiveReason::none) {
        return reject(reason);
    }
    const bool strict = objective_strict(request.compatibility);
    // The lap stands on both sides here and in segment_delta below, so a failure comes from the
    // lap itself and not from a mismatch with another lap.
    if (!window_context_check(lap, lap, strict)) return reject(ObjectiveReason::compatibility_unavailable);
    if (!value_available(segment_delta(lap, lap, request.start_fraction, request.end_fraction, strict))) {
        return reject(ObjectiveReason::segment_unavailable);
    }
    LiveObjective objective;
    objective.account_epoch = account_epoch;
    objective.context = lap.header.epoch;
    objective.start_fraction = request.start_fraction;
    objective.end_fraction = request.end_fraction;
    objective.reference = *request.reference;
    objective.frozen = std::move(*resolved);
    objective.max_delta_seconds = delta;
    objective.required_observations = required;
    objective.population = request.population;
    objective.compatibility = request.compatibility;
    return objective;
}

std::expected<void, ObjectiveFailure> store_objective(ObjectiveStore& store, const ObjectiveSetRequest& request,
                                                      LiveObjective objective, const live::LiveStatusDto& second,
                                                      AnalysisHostState* host_state) {
    // The caller has reconciled the store just before, and that may have moved the revision. If an
    // objective out of scope was dropped at revision 7, the store is at 8 and a request expecting
    // 7 is refused.
    if (request.expected_objective_revision != store.revision) return refuse(ObjectiveCommandError::revision_changed);
    // The lap was frozen under the first status; it must still belong to the epoch of the second
    // one, or the new objective would be out of scope from the start.
    if (objective.frozen.window->header.epoch != status_epoch(second)) {
        return refuse(ObjectiveCommandError::scope_changed);
    }
    if (!objective_snapshot_current(second)) return refuse(ObjectiveCommandError::inactive);
    if (store.revision >= kMaxObjectiveRevision) return refuse(ObjectiveCommandError::invalid_configuration);
    advance_store_revision(store, host_state);
    objective.context = status_epoch(second);
    store.objective = std::move(objective);
    return {};
}

std::expected<void, ObjectiveFailure> clear_objective(ObjectiveStore& store, const ObjectiveClearRequest& request,
                                                      std::uint64_t account_epoch, AnalysisHostState* host_state) {
    if (request.expected_account_epoch != account_epoch) return refuse(ObjectiveCommandError::scope_changed);
    // As in store_objective, the expected revision is compared after the reconciling, so a drop
    // made there also refuses this clear.
    if (request.expected_objective_revision != store.revision) return refuse(ObjectiveCommandError::revision_changed);
    if (store.revision > kMaxObjectiveRevision - 1) return refuse(ObjectiveCommandError::invalid_configuration);
    // Clearing a store that holds no objective succeeds as well and still moves the revision by
    // one.
    advance_store_revision(store, host_state);
    store.objective.reset();
    return {};
}

// ---- the read model ----

Json objective_model_json(const LiveObjective& objective, const ObjectiveModel& model,
                          std::uint64_t read_model_revision) {
    // Coverage, validity and adapter are taken from the window the objective holds, so the reply
    // can describe its reference without searching the retained laps for it.
    const RetainedWindow& frozen = *objective.frozen.window;
    Json limitations = Json::array();
    for (const CompatibilityLimitation flag : model.limitations) limitations.push_back(compatibility_limitation_name(flag));
    Json observations = Json::array();
    // Observations that do not count are listed too, with eligible and reason, so that a view can
    // show why a lap was left out.
    for (const ObjectiveObservation& observation : model.observations) {
        observations.push_back(Json{
            {"reference", evidence_ref_json(observation.reference)},
            {"inputDigest", observation.digest},
            {"deltaSeconds", measured_value_json(observation.delta)},
            {"eligible", observation.eligible},
            {"reason", objective_reason_text(observation.reason)},
            {"officialValidity", live::serialize_validity(observation.official_validity)},
        });
    }
    return Json{
        {"schemaVersion", 1},
        {"policy", kObjectivePolicy},
        {"readModelRevision", read_model_revision},
        {"state", objective_evidence_state_text(model.state)},
        {"reason", objective_reason_text(model.reason)},
        {"compatibilityPolicy", kCompatibilityTexts[static_cast<std::size_t>(objective.compatibility)]},
        {"compatibilityLimitations", std::move(limitations)},
        {"population", kPopulationTexts[static_cast<std::size_t>(objective.population)]},
        {"segment", Json{{"startFraction", objective.start_fraction}, {"endFraction", objective.end_fraction}}},
        {"maxDeltaSeconds", objective.max_delta_seconds},
        {"requiredObservations", objective.required_observations},
        {"eligibleObservations", model.eligible},
        {"matchingObservations", model.matching},
        {"officialUnknownObservations", model.official_unknown},
        {"frozenReference", evidence_ref_json(objective.reference)},
        {"frozenReferenceDigest", objective.frozen.digest},
        {"frozenReferenceCoverage", completeness_json(frozen.completeness)},
        {"frozenReferenceOfficialValidity", live::serialize_validity(frozen.official_validity)},
        {"frozenReferenceAdapter", live::serialize_adapter(frozen.header.adapter)},
        {"observations", std::move(observations)},
        {"verdictScope", kObjectiveVerdictScope},
    };
}

Json objective_reply_json(const ObjectiveStore& copy, const live::LiveStatusDto& status, std::uint64_t account_epoch,
                          const RetainedRead& retained) {
    // The first condition that applies gives the reason, and the model stays null for it. An
    // inactive session is thus reported as such even when the store still holds an objective.
    const bool active = objective_snapshot_current(status);
    std::string_view reason = "none";
    Json model = nullptr;
    if (!active) {
        reason = "inactive";
    } else if (!copy.objective) {
        reason = "missing";
    } else if (!objective_in_scope(*copy.objective, account_epoch, status)) {
        reason = "scopeChanged";
    } else {
        // The judging works on the caller's copy of the store, so it needs no lock however many
        // laps there are.
        model = objective_model_json(*copy.objective, judge_objective(*copy.objective, status, retained.laps),
                                     retained.observation_revision);
    }
    return Json{
        {"schemaVersion", 1},
        {"sim", live::serialize_simulator_kind(status.selected_source)},
        {"generation", status.generation},
        {"contextRevision", status.context_revision},
        {"snapshotRevision", status.revision},
        {"accountEpoch", account_epoch},
        {"objectiveRevision", copy.revision},
        {"active", active},
        {"reason", reason},
        {"model", std::move(model)},
    };
}

std::expected<RetainedRead, ObjectiveFailure> read_objective_laps(const ObjectiveInputs& inputs,
                                                                  const live::LiveStatusDto& status,
                                                                  const telemetry::ReadBudget& budget) {
    // Not a failure: a plain read still gets its reply, with active false, and a clear still goes
    // through. A set is refused later, in build_objective.
    if (!objective_snapshot_current(status)) return RetainedRead{};
    if (inputs.kernel == nullptr) return refuse(ObjectiveCommandError::inactive);
    ObservationRequest request;
    request.epoch = status_epoch(status);
    auto snapshot = read_native_observations(*inputs.kernel, request, budget);
    // Whatever made the kernel read fail, the caller is told inactive.
    if (!snapshot) return refuse(ObjectiveCommandError::inactive);
    return RetainedRead{std::move(snapshot->retained), snapshot->observation_revision};
}

}  // namespace

// True also when there was nothing to drop. False means that the objective had to go but the
// revision was at its limit, so it is still in the store.
bool drop_objective_out_of_scope(ObjectiveStore& store, const live::LiveStatusDto& status,
                                 std::uint64_t account_epoch, AnalysisHostState* host_state) {
    return reconcile_objective(store, status, account_epoch, host_state).has_value();
}

std::string_view objective_reason_text(ObjectiveReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    // A value beyond the table gets a fixed text instead of reading past its end.
    return index < kObjectiveReasonTexts.size() ? kObjectiveReasonTexts[index] : "invalidConfiguration";
}

std::string_view objective_command_error_text(ObjectiveCommandError error) {
    switch (error) {
        case ObjectiveCommandError::permission_denied: return "permissionDenied";
        case ObjectiveCommandError::busy: return "busy";
        case ObjectiveCommandError::scope_changed: return "scopeChanged";
        case ObjectiveCommandError::revision_changed: return "revisionChanged";
        case ObjectiveCommandError::inactive: return "inactive";
        case ObjectiveCommandError::invalid_configuration: return "invalidConfiguration";
        // Leaves the switch for the return below, which also gives a text to a value outside the
        // enum.
        case ObjectiveCommandError::reference_missing: break;
    }
    return "referenceMissing";
}

core::Json objective_failure_json(const ObjectiveFailure& failure) {
    // A reason becomes an object, such as {"rejected": "pitVisited"}, and a command error a bare
    // string, such as "busy", so a caller can tell them apart by the JSON type.
    if (const auto* reason = std::get_if<ObjectiveReason>(&failure)) {
        return Json{{"rejected", objective_reason_text(*reason)}};
    }
    return Json(objective_command_error_text(std::get<ObjectiveCommandError>(failure)));
}

std::expected<EvidenceRef, core::JsonError> read_live_evidence_ref(const core::Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "EvidenceRef", .fields = kLiveRefFields, .allow_array = false}));
    const auto sim_text = ZV_TRY(record.get<std::string>("sim"));
    // An unknown simulator is a parse error, so it never reaches the search for the lap.
    const auto sim = core::parse_simulator_kind(sim_text);
    if (!sim) return std::unexpected(core::unknown_variant(sim_text, kObjectiveSims));
    EvidenceRef reference;
    reference.simulator = simulator_byte(*sim);
    reference.generation = ZV_TRY(record.get<std::uint64_t>("generation"));
    reference.context_revision = ZV_TRY(record.get<std::uint64_t>("contextRevision"));
    reference.snapshot_revision = ZV_TRY(record.get<std::uint64_t>("snapshotRevision"));
    reference.lap_ordinal = ZV_TRY(record.get_optional<std::uint32_t>("lapOrdinal"));
    reference.segment_id = ZV_TRY(record.get_optional<std::string>("segmentId"));
    return reference;
}

// Tests types and names only. The ranges of the fractions, the delta and the observation count,
// and the form of the digest, are left to build_objective, so a bad value there is answered as an
// objective failure and not as a JSON error.
std::expected<ObjectiveSetRequest, core::JsonError> read_objective_set_request(const core::Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "ObjectiveSetRequest", .fields = kSetRequestFields}));
    ObjectiveSetRequest request;
    request.expected_account_epoch = ZV_TRY(record.get<std::uint64_t>("expectedAccountEpoch"));
    request.expected_objective_revision = ZV_TRY(record.get<std::uint64_t>("expectedObjectiveRevision"));
    const Json* reference_value = ZV_TRY(record.require("reference"));
    request.reference = ZV_TRY(read_objective_reference(*reference_value));
    request.input_digest = ZV_TRY(record.get<std::string>("inputDigest"));
    request.start_fraction = ZV_TRY(record.get<double>("startFraction"));
    request.end_fraction = ZV_TRY(record.get<double>("endFraction"));
    request.max_delta_seconds = ZV_TRY(record.get<double>("maxDeltaSeconds"));
    request.required_observations = ZV_TRY(record.get<std::uint64_t>("requiredObservations"));
    request.population = ZV_TRY(read_objective_choice<ObjectivePopulation>(record, "population", kPopulationTexts));
    // The last argument lets the policy come as "canonicalExact" or as {"canonicalExact": null};
    // the population is accepted as a string only.
    request.compatibility = ZV_TRY(
        read_objective_choice<ObjectiveCompatibility>(record, "compatibilityPolicy", kCompatibilityTexts, true));
    return request;
}

std::expected<ObjectiveClearRequest, core::JsonError> read_objective_clear_request(const core::Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "ObjectiveClearRequest", .fields = kClearRequestFields}));
    const auto epoch = ZV_TRY(record.get<std::uint64_t>("expectedAccountEpoch"));
    const auto revision = ZV_TRY(record.get<std::uint64_t>("expectedObjectiveRevision"));
    // The values are placed by position and have the same type, so swapping them would compile
    // without an error: the account epoch comes first.
    return ObjectiveClearRequest{epoch, revision};
}

// Reads the status three times: for the laps and the candidate, before the store is changed, and
// before the reply is returned. An operation that is neither a set nor a clear takes the same path
// and only reads, apart from the reconciling.
std::expected<core::Json, ObjectiveFailure> run_live_objective_work(ObjectiveHost& host, const ObjectiveInputs& inputs,
                                                                    const ObjectiveOperation& operation,
                                                                    const telemetry::ReadBudget& budget) {
    // A missing status reader acts like a missing status and ends in inactive; a missing epoch
    // reader below gives 0.
    const auto read_status = [&]() -> std::optional<live::LiveStatusDto> {
        return inputs.read_status ? inputs.read_status() : std::nullopt;
    };
    const auto epoch_now = [&]() -> std::uint64_t { return inputs.account_epoch ? inputs.account_epoch() : 0; };

    // The budget is asked again between the stages, so a stopped call ends as busy at the next of
    // these points.
    if (budget_stopped(budget)) return refuse(ObjectiveCommandError::busy);
    const std::uint64_t account_epoch = epoch_now();
    const std::optional<live::LiveStatusDto> first = read_status();
    if (!first) return refuse(ObjectiveCommandError::inactive);
    const auto retained = ZV_TRY(read_objective_laps(inputs, *first, budget));

    std::optional<LiveObjective> built;
    // Built before the store is locked, so that the search and the checks of the lap do not hold
    // up other users of the store.
    if (const auto* set = std::get_if<ObjectiveSetRequest>(&operation)) {
        built = ZV_TRY(build_objective(*set, account_epoch, *first, retained));
    }

    if (budget_stopped(budget)) return refuse(ObjectiveCommandError::busy);
    const std::optional<live::LiveStatusDto> second = read_status();
    if (!second) return refuse(ObjectiveCommandError::inactive);
    // The laps and the candidate belong to the first status. If source, generation, context or
    // account has changed since, nothing is written to the store.
    if (second->generation != first->generation || second->context_revision != first->context_revision ||
        second->selected_source != first->selected_source || epoch_now() != account_epoch) {
        return refuse(ObjectiveCommandError::scope_changed);
    }
    const std::optional<ObservationEpoch> observed_epoch = snapshot_observation_epoch(*first);
    // Catches what the test above lets through, such as a session gone from the status while the
    // generation stayed the same; this is answered as busy, not as a changed scope.
    if (snapshot_observation_epoch(*second) != observed_epoch) return refuse(ObjectiveCommandError::busy);

    ObjectiveStore copy;
    {
        auto store = host.store().lock();
        if (store.poisoned()) return refuse(ObjectiveCommandError::busy);
        // Comes before the command and runs for a plain read too, so even a read can drop an
        // objective and move the revision.
        ZV_TRY(reconcile_objective(*store, *second, account_epoch, inputs.host_state));
        if (const auto* set = std::get_if<ObjectiveSetRequest>(&operation)) {
            // built holds a value here, because the same alternative of the operation filled it
            // above.
            ZV_TRY(store_objective(*store, *set, std::move(*built), *second, inputs.host_state));
        } else if (const auto* clear = std::get_if<ObjectiveClearRequest>(&operation)) {
            ZV_TRY(clear_objective(*store, *clear, account_epoch, inputs.host_state));
        }
        // Copied while still locked, so the objective and the revision in the reply belong
        // together.
        copy = *store;
    }
    Json reply = objective_reply_json(copy, *second, account_epoch, retained);

    // The set or clear is already in the store by now. A refusal from here on withholds the reply
    // but does not take the change back.
    if (budget_stopped(budget)) return refuse(ObjectiveCommandError::busy);
    const std::optional<live::LiveStatusDto> third = read_status();
    if (!third) return refuse(ObjectiveCommandError::inactive);
    {
        auto store = host.store().lock();
        if (store.poisoned()) return refuse(ObjectiveCommandError::busy);
        // Read under the lock and after the third status, so the comparison uses the newest
        // account epoch.
        const std::uint64_t epoch_after = epoch_now();
        if (epoch_after != account_epoch || third->generation != second->generation ||
            third->context_revision != second->context_revision ||
            third->selected_source != second->selected_source) {
            // Reconciles with the newest status before refusing, so that an objective of the old
            // scope does not linger in the store until the next command.
            ZV_TRY(reconcile_objective(*store, *third, epoch_after, inputs.host_state));
            return refuse(ObjectiveCommandError::scope_changed);
        }
        if (snapshot_observation_epoch(*third) != observed_epoch) return refuse(ObjectiveCommandError::busy);
        // Another command or a drop may have run between the two locks. With the copy at 8 and the
        // store at 9, the reply would describe an objective that is no longer the current one.
        if (store->revision != copy.revision) return refuse(ObjectiveCommandError::revision_changed);
    }
    if (budget_stopped(budget)) return refuse(ObjectiveCommandError::busy);
    // Generation, context and source were found equal above, so the reply keeps them and takes
    // over only the newer revision, for instance 43 after 40.
    reply["snapshotRevision"] = third->revision;
    const bool active = objective_snapshot_current(*third);
    reply["active"] = active;
    // The snapshot can stop being current without a change of scope; the model judged before that
    // is then withheld.
    if (!active) {
        reply["reason"] = "inactive";
        reply["model"] = nullptr;
    }
    return reply;
}

}  // namespace zv::kernel
