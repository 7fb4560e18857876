/*
 * Makes a small session in memory and sends it through preparation and the batch store, so that a
 * test gets back the ids of laps stored by the ordinary path. practice_session fills the laps
 * without touching a database. store_practice_session gives it a fixed start, turns a refusal at
 * either step into an exception and returns the ids.
 */
#include "support/stored_practice.hpp"

#include "storage/recordings/session_preparation.hpp"
#include "telemetry/processed.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace zv::test {

telemetry::ProcessedSession practice_session(int laps, const std::string& track, core::WallTime start) {
    using namespace std::chrono_literals;
    telemetry::ProcessedSession session;
    session.track_name = track;
    session.car_name = "GT4";
    session.session_type = "Practice";
    session.sim = "iracing";
    session.source_file_kind = "ibt";
    session.started_at = start;
    session.ended_at = start + 50min;
    for (int i = 1; i <= laps; ++i) {
        telemetry::ProcessedLap lap;
        lap.lap_number = static_cast<std::uint32_t>(i);
        // One millisecond per lap number keeps the times distinct: lap 3 takes 100,003 ms.
        lap.lap_time_ms = 100'000 + static_cast<std::uint32_t>(i);
        lap.is_valid = true;
        for (int k = 0; k < 5; ++k) {
            telemetry::LapSample sample;
            // Laps begin 200 s apart, so lap 2's samples lie at 400 to 404 s and do not overlap
            // lap 3's, which start at 600.
            sample.session_time = i * 200.0 + k;
            sample.speed = 50.0F + static_cast<float>(k + i);
            sample.lap_dist_pct = static_cast<float>(k) / 5.0F;
            lap.samples.push_back(sample);
        }
        lap.facts.official_lap_time_ms = lap.lap_time_ms;
        lap.facts.sim_clean = true;
        session.laps.push_back(std::move(lap));
    }
    return session;
}

StoredPractice store_practice_session(storage::Connection& connection, int laps, const std::string& track,
                                      const storage::SessionIdentityJournal& journal) {
    using namespace std::chrono_literals;
    const core::WallTime start = std::chrono::sys_days{std::chrono::year{2025} / 4 / 2} + 9h;
    auto prepared = storage::prepare_processed_session(practice_session(laps, track, start));
    if (!prepared) throw std::runtime_error(prepared.error().text());
    storage::BatchStoreOptions options;
    // The options hold a pointer, so the journal has to outlive the store call.
    options.journal = &journal;
    auto stored = storage::store_session_batch(connection, std::move(*prepared), options);
    if (!stored) throw std::runtime_error(stored.error().text());
    StoredPractice practice{std::move(stored->session_id), std::move(stored->lap_ids)};
    // Id order need not be lap order: the first id may belong to any lap.
    std::sort(practice.lap_ids.begin(), practice.lap_ids.end());
    return practice;
}

}  // namespace zv::test
