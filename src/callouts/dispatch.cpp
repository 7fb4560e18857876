/*
 * Decides, once per step, which queued call-outs go out now, which wait and which are given up.
 * dispatch_callouts builds a short-lived Pass that first updates the two holds, then walks the
 * urgent queue and after it the normal one. The holds, the running speech, the card and the
 * in-flight list live in the CalloutScheduler and carry over between steps, while the flags in the
 * Pass last for one pass. Stop and speak commands are appended to the caller's list in the order
 * they were decided, so the stop for an interrupted speech comes before the request that takes its
 * place.
 */
#include "callouts/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "callouts/calm.hpp"
#include "callouts/format.hpp"
#include "callouts/introduction.hpp"
#include "callouts/lap_time_speech.hpp"
#include "callouts/live_views.hpp"
#include "callouts/pit_lane_triggers.hpp"
#include "callouts/session_fuel_triggers.hpp"
#include "callouts/still_applies.hpp"
#include "callouts/texts.hpp"
#include "core/utf8.hpp"

namespace zv::callouts {

std::size_t word_limit(std::uint8_t urgency) { return urgency < 2 ? kUrgentWordLimit : kWordLimit; }

namespace {

// The sentences of a composed text: each ends at a '.', '!' or '?' that is
// followed by white space or the end, so decimals and lap clocks stay whole.
std::vector<std::string_view> sentences(std::string_view text) {
    // The parts are views into `text`, so they may be used only as long as the caller's text
    // lives.
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        const std::size_t after = i + 1;
        // "P3. Gap 1.5 seconds." gives "P3." and "Gap 1.5 seconds.": the point in 1.5 is followed
        // by a digit and ends nothing.
        if ((ch == '.' || ch == '!' || ch == '?') &&
            (after == text.size() || core::white_space_at_start(text.substr(after)) != 0)) {
            parts.push_back(text.substr(begin, after - begin));
            begin = after;
            // The whole run of white space is skipped, so the next part starts at its first word
            // and fit_callout_text can join parts with a single space.
            while (begin < text.size()) {
                const std::size_t n = core::white_space_at_start(text.substr(begin));
                if (n == 0) break;
                begin += n;
            }
            i = begin;
            continue;
        }
        ++i;
    }
    // A text without a closing mark still gives its last words as a part; after trailing white
    // space `begin` is at the end and no empty part is added.
    if (begin < text.size()) parts.push_back(text.substr(begin));
    return parts;
}

}  // namespace

std::optional<std::string> fit_callout_text(std::string_view text, std::size_t max_words, std::size_t max_bytes) {
    const auto fits = [&](std::string_view t) { return t.size() <= max_bytes && count_words(t) <= max_words; };
    std::string fitted;
    for (const std::string_view part : sentences(text)) {
        std::string next = fitted.empty() ? std::string(part) : fitted + " " + std::string(part);
        // A sentence that does not fit is passed over and the search goes on, so a shorter one
        // behind it can still get in. With a limit of 12 words and sentences of 5, 9 and 4 words,
        // the second would make 14 and is left out, and the third brings the total to 9.
        if (fits(next)) {
            fitted = std::move(next);
        } else if (fitted.empty()) {
            // The head of a call-out is what it says: without it nothing is said.
            return std::nullopt;
        }
    }
    // An empty text has no sentences and so never reaches the refusal in the loop; this test turns
    // it away.
    if (count_words(fitted) == 0) return std::nullopt;
    return fitted;
}

// The size is counted in bytes, so a letter of several bytes in UTF-8 counts more than once. 42
// bytes give 42,000 / 14 = 3,000 ms; 10 bytes would give 714 ms and are raised to 1,000.
std::uint64_t speech_duration_ms(std::string_view spoken_text) {
    return std::max<std::uint64_t>(1'000, mul_ms(spoken_text.size(), 1'000) / 14);
}

bool pit_flag_admits_requests(const TriggerContext& context) {
    const std::optional<double>& progress = context.lap_fraction;
    return context.track_location == 1 && progress && std::isfinite(*progress) && *progress >= 0.0 &&
           *progress < 0.05;
}

bool matches_current_request(const PitServiceRequest& request, const TriggerContext& context) {
    return std::ranges::any_of(context.flag_pit.pit.requests,
                               [&](const PitServiceRequestRow& row) { return row.request == request; });
}

