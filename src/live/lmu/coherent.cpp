/*
 * Copies the needed parts of a shared-memory section into a local buffer and reads checked values
 * out of such bytes. copy_lmu_snapshot keeps every part at its original offset, so the readers use
 * the same layout constants on the copy. read_lmu_guard validates the header fields, and the
 * player-row and scoring readers call it before and after copying their data twice, accepting the
 * data only when everything agrees. Broken bounds or fields end a read at once, while mere
 * disagreement is tried again.
 */
#include "live/lmu/coherent.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/session_text.hpp"
#include "core/try.hpp"
#include "core/utf8.hpp"

namespace zv::live::lmu {

namespace {

static_assert(std::endian::native == std::endian::little, "the section is little-endian and read as stored");

constexpr int kCoherentAttempts = 3;
// Counts characters that are kept, not bytes.
constexpr std::size_t kFixedTextCharacters = 96;

// Caller has checked that the value lies within `bytes`.
template <typename T>
T load(Bytes bytes, std::size_t offset) {
    T value;
    // Copied bytewise because an offset in the section need not be aligned for T.
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Subtracts where offset + count could wrap around. With length 100 and offset 96, a count of 4
// fits and 8 does not; an offset past the end fails before the subtraction.
bool fits(std::size_t length, std::size_t offset, std::size_t count) {
    return offset <= length && count <= length - offset;
}

LiveReadError malformed(std::string_view reason, std::string_view context) {
    return LiveReadError::malformed(reason, context);
}

// Copies view[offset, offset + count) to the same place of `out`:
// ("copy_bounds", context) when the section was opened too short for it.
std::expected<void, LiveReadError> copy_same_place(const LiveSection& view, std::span<std::byte> out,
                                                   std::size_t offset, std::size_t count, std::string_view context) {
    if (!fits(view.length, offset, count)) return std::unexpected(malformed("copy_bounds", context));
    // The second way to fail: the length allowed the range but the read itself did not succeed. A
    // count of 0, as with an empty scoring table, skips the read.
    if (count > 0 && !view.read(offset, out.subspan(offset, count))) {
        return std::unexpected(malformed("view_too_small", "lmu_object"));
    }
    return {};
}

}  // namespace

// Nothing is known about what the buffer holds, so it is wiped whole and a fresh set of marks is
// used for this one copy.
std::expected<void, LiveReadError> copy_lmu_snapshot(const LiveSection& view,
                                                     std::span<std::byte, kLmuLayoutSize> out,
                                                     core::MonotonicTime deadline, const core::Clock& clock) {
    std::memset(out.data(), 0, out.size());
    LmuCopyMarks marks;
    return copy_lmu_snapshot(view, out, marks, deadline, clock);
}

// marks describes what the last copy wrote into this same buffer, so only those parts are zeroed
// again and not the whole layout. Buffer and marks must stay together, and bytes outside the
// marked parts must already be zero. Otherwise leftovers of an earlier copy would show through.
std::expected<void, LiveReadError> copy_lmu_snapshot(const LiveSection& view,
                                                     std::span<std::byte, kLmuLayoutSize> out, LmuCopyMarks& marks,
                                                     core::MonotonicTime deadline, const core::Clock& clock) {
    if (marks.fixed) {
        std::memset(out.data(), 0, kGenericSize);
        std::memset(out.data() + kScoringInfoOffset, 0, kScoringInfoSize);
        std::memset(out.data() + kActiveVehiclesOffset, 0, kTelemetryHeaderSize);
    }
    std::memset(out.data() + kScoringRowsOffset, 0, marks.row_bytes);
    if (marks.player_row) std::memset(out.data() + *marks.player_row, 0, kTelemetryRowSize);
    // Marked before each write, so that a copy that fails halfway is zeroed whole next time.
    marks = LmuCopyMarks{.fixed = true, .row_bytes = 0, .player_row = std::nullopt};
    // Counts and indices are read from the copy, not from the live section, so the value that
    // passes a check is the same one that is used afterwards.
    const Bytes copied(out.data(), out.size());

    if (auto generic = copy_same_place(view, out, 0, kGenericSize, "generic"); !generic) return generic;
    if (auto scoring = copy_same_place(view, out, kScoringInfoOffset, kScoringInfoSize, "scoring"); !scoring) {
        return scoring;
    }
    if (auto header = copy_same_place(view, out, kActiveVehiclesOffset, kTelemetryHeaderSize, "telemetry");
        !header) {
        return header;
    }

    // A negative count is as far out of range as one above the table.
    const auto rows = load<std::int32_t>(copied, kScoringRowCountOffset);
    if (rows < 0 || static_cast<std::size_t>(rows) > kMaxVehicles) {
        return std::unexpected(malformed("count_out_of_range", "scoring_vehicles"));
    }
    // The row count has been checked against the table size, so only rows in use are copied.
    const std::size_t rows_size = kScoringRowSize * static_cast<std::size_t>(rows);
    // Set before the copy, so that rows written by a copy that then fails are still wiped next
    // time.
    marks.row_bytes = rows_size;
    if (auto scoring_rows = copy_same_place(view, out, kScoringRowsOffset, rows_size, "scoring"); !scoring_rows) {
        return scoring_rows;
    }

    const auto has_player = load<std::uint8_t>(copied, kHasPlayerOffset);
    if (has_player > 1) return std::unexpected(malformed("invalid_bool", "has_player"));
    if (has_player == 1) {
        const auto active = load<std::uint8_t>(copied, kActiveVehiclesOffset);
        const auto index = load<std::uint8_t>(copied, kPlayerIndexOffset);
        if (active == 0 || active > kMaxVehicles) {
            return std::unexpected(malformed("count_out_of_range", "active_vehicles"));
        }
        // The index counts from 0: with 20 active vehicles, 19 is the last one accepted. Only this
        // one telemetry row is copied; the others stay zero.
        if (index >= active) return std::unexpected(malformed("count_out_of_range", "player_index"));
        marks.player_row = telemetry_row_offset(index);
        if (auto row = copy_same_place(view, out, telemetry_row_offset(index), kTelemetryRowSize, "player_row");
            !row) {
            return row;
        }
    }

    // Checked once, after all the copying. A copy that ends at or after the deadline is rejected
    // although the buffer is filled, since its parts may have been read too far apart in time. The
    // marks still cover those bytes.
    if (clock.monotonic_now() >= deadline) {
        return std::unexpected(LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentDeadline));
    }
    return {};
}

bool same_bytes(const OwnedBytes& a, const OwnedBytes& b) {
    // The sizes must match before memcmp may use one length for both. Empty buffers are settled
    // without it, because their data pointer can be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::expected<OwnedBytes, LiveReadError> copy_snapshot_range(Bytes bytes, std::size_t offset, std::size_t count) {
    if (!fits(bytes.size(), offset, count)) return std::unexpected(malformed("out_of_bounds", "lmu_copy"));
    const Bytes range = bytes.subspan(offset, count);
    return OwnedBytes(range.begin(), range.end());
}

// Reads and checks the fields that tell whether the section changed during a read. The two size
// checks report different errors: too short even for the build number, or shorter than the full
// layout.
std::expected<LmuGuard, LiveReadError> read_lmu_guard(Bytes bytes) {
    if (bytes.size() < kBuildOffset + 4) return std::unexpected(malformed("out_of_bounds", "lmu_guard"));
    if (bytes.size() < kLmuLayoutSize) return std::unexpected(malformed("view_too_small", "lmu_object"));

    LmuGuard guard;
    guard.build = load<std::int32_t>(bytes, kBuildOffset);
    if (guard.build < 0) return std::unexpected(malformed("invalid_build", "game_version"));
    // Decided before the other fields are looked at, so an unsupported build is reported with its
    // number and not as a malformed field.
    if (!is_authenticated_build(guard.build)) {
        return std::unexpected(LiveReadError::of(LiveReadErrorKind::unsupported_build, guard.build));
    }

    auto header = ZV_TRY(copy_snapshot_range(bytes, kActiveVehiclesOffset, kTelemetryHeaderSize));
    guard.active_vehicles = std::to_integer<std::uint8_t>(header[0]);
    guard.player_index = std::to_integer<std::uint8_t>(header[1]);
    guard.has_player = std::to_integer<std::uint8_t>(header[2]);
    if (guard.active_vehicles > kMaxVehicles) {
        return std::unexpected(malformed("count_out_of_range", "active_vehicles"));
    }
    if (guard.has_player > 1) return std::unexpected(malformed("invalid_bool", "flag"));
    // Here the index only has to lie within the table; copy_lmu_snapshot also requires it to be
    // below the active count.
    if (guard.has_player == 1 && (guard.active_vehicles == 0 || guard.player_index >= kMaxVehicles)) {
        return std::unexpected(malformed("count_out_of_range", "player_index"));
    }

    const auto rows = load<std::int32_t>(bytes, kScoringRowCountOffset);
    if (rows < 0 || static_cast<std::size_t>(rows) > kMaxVehicles) {
        return std::unexpected(malformed("count_out_of_range", "scoring_vehicles"));
    }
    guard.scoring_rows = static_cast<std::uint64_t>(rows);
    guard.session_code = load<std::int32_t>(bytes, kSessionCodeOffset);

    // Kept as raw bytes, so two guards are compared bit for bit and not by floating-point rules,
    // under which a NaN differs from itself.
    auto clock_bytes = copy_snapshot_range(bytes, kScoringClockOffset, guard.scoring_clock.size());
    if (!clock_bytes) return std::unexpected(malformed("truncated", "scoring_clock"));
    std::ranges::copy(*clock_bytes, guard.scoring_clock.begin());

    for (std::size_t slot = 0; slot < kEventSlotCount; ++slot) {
        // Slots are four bytes apart, so slot 3 is read 12 bytes in. One value outside 0 to
        // kEventSlotMax rejects the whole guard.
        guard.events[slot] = load<std::int32_t>(bytes, kEventSlotsOffset + 4 * slot);
        if (guard.events[slot] < 0 || guard.events[slot] > kEventSlotMax) {
            return std::unexpected(malformed("invalid_event", "events"));
        }
    }
    return guard;
}

// Returns an empty optional when there is no player, which is not an error. Otherwise the row is
// copied twice between two guards, up to three times over, and incoherent is returned when no
// attempt agrees.
std::expected<std::optional<LmuPlayerRow>, LiveReadError> read_lmu_player_row(Bytes bytes) {
    for (int attempt = 0; attempt < kCoherentAttempts; ++attempt) {
        auto before = ZV_TRY(read_lmu_guard(bytes));
        if (before.has_player == 0) return std::optional<LmuPlayerRow>();
        if (before.player_index >= kMaxVehicles) {
            return std::unexpected(malformed("count_out_of_range", "vehicle_index"));
        }
        const std::size_t offset = telemetry_row_offset(before.player_index);
        auto first = ZV_TRY(copy_snapshot_range(bytes, offset, kTelemetryRowSize));
        auto second = ZV_TRY(copy_snapshot_range(bytes, offset, kTelemetryRowSize));
        auto after = ZV_TRY(read_lmu_guard(bytes));

        // The scoring clock and row count are left out, so a scoring update alone does not cost
        // the player row a retry. The player must still be present in the second guard, which a
        // vanished player with unchanged counts would fail.
        const bool agree = same_bytes(first, second) && before.events == after.events &&
                           before.build == after.build &&
                           before.active_vehicles == after.active_vehicles &&
                           before.player_index == after.player_index && after.has_player == 1;
        if (!agree) continue;
        if (bytes.size() < kSmallValueOffset + 4) return std::unexpected(malformed("out_of_bounds", "lmu_guard"));
        return LmuPlayerRow{before, std::move(first), load<float>(bytes, kSmallValueOffset)};
    }
    return std::unexpected(LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentGuards));
}

