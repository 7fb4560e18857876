/*
 * Checks compression and both ways of decompressing: InflateReader, which yields the output in
 * small steps, and the calls that decode a whole input at once. Inputs are generated text, then
 * cut, altered or extended at known places, so that each refusal has one cause. Two limits run
 * through the tests: the output cap, which is inclusive, and the rule that the input must end
 * exactly where its compressed stream ends. The step reader also serves as the reference that the
 * one-call gzip decoder is compared with.
 */
#include "core/gzip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace zv::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Compressible but not trivially repetitive text, the shape of stored samples.
std::string sample_text(std::size_t size) {
    std::string out;
    // A fixed start value makes the text the same on each run. Unsigned arithmetic wraps, which
    // the generator relies on.
    std::uint32_t x = 12345;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += "{\"ts\":" + std::to_string(x % 100000) + ",\"s\":" + std::to_string((x >> 8) % 90) + ".5},";
    }
    // The loop stops after a whole record and so may overshoot; cutting the tail gives exactly the
    // size asked for.
    out.resize(size);
    return out;
}

// Appends the lowest byte first, the order the gzip trailer uses: 22 becomes 16 00 00 00 in hex.
void put_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(GzipCompress, GoldenBytesAreReproducibleAndRoundTrip) {
    struct Case {
        std::string_view text;
        Bytes expected;
    };
    // Whole outputs are compared, so a change in the header, the compression settings or the
    // compressor's own choices shows up here.
    const Case cases[] = {
        {"[]", {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x8b,
                0x8e, 0x05, 0x00, 0x29, 0xbb, 0x4c, 0x0d, 0x02, 0x00, 0x00, 0x00}},
        {"hello, hello, hello",
         {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xcb, 0x48, 0xcd, 0xc9, 0xc9,
          0xd7, 0x51, 0xc8, 0x40, 0xa2, 0x00, 0x9f, 0xa1, 0xca, 0x09, 0x13, 0x00, 0x00, 0x00}},
        {"", {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
              0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.text});
        auto first = gzip_compress(c.text);
        auto second = gzip_compress(c.text);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, c.expected);
        EXPECT_EQ(*first, *second);
        // The cap is exactly the text's size, which for the empty text is 0: an empty result must
        // fit a cap of zero.
        auto back = gzip_decompress(*first, c.text.size());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, bytes_of(c.text));
    }
}

TEST(GzipCompress, WriterInPiecesMatchesOneShot) {
    const std::string text = sample_text(300'000);
    auto whole = gzip_compress(text);
    ASSERT_TRUE(whole);

    GzipWriter writer;
    std::size_t pos = 0;
    // One round of pieces is 73,740 bytes. Four rounds leave 5,040 of the 300,000, which go out as
    // 1, 7 and a shortened 5,032, so the writer sees tiny, large and cut-off pieces.
    const std::size_t pieces[] = {1, 7, 8192, 65537, 3};
    for (std::size_t i = 0; pos < text.size(); ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], text.size() - pos);
        ASSERT_TRUE(writer.write(std::string_view{text}.substr(pos, n)));
        pos += n;
    }
    auto streamed = writer.finish();
    ASSERT_TRUE(streamed);
    // The output may depend only on the content, not on where the caller split it.
    EXPECT_EQ(*streamed, *whole);
    // finish closes the writer for good: a later write or a second finish is refused.
    EXPECT_FALSE(writer.write(std::string_view{"x"}));
    EXPECT_FALSE(writer.finish());
}

