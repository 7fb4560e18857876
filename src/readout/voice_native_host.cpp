/*
 * Answers the voice host's questions about call-outs by testing them against the voice binding in
 * force and the live simulator state. A binding key is compared with current_binding, which takes
 * the binding from the store or builds the static one. Checks that need a consistent picture take
 * a status and its frame through stable_read, wrap them in HostEvidence and judge the registered
 * call-out on that evidence. The plain status code comes from a briefly cached status instead. The
 * cached binding, status and trace cell each have their own lock, and the methods fill them on
 * demand, so callers need no set-up call first.
 */
#include "readout/voice_native_host.hpp"

#include <algorithm>
#include <cmath>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "kernel/kernel_step.hpp"
#include "live/adapters.hpp"
#include "live/per_car_codes.hpp"
#include "readout/frame/runtime_timing.hpp"

namespace zv::readout {

namespace {

constexpr std::uint64_t kStaticKeyBit = std::uint64_t{1} << 52;
constexpr std::uint64_t kMaxStaticKey = (std::uint64_t{1} << 53) - 1;
// Metres per second, inclusive: 0.02 still counts as at rest, 0.03 as moving.
constexpr double kAtRestSpeed = 0.02;
// The longest a timing answer may be relied on, however much of the telemetry budget is left.
constexpr std::uint64_t kTimingWindowMs = 200;

// The evidence of one stable read, kept in place for the checks made on it:
// the frame's scoring is read as the timing reads it.
class HostEvidence {
public:
    // Builds everything the checks may ask for at once, so that all of them judge the same read.
    // Each part that cannot be had is left empty without spoiling the others.
    HostEvidence(const std::optional<OverlayLiveSources>& live, std::optional<StableLiveRead> read,
                 const std::shared_ptr<kernel::OverlayTraceCell>& trace)
        : read_(std::move(read)) {
        // This return also guards the uses of live below: stable_read gives a value only when the
        // live sources are present.
        if (!read_) return;
        const live::LiveStatusDto& status = *read_->status;
        const live::LiveFrame& frame = *read_->frame;
        if (live->competition && live->now_us) {
            observations_ = kernel::collect_fuel_pit_observations(*live->competition, status, live->now_us());
        }
        snapshot_ = scoring_snapshot_of(frame);
        roster_ = timing_roster_of(frame);
        fractions_ = lap_fractions_of(frame);
        scoring_.emplace(ClassGapFrame{snapshot_, roster_, fractions_});
        // The class gaps are read as the frame step reads them: under the session
        // flags the kernel traced for this frame's session, aged on the live clock.
        if (!live->class_neighbours || !live->now_us || !trace || !class_gap_gate(status, frame, true)) return;
        // Without traced flags only the class gaps are missing; the status, frame and scoring are
        // still offered.
        const auto flags = overlay_trace_flags(*trace, frame);
        if (!flags) return;
        class_gaps_.emplace(ClassGapEvidence{*live->class_neighbours, *scoring_, class_gap_scoring_stale(status, frame),
                                             *flags, core::MonotonicTime{std::chrono::microseconds(live->now_us())}});
    }
    // view() hands out pointers to members, so the object must stay where it was built.
    HostEvidence(const HostEvidence&) = delete;
    HostEvidence& operator=(const HostEvidence&) = delete;