std::expected<LmuScoring, LiveReadError> read_lmu_scoring(Bytes bytes) {
    for (int attempt = 0; attempt < kCoherentAttempts; ++attempt) {
        auto before = ZV_TRY(read_lmu_guard(bytes));
        // Tested by division before the multiplication below, which could otherwise wrap to a
        // small size.
        if (before.scoring_rows > SIZE_MAX / kScoringRowSize) {
            return std::unexpected(malformed("offset_overflow", "scoring_vehicles"));
        }
        const std::size_t rows_size = static_cast<std::size_t>(before.scoring_rows) * kScoringRowSize;
        // Slots 0 and 1 hold the info and rows of the first pass, 2 and 3 those of the second.
        // Each pass reads the info before the rows, so equal pairs mean neither part changed
        // between its two copies.
        std::array<OwnedBytes, 4> copies;
        for (int pass = 0; pass < 2; ++pass) {
            auto info = ZV_TRY(copy_snapshot_range(bytes, kScoringInfoOffset, kScoringInfoSize));
            auto rows = ZV_TRY(copy_snapshot_range(bytes, kScoringRowsOffset, rows_size));
            copies[2 * pass] = std::move(info);
            copies[2 * pass + 1] = std::move(rows);
        }
        auto after = ZV_TRY(read_lmu_guard(bytes));

        // Player index and active vehicles do not belong to the scoring data, so a change there
        // causes no retry.
        const bool agree = same_bytes(copies[0], copies[2]) && same_bytes(copies[1], copies[3]) &&
                           before.events == after.events &&
                           before.build == after.build && before.scoring_rows == after.scoring_rows &&
                           before.scoring_clock == after.scoring_clock &&
                           before.session_code == after.session_code;
        if (agree) return LmuScoring{before, std::move(copies[0]), std::move(copies[1])};
    }
    return std::unexpected(LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentGuards));
}