namespace {

// Shared by both holds: the longest an external hold without an end of its own lasts, and the
// longest a talk press is honoured.
constexpr std::uint64_t kHoldLimitMs = 120'000;
// Silence kept after the driver stops talking.
constexpr std::uint64_t kTalkCoolingMs = 2'000;
// Least distance between two corner names, between any stamped delivery and a corner name, and
// between two pit entry recaps.
constexpr std::uint64_t kMarkerGapMs = 1'000;
constexpr std::uint64_t kReferenceMarkMs = 3'000;

}  // namespace

// `at_ms` is the start of a hold of the form for_a_while but the end of one of the form until. A
// for_a_while hold begun at 10,000 keeps speech back up to 129,999 and is released at 130,000.
// Only that release is counted, as the other form simply reaches its own end.
bool update_external_hold(CalloutScheduler& s, std::uint64_t now_ms) {
    ExternalHold& hold = s.dispatch.external_hold;
    switch (hold.form) {
        case ExternalHold::Form::off: return false;
        case ExternalHold::Form::for_a_while:
            if (elapsed_ms(now_ms, hold.at_ms) < kHoldLimitMs) return true;
            bump(s.counters.holds_released);
            break;
        case ExternalHold::Form::until:
            if (now_ms < hold.at_ms) return true;
            break;
    }
    hold = {};
    return false;
}

// `at_ms` is the start of the press while talking and the end of the silence while cooling. A
// press whose release is seen at 5,000 cools until 7,000, and from then on the hold is cleared. A
// new press during cooling starts a fresh talking period. Switching the setting off clears the
// hold at once.
bool update_talking_hold(CalloutScheduler& s, std::uint64_t now_ms, std::uint8_t addressing) {
    using State = TalkingHold::State;
    TalkingHold& hold = s.dispatch.talking_hold;
    if (!s.settings.talking_hold) {
        hold = {};
        return false;
    }
    if (addressing == 1) {
        if (hold.state == State::off || hold.state == State::cooling) {
            hold = {State::talking, now_ms};
        } else if (hold.state == State::talking && elapsed_ms(now_ms, hold.at_ms) > kHoldLimitMs) {
            // A press that never ends must not silence the engineer for good.
            hold.state = State::stuck;
            bump(s.counters.holds_released);
        }
    } else if (hold.state == State::talking) {
        hold = {State::cooling, add_ms(now_ms, kTalkCoolingMs)};
    } else if (hold.state != State::cooling || now_ms >= hold.at_ms) {
        // Reached when nothing was held, when the cooling is over, or when a stuck press is let
        // go. A stuck press gets no cooling, and it has to be let go before a new press can hold
        // speech back again.
        hold = {};
    }
    return hold.state == State::talking || hold.state == State::cooling;
}

namespace {

template <typename... T>
bool carries(const ScheduledCallout& c) {
    return (std::holds_alternative<T>(c.payload) || ...);
}

// A time that was never stamped counts as long ago, so the first call-out of a kind is not
// delayed.
bool within(const std::optional<std::uint64_t>& since_ms, std::uint64_t now_ms, std::uint64_t gap_ms) {
    return since_ms && elapsed_ms(now_ms, *since_ms) < gap_ms;
}

// The family test that must still hold before a payload is delivered.
std::optional<CalloutSubject> validity_subject(const ScheduledCallout& c) {
    // A type missing from this list is not necessarily untested: consider_kinded checks class
    // gaps, incidents, speeding and the pit position repeat by name.
    if (carries<PitServiceRequest>(c)) return CalloutSubject::pit_request;
    if (carries<FuelCoversRace>(c)) return CalloutSubject::fuel;
    if (carries<Introduction>(c)) return CalloutSubject::introduction;
    if (carries<PitExitRecap, TyresPitExit>(c)) return CalloutSubject::pit_exit;
    if (carries<PitLimiter>(c)) return CalloutSubject::pit_limiter;
    if (carries<OpponentPit>(c)) return CalloutSubject::opponent_pit;
    if (carries<StartReady, StartGo, GreenHeld, OneLapToGreen>(c)) return CalloutSubject::start_sequence;
    if (carries<FlagFurled, FlagFurledCleared>(c)) return CalloutSubject::flag_warning;
    return std::nullopt;
}

// Where a lap-time or position report's speaking window ends.
std::optional<std::uint64_t> report_window_end(const ScheduledCallout& c) {
    // A lap-time report without its record has no end, and the test that the speech fits into its
    // window is then skipped.
    if (const auto* report = std::get_if<LapTimeReport>(&c.payload); report != nullptr && report->record) {
        return report->record->window_limit_ms;
    }
    if (const auto* change = std::get_if<PositionChange>(&c.payload)) return change->valid_until_ms;
    return std::nullopt;
}

// Lives for one step. It keeps references to the scheduler, the key and the command list, and
// these must outlive run().
class Pass {
public:
    Pass(CalloutScheduler& s, std::uint64_t now_ms, const CalloutSessionKey& key, const TriggerContext* context,
         CalloutCommands& out)
        : s_(s), passes_(s.passes()), now_(now_ms), key_(key), context_(context), out_(out) {}

