#pragma once

// Shared by the LMU suites: a private folder for generated telemetry files,
// reading one through the reader, errors in readable form, and a child
// process that holds a file open read-write as the game does while recording.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "lmu/internal/parser.hpp"
#include "support/lmu_writer.hpp"
#include "support/temp_dir.hpp"

namespace zv::lmu::testing {

using TempFolder = zv::test::TempDir;

inline const std::string kDigest(64, 'a');
// A source whose digest is already known.
inline LmuSource known_source(const std::filesystem::path& path) {
    return LmuSource{path, [] { return std::expected<std::string, LmuParseError>(kDigest); }};
}

// Laps of 20 s on a 1.5 km track (shortest plausible lap 12.5 s), one second
// of driving before the first crossing and after the last.
inline test::LmuSessionPlan short_plan(std::size_t laps = 2) {
    auto plan = test::timed_laps(laps, 20.0);
    plan.track_length_m = 1'500.0;
    plan.lead_in_seconds = 1.0;
    plan.tail_seconds = 1.0;
    return plan;
}

// The names of the entries of `folder`.
inline std::set<std::string> listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Writes `file` at `path`; reads a file with the file itself as the database
// opened and the date in its name taken as UTC.
std::filesystem::path write_or_fail(const std::filesystem::path& path, const test::LmuFile& file);
std::expected<LmuParsedFile, LmuParseError> read_lmu(const std::filesystem::path& path);
std::expected<LmuParsedFile, LmuParseError> read_lmu(const std::filesystem::path& path, const core::Clock& clock);

// "DuckDb: <text>", "NoValidLaps", ... for assertion messages.
std::string describe(const LmuParseError& error);

// The game recording into `path`: DuckDB holds the file open read-write until released.
class GameProcess {
public:
    explicit GameProcess(const std::filesystem::path& path);
    ~GameProcess();
    GameProcess(const GameProcess&) = delete;
    GameProcess& operator=(const GameProcess&) = delete;
    bool ready() const { return ready_; }
    void release();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    bool ready_ = false;
};

}  // namespace zv::lmu::testing
