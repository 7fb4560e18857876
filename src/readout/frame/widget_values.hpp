#pragma once

// The value records that several overlay widgets share: a live figure with
// its provenance (measured, derived, estimated, stale or absent with a
// reason) and why a lap does not count.

#include <cstdint>
#include <utility>

namespace zv::readout {

enum class AbsentReason : std::uint8_t {
    not_published,
    no_reference,
    out_lap,
    in_pit,
    discontinuity,
    insufficient_laps,
    not_yet,
    unavailable,
};

enum class ValueStatus : std::uint8_t { measured, derived, estimated, stale, absent };

template <class T>
struct MeasuredValue {
    ValueStatus status = ValueStatus::absent;
    T value{};
    std::uint32_t age_ms = 0;  // with `stale`
    AbsentReason reason = AbsentReason::not_published;  // with `absent`

    static MeasuredValue measured(T v) { return {ValueStatus::measured, std::move(v), 0, {}}; }
    static MeasuredValue derived(T v) { return {ValueStatus::derived, std::move(v), 0, {}}; }
    static MeasuredValue estimated(T v) { return {ValueStatus::estimated, std::move(v), 0, {}}; }
    static MeasuredValue absent(AbsentReason why) { return {ValueStatus::absent, T{}, 0, why}; }

    bool present() const { return status != ValueStatus::absent; }
    bool operator==(const MeasuredValue&) const = default;
};

using MeasuredNumber = MeasuredValue<double>;

enum class LapExclusionReason : std::uint8_t {
    in_lap,
    out_lap,
    first_lap,
    caution,
    off_track,
    impact,
    incident,
    sim_not_clean,
    discontinuity,
    incomplete_coverage,
    hampel,
};

}  // namespace zv::readout