    // Both holds are updated before the walks, because every gate reads their results, and the
    // talking hold is followed even while the external one is on. The urgent queue goes first, so
    // it has first claim on the delivery of this step.
    void run() {
        external_ = update_external_hold(s_, now_);
        talking_ = update_talking_hold(s_, now_, key_.addressing);
        walk(s_.urgent);
        walk(s_.normal);
    }

private:
    // Only `kept` puts a call-out back into its queue. `retired` has gone through retire_callout
    // with a reason, while `dropped` leaves without one.
    enum class Outcome : std::uint8_t { delivered, kept, retired, dropped };

    // The queue is emptied first and overwritten with the kept entries at the end, so nothing
    // called from consider() may add to the queue being walked: the addition would be lost.
    void walk(std::vector<ScheduledCallout>& queue) {
        std::vector<ScheduledCallout> taken = std::exchange(queue, {});
        // A lower number is more urgent, and the older sequence wins a tie: urgency 1 with
        // sequence 9 comes before urgency 2 with sequence 4.
        std::ranges::stable_sort(taken, [](const ScheduledCallout& a, const ScheduledCallout& b) {
            return std::pair{a.urgency, a.sequence} < std::pair{b.urgency, b.sequence};
        });
        std::vector<ScheduledCallout> kept;
        for (ScheduledCallout& c : taken) {
            if (consider(c) == Outcome::kept) kept.push_back(std::move(c));
        }
        queue = std::move(kept);
    }

    bool held() const { return external_ || talking_; }

    Outcome retire(const ScheduledCallout& c, RetireReason reason) {
        retire_callout(s_, c, reason, now_, out_);
        return Outcome::retired;
    }

    // A call-out with a kind can only be re-checked against a frame's context; without one it
    // leaves the queue instead of waiting.
    Outcome consider(ScheduledCallout& c) {
        if (!c.has_kind()) return consider_confirmation(c);
        return context_ == nullptr ? Outcome::dropped : consider_kinded(c, *context_);
    }

    Outcome consider_confirmation(ScheduledCallout& c) {
        TelemetryConfirmation* confirmation = c.confirmation();
        if (confirmation == nullptr) return Outcome::dropped;
        // Tested before the holds, so a confirmation that has lapsed or belongs to another session
        // leaves the queue even while speech is held back.
        if (!telemetry_request_valid(*confirmation, now_) || confirmation->session != key_.identity) {
            return retire(c, RetireReason::replaced);
        }
        if (held() || delivered_ || !confirmation->queued.load() || !may_speak_now(s_, now_, false)) {
            return Outcome::kept;
        }
        // Only in a calm stretch of a live frame: the car is then in no zone of the lap.
        if (context_ == nullptr || !s_.calm.confirmed) return Outcome::kept;
        const std::optional<std::string> text =
            fit_callout_text(render_callout_text(c.payload, confirmation->language), word_limit(c.urgency),
                             kTextByteLimit);
        if (!text) return retire(c, RetireReason::refused_at_dispatch);
        const std::uint64_t duration = speech_duration_ms(*text);
        // A confirmation has no card and no policy row, so it books its speech here and does not
        // go through deliver().
        s_.speech = CurrentSpeech{c.id, add_ms(now_, duration), c.urgency, c.kind};
        spend_speaking_budget(s_, false);
        bump(s_.counters.spoken_deliveries);
        hand_to_voice(c, *text, *text, duration, confirmation->language, false, {});
        delivered_ = true;
        return Outcome::delivered;
    }

