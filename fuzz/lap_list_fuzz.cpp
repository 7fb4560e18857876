// libFuzzer target for the record readers of backend replies that come as
// parsed JSON: the cross-session lap list of the historical pages and the
// coverage counters of a lap comparison. Whatever the strict reader accepts,
// they must answer without crashing; an accepted list has one lap per element
// with canonical ids, and accepted counters are integers within the bound.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "history/cross_session_lap.hpp"
#include "core/json.hpp"
#include "engineer/comparison_coverage.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zv::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = zv::core::parse_strict(text);
    if (!parsed) return 0;

    const auto laps = zv::history::read_cross_session_laps(*parsed);
    if (laps) {
        require(parsed->is_array() && laps->size() == parsed->size());
        for (std::size_t i = 0; i < laps->size(); ++i) {
            const auto& element = (*parsed)[i];
            const auto& lap_id = element.is_array() ? element[0] : element["lapId"];
            require(lap_id == (*laps)[i].lap_id.to_string());
        }
    } else {
        require(!laps.error().message.empty());
    }

    if (zv::engineer::coverage_counters_valid(*parsed)) {
        const auto& coverage = (*parsed)["coverage"];
        require(coverage.size() == 4);
        for (const auto& [key, counter] : coverage.items()) {
            require(counter.is_number_integer() && counter.get<std::int64_t>() >= 0 &&
                    counter.get<std::int64_t>() <= 512);
        }
    }
    return 0;
}
