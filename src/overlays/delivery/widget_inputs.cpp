/*
 * Builds the frame an overlay scene is drawn from, out of the committed bridge state and the
 * observed sim window. For each enabled widget lay_out_scene first asks place_widget for a pixel
 * rectangle, then widget_input_entry for a payload or the reason there is none, and last narrows
 * the settings to what that payload needs. widget_input_entry answers some kinds from the
 * committed results and hands the others, which need the runtime context, to inputs_live_entry. A
 * summary of the observation closes the frame. No state is kept between calls, and one widget that
 * cannot be placed refuses the whole scene.
 */
#include "overlays/delivery/widget_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "readout/frame/live_entries.hpp"
#include "readout/frame/native_entries.hpp"
#include "readout/frame/native_payload_json.hpp"

namespace zv::overlays {

namespace {

// The next number above 1: a rectangle that ends at the edge after rounding.
constexpr double kRectEdgeLimit = 1.0000000000000002;

// Turns a fraction of the window into a pixel edge, halves rounding away from zero: 0.25 of 1921
// is 480.25 and gives 480. The first clamp also pulls back an end that lies a rounding step above
// 1. Callers must have ruled out NaN, which a clamp lets through.
std::int64_t inputs_scaled_edge(double fraction, std::uint32_t extent) {
    const double scaled = std::round(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(extent));
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(scaled), 0, std::numeric_limits<std::uint32_t>::max());
}

// Kinds listed here get no settings in the frame, as widget_entry_settings returns none for them.
// Their payloads come from committed readouts or a fixed reason, not from inputs_live_entry.
bool inputs_native_kind(readout::WidgetKind kind) {
    switch (kind) {
        case readout::WidgetKind::Radio:
        case readout::WidgetKind::LapObjective:
        case readout::WidgetKind::StintCorners:
        case readout::WidgetKind::PitSummary:
        case readout::WidgetKind::Strategy: return true;
        default: return false;
    }
}

// Falls back to a default-built record when the settings are refused or hold another kind, so the
// live entries can read a setting without handling its absence.
template <readout::WidgetKind K>
readout::SettingsRecord<K> inputs_settings_or_default(const readout::Widget& widget) {
    if (const auto settings = widget_entry_settings(widget)) {
        if (const auto* record = settings->template get_if<K>()) return *record;
    }
    return readout::SettingsRecord<K>{};
}

// A cue of a zone the settings leave out goes idle; cues without a zone pass.
readout::BrakingCue inputs_filtered_cue(const readout::BrakingCue& cue, const readout::ZoneSelection& zones, const std::vector<readout::ZoneDelta>& deltas) {
    // Just these three phases are subject to the selection. A cue in another phase passes
    // unchanged even if it names a zone.
    const bool zoned = cue.phase == readout::CuePhase::approach || cue.phase == readout::CuePhase::braking || cue.phase == readout::CuePhase::verdict;
    if (!zoned || !cue.zone || zones.mode == readout::ZoneSelection::Mode::All) return cue;
    const std::uint32_t zone = cue.zone->zone_number;
    bool passes = false;
    if (zones.mode == readout::ZoneSelection::Mode::Manual) {
        passes = std::ranges::find(zones.zones, zone) != zones.zones.end();
    } else {
        // In the remaining mode the zone passes if it is among the three largest time losses.
        // Deltas of +0.30, -0.10, +0.05, +0.20 and +0.12 s keep the zones of 0.30, 0.20 and 0.12;
        // a cue for the +0.05 zone goes idle. With no losses at all, every cue that reaches this
        // point goes idle.
        std::vector<const readout::ZoneDelta*> losses;
        for (const auto& delta : deltas) {
            if (delta.delta_s > 0.0) losses.push_back(&delta);
        }
        // Stable, so of two equal losses the one earlier in the list ranks higher and the choice
        // at third place does not flicker between calls on the same data. The pointers refer into
        // `deltas`, which must not change meanwhile.
        std::ranges::stable_sort(losses, [](const readout::ZoneDelta* a, const readout::ZoneDelta* b) { return a->delta_s > b->delta_s; });
        for (std::size_t i = 0; i < losses.size() && i < 3; ++i) passes = passes || losses[i]->zone.zone_number == zone;
    }
    if (passes) return cue;
    // Starts from a fresh cue instead of editing the old one, so that no zone or other detail of
    // the filtered cue stays behind.
    readout::BrakingCue idle;
    idle.phase = readout::CuePhase::idle;
    return idle;
}

// The card the call-out loop published, when it was made for this frame's
// session; a card without its message no longer shows one.
readout::EngineerCardData inputs_engineer_card(const readout::CommittedFrame& committed, const readout::RuntimeContext& context) {
    readout::EngineerCardData data;
    if (!context.callout_card) return data;
    data.state = context.callout_card->state;
    const readout::RuntimeFrameResult& result = committed.result;
    // Simulator, generation and context revision must all match the result, otherwise a message
    // made for an earlier session would appear over the present one. A result without a session
    // matches no message.
    if (const auto& message = context.callout_card->message;
        message && result.session && message->sim == result.session->sim &&
        message->generation == result.generation && message->context_revision == result.context_revision) {
        data.message = message;
    }
    // These two states promise a message, so they drop to idle once it has been left out; other
    // states stand on their own and are kept.
    if (!data.message && (data.state == readout::CardState::message || data.state == readout::CardState::personal_best)) {
        data.state = readout::CardState::idle;
    }
    return data;
}

// Works in two passes. The first switch handles kinds that can answer from the context alone, some
// of them with a frame that may be null; the second runs after the null check and may dereference
// it. A kind that starts reading the frame directly has to move to the second switch.
readout::LiveAvailability inputs_live_entry(const readout::Widget& widget, const readout::CommittedFrame& committed, const readout::RuntimeContext& context) {
    const readout::KernelReadout& readout = context.readout;
    const live::LiveFrame* frame = committed.frame.get();
    const kernel::FuelPitObservations* observations = context.observations ? &*context.observations : nullptr;
    const auto no_data = std::unexpected(readout::LiveUnavailableReason::no_data);
    const bool has_reference = readout.reference.reference.has_value();
    switch (widget.kind) {
        case readout::WidgetKind::DeltaBar: {
            // Checked before anything else is built: the kinds that compare against a reference
            // report its absence as their reason, even if other readouts are present.
            if (!has_reference) return std::unexpected(readout::LiveUnavailableReason::no_reference);
            const readout::MeasuredValue<std::uint32_t> best = readout::delta_bar_best_ms(readout.pace);
            readout::DeltaBarData data{readout.reference, readout.delta, readout.sectors, best,
                              readout::delta_bar_last_lap(readout.pace, best)};
            // The predicted lap is blanked with a reason in the copied data, so a hidden value
            // does not leave with the frame and the context's own readout stays as it was.
            if (!inputs_settings_or_default<readout::WidgetKind::DeltaBar>(widget).show_predicted_lap) {
                data.status.predicted_lap_s = readout::MeasuredNumber::absent(readout::AbsentReason::not_published);
            }
            return data;
        }
        case readout::WidgetKind::LiveCompare: {
            if (!has_reference) return std::unexpected(readout::LiveUnavailableReason::no_reference);
            readout::LiveCompareData data;
            data.reference = readout.reference;
            // The optional reference is dereferenced without a test here, which relies on the
            // has_reference check at the top of this case.
            data.reference_revision = readout.reference.reference->revision;
            data.status = readout.delta;
            data.zone_deltas = readout.zone_deltas;
            data.sectors = readout.sectors;
            return data;
        }
        case readout::WidgetKind::CornerDelta: {
            if (!has_reference) return std::unexpected(readout::LiveUnavailableReason::no_reference);
            readout::CornerDeltaData data{readout.reference, std::nullopt};
            // The setting is in seconds and the age in milliseconds: with 4 s the last corner
            // shows up to and including an age of 4000 ms. After that, or with no corner yet, the
            // entry is still available but has no latest corner.
            const double display_ms = inputs_settings_or_default<readout::WidgetKind::CornerDelta>(widget).display_s * 1000.0;
            if (!readout.zone_deltas.empty() && readout.zone_deltas.back().age_ms <= display_ms) {
                data.latest = readout.zone_deltas.back();
            }
            return data;
        }
        case readout::WidgetKind::BrakingCue: {
            if (!has_reference) return std::unexpected(readout::LiveUnavailableReason::no_reference);
            const auto settings = inputs_settings_or_default<readout::WidgetKind::BrakingCue>(widget);
            return readout::BrakingCueData{readout.reference, inputs_filtered_cue(readout.cue, settings.zones, readout.zone_deltas),
                                  readout.reference.reference->zone_count};
        }
        case readout::WidgetKind::Pace:
            // The frame is passed as a pointer because it may be null here; pace and fuel are
            // answered without waiting for a live frame.
            return readout::pace_widget_data(readout.pace, inputs_settings_or_default<readout::WidgetKind::Pace>(widget).strip_laps, frame);
        case readout::WidgetKind::Fuel:
            if (!observations) return no_data;
            return readout::fuel_widget_data(*observations, inputs_settings_or_default<readout::WidgetKind::Fuel>(widget), readout.pace,
                                    frame);
        case readout::WidgetKind::EngineerCard: return inputs_engineer_card(committed, context);
        case readout::WidgetKind::ReferenceLine: return std::unexpected(readout::LiveUnavailableReason::not_provided);
        default: break;
    }
    // The kinds below read the live frame itself.
    if (!frame) return no_data;
    switch (widget.kind) {
        case readout::WidgetKind::Inputs: return readout::inputs_widget_data(*frame, inputs_settings_or_default<readout::WidgetKind::Inputs>(widget));
        case readout::WidgetKind::Tyres: {
            // An empty result means the frame exists but gives no tyre data, which is reported as
            // not measurable to keep it apart from having no frame, reported as no data.
            auto tyres = readout::tyres_widget_data(*frame, context.tyre_staleness);
            if (!tyres) return std::unexpected(readout::LiveUnavailableReason::not_measurable);
            return readout::Boxed<readout::TyresData>(std::move(*tyres));
        }
        case readout::WidgetKind::SessionInfo:
            return readout::session_info_widget_data(*frame, committed.result.session_type, context.flag_pulses, observations);
        case readout::WidgetKind::TrackMap:
            return readout::track_map_widget_data(*frame, inputs_settings_or_default<readout::WidgetKind::TrackMap>(widget).class_colours);
        case readout::WidgetKind::Flags: return readout::flags_widget_data(*frame, context.flag_pulses, observations);
        case readout::WidgetKind::Pedals: return readout::PedalsData{readout::pedal_channels(*frame)};
        case readout::WidgetKind::Trailing: return readout::trailing_widget_data(*frame, context.wheel_slip);
        default: return no_data;
    }
}

// A readout the frame committed as its payload, else the one reason the
// widget gives for any absence.
template <class Readout>
readout::WidgetAvailability inputs_evidence_or(const Readout& readout, readout::NativeUnavailableReason reason) {
    if (readout) return *readout;
    return reason;
}

// The strategy plan, else the fuel observation; the pit summary shows the pit
// observation. Without them, why the frame has none.
readout::WidgetAvailability inputs_fuel_pit_entry(readout::WidgetKind kind, const readout::CommittedFrame& committed) {
    const readout::RuntimeFrameResult& result = committed.result;
    // A missing strategy view is not yet an absence: the widget falls through to the checks below
    // and can still show the fuel observation.
    if (kind == readout::WidgetKind::Strategy) {
        if (auto view = readout::strategy_view_of(result.strategy)) return readout::Boxed<readout::StrategyView>(std::move(*view));
    }
    // The refusal inside the result is reported first because it carries the specific reason. The
    // committed observations are a separate optional, so both must be present before either
    // payload is built.
    if (!result.observations) return readout::observations_refusal_reason(result.observations.error());
    if (!committed.observations) return readout::NativeUnavailableReason::competition_not_provided;
    if (kind == readout::WidgetKind::Strategy) return readout::fuel_observation_payload(result.observations->fuel, *committed.observations);
    return readout::pit_observation_payload(*result.observations, *committed.observations);
}

// The card's settings only say whether the kind of the message on it is one
// the driver switched off; the rest of the switch list stays at home.
void inputs_narrow_card_settings(std::optional<readout::WidgetSettings>& settings, const readout::WidgetAvailability& availability) {
    if (!settings) return;
    auto* card = settings->get_if<readout::WidgetKind::EngineerCard>();
    if (!card) return;
    // Cleared whatever the card shows. The callout bits below start from zero in the same way, so
    // a card with no live data or no message keeps none of the driver's switches.
    card->disabled_position_purposes = {};
    std::uint64_t kept = 0;
    // Two different tests: the first that the entry is of the live form, the second that this form
    // holds data and not an unavailable reason.
    if (const auto* live = std::get_if<readout::LiveAvailability>(&availability); live && *live) {
        if (const auto* data = std::get_if<readout::EngineerCardData>(&**live); data && data->message &&
                                                                       data->message->callout_kind &&
                                                                       *data->message->callout_kind < 64) {
            // Keeps at most one bit. For kind 5 the mask is 32, so the result is 32 if the driver
            // switched that kind off and 0 if not. The bound of 64 above is needed because
            // shifting a 64-bit value by 64 or more is undefined.
            kept = card->disabled_callouts.bits & (std::uint64_t{1} << *data->message->callout_kind);
        }
    }
    card->disabled_callouts.bits = kept;
}

readout::FrameSessionKind inputs_frame_session_kind(live::SessionKindTag tag) {
    switch (tag) {
        case live::SessionKindTag::practice: return readout::FrameSessionKind::practice;
        case live::SessionKindTag::offline_testing: return readout::FrameSessionKind::offline_testing;
        case live::SessionKindTag::qualifying: return readout::FrameSessionKind::qualifying;
        case live::SessionKindTag::race: return readout::FrameSessionKind::race;
        case live::SessionKindTag::warmup: return readout::FrameSessionKind::warmup;
        default: return readout::FrameSessionKind::unknown;
    }
}

// A channel with the status, origin and reason the live status gave it, and
// its value in the document's type.
template <class T>
readout::ChannelObservation<T> inputs_channel_as(const live::LiveChannelValue& channel, T value) {
    // The float form is used only for its status, origin and reason. The value comes from the
    // caller, so a session time or a large lap count is not narrowed to float on the way.
    const readout::ChannelObservation<float> shape = readout::channel_observation(channel);
    return {shape.status, value, shape.origin, shape.reason};
}

// A widened value the document's type cannot hold (not a whole number from
// `low` to `high`) is out of its range; an absent channel keeps its reason.
template <class T, class Make>
readout::ChannelObservation<T> inputs_whole(const live::LiveChannelValue& channel, double low, double high, Make make) {
    // Comes before the range test, because the number stored in an absent channel means nothing
    // and would otherwise replace the channel's own reason with out_of_range.
    if (channel.status == live::ChannelStatus::absent) return inputs_channel_as(channel, T{});
    const double v = channel.value;
    // Written as a negated comparison so that NaN, which fails every comparison, is refused as
    // well. For a gear, 3.0 passes while 3.5 and 256 do not; this check is also what keeps the
    // casts in the `make` functions within their types.
    if (!(v >= low && v <= high) || v != std::trunc(v)) {
        return readout::ChannelObservation<T>::absent(live::ChannelIssue::out_of_range);
    }
    return inputs_channel_as(channel, make(v));
}

// The simulator's gear: -1 reverse, 0 neutral, 1 to 255 forward.
readout::ChannelObservation<readout::Gear> inputs_gear(const live::LiveChannelValue& channel) {
    return inputs_whole<readout::Gear>(channel, -1.0, 255.0, [](double g) {
        if (g < 0.0) return readout::Gear{readout::GearKind::reverse, 0};
        if (g == 0.0) return readout::Gear{readout::GearKind::neutral, 0};
        return readout::Gear{readout::GearKind::forward, static_cast<std::uint8_t>(g)};
    });
}

readout::ChannelObservation<std::uint32_t> inputs_count(const live::LiveChannelValue& channel) {
    // The upper bound is the largest 32-bit unsigned value, which a double holds exactly, so the
    // limit itself still converts.
    return inputs_whole<std::uint32_t>(channel, 0.0, 4'294'967'295.0,
                                       [](double n) { return static_cast<std::uint32_t>(n); });
}

// The basic channels as the live status showed them; a non-finite value
// keeps its status (the document writes it as null).
readout::ObservedChannels inputs_observed_channels(const live::LiveChannels& c) {
    // Gear and lap go through the whole-number check, and session time keeps its own value; the
    // other channels use the float form. Designated initialisers must follow the declaration order
    // of the struct, so a new channel has to be added at its matching place.
    return readout::ObservedChannels{
        .speed_mps = readout::channel_observation(c.speed_mps),
        .gear = inputs_gear(c.gear),
        .brake_ratio = readout::channel_observation(c.brake_ratio),
        .throttle_ratio = readout::channel_observation(c.throttle_ratio),
        .lap = inputs_count(c.lap),
        .lap_dist_fraction = readout::channel_observation(c.lap_dist_fraction),
        .session_time_s = inputs_channel_as(c.session_time_s, c.session_time_s.value),
        .fuel_litres = readout::channel_observation(c.fuel_litres),
        .fuel_capacity_litres = readout::channel_observation(c.fuel_capacity_litres),
        .virtual_energy_ratio = readout::channel_observation(c.virtual_energy_ratio),
    };
}

readout::ObservationQuality inputs_quality(const live::LiveQuality& q) {
    return readout::ObservationQuality{
        .frames_accepted = q.counters.frames_accepted,
        .duplicate_ticks = q.counters.duplicate_ticks,
        .gaps = q.counters.gaps,
        .missed_ticks = q.missed_ticks,
        .native_continuity = q.continuity_unknown ? readout::NativeContinuity::unknown : readout::NativeContinuity::known,
        .coherence = q.coherence,
        .resets = q.counters.resets,
        .incoherent_reads = q.counters.incoherent_reads,
        .sink_dropped_frames = q.counters.sink_dropped_frames,
        .sink_disconnects = q.counters.sink_disconnects,
    };
}

// The summary of the live observation the result was built from; a result
// built for no session keeps every absent form.
void inputs_fill_observation(readout::FrameObservation& observation, const readout::CommittedFrame& committed) {
    const readout::RuntimeFrameResult& result = committed.result;
    // Set before the session test, so the session kind is filled in even when the rest of the
    // summary is left at its defaults.
    observation.session_kind = inputs_frame_session_kind(result.session_type);
    if (!result.session) return;
    observation.car = result.session->car;
    observation.track = result.session->track;
    // The channels of the live frame the widgets were built from; the status
    // renews its own copy only on its heartbeat, so it serves only when the
    // step had no frame (a stale source).
    if (committed.frame) {
        // The frame itself does not say that its source went stale, so that is taken from the
        // status and passed along. Without a status the frame counts as not stale.
        const bool stale = committed.status && committed.status->state.kind == live::LiveStateKind::stale;
        observation.channels = inputs_observed_channels(live::channels_of(*committed.frame, stale));
    } else if (result.channels) {
        observation.channels = inputs_observed_channels(*result.channels);
    }
    // The three values are positional, in the order telemetry, scoring, metadata; swapping two
    // would still compile.
    if (result.source_leases) {
        observation.freshness = {readout::source_freshness_of(result.source_leases->telemetry),
                                 readout::source_freshness_of(result.source_leases->scoring),
                                 readout::source_freshness_of(result.source_leases->metadata)};
    }
    observation.quality = inputs_quality(result.quality);
    observation.adapter_qualification = result.session->adapter.qualification;
}

}  // namespace

