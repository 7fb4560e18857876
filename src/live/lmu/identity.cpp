#include "live/lmu/identity.hpp"

namespace zv::live::lmu {

bool BindingChannel::offer(ProducerBinding binding) {
    std::lock_guard lock(mutex_);
    if (held_ || receiver_gone_ || sender_gone_) return false;
    held_ = std::move(binding);
    return true;
}

std::optional<ProducerBinding> BindingChannel::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, std::nullopt);
}

void BindingChannel::close(Side side) {
    std::lock_guard lock(mutex_);
    if (side == Side::sender) {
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
        if (stamp == nullptr || stamp->binding != *binding || now - stamp->read_at > kSessionRulesLifetime) {
            return LmuSessionRules{};
        }
        return stamp->rules;
    });
}

}  // namespace zv::live::lmu
