#pragma once

// The overlay frame: the document the overlay page receives once per visual
// period. It tells the page which revisions of its inputs it was built from,
// the viewport, the language, one entry per placed widget (kind, size,
// opacity, rectangle, its data or why there is none, and its settings), the
// scene's text look and a summary of the live observation. The controller
// fills the record; it is written member by member in fixed order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/simulator_kind.hpp"
#include "live/frame.hpp"
#include "readout/frame/frame_json.hpp"
#include "readout/frame/frame_values.hpp"
#include "readout/frame/fuel_pit_payload.hpp"
#include "readout/frame/live_widget_data.hpp"
#include "readout/frame/objective_payload.hpp"
#include "readout/frame/positions_payload.hpp"
#include "readout/scene/scene_document.hpp"
#include "readout/scene/widget_kind.hpp"
#include "readout/scene/widget_settings.hpp"
#include "readout/scene/widget_size.hpp"

namespace zv::readout {

inline constexpr std::uint8_t kOverlayFrameSchemaVersion = 2;

// ---- the observation summary --------------------------------------------------------

enum class FrameSessionKind : std::uint8_t { practice, offline_testing, qualifying, race, warmup, unknown };

struct ObservedChannels {
    ChannelObservation<float> speed_mps;
    ChannelObservation<Gear> gear;
    ChannelObservation<float> brake_ratio;
    ChannelObservation<float> throttle_ratio;
    ChannelObservation<std::uint32_t> lap;
    ChannelObservation<float> lap_dist_fraction;
    ChannelObservation<double> session_time_s;
    ChannelObservation<float> fuel_litres;
    ChannelObservation<float> fuel_capacity_litres;
    ChannelObservation<float> virtual_energy_ratio;
};

struct FrameFreshness {
    SourceFreshness telemetry;
    SourceFreshness scoring;
    SourceFreshness metadata;
};

struct ObservationQuality {
    std::uint64_t frames_accepted = 0;
    std::uint64_t duplicate_ticks = 0;
    std::uint64_t gaps = 0;
    std::optional<std::uint64_t> missed_ticks;
    NativeContinuity native_continuity = NativeContinuity::unknown;
    live::GuardState coherence = live::GuardState::unknown;
    std::uint64_t resets = 0;
    std::uint64_t incoherent_reads = 0;
    std::uint64_t sink_dropped_frames = 0;
    std::uint64_t sink_disconnects = 0;
};

struct FrameObservation {
    bool is_current = false;
    FrameSessionKind session_kind = FrameSessionKind::unknown;
    std::optional<std::string> car;
    std::optional<std::string> track;
    ObservedChannels channels;
    FrameFreshness freshness;
    ObservationQuality quality;
    live::AdapterQualification adapter_qualification = live::AdapterQualification::pending_windows;
};

// ---- the widgets ----------------------------------------------------------------------

enum class NativeUnavailableReason : std::uint8_t {
    engineer_not_provided,
    radio_not_provided,
    objective_not_provided,
    corner_map_not_provided,
    native_analysis_not_provided,
    pit_events_not_provided,
    scoring_not_provided,
    scoring_stale,
    scoring_scope_mismatch,
    scoring_identity_unknown,
    no_observed_positions,
    class_identity_unknown,
    strategy_not_provided,
    competition_not_provided,
    competition_stale,
    competition_scope_mismatch,
    competition_invalid_observation,
    native_segment_not_provided,
    captured_stint_not_provided,
};

enum class LiveUnavailableReason : std::uint8_t { not_provided, no_data, no_reference, live_unavailable, not_measurable };

// A live widget's data, or why it has none.
using LiveAvailability = std::expected<LiveWidgetData, LiveUnavailableReason>;

// What a placed widget shows: one of the native evidence payloads, native
// data missing with why, or a live widget's availability. The page tells the
// payloads apart by their own first member.
using WidgetAvailability =
    std::variant<NativePositions, FuelObservationPayload, PitObservationPayload, ObjectiveEvidence, SegmentDelta,
                 CapturedPitStint, Boxed<StrategyView>, NativeUnavailableReason, LiveAvailability>;

struct FrameRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct FrameWidget {
    WidgetKind kind = WidgetKind::EngineerCard;
    WidgetSize size = WidgetSize::M;
    double opacity = 1.0;
    FrameRect rect;
    WidgetAvailability availability = NativeUnavailableReason::engineer_not_provided;
    // Only settings of the widget's own kind that pass the settings check.
    std::optional<WidgetSettings> settings;
};

// ---- the root -----------------------------------------------------------------------

enum class FrameLanguage : std::uint8_t { en, es };

struct DevReplay {
    std::string file_label;
    double speed = 1.0;
    bool synthetic_field = false;
};

struct FrameViewport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct OverlayFrame {
    std::uint8_t schema_version = kOverlayFrameSchemaVersion;
    std::uint64_t delivery_revision = 0;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    std::uint64_t settings_revision = 0;
    std::uint64_t scene_revision = 0;
    FrameViewport viewport;
    FrameLanguage language = FrameLanguage::en;
    std::optional<DevReplay> dev_replay;
    std::vector<FrameWidget> widgets;  // scene order
    SceneText text;
    FrameObservation observation;
};

void write_json(FrameJson& out, const FrameWidget& widget);
void write_json(FrameJson& out, const OverlayFrame& frame);

}  // namespace zv::readout
