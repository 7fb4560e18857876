#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zv::core {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubsequenceOnce) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut-off sequence: one replacement
        {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Long ASCII runs are checked a word at a time; what follows them still counts.
        {"0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
        {"01234567\xE2\x82", "01234567\xEF\xBF\xBD"},
        {"0123456\xE2\x82\xAC" "0123456789", "0123456\xE2\x82\xAC" "0123456789"},
        {"0123456\xE2\x82" "0123456789", "0123456\xEF\xBF\xBD" "0123456789"},
        // Runs of sixty-four bytes and more are stepped over in a loop of their own.
        {std::string(64, 'a') + "\xFF" + std::string(70, 'b'),
         std::string(64, 'a') + "\xEF\xBF\xBD" + std::string(70, 'b')},
        {std::string(63, 'a') + "\xC3\xA9" + std::string(128, 'b') + "\xE2\x82",
         std::string(63, 'a') + "\xC3\xA9" + std::string(128, 'b') + "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Utf8, EncodesEveryLength) {
    std::string out;
    for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
    EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, ControlCharactersAreWrittenOutAndOtherTextKept) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string_view("\x1b[2J\x00\x7f", 6), "\\x1b[2J\\x00\\x7f"},
        {"\xC2\x85 \xC2\x9F", "\\u0085 \\u009f"},
        // U+00A0 and U+00E9 are no control characters, nor is a lone backslash.
        {"\xC2\xA0\xC3\xA9 \\n \xE2\x82\xAC", "\xC2\xA0\xC3\xA9 \\n \xE2\x82\xAC"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << c.out;
}

// The text placed at the very end of a readable page, a page that cannot be
// read right after it: a check that reads one byte past the text stops the test.
class GuardedText {
public:
    GuardedText() {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* at = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<char*>(at);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;
    ~GuardedText() { munmap(base_, 2 * page_); }

    std::string_view place(std::string_view text) {
        char* start = base_ + page_ - text.size();
        std::memcpy(start, text.data(), text.size());
        return {start, text.size()};
    }

private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
};

TEST(Utf8, EveryLengthAroundTheBlockSizesIsJudgedWithoutReadingPastTheText) {
    GuardedText guarded;
    const std::string_view sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (std::size_t length = 0; length <= 200; ++length) {
        const std::string ascii(length, 'a');
        ASSERT_TRUE(is_valid_utf8(guarded.place(ascii))) << length;
        EXPECT_EQ(to_utf8_lossy(guarded.place(ascii)), ascii) << length;
        for (const std::string_view sequence : sequences) {
            for (std::size_t at = 0; at + sequence.size() <= length; ++at) {
                std::string text = ascii;
                text.replace(at, sequence.size(), sequence);
                ASSERT_TRUE(is_valid_utf8(guarded.place(text))) << length << " at " << at;
                // Cut: the lead without its last continuation byte, the rest ASCII.
                std::string cut = text;
                cut[at + sequence.size() - 1] = 'a';
                ASSERT_FALSE(is_valid_utf8(guarded.place(cut))) << length << " cut at " << at;
            }
            // Cut by the end of the text itself.
            if (length + 1 < sequence.size() || length == 0) continue;
            std::string ends_cut = ascii;
            ends_cut.replace(length - sequence.size() + 1, sequence.size() - 1, sequence.substr(0, sequence.size() - 1));
            ASSERT_FALSE(is_valid_utf8(guarded.place(ends_cut))) << length << " cut by the end";
        }
    }
}

}  // namespace
}  // namespace zv::core
