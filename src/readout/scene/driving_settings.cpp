/*
 * Reads, writes and checks the driving aid settings that need more than a field table. A zone
 * selection is read as an object tagged by its mode, and is written back the same way. The checks
 * run separately on settings already in memory: reading does not call them, so a selection that
 * parses can still be refused by the braking cue check.
 */
#include "readout/scene/driving_settings.hpp"

#include <array>
#include <bitset>
#include <cmath>

#include "core/try.hpp"

namespace zv::readout {

namespace {

// Indexed by ZoneSelection::Mode: the reader casts the matched index to the enum and the writer
// looks the name up by it, so the order must follow the enumerators.
constexpr std::array<std::string_view, 3> zone_modes = {"all", "worstThree", "manual"};
constexpr std::array<std::string_view, 1> zones_key = {"zones"};

}  // namespace

std::expected<void, core::JsonError> read_value(const core::Json& value, ZoneSelection& out) {
    const codec::TaggedMembers tagged = ZV_TRY(codec::split_tagged(value, "mode", "ZoneSelection", zone_modes, true));
    ZoneSelection read{static_cast<ZoneSelection::Mode>(tagged.variant), {}};
    if (read.mode == ZoneSelection::Mode::Manual) {
        if (auto s = codec::read_single_member(tagged, zones_key, "ZoneSelection::Manual", read.zones); !s) return s;
    } else if (auto s = codec::expect_no_further_values(tagged); !s) {
        // The object form of the other two ignores what else it holds.
        return s;
    }
    // Assigned only once everything has been read, so a failed read leaves the caller's selection
    // as it was.
    out = std::move(read);
    return {};
}

// Manual zones 3 and 7 become {"mode":"manual","zones":[3,7]}. For the other modes a leftover list
// is dropped.
void write_value(std::string& out, const ZoneSelection& zones) {
    out += "{\"mode\":";
    core::append_json_string(out, zone_modes[static_cast<std::size_t>(zones.mode)]);
    if (zones.mode == ZoneSelection::Mode::Manual) {
        out += ",\"zones\":[";
        for (std::size_t i = 0; i < zones.zones.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(zones.zones[i]);
        }
        out += ']';
    }
    out += '}';
}

std::uint8_t check_delta_bar(const DeltaBarSettings& s) {
    const bool ok = codec::one_of(s.scale_s, {0.5, 1.0, 2.0}) && codec::one_of<std::uint8_t>(s.decimals, {2, 3}) &&
                    codec::one_of<std::uint8_t>(s.freeze_s, {2, 4, 6});
    return ok ? 2 : 0;
}

std::uint8_t check_track_map(const TrackMapSettings& s) {
    // Written so that a NaN fails both.
    const bool ok = std::fabs(s.rotation_deg) <= 180.0 && s.zoom >= 1.0 && s.zoom <= 4.0;
    return ok ? 2 : 0;
}

// The plain numbers are judged first, so a bad lookahead gives 0 even when the manual list is
// wrong too. The list is ignored outside Manual.
std::uint8_t check_braking_cue(const BrakingCueSettings& s) {
    if (!codec::one_of<std::uint16_t>(s.lookahead_m, {100, 150, 250}) || !codec::one_of<std::uint8_t>(s.onset_band_m, {3, 5, 10})) {
        return 0;
    }
    if (s.zones.mode != ZoneSelection::Mode::Manual) return 2;
    const auto& zones = s.zones.zones;
    if (zones.empty() || zones.size() > 32) return 1;
    // 49 bits let zone 48 be its own index. The range test must come before seen.test, which
    // throws beyond the last bit. For 3, 7, 3 the third entry finds bit 3 set and gives 1.
    std::bitset<49> seen;
    for (const auto n : zones) {
        if (n < 1 || n > 48 || seen.test(n)) return 1;
        seen.set(n);
    }
    return 2;
}

std::uint8_t check_reference_line(const ReferenceLineSettings& s) {
    const bool ok = codec::one_of<std::uint8_t>(s.card_opacity, {0, 25, 50, 62, 80, 100}) &&
                    codec::one_of<std::uint8_t>(s.line_opacity, {40, 60, 80, 100}) &&
                    codec::one_of<std::uint8_t>(s.track_opacity, {0, 25, 50, 75, 100}) &&
                    codec::one_of<std::uint8_t>(s.tilt, {0, 20, 35, 50});
    return ok ? 2 : 0;
}

}  // namespace zv::readout