    bool fails(const ScheduledCallout& c, CalloutSubject subject) const {
        return !passes_.subject_holds(s_, c, subject, now_);
    }

    // A speeding call-out the pass has confirmed: the car is still over the
    // limit in the same episode, not yet announced and within its window.
    bool speeding_confirmed_for(const ScheduledCallout& c) const {
        const auto* speeding = std::get_if<PitSpeeding>(&c.payload);
        return speeding != nullptr && speeding_confirmed(s_.triggers, *speeding, now_);
    }

    // Kinds that are said where they happen, calm or not.
    bool calm_exempt(const ScheduledCallout& c, bool current_request) const {
        return c.kind == kind::corner_name || c.kind == kind::pit_entry_recap || is_pit_service_status_kind(c.kind) ||
               (c.kind == kind::pit_speeding && speeding_confirmed_for(c)) ||
               (c.kind == kind::pit_service_requests && current_request);
    }

    bool may_interrupt(const ScheduledCallout& c) const {
        // The caller must have made sure that a speech is running.
        const CurrentSpeech& current = *s_.speech;
        if (delivered_) return current.id == started_id_ && current.kind == kind::start_ready;
        // Urgency 0 cuts off 1, and 1 cuts off 2, but equals do not cut each other off.
        if (c.urgency <= 1 && c.urgency < current.urgency) return true;
        // The start call is the exception: it also cuts off a speech of its own urgency.
        if (c.kind == kind::start_go && c.urgency <= 1) return true;
        // Pit service statuses replace one another at any urgency, so a newer status need not wait
        // for an older one to be finished.
        return is_pit_service_status_kind(c.kind) &&
               (is_pit_service_status_kind(current.kind) || current.kind == kind::pit_entry_recap);
    }

    // The in-flight entry is moved out before it is erased, because retire_callout still needs its
    // call-out. No entry may be found, for instance when hand_to_voice pushed it out over the
    // limit; the speech is ended and stopped all the same.
    void interrupt_speech() {
        const std::string id = s_.speech->id;
        if (const auto at = std::ranges::find(s_.in_flight, id, [](const InFlightCallout& e) { return e.callout.id; });
            at != s_.in_flight.end()) {
            const InFlightCallout entry = std::move(*at);
            s_.in_flight.erase(at);
            retire_callout(s_, entry.callout, RetireReason::replaced, now_, out_);
        }
        s_.end_speech(now_);
        bump(s_.counters.speeches_stopped);
        out_.emplace_back(StopSpeaking{kFadeMs, kStopSubjectGone});
    }

