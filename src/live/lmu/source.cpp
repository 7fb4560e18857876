/*
 * Turns the game's shared memory into live frames, one step per read. A step opens the connection
 * if there is none, takes an update, checks the producing process, decodes the committed copy and
 * publishes a frame stamped with a context number, a clock continuity and, given a link, an
 * identity. The bookkeeping that follows every step sets the pending flag, feeds the minute
 * statistic and writes the one-shot log messages. A lost process or most errors drop the
 * connection with its process binding and hold off the next attempt, while the context number
 * lives on across connections.
 */
#include "live/lmu/source.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "live/adapters.hpp"
#include "live/counters.hpp"
#include "live/lmu/connection.hpp"
#include "live/lmu/decode.hpp"
#include "live/observation.hpp"
#include "platform/process_facts.hpp"

namespace zv::live {

namespace {

using core::log::Level;
using core::log::logger;
using lmu::LmuDecodeStatus;

// Used both after a failed open and after a dropped connection, so a game that keeps failing is
// not reopened on every poll.
constexpr std::uint64_t kRetryUs = 1'000'000;
constexpr std::uint64_t kMinuteUs = 60'000'000;
constexpr std::uint64_t kNoUpdateWarnUs = 5'000'000;

// Milliseconds to two decimals, half away from zero.
double ms_2dp(double seconds) { return std::round(seconds * 1000.0 * 100.0) / 100.0; }

// Gives the list in brackets for the log, for example "[14200]" for the single build in the table.
std::string authenticated_builds_text() {
    std::string text = "[";
    for (std::size_t i = 0; i < lmu::kAuthenticatedBuilds.size(); ++i) {
        if (i > 0) text += ",";
        text += std::to_string(lmu::kAuthenticatedBuilds[i]);
    }
    return text + "]";
}

// Tallies for one window, filled by after_step and cleared as a whole when the window ends. The
// sums and the maximum are in seconds and cover class 4 frames alone, which is why they are
// divided by measured and not by frames.
struct MinuteStatistic {
    std::optional<std::uint64_t> start;
    std::uint32_t polls = 0, paced = 0, frames = 0, no_gap = 0, unknown = 0, reset = 0, uncovered = 0, conflict = 0;
    std::uint32_t measured = 0, beyond_two_frames = 0;
    double span = 0.0, frame = 0.0, missed = 0.0, missed_max = 0.0;

    void count_frame(const lmu::LmuContinuity& c) {
        bump(frames);
        switch (c.kind) {
            case 1:
            case 2: bump(unknown); break;
            case 3: bump(reset); break;
            case 5: bump(conflict); break;
            case 4:
                bump(c.missed_s > 0.0 ? uncovered : no_gap);
                bump(measured);
                span += c.span_s;
                frame += c.frame_s;
                missed += c.missed_s;
                missed_max = std::max(missed_max, c.missed_s);
                // Relative to the frame's own interval: at 0.02 s per frame the bar is 0.05 s, so
                // 0.06 s missed counts and 0.04 s does not.
                if (c.missed_s > 2.5 * c.frame_s) bump(beyond_two_frames);
                break;
            default: break;
        }
    }

