/*
 * Compares each wheel's readings with the previous ones and reports how many laps they have stood
 * unchanged. `advance_tyre_staleness` keeps the lap of the last change in the tracker, also on
 * frames where laps are not being counted, and `same_tyre_value` decides what a change is.
 */
#include "readout/frame/runtime_tyres.hpp"

namespace zv::readout {

namespace {

constexpr std::uint32_t kTyreStaleLaps = 3;

template <std::size_t N>
bool same_tyre_values(const std::array<live::ChannelCheck, N>& a, const std::array<live::ChannelCheck, N>& b) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!same_tyre_value(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

bool same_tyre_value(const live::ChannelCheck& a, const live::ChannelCheck& b) {
    if (a.state() != b.state()) return false;
    return a.is_usable() ? a.bits() == b.bits() : a.issue() == b.issue();
}

bool same_tyre_reading(const live::WheelValues& a, const live::WheelValues& b) {
    return same_tyre_values(a.temperatures, b.temperatures) && same_tyre_values(a.pressures, b.pressures) &&
           same_tyre_values(a.wear, b.wear);
}

std::array<TyreStaleness, 4> advance_tyre_staleness(TyreStalenessTracker& tracker,
                                                    const std::optional<TyreReadings>& readings,
                                                    std::optional<std::uint32_t> lap, bool counting) {
    if (readings) {
        for (std::size_t wheel = 0; wheel < 4; ++wheel) {
            // With no earlier readings every wheel counts as changed, which sets its first lap.
            // `last` is replaced after the loop, once all wheels are compared.
            const bool unchanged = tracker.last && same_tyre_reading((*tracker.last)[wheel], (*readings)[wheel]);
            // A change on an unknown lap starts the wheel over once the lap is known.
            if (!unchanged || !tracker.changed_on[wheel]) tracker.changed_on[wheel] = lap;
        }
        tracker.last = readings;
    }
    std::array<TyreStaleness, 4> out{};
    if (!counting || !lap) return out;
    for (std::size_t wheel = 0; wheel < 4; ++wheel) {
        if (!tracker.changed_on[wheel]) continue;
        // A lap below the stored one gives 0 instead of wrapping. Changed on lap 5, a wheel is
        // stale on lap 8 (3 laps) but not on lap 7.
        const std::uint32_t since = *lap > *tracker.changed_on[wheel] ? *lap - *tracker.changed_on[wheel] : 0;
        if (since >= kTyreStaleLaps) out[wheel] = TyreStaleness{1, since};
    }
    return out;
}

}  // namespace zv::readout