// Rounds the edges and takes the size as their difference, so that widgets that touch in the
// layout also touch in pixels. In a window 1001 wide, halves at 0 to 0.5 and 0.5 to 1 become 0 to
// 501 and 501 to 1001; rounding each size instead would give 501 twice and overlap by a pixel.
std::expected<PlacedRect, PlaceRefusal> place_widget(const readout::NormalizedRect& rect, const SimWindowObservation& placement,
                                                     readout::WidgetKind kind) {
    // These limits bound the edges computed below. The scale is only required to be finite and
    // takes no part in the calculation, since the rectangle is a fraction of the client area's
    // pixels.
    if (placement.monitorName.size() > 128 || placement.width < 320 || placement.width > 32'768 ||
        placement.height < 200 || placement.height > 32'768 || !std::isfinite(placement.scale)) {
        return std::unexpected(PlaceRefusal::placement);
    }
    const double x = rect.x, y = rect.y, w = rect.width, h = rect.height;
    // Finiteness comes first because NaN would slip through the comparisons after it. The ends may
    // reach the limit itself, so a sum such as x + w that lands one rounding step above 1 is still
    // accepted.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) || x < 0 || y < 0 || w <= 0 ||
        h <= 0 || x + w > kRectEdgeLimit || y + h > kRectEdgeLimit) {
        return std::unexpected(PlaceRefusal::rect);
    }
    const std::int64_t left = inputs_scaled_edge(x, placement.width);
    const std::int64_t top = inputs_scaled_edge(y, placement.height);
    const std::int64_t right = inputs_scaled_edge(x + w, placement.width);
    const std::int64_t bottom = inputs_scaled_edge(y + h, placement.height);
    const std::int64_t width = std::max<std::int64_t>(right - left, 0);
    const std::int64_t height = std::max<std::int64_t>(bottom - top, 0);
    // These two kinds may shrink to a single pixel in either direction, the others need 80 by 32.
    // A width of 0.04 at the left edge of a 1920 window rounds to 77 pixels: enough for Pedals,
    // too small for Inputs.
    const bool thin = kind == readout::WidgetKind::Pedals || kind == readout::WidgetKind::Trailing;
    if (width < (thin ? 1 : 80) || height < (thin ? 1 : 32)) return std::unexpected(PlaceRefusal::too_small);
    // The sum is done in 64 bits, so it cannot wrap before the check. The window origin may be
    // negative, but as the offset is at least zero only the upper end can leave the 32-bit range.
    const std::int64_t screen_x = placement.x + left;
    const std::int64_t screen_y = placement.y + top;
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (screen_x + width > kMax || screen_y + height > kMax) return std::unexpected(PlaceRefusal::out_of_range);
    // The rectangle stays relative to the client area, while the last two values are the same
    // corner in desktop coordinates.
    return PlacedRect{{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height)},
                      screen_x, screen_y};
}

