/*
 * Turns a newly completed lap into one spoken call-out candidate and words lap times in English
 * and Spanish. On each tick the family checks the lap reading against the session, raises a report
 * for a lap it has not announced, and keeps that report as pending. While the same lap keeps being
 * read, later ticks push back the end time in the permit that the report shares, so speaking may
 * go on only as long as readings stay fresh. The permit check lets a consumer of the report ask
 * whether it may still be said.
 */
#include "callouts/lap_time_speech.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <tuple>

#include "callouts/format.hpp"
#include "callouts/scheduler.hpp"
#include "callouts/texts.hpp"

namespace zv::callouts {

namespace {

// Counted from the lap's completion, it both refuses a late reading and caps how far a report's
// permit can be extended.
constexpr std::uint64_t kLapWindowMs = 12'000;
constexpr std::uint64_t kReadingFreshMs = 200;

constexpr std::array<TextPair, 10> kDigits{{
    {"zero", "cero"},
    {"one", "uno"},
    {"two", "dos"},
    {"three", "tres"},
    {"four", "cuatro"},
    {"five", "cinco"},
    {"six", "seis"},
    {"seven", "siete"},
    {"eight", "ocho"},
    {"nine", "nueve"},
}};

// The end of speaking a reading taken `age_ms` before `now_ms`.
std::uint64_t reading_end(std::uint64_t now_ms, std::uint64_t age_ms) {
    // With now at 10'000 and an age of 50, the reading was taken at 9'950 and its speaking ends at
    // 10'150.
    return add_ms(elapsed_ms(now_ms, age_ms), kReadingFreshMs);
}

// Both age bounds are strict: a reading exactly 200 ms old, or a lap completed exactly 12'000 ms
// ago, no longer counts. An unknown lap number on the tick refuses the reading too.
bool reading_counts(const CompletedLapReading& reading, const TriggerContext& context) {
    if (!reading.record || !reading.permit) return false;
    const CompletedLapRecord& lap = *reading.record;
    return lap.session_type <= 2 && lap.session_type == context.session_type &&
           lap.session_generation == context.identity.generation && lap.session_counter == context.identity.counter &&
           context.laps.lap_number && lap.lap_number == *context.laps.lap_number &&
           reading.age_ms < kReadingFreshMs && reading.since_completed_ms < kLapWindowMs && lap.valid;
}

class LapTimeFamily final : public TriggerFamily {
public:
    void evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                  std::vector<CalloutCandidate>& out) override;
    // The last announced lap stays, so a lap already spoken is not spoken again.
    void start_over() override { pending_.reset(); }
    // The permit is not closed here; it merely stops being extended, so it runs out at the last
    // end stored.
    void clear_live() override { pending_.reset(); }

private:
    using LapKey = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
    // The report is the same object handed out with the candidate, which is how moving its permit
    // reaches a call-out already raised.
    struct Pending {
        std::shared_ptr<const CompletedLapRecord> source;
        std::shared_ptr<const LapTimeReportRecord> report;
        std::uint64_t read_at_ms = 0;  // when the lap was last read
    };

    // Moves the pending call-out's permit on while its lap keeps being read.
    void extend_lap_time_window(std::uint64_t now_ms, const CompletedLapReading& reading);

    // The highest key handled so far, ordered by generation, then counter, then lap number;
    // evaluate only ever raises it.
    std::optional<LapKey> announced_;
    std::optional<Pending> pending_;
};

}  // namespace

