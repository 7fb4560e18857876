#pragma once

// Cutting the rows of an .ibt file into laps and turning one lap into the
// tool's JSON line.

#include "ibt_file.hpp"
#include "numbers.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::lap_extractor {

struct LapSegment {
    double start_time = 0.0;
    double end_time = 0.0;  // session time of the row that starts the next lap
    std::uint64_t first_row = 0;
    std::int32_t lap = 0;
    std::uint64_t end_row = 0;  // excluded

    double duration() const { return end_time - start_time; }
};

// Durations outside (10 s, 600 s) are out-laps, resets or pauses, not laps.
bool plausible(const LapSegment& segment);

// First pass: reads every row once and returns the laps the file completes.
std::expected<std::vector<LapSegment>, Error> cut_laps(BufferedFile& file, const Layout& layout,
                                                       const ChannelOffsets& channels);

// The first plausible segment with the wanted lap number, in file order.
std::optional<LapSegment> select_lap(std::span<const LapSegment> segments, std::int32_t lap);

// Second pass: reads the lap's rows and builds the JSON line (without the line
// feed). Progress lines go to `log`.
std::expected<std::string, Error> extract_lap(BufferedFile& file, const Layout& layout,
                                              const ChannelOffsets& channels,
                                              const LapSegment& segment, std::ostream& log);

// The whole program: arguments as the process received them (program path
// first). Returns the exit code.
int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace zv::lap_extractor
