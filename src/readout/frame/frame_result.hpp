#pragma once

// The start of every overlay frame: which scene applies to the simulator and
// session in front of the driver (or why none does), and the native fuel and
// pit observations the fuel and pit widgets show, converted from the kernel's
// record only when it provably belongs to the live status of this frame.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "live/publisher.hpp"
#include "readout/frame/readout_freshness.hpp"
#include "readout/frame/runtime_programme.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/frame/strategy_readout.hpp"

namespace zv::readout {

// In the order the checks decide it.
enum class FrameResultStatus : std::uint8_t {
    scene_document_not_loaded = 0,
    live_disabled = 1,
    waiting_for_simulator = 2,
    waiting_for_session = 3,
    live_error = 4,
    live_lapsed = 5,
    not_race_ready = 6,
    scope_mismatch = 7,
    scene_document_invalid = 8,
    session_type_not_plain = 9,
    adapter_not_reviewed = 10,
    no_scene_assigned = 11,
    scene_chosen = 12,
};

inline constexpr std::string_view kFuelObservationPopulation =
    "observedContinuousOnTrackOutsidePitOfficialValidityUnknown";
inline constexpr std::string_view kFuelObservationPolicy = "explicitPlanningPolicyRequired";
inline constexpr std::string_view kFuelObservationApplicability = "applicabilityUnverified";
inline constexpr std::string_view kPitObservationMethod = "observedPitBooleanTransitions";
inline constexpr std::string_view kPitObservationNotPublished = "notPublished";
inline constexpr std::size_t kMaxObservedWindows = 8;
inline constexpr std::size_t kMaxObservedPitVisits = 8;
inline constexpr double kMaxObservedLitres = 2000.0;
inline constexpr double kMaxPitVisitSeconds = 604800.0;

// Why a frame carries no fuel and pit observations.
enum class ObservationsRefusal : std::uint8_t {
    none = 0,           // the kernel has none for this session
    other_context = 1,  // they were taken for another live status
    not_fresh = 2,      // the status is not race-ready, or they are not fresh
    mismatch = 3,       // another method, not complete, or over their sizes
};

struct NativeFuelObservation {
    // Litres per lap derived from the eligible windows; none is "consumptionUnavailable".
    std::optional<double> consumption_litres_per_lap;
    std::optional<double> current_fuel_litres;
    std::optional<double> tank_capacity_litres;
    std::optional<double> energy_ratio;
    FreshnessItem source_freshness;
    FreshnessItem session_freshness;
    std::string_view population = kFuelObservationPopulation;
    std::string_view policy = kFuelObservationPolicy;
    std::string_view applicability = kFuelObservationApplicability;
    std::uint32_t eligible_lap_windows = 0;
    // The session part ran out while the frame aged.
    bool stale = false;

    bool operator==(const NativeFuelObservation&) const = default;
};

struct NativePitVisit {
    double lower_s = 0.0;
    double upper_s = 0.0;
    bool covered = false;

    bool operator==(const NativePitVisit&) const = default;
};

struct NativePitObservation {
    std::vector<NativePitVisit> visits;  // oldest first
    live::LiveChannelValue pit_current;
    live::LiveChannelValue service_active;
    FreshnessItem source_freshness;
    FreshnessItem session_freshness;
    std::string_view method = kPitObservationMethod;
    std::string_view refuel_event = kPitObservationNotPublished;
    std::string_view tyre_change_event = kPitObservationNotPublished;
    bool stale = false;

    bool operator==(const NativePitObservation&) const = default;
};

struct NativeFuelPit {
    NativeFuelObservation fuel;
    NativePitObservation pit;

    bool operator==(const NativeFuelPit&) const = default;
};

using NativeObservations = std::expected<NativeFuelPit, ObservationsRefusal>;

// The chosen scene's widgets. A frame taken from the published scene document
// shares that document's own list (a published document never changes)
// instead of copying every widget with its settings into each frame, 30 times
// a second; a frame that changes its list copies it first, so the document
// and the other frames never see the change.
class SceneWidgets {
public:
    using value_type = Widget;
    using const_iterator = std::vector<Widget>::const_iterator;
    using iterator = const_iterator;

    SceneWidgets() = default;
    SceneWidgets(std::vector<Widget> widgets)  // NOLINT(google-explicit-constructor): a list is its widgets
        : shared_(std::make_shared<const std::vector<Widget>>(std::move(widgets))) {}
    SceneWidgets(std::initializer_list<Widget> widgets) : SceneWidgets(std::vector<Widget>(widgets)) {}
    // The list of a document that outlives the handle, shared.
    explicit SceneWidgets(std::shared_ptr<const std::vector<Widget>> shared) : shared_(std::move(shared)) {}
    // A copy shares the list; either copies it before its first change.
    SceneWidgets(const SceneWidgets& other) : shared_(other.shared_) {}
    SceneWidgets& operator=(const SceneWidgets& other) {
        if (this != &other) {
            shared_ = other.shared_;
            owned_.reset();
        }
        return *this;
    }
    SceneWidgets(SceneWidgets&&) noexcept = default;
    SceneWidgets& operator=(SceneWidgets&&) noexcept = default;
    ~SceneWidgets() = default;