    void log_and_restart(std::uint64_t now) {
        // A window without frames is not logged, but it is still cleared and restarted below.
        if (frames != 0) {
            const double n = measured;
            // With no measured frame the mean is reported as 0, which avoids dividing by zero.
            auto mean = [&](double sum) { return measured == 0 ? 0.0 : ms_2dp(sum / n); };
            core::log::event(logger<"live::lmu::source">(), Level::info, "lmu live: frames read in the last minute",
                             {{"polls", std::uint64_t{polls}},
                              {"paced", std::uint64_t{paced}},
                              {"frames", std::uint64_t{frames}},
                              {"no_gap", std::uint64_t{no_gap}},
                              {"unknown", std::uint64_t{unknown}},
                              {"reset", std::uint64_t{reset}},
                              {"uncovered", std::uint64_t{uncovered}},
                              {"conflict", std::uint64_t{conflict}},
                              {"span_mean_ms", mean(span)},
                              {"frame_mean_ms", mean(frame)},
                              {"missed_mean_ms", mean(missed)},
                              {"missed_max_ms", measured == 0 ? 0.0 : ms_2dp(missed_max)},
                              {"beyond_two_frames", std::uint64_t{beyond_two_frames}}});
        }
        *this = {};
        // Has to follow the reset above, which also empties start.
        start = now;
    }
};

// Folds the lap clock's verdict into the class number that frames, the detail and the statistic
// share: 1 nothing to compare with, 2 not measurable, 3 clock restarted, 4 measured, 5 early. Only
// classes 4 and 5 carry a span and a period, and only a gap carries missed time. A regular step's
// span is replaced in publish.
lmu::LmuContinuity continuity_of(const LapClockStep& step) {
    switch (step.kind) {
        case LapClockStepKind::first:
        case LapClockStepKind::same_clock: return {1, 0, 0, 0};
        case LapClockStepKind::unusable:
        case LapClockStepKind::no_period: return {2, 0, 0, 0};
        case LapClockStepKind::changed:
        case LapClockStepKind::tick_went_back:
        case LapClockStepKind::clock_went_back: return {3, 0, 0, 0};
        case LapClockStepKind::regular: return {4, step.step, step.period, 0.0};
        case LapClockStepKind::gap: return {4, step.step, step.period, step.excess};
        case LapClockStepKind::early: return {5, step.step, step.period, 0.0};
    }
    // Reached only by a value outside the listed kinds, which is then treated as not measurable.
    return {2, 0, 0, 0};
}

// A rule byte of the game's local service: 0 no, 1 yes, anything else unknown.
std::optional<bool> lmu_rule_state(std::uint8_t state) {
    if (state > 1) return std::nullopt;
    return state == 1;
}

// Owns the connection, the binding to the game's process and the decoder. Connection and binding
// are dropped together, so a binding never outlives the mapping it was taken from.
class LmuSource final : public LiveSource {
public:
    LmuSource(std::shared_ptr<core::Clock> clock, std::optional<lmu::IdentityLink> link)
        : clock_(std::move(clock)), link_(std::move(link)) {}

    SimulatorKind kind() const override { return SimulatorKind::lmu; }
    bool pending() const override { return pending_; }
    // Without a connection there is no event to wait on, so the caller is told at once instead of
    // being held for the timeout.
    DataWait wait_for_data(std::chrono::microseconds timeout) override {
        if (!connection_) return DataWait::unavailable;
        return connection_->wait_second_event(timeout) ? DataWait::signalled : DataWait::timed_out;
    }

    // Goes further than a dropped connection: it also forgets the message flags, the statistic and
    // the identity link, so frames read after a later reopen carry no resolved identity. The
    // context number and the retry time are kept.
    void close() override {
        drop_connection();
        clock_sample_.reset();
        minute_ = {};
        opened_at_.reset();
        logged_first_frame_ = logged_no_car_ = warned_no_update_ = logged_not_found_ = false;
        refused_build_.reset();
        pending_ = false;
        link_.reset();
    }

    // after_step must run on every outcome, including errors and early returns, which is why the
    // work sits in step and the bookkeeping here.
    LiveReadResult read_next(std::uint64_t now) override {
        LiveReadResult result = step(now);
        after_step(now, result);
        return result;
    }

private:
    // The order matters: the known process is checked before its memory is read, the copy's
    // producer before the copy is committed, and only a committed copy is decoded.
    LiveReadResult step(std::uint64_t now) {
        if (!connection_) {
            if (now < next_open_) return {};
            auto opened = lmu::LmuConnection::open(names_);
            if (!opened) {
                // Set before the kind of failure is looked at, so a missing section and a real
                // error wait equally long.
                next_open_ = saturating_add(now, kRetryUs);
                if (opened.error().not_found()) {
                    if (!logged_not_found_) {
                        logged_not_found_ = true;
                        core::log::event(logger<"live::lmu::source">(), Level::info,
                                         "LMU shared memory not found: waiting for the game to create it");
                    }
                    return {};
                }
                return error_result(*opened.error().error);
            }
            connection_.emplace(std::move(*opened));
            // Every new connection gets a new context. The count stops at its maximum rather than
            // wrapping to a number already used.
            if (context_ < std::numeric_limits<std::uint64_t>::max()) ++context_;
            decoder_.reopen();
            published_since_reset_ = published_on_connection_ = context_broke_ = false;
            // The messages start afresh on the first opening, or when a frame had been logged
            // since the last start. A connection that dropped before any frame keeps opened_at_,
            // so repeated reopenings neither repeat the opening message nor postpone the no-update
            // warning.
            if (!opened_at_ || logged_first_frame_) {
                opened_at_ = now;
                logged_first_frame_ = logged_no_car_ = warned_no_update_ = logged_not_found_ = false;
                core::log::event(logger<"live::lmu::source">(), Level::info, "LMU shared memory opened",
                                 {{"connection", context_}});
            } else {
                logged_not_found_ = false;
            }
        }

        if (binding_ && !producer_alive(*binding_)) return lost(now);

        const auto update = connection_->read_update(*clock_);
        if (!update) {
            const LiveReadError& error = update.error();
            // Comes before the close below because the warning reads the view length from the
            // connection.
            if (error.kind == LiveReadErrorKind::unsupported_build) warn_refused_build(static_cast<std::int32_t>(error.value));
            // An incoherent copy keeps the connection, so the next step can simply try again;
            // other read errors close it.
            if (error.kind == LiveReadErrorKind::incoherent) return error_result(error);
            close_after_error(now);
            return error_result(error);
        }
        if (*update == lmu::LmuStep::no_update) {
            // Remembers that this step ended without an update; after_step turns it into the
            // pending flag. A busy lock clears it instead.
            waited_ = true;
            return {LiveReadCode::no_new_tick, {}, {}};
        }
        if (*update == lmu::LmuStep::lock_busy) {
            waited_ = false;
            return {LiveReadCode::no_new_tick, {}, {}};
        }

        // The copy names its own producer, so a section taken over by another process is noticed
        // before its data replaces the committed snapshot.
        if (!check_producer(connection_->copied_producer())) return lost(now);
        connection_->commit_copy();
        waited_ = false;

        // The caller took now before the read, so the time spent waiting for the update is added
        // to it: a now of 1,000,000 and a wait of 4,000 give the decoder 1,004,000.
        const auto wait_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(connection_->last_wait()).count());
        auto decoded = decoder_.decode(connection_->snapshot(), saturating_add(now, wait_us));
        if (!decoded) {
            if (decoded.error().kind != LiveReadErrorKind::incoherent) close_after_error(now);
            return error_result(decoded.error());
        }
        switch (decoded->status) {
            case LmuDecodeStatus::closing: return lost(now);
            // The connection stays open here; only the decoded state starts over.
            case LmuDecodeStatus::reset:
                reset_decoded();
                return {LiveReadCode::waiting_for_session, {}, {}};
            case LmuDecodeStatus::no_change: return {LiveReadCode::no_new_tick, {}, {}};
            case LmuDecodeStatus::frame: break;
        }
        return publish(std::move(*decoded->frame), std::move(*decoded->detail));
    }

