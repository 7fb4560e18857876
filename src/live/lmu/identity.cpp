/*
 * Passes the game binding of a frame to an observer through a one-place channel, and reads back
 * what the observer left in two slots. Both slot lookups accept a stamp when its binding equals
 * the frame's and its age is within the slot's lifetime; otherwise they give a default value.
 * Identity resolution offers the binding first, then checks the stamped car and track against the
 * names in shared memory and builds prefixed keys. Admission takes those prefixes off again and
 * asks the registry whether the three keys belong together.
 */
#include "live/lmu/identity.hpp"

#include "core/log_fmt.hpp"
#include "live/adapters.hpp"
#include "live/lmu/content_registry.hpp"

namespace zv::live::lmu {

bool BindingChannel::offer(ProducerBinding binding) {
    std::lock_guard lock(mutex_);
    // A binding already held is not replaced: the receiver gets the one that arrived first, and a
    // later one has to be offered again after the take.
    if (held_ || receiver_gone_ || sender_gone_) return false;
    held_ = std::move(binding);
    return true;
}

std::optional<ProducerBinding> BindingChannel::take() {
    std::lock_guard lock(mutex_);
    // The exchange empties the slot as well as reading it. A plain move out would leave the
    // optional engaged, and offer() would go on finding the channel full.
    return std::exchange(held_, std::nullopt);
}

void BindingChannel::close(Side side) {
    std::lock_guard lock(mutex_);
    if (side == Side::sender) {
        // The held binding stays, so the receiver can still take it after the sender has gone.
        // When the receiver goes, it is dropped, as nobody can take it.
        sender_gone_ = true;
    } else {
        receiver_gone_ = true;
        held_.reset();
    }
}

bool BindingChannel::sender_gone() const {
    std::lock_guard lock(mutex_);
    return sender_gone_ && !held_;
}

BindingChannelEnd& BindingChannelEnd::operator=(BindingChannelEnd&& other) noexcept {
    if (this != &other) {
        // The old channel must be closed here, because the destructor will see only the new one.
        // The moved-from end is left without a channel and closes nothing later.
        if (channel_) channel_->close(side_);
        channel_ = std::move(other.channel_);
        side_ = other.side_;
    }
    return *this;
}

BindingChannelEnd::~BindingChannelEnd() {
    if (channel_) channel_->close(side_);
}

bool BindingSender::offer(ProducerBinding binding) const {
    return channel_ && channel_->offer(std::move(binding));
}

std::optional<ProducerBinding> BindingReceiver::take() const {
    return channel_ ? channel_->take() : std::nullopt;
}

bool BindingReceiver::closed() const { return !channel_ || channel_->sender_gone(); }

std::pair<BindingSender, BindingReceiver> binding_channel() {
    auto channel = std::make_shared<BindingChannel>();
    return {BindingSender(channel), BindingReceiver(channel)};
}

LmuSessionRules lookup_session_rules(const IdentityLink* link, const ProducerBinding* binding,
                                     core::MonotonicTime now) {
    if (link == nullptr || binding == nullptr || !link->rules) return {};
    return link->rules->read([&](const SessionRulesStamp* stamp) {
        // The null test must come first, as the others read the stamp. An age of exactly 10 s
        // still passes. The rules are copied out while the read lock is held.
        if (stamp == nullptr || stamp->binding != *binding || now - stamp->read_at > kSessionRulesLifetime) {
            return LmuSessionRules{};
        }
        return stamp->rules;
    });
}

namespace {

std::optional<std::string_view> strip(const IdentityPart& part, std::string_view prefix) {
    // The result is a view into the part's own key, so the part must outlive it.
    if (!part.key || !part.key->starts_with(prefix)) return std::nullopt;
    return std::string_view(*part.key).substr(prefix.size());
}

// Logs a disagreement once per binding; a busy or poisoned guard stays silent.
void report_disagreement(const IdentityLink& link, const ProducerBinding& binding, MemoryAgreement agreement,
                         const RegistryCar& car, const RegistryTrack& track) {
    if (!link.mismatch_guard) return;
    auto guard = link.mismatch_guard->try_lock();
    // Only the last logged binding is remembered, so going from one binding to another and back
    // logs again. An empty guard equals no binding, which lets the first disagreement through.
    if (!guard || guard->poisoned() || **guard == binding) return;
    **guard = binding;
    core::log::event(core::log::logger<"live::lmu::identity::observer">(), core::log::Level::warn,
                     "LMU identity: shared memory disagrees with the selected content",
                     {{"reason", memory_agreement_text(agreement)},
                      {"car", car.car_id},
                      {"track", track.track_id},
                      {"layout", track.layout_id}});
}

}  // namespace

SessionIdentityDto resolve_lmu_identity(const IdentityLink* link, const LmuIdentityFrame& frame,
                                        core::MonotonicTime now) {
    if (link == nullptr || frame.binding == nullptr) return {};
    const ProducerBinding& binding = *frame.binding;
    // Offered before the frame is judged, so the observer hears of the binding even when this
    // frame yields no identity. A refused offer changes nothing here.
    link->sender.offer(binding);
    // Only the player's own fresh copy, driven by the player or the AI (0 or
    // 1; the code is a signed byte, so -1 does not qualify).
    if (!frame.fresh_copy || static_cast<std::uint8_t>(frame.controller) >= 2) return {};
    if (!link->identity) return {};
    // Just the two indices leave the lambda, so the lock is released before the registry is
    // consulted.
    const auto selection = link->identity->read([&](const LmuIdentityStamp* stamp) -> std::optional<SelectionMatch> {
        if (stamp == nullptr || stamp->binding != binding || now - stamp->observed_at > kIdentityStampLifetime) {
            return std::nullopt;
        }
        return SelectionMatch{stamp->car, stamp->track};
    });
    if (!selection) return {};
    const LmuContentRegistry* registry = content_registry();
    if (registry == nullptr || selection->car >= registry->cars().size() ||
        selection->track >= registry->tracks().size()) {
        return {};
    }
    const RegistryCar& car = registry->cars()[selection->car];
    const RegistryTrack& track = registry->tracks()[selection->track];
    const MemoryAgreement agreement =
        registry->shared_memory_agreement(selection->car, selection->track, frame.vehicle_name, frame.track_name);
    if (agreement != MemoryAgreement::Agrees) {
        report_disagreement(*link, binding, agreement, car, track);
        return {};
    }
    SessionIdentityDto identity;
    // The variant is not set here; admit_lmu_identity turns away an identity whose variant is
    // known.
    identity.car = IdentityPart::known(std::string(kLmuCarPrefix) + car.car_id);
    identity.track = IdentityPart::known(std::string(kLmuTrackPrefix) + track.track_id);
    identity.layout = IdentityPart::known(std::string(kLmuLayoutPrefix) + track.layout_id);
    return identity;
}

SessionIdentityDto admit_lmu_identity(SessionIdentityDto identity) {
    const auto car = strip(identity.car, kLmuCarPrefix);
    const auto track = strip(identity.track, kLmuTrackPrefix);
    const auto layout = strip(identity.layout, kLmuLayoutPrefix);
    if (!car || !track || !layout) return {};
    const bool known = registry_contains(*car, *track, *layout);
    if (!identity.variant.is_known() && known) return identity;
    // Unknown content is reported with or without a variant. Known content that carries a variant
    // is turned away without a report.
    if (!known) report_missing_content(*car, *track, *layout);
    return {};
}

}  // namespace zv::live::lmu
