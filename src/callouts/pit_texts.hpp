#pragma once

// The pit service texts: one change of the pit service requests, the recap
// of everything requested at pit entry or exit, and the tyre readings taken
// during the stop. Each is short enough to be spoken.

#include <cstddef>
#include <optional>
#include <string>

#include "callouts/payload.hpp"

namespace zv::callouts {

std::string pit_service_request_text(const PitServiceRequest& request, CalloutLanguage language);

enum class PitRecapMoment : std::uint8_t { entry, exit };
// The prefix, then the items that fit in both languages within 199 bytes
// and 12 words, then a full stop.
std::string pit_request_summary_text(const PitRequestSummary& summary, PitRecapMoment moment,
                                     CalloutLanguage language);

// The lowest of the twelve tread readings when it lies on a single tyre
// (tyres in report order), and whether it is only that tyre's middle
// reading; none when every tyre reads 100 percent.
struct LowestTread {
    std::size_t tyre = 0;
    bool middle = false;
};
std::optional<LowestTread> lowest_tread_reading(const PitTyreReport& report);

// Empty when the lowest reading cannot name a single tyre.
std::string tyres_pit_exit_text(const TyresPitExitRecord& record, CalloutLanguage language);

}  // namespace zv::callouts
