/*
 * Decides whether the fuel on board covers the laps left in the session, and gives the card
 * digests by which it can be compared with another. The card is filled step by step while the
 * evidence is tested, and the first failed test returns it with an error. Once the evidence holds,
 * the kept laps give an average, the average gives a surplus in laps, and its sign sets the
 * status. Two further functions compare cards, and a last one looks for impossible consumption in
 * the lap list.
 */
#include "readout/frame/fuel_card.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <span>

#include "core/json.hpp"
#include "live/adapters.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::readout {

namespace {

// Hashed ahead of the laps, so changing this text changes every population digest and cards made
// before the change no longer match.
constexpr std::string_view kPopulationTag = "divuved-fuel-card-eligible-population-v1";
// A longer lap list gets no average at all; it is not trimmed to this size.
constexpr std::size_t kMaxKeptLaps = 8;
constexpr double kMaxMarginLaps = 10.0;
constexpr double kMaxLitres = 2000.0;

template <typename T>
void put_le(core::Sha256& hash, T value) {
    // The bytes are always hashed in little-endian order, so both kinds of machine give the same
    // digest. The width follows the type: widening a hashed field changes the digest too.
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    if constexpr (std::endian::native == std::endian::big) std::ranges::reverse(bytes);
    hash.update(std::span<const std::uint8_t>(bytes));
}

// A whole number of laps the simulator gives for the session.
std::optional<std::uint32_t> whole_laps(const live::SessionLimit& limit) {
    // The upper bound is the largest 32-bit value, which keeps the cast defined. 12.0 gives 12,
    // while 12.5, -1 and infinity give none.
    if (limit.state != live::LimitState::valid || !std::isfinite(limit.value) || limit.value < 0.0 ||
        limit.value > 4294967295.0 || std::floor(limit.value) != limit.value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(limit.value);
}

std::uint64_t remaining_ms(const live::FreshnessLease& lease) {
    // The comparison keeps the unsigned subtraction from wrapping: an age of 500 in a budget of
    // 2000 leaves 1500, an age of 2500 leaves 0.
    return lease.budget_ms > lease.age_ms ? lease.budget_ms - lease.age_ms : 0;
}

// Works on a copy and keeps what was filled in so far, so a refused card still shows its revisions
// and ages.
FuelCard refused(FuelCard card, FuelCardError error) {
    card.status = FuelCardStatus::error;
    card.error = error;
    return card;
}

}  // namespace

std::optional<FuelPerLap> fuel_per_lap(const kernel::FuelPitObservations& o, FuelWindow window) {
    if (o.suspended || o.continuity_unknown || o.policy != kernel::kFuelPitContinuityMethod) return std::nullopt;
    const std::size_t n = o.windows.size();
    if (n > kMaxKeptLaps) return std::nullopt;
    // Any window other than the last three or last five takes all kept laps. With 4 laps kept,
    // Last5 averages those 4; a single lap is not enough.
    const std::size_t k = window == FuelWindow::Last3 ? 3 : window == FuelWindow::Last5 ? 5 : n;
    const std::size_t taken = std::min(n, k);
    if (taken < 2) return std::nullopt;

    core::Sha256 digest;
    digest.update(kPopulationTag);
    double sum = 0.0;
    const kernel::NativeFuelWindow* previous = nullptr;
    // The newest laps are at the end of the list. One unfit lap among those taken refuses the
    // average instead of being skipped; older laps outside the window are not looked at.
    for (const kernel::NativeFuelWindow& lap : std::span(o.windows).last(taken)) {
        const std::optional<double>& used = lap.consumed_litres.value;
        if (!used || !std::isfinite(*used) || *used <= 0.0 || lap.population != kernel::kCompetitionFuelLapMethod ||
            lap.observed_samples < 2) {
            return std::nullopt;
        }
        // Lap counters must rise strictly, so no lap is counted twice: 12, 13, 13 is refused. Two
        // laps may share a snapshot revision, but it must not go back.
        if (previous && (lap.lap_counter <= previous->lap_counter || lap.snapshot_revision < previous->snapshot_revision)) {
            return std::nullopt;
        }
        // The order of these four fields is part of the digest.
        put_le(digest, lap.lap_counter);
        put_le(digest, lap.snapshot_revision);
        put_le(digest, *used);
        put_le(digest, lap.observed_samples);
        sum += *used;
        previous = &lap;
    }
    const double average = sum / static_cast<double>(taken);
    // The sum of finite values can still overflow to infinity, so the average is tested again.
    if (!std::isfinite(average) || average <= 0.0) return std::nullopt;
    return FuelPerLap{average, static_cast<std::uint32_t>(taken), digest.finish()};
}

// The separators keep neighbouring numbers apart: generation 1 with revision 23 does not read like
// 12 with 3.
core::Sha256Digest context_digest(const live::LiveStatusDto& status) {
    const auto text = [](const core::Json& value) { return core::canonical_json(value); };
    std::string joined = std::to_string(status.generation) + "|" + std::to_string(status.context_revision) + "|";
    if (status.session) {
        const live::LiveSession& s = *status.session;
        const auto part = [](const live::IdentityPart& p) { return core::optional_json(p.key); };
        joined += text(core::Json::array({part(s.identity.car), part(s.identity.variant), part(s.identity.track),
                                          part(s.identity.layout)}));
        joined += "|" + text(core::Json::array({core::optional_json(s.source_session_key.unique_id),
                                                core::optional_json(s.source_session_key.session_num)}));
        joined += "|" + std::to_string(s.metadata_revision) + "|";
        joined += text(core::Json::array({s.adapter.id, core::optional_json(s.adapter.layout_version),
                                          core::optional_json(s.adapter.simulator_build),
                                          static_cast<int>(s.adapter.qualification)}));
    } else {
        // Four placeholders match the four parts a session adds: identity, source key, metadata
        // revision and adapter.
        joined += "null|null|null|null";
    }
    return core::sha256(joined);
}

// The fields up to the ages are set before any test. The order of the tests then decides which
// error a card with several problems shows.
FuelCard fuel_card(const kernel::FuelPitObservations& o, const live::LiveStatusDto& status, FuelWindow window,
                   double margin, std::uint64_t card_reference) {
    FuelCard card;
    card.window = window;
    card.margin = margin;
    card.card_reference = card_reference;
    card.generation = o.generation;
    card.context_revision = o.context_revision;
    card.snapshot_revision = o.snapshot_revision;
    card.status_revision = status.revision;
    card.telemetry_age_ms = o.telemetry_freshness.age_ms;
    card.session_age_ms = o.session_freshness.age_ms;

    using enum FuelCardError;
    // The session is tested first because a later condition in the same expression dereferences
    // it.
    if (!status.session || status.state.kind != live::LiveStateKind::active || !observations_belong_to(o, status) ||
        o.adapter != status.session->adapter || o.suspended || o.continuity_unknown ||
        status.quality.continuity_unknown) {
        return refused(card, evidence_mismatch);
    }
    // Written as a negated comparison so that NaN is refused as well.
    if (!status.channels || !channel_usable(status.channels->lap) || !(status.channels->lap.value >= 0.0)) {
        return refused(card, evidence_mismatch);
    }
    if (status.session->sim != live::SimulatorKind::iracing ||
        !live::is_reviewed_adapter(status.session->adapter, live::SimulatorKind::iracing)) {
        return refused(card, adapter_not_reviewed);
    }
    if (!lease_current(o.telemetry_freshness) || !lease_current(o.session_freshness)) {
        return refused(card, observations_stale);
    }
    const auto total = o.session_limits ? whole_laps(o.session_limits->max_laps) : std::nullopt;
    const auto remaining = o.session_limits ? whole_laps(o.session_limits->laps_remaining) : std::nullopt;
    // Zero laps remaining is refused, and so is a total below the remaining count, such as 10 in
    // total with 12 to go.
    if (!total || !remaining || *remaining == 0 || *total < *remaining) return refused(card, session_laps_undetermined);
    card.total_laps = *total;
    card.remaining_laps = *remaining;
    if (!std::isfinite(margin) || margin < 0.0 || margin > kMaxMarginLaps) return refused(card, margin_out_of_range);

    const live::LiveChannelValue& level_channel = status.channels->fuel_litres;
    // The observed level must equal the channel's value exactly after widening to double; there is
    // no tolerance.
    if (!o.current_fuel || !std::isfinite(*o.current_fuel) || !channel_usable(level_channel) ||
        static_cast<double>(*o.current_fuel) != level_channel.value || *o.current_fuel < 0.0f ||
        *o.current_fuel > kMaxLitres) {
        return refused(card, evidence_mismatch);
    }
    card.fuel_level = *o.current_fuel;
    // Covers every kept lap, also those outside the chosen window: none may be newer than the
    // observations.
    if (std::ranges::any_of(o.windows, [&](const auto& lap) { return lap.snapshot_revision > o.snapshot_revision; })) {
        return refused(card, evidence_mismatch);
    }
    const auto per_lap = fuel_per_lap(o, window);
    if (!per_lap) return refused(card, no_average);
    // The margin is in laps. 45 L at 3 L a lap is 15, less a margin of 1 is 14, and with 12 laps
    // to go the surplus is 2. The floor at 0 comes before the remaining laps are taken off, so the
    // surplus never falls below minus that count.
    const double surplus = std::max(card.fuel_level / per_lap->average - margin, 0.0) - card.remaining_laps;
    if (!std::isfinite(surplus)) return refused(card, no_average);

    // Both digests are set after the last test, so a refused card does not carry them.
    card.context_digest = context_digest(status);
    card.population_digest = per_lap->population;
    card.average = per_lap->average;
    card.laps_averaged = per_lap->laps;
    // The card lasts as long as the lease that runs out first.
    card.remaining_freshness_ms = std::min(remaining_ms(o.telemetry_freshness), remaining_ms(o.session_freshness));
    card.surplus = surplus;
    // A surplus of exactly 0 counts as enough.
    card.status = surplus >= 0.0 ? FuelCardStatus::enough_fuel : FuelCardStatus::short_of_fuel;
    return card;
}

// Status revision, ages and card reference are left out, so a later card on the same evidence
// still has equal keys.
bool card_keys_equal(const FuelCard& a, const FuelCard& b) {
    return a.context_digest == b.context_digest && a.population_digest == b.population_digest &&
           a.generation == b.generation && a.context_revision == b.context_revision &&
           a.snapshot_revision == b.snapshot_revision && a.window == b.window;
}

// Figures are compared exactly. The margin counts here but not in the keys, so cards that differ
// in margin alone share keys without being equal.
bool cards_equal(const FuelCard& a, const FuelCard& b) {
    return card_keys_equal(a, b) && a.status == b.status && a.average == b.average && a.margin == b.margin &&
           a.surplus == b.surplus && a.remaining_laps == b.remaining_laps && a.total_laps == b.total_laps;
}

bool lap_list_has_invalid(const kernel::FuelPitObservations& o, std::uint64_t stamp) {
    return std::ranges::any_of(o.windows, [&](const kernel::NativeFuelWindow& lap) {
        // Laps of another population or newer than the stamp are passed over, not reported.
        if (lap.population != kernel::kCompetitionFuelLapMethod || lap.snapshot_revision > stamp) return false;
        const std::optional<double>& used = lap.consumed_litres.value;
        // A missing value counts as invalid. Zero is accepted here, although fuel_per_lap refuses
        // it for an average.
        return !used || !std::isfinite(*used) || *used < 0.0 || *used > kMaxLitres;
    });
}

}  // namespace zv::readout