// 83'456 ms gives "1 minute 23 point four five six seconds", or "1 minute 23 point five seconds"
// to tenths.
std::string speak_lap_time(std::uint32_t ms_in, bool to_tenths, CalloutLanguage language) {
    // Widened so that adding 50 cannot wrap near the 32-bit maximum.
    std::uint64_t ms = ms_in;
    // Rounded before the split so that a carry reaches the minutes: 59'960 becomes 60'000 and
    // reads "1 minute 0 seconds".
    if (to_tenths) ms = (ms + 50) / 100 * 100;
    const std::uint64_t minutes = ms / 60'000;
    const std::uint64_t rest = ms % 60'000;
    const std::uint64_t seconds = rest / 1'000;
    // Padding keeps the leading zeros that give each digit its place: 50 ms becomes "050", then
    // "05", read "zero five". A whole second loses all three digits and gets no decimal part.
    std::string fraction = fmt::format("{:03}", ms % 1'000);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();

    std::string seconds_text = std::to_string(seconds);
    if (!fraction.empty()) {
        seconds_text += is_english(language) ? " point" : " coma";
        for (const char digit : fraction) {
            seconds_text += ' ';
            seconds_text += kDigits[static_cast<std::size_t>(digit - '0')].in(language);
        }
    }
    // Singular for exactly one second only; 1'500 ms reads "1 point five seconds".
    const bool one_second = seconds == 1 && fraction.empty();
    const std::string_view second_word = is_english(language) ? (one_second ? "second" : "seconds")
                                                              : (one_second ? "segundo" : "segundos");
    if (ms < 60'000) return fmt::format("{} {}", seconds_text, second_word);
    const bool one_minute = ms < 120'000;
    const std::string_view minute_word = is_english(language) ? (one_minute ? "minute" : "minutes")
                                                              : (one_minute ? "minuto" : "minutos");
    return fmt::format("{} {} {} {}", minutes, minute_word, seconds_text, second_word);
}

namespace {

std::string speak_lap(std::uint32_t ms, CalloutLanguage language) {
    const std::string time = speak_lap_time(ms, false, language);
    return is_english(language) ? fmt::format("Lap time {}.", time) : fmt::format("Vuelta de {}.", time);
}

std::string speak_best(std::uint32_t ms, CalloutLanguage language) {
    const std::string time = speak_lap_time(ms, true, language);
    return is_english(language) ? fmt::format("Best lap {}.", time) : fmt::format("Mejor vuelta {}.", time);
}

}  // namespace

// A personal best is rounded to tenths, while any other kind keeps its milliseconds.
std::string speak_lap_time_report(const LapTimeReportRecord& report, CalloutLanguage language) {
    if (report.kind != CalloutKind::LAP_PB) return speak_lap(report.lap.lap_time_ms, language);
    const std::string time = speak_lap_time(report.lap.lap_time_ms, true, language);
    return is_english(language) ? fmt::format("Best recorded lap. {}.", time)
                                : fmt::format("Mejor vuelta registrada. {}.", time);
}

// A report without a record, or a position change without a current position, falls through to the
// general text.
std::string speak_callout_text(const CalloutPayload& payload, CalloutLanguage language) {
    if (const auto* report = std::get_if<LapTimeReport>(&payload); report && report->record) {
        return speak_lap_time_report(*report->record, language);
    }
    if (const auto* lap = std::get_if<LapTime>(&payload)) return speak_lap(lap->lap_time_ms, language);
    if (const auto* best = std::get_if<LapPersonalBest>(&payload)) return speak_best(best->lap_time_ms, language);
    if (const auto* position = std::get_if<PositionChange>(&payload); position && position->current) {
        const std::uint32_t p = position->current->class_position;
        return is_english(language) ? fmt::format("Class position {}.", p) : fmt::format("Posición {} de clase.", p);
    }
    return render_callout_text(payload, language);
}

// Both end times are exclusive, and a missing permit, lap list or session marker counts as closed.
bool lap_time_permit_open(const LapTimeReportRecord& report, std::uint64_t now_ms) {
    if (!report.permit || !report.permit->active.load() || !report.lap.valid) return false;
    if (now_ms >= report.window_limit_ms || now_ms >= report.permit->end_ms.load()) return false;
    if (!report.lap_list || !report.lap_list->covers(report.lap.session_generation, report.lap.session_counter)) {
        return false;
    }
    return report.session_marker && !report.session_marker->set.load();
}

// The order matters: a pending lap is dropped or extended before a new one is considered, and a
// lap dropped here is not raised again, because its key stays in announced_.
void LapTimeFamily::evaluate(std::uint64_t now_ms, const TriggerContext& context, const CalloutScheduler& scheduler,
                             std::vector<CalloutCandidate>& out) {
    const LapTimeInputs& in = context.laps;
    if (pending_ && (!in.lap_list || !in.lap_list->covers(context.identity.generation, context.identity.counter))) {
        pending_.reset();
    }
    if (!in.completed_lap || !reading_counts(*in.completed_lap, context)) {
        pending_.reset();
        return;
    }
    const CompletedLapReading& reading = *in.completed_lap;
    // Compares the record object, not its values; another object for the same lap ends the
    // extension and is then stopped by the key check.
    if (pending_ && pending_->source == reading.record) {
        extend_lap_time_window(now_ms, reading);
        return;
    }

    pending_.reset();
    const CompletedLapRecord& lap = *reading.record;
    const LapKey key{lap.session_generation, lap.session_counter, lap.lap_number};
    if (announced_ && key <= *announced_) return;
    // Marked before the settings are consulted, so a lap whose kinds are disallowed is used up and
    // stays silent even if they are allowed later.
    announced_ = key;

    const CalloutSettings& settings = scheduler.settings;
    std::uint8_t kind = kNoKind;
    // A personal best falls back to the plain lap time when its own kind is not allowed.
    if (lap.personal_best && kind_allowed_in_session(settings, kind_byte(CalloutKind::LAP_PB), context.session_type)) {
        kind = kind_byte(CalloutKind::LAP_PB);
    } else if (kind_allowed_in_session(settings, kind_byte(CalloutKind::LAP_TIME), context.session_type)) {
        kind = kind_byte(CalloutKind::LAP_TIME);
    } else {
        return;
    }

    auto report = std::make_shared<LapTimeReportRecord>();
    report->lap = lap;
    report->kind = static_cast<CalloutKind>(kind);
    // For a lap completed 3'000 ms before a now of 50'000, the window runs from 47'000 to 59'000.
    report->window_start_ms = elapsed_ms(now_ms, reading.since_completed_ms);
    report->window_limit_ms = add_ms(report->window_start_ms, kLapWindowMs);
    report->permit = reading.permit;
    report->permit->end_ms.store(std::min(report->window_limit_ms, reading_end(now_ms, reading.age_ms)));
    report->lap_list = in.lap_list;
    report->session_marker = in.session_marker;
    // The report must be stored before the next statement moves it into the candidate.
    pending_ = Pending{reading.record, report, elapsed_ms(now_ms, reading.age_ms)};
    out.push_back(make_callout_candidate(context, kind, 3, fmt::format("lap{}", lap.lap_number),
                                         LapTimeReport{std::move(report)}));
}

// Compares the record with the copy taken when the lap was announced, so changed values or an
// older reading time withdraw the call-out.
void LapTimeFamily::extend_lap_time_window(std::uint64_t now_ms, const CompletedLapReading& reading) {
    if (!pending_ || !pending_->report->permit) return;
    LapSpeakingPermit& permit = *pending_->report->permit;
    const std::uint64_t read_at = elapsed_ms(now_ms, reading.age_ms);
    const CompletedLapRecord& was = pending_->report->lap;
    const bool backwards = !reading.record || reading.record->session_generation != was.session_generation ||
                           reading.record->session_counter != was.session_counter ||
                           reading.record->lap_number != was.lap_number ||
                           reading.record->lap_time_ms != was.lap_time_ms || read_at < pending_->read_at_ms;
    if (backwards) {
        // Nothing in this family sets it back to true, so later extensions move the end time but
        // cannot reopen the permit.
        permit.active.store(false);
        return;
    }
    pending_->read_at_ms = read_at;
    permit.end_ms.store(std::min(pending_->report->window_limit_ms, reading_end(now_ms, reading.age_ms)));
}

std::unique_ptr<TriggerFamily> make_lap_time_family() { return std::make_unique<LapTimeFamily>(); }

}  // namespace zv::callouts
