// libFuzzer target for the strict JSON reader, which every piece of outside
// JSON goes through (files, IPC arguments, HTTP replies). The reader must
// answer with a value or an error, never crash; an error points inside the
// text; and what it accepts must survive our writers: written and read again
// it is the same value, and the canonical form reads back and writes to the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fuzz_support.hpp"

namespace {

using zv::fuzz::require;

void check_round_trip(const zv::core::Json& value) {
    using zv::core::parse_strict;
    const std::string written = zv::core::write_json(value);
    const auto again = parse_strict(written);
    require(again.has_value() && *again == value);

    const std::string canonical = zv::core::canonical_json(value);
    const auto canonical_again = parse_strict(canonical);
    require(canonical_again.has_value() && zv::core::canonical_json(*canonical_again) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = zv::core::parse_strict(text);
    if (parsed) {
        check_round_trip(*parsed);
    } else {
        require(!parsed.error().message.empty() && parsed.error().offset <= size);
    }

    // Tight limits take the refusal paths of depth, string length and size
    // on inputs the fuzzer can reach; they must agree with the plain read.
    const zv::core::JsonLimits tight{.max_bytes = 256, .max_depth = 4, .max_string_bytes = 16};
    const auto limited = zv::core::parse_strict(text, tight);
    using Kind = zv::core::JsonErrorKind;
    if (limited) {
        require(parsed.has_value() && *limited == *parsed);
    } else {
        const Kind kind = limited.error().kind;
        require(limited.error().offset <= size);
        // Text the plain read accepts can only be refused for a limit.
        if (parsed) require(kind == Kind::TooLarge || kind == Kind::TooDeep || kind == Kind::StringTooLong);
    }
    return 0;
}
