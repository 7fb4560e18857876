#pragma once

// Fixtures of the processing tests, on top of the seeded test database:
// sessions and laps with random ids and a real telemetry blob, lap samples,
// and byte dumps.

#include "seeded_database.hpp"
#include "telemetry/lap_sample.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zv::storage::testing {

// A session with a random id.
std::string insert_session(SeededDatabase& db, std::string_view sim = "iracing");

struct LapRowValues {
    std::uint32_t lap_number = 1;
    std::uint32_t lap_time_ms = 90'000;
    std::vector<std::uint8_t> blob;  // the gzip of "[]" when empty
    std::int64_t analysis_version = 7;
};
// A lap with a random id, its blob stored as a BLOB.
std::string insert_lap(SeededDatabase& db, const std::string& session_id, const LapRowValues& values = {});

telemetry::LapSample sample(double time, float speed, float lap_dist_pct = 0.0F);

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace zv::storage::testing