    // Completes a decoded frame. The context is settled first, because the frame, the lap clock
    // and the session marks all take it from context_.
    LiveReadResult publish(LiveFrame frame, lmu::FrameDetail detail) {
        // A reset after a published frame starts a new context, but only once the next frame
        // exists. With context 3, frame, reset, reset, frame gives 3 and then 4, however many
        // resets lie between.
        if (published_on_connection_ && context_broke_ && context_ < std::numeric_limits<std::uint64_t>::max()) {
            ++context_;
        }
        published_since_reset_ = published_on_connection_ = true;
        context_broke_ = false;
        frame.context_id = context_;

        const lmu::LmuPlayerMeta& m = detail.player;
        // Saved before clock_sample_ is handed to observe_lap_clock, because the span below needs
        // the clock of the preceding sample.
        const std::optional<double> previous_clock =
            clock_sample_ ? std::optional(clock_sample_->clock) : std::nullopt;
        const LapClockStep step = observe_lap_clock(
            clock_sample_, LapClockContext{0, context_}, static_cast<std::int64_t>(frame.published_stamp_us),
            m.elapsed.is_valid(), m.elapsed_s, m.frame_interval.is_valid() && m.frame_interval_s > 0.0,
            m.frame_interval_s);
        detail.continuity = continuity_of(step);
        // The step reports its span only for a gap; a regular step spans the clock's move.
        if (detail.continuity.kind == 4 && previous_clock && step.kind == LapClockStepKind::regular) {
            // For example, a clock going from 10.00 to 10.02 gives a span of 0.02 s.
            detail.continuity.span_s = m.elapsed_s - *previous_clock;
            detail.continuity.frame_s = m.frame_interval_s;
        }
        frame.clock_state = ClockState{detail.continuity.kind, detail.continuity.span_s, detail.continuity.frame_s,
                                       detail.continuity.missed_s};

        frame.adapter = AdapterDto{std::string(kLmuSdkAdapterId), std::string(kLmuNativeLayoutId),
                                   std::to_string(detail.build), AdapterQualification::qualified};
        if (link_) {
            std::optional<lmu::ProducerBinding> bound;
            if (binding_) {
                // Works on a copy: the session marks belong to this frame, while binding_ keeps
                // only what identifies the process. Without a binding the identity is still
                // resolved, with a null one.
                bound = binding_->binding;
                bound->session_marks = lmu::SessionMarks{
                    static_cast<std::uint32_t>(detail.session->session_code), context_, decoder_.identity_revision()};
            }
            const lmu::LmuIdentityFrame identity_frame{
                .binding = bound ? &*bound : nullptr,
                .fresh_copy = m.fresh_copy,
                .controller = m.has_scoring_row ? m.raw_controller : std::int8_t{-1},
                .vehicle_name = m.vehicle_name ? std::optional<std::string_view>(*m.vehicle_name) : std::nullopt,
                .track_name = m.track_name ? std::optional<std::string_view>(*m.track_name) : std::nullopt,
            };
            frame.identity = lmu::admit_lmu_identity(lmu::resolve_lmu_identity(&*link_, identity_frame, clock_->monotonic_now()));
            if (frame.native_timing) {
                const lmu::LmuSessionRules rules =
                    lmu::lookup_session_rules(&*link_, bound ? &*bound : nullptr, clock_->monotonic_now());
                frame.native_timing->limits_policed = lmu_rule_state(rules.limits_policed);
                frame.native_timing->game_in_menus = lmu_rule_state(rules.game_in_menus);
            }
        }
        if (frame.native_timing) {
            frame.native_timing->interval_class = detail.continuity.kind;
            frame.native_timing->interval_measures = {detail.continuity.missed_s, detail.continuity.span_s,
                                                      detail.continuity.frame_s};
        }
        // Stored before detail is moved away in the next statement; after_step counts the frame
        // from this copy.
        last_continuity_ = detail.continuity;
        lmu::attach_detail(frame, std::make_shared<lmu::FrameDetail>(std::move(detail)));
        return {LiveReadCode::frame, {}, std::move(frame)};
    }

