#pragma once

// The byte-capped buffer that one overlay frame is serialised into: each
// piece of JSON text is counted against the frame's cap and appended escaped
// for a string literal of the frame script.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace zv::overlays {

struct FrameWriteError {
    std::string message;
};

class FrameBuffer {
public:
    explicit FrameBuffer(std::size_t byte_cap) : byte_cap_(byte_cap) {}

    const std::string& text() const { return text_; }
    // Unescaped bytes taken so far.
    std::size_t byte_count() const { return byte_count_; }

private:
    friend std::expected<void, FrameWriteError> frame_capped_write(FrameBuffer& frame, std::string_view piece);

    std::size_t byte_cap_;
    std::size_t byte_count_ = 0;
    std::string text_;
};

// Appends `piece` escaped for the script string (quotation mark and backslash
// get a backslash, control characters become \u00xx, U+2028 and U+2029 their
// escapes). A piece that would take the count past the cap is not appended:
// the frame is over the byte cap.
std::expected<void, FrameWriteError> frame_capped_write(FrameBuffer& frame, std::string_view piece);

}  // namespace zv::overlays
