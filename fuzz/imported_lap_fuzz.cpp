// libFuzzer target for the readers of an imported lap: the strict imported
// JSON reader, the sample document proof (plain, and gzip of the same text)
// and the save context. Each must answer with a value or a refusal, never
// crash, and what they accept must hold up: the plain and gzip forms of one
// accepted document agree, and an accepted context writes to a text that
// reads back to an equal context.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "workspace/imported_sample_codec.hpp"
#include "core/gzip.hpp"
#include "core/hash.hpp"
#include "fuzz_support.hpp"

namespace {

using zv::fuzz::require;

const zv::telemetry::ReadBudget& open_fuzz_budget() {
    static const zv::telemetry::ReadBudget budget{
        .cancel = {}, .deadline = zv::core::MonotonicTime::max(), .clock = nullptr};
    return budget;
}

bool numbers_are_finite(const zv::core::Json& value) {
    if (value.is_number()) return std::isfinite(value.get<double>());
    if (value.is_array() || value.is_object()) {
        for (const auto& item : value) {
            if (!numbers_are_finite(item)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zv::fuzz::quiet_logs();
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& budget = open_fuzz_budget();

    if (const auto value = zv::workspace::read_imported_json_value(text, budget)) {
        require(numbers_are_finite(*value));
    }

    if (const auto plain = zv::workspace::decode_garage61_samples(bytes, true, budget)) {
        require(plain->sample_count >= 1 && plain->sample_count <= zv::workspace::kImportedSamplesMaxCount);
        require(plain->decoded.size() == size && plain->decoded_sha256 == zv::core::sha256_hex(bytes));
        const auto packed = zv::core::gzip_compress(bytes);
        require(packed.has_value());
        const auto unpacked = zv::workspace::decode_garage61_samples(*packed, false, budget);
        require(unpacked.has_value() && unpacked->decoded_sha256 == plain->decoded_sha256 &&
                unpacked->sample_count == plain->sample_count);
    }
    // The input itself as a gzip member: mostly refused, never a crash.
    (void)zv::workspace::decode_garage61_samples(bytes, false, budget);

    if (const auto context = zv::workspace::parse_imported_save_context(text)) {
        if (const auto written = zv::workspace::write_imported_save_context(*context)) {
            const auto again = zv::workspace::parse_imported_save_context(*written);
            require(again.has_value() && zv::workspace::imported_save_contexts_equal(*again, *context));
        }
    }
    return 0;
}