    // Runs after the step's state is final, since it reads waited_, connection_ and
    // last_continuity_. A frame, or an update wait that came back empty, makes the source pending
    // as long as it is still connected.
    void after_step(std::uint64_t now, const LiveReadResult& result) {
        pending_ = connection_.has_value() && (result.code == LiveReadCode::frame || waited_);

        if (!minute_.start) minute_.start = now;
        bump(minute_.polls);
        if (pending_) bump(minute_.paced);
        if (result.code == LiveReadCode::frame) minute_.count_frame(last_continuity_);
        // The first comparison keeps the unsigned subtraction from wrapping if now lies before the
        // start. The window closes on the first poll at or past the minute, so it can run slightly
        // longer.
        if (now >= *minute_.start && now - *minute_.start >= kMinuteUs) minute_.log_and_restart(now);

        if (result.code == LiveReadCode::waiting_for_session && !logged_no_car_) {
            logged_no_car_ = true;
            core::log::event(logger<"live::lmu::source">(), Level::info,
                             "LMU live: connected, no player car yet (menus or garage)");
        }
        if (result.code == LiveReadCode::no_new_tick && !logged_first_frame_ && !warned_no_update_ && opened_at_) {
            // Counts as zero when now is not past the opening time, for the same unsigned reason.
            // The logged seconds are whole: 5,300,000 microseconds are reported as 5.
            const std::uint64_t elapsed = now > *opened_at_ ? now - *opened_at_ : 0;
            if (elapsed >= kNoUpdateWarnUs) {
                warned_no_update_ = true;
                core::log::event(logger<"live::lmu::source">(), Level::warn,
                                 "LMU shared memory is open but the game has published no update: Live shows "
                                 "nothing until it does",
                                 {{"seconds", elapsed / 1'000'000}});
            }
        }
        if (result.code == LiveReadCode::frame && !logged_first_frame_) {
            logged_first_frame_ = true;
            const std::optional<std::int32_t> build = connection_ ? decoder_.build() : std::nullopt;
            core::log::event(logger<"live::lmu::source">(), Level::info, "LMU live: first frame decoded",
                             {{"game_build", build ? static_cast<std::int64_t>(*build) : std::int64_t{-1}}});
        }
    }

    struct Binding {
        lmu::ProducerBinding binding;
        // Held from the binding on, so that the check of every step is one
        // look at a handle rather than a read of the process's facts.
        std::optional<platform::ProcessWatch> watch;
    };

    // Without a watch the process is looked up by id. Its creation time must match as well,
    // because the system may give the id of an exited process to a new one.
    static bool producer_alive(const Binding& bound) {
        if (bound.watch) return bound.watch->running();
        const auto facts = platform::process_facts(bound.binding.process_id);
        return facts && facts->running && facts->creation_time == bound.binding.process_creation_time;
    }

