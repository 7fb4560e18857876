/*
 * Tests the copying of the game's shared section into a private snapshot, and the readers that
 * take the guard, the player's row, the scoring and text out of such bytes. Most tests start from
 * scripted_section(), patch it with LmuSectionWriter or shorten it, and compare the result or the
 * exact LiveReadError. Copies without marks mostly run through copy_all() into a Snapshot, while
 * the test of a reused buffer passes the same LmuCopyMarks through a row of copies and uses fresh
 * copies as its reference. Deadlines are taken from a FakeClock, so the outcome depends on the
 * bytes and not on the speed of the machine.
 */
#include "live/lmu/coherent.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/lmu_player/lmu_section.hpp"

namespace zv::live::lmu {
namespace {

using test::LmuSectionWriter;

// Goes into the section as a 64-bit value, which the layout test reads back at offset 72.
constexpr std::uint64_t kProducer = 4242;

// Returns exactly kLmuLayoutSize bytes in a vector of its own, so a caller may patch or shorten
// them without touching another test. The default script gives build 14200, three cars and the
// player in row 1 with vehicle id 11; session_s ends up 12 bytes into the player's telemetry row.
std::vector<std::byte> scripted_section(double session_s = 12.3) {
    std::vector<std::byte> section(kLmuLayoutSize);
    test::write_lmu_session(section, test::default_lmu_script(), session_s, kProducer);
    return section;
}


// Builds the expected error for the tables below. The reason tells which check failed and the
// context what it failed on, such as copy_bounds on scoring.
LiveReadError layout(std::string_view reason, std::string_view context) {
    return LiveReadError::malformed(reason, context);
}

// Target of a single copy. It starts as 0xEE and not as zero, so a byte that the copy neither
// writes nor clears stays visible; on a zeroed buffer the checks for cleared ranges would pass by
// accident.
struct Snapshot {
    std::vector<std::byte> bytes = std::vector<std::byte>(kLmuLayoutSize, std::byte{0xEE});
    // The fixed extent holds as long as bytes keeps its kLmuLayoutSize elements; after shrinking
    // the vector the span would reach past its end.
    std::span<std::byte, kLmuLayoutSize> span() {
        return std::span<std::byte, kLmuLayoutSize>(bytes.data(), kLmuLayoutSize);
    }
};

// Uses the overload without marks, with a new clock and a deadline 10 ms ahead of it. The length
// of view stands for the length of the section, which is how the shortened sections below come to
// be refused.
std::expected<void, LiveReadError> copy_all(std::span<const std::byte> view, Snapshot& out) {
    core::FakeClock clock;
    return copy_lmu_snapshot(test::live_section_of(view), out.span(),
                             clock.monotonic_now() + std::chrono::milliseconds(10), clock);
}

// The documented offsets, written out, so a wrong constant shows here.
TEST(LmuLayout, ScriptedSectionSitsAtTheDocumentedOffsets) {
    const std::vector<std::byte> section = scripted_section();
    // 14200 is the build the readers accept; the guard and scoring tests below refuse its
    // neighbours 14199 and 14201.
    EXPECT_EQ(test::lmu_value_at<std::int32_t>(section, 64), 14200);
    EXPECT_EQ(test::lmu_value_at<std::uint64_t>(section, 72), kProducer);
    EXPECT_EQ(test::lmu_value_at<std::int32_t>(section, 1736), 3);                   // scoring rows
    // Scoring rows begin at 2192 and lie 584 bytes apart, so row 2 starts at 2192 + 1168 = 3360,
    // and the vehicle id is its first field.
    EXPECT_EQ(test::lmu_value_at<std::int32_t>(section, 2192 + 584 * 2), 42);        // third row's vehicle id
    EXPECT_EQ(test::lmu_value_at<std::uint8_t>(section, 128464), 3);                 // active vehicles
    EXPECT_EQ(test::lmu_value_at<std::uint8_t>(section, 128465), 1);                 // player row
    EXPECT_EQ(test::lmu_value_at<std::uint8_t>(section, 128466), 1);                 // player present
    // Telemetry rows begin at 128468 with a stride of 1888, which puts the player's row 1 at
    // 130356.
    EXPECT_EQ(test::lmu_value_at<std::int32_t>(section, 128468 + 1888 * 1), 11);     // player's vehicle id
    EXPECT_DOUBLE_EQ(test::lmu_value_at<double>(section, 128468 + 1888 * 1 + 12), 12.3);
}

// How much gets copied follows from the section itself: three scoring rows because the count is 3,
// and one telemetry row because the player is in row 1. The ranges between must come out as zero,
// not as the 0xEE filler.
TEST(LmuSnapshotCopy, CopiesOnlyTheRangesTheDecodersRead) {
    const std::vector<std::byte> section = scripted_section();
    Snapshot snapshot;
    ASSERT_TRUE(copy_all(section, snapshot).has_value());
    const std::span<const std::byte> copy(snapshot.bytes);

    // Both buffers are kLmuLayoutSize long, so from + count has to stay within that length.
    const auto same = [&](std::size_t from, std::size_t count) {
        return std::memcmp(copy.data() + from, section.data() + from, count) == 0;
    };
    const auto zero = [&](std::size_t from, std::size_t count) {
        return std::all_of(copy.begin() + from, copy.begin() + from + count,
                           [](std::byte b) { return b == std::byte{0}; });
    };
    // These 100 bytes hold the event slots at 0 to 63, the build at 64 and the producer at 72.
    EXPECT_TRUE(same(0, 100));
    // The block ends at 1632 + 548 = 2180, and the row count at 1736 lies inside it, 104 bytes
    // from its start.
    EXPECT_TRUE(same(1632, 548));
    EXPECT_TRUE(same(2192, 3 * 584));
    // Active count, player index and player flag, one byte each.
    EXPECT_TRUE(same(128464, 3));
    EXPECT_TRUE(same(128468 + 1888, 1888));
    // The other cars' telemetry rows are written by the game but never copied.
    ASSERT_TRUE(std::any_of(section.begin() + 128468, section.begin() + 128468 + 1888,
                            [](std::byte b) { return b != std::byte{0}; }));
    EXPECT_TRUE(zero(128468, 1888));
    EXPECT_TRUE(zero(128468 + 2 * 1888, 1888));
    EXPECT_TRUE(zero(100, 1632 - 100));
}

// Each case spoils one thing in an otherwise good section and names the error that must come of
// it.
TEST(LmuSnapshotCopy, RefusesWhatCannotBeCopied) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::byte>&)> change;
        LiveReadError want;
    };
    // The returned function runs later, in the loop, when offset and value of this call are gone;
    // it therefore holds copies. The type of value decides how many bytes are written, hence the
    // explicit integer types in the table.
    const auto put = [](std::size_t offset, auto value) {
        return [=](std::vector<std::byte>& s) { LmuSectionWriter(s).put(offset, value); };
    };
    const auto cut = [](std::size_t length) { return [=](std::vector<std::byte>& s) { s.resize(length); }; };
    // The cuts leave a range one byte short: 99 of 100, 2179 of 2180, two of the three telemetry
    // header bytes, and row 1 without its last byte. Row counts are refused from 105 on, since 104
    // is the largest table. A player index of 3 with three active cars is refused too, as the
    // highest index is the count minus one.
    const std::vector<Case> cases = {
        {"no generic block", cut(99), layout("copy_bounds", "generic")},
        {"scoring block cut", cut(2179), layout("copy_bounds", "scoring")},
        {"telemetry header cut", cut(128466), layout("copy_bounds", "telemetry")},
        {"105 scoring rows", put(1736, std::int32_t{105}), layout("count_out_of_range", "scoring_vehicles")},
        {"negative scoring rows", put(1736, std::int32_t{-1}), layout("count_out_of_range", "scoring_vehicles")},
        {"player flag 2", put(128466, std::uint8_t{2}), layout("invalid_bool", "has_player")},
        {"player without active cars", put(128464, std::uint8_t{0}), layout("count_out_of_range", "active_vehicles")},
        {"105 active cars", put(128464, std::uint8_t{105}), layout("count_out_of_range", "active_vehicles")},
        {"player index at the count", put(128465, std::uint8_t{3}), layout("count_out_of_range", "player_index")},
        {"player row past the view", cut(128468 + 2 * 1888 - 1), layout("copy_bounds", "player_row")},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that the change of one case cannot hide the error of the
        // next.
        std::vector<std::byte> section = scripted_section();
        c.change(section);
        Snapshot snapshot;
        const auto copied = copy_all(section, snapshot);
        // Has to stop the test here, because error() may be read only when there is no value.
        ASSERT_FALSE(copied.has_value()) << c.name;
        EXPECT_EQ(copied.error(), c.want) << c.name;
    }
}