    // Whether a call-out still applies is tested before most reasons to wait, so an outdated one
    // does not linger behind a hold or a running speech. State that others depend on, such as the
    // running speech, is touched only at the end, once the texts and the window have passed.
    Outcome consider_kinded(ScheduledCallout& c, const TriggerContext& context) {
        if (carries<ClassGaps>(c) && fails(c, CalloutSubject::gaps)) return retire(c, RetireReason::replaced);
        const CalloutPolicy* row = callout_policy(c.kind);
        if (row == nullptr) return retire(c, RetireReason::replaced);
        if ((c.kind == kind::personal_incidents && fails(c, CalloutSubject::incidents)) ||
            (c.kind == kind::pit_speeding && !speeding_confirmed_for(c))) {
            return retire(c, RetireReason::replaced);
        }
        if (const auto subject = validity_subject(c); subject && fails(c, *subject)) {
            return retire(c, RetireReason::replaced);
        }
        if (!said_once(c.payload)) {
            StillAppliesVerdict verdict = still_applies(c.payload, context);
            if (verdict.verdict == StillApplies::gone) return retire(c, RetireReason::replaced);
            // Written into the queued call-out itself, so if a later gate keeps it, it waits with
            // the refreshed payload.
            if (verdict.updated) c.payload = std::move(*verdict.updated);
        }
        if (carries<LapTimeReport, PositionChange>(c) && !passes_.speaking_window_open(c, now_)) {
            return retire(c, RetireReason::replaced);
        }

        // The introduction's own delivery decision: 2 refuses for now, 1 needs no calm.
        std::uint8_t introduction_mode = 0;
        if (const auto* introduction = std::get_if<Introduction>(&c.payload)) {
            const IntroductionState* state = introduction_state(s_.triggers);
            if (state == nullptr || introduction->record == nullptr) return Outcome::kept;
            introduction_mode = decide_pending_introduction(*state, *introduction->record, s_.calm.confirmed);
            if (introduction_mode == 2) return Outcome::kept;
        }

        bool current_request = false;
        if (c.kind == kind::pit_service_requests) {
            if (!pit_flag_admits_requests(context)) return Outcome::kept;
            const auto* request = std::get_if<PitServiceRequest>(&c.payload);
            // A request that is no longer among the frame's current ones is not retired here; it
            // only loses its exemption from the calm test.
            current_request = request != nullptr && matches_current_request(*request, context);
        }

        const CalloutSettings& settings = s_.settings;
        bool speaks = settings.voice && row->speakable;
        const bool repeat = carries<PitPositionRepeat>(c);
        // A repeat is worth saying only right now: a hold, a running speech or an earlier delivery
        // in this pass retires it where other call-outs would wait.
        if (repeat && !(speaks && !fails(c, CalloutSubject::pit_status) && !held() && !s_.speech && !delivered_)) {
            return retire(c, RetireReason::replaced);
        }
        // A changed reference gets its own short mark in deliver() instead of a card.
        const bool card = settings.card && c.kind != kind::reference_changed && !repeat;
        if (external_) {
            // With no card to show it on, an urgent call-out waits for the end of the hold; a less
            // urgent one goes on unspoken and is used up below.
            if (c.urgency < 2 && !settings.card) return Outcome::kept;
            speaks = false;
        }
        // Call-outs of urgency 0 and 1 may speak over the driver, except the two start calls,
        // which wait with the rest.
        if (talking_ && speaks && (c.urgency > 1 || c.kind == kind::start_ready || c.kind == kind::start_go)) {
            return Outcome::kept;
        }
        // A corner name never interrupts: it waits for the running speech and then for the marker
        // gap.
        if (c.kind == kind::corner_name &&
            (s_.speech || within(s_.dispatch.last_corner_name_ms, now_, kMarkerGapMs) ||
             within(s_.last_delivery_ms, now_, kMarkerGapMs))) {
            return Outcome::kept;
        }
        if (c.kind == kind::pit_entry_recap && within(s_.dispatch.last_pit_entry_recap_ms, now_, kMarkerGapMs)) {
            return Outcome::kept;
        }
        // Urgency 0 and 1 never wait for calm. A call-out that will only be shown waits just when
        // the driver's setting asks for it.
        const bool waits_for_calm = c.urgency >= 2 && (speaks || (card && settings.wait_for_calm)) &&
                                    !calm_exempt(c, current_request) && introduction_mode != 1;
        if (waits_for_calm && !s_.calm.confirmed) return Outcome::kept;
        bool interrupts = false;
        if (speaks) {
            if (s_.speech) {
                if (!may_interrupt(c)) return Outcome::kept;
                interrupts = true;
            }
            if (!speaking_budget_allows(s_, now_, waits_for_calm)) return Outcome::kept;
        }
        // A card-only delivery sets `delivered_` too, so the remaining call-outs wait for a later
        // step even though nobody is speaking.
        if (delivered_ && !interrupts) return Outcome::kept;
        if (!speaks && !card) {
            // Held back from speech with the card off: consumed, neither spoken nor shown.
            passes_.book_departure(s_, c, Departure::retired);
            return Outcome::dropped;
        }

        const CalloutLanguage language = s_.language();
        const std::optional<std::string> text =
            fit_callout_text(render_callout_text(c.payload, language), word_limit(c.urgency), kTextByteLimit);
        const std::optional<std::string> spoken =
            fit_callout_text(speak_callout_text(c.payload, language), word_limit(c.urgency), kTextByteLimit);
        // Both texts must fit, even when the call-out will only be shown.
        if (!text || !spoken) return retire(c, RetireReason::refused_at_dispatch);
        const std::uint64_t duration = speech_duration_ms(*spoken);
        // The whole speech has to end inside the window, not just begin in it. At 8,000 with a
        // window up to 10,000, a text of 35 bytes takes 2,500 ms and would end at 10,500, so it
        // expires. Ending exactly at the limit is allowed.
        if (const auto end = report_window_end(c); speaks && end && *end < add_ms(now_, duration)) {
            return retire(c, RetireReason::expired);
        }
        // Must come before deliver(), which puts the new speech in the place of the old one;
        // afterwards this would end the new speech.
        if (interrupts) interrupt_speech();
        deliver(c, *row, *text, *spoken, duration, speaks, card);
        return Outcome::delivered;
    }