TEST(InflateReader, StepsAreAtMost8KiBAndEndOnlyAfterTheTrailer) {
    const std::string text = sample_text(50'000);
    auto gz = gzip_compress(text);
    ASSERT_TRUE(gz);
    InflateReader reader(DeflateFormat::gzip, *gz, text.size());
    std::string decoded;
    int steps = 0;
    while (!reader.done()) {
        auto chunk = reader.next();
        ASSERT_TRUE(chunk) << chunk.error().message;
        EXPECT_LE(chunk->size(), kInflateStep);
        // The chunk is only a view, so its bytes are copied out before the next step.
        decoded.append(chunk->begin(), chunk->end());
        // Stops the test if the reader keeps giving chunks without ever becoming done.
        ASSERT_LT(++steps, 100);
    }
    EXPECT_EQ(decoded, text);
    EXPECT_EQ(reader.total_out(), text.size());
    // Six steps of 8,192 bytes give 49,152, which is short of 50,000, so at least seven are
    // needed.
    EXPECT_GE(steps, 7);
}

TEST(GzipDecompress, CapIsInclusive) {
    // 16,384 ends exactly on a step boundary, where the stream end is only
    // seen on a later, empty step.
    for (const std::size_t size : {std::size_t{20'000}, std::size_t{16'384}, std::size_t{1}}) {
        SCOPED_TRACE(size);
        const std::string text = sample_text(size);
        auto gz = gzip_compress(text);
        ASSERT_TRUE(gz);
        auto at_limit = gzip_decompress(*gz, size);
        ASSERT_TRUE(at_limit) << at_limit.error().message;
        EXPECT_EQ(at_limit->size(), size);
        // One byte less than the content must fail. For the one-byte text this makes the cap 0.
        auto over = gzip_decompress(*gz, size - 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, GzipErrorKind::too_large);
    }
}

TEST(GzipDecompress, HugeExpansionStopsAtCapWithoutDecodingEverything) {
    // Four MiB of zeros shrink to a small input, so the cap and not the input's length has to stop
    // the decoder.
    const std::string zeros(4 << 20, '\0');
    auto gz = gzip_compress(zeros);
    ASSERT_TRUE(gz);
    InflateReader reader(DeflateFormat::gzip, *gz, 100'000);
    std::expected<std::span<const std::uint8_t>, GzipError> chunk;
    do {
        // The result is tested before done(), since a reader that has failed need not count as
        // done.
        chunk = reader.next();
    } while (chunk && !reader.done());
    ASSERT_FALSE(chunk);
    EXPECT_EQ(chunk.error().kind, GzipErrorKind::too_large);
    // Output beyond the cap is not even counted, so a caller never gets more than it allowed.
    EXPECT_LE(reader.total_out(), 100'000u);
    // A failed reader stays failed.
    auto again = reader.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, GzipErrorKind::too_large);
}

TEST(GzipDecompress, DamagedMembersAreCorrupt) {
    const std::string text = sample_text(5'000);
    auto gz = gzip_compress(text);
    ASSERT_TRUE(gz);
    const Bytes good = *gz;
    const std::size_t n = good.size();

    // Each case changes its own copy, so the damage of one does not reach the next.
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        Bytes input;
    };
    // The offsets follow the gzip layout: a plain header takes 10 bytes, so b[10] is the first
    // deflate byte, and the last 8 bytes are the CRC at n - 8 and the content size at n - 4. In
    // 0x07 the two block type bits are both set, a value deflate reserves. A second member is
    // refused although gzip itself allows members to follow one another.
    const Case cases[] = {
        {"empty input", {}},
        {"header only", Bytes(good.begin(), good.begin() + 10)},
        {"cut in header", Bytes(good.begin(), good.begin() + 5)},
        {"cut in deflate data", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n / 2))},
        {"cut in trailer", Bytes(good.begin(), good.end() - 3)},
        {"no trailer", Bytes(good.begin(), good.end() - 8)},
        {"bad magic", with([](Bytes& b) { b[1] = 0x8c; })},
        {"bad method", with([](Bytes& b) { b[2] = 7; })},
        {"reserved flag", with([](Bytes& b) { b[3] = 0x20; })},
        {"invalid block type", with([](Bytes& b) { b[10] = 0x07; })},
        {"corrupt CRC", with([&](Bytes& b) { b[n - 8] ^= 0x01; })},
        {"wrong size", with([&](Bytes& b) { b[n - 4] ^= 0x01; })},
        {"one trailing byte", with([](Bytes& b) { b.push_back(0x00); })},
        {"second member", with([&](Bytes& b) { b.insert(b.end(), good.begin(), good.end()); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cap is far above the 5,000 bytes of content, so too_large cannot be the reason for a
        // refusal.
        auto r = gzip_decompress(c.input, 1 << 20);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GzipErrorKind::corrupt) << r.error().message;
    }
}

TEST(GzipDecompress, AcceptsOptionalHeaderFieldsAndChecksTheHeaderCrc) {
    const std::string text = "optional header fields";
    // Only the bare deflate data comes from the library; header and trailer are put together by
    // hand around it.
    auto body = deflate_raw(bytes_of(text));
    ASSERT_TRUE(body);
    // FHCRC | FEXTRA | FNAME | FCOMMENT, then the fields in their fixed order.
    Bytes member = {0x1f, 0x8b, 0x08, 0x1e, 0x01, 0x02, 0x03, 0x04, 0x00, 0x03};
    // The extra field starts with its length in two bytes, low byte first: 3, then three bytes of
    // data. The name and the comment that follow end at a zero byte instead.
    member.insert(member.end(), {0x03, 0x00, 'a', 'b', 'c'});
    member.insert(member.end(), {'n', '.', 'j', 's', 'o', 'n', 0x00});
    member.insert(member.end(), {'h', 'i', 0x00});
    // The header checksum is the low 16 bits of the CRC-32 over the header bytes before it, so it
    // has to be computed here, after the last optional field and before anything else is appended.
    const auto header_crc = static_cast<std::uint32_t>(crc32(0, member.data(), static_cast<uInt>(member.size())));
    member.push_back(static_cast<std::uint8_t>(header_crc & 0xff));
    member.push_back(static_cast<std::uint8_t>((header_crc >> 8) & 0xff));
    const std::size_t crc_at = member.size() - 2;
    member.insert(member.end(), body->begin(), body->end());
    // The trailer covers the uncompressed text, not the deflate data: its CRC-32 first, then its
    // size of 22.
    put_le32(member, static_cast<std::uint32_t>(
                         crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()))));
    put_le32(member, static_cast<std::uint32_t>(text.size()));

    auto decoded = gzip_decompress(member, 100);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, bytes_of(text));

    // Only the header checksum is damaged. Data and trailer still match, so the refusal must come
    // from checking the header.
    member[crc_at] ^= 0xff;
    auto bad = gzip_decompress(member, 100);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, GzipErrorKind::corrupt);
}

