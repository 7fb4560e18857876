/*
 * Builds UTC time texts from whole seconds plus a trimmed fraction, and supplies the shared
 * default clock.
 */
#include "storage/time_text.hpp"

#include <chrono>
#include <cstdint>

namespace zv::storage {

std::string rfc3339_text(core::WallTime t) {
    using namespace std::chrono;
    std::string out = core::format_rfc3339_utc_seconds(t);
    out.pop_back();  // the "Z"
    // Flooring keeps the fraction non-negative before 1970 too.
    auto nanos = static_cast<std::int64_t>(duration_cast<nanoseconds>(t - floor<seconds>(t)).count());
    if (nanos != 0) {
        int digits = 9;
        // 5 ms is 5000000 ns: two rounds leave 5 with three digits, padded to .005.
        while (digits > 3 && nanos % 1000 == 0) {
            nanos /= 1000;
            digits -= 3;
        }
        std::string fraction = std::to_string(nanos);
        out += '.';
        out.append(static_cast<std::size_t>(digits) - fraction.size(), '0');
        out += fraction;
    }
    out += "+00:00";
    return out;
}

const core::Clock& system_clock() {
    static const core::SystemClock clock;
    return clock;
}

}  // namespace zv::storage