    void deliver(const ScheduledCallout& c, const CalloutPolicy& row, const std::string& text,
                 const std::string& spoken, std::uint64_t duration, bool speaks, bool card) {
        const CalloutSettings& settings = s_.settings;
        if (speaks) {
            s_.speech = CurrentSpeech{c.id, add_ms(now_, duration), c.urgency, c.kind};
            spend_speaking_budget(s_, true);
            bump(s_.counters.spoken_deliveries);
        } else {
            bump(s_.counters.card_only_deliveries);
            // Voice on and a speakable kind, yet not spoken: an external hold is on. The stamp
            // makes corner names keep their gap to this delivery as well.
            if (settings.voice && row.speakable) s_.last_delivery_ms = now_;
        }
        passes_.book_delivery(s_, c, now_);
        if (card) {
            CalloutRecord record = build_callout_record(c, c.payload, text, now_, kRecordDelivered);
            const std::uint64_t end = card_hold_end(c, add_ms(now_, mul_ms(settings.card_hold_s, 1'000)));
            s_.card = CardSlot{c, std::move(record), end, c.deadline_ms, c.urgency, c.kind};
        }
        // Outside the card branch, because `card` is false for this kind.
        if (settings.card && c.kind == kind::reference_changed) {
            s_.reference_changed_mark = {true, add_ms(now_, kReferenceMarkMs)};
        }
        if (c.kind == kind::corner_name) s_.dispatch.last_corner_name_ms = now_;
        if (c.kind == kind::pit_entry_recap) s_.dispatch.last_pit_entry_recap_ms = now_;
        if (speaks) {
            // `context_` is not null here: consider() lets a call-out with a kind through to this
            // point only with a context.
            hand_to_voice(c, text, spoken, duration, s_.language(), card,
                          attached_view(s_, c, now_, *context_, speeding_confirmed_for(c)));
        }
        delivered_ = true;
        started_id_ = c.id;
    }

    // The request goes to the voice, and a matching entry stays in flight, where
    // interrupt_speech() finds it by the call-out's id.
    void hand_to_voice(const ScheduledCallout& c, const std::string& text, const std::string& spoken,
                       std::uint64_t duration, CalloutLanguage language, bool shown, LiveViews views) {
        auto delivery = std::make_shared<DispatchDelivery>(
            DispatchDelivery{duration, c.urgency, c.kind, callout_tone(c.payload), callout_metrics(c.payload)});
        out_.emplace_back(std::make_shared<const SpeakRequest>(
            SpeakRequest{c, text, spoken, duration, language, std::move(views)}));
        s_.in_flight.push_back(InFlightCallout{c, c.payload, text, std::move(delivery), shown});
        // The oldest entry is let go without being retired, so the list never stays above the
        // limit.
        if (s_.in_flight.size() > kInFlightLimit) s_.in_flight.pop_front();
    }

    CalloutScheduler& s_;
    CalloutPasses& passes_;
    std::uint64_t now_;
    const CalloutSessionKey& key_;
    const TriggerContext* context_;
    CalloutCommands& out_;
    bool external_ = false;
    bool talking_ = false;
    bool delivered_ = false;
    std::string started_id_;
};

}  // namespace

void dispatch_callouts(CalloutScheduler& scheduler, std::uint64_t now_ms, const CalloutSessionKey& key,
                       const TriggerContext* context, CalloutCommands& out) {
    Pass(scheduler, now_ms, key, context, out).run();
}

}  // namespace zv::callouts