// Covers the two ends of what is accepted: the largest row count, and a section without a player,
// which is a regular state and no error.
TEST(LmuSnapshotCopy, FullTableAndNoPlayerCopy) {
    std::vector<std::byte> section = scripted_section();
    // The filler makes no sensible rows, yet the copy must succeed: it moves row contents without
    // judging them. The table ends at 2192 + 60736 = 62928.
    std::ranges::fill(std::span(section).subspan(2192, 104 * 584), std::byte{0x5A});
    LmuSectionWriter(section).put<std::int32_t>(1736, 104);
    // Clears the flag alone. Row 1 is still written in the section, and the double 12.3 has no
    // zero byte at +12, so a zero there in the snapshot proves that the row was left out.
    LmuSectionWriter(section).put<std::uint8_t>(128466, 0);
    Snapshot snapshot;
    ASSERT_TRUE(copy_all(section, snapshot).has_value());
    EXPECT_EQ(snapshot.bytes[2192 + 104 * 584 - 1], std::byte{0x5A});  // all 60,736 bytes
    EXPECT_EQ(snapshot.bytes[2192 + 104 * 584], std::byte{0});
    EXPECT_EQ(snapshot.bytes[128468 + 1888 + 12], std::byte{0});  // no player: no row
}

// Buffer and marks belong together and pass through the copies as a pair. Whatever a long copy
// left behind must be gone after a shorter one, so that the whole buffer equals a fresh copy, byte
// for byte.
TEST(LmuSnapshotCopy, AReusedBufferHoldsWhatAZeroFilledOneWould) {
    const auto section_with = [](std::function<void(LmuSectionWriter&)> change) {
        std::vector<std::byte> section = scripted_section();
        LmuSectionWriter writer(section);
        change(writer);
        return section;
    };
    std::vector<std::byte> full_table = scripted_section();
    std::ranges::fill(std::span(full_table).subspan(2192, 104 * 584), std::byte{0x5A});
    LmuSectionWriter(full_table).put<std::int32_t>(1736, 104);
    // Index 2 is still below the active count of 3. It moves the player's row away from row 1,
    // which the other sections use.
    LmuSectionWriter(full_table).put<std::uint8_t>(128465, 2);
    std::ranges::fill(std::span(full_table).subspan(128468 + 2 * 1888, 1888), std::byte{0x3C});
    // The order is the test: 104 rows are followed by 3, so rows 3 to 103 have to be cleared, and
    // the filled row 2 has to give way to row 1. A refused copy then sits between two good ones,
    // and a section without a player follows a full one.
    const std::vector<std::vector<std::byte>> sections = {
        full_table,
        scripted_section(),  // fewer rows, another player row
        section_with([](LmuSectionWriter& w) { w.put<std::uint8_t>(128464, 0); }),  // fails after the rows
        full_table,
        section_with([](LmuSectionWriter& w) { w.put<std::uint8_t>(128466, 0); }),  // no player row
        scripted_section(40.0),
    };
    core::FakeClock clock;
    std::vector<std::byte> reused(kLmuLayoutSize);
    LmuCopyMarks marks;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Snapshot fresh;
        const auto want = copy_all(sections[i], fresh);
        const auto got = copy_lmu_snapshot(test::live_section_of(sections[i]),
                                           std::span<std::byte, kLmuLayoutSize>(reused.data(), kLmuLayoutSize), marks,
                                           clock.monotonic_now() + std::chrono::milliseconds(10), clock);
        // Both overloads must agree on refusal as well; the section with no active cars but a set
        // player flag is the one that fails.
        ASSERT_EQ(got.has_value(), want.has_value()) << i;
        // After a refusal the contents are not compared. What counts is that the next round, on
        // the same buffer and marks, matches again.
        if (!want) continue;
        EXPECT_TRUE(std::memcmp(reused.data(), fresh.bytes.data(), kLmuLayoutSize) == 0) << i;
    }
}

