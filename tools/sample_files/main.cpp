// Writes one small telemetry recording of each simulator, with the same
// writers the test suites use, so that a new user can try the import road
// without a simulator:
//
//   sample_files FOLDER
//
// makes FOLDER/iracing/<name>.ibt (five practice laps of a 1 km test track, the
// first four stored: the lap a recording ends in never is)
// and FOLDER/lmu/<name>.duckdb (three timed laps), and prints the two paths.

#include "support/ibt_writer.hpp"
#include "support/lmu_writer.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sample_files FOLDER\n";
        return 2;
    }
    const fs::path folder = argv[1];
    std::error_code ec;
    fs::create_directories(folder / "iracing", ec);
    if (!ec) fs::create_directories(folder / "lmu", ec);
    if (ec) {
        std::cerr << "sample_files: cannot create " << folder.string() << ": " << ec.message() << "\n";
        return 1;
    }

    const fs::path ibt = folder / "iracing" / "testgt_testring 2026-01-10 10-00-00.ibt";
    auto written = zv::test::write_lap_recording(
        zv::test::lap_recording_writer(std::string(zv::test::kPracticeSessionInfo)), ibt,
        zv::test::driven_laps({.laps = 5, .lap_seconds = 60.0}));
    if (!written) {
        std::cerr << "sample_files: " << ibt.string() << ": " << written.error() << "\n";
        return 1;
    }

    const fs::path lmu = folder / "lmu" / "Test Ring_P_2026-01-10T10_00_00Z.duckdb";
    auto plan = zv::test::timed_laps(3, 45.0);
    plan.track_length_m = 2'000.0;
    written = zv::test::write_lmu_file(lmu, zv::test::make_lmu_session(plan));
    if (!written) {
        std::cerr << "sample_files: " << lmu.string() << ": " << written.error() << "\n";
        return 1;
    }
    std::cout << ibt.string() << "\n" << lmu.string() << "\n";
    return 0;
}
