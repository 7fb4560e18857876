// libFuzzer target for the readers of Le Mans Ultimate's shared memory: an
// input becomes a data section (see lmu_fuzz_input.hpp), is copied as under
// the game's lock, and the snapshot goes through the guard, the coherent reads
// and every fixed-width text of the scoring block and rows, then through the
// scoring, roster and frame decoders. Whatever the game writes, they must
// answer without touching a byte outside the section, and what they accept
// must keep their promises.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "live/lmu/coherent.hpp"
#include "live/lmu/decode.hpp"
#include "live/lmu/roster.hpp"
#include "lmu_fuzz_input.hpp"

namespace {

using namespace zv::live::lmu;
using zv::fuzz::require;

void check_text(Bytes bytes, std::size_t offset, std::size_t width) {
    const auto text = read_fixed_text(bytes, offset, width);
    require(text.has_value());
    if (!*text) return;
    const std::string& value = **text;
    require(!value.empty() && zv::core::is_valid_utf8(value));
    std::size_t characters = 0;
    for (std::size_t i = 0; i < value.size(); ++characters) {
        const auto lead = static_cast<unsigned char>(value[i]);
        require(lead >= 0x20 && lead != 0x7F);
        require(!(lead == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0));
        i += static_cast<std::size_t>(zv::core::utf8_sequence_at(value, i));
    }
    require(characters <= 96);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::byte> view = zv::fuzz::lmu_section_from({data, size});
    std::vector<std::byte> snapshot(kLmuLayoutSize);
    zv::core::FakeClock clock;
    const auto read = [&view](std::size_t offset, std::span<std::byte> out) {
        if (!out.empty()) std::memcpy(out.data(), view.data() + offset, out.size());
        return true;
    };
    const zv::live::lmu::LiveSection section{view.size(), read};
    const auto copied = copy_lmu_snapshot(section, std::span<std::byte, kLmuLayoutSize>(snapshot.data(), kLmuLayoutSize),
                                          clock.monotonic_now() + std::chrono::seconds(1), clock);
    if (!copied) {
        require(copied.error().kind == zv::live::LiveReadErrorKind::malformed_layout);
        return 0;
    }
    require(std::memcmp(snapshot.data(), view.data(), kGenericSize) == 0);

    const auto guard = read_lmu_guard(snapshot);
    if (!guard) return 0;
    require(guard->scoring_rows <= kMaxVehicles && guard->has_player <= 1);

    const auto player = read_lmu_player_row(snapshot);
    require(player.has_value() && player->has_value() == (guard->has_player == 1));
    if (*player) require((*player)->row.size() == kTelemetryRowSize);

    const auto scoring = read_lmu_scoring(snapshot);
    require(scoring.has_value() && scoring->rows.size() == guard->scoring_rows * kScoringRowSize);

    check_text(snapshot, kTrackNameOffset, kTrackNameWidth);
    for (std::size_t row = 0; row < guard->scoring_rows; ++row) {
        const std::size_t at = scoring_row_offset(row);
        check_text(snapshot, at + 4, 32);
        check_text(snapshot, at + 36, 64);
        check_text(snapshot, at + 200, 32);
        check_text(snapshot, at + 544, 32);
    }

    const auto meta = decode_lmu_scoring(scoring->info, scoring->rows);
    const auto roster = build_lmu_roster(scoring->info, scoring->rows);
    if (meta && roster) {
        require(roster->entries.size() <= meta->entries.size());
        for (const LmuRosterEntry& entry : roster->entries) require(entry.vehicle_id < kPerCarSlots);
    }
    // Twice: the second decode of the same bytes reuses what the first built.
    LmuDecoder decoder;
    const auto first = decoder.decode(snapshot, 1);
    const auto second = decoder.decode(snapshot, 2);
    require(first.has_value() == second.has_value());
    if (first && first->status == LmuDecodeStatus::frame) {
        require(meta.has_value() && first->frame && first->detail);
        require(first->frame->roster && first->frame->roster->entries.size() <= guard->scoring_rows);
        require(second->status == LmuDecodeStatus::no_change);
    }
    return 0;
}
