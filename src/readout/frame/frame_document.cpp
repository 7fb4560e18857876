/*
 * Turns an overlay frame into JSON through a set of write_json overloads, one for each type. The
 * frame's overload at the end is the root, and nested values are reached through the writer's
 * member calls, which pick the overload by type. Each overload must write exactly one complete
 * value and close what it opens, or the enclosing object is broken. Enumerations are written as
 * words taken from the tables that come first. The keys and words are what a reader of the JSON
 * depends on, so they may differ from the C++ names and must not change with them.
 */
#include "readout/frame/frame_document.hpp"

namespace zv::readout::codec {

// These specialisations have to stand before the writers below: a specialisation must be declared
// before the first use that would instantiate the general template.
template <>
struct EnumNames<FrameSessionKind> {
    // The array size is stated by hand. One name too many does not compile, but one too few does,
    // and leaves an empty word at the end.
    static constexpr std::array<std::string_view, 6> names = {"practice", "offlineTesting", "qualifying",
                                                              "race",     "warmup",         "unknown"};
};
template <>
struct EnumNames<NativeUnavailableReason> {
    // All 19 places are filled. Inserting or removing a name in the middle moves each later one to
    // another index, so the list has to change together with the enumeration.
    static constexpr std::array<std::string_view, 19> names = {
        "engineerNotProvided",      "radioNotProvided",         "objectiveNotProvided",
        "cornerMapNotProvided",     "nativeAnalysisNotProvided", "pitEventsNotProvided",
        "scoringNotProvided",       "scoringStale",             "scoringScopeMismatch",
        "scoringIdentityUnknown",   "noObservedPositions",      "classIdentityUnknown",
        "strategyNotProvided",      "competitionNotProvided",   "competitionStale",
        "competitionScopeMismatch", "competitionInvalidObservation", "nativeSegmentNotProvided",
        "capturedStintNotProvided",
    };
};
template <>
struct EnumNames<LiveUnavailableReason> {
    // No word here also appears in the native list above. Both kinds of reason are written under
    // the same "reason" key, so the word alone still tells a reader which list it came from.
    static constexpr std::array<std::string_view, 5> names = {"notProvided", "noData", "noReference",
                                                              "liveUnavailable", "notMeasurable"};
};
template <>
struct EnumNames<FrameLanguage> {
    static constexpr std::array<std::string_view, 2> names = {"en", "es"};
};
template <>
struct EnumNames<SceneTheme> {
    static constexpr std::array<std::string_view, 2> names = {"workshop", "apex"};
};
template <>
struct EnumNames<SceneLook> {
    static constexpr std::array<std::string_view, 2> names = {"brand", "cockpit"};
};

}  // namespace zv::readout::codec