    // Binds the producer of the first copy, or checks the copy's against the
    // bound one; false when the bound producer is gone.
    bool check_producer(std::uint64_t producer) {
        if (binding_) return producer == binding_->binding.process_id && producer_alive(*binding_);
        // A producer that could not be bound is not looked up or warned about again while the
        // copies keep naming it. Returning true lets frames continue without a binding.
        if (failed_producer_ && *failed_producer_ == producer) return true;
        const char* error = nullptr;
        std::optional<platform::ProcessFacts> facts;
        // The section holds the id in 64 bits, so the range is checked before it is narrowed to
        // 32.
        if (producer == 0 || producer > std::numeric_limits<std::uint32_t>::max()) {
            error = "producer_unavailable";
        } else if (facts = platform::process_facts(static_cast<std::uint32_t>(producer)); !facts) {
            error = "producer_unavailable";
        } else if (!facts->running) {
            error = "producer_exited";
        }
        if (error != nullptr) {
            failed_producer_ = producer;
            core::log::event(logger<"live::lmu::windows">(), Level::warn,
                             "LMU producer not bound: the car and track stay unknown", {{"error", error}});
            return true;
        }
        // The creation time read here goes into both the binding and the watch, so both refer to
        // the same process. The session marks stay empty until a frame fills its own copy.
        binding_ = Binding{lmu::ProducerBinding{std::string(lmu::kAuthenticatedBuild), facts->creation_time,
                                                static_cast<std::uint32_t>(producer), {}},
                           platform::ProcessWatch::open(static_cast<std::uint32_t>(producer), facts->creation_time)};
        return true;
    }

    void warn_refused_build(std::int32_t build) {
        // One warning per build number in a row: the refused section is reopened after each retry
        // delay and would otherwise log every time.
        if (refused_build_ == build) return;
        refused_build_ = build;
        core::log::event(logger<"live::lmu::source">(), Level::warn,
                         "LMU build is not authenticated for the native layout; Live refuses to decode it",
                         {{"game_build", std::int64_t{build}},
                          {"view_len", std::uint64_t{connection_ ? connection_->view_length() : 0}},
                          {"expected_view_len", std::uint64_t{lmu::kLmuLayoutSize}},
                          {"layout_id", kLmuNativeLayoutId},
                          {"sdk_header_sha256", kLmuSdkHeaderSha256},
                          {"authenticated_builds", authenticated_builds_text()}});
    }

    static LiveReadResult error_result(const LiveReadError& error) { return {read_code_of(error), error, {}}; }

    // Reported as waiting for the simulator and not as an error, since a game that closes is an
    // ordinary event.
    LiveReadResult lost(std::uint64_t now) {
        close_after_error(now);
        return {LiveReadCode::waiting_for_simulator, {}, {}};
    }

    // Notes a broken context only if a frame was published since the last reset. The clock sample
    // goes too, so that the next frame is not measured against one from before the reset.
    void reset_decoded() {
        if (published_since_reset_) context_broke_ = true;
        published_since_reset_ = false;
        decoder_.reset();
        clock_sample_.reset();
    }

    void drop_connection() {
        connection_.reset();
        binding_.reset();
        failed_producer_.reset();
        waited_ = false;
    }

    // Leaves the decoder alone; it is told of the new connection when the next open succeeds.
    void close_after_error(std::uint64_t now) {
        drop_connection();
        clock_sample_.reset();
        next_open_ = saturating_add(now, kRetryUs);
    }

    std::shared_ptr<core::Clock> clock_;
    std::optional<lmu::IdentityLink> link_;
    lmu::LmuObjectNames names_;
    std::optional<lmu::LmuConnection> connection_;
    std::optional<Binding> binding_;
    // Cleared with the connection, so a reopened section gets a fresh attempt at binding.
    std::optional<std::uint64_t> failed_producer_;
    // Starts at 0, so the first read tries to open at once.
    std::uint64_t next_open_ = 0;
    std::uint64_t context_ = 0;
    std::optional<std::int32_t> refused_build_;
    std::optional<std::uint64_t> opened_at_;
    bool logged_first_frame_ = false;
    bool logged_no_car_ = false;
    bool warned_no_update_ = false;
    bool logged_not_found_ = false;
    bool waited_ = false;
    bool pending_ = false;
    bool published_since_reset_ = false;
    bool published_on_connection_ = false;
    bool context_broke_ = false;
    MinuteStatistic minute_;
    std::optional<LapClockSample> clock_sample_;
    lmu::LmuContinuity last_continuity_;
    lmu::LmuDecoder decoder_;
};

}  // namespace

std::unique_ptr<LiveSource> open_lmu_source(std::shared_ptr<core::Clock> clock, std::optional<lmu::IdentityLink> link) {
    return std::make_unique<LmuSource>(std::move(clock), std::move(link));
}

}  // namespace zv::live
