#pragma once

// The text a call-out shows on its card, in English or Spanish, for every
// payload. The wording is the system's fixed vocabulary; the renderer is a
// pure function of the payload and the language and never fails. It cuts
// nothing: the word and byte limits apply at delivery.

#include <optional>
#include <string>
#include <string_view>

#include "callouts/payload.hpp"

namespace zv::callouts {

// Empty for a class gap alert with nothing to say and an introduction with
// nothing to introduce, and for a payload whose shared record is missing.
std::string render_callout_text(const CalloutPayload& payload, CalloutLanguage language);

// The gaps of an alert: a side counts only when the alert watches it and its
// reading exists and is not stale.
struct ClassGapValues {
    std::optional<double> ahead_s;
    std::optional<double> behind_s;
};
ClassGapValues class_gap_reading(const GapAlertEvent& alert);

// "{base} Best, {label}." with the best zone's label; none without a best zone.
std::optional<std::string> brake_verdict_with_best(const std::optional<BrakeZoneVerdict>& best,
                                                   CalloutLanguage language, std::string_view base);

// The introduction's text by its form: the conditions with their lead-in
// when it is used, the setup name warning, or the follow-up.
std::string introduction_text(const IntroductionRecord& record, CalloutLanguage language);

}  // namespace zv::callouts
