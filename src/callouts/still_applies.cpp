#include "callouts/still_applies.hpp"

#include "callouts/scheduler.hpp"

namespace zv::callouts {

namespace {

constexpr std::uint8_t kOnTrack = 0;
constexpr std::uint8_t kPitLane = 1;
constexpr std::uint8_t kPractice = 0;
constexpr std::uint8_t kRace = 2;

template <typename... T>
bool is_one_of(const CalloutPayload& p) {
    return (std::holds_alternative<T>(p) || ...);
}

StillAppliesVerdict when(bool holds) { return {holds ? StillApplies::holds : StillApplies::gone, std::nullopt}; }

}  // namespace

bool said_once(const CalloutPayload& payload) { return is_one_of<LapTime, LapPersonalBest>(payload); }

StillAppliesVerdict still_applies(const CalloutPayload& p, const TriggerContext& c) {
    // Flags shown on track say nothing to a car in the pit lane.
    if (c.track_location == kPitLane && is_one_of<FlagYellow, FlagGreen, FlagBlue>(p)) return when(false);
    if (const auto* received = std::get_if<TelemetryReceived>(&p)) {
        return when(received->confirmation != nullptr && received->confirmation->session == c.identity);
    }
    if (std::holds_alternative<CornerName>(p)) {
        return when(c.track_location == kOnTrack && c.session_type == kPractice && c.identity.sim == 0);
    }
    if (is_one_of<StartReady, StartGo, GreenHeld, OneLapToGreen>(p)) return when(c.session_type == kRace);
    if (is_one_of<PitExitRecap, FuelCoversRace, TyresPitExit>(p)) return when(c.track_location == kOnTrack);
    if (is_one_of<PitEntryRecap, PitPositionRepeat, PitServiceStatus>(p)) return when(c.track_location == kPitLane);
    if (std::holds_alternative<FlagSignal>(p)) return when(c.identity.sim == 0 && c.session_type == kRace);
    if (std::holds_alternative<FuelLaps>(p)) return when(c.track_location != kPitLane);
    if (said_once(p)) return when(false);
    return when(true);
}

}  // namespace zv::callouts
