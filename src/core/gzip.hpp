#pragma once

// Deflate-family compression with pinned settings, so that the same input
// always gives the same bytes (stored blobs are identified by their digest,
// and a replay compares them byte for byte with what earlier versions stored:
// the compressor is part of the stored form), and bounded decompression that
// never allocates past a caller's cap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

// Output is produced and checked in steps of this many bytes, so a caller that
// checks a budget between steps stops within one step.
inline constexpr std::size_t kInflateStep = 8192;

enum class GzipErrorKind {
    corrupt,    // bad header, bad stream, checksum or length mismatch, truncation, trailing bytes
    too_large,  // the decoded size would pass the caller's cap
    internal,   // the decompressor itself failed (out of memory)
};

struct GzipError {
    GzipErrorKind kind;
    std::string message;
};

// The container around the deflate stream.
enum class DeflateFormat { gzip, zlib, raw };

// One gzip member: header 1F 8B 08, FLG 0, MTIME 0, XFL 0, OS 255; level 6
// deflate; CRC-32 and size trailer. Writing in pieces gives the same bytes as
// writing everything at once.
class GzipWriter {
public:
    GzipWriter();
    ~GzipWriter();
    GzipWriter(GzipWriter&&) noexcept;
    GzipWriter& operator=(GzipWriter&&) noexcept;
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    std::expected<void, std::string> write(std::string_view bytes);
    // Ends the member and hands over the whole output; the writer is spent.
    std::expected<std::vector<std::uint8_t>, std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::expected<std::vector<std::uint8_t>, std::string> gzip_compress(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> gzip_compress(std::string_view bytes);
// Same deflate settings without a container, and with the zlib (RFC 1950) wrapper.
std::expected<std::vector<std::uint8_t>, std::string> deflate_raw(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> zlib_compress(std::span<const std::uint8_t> bytes);

// Pull-style decoder over a whole input held in memory. Each next() decodes at
// most kInflateStep bytes, so the caller can check a deadline or cancel flag
// before every step and hash or collect what each step gives:
//
//     InflateReader reader(DeflateFormat::gzip, input, cap);
//     while (!reader.done()) {
//         /* budget check */
//         auto chunk = reader.next();
//         if (!chunk) return fail(chunk.error());
//         use(*chunk);
//     }
//
// The input must hold exactly one stream (one member for gzip): a byte after
// it is corrupt. done() turns true only after the trailer has been verified.
// After an error the reader stays failed and returns the same error. The
// input is not copied and must outlive the reader.
class InflateReader {
public:
    InflateReader(DeflateFormat format, std::span<const std::uint8_t> input, std::size_t max_output);
    ~InflateReader();
    InflateReader(const InflateReader&) = delete;
    InflateReader& operator=(const InflateReader&) = delete;

    // The decoded bytes of this step (possibly empty on the last one); valid
    // until the next call.
    std::expected<std::span<const std::uint8_t>, GzipError> next();
    // The same step, written into `out` (at most out.size() bytes) instead of
    // the reader's own buffer: how many bytes it decoded.
    std::expected<std::size_t, GzipError> next_into(std::span<std::uint8_t> out);
    bool done() const;
    std::size_t total_out() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One gzip member decoded while its bytes still arrive, by the rules of
// InflateReader (the same header reader, inflater, CRC-32, size and nothing
// after the member). Each call is handed all of the input so far (the same
// bytes as before and any that came since; `whole` once nothing more will
// come) and decodes what it can of what it has not decoded yet into `out`:
// how many bytes it wrote, 0 while it waits for input. A failure stays.
class ArrivingGzip {
public:
    explicit ArrivingGzip(std::size_t max_output);
    ~ArrivingGzip();
    ArrivingGzip(const ArrivingGzip&) = delete;
    ArrivingGzip& operator=(const ArrivingGzip&) = delete;

    std::expected<std::size_t, GzipError> next_into(std::span<const std::uint8_t> input, bool whole,
                                                    std::span<std::uint8_t> out);
    // The member and its trailer proved, and the input whole.
    bool done() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The decoded size a gzip member states in its trailer, when that is at most
// max_output; nothing for an input too short to hold a member. Only a claim
// until the member has been decoded.
std::optional<std::size_t> gzip_stated_size(std::span<const std::uint8_t> bytes, std::size_t max_output);

// Decodes one whole gzip member in a single call into `out`, sized to what the
// member states: true when it decoded to exactly out.size() bytes, its header,
// CRC-32 and length proved and nothing after it. False for anything else,
// without saying why: the caller then decodes it with InflateReader, which
// refuses it with the exact error.
bool gzip_decompress_stated(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out);

// Whole-buffer forms. A gzip member that states its size within max_output is
// decoded into one buffer of that size; otherwise the result buffer starts at
// min(max_output, 64 KiB) and grows by doubling, never past max_output. Output
// of exactly max_output bytes is accepted; one byte more is too_large.
std::expected<std::vector<std::uint8_t>, GzipError> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_output);
std::expected<std::vector<std::uint8_t>, GzipError> inflate_raw(std::span<const std::uint8_t> bytes,
                                                                 std::size_t max_output);
std::expected<std::vector<std::uint8_t>, GzipError> zlib_decompress(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_output);

}  // namespace zv::core
