/*
 * Supplies the starting call-out profiles, the two readers that need rules of their own, and the
 * check of the card's numbers. Gap alerts are read through their record shape and then bounded at
 * once, so out-of-range limits fail the read. Suppressed call-outs travel between JSON IDs and a
 * 64-bit set, going through the catalogue in both directions.
 */
#include "readout/scene/engineer_card_settings.hpp"

#include <array>

#include "core/try.hpp"
#include "readout/scene/callout_kind.hpp"

namespace zv::readout {

// The inner braces fill CalloutToggles by position: flags, fuel, pace, gaps, coaching, lap times.
// Reordering that struct would silently change all three profiles. Practice leaves out only the
// gaps.
CalloutProfile practice_callout_profile() { return {CalloutVerbosity::Normal, {true, true, true, false, true, true}}; }
CalloutProfile qualify_callout_profile() { return {CalloutVerbosity::Quiet, {true, false, false, false, false, true}}; }
// Race turns the gaps on and coaching off.
CalloutProfile race_callout_profile() { return {CalloutVerbosity::Normal, {true, true, true, true, false, true}}; }

std::expected<void, core::JsonError> read_value(const core::Json& value, GapAlertSettings& out) {
    const auto* members = value.get_ptr<const core::Json::object_t*>();
    if (members == nullptr) {
        return std::unexpected(core::invalid_type(value, codec::RecordShape<GapAlertSettings>::object_only));
    }
    GapAlertSettings read;
    if (auto s = codec::read_record_object(*members, read); !s) return s;
    // The three limits are judged together, once all are known.
    if (read.threshold_ms < 500 || read.threshold_ms > 3000 || read.cooldown_seconds < 1 ||
        read.cooldown_seconds > 360 || read.min_change_ms > 10000) {
        return std::unexpected(codec::plain_error(core::JsonErrorKind::InvalidValue, "gap alert value out of bounds"));
    }
    // Reached only when every limit holds, so a refused object leaves the caller's settings
    // unchanged.
    out = read;
    return {};
}

std::expected<void, core::JsonError> read_value(const core::Json& value, DisabledCallouts& out) {
    const auto* members = value.get_ptr<const core::Json::object_t*>();
    if (members == nullptr) {
        return std::unexpected(
            core::invalid_type(value, "an object of known callout IDs and boolean suppression flags"));
    }
    // Two sets are kept because an ID given as false must still count as seen, though it
    // suppresses nothing.
    std::uint64_t seen = 0;
    std::uint64_t bits = 0;
    for (const auto& [key, member] : *members) {
        const auto kind = codec::index_of(callout_ids, key);
        if (!kind) return std::unexpected(core::unknown_variant(key, callout_ids));
        const bool on = ZV_TRY(core::read_bool(member));
        // The ID's index is in enum order but the bit is its catalogue position: "START_READY" has
        // index 2 and sets bit 0, "SPOTTER" has index 0 and sets bit 27.
        const auto position = callout_catalogue_position(*kind);
        if (!position) return std::unexpected(codec::plain_error(core::JsonErrorKind::UnknownVariant, "unknown callout ID"));
        // The one must be 64 bits wide, since positions reach 63.
        const std::uint64_t bit = std::uint64_t{1} << *position;
        if ((seen & bit) != 0) {
            return std::unexpected(codec::plain_error(core::JsonErrorKind::DuplicateField, "duplicate callout ID"));
        }
        seen |= bit;
        if (on) bits |= bit;
    }
    out.bits = bits;
    return {};
}

void write_value(std::string& out, const DisabledCallouts& set) {
    out += '{';
    bool first = true;
    // Only set bits are written, in catalogue order, so {"SPOTTER":false} is read as an empty set
    // and comes back as {}.
    for (std::size_t position = 0; position < callout_catalogue.size(); ++position) {
        if (!set.contains_catalogue_position(position)) continue;
        core::append_json_key(out, first, callout_ids[callout_catalogue[position]]);
        out += "true";
    }
    out += '}';
}

std::uint8_t check_engineer_card(const EngineerCardSettings& s) {
    const auto& g = s.gap_alerts;
    const bool display_ok = s.display_s == 5 || s.display_s == 8 || s.display_s == 12;
    // These limits repeat those of the gap alert reader, so a change must be made in both places.
    // The check also covers settings that did not come from JSON.
    const bool gaps_ok = g.threshold_ms >= 500 && g.threshold_ms <= 3000 && g.cooldown_seconds >= 1 &&
                         g.cooldown_seconds <= 360 && g.min_change_ms <= 10000;
    return display_ok && gaps_ok && s.pit_speeding_tone_volume <= 100 ? 2 : 0;
}

}  // namespace zv::readout
