#pragma once

// The delivery book of proactive voice messages: which one waits to be
// spoken, which one is being spoken, what became of every message seen in
// the current voice context, and which were never spoken. Only the host
// thread touches it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "voice/host_slots.hpp"
#include "voice/voice_json.hpp"
#include "voice/voice_message.hpp"

namespace zv::voice {

enum class DeliveryState : std::uint8_t { waiting = 0, speaking = 1, delivered = 2, expired = 3, cancelled = 4 };

// Outcome of an admission.
enum class Admission : std::uint8_t { waiting = 0, not_admitted = 1, not_spoken = 2, refused = 3 };

// Outcome of `classify_voice_delivery` and `finish_voice_delivery`.
enum class DeliveryCheck : std::uint8_t {
    not_yet_current = 0,
    other_generation = 1,
    past_deadline = 2,
    unknown = 5,
    current = 6,
};

inline constexpr std::size_t kMissedCapacity = 16;
inline constexpr std::size_t kBookCapacity = 256;

struct MissedDelivery {
    std::string message_id;
    bool superseded = false;

    bool operator==(const MissedDelivery&) const = default;
};

struct DeliveryEntry {
    SharedVoiceMessage message;
    DeliveryState state = DeliveryState::waiting;
};

struct VoiceDelivery {
    bool active = false;
    std::uint64_t context_generation = 0;
    std::deque<MissedDelivery> missed;
    std::optional<std::string> pending_id;
    std::optional<std::string> speaking_id;
    std::map<std::string, DeliveryEntry, std::less<>> entries;
    NativeVoiceDeliveryCounts counts;
    bool replies_first = false;
};

Admission admit_voice_delivery(VoiceDelivery& book, const SharedVoiceMessage& message, std::uint64_t context_generation,
                               core::MonotonicTime now, bool auto_read);
DeliveryCheck classify_voice_delivery(bool book_active, std::uint64_t book_generation, const VoiceMessage& message,
                                      std::uint64_t context_generation, core::MonotonicTime now);
DeliveryCheck finish_voice_delivery(VoiceDelivery& book, std::string_view message_id, std::uint64_t context_generation,
                                    core::MonotonicTime now);
// Whether the message cancelled was the one being spoken.
bool cancel_voice_delivery(VoiceDelivery& book, std::string_view message_id, std::uint64_t context_generation,
                           bool allow_speaking);
void expire_voice_deliveries(VoiceDelivery& book, core::MonotonicTime now);
void mark_voice_delivery(VoiceDelivery& book, std::string_view message_id, DeliveryState state);
void record_missed_delivery(VoiceDelivery& book, std::string_view message_id, bool superseded);
void reset_voice_delivery(VoiceDelivery& book);
void cancel_speaking_delivery(VoiceDelivery& book);

// The published copy; `speaking` is whether a speech request is current.
NativeVoiceDeliveryState copy_voice_delivery(const VoiceDelivery& book, bool speaking, core::MonotonicTime now);

}  // namespace zv::voice