namespace zv::readout {

// Internal linkage, yet found by argument lookup through the writer.

void write_json(FrameJson& out, const Gear& gear) {
    out.begin_object();
    out.member("kind", gear.kind);
    // The number is left out for a gear that is not forward, so a reader has to look at the kind
    // first and must not expect a number of zero.
    if (gear.kind == GearKind::forward) out.member("number", gear.number);
    out.end_object();
}

// Several keys carry the unit of the value, such as Mps, S and Litres. A channel whose unit
// changes therefore needs a new key, not just a new value.
static void write_json(FrameJson& out, const ObservedChannels& c) {
    out.begin_object();
    out.member("speedMps", c.speed_mps);
    out.member("gear", c.gear);
    out.member("brakeRatio", c.brake_ratio);
    out.member("throttleRatio", c.throttle_ratio);
    out.member("lap", c.lap);
    out.member("lapDistFraction", c.lap_dist_fraction);
    out.member("sessionTimeS", c.session_time_s);
    out.member("fuelLitres", c.fuel_litres);
    out.member("fuelCapacityLitres", c.fuel_capacity_litres);
    out.member("virtualEnergyRatio", c.virtual_energy_ratio);
    out.end_object();
}

static void write_json(FrameJson& out, const ObservationQuality& q) {
    out.begin_object();
    out.member("framesAccepted", q.frames_accepted);
    out.member("duplicateTicks", q.duplicate_ticks);
    out.member("gaps", q.gaps);
    out.member("missedTicks", q.missed_ticks);
    out.member("nativeContinuity", q.native_continuity);
    out.member("coherence", q.coherence);
    out.member("resets", q.resets);
    out.member("incoherentReads", q.incoherent_reads);
    out.member("sinkDroppedFrames", q.sink_dropped_frames);
    out.member("sinkDisconnects", q.sink_disconnects);
    out.end_object();
}

static void write_json(FrameJson& out, const FrameObservation& o) {
    out.begin_object();
    out.member("isCurrent", o.is_current);
    out.member("sessionKind", o.session_kind);
    out.member("car", o.car);
    out.member("track", o.track);
    out.member("channels", o.channels);
    // This object is opened by hand, so begin_object must directly follow the key. Its end_object
    // must come before the quality member, which would otherwise end up inside freshness.
    out.key("freshness");
    out.begin_object();
    out.member("telemetry", o.freshness.telemetry);
    out.member("scoring", o.freshness.scoring);
    out.member("metadata", o.freshness.metadata);
    out.end_object();
    out.member("quality", o.quality);
    out.member("adapterQualification", o.adapter_qualification);
    out.end_object();
}

static void write_json(FrameJson& out, const LiveAvailability& live) {
    out.begin_object();
    // Holds either a value or an error, so exactly one of "data" and "reason" is written, and
    // "kind" before it tells the reader which to expect.
    if (live) {
        out.member("kind", FrameWord("available"));
        out.member("data", *live);
    } else {
        out.member("kind", FrameWord("unavailable"));
        out.member("reason", live.error());
    }
    out.end_object();
}

static void write_json(FrameJson& out, const WidgetAvailability& availability) {
    // The live alternative writes a whole object of its own, with the same kind and data or reason
    // layout. It has to be handled before begin_object, and the return keeps a second pair of
    // braces from being put around it.
    if (const auto* live = std::get_if<LiveAvailability>(&availability)) {
        write_json(out, *live);
        return;
    }
    out.begin_object();
    if (const auto* reason = std::get_if<NativeUnavailableReason>(&availability)) {
        out.member("kind", FrameWord("unavailable"));
        out.member("reason", *reason);
    } else {
        out.member("kind", FrameWord("available"));
        out.key("data");
        // The "data" key is already out, so the visitor must write exactly one value. The two
        // excluded alternatives were dealt with above and cannot arrive here; they are named only
        // because the visitor is compiled for every alternative. A new payload type needs a
        // write_json overload that accepts it.
        std::visit(
            [&](const auto& payload) {
                using Payload = std::decay_t<decltype(payload)>;
                // The strategy view is held in a box, so it is unwrapped to reach the overload for
                // the view itself.
                if constexpr (std::is_same_v<Payload, Boxed<StrategyView>>) {
                    write_json(out, payload.get());
                } else if constexpr (!std::is_same_v<Payload, NativeUnavailableReason> &&
                                     !std::is_same_v<Payload, LiveAvailability>) {
                    write_json(out, payload);
                }
            },
            availability);
    }
    out.end_object();
}

// The settings contract writes its own text into the buffer.
static void write_json(FrameJson& out, const WidgetSettings& settings) {
    out.value_from([&](FrameBuffer& frame) { return write_widget_settings(settings, frame); });
}

static void write_json(FrameJson& out, const FrameRect& r) {
    // Inside the run, members go through the `o` handed to the callback, not through `out`. Anyone
    // adding a member should check the longer object against kSmallRunBound.
    out.run(kSmallRunBound, [&](auto& o) {
        o.begin_object();
        o.member("x", r.x);
        o.member("y", r.y);
        o.member("width", r.width);
        o.member("height", r.height);
        o.end_object();
    });
}

void write_json(FrameJson& out, const FrameWidget& w) {
    out.begin_object();
    // The kind is written through widget_kind_name, not through one of the name tables at the top,
    // so a new widget kind gets its word there.
    out.member("kind", widget_kind_name(w.kind));
    out.member("size", w.size);
    out.member("opacity", w.opacity);
    out.member("rect", w.rect);
    out.member("availability", w.availability);
    // A widget without settings has no "settings" key at all, so a reader must treat a missing key
    // as the normal case and not wait for a null.
    if (w.settings) out.member("settings", *w.settings);
    out.end_object();
}

static void write_json(FrameJson& out, const DevReplay& r) {
    out.begin_object();
    out.member("fileLabel", r.file_label);
    out.member("speed", r.speed);
    out.member("syntheticField", r.synthetic_field);
    out.end_object();
}

static void write_json(FrameJson& out, const SceneText& t) {
    out.begin_object();
    out.member("scalePct", t.scale_pct);
    out.member("theme", t.theme);
    out.member("typeface", t.typeface);
    out.member("compact", t.compact);
    out.end_object();
}

// The deciding key is "availability" here, not "kind" as in the widget objects. A source never
// observed gets that one member alone, so its unset age cannot be read as an age of 0 ms; an
// observed one gets five more.
void write_json(FrameJson& out, const SourceFreshness& f) {
    out.run(kSmallRunBound, [&](auto& o) {
        o.begin_object();
        if (!f.observed) {
            o.member("availability", FrameWord("unavailable"));
        } else {
            o.member("availability", FrameWord("observed"));
            o.member("ageMs", f.age_ms);
            o.member("staleAfterMs", f.stale_after_ms);
            o.member("stale", f.stale);
            o.member("budget", f.budget);
            o.member("nativeContinuity", f.native_continuity);
        }
        o.end_object();
    });
}

// The members come out in the order of these calls. The viewport and presentation objects are
// opened and closed by hand, so each needs its end_object before the next top-level member.
void write_json(FrameJson& out, const OverlayFrame& frame) {
    out.begin_object();
    out.member("schemaVersion", frame.schema_version);
    out.member("deliveryRevision", frame.delivery_revision);
    out.member("sim", frame.sim);
    out.member("generation", frame.generation);
    out.member("contextRevision", frame.context_revision);
    out.member("snapshotRevision", frame.snapshot_revision);
    out.member("settingsRevision", frame.settings_revision);
    out.member("sceneRevision", frame.scene_revision);
    out.key("viewport");
    out.begin_object();
    out.member("width", frame.viewport.width);
    out.member("height", frame.viewport.height);
    out.end_object();
    // The language sits in an object of its own, apart from the theme and typeface, which are
    // written under "text". Moving it up a level would change the path a reader follows to it.
    out.key("presentation");
    out.begin_object();
    out.member("language", frame.language);
    out.end_object();
    out.member("devReplay", frame.dev_replay);
    out.member("widgets", frame.widgets);
    out.member("text", frame.text);
    out.member("observation", frame.observation);
    out.end_object();
}

}  // namespace zv::readout