// What InflateReader makes of a member, step by step: the whole output or its error.
std::expected<Bytes, GzipError> decoded_in_steps(std::span<const std::uint8_t> member, std::size_t cap) {
    InflateReader reader(DeflateFormat::gzip, member, cap);
    Bytes out;
    while (!reader.done()) {
        auto chunk = reader.next();
        // The first error ends the decode and the output gathered so far is dropped, as a
        // whole-input call would do.
        if (!chunk) return std::unexpected(chunk.error());
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    return out;
}

TEST(GzipDecompress, TheOneCallDecodeGivesWhatTheStepsGive) {
    const std::string text = sample_text(50'000);
    const Bytes good = gzip_compress(text).value();
    const std::size_t n = good.size();
    const auto with = [&good](const std::function<void(Bytes&)>& change) {
        Bytes changed = good;
        change(changed);
        return changed;
    };
    // Rewrites only the size in the last four bytes, low byte first: 1,000 becomes e8 03 00 00 in
    // hex. The data and its CRC stay as they were.
    const auto stating = [&](std::uint32_t size) {
        return with([&](Bytes& b) {
            for (std::size_t i = 0; i < 4; ++i) b[n - 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        });
    };
    const auto size = static_cast<std::uint32_t>(text.size());
    struct Case {
        const char* name;
        Bytes input;
        std::size_t cap;
    };
    // The stated size is only a claim made by the input. These cases let it be right, too small,
    // too large, zero, or small enough for the cap while the data is not.
    const Case cases[] = {
        {"whole", good, 1 << 20},
        {"exactly at the cap", good, text.size()},
        {"stated past the cap", good, text.size() - 1},
        {"stated one short", stating(size - 1), 1 << 20},
        {"stated one long", stating(size + 1), 1 << 20},
        {"stated empty", stating(0), 1 << 20},
        {"stated within the cap, decodes past it", stating(1'000), 10'000},
        {"corrupt CRC", with([&](Bytes& b) { b[n - 8] ^= 0x01; }), 1 << 20},
        {"damaged deflate data", with([&](Bytes& b) { b[n / 2] ^= 0x5a; }), 1 << 20},
        {"cut in deflate data", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n / 2)), 1 << 20},
        {"one trailing byte", with([](Bytes& b) { b.push_back(0x00); }), 1 << 20},
        {"second member", with([&](Bytes& b) { b.insert(b.end(), good.begin(), good.end()); }), 1 << 20},
        {"header checksum flag with a wrong checksum",
         with([](Bytes& b) {
             // Sets the header checksum flag and inserts two bytes where the checksum belongs,
             // directly after the 10-byte header.
             b[3] = 0x02;
             b.insert(b.begin() + 10, {0x00, 0x00});
         }),
         1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto steps = decoded_in_steps(c.input, c.cap);
        const auto whole = gzip_decompress(c.input, c.cap);
        // No outcome is written down for the cases: the two ways must agree on success, bytes,
        // error kind and message, whatever the damage leads to.
        ASSERT_EQ(whole.has_value(), steps.has_value());
        if (steps) {
            EXPECT_EQ(*whole, *steps);
        } else {
            EXPECT_EQ(whole.error().kind, steps.error().kind);
            EXPECT_EQ(whole.error().message, steps.error().message);
        }
        // The one-call form takes only a member that decodes whole to the size it states.
        if (const auto stated = gzip_stated_size(c.input, c.cap)) {
            // The buffer gets exactly the stated size, so a member that decodes to more or less
            // has to be reported as a failure.
            Bytes out(*stated);
            EXPECT_EQ(gzip_decompress_stated(c.input, out), steps.has_value());
            if (steps) {
                EXPECT_EQ(out, *steps);
            }
        }
    }
    // The claim of 1,000 passes the cap of 10,000, but the data decodes to 50,000, so the cap must
    // also be applied to the real output.
    EXPECT_EQ(gzip_decompress(stating(1'000), 10'000).error().kind, GzipErrorKind::too_large);
    // A stated size above the cap yields no size at all, so a caller does not allocate for it.
    EXPECT_EQ(gzip_stated_size(good, text.size() - 1), std::nullopt);
}

TEST(RawAndZlib, RoundTripCapAndStrictEnd) {
    // The raw and zlib functions share their signatures, so one loop can run the same checks on
    // both pairs.
    struct Format {
        const char* name;
        std::expected<Bytes, std::string> (*compress)(std::span<const std::uint8_t>);
        std::expected<Bytes, GzipError> (*decompress)(std::span<const std::uint8_t>, std::size_t);
    };
    const Format formats[] = {{"raw", deflate_raw, inflate_raw}, {"zlib", zlib_compress, zlib_decompress}};
    const Bytes text = bytes_of(sample_text(30'000));
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        auto packed = f.compress(text);
        ASSERT_TRUE(packed);
        EXPECT_EQ(f.compress(text), packed);

        auto back = f.decompress(*packed, text.size());
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, text);

        auto over = f.decompress(*packed, text.size() - 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, GzipErrorKind::too_large);

        // The stream itself is still whole, but a single byte after its end makes the input
        // corrupt.
        Bytes trailing = *packed;
        trailing.push_back(0);
        auto extra = f.decompress(trailing, text.size());
        ASSERT_FALSE(extra);
        EXPECT_EQ(extra.error().kind, GzipErrorKind::corrupt);

        // Five bytes are more than the 4-byte checksum of the zlib form, so in both forms the cut
        // reaches into the deflate data.
        const Bytes cut(packed->begin(), packed->end() - 5);
        auto truncated = f.decompress(cut, text.size());
        ASSERT_FALSE(truncated);
        EXPECT_EQ(truncated.error().kind, GzipErrorKind::corrupt);
    }

    // The zlib wrapper carries an Adler-32 of the content.
    auto packed = zlib_compress(text);
    ASSERT_TRUE(packed);
    // The checksum stands last, so this flips a bit in it and leaves the data decodable.
    packed->back() ^= 0x01;
    auto bad = zlib_decompress(*packed, text.size());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, GzipErrorKind::corrupt);
}

}  // namespace
}  // namespace zv::core
