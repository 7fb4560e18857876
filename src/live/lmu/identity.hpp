#pragma once

// What the Le Mans Ultimate source and the identity observer share: the game
// process and session a frame was read from (`ProducerBinding`), the channel
// that hands bindings to the observer, and the two slots in which the observer
// leaves what it learned from the game's local web service. The source reads
// the slots on the live-observer thread and never waits for the observer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.hpp"
#include "core/clock.hpp"
#include "live/frame.hpp"

namespace zv::live::lmu {

// The marker of a binding made through the game's own process.
inline constexpr std::string_view kAuthenticatedBuild = "authenticated-build";

struct SessionMarks {
    std::optional<std::uint32_t> session_code;  // of the scoring block
    std::uint64_t context_id = 0;
    std::uint64_t identity_revision = 0;

    friend bool operator==(const SessionMarks&, const SessionMarks&) = default;
};

// The game process a frame was read from and its shared-memory session. Any
// change (another process, a restarted one, a new context or identity
// revision) makes another binding.
struct ProducerBinding {
    std::string build_marker;
    std::uint64_t process_creation_time = 0;  // 100 ns units, as the system reports it
    std::uint32_t process_id = 0;
    SessionMarks session_marks;

    friend bool operator==(const ProducerBinding&, const ProducerBinding&) = default;
};

// Tri-state bytes: 0 no, 1 yes, 2 unknown.
struct LmuSessionRules {
    std::uint8_t limits_policed = 2;
    std::uint8_t game_in_menus = 2;

    friend bool operator==(const LmuSessionRules&, const LmuSessionRules&) = default;
};

// The content registry's car and track that the game has selected and loaded,
// for one binding, stamped with the start of the observation that saw them.
struct LmuIdentityStamp {
    ProducerBinding binding;
    std::size_t car = 0;
    std::size_t track = 0;
    core::MonotonicTime observed_at{};
};

struct SessionRulesStamp {
    ProducerBinding binding;
    LmuSessionRules rules;
    core::MonotonicTime read_at{};
};

// A value that one writer replaces whole and readers copy from, behind a
// reader-writer lock. A replacement that throws part-way poisons the slot:
// readers then see it empty and it is not written again.
template <class T>
class SharedSlot {
public:
    void replace(std::optional<T> value) {
        std::unique_lock lock(mutex_);
        if (poisoned_) return;
        try {
            value_ = std::move(value);
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }

    // Calls `read` with the content under the read lock (nullptr when empty or
    // poisoned) and returns what it returns.
    template <class F>
    auto read(F&& read) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(read)(poisoned_ || !value_ ? nullptr : &*value_);
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<T> value_;
    bool poisoned_ = false;
};

using LmuIdentitySlot = SharedSlot<LmuIdentityStamp>;
using SessionRulesSlot = SharedSlot<SessionRulesStamp>;

// A channel of one binding from the source to the observer. Offers that find it
// full are dropped; the receiver takes the newest one. When the sending side
// goes, the receiver learns it, so the observer can end.
class BindingChannel {
public:
    enum class Side : std::uint8_t { sender, receiver };

    bool offer(ProducerBinding binding);
    std::optional<ProducerBinding> take();
    void close(Side side);
    // True once the sender has gone and nothing is left to take.
    bool sender_gone() const;

private:
    mutable std::mutex mutex_;
    std::optional<ProducerBinding> held_;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

// One end of a binding channel; closes its side when dropped.
class BindingChannelEnd {
public:
    BindingChannelEnd(std::shared_ptr<BindingChannel> channel, BindingChannel::Side side)
        : channel_(std::move(channel)), side_(side) {}
    BindingChannelEnd(BindingChannelEnd&& other) noexcept = default;
    BindingChannelEnd& operator=(BindingChannelEnd&& other) noexcept;
    BindingChannelEnd(const BindingChannelEnd&) = delete;
    BindingChannelEnd& operator=(const BindingChannelEnd&) = delete;
    ~BindingChannelEnd();

protected:
    std::shared_ptr<BindingChannel> channel_;
    BindingChannel::Side side_;
};

// The source's end.
class BindingSender : public BindingChannelEnd {
public:
    explicit BindingSender(std::shared_ptr<BindingChannel> channel)
        : BindingChannelEnd(std::move(channel), BindingChannel::Side::sender) {}
    // Without waiting; false when the channel was full or the observer has gone.
    bool offer(ProducerBinding binding) const;
};

// The observer's end.
class BindingReceiver : public BindingChannelEnd {
public:
    explicit BindingReceiver(std::shared_ptr<BindingChannel> channel)
        : BindingChannelEnd(std::move(channel), BindingChannel::Side::receiver) {}
    std::optional<ProducerBinding> take() const;
    // True once the sender has gone and nothing is left to take.
    bool closed() const;
};

// Both ends of a new channel.
std::pair<BindingSender, BindingReceiver> binding_channel();

// What the Le Mans Ultimate source holds to reach its identity observer.
struct IdentityLink {
    BindingSender sender;
    std::shared_ptr<LmuIdentitySlot> identity;
    std::shared_ptr<SessionRulesSlot> rules;
    // The last binding for which a disagreement with the shared memory was logged.
    std::shared_ptr<core::async::Mutex<std::optional<ProducerBinding>>> mismatch_guard;
};

// How long the source trusts what the observer left in a slot, inclusive.
inline constexpr std::chrono::nanoseconds kIdentityStampLifetime = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kSessionRulesLifetime = std::chrono::seconds(10);

// The session rules the observer read for this binding, while at most 10 s
// old; (2, 2) without a link, a binding or a fresh reading of this binding.
LmuSessionRules lookup_session_rules(const IdentityLink* link, const ProducerBinding* binding,
                                     core::MonotonicTime now);

// What identity resolution reads of one decoded Le Mans Ultimate frame.
struct LmuIdentityFrame {
    const ProducerBinding* binding = nullptr;  // none when the source has not bound the game process
    bool fresh_copy = false;                   // the player metadata's fresh-copy flag
    std::int8_t controller = -1;               // the player's controller code as the game writes it
    // From the player's telemetry row, absent when blank.
    std::optional<std::string_view> vehicle_name;
    std::optional<std::string_view> track_name;
};

// The frame's canonical identity from what the observer left for this
// binding, checked against the shared memory; the empty identity otherwise.
// Offers the binding to the observer on the way, without waiting.
SessionIdentityDto resolve_lmu_identity(const IdentityLink* link, const LmuIdentityFrame& frame,
                                        core::MonotonicTime now);

// The identity when it names registered content without a variant, else the
// empty identity (reporting keys the registry does not know).
SessionIdentityDto admit_lmu_identity(SessionIdentityDto identity);

}  // namespace zv::live::lmu
