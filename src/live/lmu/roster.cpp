/*
 * Decodes the scoring blocks of the game's shared memory in two ways: a per-vehicle scoring view
 * with checked channels, and a roster with names, class keys and colours, and positions within the
 * class. Both entry points first hold the row count of the information block against the length of
 * the row block, and a bad block yields an error, not a partial result. The roster is built from
 * plain rows in a second pass, because a class position depends on all the other rows.
 * frame_roster then turns the finished roster into the form a frame carries, ordered by car index.
 */
#include "live/lmu/roster.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/try.hpp"
#include "live/channel_checks.hpp"

namespace zv::live::lmu {

namespace {

constexpr std::size_t kRowCountAt = 104;  // in the scoring information block

LiveReadError bad_count() { return LiveReadError::malformed("count_out_of_range", "scoring_vehicles"); }

// The row count of the information block, checked against the rows' length.
std::expected<std::size_t, LiveReadError> checked_row_count(Bytes info, Bytes rows) {
    if (info.size() != kScoringInfoSize) return std::unexpected(LiveReadError::malformed("wrong_row_size", "scoring_info"));
    const auto count = lmu_value_at<std::int32_t>(info, kRowCountAt);
    // The sign is tested before the cast, which would turn a negative count into a huge one. The
    // length must match exactly: a count of 2 needs two full rows, with neither a partial nor a
    // spare one behind them.
    if (count < 0 || static_cast<std::size_t>(count) > kMaxVehicles ||
        rows.size() != static_cast<std::size_t>(count) * kScoringRowSize) {
        return std::unexpected(bad_count());
    }
    return static_cast<std::size_t>(count);
}

ChannelCheck place_check(std::uint8_t place) {
    if (place == 0) return ChannelCheck::invalid(ChannelIssue::sentinel, 0);
    if (place > kMaxVehicles) return ChannelCheck::invalid(ChannelIssue::out_of_range, place);
    return ChannelCheck::valid_u32(place);
}

std::expected<std::optional<std::string>, LiveReadError> text(Bytes bytes, std::size_t offset, std::size_t width) {
    return read_fixed_text(bytes, offset, width);
}

bool same_class(const std::optional<std::uint32_t>& a, const std::optional<std::uint32_t>& b) {
    // Two absent classes count as the same class, so vehicles without a class are ranked among
    // themselves.
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

ChannelCheck check_lmu_count(std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    // -1 is told apart from the other negative values: it is reported as a sentinel, while -2 is
    // out of range. The raw bits go along in both cases.
    if (value == -1) return ChannelCheck::invalid(ChannelIssue::sentinel, bits);
    if (value < 0) return ChannelCheck::invalid(ChannelIssue::out_of_range, bits);
    return ChannelCheck::valid_i32(value);
}

ChannelCheck check_lmu_finite_or_negative(double value) {
    const auto narrow = static_cast<float>(value);
    // This test must come before the sign test: NaN < 0.0 is false, so a NaN would otherwise pass
    // as valid.
    if (!std::isfinite(value)) return ChannelCheck::invalid_f32(ChannelIssue::non_finite, narrow);
    if (value < 0.0) return ChannelCheck::invalid_f32(ChannelIssue::out_of_range, narrow);
    return ChannelCheck::valid_f32(narrow);
}

// Points into `entries`, so the result holds only while that vector is unchanged. Null when no row
// carries the player flag.
const LmuScoringEntry* LmuScoringMeta::player() const {
    for (const LmuScoringEntry& entry : entries) {
        if (entry.player == 1) return &entry;
    }
    return nullptr;
}

std::expected<LmuScoringMeta, LiveReadError> decode_lmu_scoring(Bytes info, Bytes rows) {
    const auto count = ZV_TRY(checked_row_count(info, rows));

    LmuScoringMeta meta;
    meta.entries.reserve(count);
    std::size_t players = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes row = rows.subspan(i * kScoringRowSize, kScoringRowSize);
        LmuScoringEntry entry;
        entry.vehicle_id = lmu_value_at<std::int32_t>(row, 0);
        if (entry.vehicle_id < 0) return std::unexpected(LiveReadError::malformed("ambiguous_vehicle_id", "scoring_vehicles"));
        // A repeated id rejects the whole block. The scan over earlier rows is quadratic, but
        // checked_row_count has limited the rows to kMaxVehicles.
        for (const LmuScoringEntry& earlier : meta.entries) {
            if (earlier.vehicle_id == entry.vehicle_id) {
                return std::unexpected(LiveReadError::malformed("ambiguous_vehicle_id", "scoring_vehicles"));
            }
        }
        entry.player = lmu_value_at<std::uint8_t>(row, 196);
        entry.in_pits = lmu_value_at<std::uint8_t>(row, 198);
        if (entry.player > 1 || entry.in_pits > 1) return std::unexpected(LiveReadError::malformed("invalid_bool", "flag"));
        // The flag is known to be 0 or 1 by now, so the sum is the number of player rows.
        players += entry.player;

        // The 16-bit value is widened with its sign, so a stored -1 still reaches the check as -1
        // and becomes a sentinel.
        entry.laps = check_lmu_count(lmu_value_at<std::int16_t>(row, 100));
        const double distance = lmu_value_at<double>(row, 104);
        // Only finiteness is required here; a negative distance stays valid, unlike the clock and
        // lap length below.
        entry.lap_distance_m = std::isfinite(distance)
                                   ? ChannelCheck::valid_f32(static_cast<float>(distance))
                                   : ChannelCheck::invalid_f32(ChannelIssue::non_finite, static_cast<float>(distance));
        entry.last_lap_time = check_channel_hour_span(ChannelRead::read, static_cast<float>(lmu_value_at<double>(row, 168)));
        entry.place = place_check(lmu_value_at<std::uint8_t>(row, 199));
        auto vehicle_class = ZV_TRY(text(row, 200, 32));
        // A blank class leaves the pointer null rather than pointing to an empty string.
        if (vehicle_class) entry.vehicle_class = std::make_shared<const std::string>(std::move(*vehicle_class));
        meta.entries.push_back(std::move(entry));
    }
    // No player row at all is accepted, and player() then returns null. Two or more leave the
    // player undecided, so the block is refused.
    if (players > 1) return std::unexpected(LiveReadError::malformed("ambiguous_player", "scoring_vehicles"));

    auto track = ZV_TRY(text(info, 0, 64));
    meta.track_name = std::move(track);
    meta.session_code = lmu_value_at<std::int32_t>(info, 64);
    // The clock follows the four-byte session code directly, at 64 + 4 = 68, without padding. The
    // value as read is kept beside its checked form.
    meta.scoring_clock_s = lmu_value_at<double>(info, 68);
    meta.scoring_clock = check_lmu_finite_or_negative(meta.scoring_clock_s);
    meta.lap_length = lmu_value_at<double>(info, 88);
    meta.lap_length_m = check_lmu_finite_or_negative(meta.lap_length);
    return meta;
}

std::expected<std::vector<LmuRosterRow>, LiveReadError> read_roster_rows(Bytes rows) {
    std::vector<LmuRosterRow> out;
    out.reserve(rows.size() / kScoringRowSize);
    // Reads whole rows and ignores a shorter remainder. Ids and places are passed on unchecked;
    // build_lmu_roster, which has already verified the length, sorts them out.
    for (std::size_t at = 0; at + kScoringRowSize <= rows.size(); at += kScoringRowSize) {
        const Bytes row = rows.subspan(at, kScoringRowSize);
        LmuRosterRow entry;
        auto driver = ZV_TRY(text(row, 4, 32));
        auto vehicle = ZV_TRY(text(row, 36, 64));
        auto vehicle_class = ZV_TRY(text(row, 200, 32));
        auto further = ZV_TRY(text(row, 544, 32));
        entry.driver_name = std::move(driver);
        if (vehicle) entry.car_number = car_number_of(*vehicle);
        entry.vehicle_class = std::move(vehicle_class);
        entry.further_name = std::move(further);
        entry.best_lap_time = lmu_value_at<double>(row, 144);
        entry.vehicle_id = lmu_value_at<std::int32_t>(row, 0);
        entry.place = lmu_value_at<std::uint8_t>(row, 199);
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<LmuRoster, LiveReadError> build_lmu_roster(Bytes info, Bytes rows) {
    ZV_TRY(checked_row_count(info, rows));
    auto read = ZV_TRY(read_roster_rows(rows));
    const std::vector<LmuRosterRow>& roster_rows = read;

    // Keys are worked out once for all rows, including those the next loop skips, because the
    // ranking compares against every row.
    std::vector<std::optional<std::uint32_t>> keys;
    keys.reserve(roster_rows.size());
    for (const LmuRosterRow& row : roster_rows) {
        keys.push_back(row.vehicle_class ? std::optional(class_key(*row.vehicle_class)) : std::nullopt);
    }

    LmuRoster roster;
    for (std::size_t i = 0; i < roster_rows.size(); ++i) {
        const LmuRosterRow& row = roster_rows[i];
        // The id serves as an index into `per_car`, so a row outside its range gets no entry. Its
        // place still counts: if it leads a class, the next car of that class remains second.
        if (row.vehicle_id < 0 || static_cast<std::size_t>(row.vehicle_id) >= kPerCarSlots) continue;
        LmuRosterEntry entry;
        entry.driver_name = row.driver_name;
        entry.car_number = row.car_number;
        entry.class_name = row.vehicle_class;
        entry.further_name = row.further_name;
        entry.class_key = keys[i];
        if (row.vehicle_class) entry.class_colour = class_colour(*row.vehicle_class);
        entry.vehicle_id = static_cast<std::uint32_t>(row.vehicle_id);
        roster.entries.push_back(std::move(entry));

        LmuPerCarSlot& slot = roster.per_car[static_cast<std::size_t>(row.vehicle_id)];
        slot.present = true;
        if (row.place == 0) {
            slot.class_position = ChannelCheck::invalid(ChannelIssue::sentinel, 0);
        } else {
            // The class position is one more than the number of cars in the same class with a
            // better place. With overall places 2, 5 and 9 in a class, the car at 9 has two ahead
            // and is third. Rows with place 0 are not counted, and the strict comparison keeps a
            // car from counting itself.
            std::uint64_t ahead = 0;
            for (std::size_t j = 0; j < roster_rows.size(); ++j) {
                const std::uint8_t q = roster_rows[j].place;
                if (q > 0 && q < row.place && same_class(keys[j], keys[i])) ++ahead;
            }
            slot.class_position = ChannelCheck::derived_u32(static_cast<std::uint32_t>(
                std::min<std::uint64_t>(ahead + 1, std::numeric_limits<std::uint32_t>::max())));
        }
        slot.best_lap_time = check_channel_day_span(ChannelRead::read, static_cast<float>(row.best_lap_time));
    }
    return roster;
}

std::optional<std::string> car_number_of(std::string_view vehicle_name) {
    const std::size_t hash = vehicle_name.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    // Only the first '#' is looked at, and the digits must follow it directly. "Team #007" gives
    // "007", with its zeros kept because the result is text. Five digits give nothing rather than
    // the first four.
    std::size_t end = hash + 1;
    while (end < vehicle_name.size() && vehicle_name[end] >= '0' && vehicle_name[end] <= '9') ++end;
    const std::size_t digits = end - hash - 1;
    if (digits < 1 || digits > 4) return std::nullopt;
    return std::string(vehicle_name.substr(hash + 1, digits));
}

std::uint32_t class_key(std::string_view vehicle_class) {
    // 32-bit FNV-1a over the name without blanks and with ASCII letters in lower case, so "LM GT3"
    // and "lmgt3" share a key. The multiplication is meant to wrap.
    std::uint32_t hash = 2166136261U;
    for (const char c : vehicle_class) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 9 || byte == 10 || byte == 12 || byte == 13 || byte == 32) continue;
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
        hash = (hash ^ byte) * 16777619U;
    }
    // Zero is moved to 1, so a key is never 0.
    return hash == 0 ? 1 : hash;
}

std::uint32_t class_colour(std::string_view vehicle_class) {
    // Stricter than class_key: everything but ASCII letters and digits is dropped, so "LMP2-ELMS"
    // also matches "lmp2elms".
    std::string normal;
    for (const char c : vehicle_class) {
        if (c >= 'A' && c <= 'Z') normal.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normal.push_back(c);
    }
    if (normal == "gt3" || normal == "lmgt3") return 0x2EB86C;
    if (normal == "lmp2" || normal == "lmp2elms") return 0x3A86E8;
    if (normal == "lmp3") return 0x9B6BE0;
    if (normal == "hyper" || normal == "hypercar") return 0xE04048;
    static constexpr std::array<std::uint32_t, 8> kPalette = {0xF0A030, 0x30C0C8, 0xE070B0, 0xB0C830,
                                                              0xE8D038, 0x7090A8, 0xD08858, 0x58B090};
    // The low three bits of the key pick one of eight colours, so a class keeps its colour
    // wherever it appears in the rows. The mask depends on the palette having eight entries.
    return kPalette[class_key(vehicle_class) & 7];
}

CarRoster frame_roster(const LmuRoster& roster) {
    CarRoster out;
    out.entries.reserve(roster.entries.size());
    for (const LmuRosterEntry& entry : roster.entries) {
        RosterEntry row;
        row.car_index = static_cast<std::uint16_t>(entry.vehicle_id);
        row.car_number = entry.car_number;
        row.driver_name = entry.driver_name;
        row.class_name = entry.class_name;
        row.car_name = entry.further_name;
        row.class_key = entry.class_key;
        row.class_colour = entry.class_colour;
        // The index is in range because build_lmu_roster admits no entry whose id is outside
        // `per_car`.
        row.class_position = roster.per_car[entry.vehicle_id].class_position;
        out.entries.push_back(std::move(row));
    }
    // Entries arrive in scoring row order; sorting makes the result independent of it.
    std::ranges::sort(out.entries, {}, &RosterEntry::car_index);
    return out;
}

}  // namespace zv::live::lmu
