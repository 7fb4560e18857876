/*
 * Decides whether a call-out may still be delivered or spoken, and reports how the live session
 * stands. The host takes the binding stored for the store's present generation, or makes a static
 * one, and keeps it for a while under its own lock. A request for a call-out has its binding key
 * compared with that binding, then the view is looked up in the registry and tested against the
 * evidence at the clock's present time. Since the binding can change between two calls, the
 * delivery's whole identity is compared again before it is handed out.
 */
#include "overlays/voice_native_host.hpp"

#include <algorithm>
#include <cmath>

#include "core/hash.hpp"
#include "core/json.hpp"

namespace zv::overlays {

namespace {

constexpr std::uint64_t kStaticKeyBit = std::uint64_t{1} << 52;
// Up to this value a double holds every whole number exactly, so a key within it survives being
// carried as one.
constexpr std::uint64_t kMaxStaticKey = (std::uint64_t{1} << 53) - 1;
constexpr double kAtRestSpeed = 0.02;

bool telemetry_fresh(const live::LiveStatusDto& status) {
    if (!status.freshness) return false;
    const live::FreshnessLease& lease = status.freshness->telemetry;
    // An age equal to the budget still counts as fresh.
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms <= lease.budget_ms;
}

}  // namespace

// Storing and looking up both go through this hash, so a change to the tag or the layout has to
// reach both at once.
std::string voice_binding_store_key(std::uint64_t generation) {
    return core::sha256_hex(core::Json::array({"divuved-voice-binding-v2", generation}).dump());
}

std::uint64_t VoiceBindingStore::generation() const {
    const std::scoped_lock guard(lock_);
    return generation_;
}

void VoiceBindingStore::advance_generation() {
    const std::scoped_lock guard(lock_);
    // Stops at the largest value: wrapping to 0 would make bindings stored for early generations
    // current again.
    if (generation_ != UINT64_MAX) ++generation_;
}

void VoiceBindingStore::set_binding(std::uint64_t generation, VoiceBinding binding) {
    const std::scoped_lock guard(lock_);
    bindings_.insert_or_assign(voice_binding_store_key(generation), std::move(binding));
}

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

// The identifier is new on each call, so two static bindings differ even for the same turn count;
// the host's reuse time is what keeps one steady.
VoiceBinding static_voice_binding(std::uint64_t turn_count) {
    VoiceBinding binding;
    binding.kind = kStaticBindingKind;
    binding.source = kStaticBindingSource;
    binding.identifier = core::new_uuid_v4().to_string();
    // Setting bit 52 puts the key at 2^52 or above: turn 5 gives 2^52 + 5. The cap keeps counts of
    // 2^53 and more inside the range too.
    binding.identity.key = std::min(turn_count | kStaticKeyBit, kMaxStaticKey);
    return binding;
}

std::uint8_t live_status_code_of(const live::LiveStatusDto& status) {
    using live::LiveStateKind;
    const bool has_speed = status.channels && status.channels->speed_mps.status != live::ChannelStatus::absent;
    switch (status.state.kind) {
        case LiveStateKind::disabled:
        case LiveStateKind::waiting_for_simulator: return kNoLiveSession;
        case LiveStateKind::waiting_for_session: {
            // No session is reported only while nothing at all has been seen: no lease, no speed
            // and revision 0. One sign of data makes it not ready instead.
            const bool undetermined = !status.freshness || status.freshness->telemetry.state == live::LeaseState::no_lease;
            return undetermined && !has_speed && status.revision == 0 ? kNoLiveSession : kLiveNotReady;
        }
        case LiveStateKind::stale:
        case LiveStateKind::error: return kLiveNotFresh;
        case LiveStateKind::active: break;
    }
    // The 0.0 is never classified as standing still, because a missing speed returns not ready on
    // the next line.
    const double speed = has_speed ? status.channels->speed_mps.value : 0.0;
    if (!status.session || !has_speed || !std::isfinite(speed) || speed < 0.0) return kLiveNotReady;
    if (!telemetry_fresh(status)) return kLiveNotFresh;
    // A speed of exactly 0.02 is at rest, 0.03 is moving.
    return speed <= kAtRestSpeed ? kLiveAtRest : kLiveMoving;
}

bool is_canonical_callout_id(std::string_view text) {
    const auto id = core::parse_uuid(text);
    // The round trip refuses any spelling that parses but is not the one to_string writes; the
    // default id is refused as well.
    return id && *id != core::Uuid{} && id->to_string() == text;
}

LiveNativeHost::LiveNativeHost(const core::Clock& clock, std::shared_ptr<VoiceBindingStore> store,
                               std::shared_ptr<CalloutViewRegistry> registry, std::optional<core::Uuid> static_engineer,
                               std::shared_ptr<const live::LivePublisher> live)
    : clock_(clock),
      store_(std::move(store)),
      registry_(std::move(registry)),
      static_engineer_(static_engineer),
      live_(std::move(live)) {}

std::optional<VoiceBinding> LiveNativeHost::current_binding() {
    const std::uint64_t generation = store_->generation();
    const core::MonotonicTime now = clock_.monotonic_now();
    const std::scoped_lock guard(binding_lock_);
    const bool same_generation = binding_ && binding_generation_ == generation;
    // Within the reuse time the store is not asked, so a binding replaced under the same
    // generation shows only afterwards. A new generation ends the reuse at once.
    if (same_generation && now - binding_taken_ < kBindingReuse) return binding_;
    std::optional<VoiceBinding> built = store_->binding(generation);
    // A stored binding wins; the static one only fills in when the store has none for this
    // generation.
    if (!built && static_engineer_) built = static_voice_binding(store_->turn_count());
    if (built) {
        binding_ = std::move(built);
        binding_generation_ = generation;
        binding_taken_ = now;
        return binding_;
    }
    // Bridges a short absence of the stored binding. The time taken is not renewed here, so
    // repeated calls cannot stretch the fallback.
    if (same_generation && now - binding_taken_ < kBindingFallback) return binding_;
    binding_.reset();
    return std::nullopt;
}

std::optional<std::uint64_t> LiveNativeHost::current_binding_key() {
    const auto binding = current_binding();
    return binding ? std::optional(binding->identity.key) : std::nullopt;
}

// Without a binding the empty optional equals no key, so the answer is false.
bool LiveNativeHost::key_current(std::uint64_t binding_key) { return current_binding_key() == binding_key; }

bool LiveNativeHost::belongs_to_binding(const CalloutDelivery& delivery, std::uint64_t binding_key) {
    const auto binding = current_binding();
    return binding && binding->identity.key == binding_key && delivery.binding == binding->identity;
}

std::uint8_t LiveNativeHost::live_status_code(std::uint64_t binding_key) {
    // The key is tested first, so an outdated request gets this code whatever the live state is.
    if (!key_current(binding_key)) return kDoNotDeliver;
    if (!live_) return kLiveNotFresh;
    const live::SharedStatus status = live_->load_published_status();
    return status ? live_status_code_of(*status) : kLiveNotFresh;
}

std::uint8_t LiveNativeHost::delivery_status(const PendingCallout& pending) {
    return live_status_code(pending.binding_key);
}

CalloutAnswer LiveNativeHost::in_flight_callout(std::uint64_t binding_key, const ViewEvidence& evidence) {
    if (!key_current(binding_key)) return std::unexpected(HostError::not_current);
    const auto in_flight = registry_->sweep_and_read_in_flight();
    // A null answer means nothing to deliver for a valid key; the error is kept for a key that is
    // no longer current.
    if (!in_flight || in_flight->binding_key != binding_key) return nullptr;
    const ViewLookup view = registry_->lookup(in_flight->id);
    if (view.kind == ViewKind::none || !view.wanted || !view.delivery ||
        !belongs_to_binding(*view.delivery, binding_key)) {
        return nullptr;
    }
    return is_current(view, evidence, clock_.monotonic_now()) ? view.delivery : nullptr;
}

CalloutAnswer LiveNativeHost::callout_if_current(std::uint64_t binding_key, std::string_view id,
                                                 const ViewEvidence& evidence) {
    if (!key_current(binding_key) || !is_canonical_callout_id(id)) return std::unexpected(HostError::not_current);
    const auto in_flight = registry_->sweep_and_read_in_flight();
    // Another binding's call-out in flight refuses the request, but having none in flight does
    // not.
    if (in_flight && in_flight->binding_key != binding_key) return std::unexpected(HostError::not_current);
    const ViewLookup view = registry_->lookup(std::string(id));
    if (!view.delivery || !belongs_to_binding(*view.delivery, binding_key)) return nullptr;
    const core::MonotonicTime now = clock_.monotonic_now();
    // Tested before `wanted`, so a call-out that is both late and unwanted reports the deadline.
    // Arriving exactly at the deadline is late.
    if (now >= view.delivery->deadline) return std::unexpected(HostError::deadline_passed);
    if (!view.wanted) return std::unexpected(HostError::not_current);
    return is_current(view, evidence, now) ? view.delivery : nullptr;
}

bool LiveNativeHost::is_current_for_speech(const PendingCallout& pending, const ViewEvidence& evidence,
                                           const std::array<std::optional<std::string>, 2>& names_now) {
    const ViewLookup view = registry_->lookup(pending.id);
    if (view.kind == ViewKind::none) return false;
    // Only class gaps need a live publisher and the current key here; other kinds go straight to
    // the evidence test.
    if (view.kind == ViewKind::class_gap && (!live_ || !key_current(pending.binding_key))) return false;
    // The qualifier is needed: the member of the same name hides the free function.
    return overlays::is_current_for_speech(view, evidence, names_now, clock_.monotonic_now());
}

void LiveNativeHost::append_text_log(std::string_view text) { registry_->append_text(text); }

void LiveNativeHost::append_pair_log(std::string_view text, std::uint32_t value) {
    registry_->append_pair(text, value);
}

}  // namespace zv::overlays