std::optional<readout::WidgetSettings> widget_entry_settings(const readout::Widget& widget) {
    if (inputs_native_kind(widget.kind)) return std::nullopt;
    // Settings tagged for another kind are dropped and not converted. Callers see the same empty
    // result for these, for a failed validation and for a kind without settings.
    if (widget.settings.kind() != widget.kind || readout::validate_widget_settings(widget.settings) != 2) return std::nullopt;
    return widget.settings;
}

// Kinds answered in the switch return at once and work without a runtime context. The rest break
// out of it and need the context, so a new case must either return or be handled in
// inputs_live_entry.
WidgetEntry widget_input_entry(const readout::Widget& widget, const BridgeState& state) {
    const readout::CommittedFrame& committed = state.committed;
    WidgetEntry entry;
    switch (widget.kind) {
        case readout::WidgetKind::Radio: entry.availability = readout::NativeUnavailableReason::radio_not_provided; return entry;
        case readout::WidgetKind::ClassRelative: entry.availability = readout::NativeUnavailableReason::class_identity_unknown; return entry;
        case readout::WidgetKind::LapObjective:
            entry.availability = inputs_evidence_or(committed.objective, readout::NativeUnavailableReason::objective_not_provided);
            return entry;
        case readout::WidgetKind::StintCorners:
            entry.availability =
                inputs_evidence_or(committed.pit_stint, readout::NativeUnavailableReason::captured_stint_not_provided);
            return entry;
        case readout::WidgetKind::PitSummary:
        case readout::WidgetKind::Strategy: entry.availability = inputs_fuel_pit_entry(widget.kind, committed); return entry;
        case readout::WidgetKind::Relative:
        case readout::WidgetKind::Standings: {
            // Both kinds share one builder and differ only in the positions asked for. On failure
            // its error is itself the reason shown, so it goes into the entry unchanged.
            auto positions = readout::native_positions_entry(committed, widget.kind == readout::WidgetKind::Standings
                                                                   ? readout::PositionsKind::native_standings
                                                                   : readout::PositionsKind::native_position_neighbors);
            if (positions) {
                entry.availability = std::move(*positions);
            } else {
                entry.availability = positions.error();
            }
            return entry;
        }
        case readout::WidgetKind::SessionProgram:
            // A card whose view breaks its contract is hidden, not shown wrong.
            if (auto card = readout::programme_card_data(committed.result.programme_card, committed.frame.get())) {
                entry.availability = readout::LiveAvailability(readout::Boxed<readout::SessionProgramData>(std::move(*card)));
            } else {
                entry.availability = readout::LiveAvailability(std::unexpected(readout::LiveUnavailableReason::not_provided));
            }
            return entry;
        default: break;
    }
    // Must stand before the call below, which dereferences the context.
    if (!committed.context) {
        entry.availability = readout::LiveAvailability(std::unexpected(readout::LiveUnavailableReason::no_data));
        return entry;
    }
    entry.availability = inputs_live_entry(widget, committed, *committed.context);
    return entry;
}

