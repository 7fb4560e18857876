#pragma once

// Session-info texts as the simulator publishes them live, for tests, seeds
// and benchmarks of the readers of that text.

#include <string>
#include <string_view>

namespace zv::test {

// A field of `cars` drivers (a pace car at index 0, a spectator at the last
// index when there are more than two), each with every key the live reader
// looks at and a few it passes over; the player at index 1; the track's
// names, pit speed limit and surface temperature; two sessions, one camera,
// one tyre compound, two sectors and the qualifying order. `name_suffix` ends
// every driver name (raw bytes, so a test can put an encoding to work).
std::string live_session_info_text(int cars, std::string_view name_suffix = "");

// The player's car index in that text, and the player's user id.
inline constexpr int kLiveSessionPlayerCar = 1;
inline constexpr int kLiveSessionPlayerUserId = 1001;
// The track's display and configuration names in that text.
inline constexpr std::string_view kLiveSessionTrackName = "Autodromo Nazionale Monza";
inline constexpr std::string_view kLiveSessionTrackConfig = "Grand Prix";

// ASCII text as UTF-16 with its byte-order mark.
std::string utf16_text(std::string_view ascii, bool little_endian);

}  // namespace zv::test
