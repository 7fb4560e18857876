#pragma once

// What the voice host asks the native side before it queues, speaks or shows
// a call-out: the live status, which engineer voice binding is in force, and
// whether the call-out in flight (or a named one) is still true. The voice
// host runs on its own thread and never reads the live state itself; every
// answer is for the binding the caller proves it speaks for.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "live/publisher.hpp"
#include "readout/callout_views.hpp"
#include "readout/frame/runtime.hpp"

namespace zv::readout {

struct VoiceBinding {
    std::string kind;
    std::string source;
    std::string identifier;
    BindingIdentity identity;

    bool operator==(const VoiceBinding&) const = default;
};

// The store key of a binding generation: hex SHA-256 of the JSON array
// ["divuved-voice-binding-v2", generation].
std::string voice_binding_store_key(std::uint64_t generation);

// The engineer's voice bindings by binding generation, the generation in
// force, and the conversation's turn count.
class VoiceBindingStore {
public:
    std::uint64_t generation() const;
    void advance_generation();
    void set_binding(std::uint64_t generation, VoiceBinding binding);
    std::optional<VoiceBinding> binding(std::uint64_t generation) const;
    std::uint64_t turn_count() const;
    void count_turn();

private:
    mutable std::mutex lock_;
    std::uint64_t generation_ = 0;
    std::uint64_t turns_ = 0;
    std::map<std::string, VoiceBinding, std::less<>> bindings_;
};

inline constexpr std::string_view kStaticBindingKind = "static";
inline constexpr std::string_view kStaticBindingSource = "divuved-static-engineer-v1";

// The static engineer's identity in a workspace, the same on every call: the
// first 16 bytes of SHA-256 of the compact JSON array
// ["divuved-static-engineer-v1", workspace id], as a version-4 UUID of the
// RFC 4122 variant. It is what a host without an engineer binding speaks as.
core::Uuid static_engineer_identity(const core::Uuid& workspace_id);

// The binding of the static engineer when none is set: a fresh identifier,
// keyed by the turn count with bit 52 set (at most 2^53 - 1).
VoiceBinding static_voice_binding(std::uint64_t turn_count);

// Live status as the voice host reads it.
inline constexpr std::uint8_t kLiveMoving = 0;
inline constexpr std::uint8_t kLiveNotFresh = 1;
inline constexpr std::uint8_t kLiveNotReady = 2;
inline constexpr std::uint8_t kDoNotDeliver = 9;
inline constexpr std::uint8_t kLiveAtRest = 12;
inline constexpr std::uint8_t kNoLiveSession = 13;

std::uint8_t live_status_code_of(const live::LiveStatusDto& status);

// Lower-case hyphenated text of a non-nil UUID, exactly.
bool is_canonical_callout_id(std::string_view text);

enum class HostError : std::uint8_t { registry_unavailable = 0, not_current = 4, deadline_passed = 12 };

// A delivery record, none (null), or why the request was refused.
using CalloutAnswer = std::expected<std::shared_ptr<const CalloutDelivery>, HostError>;

// A call-out waiting in the voice host.
struct PendingCallout {
    std::string id;
    std::uint64_t binding_key = 0;
};

// The voice host calls the native side through one table of operations, by
// slot; the order is part of the interface. Slots 1, 2 and 9 are the tray's,
// 6 and 7 the engineer panels', 8 the engineer conversations'.
enum class VoiceHostSlot : std::uint8_t {
    current_source_stamp = 0,
    current_binding_key = 1,
    binding_frame_snapshot = 2,
    timing_read_window = 3,
    timing_identity_record = 4,
    threshold_status = 5,
    engineer_message_submission = 6,
    engineer_message_read = 7,
    engineer_message_acknowledgement = 8,
    is_at_rest = 9,
    live_status_code = 10,
    delivery_status = 11,
    in_flight_callout = 12,
    in_flight_callout_again = 13,  // the same operation as slot 12
    callout_if_current = 14,
    append_pair_log = 15,
    append_text_log = 16,
    is_current_for_speech = 17,
};
inline constexpr std::size_t kVoiceHostSlots = 18;

// Until when the voice host may rely on the timing of the newest frame, and
// how reliable that timing is: 0 not known, 1 known not to be a timed lap, 2
// undecided, 3 a timed lap.
struct TimingReadWindow {
    core::MonotonicTime until{};
    std::uint64_t key = 0;  // the caller's
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t revision = 0;
    std::uint64_t age_ms = 0;
    std::uint64_t limit_ms = 0;
    std::uint8_t level = 0;

