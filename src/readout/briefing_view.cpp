/*
 * Reads a live iRacing frame into a record of conditions, setup name and identity, then uses such
 * records to publish a call-out's view and later to confirm it. Both builders take a reading,
 * store it beside what was published and pass the new record through briefing_holds, so
 * publication and delivery are judged by the same rules. That check reads the given frame from
 * scratch, compares identity and clock with the stored reading, then branches on the subject. No
 * state lasts between calls except what the caller keeps in the BriefingViewRecord.
 */
#include "readout/briefing_view.hpp"

#include <utility>

#include "core/session_text.hpp"
#include "live/adapters.hpp"
#include "live/frame_readings.hpp"
#include "live/per_car_codes.hpp"

namespace zv::readout {

namespace {

constexpr std::int32_t kBriefingUnitsImperial = 0;
constexpr std::int32_t kBriefingUnitsMetric = 1;
// Wetness is accepted from 0 up to, but not including, this bound: 7 passes and 8 is left unknown.
constexpr std::int32_t kBriefingWetnessLevels = 8;
constexpr std::uint8_t kBriefingMaxReviewedStatus = 3;

// Practice and offline testing share code 0. A tag without a code gives none, which makes
// live_briefing_reading refuse the whole frame, not just the kind.
std::optional<std::uint32_t> briefing_kind_code(live::SessionKindTag tag) {
    switch (tag) {
        case live::SessionKindTag::practice:
        case live::SessionKindTag::offline_testing: return 0;
        case live::SessionKindTag::qualifying: return 1;
        case live::SessionKindTag::race: return 2;
        case live::SessionKindTag::warmup: return 3;
        case live::SessionKindTag::other:
        case live::SessionKindTag::unknown: break;
    }
    return std::nullopt;
}

// Each reading is judged on its own: an unusable channel leaves its own field unfilled and does
// not spoil the others.
LiveSessionConditions briefing_conditions(const live::FrameReadings& readings, std::uint32_t kind_code) {
    LiveSessionConditions out;
    out.session_kind_code = kind_code;
    const live::ChannelCheck air = readings.air_temp_c;
    if (air.is_usable()) out.air_temperature_c = plausible_temperature(air.f32());
    const live::ChannelCheck track = readings.track_temp_c;
    if (track.is_usable()) out.track_temperature_c = plausible_temperature(track.f32());
    const live::ChannelCheck wetness = readings.track_wetness;
    if (wetness.is_usable() && wetness.i32() >= 0 && wetness.i32() < kBriefingWetnessLevels) {
        out.wetness_known = true;
        out.wetness_level = static_cast<std::uint8_t>(wetness.i32());
    }
    const live::ChannelCheck units = readings.display_units;
    if (units.is_usable() && (units.i32() == kBriefingUnitsImperial || units.i32() == kBriefingUnitsMetric)) {
        out.metric = units.i32() == kBriefingUnitsMetric;
    }
    const std::optional<double> limit =
        readings.description ? readings.description->pit_speed_limit_mps : std::nullopt;
    out.pit_limit_valid = limit && plausible_pit_limit(true, *limit);
    // A refused limit is dropped, so a reader who overlooks pit_limit_valid finds 0.0 and not an
    // implausible speed.
    out.pit_limit_mps = out.pit_limit_valid ? *limit : 0.0;
    return out;
}

// The record read now still describes the one read at publication.
bool briefing_same_frame(const LiveBriefingRecord& then, const LiveBriefingRecord& now) {
    // Equal ticks and stamps pass, because the builders check a record against the very frame it
    // came from. Temperatures, wetness, pit limit and setup name are left out here: briefing_holds
    // weighs them by subject.
    return now.key == then.key && now.car_id == then.car_id && now.track_id == then.track_id &&
           now.status_level == then.status_level &&
           now.conditions.session_kind_code == then.conditions.session_kind_code && now.tick >= then.tick &&
           now.stamp_us >= then.stamp_us && now.session_time >= then.session_time &&
           now.conditions.metric == then.conditions.metric;
}

}  // namespace

std::optional<std::uint32_t> briefing_numeric_id(const std::optional<std::string>& key, std::string_view prefix) {
    if (!key || !key->starts_with(prefix)) return std::nullopt;
    return core::parse_u32_plus(std::string_view(*key).substr(prefix.size()));
}

std::optional<LiveBriefingRecord> live_briefing_reading(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    const live::LiveSession* session = view_frame_session(status, frame);
    const live::FrameReadings* iracing = live::readings_from(frame, live::SimulatorKind::iracing);
    // The order matters: view_frame_gate establishes that status.freshness is there before its
    // scoring lease is read. The gate covers the telemetry lease alone, hence the separate scoring
    // test.
    if (!session || session->sim != live::SimulatorKind::iracing ||
        !live::is_reviewed_adapter(session->adapter, session->sim) || !view_frame_gate(status, frame) ||
        !view_lease_fresh(status.freshness->scoring) || !iracing || !live::frame_clock_consistent(frame)) {
        return std::nullopt;
    }
    const auto kind_code = briefing_kind_code(frame.session_kind.tag);
    const auto car = briefing_numeric_id(session->identity.car.key, "iracing:car:");
    const auto track = briefing_numeric_id(session->identity.track.key, "iracing:track:");
    const std::uint8_t reviewed_status = live::reviewed_frame_status_byte(frame);
    if (!kind_code || !car || !track || reviewed_status > kBriefingMaxReviewedStatus) return std::nullopt;
    LiveBriefingRecord out;
    out.status_level = static_cast<std::uint8_t>(reviewed_status + 1);
    out.conditions = briefing_conditions(*iracing, *kind_code);
    const auto& description = iracing->description;
    if (description && description->setup_name) out.setup_name = setup_name_of(*description->setup_name);
    out.standstill = frame.speed.is_usable() && frame.speed.f32() == 0.0F;
    out.car_id = *car;
    out.track_id = *track;
    out.tick = frame.tick;
    out.stamp_us = frame.published_stamp_us;
    out.session_time = *frame.session_time;
    return out;
}

std::optional<LiveBriefingRecord> live_briefing_record(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    std::optional<LiveBriefingRecord> out = live_briefing_reading(status, frame);
    // The key cannot be none here: view_frame_key refuses on view_frame_session alone, which the
    // reading has already passed with the same status and frame.
    if (out) out->key = *view_frame_key(status, frame);
    return out;
}

std::optional<BriefingViewRecord> briefing_record(const live::LiveStatusDto& status, const live::LiveFrame& frame,
                                                  ViewDeadlines deadlines, core::MonotonicTime now, bool spanish,
                                                  StandstillRule standstill, const SessionConditions& published,
                                                  std::optional<std::string> setup_name) {
    auto live = live_briefing_record(status, frame);
    if (!live) return std::nullopt;
    // The list is filled by position, in the order of the struct's fields. Its elements are
    // evaluated left to right, so the subject is chosen from setup_name before the name is moved
    // away.
    BriefingViewRecord record{deadlines,
                              spanish,
                              setup_name ? BriefingSubject::setup_name : BriefingSubject::briefing,
                              standstill,
                              published,
                              std::move(setup_name),
                              std::nullopt,
                              std::move(*live),
                              now};
    // The age is 0 and the frame is the record's own, so what can still refuse is a standstill
    // rule the car does not meet, another setup name, or conditions the frame does not bear out.
    if (!briefing_holds(record, status, frame, now, true)) return std::nullopt;
    return record;
}

std::optional<BriefingViewRecord> air_and_pit_limit_view_record(const live::LiveStatusDto& status,
                                                                const live::LiveFrame& frame, ViewDeadlines deadlines,
                                                                core::MonotonicTime now, bool spanish,
                                                                StandstillRule standstill, AirAndPitLimit published) {
    auto live = live_briefing_record(status, frame);
    if (!live) return std::nullopt;
    BriefingViewRecord record;
    record.deadlines = deadlines;
    record.spanish = spanish;
    record.subject = BriefingSubject::air_and_pit_limit;
    record.standstill = standstill;
    record.air_and_pit_limit = std::move(published);
    record.at_publication = std::move(*live);
    record.published_at = now;
    if (!briefing_holds(record, status, frame, now, true)) return std::nullopt;
    return record;
}

bool briefing_holds(const BriefingViewRecord& record, const live::LiveStatusDto& status, const live::LiveFrame& frame,
                    core::MonotonicTime now, bool compare_texts) {
    // The lifetime is inclusive: an age of exactly 19,999 ms passes and 20,000 ms does not. A time
    // before the publication is refused first, so a negative age never counts as young. The absent
    // rule refuses outright, so neither builder yields a record with it.
    if (record.standstill == StandstillRule::absent || now < record.published_at ||
        now - record.published_at > kBriefingLifetime) {
        return false;
    }
    const auto live = live_briefing_record(status, frame);
    if (!live || !briefing_same_frame(record.at_publication, *live)) return false;
    if (record.standstill == StandstillRule::required && !live->standstill) return false;
    // Two missing names are no match: the warning needs a recorded name and the same one in the
    // frame.
    if (record.subject == BriefingSubject::setup_name) return record.setup_name && live->setup_name == record.setup_name;
    if (record.subject == BriefingSubject::air_and_pit_limit) {
        // Only while the settings still announce a part; rebuilt now, the same parts must read the same.
        const auto& published = record.air_and_pit_limit;
        if (!published || !published->announce || !published->announce->announces_anything()) return false;
        // Rebuilt with the announce settings stored at publication, so a difference in the text
        // comes from the live values and not from other settings.
        const auto rebuilt = air_and_pit_limit_record(live->conditions, published->announce);
        if (!rebuilt) return false;
        return !compare_texts || format_session_conditions_text(*rebuilt, record.spanish) ==
                                     format_session_conditions_text(*published, record.spanish);
    }
    const auto derived = derive_session_conditions(record.published, live->conditions);
    if (!derived) return false;
    // Without texts the derived conditions must equal the published ones as a whole. With texts
    // the rendered words decide, so a changed value that leaves them alike still passes.
    if (!compare_texts) return *derived == record.published;
    return briefing_text(*derived, record.spanish) == briefing_text(record.published, record.spanish);
}

}  // namespace zv::readout
