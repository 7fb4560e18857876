// Writes the seed corpus of one fuzz target into a folder: small inputs of
// every shape the reader accepts, made by our own writers (the .ibt test
// writer, the track-map fixtures, our JSON writer), so that the fuzzer starts
// from deep inside the parse instead of guessing headers byte by byte.
//
//   fuzz_seeds ibt_reader_fuzz|json_reader_fuzz|svg_path_fuzz|lap_list_fuzz|iracing_memory_fuzz|
//              iracing_session_info_fuzz|lmu_snapshot_fuzz|imported_lap_fuzz|stored_sample_fuzz|
//              panel_spec_fuzz FOLDER

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/track_fixtures.hpp"
#include "core/json.hpp"
#include "lmu_fuzz_input.hpp"
#include "support/ibt_writer.hpp"
#include "support/iracing_player/live_image.hpp"
#include "support/live_channel_writer.hpp"
#include "support/session_info_text.hpp"
#include "support/lmu_player/lmu_section.hpp"
#include "telemetry/compressed_sample.hpp"

namespace {

namespace fs = std::filesystem;
using zv::test::IbtType;

// Binary mode keeps the bytes as given, and truncation replaces a seed from an earlier run instead
// of adding to it. A stream that could not open ignores the write and stays failed, so a missing
// folder also comes back as false.
bool write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

// ---- .ibt -----------------------------------------------------------------------------

// Session info of a race weekend: track, roster with the player's class,
// qualifying results, two sessions, three sectors and a car setup.
constexpr std::string_view kRaceSessionInfo =
    "---\nWeekendInfo:\n TrackName: testring\n TrackID: 12\n TrackLength: 1.0 km\n TrackConfigName: Full\n"
    " TrackAirTemp: 21.5 C\n TrackSurfaceTemp: 30.2 C\n TrackWindVel: 2.1 m/s\n TrackRelativeHumidity: 55 %\n"
    " Official: 1\n SubSessionID: 4242\n BuildVersion: 2024.06.10.01\n"
    "SessionInfo:\n Sessions:\n - SessionNum: 0\n   SessionType: Practice\n   SessionName: PRACTICE\n"
    " - SessionNum: 1\n   SessionType: Race\n   SessionName: RACE\n   SessionLaps: 3\n"
    "QualifyResultsInfo:\n Results:\n"
    " - Position: 0\n   ClassPosition: 0\n   CarIdx: 0\n   FastestTime: 6.1\n"
    " - Position: 1\n   ClassPosition: 1\n   CarIdx: 1\n   FastestTime: 6.3\n"
    "DriverInfo:\n DriverCarIdx: 0\n Drivers:\n"
    " - CarIdx: 0\n   CarScreenName: Test GT\n   CarID: 7\n   CarIsAI: 0\n   CarIsPaceCar: 0\n   IsSpectator: 0\n"
    "   CarClassID: 74\n   CarClassShortName: GT\n   IRating: 2100\n   LicString: A 3.50\n"
    " - CarIdx: 1\n   CarScreenName: Test GT\n   CarID: 7\n   CarIsAI: 1\n   CarIsPaceCar: 0\n   IsSpectator: 0\n"
    "   CarClassID: 74\n   IRating: 1800\n"
    "SplitTimeInfo:\n Sectors:\n - SectorNum: 0\n   SectorStartPct: 0.000000\n"
    " - SectorNum: 1\n   SectorStartPct: 0.333000\n - SectorNum: 2\n   SectorStartPct: 0.667000\n"
    "CarSetup:\n UpdateCount: 2\n Tires:\n  TireType:\n   TireType: Dry\n"
    "  LeftFrontTire:\n   StartingPressure: 176 kPa\n   LastTempsOMI: 30C, 30C, 30C\n   TreadRemaining: 100%\n"
    " Chassis:\n  Front:\n   ArbSetting: 4\n   ToeIn: -1.1 mm\n  Rear:\n   FuelLevel: 50.0 L\n   WingAngle: 6 deg\n"
    "...\n";

// The sample channels the analysis reads, after the lap channels of the
// writer; those of LapRecord named in `without` are left out.
zv::test::IbtWriter drive_writer(std::string session_info, const std::vector<std::string_view>& without) {
    // The session info and the list of left-out names go to the lap writer. The six channels below
    // are added whatever that list holds, and drive_sample sets each of them by the same name, so
    // a name changed here must change there too.
    zv::test::IbtWriter w = zv::test::lap_recording_writer(std::move(session_info), without);
    w.add_channel({"Lat", IbtType::Double});
    w.add_channel({"Lon", IbtType::Double});
    w.add_channel({"Speed", IbtType::Float});
    w.add_channel({"Brake", IbtType::Float});
    w.add_channel({"Throttle", IbtType::Float});
    w.add_channel({"Gear", IbtType::Int});
    return w;
}

// Around a small oval: a braking zone before each of the two bends.
void drive_sample(zv::test::IbtRow& row, const zv::test::LapRecord& r) {
    zv::test::set_lap_record(row, r);
    // One lap is one full turn of the angle, so the position closes on itself when the lap
    // fraction goes from 1 back to 0.
    const double a = 2.0 * std::numbers::pi * r.lap_dist_pct;
    // The absolute value makes this peak four times a lap, at lap fractions 0.125, 0.375, 0.625
    // and 0.875. At 0.125 the angle is a quarter of pi and bend is 1, giving speed 30, brake 0.9,
    // no throttle and gear 3. At 0 bend is 0, giving speed 50, full throttle and gear 5.
    const double bend = std::abs(std::sin(2.0 * a));
    row.set("Lat", 45.0 + 0.002 * std::sin(a));
    row.set("Lon", 7.0 + 0.003 * std::cos(a));
    row.set("Speed", 50.0 - 20.0 * bend);
    // Brake, throttle and gear share the threshold 0.8, so brake and throttle are never on
    // together. The change comes where the speed falls below 50 - 20 * 0.8 = 34.
    row.set("Brake", bend > 0.8 ? 0.9 : 0.0);
    row.set("Throttle", bend > 0.8 ? 0.0 : 1.0);
    row.set("Gear", bend > 0.8 ? 3.0 : 5.0);
}

bool write_drive(const fs::path& path, const zv::test::IbtWriter& writer,
                 const std::vector<zv::test::LapRecord>& records) {
    // The row count is the number of records, and row i is filled from records[i], so the index
    // stays inside the vector. The callback borrows the records by reference, which is enough
    // because they outlive this call.
    const auto written = writer.write_file(path, records.size(), [&](std::size_t i, zv::test::IbtRow& row) {
        drive_sample(row, records[i]);
    });
    // The reason is printed here, where it is still known. The caller gets only false and can go
    // on to write its other seeds.
    if (!written) std::fprintf(stderr, "fuzz_seeds: %s\n", written.error().c_str());
    return written.has_value();
}

bool ibt_seeds(const fs::path& folder) {
    // A complete lap has a record in each hundredth of its distance; fewer
    // laps and channels keep the inputs small enough to mutate quickly.
    const zv::test::DrivePlan plan{.laps = 2, .lap_seconds = 10.0, .hz = 10.0};
    // These lap channels are left out of the practice recording only. The race recording below has
    // them, so the two files differ in their channel sets as well as in their sessions.
    const std::vector<std::string_view> lap_only = {
        "SessionNum", "OnPitRoad", "FuelLevel", "PlayerCarMyIncidentCount", "PlayerTrackSurface", "LapLastLapTime",
        "LapCurrentLapTime", "SessionState", "SessionFlags", "LapCompleted", "PlayerCarPosition",
        "PlayerCarClassPosition"};
    bool ok = write_drive(folder / "practice.ibt",
                          drive_writer(std::string(zv::test::kPracticeSessionInfo), lap_only),
                          zv::test::driven_laps(plan));

    // A race after a practice lap, with every lap channel: the clock starts
    // again, the car leaves the pits, picks up an incident, gains a place
    // and takes the flag.
    std::vector<zv::test::LapRecord> records = zv::test::driven_laps({.laps = 1, .lap_seconds = 10.0, .hz = 10.0});
    // Session number 1 matches the Race entry of kRaceSessionInfo. The start time of 2.0 lies
    // below the end of the 10 second practice lap, so the session clock steps back where the two
    // parts meet.
    std::vector<zv::test::LapRecord> race = zv::test::driven_laps(
        {.laps = 2, .lap_seconds = 10.0, .hz = 10.0, .start_time = 2.0, .session_num = 1});
    for (std::size_t i = 0; i < race.size(); ++i) {
        zv::test::LapRecord& r = race[i];
        // Two laps of 10 s at 10 Hz make about 200 rows. The car is then on pit road for the first
        // second, moves from second to first after a third of the rows, and has its two incidents
        // from just past the middle.
        r.on_pit_road = i < 10;
        r.incidents = i > race.size() / 2 ? 2 : 0;
        r.position = i > race.size() / 3 ? 1 : 2;
        // Both cars of the roster have the same class ID, so the place in class equals the overall
        // place.
        r.class_position = r.position;
        // This marks the last four rows. Adding 4 to the index, instead of taking 4 from the size,
        // avoids unsigned wrap-around if the plan ever gives fewer than four rows.
        if (i + 4 >= race.size()) r.session_flags = 1;
    }
    // The practice rows must come first: the file is written in vector order, and the change from
    // session 0 to session 1 is what this seed is for.
    records.insert(records.end(), race.begin(), race.end());
    // No names are left out here. The writer is the plain lap writer and not drive_writer, so the
    // position and pedal channels of drive_sample are not added to this recording.
    zv::test::IbtWriter race_writer = zv::test::lap_recording_writer(std::string(kRaceSessionInfo));
    // The lap count is the one practice lap plus the two race laps, so a change to either plan
    // above needs a change here.
    race_writer.set_disk_header({.start_date = 1'700'000'000, .start_time = 100.0, .end_time = 200.0, .lap_count = 3});
    const auto race_written = zv::test::write_lap_recording(race_writer, folder / "race.ibt", records);
    ok = race_written.has_value() && ok;

    // The least the reader takes: the two channels it requires and a few rows.
    zv::test::IbtWriter plain;
    plain.add_channel({"SessionTime", IbtType::Double});
    plain.add_channel({"LapDistPct", IbtType::Float});
    plain.set_session_info("---\nWeekendInfo:\n TrackName: x\n...\n");
    // Four rows give session times 0, 1, 2 and 3 and lap fractions 0, 0.25, 0.5 and 0.75. The
    // fraction never reaches 1, so this recording holds no finished lap.
    const auto written = plain.write_file(folder / "plain.ibt", 4, [](std::size_t r, zv::test::IbtRow& row) {
        row.set("SessionTime", static_cast<double>(r));
        row.set("LapDistPct", static_cast<double>(r) / 4.0);
    });
    return written.has_value() && ok;
}

// ---- JSON -----------------------------------------------------------------------------

bool json_seeds(const fs::path& folder) {
    using zv::core::Json;
    const Json request = {{"id", 7}, {"cmd", "process_ibt_file"}, {"window", "main"},
                          {"args", {{"path", "/home/u/Documents/a b.ibt"}, {"force", true}, {"note", nullptr}}}};
    // The integers reach both ends of the 64-bit range. The lowest signed value is written as a
    // subtraction because its digits without the sign do not fit a long long. The doubles include
    // negative zero, the smallest subnormal, and 1.0, whose value is whole although its type is
    // not.
    const Json numbers = Json::array({0, -1, 18446744073709551615ULL, -9223372036854775807LL - 1, 0.5, -0.0,
                                      1e300, 5e-324, 1.0, 123456789.125});
    // The NUL is joined as a one-character std::string, since a plain literal would end at it when
    // turned into a string. The third text has UTF-8 sequences of two, three and four bytes. In
    // the last, 0x1F must be escaped in JSON while 0x7F need not be.
    const Json text = Json::array({"", "quote \" backslash \\ tab \t nul " + std::string(1, '\0'),
                                   "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8F\x81", "\x7F\x1F"});
    const Json nested = Json::parse(R"({"a":[[[{"b":[{}]}]],[]],"c":{"d":{"e":false}}})");
    const Json reply = {{"error", {{"code", "rate_limited"}, {"message", "slow down"}, {"retry_after", 1.5}}},
                        {"data", Json::array()}};
    bool ok = true;
    int n = 0;
    // Going through pointers avoids copying the documents. The names run from seed-0 to seed-4 in
    // this order, so a new value placed at the end leaves the earlier names alone.
    for (const Json* value : {&request, &numbers, &text, &nested, &reply}) {
        // The write stands to the left of && on purpose: with ok first, one failed file would stop
        // all later ones from being written. The other seed functions keep the same order.
        ok = write_text(folder / ("seed-" + std::to_string(n++) + ".json"), zv::core::write_json(*value)) && ok;
    }
    return ok;
}

// An imported lap's sample documents and a save context, written by our JSON writer.
bool imported_lap_seeds(const fs::path& folder) {
    using zv::core::Json;
    Json samples = Json::array();
    // The four samples have speeds 40.5 to 43.5 and lap fractions 0, 0.25, 0.5 and 0.75, and only
    // the third brakes. Each also carries a null value and a nested extra object next to the plain
    // numbers.
    for (int i = 0; i < 4; ++i) {
        samples.push_back({{"speed", 40.5 + i}, {"brake", i == 2 ? 1.0 : 0.0}, {"lapDistPct", 0.25 * i},
                           {"throttle", 0.75}, {"gear", 3}, {"rpm", nullptr}, {"absActive", false},
                           {"lat", -45.5}, {"lon", 179.0}, {"extra", {{"nested", Json::array({1, "x"})}}}});
    }
    // Adjacent raw strings are joined into one text before parsing. A piece can therefore end in
    // the middle of the object, but its last comma must stay inside the quotes.
    const Json context = Json::parse(
        R"({"scope":{"ownerId":"6f1c2d3e-4a5b-4c6d-8e7f-901234567890","environment":"production:abc",)"
        R"("workspaceId":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"},"operationId":"0a1b2c3d-4e5f-4061-8728-394a5b6c7d8e",)"
        R"("anchorSessionId":"9e8d7c6b-5a49-4837-a261-504f3e2d1c0b","filename":"lap.json",)"
        R"("expectedTrackContext":{"trackName":"Spa","trackConfig":null},"expectedCar":"GT3"})");
    // Unlike in the other seed functions, the second file is written only if the first one
    // succeeded.
    return write_text(folder / "samples.json", zv::core::write_json(samples)) &&
           write_text(folder / "context.json", zv::core::write_json(context));
}

// ---- backend records ------------------------------------------------------------------

bool lap_list_seeds(const fs::path& folder) {
    using zv::core::Json;
    const Json row = {{"lapId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                      {"sessionId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                      {"lapNumber", 3},
                      {"derivedLapTimeMs", 91234},
                      {"officialLapTimeMs", nullptr},
                      {"measurementValid", true},
                      {"simClean", false},
                      {"createdAt", "2026-12-01T10:00:00Z"},
                      {"carName", "Car"},
                      {"carClass", nullptr},
                      {"sessionType", "Race"},
                      {"sessionDate", "2026-12-01"},
                      {"airTempC", 21},
                      {"trackTempC", 30.5},
                      {"skies", nullptr},
                      {"irating", 2500},
                      {"licenseString", "A 4.99"},
                      {"fuelUsed", 2.25},
                      {"fuelAtStart", 60},
                      {"tireWearAvg", nullptr},
                      {"sectorTimes", Json::array({30.1, 31.2})}};
    Json values = Json::array();
    // This builds the array form of the same record, with the values and no names. Their order is
    // the iteration order of the object, which need not be the order in which the keys are typed
    // above.
    for (const auto& [key, value] : row.items()) values.push_back(value);
    // One list holds the record twice, first as an object and then as an array, so a single input
    // reaches both forms.
    const Json list = Json::array({row, values});
    const Json compared = {{"lapId", "x"},
                           {"coverage", {{"referenceZones", 12}, {"comparedZones", 12}, {"matched", 10}, {"ambiguous", 512}}}};
    bool ok = write_text(folder / "laps.json", zv::core::write_json(list));
    return write_text(folder / "coverage.json", zv::core::write_json(compared)) && ok;
}

// ---- track maps -----------------------------------------------------------------------

bool svg_seeds(const fs::path& folder) {
    namespace fixtures = zv::calibration::testing;
    bool ok = write_text(folder / "outline.svg", fixtures::make_track(24).svg);
    ok = write_text(folder / "outline-turned.svg", fixtures::make_track(12, 33.0).svg) && ok;
    // Every command, absolute and relative, with the short forms of numbers.
    const std::string every =
        "M10,20 L30 40 H50 V60 C70 80 90 100 110 120 S130 140 150 160 Q170 180 190 200 T210 220 "
        "A25 15 30 1 0 250 260 Z m5 5 l10-10 h-5.5v.5c1 1 2 2 3 3s4 4 5 5q6 6 7 7t8 8a5 5 0 0110 10z"
        "M1e2 2E1 100 40 -1.5e+1,.5";
    // The last subpath shows the tight number forms. In "0110 10" the two arc flags 0 and 1 have
    // no separator and are followed by x 10 and y 10. In "M1e2 2E1 100 40 -1.5e+1,.5" the first
    // pair moves to 100,20 and the two further pairs are implied lines to 100,40 and -15,0.5.
    ok = write_text(folder / "every-command.svg", fixtures::svg_document(every)) && ok;
    // The same commands are written again without the document around them, so the bare path text
    // is a starting point too.
    return write_text(folder / "path-data.txt", every) && ok;
}

bool iracing_session_info_seeds(const fs::path& folder) {
    using zv::test::live_session_info_text;
    using zv::test::utf16_text;
    bool ok = write_text(folder / "field.txt", live_session_info_text(20));
    // The byte E9 is the accented letter in windows-1252. The next seed has the same letter as the
    // UTF-8 pair C3 A9 behind a byte order mark, so the two differ in encoding and not in content.
    ok = write_text(folder / "field-cp1252.txt", live_session_info_text(4, " Jos\xE9")) && ok;
    ok = write_text(folder / "field-utf8.txt", "\xEF\xBB\xBF" + live_session_info_text(4, " Jos\xC3\xA9")) && ok;
    // The flag picks the byte order: true gives the little-endian text and false the big-endian
    // one.
    ok = write_text(folder / "field-utf16le.txt", utf16_text(live_session_info_text(3), true)) && ok;
    ok = write_text(folder / "field-utf16be.txt", utf16_text(live_session_info_text(3), false)) && ok;
    return write_text(folder / "full-grid.txt", live_session_info_text(64)) && ok;
}

// ---- LMU shared memory ----------------------------------------------------------------

bool write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
    // The bytes are viewed as characters without a copy, so the span must stay valid until the
    // write returns. A temporary passed as the argument does, since it lives to the end of the
    // caller's full expression.
    return write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The scripted session on track, in the menus (no player car) and with texts
// in windows-1252 and behind a UTF-16 mark.
bool lmu_seeds(const fs::path& folder) {
    using zv::fuzz::lmu_input_from;
    const zv::test::LmuScript script = zv::test::default_lmu_script();
    // The vector starts as zero bytes, so whatever the session writer does not touch reads as zero
    // in the seed.
    std::vector<std::byte> section(zv::live::lmu::kLmuLayoutSize);
    zv::test::write_lmu_session(section, script, 95.5, 4242);
    bool ok = write_bytes(folder / "session.bin", lmu_input_from(section, script.cars.size()));

    // The player flag is cleared in a copy, because the seed with the texts below must still start
    // from the session with a player.
    std::vector<std::byte> menus = section;
    zv::test::LmuSectionWriter(menus).put<std::uint8_t>(zv::live::lmu::kHasPlayerOffset, 0);
    ok = write_bytes(folder / "menus.bin", lmu_input_from(menus, script.cars.size())) && ok;

    // From here the original section is changed in place. This has to stay after session.bin is
    // written and the menus copy is taken, or both would carry these texts.
    zv::test::LmuSectionWriter texts(section);
    // A hex escape takes in every hex digit that follows. It ends correctly here because g is not
    // one; before a letter from a to f the literal would have to be split.
    texts.put_text(zv::live::lmu::kTrackNameOffset, 64, "Circuit de l\xE9gende");
    // The bytes FF FE are the little-endian UTF-16 mark, followed by two 16-bit units. None of the
    // six bytes is zero, so the literal is not cut short.
    texts.put_text(zv::live::lmu::scoring_row_offset(0) + 4, 32, "\xFF\xFE\x2D\x4E\x87\x65");
    return write_bytes(folder / "texts.bin", lmu_input_from(section, script.cars.size())) && ok;
}

}  // namespace

// ---- iRacing live memory ---------------------------------------------------------------

// A full field: every channel the reader binds, 64 cars on track with
// positions, and the session info of those drivers, so that the frame
// decoder starts from rows it keeps and places.
bool iracing_full_grid_seed(const fs::path& folder) {
    zv::test::IbtWriter writer = zv::test::live_channel_writer();
    // The session info has to be set before the bytes are produced in the next statement. Its 64
    // drivers match the 64 entries filled in each per-car array.
    writer.set_session_info(zv::test::live_session_info_text(64));
    const auto pieces = zv::test::split_ibt(writer.bytes(2, [](std::size_t row, zv::test::IbtRow& values) {
        values.set("SessionTime", 10.0 + static_cast<double>(row) / 60.0);
        values.set("SessionNum", 1.0);
        values.set("IsOnTrack", 1.0);
        for (std::int32_t car = 0; car < 64; ++car) {
            // Positions run from 1 to 64 with no repeats. The lap fractions run from 0 to 63/64 =
            // 0.984375, so they stay below 1; the divisor must remain a floating-point number, as
            // an integer division would give 0 for every car.
            values.set("CarIdxPosition", car + 1, car);
            values.set("CarIdxTrackSurface", 3.0, car);
            values.set("CarIdxLapDistPct", car / 64.0, car);
        }
    }));
    if (!pieces) return false;
    // The size is computed from the same pieces and the same row count as the image below. The two
    // counts must change together, and the buffer must outlive the image that writes into it.
    std::vector<std::byte> memory(zv::test::LiveImage::bytes_needed(*pieces, 3));
    zv::test::LiveImage image(memory, *pieces, 3);
    // The counter passed with each row starts at 1 and rises by one. Only two rows are published
    // into an image laid out for three.
    for (std::size_t row = 0; row < pieces->row_count(); ++row) {
        image.publish(pieces->row(row), static_cast<std::int32_t>(row + 1));
    }
    image.set_connected(true);
    const auto* text = reinterpret_cast<const char*>(memory.data());
    return write_text(folder / "live-full-grid.bin", std::string_view(text, memory.size()));
}

// Live images laid out by the test player's writer from small recordings: the
// channels the reader binds in their types, per-car arrays, a session value,
// and 1 or 3 rotating rows, the simulator shown connected.
bool iracing_memory_seeds(const fs::path& folder) {
    bool ok = true;
    // Four rows are published in each round. With one row of space every later row replaces the
    // one before; with three, the fourth has to reuse a place already filled.
    for (const std::int32_t rows : {1, 3}) {
        zv::test::IbtWriter writer;
        writer.add_channel({"SessionTime", IbtType::Double});
        writer.add_channel({"Speed", IbtType::Float});
        writer.add_channel({"Lap", IbtType::Int});
        writer.add_channel({"IsReplayPlaying", IbtType::Bool});
        writer.add_channel({"SessionFlags", IbtType::BitField});
        writer.add_channel({"CarIdxPosition", IbtType::Int, 64});
        writer.add_channel({"CarIdxLapDistPct", IbtType::Float, 64});
        // The image with one row carries the practice text and the one with three rows the longer
        // race text, so the two also differ in the size of their session info.
        writer.set_session_info(std::string(rows == 1 ? zv::test::kPracticeSessionInfo : kRaceSessionInfo));
        const auto pieces = zv::test::split_ibt(writer.bytes(4, [](std::size_t row, zv::test::IbtRow& values) {
            values.set("SessionTime", 10.0 + static_cast<double>(row) / 60.0);
            values.set("Speed", 40.0);
            values.set("Lap", 2.0);
            // Only the first of the 64 cars gets a position here. The full-grid seed is the one
            // that fills the whole array.
            values.set("CarIdxPosition", 1.0, 0);
        }));
        // A recording that cannot be split ends the function at once, so neither the remaining row
        // counts nor the full-grid seed is written.
        if (!pieces) return false;
        std::vector<std::byte> memory(zv::test::LiveImage::bytes_needed(*pieces, rows));
        zv::test::LiveImage image(memory, *pieces, rows);
        for (std::size_t row = 0; row < pieces->row_count(); ++row) {
            image.publish(pieces->row(row), static_cast<std::int32_t>(row + 1));
        }
        image.set_connected(true);
        const auto* text = reinterpret_cast<const char*>(memory.data());
        const fs::path path = folder / ("live-" + std::to_string(rows) + "-rows.bin");
        ok = write_text(path, std::string_view(text, memory.size())) && ok;
    }
    return iracing_full_grid_seed(folder) && ok;
}

// ---- stored sample text ----------------------------------------------------------------

// Sample text as the lap store writes it, the older form without versions,
// the array form of a sample and a sample among ignored keys; the target
// gzips each input itself.
bool stored_sample_seeds(const fs::path& folder) {
    std::string stored = "[";
    for (std::uint32_t i = 0; i < 4; ++i) {
        // A new sample in each round keeps the optional values of one sample from carrying over
        // into the next.
        zv::telemetry::CompressedTelemetrySample sample;
        sample.ts = i * 16;
        sample.s = 42.5F + static_cast<float>(i);
        sample.d = static_cast<std::uint16_t>(i * 25);
        sample.th = 9'000;
        sample.r = 6'400;
        sample.g = 3;
        sample.st = -120;
        // Samples 0 and 2 have neither optional value, sample 1 has only fl and sample 3 has both,
        // so the text shows the fields absent, alone and together.
        if (i % 2 == 1) sample.fl = 24;
        if (i == 3) sample.fu = 512;
        // The serializer appends to the text, so the separator must be added before the call, and
        // not before the first sample.
        if (i > 0) stored += ',';
        zv::telemetry::serialize_compressed_telemetry_sample(sample, stored);
    }
    stored += ']';
    const std::string older = R"([{"ts":0,"s":12.5,"d":0,"b":0,"th":10000,"r":5000,"g":2,"st":0,"la":10,"lo":-4}])";
    const std::string arrays = R"([[2,0,0.5,1,2,3,4,5,6,7,8,null,null],[null,5,1e1,10,0,0,0,-1,0,0,0,255,65535]])";
    const std::string ignored =
        R"([{"yr":1,"tt":[1,2,3,4],"ab":true,"x":{"n":["é"]},"ts":1,"s":0,"d":0,"b":0,"th":0,"r":0,)"
        R"("g":0,"st":0,"la":0,"lo":0}])";
    bool ok = true;
    int n = 0;
    // The views only borrow the four strings above, which outlive the loop. The file number
    // follows this order, from the stored form as 0 to the ignored keys as 3.
    for (const std::string_view text : {std::string_view(stored), std::string_view(older), std::string_view(arrays),
                                        std::string_view(ignored)}) {
        ok = write_text(folder / ("seed-" + std::to_string(n++) + ".json"), text) && ok;
    }
    return ok;
}

// ---- engineer panels ------------------------------------------------------------------

bool panel_spec_seeds(const fs::path& folder) {
    using zv::core::Json;
    // This lap reference is used twice below, once as a selector of its own and once inside a
    // selection. The two digests are 64 hex digits long, the length of a SHA-256 in text, and
    // differ so that a mix-up would show.
    const Json lap = {{"source", "local"},
                      {"sessionId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                      {"lapId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                      {"sim", "iracing"},
                      {"metadataRevision", nullptr},
                      {"compressedSha256", std::string(64, 'a')},
                      {"decodedSha256", std::string(64, 'b')}};
    // Three selectors are objects and the fourth is an array, so both forms stand side by side in
    // one list.
    const Json selectors = Json::array(
        {lap,
         {{"source", "selection"}, {"selectionId", "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0"}, {"lap", lap},
          {"selection", {{"kind", "zone"}, {"channel", "brake"}, {"start", 1160}, {"end", 2400}}}},
         {{"source", "page"}, {"page", "engineer"}},
         Json::array({"phase", "a", "b", "c", "d"})});
    const Json telemetry = {{"panel", "telemetry"}, {"blockId", "b1"}, {"kind", "lap_compare"},
                            {"selectors", selectors}, {"zone", 3}, {"range", {{"start", 0}, {"end", 10000}}},
                            {"labels", Json::array({"Lap 3", "Lap 4"})}, {"fallback", "Lap 3 against lap 4"}};
    // Json::array is spelled out where a list is meant. A brace list of pairs that each begin with
    // a string becomes an object, so the row "3", "1:32.1" without it could turn into a key and
    // its value.
    const Json cards = Json::array(
        {{{"type", "summary_card"}, {"title", "Braking"}, {"body", "Brake later into T1"}, {"tone", {{"warn", nullptr}}}},
         {{"type", "metric_tiles"}, {"tiles", Json::array({{{"label", "Best"}, {"value", "1:32.1"}}, Json::array({"Gap", "0.4", "s"})})}},
         Json::array({"table", nullptr, Json::array({"Lap", "Time"}), Json::array({Json::array({"3", "1:32.1"})})}),
         {{"type", "times_table"}, {"rows", Json::array({{{"label", "S1"}, {"time", "31.0"}, {"delta", "-0.1"}}})}}});
    bool ok = write_text(folder / "telemetry.json", zv::core::write_json(telemetry));
    // The third element is a string that itself holds JSON. The writer escapes its quotes, so a
    // reader has to parse twice to reach the inner object.
    ok = write_text(folder / "selection.json",
                    zv::core::write_json(Json::array({"selection", "b2", R"({"schemaVersion":1})"}))) && ok;
    int n = 0;
    // Each card gets a panel and a file of its own, so the fuzzer can change one kind of card
    // without carrying the others along.
    for (const Json& card : cards) {
        const Json panel = {{"blockId", "b3"}, {"spec", card}, {"fallback", "card"}, {"panel", "presentational"}};
        ok = write_text(folder / ("presentational-" + std::to_string(n++) + ".json"), zv::core::write_json(panel)) && ok;
    }
    return ok;
}

// The exit code is 2 for a wrong argument count or an unknown target, 1 when the folder or a seed
// could not be written, and 0 when all seeds are there.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: fuzz_seeds ibt_reader_fuzz|json_reader_fuzz|svg_path_fuzz|lap_list_fuzz|"
                     "iracing_memory_fuzz|iracing_session_info_fuzz|lmu_snapshot_fuzz|imported_lap_fuzz|"
                     "stored_sample_fuzz|panel_spec_fuzz FOLDER\n");
        return 2;
    }
    const std::string_view target = argv[1];
    const fs::path folder = argv[2];
    std::error_code error;
    // The overload with an error code reports a failure instead of throwing. A folder that already
    // exists is no error, so a corpus can be written again in place. This runs before the target
    // name is checked, so an unknown name still leaves the folder behind.
    fs::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "fuzz_seeds: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    bool ok = false;
    if (target == "ibt_reader_fuzz") {
        ok = ibt_seeds(folder);
    } else if (target == "json_reader_fuzz") {
        ok = json_seeds(folder);
    } else if (target == "svg_path_fuzz") {
        ok = svg_seeds(folder);
    } else if (target == "lap_list_fuzz") {
        ok = lap_list_seeds(folder);
    } else if (target == "iracing_memory_fuzz") {
        ok = iracing_memory_seeds(folder);
    } else if (target == "iracing_session_info_fuzz") {
        ok = iracing_session_info_seeds(folder);
    } else if (target == "lmu_snapshot_fuzz") {
        ok = lmu_seeds(folder);
    } else if (target == "imported_lap_fuzz") {
        ok = imported_lap_seeds(folder);
    } else if (target == "stored_sample_fuzz") {
        ok = stored_sample_seeds(folder);
    } else if (target == "panel_spec_fuzz") {
        ok = panel_spec_seeds(folder);
    } else {
        // The message uses argv[1] and not the view, because %s needs text that ends in a NUL.
        std::fprintf(stderr, "fuzz_seeds: no seeds for %s\n", argv[1]);
        return 2;
    }
    // Files written before a failure stay in the folder, so an exit code of 1 can go with a partly
    // filled corpus.
    return ok ? 0 : 1;
}