std::expected<LaidOutScene, LayoutRefusal> lay_out_scene(const BridgeState& state, std::uint64_t delivery_revision,
                                                         const SimWindowObservation& placement) {
    // Widened before multiplying, as this runs ahead of the size limits in place_widget: 70,000 by
    // 70,000 is 4.9 billion and would wrap in 32 bits.
    if (static_cast<std::uint64_t>(placement.width) * placement.height > kMaxPlacementPixels) {
        return std::unexpected(LayoutRefusal::too_large);
    }
    const readout::RuntimeFrameResult& result = state.committed.result;
    LaidOutScene laid;
    readout::OverlayFrame& frame = laid.frame;
    frame.delivery_revision = delivery_revision;
    // The bridge's simulator wins; the window's is used only while the bridge names none.
    frame.sim = state.sim.value_or(placement.sim);
    frame.generation = result.generation;
    frame.context_revision = result.context_revision;
    frame.snapshot_revision = result.revision;
    frame.settings_revision = state.settings_revision;
    frame.viewport = {placement.width, placement.height};
    frame.text = state.scene_text;
    if (result.scene) {
        frame.scene_revision = result.scene->revision;
        // Capped because the scene may list more widgets than a frame can take, disabled ones
        // included.
        frame.widgets.reserve(std::min(result.scene->widgets.size(), kMaxPlacedWidgets));
        for (const readout::Widget& widget : result.scene->widgets) {
            if (!widget.enabled) continue;
            // Tested after the disabled widgets are skipped and before the next one is added, so a
            // scene with exactly the maximum enabled is accepted and one more refuses it.
            if (frame.widgets.size() == kMaxPlacedWidgets) return std::unexpected(LayoutRefusal::too_many_widgets);
            const auto placed = place_widget(widget.rect, placement, widget.kind);
            if (!placed) return std::unexpected(LayoutRefusal::widget);
            WidgetEntry entry = widget_input_entry(widget, state);
            std::optional<readout::WidgetSettings> settings = widget_entry_settings(widget);
            // Has to run before the availability is moved into the frame on the next statement,
            // because it reads the message from it.
            inputs_narrow_card_settings(settings, entry.availability);
            frame.widgets.push_back(readout::FrameWidget{widget.kind, widget.size, widget.opacity, placed->rect,
                                                std::move(entry.availability), std::move(settings)});
        }
    }
    // Judged with no time elapsed, so it holds for the moment of layout; a caller that shows the
    // frame later can ask presentation_current again with the time passed.
    frame.observation.is_current = presentation_current(state, 0);
    inputs_fill_observation(frame.observation, state.committed);
    return laid;
}

// Without a delivery, or with an untimed one, there is no age to judge and the answer is no. The
// limit is inclusive: with an age of 40 and a limit of 60, 20 ms more is still current and 21 is
// not.
bool presentation_current(const BridgeState& state, std::uint64_t elapsed_ms) {
    if (!state.delivery || state.delivery->untimed) return false;
    // The room left above the age caps the added time, so the sum stops at the largest value.
    // Without the cap a huge elapsed time would wrap to a small age and make old data look
    // current.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - state.delivery->age_ms;
    return state.delivery->age_ms + std::min(elapsed_ms, room) <= state.delivery->stale_after_ms;
}

}  // namespace zv::overlays