// Returns an empty optional for a text with nothing visible in it, and an error only when the
// field does not lie within the bytes.
std::expected<std::optional<std::string>, LiveReadError> read_fixed_text(Bytes bytes, std::size_t offset,
                                                                          std::size_t width) {
    if (!fits(bytes.size(), offset, width)) return std::unexpected(malformed("truncated", "label"));
    Bytes field = bytes.subspan(offset, width);
    // Cuts at the first zero byte. A field filled to the brim has none, and then the whole width
    // is used.
    field = field.first(static_cast<std::size_t>(std::ranges::find(field, std::byte{0}) - field.begin()));
    const std::string_view raw(reinterpret_cast<const char*>(field.data()), field.size());
    // Valid UTF-8 is taken as it is; anything else is an older single-byte
    // text, unless a byte-order mark says otherwise.
    const std::string decoded = core::is_valid_utf8(raw) ? std::string(raw) : core::decode_session_text(field);

    std::string text;
    std::size_t characters = 0;
    // Steps by whole UTF-8 sequences, so the limit never splits a character. Dropped control
    // characters do not count towards it.
    for (std::size_t i = 0; i < decoded.size() && characters < kFixedTextCharacters;) {
        const auto length = static_cast<std::size_t>(core::utf8_sequence_at(decoded, i));
        const auto lead = static_cast<unsigned char>(decoded[i]);
        // C2 85 is U+0085 and is dropped, while C2 A0 is U+00A0 and is kept.
        const bool control = lead < 0x20 || lead == 0x7F ||
                             (lead == 0xC2 && static_cast<unsigned char>(decoded[i + 1]) <= 0x9F);  // U+0080..U+009F
        if (!control) {
            text.append(decoded, i, length);
            ++characters;
        }
        i += length;
    }
    // Trimming only decides whether anything is left; the text is returned with its outer spaces.
    if (core::trim_white_space(text).empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

// A field out of range gives an empty optional here, not an error, so the caller decides what its
// absence means.
std::optional<std::uint32_t> read_u32_at(Bytes bytes, std::size_t offset) {
    if (!fits(bytes.size(), offset, 4)) return std::nullopt;
    return load<std::uint32_t>(bytes, offset);
}

}  // namespace zv::live::lmu