    bool operator==(const TimingReadWindow&) const = default;
};

// The level byte of a timing code of the frame's per-car block.
std::uint8_t timing_level_of(std::uint8_t code);

// The operations the voice host calls, in slot order; the slots other parts
// of the program answer are theirs to add.
class VoiceNativeHost {
public:
    virtual ~VoiceNativeHost() = default;
    virtual std::optional<std::uint64_t> current_source_stamp() = 0;                                  // 0
    virtual std::optional<std::uint64_t> current_binding_key() = 0;                                   // 1
    virtual std::optional<TimingReadWindow> timing_read_window(std::uint64_t binding_key,             // 3
                                                               std::uint64_t key) = 0;
    virtual std::optional<ViewFrameKey> timing_identity_record(std::uint64_t binding_key) = 0;        // 4
    virtual std::uint8_t threshold_status(std::uint64_t binding_key, const std::string& id) = 0;      // 5
    virtual bool is_at_rest(std::uint64_t binding_key) = 0;                                           // 9
    virtual std::uint8_t live_status_code(std::uint64_t binding_key) = 0;                             // 10
    virtual std::uint8_t delivery_status(const PendingCallout& pending) = 0;                          // 11
    virtual CalloutAnswer in_flight_callout(std::uint64_t binding_key) = 0;                           // 12, 13
    virtual CalloutAnswer callout_if_current(std::uint64_t binding_key, std::string_view id) = 0;     // 14
    virtual void append_pair_log(std::string_view text, std::uint32_t value) = 0;                     // 15
    virtual void append_text_log(std::string_view text) = 0;                                          // 16
    virtual bool is_current_for_speech(const PendingCallout& pending,                                 // 17
                                       const std::array<std::optional<std::string>, 2>& names_now) = 0;
};

// How long a binding taken from the store is reused, and how long a cached one
// still stands in when none can be built.
inline constexpr std::chrono::milliseconds kBindingReuse{10};
inline constexpr std::chrono::milliseconds kBindingFallback{10};
// How long the status read for the live status code is reused, and how long it
// still stands in while the live host has none to give: the voice host asks on
// every step, and a brief gap in the publication should not read as no session.
inline constexpr std::chrono::milliseconds kStatusReuse{10};
inline constexpr std::chrono::milliseconds kStatusFallback{500};

// A published status with the frame it was published with, read so that
// both belong to one publication.
struct StableLiveRead {
    live::SharedStatus status;
    live::SharedFrame frame;
};

class LiveNativeHost final : public VoiceNativeHost {
public:
    // `live` is absent while live observation is not running; without a
    // static engineer identity there is no binding unless the store holds one.
    LiveNativeHost(const core::Clock& clock, std::shared_ptr<VoiceBindingStore> store,
                   std::shared_ptr<CalloutViewRegistry> registry, std::optional<core::Uuid> static_engineer,
                   std::optional<OverlayLiveSources> live);

    // The binding in force, reused for 10 ms at the same generation.
    std::optional<VoiceBinding> current_binding();
    std::optional<std::uint64_t> current_binding_key() override;

    std::optional<std::uint64_t> current_source_stamp() override;
    std::optional<TimingReadWindow> timing_read_window(std::uint64_t binding_key, std::uint64_t key) override;
    std::optional<ViewFrameKey> timing_identity_record(std::uint64_t binding_key) override;
    std::uint8_t threshold_status(std::uint64_t binding_key, const std::string& id) override;
    bool is_at_rest(std::uint64_t binding_key) override;
    std::uint8_t live_status_code(std::uint64_t binding_key) override;
    std::uint8_t delivery_status(const PendingCallout& pending) override;
    // The call-out in flight when it is still for this binding and still
    // true, checked on a stable read (or on the evidence given).
    CalloutAnswer in_flight_callout(std::uint64_t binding_key) override;
    CalloutAnswer in_flight_callout(std::uint64_t binding_key, const ViewEvidence& evidence);
    CalloutAnswer callout_if_current(std::uint64_t binding_key, std::string_view id) override;
    CalloutAnswer callout_if_current(std::uint64_t binding_key, std::string_view id, const ViewEvidence& evidence);
    bool is_current_for_speech(const PendingCallout& pending,
                               const std::array<std::optional<std::string>, 2>& names_now) override;
    bool is_current_for_speech(const PendingCallout& pending, const ViewEvidence& evidence,
                               const std::array<std::optional<std::string>, 2>& names_now);
    void append_text_log(std::string_view text) override;
    void append_pair_log(std::string_view text, std::uint32_t value) override;

    // The status, then its frame, then the status again: accepted only when
    // both reads show one publication, tried twice.
    std::optional<StableLiveRead> stable_read() const;

private:
    bool key_current(std::uint64_t binding_key);
    // The kernel's trace cell, taken from the kernel once; none without one.
    std::shared_ptr<kernel::OverlayTraceCell> trace_cell();
    bool belongs_to_binding(const CalloutDelivery& delivery, std::uint64_t binding_key);

    const core::Clock& clock_;
    std::shared_ptr<VoiceBindingStore> store_;
    std::shared_ptr<CalloutViewRegistry> registry_;
    std::optional<core::Uuid> static_engineer_;
    std::optional<OverlayLiveSources> live_;

    std::mutex binding_lock_;
    std::optional<VoiceBinding> binding_;
    std::uint64_t binding_generation_ = 0;
    core::MonotonicTime binding_taken_{};

    std::mutex trace_lock_;
    std::shared_ptr<kernel::OverlayTraceCell> trace_cell_;

    // The status the live status code was last read from.
    live::SharedStatus cached_status();
    std::mutex status_lock_;
    live::SharedStatus status_;
    core::MonotonicTime status_taken_{};
};

}  // namespace zv::readout
