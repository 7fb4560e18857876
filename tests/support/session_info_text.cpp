/*
 * Builds a session-info text from fixed sections around one driver block per car and a qualifying
 * list, and turns ASCII text into UTF-16 bytes. Driver values are worked out from the car index,
 * so a test can predict them.
 */
#include "support/session_info_text.hpp"

namespace zv::test {

// The player's index is fixed at 1, so the text holds a block for the player only when `cars` is
// at least 2.
std::string live_session_info_text(int cars, std::string_view name_suffix) {
    std::string text =
        "---\nWeekendInfo:\n TrackName: testring\n TrackID: 261\n TrackLength: 5.12 km\n"
        " TrackDisplayName: " + std::string(kLiveSessionTrackName) + "\n TrackConfigName: " +
        std::string(kLiveSessionTrackConfig) + "\n TrackPitSpeedLimit: 60.00 kph\n TrackSurfaceTemp: 31.50 C\n"
        " SubSessionID: 71234567\n"
        "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n   SessionName: PRACTICE\n"
        "   SessionTrackRubberState: moderate usage\n"
        " - SessionNum: 1\n   SessionType: Race\n   SessionName: RACE\n"
        "CameraInfo:\n Groups:\n - GroupNum: 1\n   GroupName: Nose\n   Cameras:\n   - CameraNum: 1\n"
        "     CameraName: CamNose\n"
        "DriverInfo:\n DriverCarIdx: 1\n DriverSetupName: baseline.sto\n DriverCarFuelKgPerLtr: 0.750\n"
        " DriverCarFuelMaxLtr: 110.000\n DriverCarMaxFuelPct: 1.000\n"
        " DriverTires:\n - TireIndex: 0\n   TireCompoundType: \"Hard\"\n Drivers:\n";
    for (int i = 0; i < cars; ++i) {
        const bool pace = i == 0;
        // The i > 1 test keeps the player from becoming the spectator: with 2 cars nobody is one,
        // with 3 it is car 2.
        const bool spectator = i == cars - 1 && i > 1;
        const std::string n = std::to_string(i);
        // Car 3 gets number "3", user 1003 and class 4001 (GT4); car 4 gets "104", 1004 and 4000
        // (GT3). The 1000 base must agree with kLiveSessionPlayerUserId.
        text += " - CarIdx: " + n + "\n   UserName: Driver " + n + std::string(name_suffix) +
                "\n   UserID: " + std::to_string(1000 + i) + "\n   TeamName: Team " + n + "\n   CarNumber: \"" +
                std::to_string(i % 3 == 0 ? i : 100 + i) + "\"\n   CarClassID: " + std::to_string(4000 + i % 2) +
                "\n   CarClassShortName: 'GT" + std::to_string(3 + i % 2) + "'\n   CarClassColor: 0xffda59\n"
                "   CarClassEstLapTime: 92.4567\n   CarID: " + std::to_string(150 + i % 2) +
                "\n   CarScreenName: Test Car\n   CarPath: car" + std::to_string(i % 2) +
                "\n   LicString: A 4.99\n   IRating: " + std::to_string(1500 + i) +
                "\n   CarIsAI: 0\n   IsSpectator: " + (spectator ? "1" : "0") + "\n   CarIsPaceCar: " +
                (pace ? "1" : "0") + "\n";
    }
    text += "SplitTimeInfo:\n Sectors:\n - SectorNum: 0\n   SectorStartPct: 0.000000\n"
            " - SectorNum: 1\n   SectorStartPct: 0.500000\n"
            "QualifyResultsInfo:\n Results:\n";
    // Skips the pace car and counts positions from zero, so car 1 is at position 0; the spectator
    // is listed too.
    for (int i = 1; i < cars; ++i) {
        text += " - Position: " + std::to_string(i - 1) + "\n   CarIdx: " + std::to_string(i) + "\n";
    }
    return text + "...\n";
}

std::string utf16_text(std::string_view ascii, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    // Pairs each byte with a zero, which is right for ASCII only: 'A' becomes 41 00 in
    // little-endian order and 00 41 in big-endian. Empty input gives just the mark.
    for (char c : ascii) {
        out += little_endian ? c : '\0';
        out += little_endian ? '\0' : c;
    }
    return out;
}

}  // namespace zv::test
