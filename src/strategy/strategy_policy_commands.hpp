#pragma once

// The one live strategy policy the front end may store for the car on track,
// kept in memory for the live context it was applied in, and the three
// commands that read, apply and clear it. Every change is checked against the
// policy revision, the account scope and the live context the caller last
// saw; a stale request is refused, never merged. The slot's busy flag is taken
// by compare-and-swap and never waited for: a second operation gets "busy".

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "strategy/strategy_policy.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/owner_scope.hpp"
#include "live/publisher.hpp"

namespace zv::strategy {

// Refusals of the slot, answered as {"rejected": text}.
enum class StrategyPolicyRefusal : std::uint8_t {
    busy = 0,
    scope_changed = 1,
    revision_changed = 2,
    inactive = 3,
    invalid_configuration = 4,
    owner_unavailable = 5,
};
std::string_view strategy_policy_refusal_text(StrategyPolicyRefusal refusal);

// What a stored policy was applied under; equal only when every part is.
struct StrategyPolicyScope {
    live::LiveSession session;
    core::OwnerScope owner;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    bool continuity_unknown = true;
    live::GuardState coherence = live::GuardState::unknown;

    bool operator==(const StrategyPolicyScope&) const = default;
};

using PublishedPolicyRevision = std::shared_ptr<const std::atomic<std::uint64_t>>;

// A copy of what the slot holds: readers keep it and test it with
// `is_policy_copy_current`.
struct StrategyPolicyContents {
    std::shared_ptr<const StrategyPolicy> policy;
    std::string digest;
    std::optional<StrategyPolicyScope> scope;
    // The published revision's handle, kept with the stored policy.
    PublishedPolicyRevision revision_handle;
};

// One per process, created empty with revision 0 with the live host; never
// written to disk.
class StrategyPolicySlot {
public:
    StrategyPolicySlot();
    StrategyPolicySlot(const StrategyPolicySlot&) = delete;
    StrategyPolicySlot& operator=(const StrategyPolicySlot&) = delete;

    // The copy of the revision counter that other threads read without the
    // busy flag; all bits set once the counter is exhausted.
    PublishedPolicyRevision published_revision() const { return published_; }
    // A reader's copy of the contents, under the busy flag ("busy" when held or poisoned).
    std::expected<StrategyPolicyContents, StrategyPolicyRefusal> copy_contents();

private:
    friend class StrategyPolicySlotHold;
    std::atomic<bool> busy_{false};
    std::atomic<bool> poisoned_{false};
    std::uint64_t counter_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> published_;
    StrategyPolicyContents contents_;
};

// ---- requests ----

struct StrategyPolicyContext {
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;

