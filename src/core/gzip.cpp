/*
 * Compresses and decompresses gzip, zlib and raw deflate data held in memory. Compression runs
 * through one zlib loop that appends to a growing vector, with the gzip header and trailer added
 * by hand around raw deflate. Stepwise decoding parses the gzip header, inflates in bounded steps,
 * counts and checksums the output, and compares both with the trailer. One such decoder views the
 * complete input from the start, the other is handed a growing input at each call; in both the
 * first error is final. A whole gzip decode first tries a single libdeflate pass and falls back to
 * the stepwise reader.
 */
#include "core/gzip.hpp"

#include "core/try.hpp"

#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <optional>
#include <utility>

namespace zv::core {

namespace {

// Pinned so that output is reproducible byte for byte.
constexpr int kLevel = 6;
constexpr int kMemLevel = 8;
// A negative value tells zlib to write or expect bare deflate data, without header or checksum.
constexpr int kRawWindowBits = -15;
// The same window size with a positive sign: zlib handles the zlib header and the Adler-32
// checksum itself.
constexpr int kZlibWindowBits = 15;

constexpr std::size_t kDeflateOutChunk = 16 * 1024;
// Caps the first reservation of a collected result, so that a generous output limit does not cost
// memory up front.
constexpr std::size_t kInitialCollect = 64 * 1024;

// Written unchanged in front of each member; its length is also the least a parsed header can
// have.
constexpr std::array<std::uint8_t, 10> kGzipHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
constexpr std::size_t kGzipTrailerSize = 8;

// Flag bits of the fourth header byte. The optional fields follow the fixed part as extra, name,
// comment and then header checksum, which is not the order of the bits.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagsReserved = 0xe0;

// The stream's own message is preferred because it names the exact fault; the text for the code is
// generic, and the bare number is the last resort.
std::string zlib_message(const z_stream& zs, int rc) {
    if (zs.msg != nullptr) return zs.msg;
    const char* text = zError(rc);
    return text != nullptr ? text : "zlib error " + std::to_string(rc);
}

GzipError corrupt(std::string message) { return GzipError{GzipErrorKind::corrupt, std::move(message)}; }

// zlib counts in uInt; feed larger inputs in pieces.
void feed(z_stream& zs, std::span<const std::uint8_t> input, std::size_t& offset) {
    // Input that zlib has not read yet must stay in place: it stops early when its output is full,
    // and a new next_in would skip those bytes.
    if (zs.avail_in != 0 || offset >= input.size()) return;
    const std::size_t n = std::min<std::size_t>(input.size() - offset, UINT_MAX);
    zs.next_in = input.data() + offset;
    zs.avail_in = static_cast<uInt>(n);
    // Counts bytes handed over, not bytes read; whatever zlib still holds unread is in avail_in.
    offset += n;
}

// crc32_z takes a size_t length, so unlike the stream input this needs no splitting into uInt
// pieces.
std::uint32_t crc32_of(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller guarantees four readable bytes. Each is widened before its shift, because a plain
// byte would be promoted to int and a large p[3] shifted by 24 does not fit there.
std::uint32_t get_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The member's trailer at `tail` against what was decoded: its CRC-32, then its size mod 2^32.
std::expected<void, GzipError> check_gzip_trailer(const std::uint8_t* tail, std::uint32_t crc, std::size_t total) {
    if (get_le32(tail) != crc) return std::unexpected(corrupt("gzip CRC-32 mismatch"));
    // The decoded size is cut to 32 bits just as the trailer stores it: 4294967301 decoded bytes
    // match a stored 5.
    if (get_le32(tail + 4) != static_cast<std::uint32_t>(total)) return std::unexpected(corrupt("gzip size mismatch"));
    return {};
}

// Owns one zlib compression state. The constructor has no return value to report a failed init
// with, so it keeps the message and the first run returns it; a later zlib failure is kept the
// same way and ends the stream's use.
class DeflateStream {
public:
    explicit DeflateStream(int window_bits) {
        const int rc = deflateInit2(&zs_, kLevel, Z_DEFLATED, window_bits, kMemLevel, Z_DEFAULT_STRATEGY);
        if (rc == Z_OK) {
            ready_ = true;
        } else {
            error_ = "deflate init failed: " + zlib_message(zs_, rc);
        }
    }
    ~DeflateStream() {
        if (ready_) deflateEnd(&zs_);
    }
    // zlib's internal state points back at the z_stream it was set up with, so this object has to
    // stay where it was built.
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    // Compresses `input` onto `out`; with `finish` the stream is ended as well.
    std::expected<void, std::string> run(std::span<const std::uint8_t> input, bool finish,
                                         std::vector<std::uint8_t>& out) {
        if (error_) return std::unexpected(*error_);
        std::size_t offset = 0;
        for (;;) {
            feed(zs_, input, offset);
            // Worked out after feeding, so the round that hands over the last piece already asks
            // for the finish. Later rounds keep asking, as zlib requires once finishing has begun;
            // asking sooner would end the stream after the first piece of a very large input.
            const bool all_fed = offset == input.size();
            const int flush = finish && all_fed ? Z_FINISH : Z_NO_FLUSH;
            const std::size_t old = out.size();
            // Grown by a full chunk for deflate to write into, then cut back to what it wrote. The
            // output pointer is set again each round because growing may move the buffer.
            out.resize(old + kDeflateOutChunk);
            zs_.next_out = out.data() + old;
            zs_.avail_out = static_cast<uInt>(kDeflateOutChunk);
            const int rc = deflate(&zs_, flush);
            // With 10 bytes before the call and 16000 of the 16384 left unused, the size becomes
            // 10 + 384 = 394.
            out.resize(old + (kDeflateOutChunk - zs_.avail_out));
            // Z_BUF_ERROR only says no progress was possible this call.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                error_ = zlib_message(zs_, rc);
                return std::unexpected(*error_);
            }
            if (flush == Z_FINISH) {
                // Any other accepted code here means that zlib ran out of output space, so the
                // loop goes round with a fresh chunk.
                if (rc == Z_STREAM_END) return {};
            } else if (all_fed && zs_.avail_in == 0 && zs_.avail_out != 0) {
                // All input is read and the chunk was not filled, so zlib has nothing more to give
                // for now. A full chunk could mean pending output and takes another round. Data
                // that zlib still buffers comes out in a later run or at the finish.
                return {};
            }
        }
    }

private:
    z_stream zs_{};
    bool ready_ = false;
    std::optional<std::string> error_;
};

// A single run with the finish flag does the whole job; the window bits alone decide between bare
// deflate and zlib framing.
std::expected<std::vector<std::uint8_t>, std::string> deflate_whole(int window_bits,
                                                                     std::span<const std::uint8_t> bytes) {
    DeflateStream stream(window_bits);
    std::vector<std::uint8_t> out;
    ZV_TRY(stream.run(bytes, true, out));
    return out;
}

// Returns the offset of the deflate data after a gzip member header.
std::expected<std::size_t, GzipError> parse_gzip_header(std::span<const std::uint8_t> in) {
    // After this check the ten fixed bytes can be indexed freely. Further down, pos never exceeds
    // in.size(), so the subtractions that test the remaining length cannot wrap.
    if (in.size() < kGzipHeader.size()) return std::unexpected(corrupt("truncated gzip header"));
    if (in[0] != 0x1f || in[1] != 0x8b) return std::unexpected(corrupt("not a gzip stream"));
    if (in[2] != 8) return std::unexpected(corrupt("unsupported gzip compression method"));
    const std::uint8_t flags = in[3];
    // An unknown flag could announce a field this parser cannot skip, and the start of the deflate
    // data would then be misplaced.
    if ((flags & kFlagsReserved) != 0) return std::unexpected(corrupt("reserved gzip header flags set"));
    std::size_t pos = kGzipHeader.size();
    if ((flags & kFlagExtra) != 0) {
        if (in.size() - pos < 2) return std::unexpected(corrupt("truncated gzip header"));
        // Two bytes, low one first: 0x05 0x01 give 5 + 256 = 261 bytes to skip.
        const std::size_t xlen = static_cast<std::size_t>(in[pos]) | static_cast<std::size_t>(in[pos + 1]) << 8;
        pos += 2;
        if (in.size() - pos < xlen) return std::unexpected(corrupt("truncated gzip header"));
        pos += xlen;
    }
    // Both texts end at a zero byte and carry no length, so they are skipped by searching for it.
    // The name comes before the comment when both are present.
    for (const std::uint8_t text_flag : {kFlagName, kFlagComment}) {
        if ((flags & text_flag) == 0) continue;
        const auto nul = std::find(in.begin() + static_cast<std::ptrdiff_t>(pos), in.end(), std::uint8_t{0});
        if (nul == in.end()) return std::unexpected(corrupt("truncated gzip header"));
        pos = static_cast<std::size_t>(nul - in.begin()) + 1;
    }
    if ((flags & kFlagHeaderCrc) != 0) {
        if (in.size() - pos < 2) return std::unexpected(corrupt("truncated gzip header"));
        // Covers all header bytes before the checksum itself, optional fields included, and keeps
        // only the low 16 bits of the CRC-32.
        const std::uint32_t expected = crc32_of(0, in.first(pos)) & 0xffffu;
        const std::uint32_t stored = static_cast<std::uint32_t>(in[pos]) | static_cast<std::uint32_t>(in[pos + 1]) << 8;
        if (expected != stored) return std::unexpected(corrupt("gzip header checksum mismatch"));
        pos += 2;
    }
    return pos;
}

// One decompressor per thread: it holds no state between calls, and making
// one costs more than decoding a small blob.
libdeflate_decompressor* thread_decompressor() {
    // Gives the thread-local value a destructor, so the decompressor is freed when its thread
    // ends. If the allocation fails the pointer stays null, and the caller has to test for that.
    struct Owned {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        ~Owned() { libdeflate_free_decompressor(d); }
    };
    thread_local const Owned owned;
    return owned.d;
}

// Steps a reader to its end and joins the chunks. Each chunk is a view of the reader's own buffer,
// which the next step overwrites, so it is copied out before the loop goes on.
std::expected<std::vector<std::uint8_t>, GzipError> collect(DeflateFormat format, std::span<const std::uint8_t> bytes,
                                                             std::size_t max_output) {
    InflateReader reader(format, bytes, max_output);
    std::vector<std::uint8_t> out;
    out.reserve(std::min(max_output, kInitialCollect));
    while (!reader.done()) {
        auto chunk = ZV_TRY(reader.next());
        // The reader has already refused anything past max_output.
        const std::size_t need = out.size() + chunk.size();
        // Capacity doubles but stops at the limit: with 64 KiB held and a limit of 100 KiB the
        // next reservation is 100 KiB, not 128.
        if (need > out.capacity()) out.reserve(std::min(max_output, std::max(need, out.capacity() * 2)));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

}  // namespace

// ---- GzipWriter ----

struct GzipWriter::State {
    // Raw, because the header already stands in the output below and finish appends the trailer;
    // zlib must add no framing of its own.
    DeflateStream stream{kRawWindowBits};
    std::vector<std::uint8_t> out{kGzipHeader.begin(), kGzipHeader.end()};
    std::uint32_t crc = 0;
    std::uint32_t size_mod32 = 0;
    bool finished = false;
};

GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is a complete type, which the unique pointer needs to delete it.
GzipWriter::~GzipWriter() = default;
// The source is left with a null state, which is why write and finish test the pointer first and
// treat a moved-from writer as finished.
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;

std::expected<void, std::string> GzipWriter::write(std::span<const std::uint8_t> bytes) {
    if (!state_ || state_->finished) return std::unexpected(std::string{"gzip writer already finished"});
    // Checksum and size advance only once the stream has taken the bytes. After a failure the
    // stream keeps its error, so later writes and the finish return it too.
    if (auto r = state_->stream.run(bytes, false, state_->out); !r) return r;
    state_->crc = crc32_of(state_->crc, bytes);
    // ISIZE is the input length modulo 2^32.
    state_->size_mod32 += static_cast<std::uint32_t>(bytes.size());
    return {};
}

std::expected<void, std::string> GzipWriter::write(std::string_view bytes) {
    return write(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::expected<std::vector<std::uint8_t>, std::string> GzipWriter::finish() {
    if (!state_ || state_->finished) return std::unexpected(std::string{"gzip writer already finished"});
    // Set before the stream is ended, so that a finish that fails cannot be tried again on a
    // half-ended stream.
    state_->finished = true;
    ZV_TRY(state_->stream.run({}, true, state_->out));
    // Checksum first, then size: the order in which check_gzip_trailer reads them back.
    put_le32(state_->out, state_->crc);
    put_le32(state_->out, state_->size_mod32);
    // The buffer is a member, not a local, so without the explicit move it would be copied.
    return std::move(state_->out);
}

// Empty input still gives a complete member: 10 header bytes, 2 for an empty final block and 8
// trailer bytes, 20 in all.
std::expected<std::vector<std::uint8_t>, std::string> gzip_compress(std::span<const std::uint8_t> bytes) {
    GzipWriter writer;
    ZV_TRY(writer.write(bytes));
    return writer.finish();
}

std::expected<std::vector<std::uint8_t>, std::string> gzip_compress(std::string_view bytes) {
    return gzip_compress(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::expected<std::vector<std::uint8_t>, std::string> deflate_raw(std::span<const std::uint8_t> bytes) {
    return deflate_whole(kRawWindowBits, bytes);
}

std::expected<std::vector<std::uint8_t>, std::string> zlib_compress(std::span<const std::uint8_t> bytes) {
    return deflate_whole(kZlibWindowBits, bytes);
}

// ---- InflateReader ----

struct InflateReader::State {
    // Runs from start through body to done. A failure in start or body leads to failed; done and
    // failed are both final.
    enum class Phase { start, body, done, failed };

    DeflateFormat format;
    // A view, not a copy: the caller keeps the bytes alive and unchanged for as long as it steps
    // the reader.
    std::span<const std::uint8_t> input;
    std::size_t max_output;
    Phase phase = Phase::start;
    std::optional<GzipError> error;
    z_stream zs{};
    bool zs_ready = false;
    std::size_t offset = 0;  // next input byte not yet handed to zlib
    // Decoded bytes accepted so far. It stays at or below max_output, so the subtraction in
    // next_into cannot wrap.
    std::size_t total = 0;
    std::uint32_t crc = 0;
    // Holds the chunks that next returns; its size also bounds a step that writes into a caller's
    // buffer.
    std::array<std::uint8_t, kInflateStep> buf{};

    State(DeflateFormat f, std::span<const std::uint8_t> in, std::size_t max) : format(f), input(in), max_output(max) {}
    ~State() {
        if (zs_ready) inflateEnd(&zs);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The error is copied before it is moved out, because later calls answer with the kept copy.
    std::unexpected<GzipError> fail(GzipError e) {
        phase = Phase::failed;
        error = e;
        return std::unexpected(std::move(e));
    }

    std::expected<void, GzipError> start() {
        if (format == DeflateFormat::gzip) {
            auto header = ZV_TRY(parse_gzip_header(input));
            offset = header;
        }
        // For gzip the header has just been skipped and finish_stream checks the trailer, so zlib
        // sees bare deflate data there, as it does for raw input.
        const int bits = format == DeflateFormat::zlib ? kZlibWindowBits : kRawWindowBits;
        const int rc = inflateInit2(&zs, bits);
        if (rc != Z_OK) return std::unexpected(GzipError{GzipErrorKind::internal, "inflate init failed: " + zlib_message(zs, rc)});
        // Set only after a successful init, so the destructor ends only a state that exists.
        zs_ready = true;
        phase = Phase::body;
        return {};
    }

    // Fills `out` as far as one step allows; returns true when the stream ended.
    std::expected<bool, GzipError> inflate_step(std::span<std::uint8_t> out) {
        zs.next_out = out.data();
        // The narrowing loses nothing: next_into has already limited the span to one step.
        zs.avail_out = static_cast<uInt>(out.size());
        for (;;) {
            feed(zs, input, offset);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            switch (rc) {
                case Z_STREAM_END:
                    return true;
                case Z_OK:
                    // The output is full, which says nothing about the end of the stream. If its
                    // end is still unread, the next step may produce zero bytes and only then
                    // report it.
                    if (zs.avail_out == 0) return false;
                    // There was room left for output and no input remains, so the data stopped
                    // before its final block was complete.
                    if (zs.avail_in == 0 && offset == input.size()) return std::unexpected(corrupt("truncated stream"));
                    break;  // only a piece of a very large input was fed
                // zlib could make no progress. With all input used up this is truncation as well,
                // not damage.
                case Z_BUF_ERROR:
                    if (zs.avail_in == 0 && offset == input.size()) return std::unexpected(corrupt("truncated stream"));
                    return std::unexpected(corrupt(zlib_message(zs, rc)));
                // Only a zlib header can ask for a dictionary, and this reader has none to offer.
                case Z_NEED_DICT:
                    return std::unexpected(corrupt("stream needs a preset dictionary"));
                case Z_DATA_ERROR:
                    return std::unexpected(corrupt(zlib_message(zs, rc)));
                default:
                    return std::unexpected(GzipError{GzipErrorKind::internal, zlib_message(zs, rc)});
            }
        }
    }

    // After the deflate stream: trailer (gzip) and nothing else.
    std::expected<void, GzipError> finish_stream() {
        // Bytes after the stream are those zlib was given but did not read, plus those never fed.
        // They form the end of the input: with 100 bytes all fed and 8 unread, the tail starts at
        // byte 92.
        const std::size_t rest = zs.avail_in + (input.size() - offset);
        const std::uint8_t* tail = input.data() + (input.size() - rest);
        if (format == DeflateFormat::gzip) {
            if (rest < kGzipTrailerSize) return std::unexpected(corrupt("truncated gzip trailer"));
            if (auto checked = check_gzip_trailer(tail, crc, total); !checked) return checked;
            // Tested after the trailer, so surplus bytes are reported only for a member whose own
            // checksum and size match.
            if (rest > kGzipTrailerSize) return std::unexpected(corrupt("trailing data after gzip member"));
        } else if (rest != 0) {
            return std::unexpected(corrupt("trailing data after compressed stream"));
        }
        return {};
    }
};

InflateReader::InflateReader(DeflateFormat format, std::span<const std::uint8_t> input, std::size_t max_output)
    : state_(std::make_unique<State>(format, input, max_output)) {}

InflateReader::~InflateReader() = default;

bool InflateReader::done() const { return state_->phase == State::Phase::done; }

std::size_t InflateReader::total_out() const { return state_->total; }

// The returned view is valid until the next call, which decodes into the same buffer.
std::expected<std::span<const std::uint8_t>, GzipError> InflateReader::next() {
    auto produced = ZV_TRY(next_into(state_->buf));
    return std::span<const std::uint8_t>{state_->buf.data(), produced};
}

std::expected<std::size_t, GzipError> InflateReader::next_into(std::span<std::uint8_t> out) {
    State& s = *state_;
    if (s.phase == State::Phase::failed) return std::unexpected(*s.error);
    // Calls after the end produce nothing and leave the state alone.
    if (s.phase == State::Phase::done) return 0;
    if (s.phase == State::Phase::start) {
        if (auto r = s.start(); !r) return s.fail(std::move(r.error()));
    }
    // A larger buffer is filled only in part, and the return value says how far. This also limits
    // how much can be decoded past the output limit before it is noticed.
    out = out.first(std::min(out.size(), s.buf.size()));
    auto ended = s.inflate_step(out);
    if (!ended) return s.fail(std::move(ended.error()));
    const std::size_t produced = out.size() - s.zs.avail_out;
    // Written as a subtraction because a sum could overflow under a very large limit. With a limit
    // of 100 and 90 bytes decoded, 10 more pass and 11 fail; the refused bytes are already in the
    // buffer but are not counted.
    if (produced > s.max_output - s.total) {
        return s.fail(GzipError{GzipErrorKind::too_large,
                                "decoded size exceeds the limit of " + std::to_string(s.max_output) + " bytes"});
    }
    s.total += produced;
    // Raw data carries no checksum, and for zlib framing inflate checks its own.
    if (s.format == DeflateFormat::gzip) {
        s.crc = static_cast<std::uint32_t>(libdeflate_crc32(s.crc, out.data(), produced));
    }
    if (*ended) {
        // Runs after the last bytes have entered the count and the checksum. When the trailer does
        // not match, this last chunk is withheld, though earlier ones have already been handed
        // out.
        if (auto r = s.finish_stream(); !r) return s.fail(std::move(r.error()));
        s.phase = State::Phase::done;
    }
    return produced;
}

// ---- ArrivingGzip ----

struct ArrivingGzip::State {
    std::size_t max_output;
    std::optional<GzipError> error;
    z_stream zs{};
    bool zs_ready = false;
    bool ended = false;  // the deflate stream ended; the trailer may still be on its way
    bool done = false;
    std::size_t offset = 0;  // next input byte not yet handed to zlib
    std::size_t total = 0;
    std::uint32_t crc = 0;

    explicit State(std::size_t max) : max_output(max) {}
    ~State() {
        if (zs_ready) inflateEnd(&zs);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::unexpected<GzipError> fail(GzipError e) {
        error = e;
        return std::unexpected(std::move(e));
    }

    // Handles the bytes after the deflate data and never produces output. More than eight are
    // refused at once, while fewer become an error only when no more input can come.
    std::expected<std::size_t, GzipError> trailer(std::span<const std::uint8_t> input, bool whole) {
        const std::size_t rest = input.size() - offset;
        if (rest > kGzipTrailerSize) return fail(corrupt("trailing data after gzip member"));
        // Even a complete trailer is not judged yet, since a further byte might still arrive and
        // count as trailing data.
        if (!whole) return 0;
        if (rest < kGzipTrailerSize) return fail(corrupt("truncated gzip trailer"));
        const std::uint8_t* tail = input.data() + offset;
        if (auto checked = check_gzip_trailer(tail, crc, total); !checked) return fail(std::move(checked.error()));
        done = true;
        return 0;
    }

    // The input must hold everything received so far, from the first byte, not just the newest
    // piece, because offset indexes into it across calls. The caller may move its buffer between
    // calls, as the pointer is set anew each time. A result of 0 without done asks for more input.
    std::expected<std::size_t, GzipError> next(std::span<const std::uint8_t> input, bool whole,
                                               std::span<std::uint8_t> out) {
        if (error) return std::unexpected(*error);
        if (done) return 0;
        if (!zs_ready) {
            // A header cut short reads as a bad one: wait for more, judge it once whole.
            auto header = parse_gzip_header(input);
            if (!header) return whole ? fail(std::move(header.error())) : std::expected<std::size_t, GzipError>(0);
            const int rc = inflateInit2(&zs, kRawWindowBits);
            if (rc != Z_OK) return fail(GzipError{GzipErrorKind::internal, "inflate init failed: " + zlib_message(zs, rc)});
            zs_ready = true;
            offset = *header;
        }
        if (ended) return trailer(input, whole);
        zs.next_in = const_cast<Bytef*>(input.data() + offset);
        zs.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size() - offset, std::numeric_limits<uInt>::max()));
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
        const uInt fed = zs.avail_in;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Moves past what inflate read, not what it was offered: 50 offered with 8 left unread
        // adds 42, and those 8 are offered again next time.
        offset += fed - zs.avail_in;
        const std::size_t produced = out.size() - zs.avail_out;
        if (produced > max_output - total) {
            return fail(GzipError{GzipErrorKind::too_large,
                                  "decoded size exceeds the limit of " + std::to_string(max_output) + " bytes"});
        }
        total += produced;
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, out.data(), produced));
        switch (rc) {
            case Z_STREAM_END:
                ended = true;
                // The trailer may have arrived together with the last data, so it is tried at
                // once. If it is incomplete the decoded bytes are still returned, and later calls
                // go straight to the trailer.
                ZV_TRY(trailer(input, whole));
                return produced;
            case Z_OK:
            case Z_BUF_ERROR:
                // Truncation needs all three: no more input to come, all of it read, and room left
                // in the output. A full output may just mean that more decoded bytes are waiting
                // for the next call; before the input is whole, running dry is normal.
                if (whole && offset == input.size() && zs.avail_out != 0) return fail(corrupt("truncated stream"));
                return produced;
            case Z_NEED_DICT: return fail(corrupt("stream needs a preset dictionary"));
            case Z_DATA_ERROR: return fail(corrupt(zlib_message(zs, rc)));
            default: return fail(GzipError{GzipErrorKind::internal, zlib_message(zs, rc)});
        }
    }
};

ArrivingGzip::ArrivingGzip(std::size_t max_output) : state_(std::make_unique<State>(max_output)) {}

ArrivingGzip::~ArrivingGzip() = default;

std::expected<std::size_t, GzipError> ArrivingGzip::next_into(std::span<const std::uint8_t> input, bool whole,
                                                              std::span<std::uint8_t> out) {
    return state_->next(input, whole, out);
}

bool ArrivingGzip::done() const { return state_->done; }

// Reads the last four bytes and checks nothing else, so the result is only a hint: the field holds
// the size modulo 2^32 and may be damaged. Absent when the input is too short for a member or the
// stated size is above the limit.
std::optional<std::size_t> gzip_stated_size(std::span<const std::uint8_t> bytes, std::size_t max_output) {
    constexpr std::size_t kSmallestMember = kGzipHeader.size() + 2 + kGzipTrailerSize;  // with an empty final block
    if (bytes.size() < kSmallestMember) return std::nullopt;
    const std::uint32_t stated = get_le32(bytes.data() + bytes.size() - 4);
    if (stated > max_output) return std::nullopt;
    return stated;
}

// The output span must have exactly the stated size. False stands for every kind of failure
// without telling them apart, and the span may then be partly written.
bool gzip_decompress_stated(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) {
    auto header = parse_gzip_header(bytes);
    // The header offset never exceeds the input size, so this subtraction cannot wrap, nor can the
    // one for the body below.
    if (!header || bytes.size() - *header < kGzipTrailerSize) return false;
    const std::span<const std::uint8_t> body = bytes.subspan(*header, bytes.size() - *header - kGzipTrailerSize);
    libdeflate_decompressor* decompressor = thread_decompressor();
    if (decompressor == nullptr) return false;
    std::size_t read = 0;
    std::size_t written = 0;
    // This variant reports how many input bytes were read, which the check below needs to notice
    // data between the stream's end and the trailer.
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(decompressor, body.data(), body.size(), out.data(),
                                                                  out.size(), &read, &written);
    // The stream must end exactly at the trailer and fill exactly the stated size.
    if (rc != LIBDEFLATE_SUCCESS || read != body.size() || written != out.size()) return false;
    const std::uint8_t* trailer = bytes.data() + bytes.size() - kGzipTrailerSize;
    return get_le32(trailer) == static_cast<std::uint32_t>(libdeflate_crc32(0, out.data(), out.size())) &&
           get_le32(trailer + 4) == static_cast<std::uint32_t>(out.size());
}

std::expected<std::vector<std::uint8_t>, GzipError> gzip_decompress(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_output) {
    if (const auto stated = gzip_stated_size(bytes, max_output)) {
        // The allocation stays within max_output, because a larger stated size was refused above.
        std::vector<std::uint8_t> out(*stated);
        if (gzip_decompress_stated(bytes, out)) return out;
    }
    // Stated past the cap, misstated or corrupt: the stepwise decode names the error.
    return collect(DeflateFormat::gzip, bytes, max_output);
}

std::expected<std::vector<std::uint8_t>, GzipError> inflate_raw(std::span<const std::uint8_t> bytes,
                                                                 std::size_t max_output) {
    // Raw deflate data states no size, so there is no single-pass attempt here.
    return collect(DeflateFormat::raw, bytes, max_output);
}

std::expected<std::vector<std::uint8_t>, GzipError> zlib_decompress(std::span<const std::uint8_t> bytes,
                                                                     std::size_t max_output) {
    // The checksum that ends the zlib framing is verified by inflate itself, so the reader only
    // has to refuse bytes after it.
    return collect(DeflateFormat::zlib, bytes, max_output);
}

}  // namespace zv::core