    bool read() const { return read_.has_value(); }
    // The pointers lead into this object, so it must outlive the view. A failed read gives an
    // empty view, and the parts that could not be built are null.
    ViewEvidence view() const {
        if (!read_) return ViewEvidence{};
        return ViewEvidence{read_->status.get(), observations_ ? &*observations_ : nullptr,
                            class_gaps_ ? &*class_gaps_ : nullptr, read_->frame.get(), &*scoring_};
    }

private:
    // Declared in the order they are built: the scoring comes from the three members before it and
    // the class gaps from the scoring, so destruction runs from the derived parts back to their
    // sources.
    std::optional<StableLiveRead> read_;
    std::optional<kernel::FuelPitObservations> observations_;
    ScoringSnapshot snapshot_;
    std::optional<TimingRoster> roster_;
    std::shared_ptr<const std::vector<live::ChannelCheck>> fractions_;
    std::optional<ClassGapFrame> scoring_;
    std::optional<ClassGapEvidence> class_gaps_;
};

// All four must agree. A revision that moved from 7 to 8 between two reads makes them different
// publications, even in the same session.
bool same_publication(const live::LiveStatusDto& a, const live::LiveStatusDto& b) {
    return a.generation == b.generation && a.context_revision == b.context_revision && a.revision == b.revision &&
           a.session == b.session;
}

// Live iRacing timing the kernel vouches for: the frame is the status's own,
// read coherently and continuously, and its per-car block is current.
bool host_timing_frame(const live::LiveStatusDto& status, const live::LiveFrame& frame) {
    // Callers rely on this having tested status.freshness: they read its leases straight
    // afterwards without testing it again.
    return frame.simulator() == live::SimulatorKind::iracing && view_frame_key(status, frame) &&
           !frame.continuity_unknown && frame.coherence == live::GuardState::guard_verified &&
           !status.quality.continuity_unknown && status.quality.coherence == live::GuardState::guard_verified &&
           status.freshness && lease_current(status.freshness->telemetry) && frame.per_car && !frame.per_car->stale;
}

// An age equal to the budget is still fresh; a lease that is not tracked is not, whatever its age.
bool telemetry_fresh(const live::LiveStatusDto& status) {
    if (!status.freshness) return false;
    const live::FreshnessLease& lease = status.freshness->telemetry;
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms <= lease.budget_ms;
}

}  // namespace

std::string voice_binding_store_key(std::uint64_t generation) {
    return core::sha256_hex(core::Json::array({"divuved-voice-binding-v2", generation}).dump());
}

std::uint64_t VoiceBindingStore::generation() const {
    const std::scoped_lock guard(lock_);
    return generation_;
}

// Stops at the largest value instead of wrapping to 0, which would bring the bindings of early
// generations back into force.
void VoiceBindingStore::advance_generation() {
    const std::scoped_lock guard(lock_);
    if (generation_ != UINT64_MAX) ++generation_;
}

// Replaces a binding already held for that generation. It does not change which generation is in
// force, so a binding can be stored before advance_generation reaches it.
void VoiceBindingStore::set_binding(std::uint64_t generation, VoiceBinding binding) {
    const std::scoped_lock guard(lock_);
    bindings_.insert_or_assign(voice_binding_store_key(generation), std::move(binding));
}

// Returns a copy made under the lock, so the caller's binding is unaffected by a later
// set_binding.
std::optional<VoiceBinding> VoiceBindingStore::binding(std::uint64_t generation) const {
    const std::scoped_lock guard(lock_);
    const auto it = bindings_.find(voice_binding_store_key(generation));
    return it == bindings_.end() ? std::nullopt : std::optional(it->second);
}

std::uint64_t VoiceBindingStore::turn_count() const {
    const std::scoped_lock guard(lock_);
    return turns_;
}

void VoiceBindingStore::count_turn() {
    const std::scoped_lock guard(lock_);
    if (turns_ != UINT64_MAX) ++turns_;
}

core::Uuid static_engineer_identity(const core::Uuid& workspace_id) {
    // The source name is hashed together with the workspace, so the result depends on nothing else
    // and needs no storage.
    const core::Sha256Digest digest =
        core::sha256(core::write_json(core::Json::array({kStaticBindingSource, workspace_id.to_string()})));
    core::Uuid id;
    std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
    // Keeps the low four bits and sets the version: 0xa7 becomes 0x47.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    // Keeps the low six bits and sets the variant: 0xff becomes 0xbf.
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

// The identifier is new on each call while the key depends on the turn count alone, so two
// bindings built in the same turn share a key but do not compare equal.
VoiceBinding static_voice_binding(std::uint64_t turn_count) {
    VoiceBinding binding;
    binding.kind = kStaticBindingKind;
    binding.source = kStaticBindingSource;
    binding.identifier = core::new_uuid_v4().to_string();
    // Turn 5 gives 2^52 + 5. The bit is set before the cap, so a count of 2^53 or more ends at
    // 2^53 - 1 and never drops below 2^52.
    binding.identity.key = std::min(turn_count | kStaticKeyBit, kMaxStaticKey);
    return binding;
}

// Settles the state kind first, and only an active state is judged by session, speed and
// freshness, in that order. An active status lacking a session is therefore not ready even when
// its telemetry is also old.
std::uint8_t live_status_code_of(const live::LiveStatusDto& status) {
    using live::LiveStateKind;
    const bool has_speed = status.channels && status.channels->speed_mps.status != live::ChannelStatus::absent;
    switch (status.state.kind) {
        case LiveStateKind::disabled:
        case LiveStateKind::waiting_for_simulator: return kNoLiveSession;
        case LiveStateKind::waiting_for_session: {
            // No session is reported only while nothing at all has been seen: no lease, no speed
            // channel and revision 0. Once the revision is 1, the same state reads as not ready.
            const bool undetermined = !status.freshness || status.freshness->telemetry.state == live::LeaseState::no_lease;
            return undetermined && !has_speed && status.revision == 0 ? kNoLiveSession : kLiveNotReady;
        }
        case LiveStateKind::stale:
        case LiveStateKind::error: return kLiveNotFresh;
        case LiveStateKind::active: break;
    }
    const double speed = has_speed ? status.channels->speed_mps.value : 0.0;
    // A NaN, infinite or negative speed must stop here; otherwise a negative one would pass the
    // at-rest comparison below.
    if (!status.session || !has_speed || !std::isfinite(speed) || speed < 0.0) return kLiveNotReady;
    if (!telemetry_fresh(status)) return kLiveNotFresh;
    return speed <= kAtRestSpeed ? kLiveAtRest : kLiveMoving;
}

// Parsing alone is not enough: the text must equal what the parsed id prints as, so an upper-case
// spelling of a valid id is refused.
bool is_canonical_callout_id(std::string_view text) {
    const auto id = core::parse_uuid(text);
    return id && *id != core::Uuid{} && id->to_string() == text;
}

// Codes 1 to 3 pass through, 4 and 5 fold onto levels 1 and 2, and any other code, 0 included,
// becomes 0, not known.
std::uint8_t timing_level_of(std::uint8_t code) {
    switch (code) {
        case 1:
        case 2:
        case 3: return code;
        case 4: return 1;
        case 5: return 2;
        default: return 0;
    }
}

LiveNativeHost::LiveNativeHost(const core::Clock& clock, std::shared_ptr<VoiceBindingStore> store,
                               std::shared_ptr<CalloutViewRegistry> registry, std::optional<core::Uuid> static_engineer,
                               std::optional<OverlayLiveSources> live)
    : clock_(clock),
      store_(std::move(store)),
      registry_(std::move(registry)),
      static_engineer_(static_engineer),
      live_(std::move(live)) {}

// A binding taken at 100 ms is returned until just before 110 ms, which also keeps the static
// binding's fresh identifier steady for that long. A new generation bypasses the cache at once.
std::optional<VoiceBinding> LiveNativeHost::current_binding() {
    const std::uint64_t generation = store_->generation();
    const core::MonotonicTime now = clock_.monotonic_now();
    const std::scoped_lock guard(binding_lock_);
    const bool same_generation = binding_ && binding_generation_ == generation;
    if (same_generation && now - binding_taken_ < kBindingReuse) return binding_;
    std::optional<VoiceBinding> built = store_->binding(generation);
    // The static engineer steps in only when the store has nothing for this generation. Its key
    // follows the turn count, so counting a turn changes the key once the cached binding is
    // renewed.
    if (!built && static_engineer_) built = static_voice_binding(store_->turn_count());
    if (built) {
        binding_ = std::move(built);
        binding_generation_ = generation;
        binding_taken_ = now;
        return binding_;
    }
    if (same_generation && now - binding_taken_ < kBindingFallback) return binding_;
    binding_.reset();
    return std::nullopt;
}

std::optional<std::uint64_t> LiveNativeHost::current_binding_key() {
    const auto binding = current_binding();
    return binding ? std::optional(binding->identity.key) : std::nullopt;
}

// With no binding in force the empty optional equals no key, so every key is refused, 0 included.
bool LiveNativeHost::key_current(std::uint64_t binding_key) { return current_binding_key() == binding_key; }

// Compares the delivery's whole identity, not only its key, and reads the binding again because it
// may have changed since the caller's key check.
bool LiveNativeHost::belongs_to_binding(const CalloutDelivery& delivery, std::uint64_t binding_key) {
    const auto binding = current_binding();
    return binding && binding->identity.key == binding_key && delivery.binding == binding->identity;
}

std::optional<StableLiveRead> LiveNativeHost::stable_read() const {
    if (!live_ || !live_->published_status || !live_->competition) return std::nullopt;
    // A missing status, a missing frame or a changed publication each use up one attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        live::SharedStatus status = live_->published_status();
        if (!status) continue;
        // The frame is fetched between the two status reads: if a new publication arrives
        // meanwhile, the second read shows it and the pair is discarded.
        live::SharedFrame frame = frame_published_with(*live_->competition, *status);
        const live::SharedStatus again = live_->published_status();
        if (frame && again && same_publication(*status, *again)) return StableLiveRead{std::move(status), std::move(frame)};
    }
    return std::nullopt;
}

std::shared_ptr<kernel::OverlayTraceCell> LiveNativeHost::trace_cell() {
    {
        const std::scoped_lock guard(trace_lock_);
        if (trace_cell_) return trace_cell_;
    }
    // Nothing is cached on this path, so a later call tries again.
    if (!live_ || !live_->kernel || live_->kernel->stopped()) return nullptr;
    std::shared_ptr<kernel::OverlayTraceCell> cell;
    {
        // Once: the cell lives as long as the kernel.
        const std::scoped_lock kernel_guard(live_->kernel->mutex());
        cell = live_->kernel->state().frame_analysis.overlay_trace;
    }
    // The kernel mutex is released by now, so this method never holds it together with
    // trace_lock_.
    const std::scoped_lock guard(trace_lock_);
    trace_cell_ = cell;
    return trace_cell_;
}

std::optional<std::uint64_t> LiveNativeHost::current_source_stamp() {
    if (!live_ || !live_->published_status) return std::nullopt;
    const live::SharedStatus status = live_->published_status();
    return status ? std::optional(status->revision) : std::nullopt;
}

// Call only after testing live_ and its published_status, which are used here untested.
live::SharedStatus LiveNativeHost::cached_status() {
    const core::MonotonicTime now = clock_.monotonic_now();
    const std::scoped_lock guard(status_lock_);
    if (status_ && now - status_taken_ < kStatusReuse) return status_;
    if (live::SharedStatus fetched = live_->published_status()) {
        status_ = std::move(fetched);
        status_taken_ = now;
        return status_;
    }
    // The time taken is not renewed here, so each call keeps asking for a new status. One taken at
    // 1000 ms stands in until just before 1500 ms, after which the answer is null.
    if (status_ && now - status_taken_ < kStatusFallback) return status_;
    status_.reset();
    return nullptr;
}

std::uint8_t LiveNativeHost::live_status_code(std::uint64_t binding_key) {
    // The binding comes first: a stale key gets the do-not-deliver code whatever the car is doing.
    if (!key_current(binding_key)) return kDoNotDeliver;
    if (!live_ || !live_->published_status) return kLiveNotFresh;
    const live::SharedStatus status = cached_status();
    return status ? live_status_code_of(*status) : kLiveNotFresh;
}

bool LiveNativeHost::is_at_rest(std::uint64_t binding_key) { return live_status_code(binding_key) == kLiveAtRest; }

// Acknowledgements and briefings may demand a standstill; any other call-out just gets the live
// status code.
std::uint8_t LiveNativeHost::delivery_status(const PendingCallout& pending) {
    const ViewLookup view = registry_->lookup(pending.id);
    bool standstill = false;
    if (const auto* ack = std::get_if<std::shared_ptr<ViewCell<AcknowledgementViewRecord>>>(&view.record)) {
        // The cell is locked only to copy the flag and is released before the live state is read.
        const std::scoped_lock guard((*ack)->lock);
        standstill = (*ack)->record.standstill;
    } else if (const auto* briefing = std::get_if<std::shared_ptr<ViewCell<BriefingViewRecord>>>(&view.record)) {
        const std::scoped_lock guard((*briefing)->lock);
        standstill = (*briefing)->record.standstill == StandstillRule::required;
    }
    if (!standstill) return live_status_code(pending.binding_key);
    // A call-out for a car at rest is delivered only while it is still at rest.
    if (!key_current(pending.binding_key)) return kDoNotDeliver;
    // Uses a new stable read rather than the cached status, which may be up to half a second old
    // and could still show a car at rest that has moved off.
    const HostEvidence evidence(live_, stable_read(), trace_cell());
    if (!evidence.read()) return kDoNotDeliver;
    return is_current(view, evidence.view(), clock_.monotonic_now()) ? kLiveAtRest : kDoNotDeliver;
}

std::optional<TimingReadWindow> LiveNativeHost::timing_read_window(std::uint64_t binding_key, std::uint64_t key) {
    if (!key_current(binding_key)) return std::nullopt;
    const auto read = stable_read();
    if (!read || !host_timing_frame(*read->status, *read->frame)) return std::nullopt;
    const live::LiveStatusDto& status = *read->status;
    const live::FreshnessLease& lease = status.freshness->telemetry;
    // With a budget of 500 ms, an age of 420 leaves 80, while an age of 100 leaves 400 and is cut
    // to 200. The subtraction is unsigned, so it depends on the lease check in host_timing_frame
    // above.
    const std::uint64_t left_ms = std::min(lease.budget_ms - lease.age_ms, kTimingWindowMs);
    return TimingReadWindow{clock_.monotonic_now() + std::chrono::milliseconds(left_ms),
                            key,
                            status.generation,
                            status.context_revision,
                            status.revision,
                            lease.age_ms,
                            lease.budget_ms,
                            timing_level_of(live::reviewed_frame_status_byte(*read->frame))};
}

std::optional<ViewFrameKey> LiveNativeHost::timing_identity_record(std::uint64_t binding_key) {
    if (!key_current(binding_key)) return std::nullopt;
    const auto read = stable_read();
    if (!read) return std::nullopt;
    const live::LiveStatusDto& status = *read->status;
    const live::LiveFrame& frame = *read->frame;
    // Asks more than timing_read_window does: the scoring lease must be current, the adapter
    // reviewed and the identity canonical. host_timing_frame stays first because it tests the
    // freshness that the next condition reads.
    if (!host_timing_frame(status, frame) || !lease_current(status.freshness->scoring) ||
        !live::is_reviewed_adapter(frame.adapter, frame.simulator()) ||
        !live::is_canonical_identity(*frame.identity, false)) {
        return std::nullopt;
    }
    return view_frame_key(status, frame);
}

std::uint8_t LiveNativeHost::threshold_status(std::uint64_t binding_key, const std::string& id) {
    if (!key_current(binding_key)) return kThresholdUnknown;
    const HostEvidence evidence(live_, stable_read(), trace_cell());
    if (!evidence.read()) return kThresholdUnknown;
    // The qualifier is needed: inside the class the plain name finds the member functions, not the
    // free function.
    return readout::threshold_status(registry_->lookup(id), evidence.view(), clock_.monotonic_now());
}

// An error means the caller's key is out of date; null means the key holds but no call-out in
// flight can be confirmed for it.
CalloutAnswer LiveNativeHost::in_flight_callout(std::uint64_t binding_key, const ViewEvidence& evidence) {
    if (!key_current(binding_key)) return std::unexpected(HostError::not_current);
    const auto in_flight = registry_->sweep_and_read_in_flight();
    if (!in_flight || in_flight->binding_key != binding_key) return nullptr;
    const ViewLookup view = registry_->lookup(in_flight->id);
    if (view.kind == ViewKind::none || !view.wanted || !view.delivery ||
        !belongs_to_binding(*view.delivery, binding_key)) {
        return nullptr;
    }
    return is_current(view, evidence, clock_.monotonic_now()) ? view.delivery : nullptr;
}

CalloutAnswer LiveNativeHost::in_flight_callout(std::uint64_t binding_key) {
    // Tested before the costlier live read; the overload tests it again because the binding can
    // change during that read.
    if (!key_current(binding_key)) return std::unexpected(HostError::not_current);
    const HostEvidence evidence(live_, stable_read(), trace_cell());
    return in_flight_callout(binding_key, evidence.view());
}

CalloutAnswer LiveNativeHost::callout_if_current(std::uint64_t binding_key, std::string_view id) {
    if (!key_current(binding_key)) return std::unexpected(HostError::not_current);
    const HostEvidence evidence(live_, stable_read(), trace_cell());
    return callout_if_current(binding_key, id, evidence.view());
}

CalloutAnswer LiveNativeHost::callout_if_current(std::uint64_t binding_key, std::string_view id,
                                                 const ViewEvidence& evidence) {
    if (!key_current(binding_key) || !is_canonical_callout_id(id)) return std::unexpected(HostError::not_current);
    const auto in_flight = registry_->sweep_and_read_in_flight();
    // Unlike in in_flight_callout, a call-out in flight for another binding is an error here, not
    // a null answer.
    if (in_flight && in_flight->binding_key != binding_key) return std::unexpected(HostError::not_current);
    const ViewLookup view = registry_->lookup(std::string(id));
    if (!view.delivery || !belongs_to_binding(*view.delivery, binding_key)) return nullptr;
    // One reading of the clock serves both the deadline and the currency check, so they cannot
    // disagree about the time.
    const core::MonotonicTime now = clock_.monotonic_now();
    // The deadline itself is already too late. It is tested before wanted, so an expired call-out
    // that is also unwanted reports the deadline.
    if (now >= view.delivery->deadline) return std::unexpected(HostError::deadline_passed);
    if (!view.wanted) return std::unexpected(HostError::not_current);
    return is_current(view, evidence, now) ? view.delivery : nullptr;
}

bool LiveNativeHost::is_current_for_speech(const PendingCallout& pending,
                                           const std::array<std::optional<std::string>, 2>& names_now) {
    const HostEvidence evidence(live_, stable_read(), trace_cell());
    return is_current_for_speech(pending, evidence.view(), names_now);
}

bool LiveNativeHost::is_current_for_speech(const PendingCallout& pending, const ViewEvidence& evidence,
                                           const std::array<std::optional<std::string>, 2>& names_now) {
    const ViewLookup view = registry_->lookup(pending.id);
    // The listed kinds need live sources, the right binding and a claim that still holds. Other
    // registered kinds are spoken without any of these checks, and an id with no view is never
    // spoken.
    switch (view.kind) {
        case ViewKind::none: return false;
        // The kinds whose claim is checked again before speaking.
        case ViewKind::acknowledgement:
        case ViewKind::timing_gate:
        case ViewKind::due_item:
        case ViewKind::class_gap:
        case ViewKind::briefing:
        case ViewKind::fuel_observation:
            if (!live_ || !key_current(pending.binding_key)) return false;
            return readout::is_current_for_speech(view, evidence, names_now, clock_.monotonic_now());
        default: return true;
    }
}

void LiveNativeHost::append_text_log(std::string_view text) { registry_->append_text(text); }

void LiveNativeHost::append_pair_log(std::string_view text, std::uint32_t value) {
    registry_->append_pair(text, value);
}

}  // namespace zv::readout