    bool operator==(const StrategyPolicyContext&) const = default;
};

struct ApplyStrategyPolicyRequest {
    std::uint64_t expected_account_epoch = 0;
    std::uint64_t expected_policy_revision = 0;
    StrategyPolicyContext expected_context;
    StrategyPolicy policy;
};

struct ClearStrategyPolicyRequest {
    std::uint64_t expected_account_epoch = 0;
    std::uint64_t expected_policy_revision = 0;
    StrategyPolicyContext expected_context;
};

// Strict: unknown, duplicate or missing keys and wrong types are refused,
// as is a policy `read_strategy_policy` refuses.
std::expected<ApplyStrategyPolicyRequest, core::JsonError> read_apply_strategy_policy_request(const core::Json& value);
std::expected<ClearStrategyPolicyRequest, core::JsonError> read_clear_strategy_policy_request(const core::Json& value);

// ---- the reply ----

enum class StrategyPolicyStatus : std::uint8_t { missing, applied, source_stale, owner_unavailable };

inline constexpr std::string_view kStrategyPolicyRetention = "currentNativeContextMemoryOnly";

struct StrategyPolicyReply {
    StrategyPolicyContext context;
    std::uint64_t snapshot_revision = 0;
    std::uint64_t account_epoch = 0;
    std::uint64_t policy_revision = 0;
    bool identity_complete = false;
    StrategyPolicyStatus status = StrategyPolicyStatus::missing;
    std::optional<std::string> policy_digest;
    std::shared_ptr<const StrategyPolicy> applied_policy;
};

// Keys in reply order; without a stored policy `policyDigest` is left out and
// `appliedPolicy` is null.
core::Json strategy_policy_reply_json(const StrategyPolicyReply& reply);

// ---- operations of the slot ----

// An owner scope that passes the validity check, names an owner and has an
// account epoch below 2^53.
bool is_usable_policy_owner(const core::OwnerScope& owner);

// A live frame that is active with a fresh telemetry lease.
bool is_policy_frame_ready_and_fresh(const live::LiveStatusDto& frame);

// The scope a policy would be stored under now; none when the account, the
// frame's revisions, its state or its session record do not allow one.
std::optional<StrategyPolicyScope> current_policy_scope(const live::LiveStatusDto& frame,
                                                        const core::OwnerScope& owner);

// Takes the busy flag without waiting, drops a policy whose scope changed
// (raising the revision), releases the flag.
std::expected<void, StrategyPolicyRefusal> check_policy_scope_now(StrategyPolicySlot& slot,
                                                                  const live::LiveStatusDto& frame,
                                                                  const core::OwnerScope& owner);

// The get.
std::expected<StrategyPolicyReply, StrategyPolicyRefusal> read_policy_slot(StrategyPolicySlot& slot,
                                                                           const live::LiveStatusDto& frame,
                                                                           const core::OwnerScope& owner);

std::expected<StrategyPolicyReply, StrategyPolicyRefusal> clear_policy_slot(StrategyPolicySlot& slot,
                                                                            const live::LiveStatusDto& frame,
                                                                            const core::OwnerScope& owner,
                                                                            const ClearStrategyPolicyRequest& request);

// An apply checked and ready to store: the policy, its digest and the scope
// it was prepared under.
struct PreparedStrategyPolicy {
    std::shared_ptr<const StrategyPolicy> policy;
    std::string digest;
    StrategyPolicyScope scope;
    std::uint64_t expected_policy_revision = 0;
};

std::expected<PreparedStrategyPolicy, StrategyPolicyRefusal> prepare_policy_apply(
    StrategyPolicySlot& slot, const live::LiveStatusDto& frame, const core::OwnerScope& owner,
    const ApplyStrategyPolicyRequest& request);

std::expected<StrategyPolicyReply, StrategyPolicyRefusal> store_policy(StrategyPolicySlot& slot,
                                                                       const live::LiveStatusDto& frame,
                                                                       const core::OwnerScope& owner,
                                                                       const PreparedStrategyPolicy& prepared);

// The readers' rule: the published revision still equals the copied
// policy's revision and the scope built now equals the copied one.
bool is_policy_copy_current(const StrategyPolicyContents& copy, const live::LiveStatusDto& frame,
                            const core::OwnerScope& owner);

// ---- the commands ----

// The commands' own failures, answered as bare texts.
enum class StrategyPolicyCommandError : std::uint8_t { permission_denied, deadline, scope_changed, unavailable };
std::string_view strategy_policy_command_error_text(StrategyPolicyCommandError error);

using StrategyPolicyFailure = std::variant<StrategyPolicyCommandError, StrategyPolicyRefusal>;
using StrategyPolicyCommandResult = std::expected<StrategyPolicyReply, StrategyPolicyFailure>;

// A command error as its bare text, a refusal as {"rejected": text}.
core::Json strategy_policy_failure_json(const StrategyPolicyFailure& failure);

// What the commands reach: the slot, the published live frame (none when
// none can be read), the signed-in account's scope (none when it cannot be
// resolved) and the current account epoch.
struct StrategyPolicyHost {
    std::shared_ptr<StrategyPolicySlot> slot;
    std::function<std::optional<live::LiveStatusDto>()> read_live_frame;
    std::function<std::optional<core::OwnerScope>()> resolve_owner_scope;
    std::function<std::uint64_t()> account_epoch;
    const core::Clock* clock = nullptr;
};

struct GetStrategyPolicy {};
using StrategyPolicyOperation = std::variant<GetStrategyPolicy, ApplyStrategyPolicyRequest, ClearStrategyPolicyRequest>;

inline constexpr std::string_view kStrategyPolicyWindowLabel = "main";
inline constexpr std::chrono::seconds kStrategyPolicyBudget{2};

// One command from the window labelled `window_label`, run whole on the
// caller's (blocking) thread under a 2-second budget: resolve the account,
// then `run_strategy_policy_operation`.
StrategyPolicyCommandResult run_strategy_policy_command(const StrategyPolicyHost& host, std::string_view window_label,
                                                        const StrategyPolicyOperation& operation);

// The command after the caller's window was admitted and the account scope
// `owner` resolved within the budget that ends at `deadline` (the blocking
// part): run the operation against a fresh live frame, and confirm it with a
// check read that must agree on the revision and the live context. Needs
// neither `resolve_owner_scope` nor the window.
StrategyPolicyCommandResult run_strategy_policy_operation(const StrategyPolicyHost& host, const core::OwnerScope& owner,
                                                          core::MonotonicTime deadline,
                                                          const StrategyPolicyOperation& operation);

}  // namespace zv::strategy
