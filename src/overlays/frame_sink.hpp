#pragma once

// The byte-capped buffer that every overlay document is serialised into: each
// piece of JSON text is counted against the document's cap and appended
// escaped for a double-quoted string literal of the page script. A document
// that does not fit is refused as a whole, never delivered in part.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zv::overlays {

struct FrameWriteError {
    std::string message;
};

using FrameWrite = std::expected<void, FrameWriteError>;

class FrameBuffer {
public:
    // `capacity` is reserved up front so that a document of the usual size
    // needs no regrowth.
    explicit FrameBuffer(std::size_t byte_cap, std::size_t capacity = 0) : byte_cap_(byte_cap) {
        text_.reserve(capacity);
    }

    const std::string& text() const { return text_; }
    std::string take_text() { return std::move(text_); }
    // JSON bytes counted since construction or the last restart, before
    // escaping; it keeps counting past the cap.
    std::size_t byte_count() const { return byte_count_; }
    std::size_t byte_cap() const { return byte_cap_; }

    // Script text around a document (a prefix, a suffix): neither escaped nor
    // counted.
    void append_plain(std::string_view script) { text_ += script; }
    // Starts counting the next document of the same script under its own cap.
    void restart_count(std::size_t byte_cap) {
        byte_cap_ = byte_cap;
        byte_count_ = 0;
    }

private:
    friend FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece);

    std::size_t byte_cap_;
    std::size_t byte_count_ = 0;
    std::string text_;
};

// Appends `piece` escaped for the script string (quotation mark and backslash
// get a backslash, control characters become \u00xx, U+2028 and U+2029 their
// escapes). An empty piece always succeeds. A piece that takes the count past
// the cap is not appended and fails with "the frame is over the byte cap";
// the count keeps it, so every later non-empty piece fails too and a refused
// document cannot go on to look complete.
FrameWrite frame_capped_write(FrameBuffer& frame, std::string_view piece);

}  // namespace zv::overlays