    SceneWidgets& operator=(std::vector<Widget> widgets) {
        owned_.reset();
        shared_ = std::make_shared<const std::vector<Widget>>(std::move(widgets));
        return *this;
    }
    SceneWidgets& operator=(std::initializer_list<Widget> widgets) { return *this = std::vector<Widget>(widgets); }

    const std::vector<Widget>& list() const { return shared_ ? *shared_ : empty_list(); }
    operator const std::vector<Widget>&() const { return list(); }  // NOLINT(google-explicit-constructor)

    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }
    const Widget* data() const { return list().data(); }
    std::size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    const Widget& operator[](std::size_t i) const { return list()[i]; }
    const Widget& front() const { return list().front(); }
    const Widget& back() const { return list().back(); }

    // The frame's own list, copied from the shared one on the first change.
    std::vector<Widget>& edit();
    Widget& front() { return edit().front(); }
    Widget& back() { return edit().back(); }
    void push_back(Widget widget) { edit().push_back(std::move(widget)); }

private:
    static const std::vector<Widget>& empty_list();

    std::shared_ptr<const std::vector<Widget>> shared_;
    // The list `edit` made this handle's own; `shared_` points at it too.
    std::shared_ptr<std::vector<Widget>> owned_;
};

struct ChosenScene {
    std::string name;
    std::string description;
    SceneWidgets widgets;
    std::uint64_t revision = 0;
    SimulatorKind sim = SimulatorKind::iracing;
    SceneSessionKind session_kind = SceneSessionKind::Practice;
};

struct RuntimeFrameResult {
    FrameResultStatus status = FrameResultStatus::scene_document_not_loaded;
    // Set only when the status is `scene_chosen`.
    std::optional<ChosenScene> scene;
    // The parts below are filled once the status has a session and a lease;
    // `session` tells whether they were.
    std::optional<live::LiveSession> session;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t revision = 0;
    bool race_ready = false;
    live::SessionKindTag session_type = live::SessionKindTag::unknown;
    // The kind the scene was chosen for; forgotten once the frame's own lease runs out.
    std::optional<SceneSessionKind> session_kind;
    // The lease the result was built under.
    FreshnessItem freshness;
    // The live observation the frame summarises, as the status showed it: the
    // basic channels (none while the status shows no frame), the leases of the
    // three live sources and the source's read quality.
    std::optional<live::LiveChannels> channels;
    std::optional<live::LiveFreshness> source_leases;
    live::LiveQuality quality;
    NativeObservations observations = std::unexpected(ObservationsRefusal::none);
    StrategyReadout strategy;
    // The session programme card; unavailable for a result built for no session.
    ProgrammeCardBlock programme_card;

    bool valid() const { return session.has_value(); }
};

// The scene session kind a live session kind is placed under; none for "other" and "unknown".
std::optional<SceneSessionKind> scene_session_kind(live::SessionKindTag type);

// The first scene of `sim` assigned to `kind`; none without a document.
const Scene* find_scene(const SceneSettings* document, SimulatorKind sim, SceneSessionKind kind);

// A channel the simulator published, measured or derived.
bool channel_usable(const live::LiveChannelValue& channel);

// A lease that is tracked, has not run out, and is younger than its budget.
bool lease_current(const live::FreshnessLease& lease);

// Observations taken for this status's source, session and attachment, not
// from a later snapshot than the status.
bool observations_belong_to(const kernel::FuelPitObservations& o, const live::LiveStatusDto& status);

// `document` is null while the scene store has not loaded one.
RuntimeFrameResult build_frame_result(const live::LiveStatusDto& status, const SceneSettings* document,
                                      const std::optional<kernel::FuelPitObservations>& observations);
// The same with the document's validation already known (`document_valid`
// is what validating `document` answers).
RuntimeFrameResult build_frame_result(const live::LiveStatusDto& status, const SceneSettings* document,
                                      bool document_valid,
                                      const std::optional<kernel::FuelPitObservations>& observations);
// The same for the published document's handle: the chosen scene shares its widgets.
RuntimeFrameResult build_frame_result(const live::LiveStatusDto& status,
                                      const std::shared_ptr<const SceneSettings>& document, bool document_valid,
                                      const std::optional<kernel::FuelPitObservations>& observations);

NativeObservations native_observations(const live::LiveStatusDto& status,
                                       const std::optional<kernel::FuelPitObservations>& observations);

// The strategy readout of the committed frame: left as the builder set it
// when `result` was not built for this status.
void strategy_readout(RuntimeFrameResult& result, const live::LiveStatusDto& status, const StrategyResultHandle& handle,
                      std::uint64_t now_us);

// Ages every time-limited readout by the step's duration, rounded up to
// whole milliseconds; a result that was not built is left as it is.
void age_frame_readouts(RuntimeFrameResult& result, std::uint64_t elapsed_us);

}  // namespace zv::readout
