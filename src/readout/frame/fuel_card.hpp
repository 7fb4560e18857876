#pragma once

// The fuel-to-finish verdict the fuel call-outs and the fuel widget share:
// whether the fuel in the tank reaches the end of the session with a margin,
// from the laps observed at the line, with digests of the laps and of the
// session it was computed for so that a published card can be re-checked.

#include <cstdint>
#include <optional>

#include "core/hash.hpp"
#include "kernel/fuel/fuel_pit_observations.hpp"
#include "live/publisher.hpp"
#include "readout/scene/race_settings.hpp"

namespace zv::readout {

struct FuelPerLap {
    double average = 0.0;  // litres per lap
    std::uint32_t laps = 0;
    core::Sha256Digest population{};
};

// The average over the window's laps (the last three, the last five, or all
// kept for the stint); none unless the observations hold at
// least two consecutive clean laps there, all eligible.
std::optional<FuelPerLap> fuel_per_lap(const kernel::FuelPitObservations& o, FuelWindow window);

enum class FuelCardStatus : std::uint8_t { error = 0, short_of_fuel = 1, enough_fuel = 2 };

enum class FuelCardError : std::uint8_t {
    none = 0,
    evidence_mismatch = 1,
    adapter_not_reviewed = 2,
    observations_stale = 3,
    session_laps_undetermined = 4,
    no_average = 5,
    margin_out_of_range = 6,
};

struct FuelCard {
    FuelCardStatus status = FuelCardStatus::error;
    FuelCardError error = FuelCardError::none;
    core::Sha256Digest context_digest{};
    core::Sha256Digest population_digest{};
    double average = 0.0;
    std::uint32_t laps_averaged = 0;
    // The attachment and status the card was computed from.
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    std::uint64_t status_revision = 0;
    std::uint64_t telemetry_age_ms = 0;
    std::uint64_t session_age_ms = 0;
    std::uint64_t remaining_freshness_ms = 0;
    double margin = 0.0;   // laps
    double surplus = 0.0;  // laps
    float fuel_level = 0.0f;
    std::uint32_t remaining_laps = 0;
    std::uint32_t total_laps = 0;
    FuelWindow window = FuelWindow::Last3;
    std::uint64_t card_reference = 0;
};

// The verdict for `margin` laps to spare, or the first reason there is none.
FuelCard fuel_card(const kernel::FuelPitObservations& o, const live::LiveStatusDto& status, FuelWindow window,
                   double margin, std::uint64_t card_reference);

// Which attachment, session and adapter a status belongs to, as a digest.
core::Sha256Digest context_digest(const live::LiveStatusDto& status);

// Same evidence: both digests, the attachment and the window.
bool card_keys_equal(const FuelCard& a, const FuelCard& b);
// Same evidence and the same verdict figures.
bool cards_equal(const FuelCard& a, const FuelCard& b);

// Whether a clean lap observed up to `stamp` carries a fuel figure that is not
// a number of litres from 0 to 2,000.
bool lap_list_has_invalid(const kernel::FuelPitObservations& o, std::uint64_t stamp);

}  // namespace zv::readout
