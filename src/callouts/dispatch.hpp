#pragma once

// The dispatch pass: once per step it walks the queued call-outs, most urgent
// first, and delivers at most one of them (spoken and on the card), keeps the
// others waiting for a later tick or retires them. It waits for the holds, a
// calm stretch of driving and the speaking budget, re-checks that each
// call-out still applies, fits its texts to the delivery limits and hands it
// to the voice and the card.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callouts/metrics.hpp"
#include "callouts/scheduler.hpp"

namespace zv::callouts {

inline constexpr std::size_t kUrgentWordLimit = 5;
inline constexpr std::size_t kWordLimit = 12;
inline constexpr std::size_t kTextByteLimit = 240;

// What the voice keeps of a delivery beside the texts.
struct DispatchDelivery {
    std::uint64_t duration_ms = 0;
    std::uint8_t urgency = 0;
    std::uint8_t kind = kNoKind;
    CalloutTone tone = CalloutTone::neutral;
    std::vector<CalloutMetric> metrics;
};

// 5 words below urgency 2, else 12.
std::size_t word_limit(std::uint8_t urgency);
// The text within `max_words` and `max_bytes`: a composed text is taken by
// its sentences, and a later sentence that would break a limit is left out
// rather than cut. None when even the first sentence breaks one (or the text
// is empty).
std::optional<std::string> fit_callout_text(std::string_view text, std::size_t max_words, std::size_t max_bytes);
// 14 characters a second, at least one second.
std::uint64_t speech_duration_ms(std::string_view spoken_text);

// A pit service request is said only with the car in the pit lane (the
// frame's pit flag) and its lap progress, a finite fraction, in [0, 0.05).
bool pit_flag_admits_requests(const TriggerContext& context);
// The request is one of the frame's current pit service requests.
bool matches_current_request(const PitServiceRequest& request, const TriggerContext& context);

// The hold checks that run first; true while a hold keeps speech back.
bool update_external_hold(CalloutScheduler& scheduler, std::uint64_t now_ms);
bool update_talking_hold(CalloutScheduler& scheduler, std::uint64_t now_ms, std::uint8_t addressing);

void dispatch_callouts(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                       const TriggerContext* context, CalloutCommands& out);

}  // namespace zv::callouts
