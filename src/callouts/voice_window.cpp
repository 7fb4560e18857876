/*
 * Gives the voice side at most one confirmation item per stamp pair, valid for a short span after
 * the pair's first frame. Each tick, the step compares the stamps, builds a window when they are
 * new, turns it into an item once a lease is there, and keeps that item fresh. The item is placed
 * in the state's out slot for one tick, where it is either taken as a confirmation or released.
 * The state and the receiver share the item, so clearing its active flag ends it for both. Sample
 * ages use the source's microsecond clock; deadlines use the scheduler's milliseconds times 1000.
 */
#include "callouts/voice_window.hpp"

#include "callouts/scheduler_policy.hpp"
#include "live/counters.hpp"

#include <algorithm>
#include <limits>

namespace zv::callouts {

namespace {

// Besides zero, this value marks a stamp as unusable in the stamp check.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t us_of_ms(std::uint64_t ms) { return mul_ms(ms, 1000); }
std::uint64_t sample_age_us(const VoiceWindowView& view, std::uint64_t now_us) {
    // A sample stamped ahead of now counts as age 0 instead of wrapping the unsigned subtraction.
    return now_us > view.sample_us ? now_us - view.sample_us : 0;
}

// A later sample moves the freshness on, never past the window's end.
void take_newer_sample(VoiceWindowFreshness& fresh, const VoiceWindowView& view, std::uint64_t now_us,
                       std::uint64_t age_us, std::uint64_t valid_until_us) {
    // Both the counter and the time must have advanced; if either stands still, the old freshness
    // stays.
    if (view.sample_counter <= fresh.sample_counter || view.sample_us <= fresh.sample_us) return;
    fresh.sample_counter = view.sample_counter;
    fresh.sample_us = view.sample_us;
    fresh.no_player_car = view.no_player_car;
    // The age must be below kVoiceSampleFreshUs or the subtraction wraps; both paths into this
    // function test that first. A sample already 30000 us old gets 30000 us less than the full
    // span from now.
    fresh.fresh_until_us = std::min(valid_until_us, live::saturating_add(now_us, kVoiceSampleFreshUs - age_us));
}


std::shared_ptr<TelemetryConfirmation> confirmation_of(const std::shared_ptr<VoiceWindowItem>& item) {
    auto c = std::make_shared<TelemetryConfirmation>();
    const VoiceWindowRecord& w = item->window();
    c->session = w.identity;
    c->first = w.stamps.first;
    c->second = w.stamps.second;
    c->created_ms = w.start_ms;
    // The deadline is the window's end. The shorter sample freshness stays with the item, which is
    // passed along as the owner.
    c->deadline_ms = w.end_ms;
    c->language = item->spanish() ? CalloutLanguage::spanish : CalloutLanguage::english;
    c->owner = item;
    return c;
}

enum class Next : std::uint8_t { build, take_window, nothing };

// The stamp pair against the simulator's entry: what the tick does next.
Next check_stamps(VoiceWindowState& state, const VoiceWindowView& view) {
    SimStampEntry& entry = state.sim_stamps[view.identity.sim];
    const auto [first, second] = view.stamps;
    // Once done is set it stays set, since this test reads it first on every later tick.
    if (entry.done || first == 0 || first == kMax || second == 0 || second == kMax || view.stamps < entry.stamps) {
        // A simulator whose stamps go back or make no sense gets no more windows.
        entry.done = true;
        reset_voice_window(state);
        return Next::nothing;
    }
    if (view.stamps == entry.stamps) return Next::take_window;
    const bool new_context = first > entry.stamps.first;
    // The pair is stored before anything is built, so each pair gets a single build attempt. If
    // that fails, the next tick sees equal stamps, finds no window and hands out nothing until the
    // stamps move on.
    entry.stamps = view.stamps;
    reset_voice_window(state);
    if (new_context && !view.has_frame && !view.has_session) return Next::nothing;
    return Next::build;
}

// Turns the held window into the item when the lease allows; false when
// nothing is to be handed out this tick.
bool take_window(VoiceWindowState& state, const VoiceWindowView& view, const VoiceTickContext* context,
                 std::uint64_t now_us, std::uint64_t now_ms, bool& built) {
    // The slot is emptied up front, so each early exit below drops the window for good, except the
    // wait for a lease, which puts it back. Without a held window the answer is true, because an
    // item may already exist and still need refreshing.
    std::optional<VoiceWindowRecord> window = std::exchange(state.window, std::nullopt);
    if (!window) return true;
    const std::uint64_t now_sched_us = us_of_ms(now_ms);
    const std::uint64_t age_us = sample_age_us(view, now_us);
    // The age is measured on the source clock, the two deadlines on the scheduler clock; mixing
    // them would compare unrelated times.
    const bool holds = view.current && view.identity == window->identity && guards_hold(window->guards) &&
                       age_us < kVoiceSampleFreshUs && now_sched_us < window->valid_until_us &&
                       now_sched_us < window->fresh.fresh_until_us;
    if (!holds) return false;
    take_newer_sample(window->fresh, view, now_sched_us, age_us, window->valid_until_us);
    const std::shared_ptr<const voice::ContextLease> lease = context != nullptr ? context->lease : nullptr;
    if (!lease || !lease_matches_frame(*lease, view.identity)) {
        // No lease to speak with yet: the window waits for one.
        state.window = std::move(window);
        return false;
    }
    const std::string& language = lease->context.language;
    // Any other language drops the window, and the stamps are already used up, so this pair yields
    // no item.
    if (language != "en" && language != "es") return false;
    state.item = std::make_shared<VoiceWindowItem>(std::move(*window), lease, language != "en");
    built = true;
    return true;
}

// Keeps the item fresh; true when it is handed out this tick.
bool refresh_item(VoiceWindowState& state, const VoiceWindowView& view, std::uint64_t now_us, std::uint64_t now_ms) {
    if (!state.item) return false;
    VoiceWindowItem& item = *state.item;
    const std::uint64_t age_us = sample_age_us(view, now_us);
    const std::uint64_t now_sched_us = us_of_ms(now_ms);
    const bool holds = view.current && guards_hold(item.window().guards) &&
                       lease_matches_frame(*item.lease(), view.identity) && view.identity == item.window().identity &&
                       age_us < kVoiceSampleFreshUs && voice_window_usable(item, now_sched_us);
    // Resetting also clears the active flag, so an item that was handed out earlier stops being
    // usable as well.
    if (!holds) {
        reset_voice_window(state);
        return false;
    }
    item.advance(view, now_sched_us, age_us);
    // The item is handed out once. While the view does not allow it, it is kept fresh and can go
    // out on a later tick; after the hand-out it is still advanced for whoever holds it.
    if (state.handed || !view.allowed || !view.current) return false;
    state.handed = true;
    return true;
}

}  // namespace

std::optional<VoiceWindowRecord> build_voice_window(const VoiceWindowView& view, const VoiceTickContext* context,
                                                    std::uint64_t now_us, std::uint64_t now_ms) {
    if (context == nullptr || !view.current) return std::nullopt;
    // The guards must have been up before the window's first sample, not just now. The second test
    // keeps the subtraction below from wrapping.
    if (!guards_hold_before(context->guards, view.start_us) || now_us < view.start_us) return std::nullopt;
    if (view.sample_us > now_us) return std::nullopt;
    const std::uint64_t since_start_us = now_us - view.start_us;
    if (since_start_us >= kVoiceWindowSpanUs) return std::nullopt;
    const std::uint64_t age_us = now_us - view.sample_us;
    if (age_us >= kVoiceSampleFreshUs) return std::nullopt;
    // The window's start on the scheduler's clock, the time since the first
    // sample rounded up to whole milliseconds.
    const std::uint64_t back_ms = (since_start_us + 999) / 1000;
    if (back_ms > now_ms) return std::nullopt;
    VoiceWindowRecord w;
    w.identity = view.identity;
    w.stamps = view.stamps;
    w.guards = context->guards;
    w.start_ms = now_ms - back_ms;
    w.end_ms = live::saturating_add(w.start_ms, kVoiceWindowSpanMs);
    w.valid_until_us = us_of_ms(w.end_ms);
    w.fresh = {live::saturating_add(us_of_ms(now_ms), kVoiceSampleFreshUs - age_us), view.sample_counter, view.sample_us,
               view.no_player_car};
    return w;
}

bool guards_hold(const VoiceGuards& guards) {
    // A missing stop flag counts as not stopped, whereas a missing flag in the list fails the
    // check.
    if (guards.stop && guards.stop->load()) return false;
    return std::ranges::all_of(guards.flags, [](const GuardFlag& g) { return g.flag && g.flag->load(); });
}

bool guards_hold_before(const VoiceGuards& guards, std::uint64_t t_us) {
    // The comparison is strict: a flag first seen exactly at the given time does not count as
    // before it.
    return guards_hold(guards) &&
           std::ranges::all_of(guards.flags, [&](const GuardFlag& g) { return g.since_us < t_us; });
}

bool lease_matches_frame(const voice::ContextLease& lease, const CalloutSessionIdentity& identity) {
    return !lease.revoked.load() && lease.context.context_revision == identity.counter;
}

// The moving freshness is copied from the stored window, as the parameter has been moved from by
// then. The window member must therefore be declared ahead of it.
VoiceWindowItem::VoiceWindowItem(VoiceWindowRecord window, std::shared_ptr<const voice::ContextLease> lease,
                                 bool spanish)
    : window_(std::move(window)), lease_(std::move(lease)), spanish_(spanish), fresh_(window_.fresh) {}

bool VoiceWindowItem::usable(std::uint64_t now_us) const {
    if (!active.load() || !guards_hold(window_.guards) || !lease_ || lease_->revoked.load()) return false;
    if (now_us >= window_.valid_until_us) return false;
    // The loop may be moving the freshness on: busy counts as not usable now.
    const std::unique_lock guard(lock_, std::try_to_lock);
    return guard.owns_lock() && now_us < fresh_.fresh_until_us;
}

void VoiceWindowItem::advance(const VoiceWindowView& view, std::uint64_t now_us, std::uint64_t age_us) {
    const std::scoped_lock guard(lock_);
    take_newer_sample(fresh_, view, now_us, age_us, window_.valid_until_us);
}

bool VoiceWindowItem::accepts(std::uint64_t now_ms) const { return usable(us_of_ms(now_ms)); }

// The exchange makes the first caller get true and each later one false, even when calls race. The
// time is not used.
bool VoiceWindowItem::accept_delivery(std::uint64_t) { return !acknowledged_.exchange(true); }

bool voice_window_usable(const VoiceWindowItem& item, std::uint64_t now_us) { return item.usable(now_us); }

void reset_voice_window(VoiceWindowState& state) {
    state.window.reset();
    state.handed = false;
    // Others may still hold the item, so it is switched off before the state lets go of it. The
    // stored stamps are left alone, so a reset does not allow a second window for the same pair.
    if (state.item) state.item->active = false;
    state.item.reset();
}

void release_voice_window_out(VoiceWindowState& state) {
    // This is the same object the state keeps as its item, so the next refresh finds it unusable
    // and resets.
    if (const std::shared_ptr<VoiceWindowItem> out = std::exchange(state.out, nullptr)) out->active = false;
}

std::shared_ptr<TelemetryConfirmation> take_voice_window_out(VoiceWindowState& state) {
    // Taking empties the slot but leaves the item active; a second call on the same tick returns
    // null.
    const std::shared_ptr<VoiceWindowItem> out = std::exchange(state.out, nullptr);
    return out ? confirmation_of(out) : nullptr;
}

void step_voice_window(VoiceWindowState& state, const VoiceWindowTick& tick) {
    bool handed = false;
    if (tick.view == nullptr) {
        reset_voice_window(state);
    } else {
        const VoiceWindowView& view = *tick.view;
        Next next = check_stamps(state, view);
        if (next == Next::build) {
            state.window = build_voice_window(view, tick.context, tick.now_us, tick.now_ms);
            next = state.window ? Next::take_window : Next::nothing;
        }
        if (next == Next::take_window) {
            const bool had_window = state.window.has_value();
            bool built = false;
            // A window built on this tick can become an item and be handed out on the same tick.
            if (take_window(state, view, tick.context, tick.now_us, tick.now_ms, built) && (!had_window || built)) {
                handed = refresh_item(state, view, tick.now_us, tick.now_ms);
            }
        }
    }
    // The slot is overwritten on every step, so the item must be taken or released before the next
    // one; it is not offered again.
    state.out = handed ? state.item : nullptr;
}

std::optional<VoiceWindowView> voice_window_view(const readout::CommittedFrame& committed,
                                                 const CalloutSessionIdentity& identity, VoiceSourceMemory& memory) {
    if (!committed.status || !committed.status->session || !committed.frame) return std::nullopt;
    const live::LiveStatusDto& status = *committed.status;
    const live::LiveFrame& frame = *committed.frame;
    VoiceWindowView view;
    view.identity = identity;
    view.stamps = {status.generation, status.context_revision};
    // The start is the stamp of the first frame seen with this pair. Later frames move only the
    // sample time, so the window's span is not extended by them.
    if (memory.stamps != view.stamps) {
        memory.stamps = view.stamps;
        memory.start_us = frame.published_stamp_us;
    }
    view.has_frame = true;
    view.has_session = true;
    view.allowed = frame.on_track;
    view.current = status.state.kind == live::LiveStateKind::active;
    view.start_us = memory.start_us;
    view.sample_us = frame.published_stamp_us;
    view.sample_counter = frame.tick;
    view.no_player_car = frame.per_car && !frame.per_car->player_row_present;
    return view;
}

std::optional<VoiceTickContext> voice_tick_context(const voice::VoiceHost& host, std::uint64_t now_us,
                                                   VoiceSourceMemory& memory) {
    const voice::HostBlocks& blocks = host.blocks();
    if (blocks.stop_flag->load()) return std::nullopt;
    const std::shared_ptr<voice::HostPermit> permit = voice::read_host_permit(*blocks.host_link);
    if (!permit) return std::nullopt;
    // A new permit restarts the seen time, which becomes the since time of its flags. A window
    // whose first sample came at or before that moment is then refused.
    if (memory.permit.lock() != permit) {
        memory.permit = permit;
        memory.permit_seen_us = now_us;
    }
    VoiceTickContext context;
    context.guards.stop = blocks.stop_flag;
    context.guards.flags.push_back({permit->live, memory.permit_seen_us});
    // This flag is optional and added only when present, because a null entry would fail the
    // guards.
    if (permit->active) context.guards.flags.push_back({permit->active, memory.permit_seen_us});
    if (blocks.context_slot) {
        const std::optional<voice::ContextSlotState> slot = blocks.context_slot->state();
        // Without a usable lease the context is still returned, so a window can be built and wait.
        // The stop flag is read again because it may have been set since the first look.
        if (slot && !slot->closed && !slot->dead && slot->lease && !slot->lease->revoked.load() &&
            !blocks.stop_flag->load()) {
            context.lease = slot->lease;
        }
    }
    return context;
}

}  // namespace zv::callouts