// The deadline equals the present time and already counts as reached. The bytes are good: the same
// section is copied when the deadline lies 10 ms ahead.
TEST(LmuSnapshotCopy, CopyEndingAtItsDeadlineIsIncoherent) {
    const std::vector<std::byte> section = scripted_section();
    core::FakeClock clock;
    Snapshot snapshot;
    const auto copied =
        copy_lmu_snapshot(test::live_section_of(section), snapshot.span(), clock.monotonic_now(), clock);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error(), LiveReadError::of(LiveReadErrorKind::incoherent, kIncoherentDeadline));
}

// The guard reads the section directly and, unlike the copy, also judges build and event slots.
// The same damage can carry another context here: a player flag without cars is blamed on
// player_index, where the copy names active_vehicles.
TEST(LmuGuardRead, ChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::byte>&)> change;
        // Empty means that the guard must accept the section.
        std::optional<LiveReadError> want;
    };
    const auto put = [](std::size_t offset, auto value) {
        return [=](std::vector<std::byte>& s) { LmuSectionWriter(s).put(offset, value); };
    };
    const auto cut = [](std::size_t length) { return [=](std::vector<std::byte>& s) { s.resize(length); }; };
    // The build ends at 64 + 4 = 68, so 67 bytes fail on reading it, before the whole length is
    // checked. The whole layout is 128468 + 104 * 1888 = 324820 bytes, and one less is too small.
    // Event slots take values from 0 to 16, in the first slot as in the last one at offset 60.
    const std::vector<Case> cases = {
        {"as written", [](std::vector<std::byte>&) {}, std::nullopt},
        {"shorter than the build", cut(67), layout("out_of_bounds", "lmu_guard")},
        {"one byte short", cut(324'819), layout("view_too_small", "lmu_object")},
        {"build -1", put(64, std::int32_t{-1}), layout("invalid_build", "game_version")},
        {"build 14199", put(64, std::int32_t{14199}), LiveReadError::of(LiveReadErrorKind::unsupported_build, 14199)},
        {"105 active cars", put(128464, std::uint8_t{105}), layout("count_out_of_range", "active_vehicles")},
        {"player flag 2", put(128466, std::uint8_t{2}), layout("invalid_bool", "flag")},
        {"player flag without cars", put(128464, std::uint8_t{0}), layout("count_out_of_range", "player_index")},
        {"player index 104", put(128465, std::uint8_t{104}), layout("count_out_of_range", "player_index")},
        {"105 scoring rows", put(1736, std::int32_t{105}), layout("count_out_of_range", "scoring_vehicles")},
        {"event slot 16", put(4 * 5, std::int32_t{16}), std::nullopt},
        {"event slot 17", put(4 * 15, std::int32_t{17}), layout("invalid_event", "events")},
        {"negative event slot", put(0, std::int32_t{-1}), layout("invalid_event", "events")},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> section = scripted_section();
        c.change(section);
        const auto guard = read_lmu_guard(section);
        if (c.want) {
            ASSERT_FALSE(guard.has_value()) << c.name;
            EXPECT_EQ(guard.error(), *c.want) << c.name;
        } else {
            EXPECT_TRUE(guard.has_value()) << c.name;
        }
    }
}

// The player's row comes in two layers: the outer result fails when the section is refused, the
// inner one is empty when there is no player.
TEST(LmuCoherentRead, PlayerRowAndScoringBlock) {
    const std::vector<std::byte> section = scripted_section();

    const auto player = read_lmu_player_row(section);
    ASSERT_TRUE(player.has_value());
    ASSERT_TRUE(player->has_value());
    const LmuPlayerRow& row = **player;
    EXPECT_EQ(row.row, OwnedBytes(section.begin() + 128468 + 1888, section.begin() + 128468 + 2 * 1888));
    EXPECT_FLOAT_EQ(row.small_value, 0.25F);
    EXPECT_EQ(row.guard.player_index, 1);
    EXPECT_EQ(row.guard.build, 14200);

    const auto scoring = read_lmu_scoring(section);
    ASSERT_TRUE(scoring.has_value());
    EXPECT_EQ(scoring->info, OwnedBytes(section.begin() + 1632, section.begin() + 1632 + 548));
    EXPECT_EQ(scoring->rows, OwnedBytes(section.begin() + 2192, section.begin() + 2192 + 3 * 584));
    EXPECT_EQ(scoring->guard.session_code, 10);

    // With the flag cleared the read still succeeds and just holds no row, so callers must test
    // both layers.
    std::vector<std::byte> menus = section;
    LmuSectionWriter(menus).put<std::uint8_t>(128466, 0);
    const auto none = read_lmu_player_row(menus);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    std::vector<std::byte> refused = section;
    LmuSectionWriter(refused).put<std::int32_t>(64, 14201);
    // An unknown build stops the scoring read too, and the error carries the number that was
    // found.
    EXPECT_EQ(read_lmu_scoring(refused).error(), LiveReadError::of(LiveReadErrorKind::unsupported_build, 14201));
}

// Text is cut at the first zero, taken as UTF-8 if it is valid and as windows-1252 if not, freed
// of control characters and limited to 96 characters. A field with nothing but blanks or zeros
// gives no text, not an empty string.
TEST(LmuFixedText, DecodesCutsAndDropsAsTheGameWritesIt) {
    struct Case {
        const char* name;
        std::string bytes;  // the field, zero-padded to its width
        std::optional<std::string> want;
    };
    const std::string spaces(20, ' ');
    // Fills the field to its last byte without a closing zero, so the width has to end the text.
    const std::string long_text(120, 'x');
    // The first literal needs its explicit length 5, or the string would stop at the first zero. A
    // lone C9 before t is not valid UTF-8, so it is read as windows-1252 and becomes C3 89. After
    // the mark FF FE the bytes 2D 4E are one little-endian unit, 0x4E2D. The literal with controls
    // is split because a hex escape would swallow the c or d that follows.
    const std::vector<Case> cases = {
        {"letters then zeros", std::string("AB\0\0\0", 5), "AB"},
        {"only spaces", spaces, std::nullopt},
        {"empty", "", std::nullopt},
        {"windows-1252", "\xC9t\xC3", "\xC3\x89t\xC3\x83"},  // É t Ã
        {"valid UTF-8 kept", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {"controls dropped", "a\tb\x7F" "c\x81" "d", "abcd"},  // \x81 is a C1 control in windows-1252
        {"UTF-16 by its mark", "\xFF\xFE\x2D\x4E", "\xE4\xB8\xAD"},  // U+4E2D; no zero byte to cut at
        {"120 characters keep 96", long_text, std::string(96, 'x')},
        {"inner blanks kept, not trimmed", " a b ", " a b "},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> field(128, std::byte{0});
        // The field starts at 8 and is 120 wide, which ends exactly at 128; a longer case would
        // write past the vector.
        std::memcpy(field.data() + 8, c.bytes.data(), c.bytes.size());
        const auto text = read_fixed_text(field, 8, 120);
        ASSERT_TRUE(text.has_value()) << c.name;
        EXPECT_EQ(*text, c.want) << c.name;
    }
    const std::vector<std::byte> short_field(10);
    // 4 + 7 = 11 passes the end of 10 bytes and is an error, while 4 + 6 = 10 just fits and, being
    // all zeros, gives no text.
    EXPECT_EQ(read_fixed_text(short_field, 4, 7).error(), layout("truncated", "label"));
    EXPECT_EQ(read_fixed_text(short_field, 4, 6).value(), std::nullopt);
}

TEST(LmuSnapshotBytes, RangesAndUnalignedWords) {
    const std::vector<std::byte> bytes = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
    // Bytes 1 to 4 are 02 03 04 05, lowest first. Offset 1 is the last that fits, since 2 + 4 = 6
    // exceeds the five bytes.
    EXPECT_EQ(read_u32_at(bytes, 1), 0x05040302U);
    EXPECT_EQ(read_u32_at(bytes, 2), std::nullopt);
    // Adding 4 to this offset wraps round to 2, which a plain check of the sum would let through.
    EXPECT_EQ(read_u32_at(bytes, std::numeric_limits<std::size_t>::max() - 1), std::nullopt);

    EXPECT_EQ(copy_snapshot_range(bytes, 3, 2).value(), OwnedBytes({std::byte{4}, std::byte{5}}));
    EXPECT_EQ(copy_snapshot_range(bytes, 3, 3).error(), layout("out_of_bounds", "lmu_copy"));
    // Here 2 plus the largest count wraps to 1, so the bounds check must not rely on the sum.
    EXPECT_EQ(copy_snapshot_range(bytes, 2, std::numeric_limits<std::size_t>::max()).error(),
              layout("out_of_bounds", "lmu_copy"));
}

}  // namespace
}  // namespace zv::live::lmu
