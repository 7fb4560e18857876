/*
 * Folds live frames one at a time into a worker's state and derives the live status from that
 * state. A frame is checked against the selected simulator, compared with what came before for a
 * changed context and for its tick step, and then passed to the lap tracker and the windows that
 * depend on it. The windows hold shared tokens, and ending a window invalidates its token, so
 * copies already handed on lapse too. The previous frame stays current until the last step because
 * earlier steps compare against it. The state has no lock here, so its calls must not overlap.
 */
#include "live/worker.hpp"

#include <cmath>
#include <limits>

#include "live/adapters.hpp"
#include "live/counters.hpp"
#include "live/per_car_codes.hpp"

namespace zv::live {

namespace {

TokenHandle new_token() { return std::make_shared<ValidityToken>(); }

SessionKey session_key_of(const LiveFrame& frame) { return SessionKey{frame.session_unique_id, frame.session_num}; }

// Two nulls are equal and one null is not. Records at different addresses are compared by content,
// so a source that rebuilds an equal record causes no change.
template <class T>
bool same_shared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

// A roster is compared only once one is stored, so the first to arrive is no change, while one
// that disappears is. After a refusal there is no current frame, and only the session key and the
// roster are compared.
bool context_changes(const LiveWorkerState& worker, const LiveFrame& frame) {
    if (worker.last_source_session_key != std::optional(frame.source_session_key)) return true;
    if (worker.roster && !same_shared(worker.roster, frame.roster)) return true;
    if (!worker.current_frame) return false;
    const LiveFrame& current = *worker.current_frame;
    return current.identity != frame.identity || current.adapter != frame.adapter ||
           current.coherence != frame.coherence || current.scoring_slot.copy != frame.scoring_slot.copy ||
           !same_shared(current.source, frame.source);
}

// The tokens must be invalidated before the struct is overwritten: assignment alone would drop our
// handles and leave copies held elsewhere valid. The due item shares its token with due_token, so
// one call covers both.
void reset_pending_window(PendingWindow& window) {
    invalidate_token(window.due_token);
    if (window.last_lap) invalidate_token(window.last_lap->token);
    window = PendingWindow{};
}

void reset_capability_holds(CapabilityHolds& holds) {
    for (TokenHandle& token : holds.tokens) invalidate_token(token);
    holds = CapabilityHolds{};
}

void drop_crossing_hold(LiveWorkerState& worker) {
    if (worker.crossing_hold) invalidate_token(worker.crossing_hold->token);
    worker.crossing_hold.reset();
}

void reset_timing_window(LiveWorkerState& worker) {
    if (worker.timing_window) invalidate_token(worker.timing_window->token);
    worker.timing_window.reset();
}

// Unlike the other resets this keeps the window, now without a token. update_tristate_window sees
// that it has lapsed and opens another in its place.
void invalidate_tristate(LiveWorkerState& worker) {
    if (worker.tristate_window) invalidate_token(worker.tristate_window->token);
}

// The revision is part of the capability view's scope, so raising it makes the next view differ
// and renews the capability tokens.
void advance_context_revision(LiveWorkerState& worker) { bump(worker.context_revision); }

// A tick or clock that went back within one context: the lap so far cannot be trusted.
void note_reset(LiveWorkerState& worker) {
    // Lighter than reset_worker_context: the generation and the session counters stay, and only
    // the lap is cleared along with the raised revision.
    bump(worker.counters.resets);
    advance_context_revision(worker);
    clear_lap_tracker(worker.lap_tracker);
}

bool tristate_window_matches(const TristateWindow& window, const LiveFrame& frame, std::uint8_t reading) {
    return window.adapter_kind == frame.adapter_kind() && window.session_key == session_key_of(frame) &&
           window.context_id == frame.context_id && window.reading == reading;
}

// The lap position went backwards while ready in both frames.
bool lap_position_went_back(const LiveFrame* previous, const LiveFrame& frame) {
    if (previous == nullptr || !frame_lap_position_ready(*previous) || !frame_lap_position_ready(frame)) return false;
    // Lap and fraction are added so that crossing the line is no step back: lap 5 at 0.98 gives
    // 5.98 and lap 6 at 0.01 gives 6.01. Lap 5 at 0.10 after lap 5 at 0.40 does count as going
    // back.
    const double before = previous->lap_number.i32() + static_cast<double>(previous->lap_fraction.f32());
    const double now = frame.lap_number.i32() + static_cast<double>(frame.lap_fraction.f32());
    return now < before;
}

// The view of the last frame against this frame's parts: equal but for the
// table. Compared in place, so that a view that did not change is not built.
bool same_view_but_table(const CapabilityView& a, const LiveFrame& frame, const SessionKey& session_key,
                         const ViewScope& scope, std::uint8_t timing_code) {
    return a.adapter == frame.adapter && a.identity == frame.identity && a.session_key == session_key &&
           a.scope == scope && a.timing_code == timing_code;
}

// Keeps one token for each available table entry, valid for as long as that entry is unchanged
// over an unbroken run of frames. The old view in the holds is needed for both comparisons, so it
// is replaced only on the last line.
void update_capability_holds(LiveWorkerState& worker, LiveFrame& frame, const ObservationStep& step) {
    CapabilityHolds& holds = worker.capability_holds;
    const SessionKey session_key = session_key_of(frame);
    const ViewScope scope{worker.generation, worker.context_revision, worker.selected_source};
    const std::uint8_t timing_code = reviewed_frame_status_byte(frame);
    const CapabilityTable table = build_capability_table(frame);
    const bool same_but_table =
        holds.view && same_view_but_table(*holds.view, frame, session_key, scope, timing_code);
    // The same view as the last frame's is the same record; another is built once.
    std::shared_ptr<const CapabilityView> view =
        same_but_table && holds.view->table == table
            ? holds.view
            : std::make_shared<const CapabilityView>(CapabilityView{
                  .adapter = frame.adapter,
                  .identity = frame.identity,
                  .session_key = session_key,
                  .scope = scope,
                  .timing_code = timing_code,
                  .table = table,
              });
    const bool time_known = frame.session_time && std::isfinite(*frame.session_time);
    bool survives = same_but_table && step.kind == StepKind::next && time_known;
    if (survives && holds.started) {
        // The stamps are unsigned, so their order is tested before the subtraction. Whole
        // milliseconds are compared: a distance of 199,999 us divides to 199 and passes, 200,000
        // us gives 200 and ends the run.
        survives = frame.tick > holds.tick && *frame.session_time > holds.session_time &&
                   frame.published_stamp_us >= holds.stamp_us &&
                   (frame.published_stamp_us - holds.stamp_us) / 1000 <= 199;
    }
    if (!survives) {
        // Nothing carries over: every available entry starts with a new token below.
        for (TokenHandle& token : holds.tokens) invalidate_token(token);
        // The local view may be this same record and keeps it alive. Clearing the held one only
        // makes the loop below treat each entry as changed.
        holds.view.reset();
    }
    // Only an observable frame moves the baseline, so a frame without an observable step is
    // measured against the last observable one and leaves no mark.
    if (frame.step_observable) {
        holds.started = true;
        holds.tick = frame.tick;
        holds.session_time = frame.session_time.value_or(0.0);
        holds.stamp_us = frame.published_stamp_us;
    }
    // The current frame is still the previous one here. A step back in lap position renews entry
    // 20 even when its table value is the same.
    const bool position_back = lap_position_went_back(worker.current_frame.get(), frame);
    for (std::size_t i = 0; i < kCapabilityEntries; ++i) {
        const CapabilityEntry& now = table[i];
        const bool unchanged =
            holds.view && holds.view->table[i] == now && !(i == 20 && position_back) && holds.tokens[i];
        if (unchanged) continue;
        invalidate_token(holds.tokens[i]);
        // An entry that is not available ends up with a null token, so consumers must expect nulls
        // in the block's list.
        if (now.available) holds.tokens[i] = new_token();
    }

    if (frame.per_car) {
        // A block this frame alone holds (the iRacing decoder builds one a frame)
        // is completed in place; one the source still shares is copied first.
        // Every block is made non-const, so the cast of a sole owner is sound.
        std::shared_ptr<PerCarBlock> block = frame.per_car.use_count() == 1
                                                 ? std::const_pointer_cast<PerCarBlock>(std::move(frame.per_car))
                                                 : std::make_shared<PerCarBlock>(*frame.per_car);
        block->capability = view;
        // The handles are copied, not the tokens, so a later invalidation also reaches blocks in
        // frames that were handed out earlier.
        for (std::size_t i = 0; i < kCapabilityEntries; ++i) block->capability_tokens[i] = holds.tokens[i];
        frame.per_car = std::move(block);
    }
    holds.view = std::move(view);
}

// These fields decide whether two records can belong to one window at all. The value and the lap
// count are left out because the caller allows them to move on.
bool same_timing_keys(const TimingRecord& a, const TimingRecord& b) {
    return a.adapter == b.adapter && a.identity == b.identity && a.identity_echo == b.identity_echo &&
           a.session_key == b.session_key && a.context_id == b.context_id && a.slot == b.slot;
}

// Continues the timing window, replaces it, or closes it when the gate gives no record. Closing
// also forgets the advanced flag, which a replacement carries over.
void update_timing_window(LiveWorkerState& worker, const LiveFrame& frame) {
    const auto result = evaluate_timing_gate(frame, worker.selected_source, worker.lap_tracker.records_built,
                                             worker.lap_tracker.restarts);
    if (!result) {
        reset_timing_window(worker);
        return;
    }
    std::optional<TimingWindow>& window = worker.timing_window;
    if (window && same_timing_keys(window->record, *result)) {
        const TimingRecord& before = window->record;
        const bool stays = result->value_a == before.value_a;
        // The value and the lap count must rise together: from value 7 with 3 laps to 8 with 4 the
        // window goes on, while 8 with 3 or with 5 laps opens a new one. The lap sum is made in 64
        // bits.
        const bool one_lap = result->value_a == before.value_a + 1 &&
                             static_cast<std::uint64_t>(result->laps_completed) == before.laps_completed + 1ull;
        if (stays || one_lap) {
            if (result->armed != before.armed) bump(window->armed_changes);
            // Counted only when both records are unarmed; a change between armed and unarmed is
            // counted by the line above instead.
            if (!result->armed && !before.armed && result->laps_completed != before.laps_completed) {
                bump(window->result_changes);
            }
            // `before` refers to this very record, so the comparisons have to be finished before
            // it is overwritten.
            window->record = *result;
            return;
        }
    }
    // Once set, the flag passes from window to window. Otherwise the new record must be unarmed,
    // off track and at least 3.0 later on the frame clock than the last record: after 100.0, a
    // record at 103.0 sets it and one at 102.9 does not.
    const bool advanced =
        window && (window->advanced || (!result->armed && !result->on_track &&
                                        result->frame_clock >= window->record.frame_clock + 3.0));
    if (window) invalidate_token(window->token);
    window = TimingWindow{*result, 0, 0, advanced, new_token()};
}

// Needs the lap tracker as it stands after this frame, since it acts on the lap closed now and
// compares the restart count.
void update_crossing_and_pending(LiveWorkerState& worker, const LiveFrame& frame, const ObservationStep& step) {
    const LapTracker& tracker = worker.lap_tracker;
    CrossingRun& run = worker.crossing_run;
    const bool continues = run.started && frame_clock_consistent(frame) && step.kind == StepKind::next &&
                           frame.tick > run.last_tick && frame.frame_clock > run.last_clock &&
                           run.restarts_at_start == tracker.restarts;
    // A broken run starts again with this frame, so a crossing seen on this same frame is not
    // held: the hold below requires a run that continued.
    if (!continues) {
        drop_crossing_hold(worker);
        run = CrossingRun{true, tracker.restarts, Tri::unknown, 0, 0.0};
    }
    run.last_tick = frame.tick;
    run.last_clock = frame.frame_clock;
    const std::uint8_t code = evaluate_competition_gate(frame);
    // A code other than these two leaves the armed state unknown and is not taken as unarmed.
    run.armed = code == kLapCodeArmed ? Tri::yes : code == kLapCodeOnTrack ? Tri::no : Tri::unknown;

    // Only an interpolated crossing that lies no later than this frame's clock is held, and it
    // replaces an older hold, whose token lapses.
    if (continues && tracker.closed_now && tracker.crossing_now && tracker.open.crossing_interpolated &&
        tracker.crossing_clock <= frame.frame_clock && frame.laps_completed.is_valid()) {
        drop_crossing_hold(worker);
        worker.crossing_hold = CrossingHold{frame.context_id,     frame.published_stamp_us, frame.frame_clock,
                                            tracker.crossing_clock, tracker.records_built,   tracker.restarts,
                                            frame.laps_completed.u32(), run.armed,         new_token()};
    }

    PendingWindow& pending = worker.pending_window;
    // Compared in place first: the view is built only when it may have changed.
    if (!pending.view || !is_timing_view_of(*pending.view, worker.selected_source, frame)) {
        std::optional<TimingView> view = build_timing_view(worker.selected_source, frame);
        if (view != pending.view) {
            // The reset overwrites the whole window including its view, so it has to come before
            // the new view is stored. A view that can no longer be built resets the window too,
            // but none after none changes nothing.
            reset_pending_window(pending);
            pending.view = std::move(view);
        }
    }
    // Tick and session time move only together and only forward, so a frame that falls back in
    // either leaves both at their earlier values.
    if (frame.session_time && (!pending.started || (frame.tick > pending.tick && *frame.session_time > pending.session_time))) {
        pending.started = true;
        pending.tick = frame.tick;
        pending.session_time = *frame.session_time;
    }
    // A newer closed lap replaces the due item and ends its token, so at most one due item is
    // valid at a time. The view and the session time are dereferenced below and must be present.
    if (tracker.closed_now && pending.view && frame_timing_ready(frame) && frame.session_time) {
        invalidate_token(pending.due_token);
        pending.due_token = new_token();
        pending.due = DueItem{pending.due_token,  *pending.view, session_key_of(frame), frame.tick,
                              *frame.session_time, frame.published_stamp_us};
    }
    const std::optional<LapRecord>& last = tracker.last_closed;
    // The tracker's last closed lap can stay the same over many frames, and the ordinal keeps it
    // from being taken again. A new lap that fails the checks below leaves the earlier result and
    // its token in place.
    const bool new_lap = last && (!pending.last_lap || pending.last_lap->ordinal != last->ordinal);
    if (new_lap && !last->partial && last->origin == LapTimeOrigin::native && last->seconds &&
        std::isfinite(*last->seconds) && *last->seconds > 0.0) {
        // Seconds become whole milliseconds: 83.4567 gives 83,457. The cap comes before the cast
        // because converting a double beyond the 32-bit range is undefined.
        const double ms = std::round(*last->seconds * 1000.0);
        const auto time_ms = static_cast<std::uint32_t>(std::min(ms, 4294967295.0));
        if (pending.last_lap) invalidate_token(pending.last_lap->token);
        pending.last_lap = LapResult{last->start_lap_number, last->lap_number, time_ms, last->ordinal, new_token()};
    }
}

// Keeps the motion window while its reading and context hold, or replaces it. A replacement is
// stored even when it may not be valid, and then carries an invalidated token.
void update_tristate_window(LiveWorkerState& worker, const LiveFrame& frame, const ObservationStep& step,
                            bool context_changed) {
    const std::uint64_t context = frame.context_id;
    bool context_valid = true;
    const bool below_highest = worker.highest_context_id && context < *worker.highest_context_id;
    // Context ids are expected to rise. An id of 0, the counter's maximum or one below the highest
    // seen ends the window and keeps its replacement from being valid; a higher id ends the window
    // but allows a valid one.
    if (context == 0 || context == kCounterMax || below_highest) {
        invalidate_tristate(worker);
        context_valid = false;
    } else if (worker.highest_context_id && context > *worker.highest_context_id) {
        invalidate_tristate(worker);
    }
    if (!worker.first_context_id) worker.first_context_id = context;
    worker.highest_context_id = std::max(worker.highest_context_id.value_or(0), context);

    std::optional<TristateWindow>& window = worker.tristate_window;
    // With tag 3 the window ends even if the checks below would keep it, and another opens on this
    // same frame.
    if (window && frame.clock_state.tag == 3 && context <= window->context_id) invalidate_token(window->token);

    const std::uint8_t reading = frame_state_tristate(frame);
    bool kept = window && window->token && window->token->alive();
    // A frame without an observable step skips these checks and does not move the window's last
    // values, so the next observable frame is measured from the last observable one.
    if (kept && frame.step_observable) {
        // The stamp order is tested before the unsigned subtraction. A distance of 199,999 us
        // still continues the window and 200,000 us ends it.
        kept = !context_changed && step.kind == StepKind::next && window->last_session_time && frame.session_time &&
               frame.tick > window->last_tick && frame.published_stamp_us >= window->last_stamp_us &&
               frame.published_stamp_us - window->last_stamp_us < 200'000 &&
               *frame.session_time > *window->last_session_time && tristate_window_matches(*window, frame, reading);
        if (kept) {
            window->last_tick = frame.tick;
            window->last_session_time = frame.session_time;
            window->last_stamp_us = frame.published_stamp_us;
            // Both clocks must have moved a quarter of a second since the opening. A window opened
            // at stamp 1,000,000 and session time 10.0 is advanced by a frame at 1,250,000 and
            // 10.25, given a higher tick; the flag then stays for the window's life.
            if (frame.published_stamp_us > window->opening_stamp_us + 249'999 && frame.tick > window->opening_tick &&
                window->opening_session_time && *frame.session_time >= *window->opening_session_time + 0.25) {
                window->advanced = true;
            }
        }
    }
    // This matters for frames without an observable step, since the others already had to be a
    // plain next step. A changed context is left out because the id checks above deal with a
    // raised or lowered id.
    const bool breaks = step.kind == StepKind::gap ||
                        (step.kind == StepKind::discontinuity && step.reason != DiscontinuityReason::context_changed);
    if (breaks) kept = false;
    if (kept) return;

    if (window) invalidate_token(window->token);
    // A window that starts without a valid token is replaced on the next frame to get this far, so
    // its opening values keep moving and it cannot become advanced.
    const bool alive = worker.fresh_start && context_valid && reading != 2;
    TokenHandle token = new_token();
    if (!alive) token->invalidate();
    window = TristateWindow{
        .reading = reading,
        .adapter_kind = frame.adapter_kind(),
        .session_key = session_key_of(frame),
        .context_id = context,
        .opening_tick = frame.tick,
        .last_tick = frame.tick,
        .opening_session_time = frame.session_time,
        .last_session_time = frame.session_time,
        .opening_stamp_us = frame.published_stamp_us,
        .last_stamp_us = frame.published_stamp_us,
        .above_first_context = worker.first_context_id && context > *worker.first_context_id,
        .fresh_start = worker.fresh_start,
        .advanced = false,
        .token = std::move(token),
    };
}

// The status text keeps the live state at error until a frame is accepted. The step key, the
// roster and the lap tracker stay, so the next frame is still judged against them.
void refuse(LiveWorkerState& worker, std::string_view reason) {
    reset_worker_windows(worker);
    worker.status_text = std::string(reason);
    worker.current_frame.reset();
}

}  // namespace

// Marks the shared token first and then drops this handle alone; other copies keep the object and
// see it as invalid. A null handle is left as it is.
void invalidate_token(TokenHandle& token) {
    if (token) token->invalidate();
    token.reset();
}

LiveWorkerState new_worker_state(SimulatorKind selected_source, bool source_changed, bool fresh_start,
                                 std::shared_ptr<DemandGenerations> demand) {
    LiveWorkerState worker;
    worker.selected_source = selected_source;
    worker.source_changed = source_changed;
    worker.fresh_start = fresh_start;
    worker.demand = std::move(demand);
    // Read through the member, because the parameter has been moved from. Without demand the
    // generation keeps its default.
    if (worker.demand) worker.generation = worker.demand->current();
    return worker;
}

// The motion window stays in place without its token while the other four are emptied. Generation,
// revision and lap tracker are not touched.
void reset_worker_windows(LiveWorkerState& worker) {
    invalidate_tristate(worker);
    reset_pending_window(worker.pending_window);
    reset_timing_window(worker);
    drop_crossing_hold(worker);
    reset_capability_holds(worker.capability_holds);
}

// Starts a new live generation, or only a new revision when there is no demand. The motion window
// is left alone here, because update_tristate_window judges it later for the same frame.
void reset_worker_context(LiveWorkerState& worker, std::uint8_t reason) {
    if (worker.demand) worker.generation = worker.demand->next_live_generation();
    advance_context_revision(worker);
    worker.metadata_stamp.reset();
    worker.missed_ticks = 0;
    worker.counters = SessionCounters{};
    reset_pending_window(worker.pending_window);
    drop_crossing_hold(worker);
    reset_timing_window(worker);
    reset_capability_holds(worker.capability_holds);
    restart_lap_tracker(worker.lap_tracker, reason, Tri::unknown);
    worker.clock_ambiguous = false;
}

// Takes the frame by value since it may complete the per-car block and finally moves the frame
// into the state. A refused or repeated frame returns early and does not set frame_accepted_now.
void accept_live_frame(LiveWorkerState& worker, LiveFrame frame) {
    // 1. Refusals leave nothing of the frame behind.
    if (frame.simulator() != worker.selected_source) {
        refuse(worker, kRefusalSourceMismatch);
        return;
    }
    if (frame.identity && !is_canonical_identity(*frame.identity, frame.simulator() == SimulatorKind::lmu)) {
        refuse(worker, kRefusalNoncanonicalIdentity);
        return;
    }

    // 2. Context.
    const bool context_changed = context_changes(worker, frame);
    if (context_changed) {
        advance_context_revision(worker);
        // Without a key the unobservable branch below has nothing to compare and leaves the step
        // as next, so a context change found here does not also run reset_worker_context from
        // there.
        worker.last_step_key.reset();
        worker.metadata_stamp.reset();
        clear_lap_tracker(worker.lap_tracker);
    }

    // 3. Tick step.
    const StepKey key = step_key_of(frame);
    ObservationStep step{StepKind::next, 0, {}};
    const auto discontinuity = [](DiscontinuityReason reason) {
        return ObservationStep{StepKind::discontinuity, 0, reason};
    };
    if (frame.continuity_unknown || !frame.step_observable) {
        // Without an observable step only a change or a clock that went back can be told; gaps and
        // repeated ticks are not counted. An equal session time is no regression.
        if (const auto& last = worker.last_step_key) {
            if (frame.context_id != last->context_id) {
                step = discontinuity(DiscontinuityReason::context_changed);
            } else if (frame.session_unique_id != last->session_unique_id || frame.session_num != last->session_num) {
                step = discontinuity(DiscontinuityReason::session_changed);
            } else if (last->session_time && frame.session_time && *last->session_time > *frame.session_time) {
                step = discontinuity(DiscontinuityReason::clock_regressed);
            }
        }
    } else {
        step = classify_observation_step(worker.last_step_key ? &*worker.last_step_key : nullptr, key);
        // A repeated tick is counted and dropped, and the current frame stays. Its motion reading
        // is checked first, as one that is 2 or differs from the window's must end that window
        // although the later steps are skipped.
        if (step.kind == StepKind::same) {
            if (context_changed || frame_state_tristate(frame) == 2 || !worker.tristate_window ||
                !tristate_window_matches(*worker.tristate_window, frame, frame_state_tristate(frame))) {
                invalidate_tristate(worker);
            }
            bump(worker.counters.duplicate_ticks);
            return;
        }
        if (step.kind == StepKind::gap) {
            bump(worker.counters.gaps);
            // The count may be absent, so it is given a 0 to add to.
            worker.missed_ticks = worker.missed_ticks.value_or(0);
            bump(*worker.missed_ticks, step.skipped);
        }
    }
    if (step.kind == StepKind::discontinuity) {
        // A new context or session drops the counters and windows and takes a new generation; a
        // tick or clock that went back costs only the lap and the revision.
        switch (step.reason) {
            case DiscontinuityReason::context_changed: reset_worker_context(worker, kStartReconnected); break;
            case DiscontinuityReason::session_changed: reset_worker_context(worker, kStartSessionChanged); break;
            case DiscontinuityReason::tick_went_back:
            case DiscontinuityReason::clock_regressed: note_reset(worker); break;
        }
    }

    // 4. Fuel added within one context.
    if (!context_changed && frame.step_observable && worker.current_frame &&
        worker.current_frame->fuel_amount.is_usable() && frame.fuel_amount.is_usable() &&
        frame.fuel_amount.f32() > worker.current_frame->fuel_amount.f32()) {
        // Counted for each frame that shows more fuel than the one before, not for each stop: a
        // fill that rises over ten frames adds ten.
        bump(worker.fuel_increases);
    }

    // 5. Capability holds.
    if (frame.simulator() == worker.selected_source && frame_session_clean(frame) &&
        frame.pit_road_tag == SignalTag::valid) {
        // When the condition fails the holds are not touched and their tokens stay as they were.
        // Their stamp ages meanwhile, so after too long a pause the next update renews the tokens.
        update_capability_holds(worker, frame, step);
    }

    // 6. Laps.
    if (frame.step_observable) advance_lap_tracker(worker.lap_tracker, frame, step);

    // 7 and 8. Timing window, crossing hold and pending window.
    update_timing_window(worker, frame);
    // Must follow the tracker's advance above: closed_now and crossing_now describe this frame
    // only after it.
    update_crossing_and_pending(worker, frame, step);

    // 9. Metadata freshness: a new source record is new metadata.
    if (worker.current_frame && worker.current_frame->source == frame.source) {
        // The shared records are compared by address, so an equal record built again counts as
        // new. For the same record a frame without a read stamp leaves the old stamp.
        if (frame.read_stamp_us) worker.metadata_stamp = frame.read_stamp_us;
    } else {
        worker.metadata_stamp = frame.read_stamp_us.value_or(frame.published_stamp_us);
    }

    // 10. Motion state window.
    update_tristate_window(worker, frame, step, context_changed);

    // 11. The frame becomes current.
    bump(worker.counters.frames_accepted);
    // An unobservable frame normally leaves the key alone, so the next gap is measured from the
    // last observable tick.
    if (frame.step_observable || !worker.last_step_key || context_changed || step.kind == StepKind::discontinuity) {
        worker.last_step_key = key;
    }
    const std::uint64_t tag = frame.clock_state.tag;
    // Other tags leave the flag as the last known tag set it.
    if (tag == 3 || tag == 5) {
        worker.clock_ambiguous = true;
    } else if (tag == 1 || tag == 2 || tag == 4) {
        worker.clock_ambiguous = false;
    }
    worker.status_text.reset();
    worker.last_source_session_key = frame.source_session_key;
    worker.roster = frame.roster;
    // The frame is moved from here on, so what the state needs of it is copied above. Holders of
    // the previous frame keep theirs unchanged.
    worker.current_frame = std::make_shared<const LiveFrame>(std::move(frame));
    worker.frame_accepted_now = true;
    worker.simulator_present = false;
}

// A refusal outranks a frame, and a frame outranks the presence flag, which counts only while
// there is no current frame.
LiveState live_state_of_worker(const LiveWorkerState& worker, std::uint64_t now_us) {
    if (worker.status_text) return LiveState{LiveStateKind::error, *worker.status_text};
    if (const SharedFrame& frame = worker.current_frame) {
        if (frame->adapter_kind() == AdapterKind::no_adapter) return LiveState{LiveStateKind::waiting_for_session, {}};
        const auto stale_after = static_cast<std::uint64_t>(worker.stale_after.count());
        // A stamp ahead of now is not stale, and testing that first keeps the unsigned difference
        // from wrapping. The limit itself still counts as active: with 500,000 us, an age of
        // 500,000 is active and 500,001 is stale.
        const bool stale = now_us > frame->published_stamp_us && now_us - frame->published_stamp_us > stale_after;
        return LiveState{stale ? LiveStateKind::stale : LiveStateKind::active, {}};
    }
    return LiveState{worker.simulator_present ? LiveStateKind::waiting_for_session
                                              : LiveStateKind::waiting_for_simulator,
                     {}};
}

}  // namespace zv::live
