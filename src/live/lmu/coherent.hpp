#pragma once

// The game's shared data section as the decoders see it: the ranges they need,
// copied under the game's lock into a private snapshot, and checked readers
// over that snapshot (the guard header, the player's telemetry row, the scoring
// block, byte ranges, fixed-width texts). Every reader takes plain bytes and a
// length and checks offsets before it touches them; nothing here logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "live/lmu/shared_layout.hpp"
#include "live/read_error.hpp"

namespace zv::live::lmu {

using Bytes = std::span<const std::byte>;
using OwnedBytes = std::vector<std::byte>;

// The game's live section as the copy reads it: its length when opened, and
// a read of a range inside that length, false when the section has shrunk
// below the range since.
struct LiveSection {
    std::size_t length = 0;
    std::function<bool(std::size_t offset, std::span<std::byte> out)> read;
};

// Copies, from the live section into `out` (zero-filled first), only the
// generic block, the scoring block, the scoring rows in use, the telemetry
// header and the player's telemetry row; counts are read from the copied
// bytes, never again from the section. A range the section no longer holds
// fails as ("view_too_small", "lmu_object"). A copy that ends at or after
// `deadline` fails as incoherent (detail 1) and must be thrown away.
std::expected<void, LiveReadError> copy_lmu_snapshot(const LiveSection& view,
                                                     std::span<std::byte, kLmuLayoutSize> out,
                                                     core::MonotonicTime deadline, const core::Clock& clock);

// What a copy may have written into its buffer; the rest of it is zeros.
struct LmuCopyMarks {
    bool fixed = false;          // the generic block, the scoring block, the telemetry header
    std::size_t row_bytes = 0;   // the scoring rows, from their offset
    std::optional<std::size_t> player_row;  // the offset of the telemetry row
};

// The same copy into a buffer that held zeros but for what `marks` say an
// earlier copy wrote: only that is zeroed first (a few kilobytes instead of
// the whole 324,820 bytes, under the game's lock), so the bytes are the ones
// a zero-filled buffer would give. `marks` then say what this copy wrote,
// whether it succeeded or not. A buffer of zeros goes with empty marks.
std::expected<void, LiveReadError> copy_lmu_snapshot(const LiveSection& view,
                                                     std::span<std::byte, kLmuLayoutSize> out, LmuCopyMarks& marks,
                                                     core::MonotonicTime deadline, const core::Clock& clock);

// Equal bytes, by memcmp: g++ compares std::byte vectors with == a byte at a time.
bool same_bytes(const OwnedBytes& a, const OwnedBytes& b);

// `count` bytes from `offset`; ("out_of_bounds", "lmu_copy") when they do not
// lie within `bytes`.
std::expected<OwnedBytes, LiveReadError> copy_snapshot_range(Bytes bytes, std::size_t offset, std::size_t count);

// The header values two reads of a section are compared by.
struct LmuGuard {
    std::array<std::int32_t, kEventSlotCount> events{};
    std::uint64_t scoring_rows = 0;
    std::array<std::byte, 8> scoring_clock{};  // raw, so NaN payloads compare too
    std::int32_t build = 0;
    std::int32_t session_code = 0;
    std::uint8_t active_vehicles = 0;
    std::uint8_t player_index = 0;
    std::uint8_t has_player = 0;

    friend bool operator==(const LmuGuard&, const LmuGuard&) = default;
};

std::expected<LmuGuard, LiveReadError> read_lmu_guard(Bytes bytes);

struct LmuPlayerRow {
    LmuGuard guard;
    OwnedBytes row;            // kTelemetryRowSize bytes
    float small_value = 0.0F;  // the generic block's f32 at kSmallValueOffset
};

// None when the game has no player car.
std::expected<std::optional<LmuPlayerRow>, LiveReadError> read_lmu_player_row(Bytes bytes);

struct LmuScoring {
    LmuGuard guard;
    OwnedBytes info;  // kScoringInfoSize bytes
    OwnedBytes rows;  // guard.scoring_rows × kScoringRowSize bytes
};

std::expected<LmuScoring, LiveReadError> read_lmu_scoring(Bytes bytes);

// A text in a field of `width` bytes: up to the first zero byte, as UTF-8 when
// it is valid UTF-8, else by its byte-order mark or as windows-1252; control
// characters dropped, at most 96 characters kept. None when nothing but white
// space remains; ("truncated", "label") when the field does not fit.
std::expected<std::optional<std::string>, LiveReadError> read_fixed_text(Bytes bytes, std::size_t offset,
                                                                          std::size_t width);

// The little-endian u32 at `offset`, at any alignment; none when it does not fit.
std::optional<std::uint32_t> read_u32_at(Bytes bytes, std::size_t offset);

}  // namespace zv::live::lmu
