#pragma once

// The value shapes that the overlay frame and its native payloads share: a
// live channel's value with its provenance, a gear, and how fresh one live
// source is, with their texts. Each is written under the key its caller
// chose.

#include <array>
#include <cstdint>
#include <string_view>

#include "live/frame.hpp"
#include "readout/frame/frame_json.hpp"

namespace zv::readout {

// ---- the observation's value shapes, which the native payloads share --------------

enum class ObservationStatus : std::uint8_t { measured, derived, stale, absent };
enum class ValueOrigin : std::uint8_t { measured, derived };

// A live channel's value with its provenance; `reason` with `absent`,
// `origin` with `stale`.
template <class T>
struct ChannelObservation {
    ObservationStatus status = ObservationStatus::absent;
    T value{};
    ValueOrigin origin = ValueOrigin::measured;
    live::ChannelIssue reason = live::ChannelIssue::not_published;

    static ChannelObservation measured(T v) { return {ObservationStatus::measured, v, ValueOrigin::measured, {}}; }
    static ChannelObservation derived(T v) { return {ObservationStatus::derived, v, ValueOrigin::derived, {}}; }
    static ChannelObservation absent(live::ChannelIssue r) {
        return {ObservationStatus::absent, T{}, ValueOrigin::measured, r};
    }
    bool operator==(const ChannelObservation&) const = default;
};

enum class GearKind : std::uint8_t { reverse, neutral, forward };

struct Gear {
    GearKind kind = GearKind::neutral;
    std::uint8_t number = 0;  // with `forward`
};

enum class FrameBudget : std::uint8_t { provisional, measured };
enum class NativeContinuity : std::uint8_t { known, unknown };

// How fresh one live source is: unavailable, or observed with its age.
struct SourceFreshness {
    bool observed = false;
    std::uint64_t age_ms = 0;
    std::uint64_t stale_after_ms = 0;
    bool stale = false;
    FrameBudget budget = FrameBudget::provisional;
    NativeContinuity native_continuity = NativeContinuity::unknown;
};

// Each is written under the key its caller chose.
void write_json(FrameJson& out, const Gear& gear);
void write_json(FrameJson& out, const SourceFreshness& freshness);

}  // namespace zv::readout

// The texts of the value shapes, shared by every payload that carries them.
namespace zv::readout::codec {

template <>
struct EnumNames<ObservationStatus> {
    static constexpr std::array<std::string_view, 4> names = {"measured", "derived", "stale", "absent"};
};
template <>
struct EnumNames<ValueOrigin> {
    static constexpr std::array<std::string_view, 2> names = {"measured", "derived"};
};
template <>
struct EnumNames<live::ChannelIssue> {
    static constexpr std::array<std::string_view, 6> names = {"notPublished", "wrongType",  "unreadable",
                                                              "nonFinite",    "outOfRange", "sentinel"};
};
template <>
struct EnumNames<GearKind> {
    static constexpr std::array<std::string_view, 3> names = {"reverse", "neutral", "forward"};
};
template <>
struct EnumNames<FrameBudget> {
    static constexpr std::array<std::string_view, 2> names = {"provisional", "measured"};
};
template <>
struct EnumNames<NativeContinuity> {
    static constexpr std::array<std::string_view, 2> names = {"known", "unknown"};
};
template <>
struct EnumNames<live::GuardState> {
    static constexpr std::array<std::string_view, 3> names = {"guardVerified", "limited", "unknown"};
};
template <>
struct EnumNames<live::AdapterQualification> {
    static constexpr std::array<std::string_view, 3> names = {"pendingWindows", "qualified", "unsupported"};
};

}  // namespace zv::readout::codec

namespace zv::readout {

// "status" first, then "value" (with "origin" when stale) or "reason".
template <class T>
void write_json(FrameJson& out, const ChannelObservation<T>& channel) {
    const auto write = [&](auto& o) {
        o.begin_object();
        o.member("status", channel.status);
        if (channel.status == ObservationStatus::absent) {
            o.member("reason", channel.reason);
        } else {
            o.member("value", channel.value);
            if (channel.status == ObservationStatus::stale) o.member("origin", channel.origin);
        }
        o.end_object();
    };
    write_small_record<T>(out, write);
}

}  // namespace zv::readout
