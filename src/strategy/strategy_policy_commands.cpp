/*
 * Runs get, apply and clear on one in-memory policy slot and turns requests and answers from and
 * to JSON. A command passes the window and host checks, resolves the owner, and then works through
 * up to three live frames: one to prepare an apply, one to act on, one to confirm the answer. The
 * slot functions share the slot's counter, its published copy and its contents, and reach them
 * through a hold on the busy flag. They first drop a stored policy whose scope has changed, then
 * compare revisions, then raise the counter before they write new contents. Prepare and store take
 * the flag separately, so store repeats the checks that may have gone out of date in between.
 */
#include "strategy/strategy_policy_commands.hpp"

#include <array>
#include <exception>
#include <limits>
#include <utility>

#include "core/hash.hpp"
#include "core/overloaded.hpp"
#include "core/simulator_kind.hpp"
#include "core/try.hpp"
#include "live/adapters.hpp"

namespace zv::strategy {

// Holds the slot's busy flag for one operation. An exception that leaves
// while the flag is held poisons the slot: every later operation is "busy".
class StrategyPolicySlotHold {
public:
    // Tries once to claim the slot and gives nothing when it is held or poisoned, which callers
    // report as busy. The returned object is the claim itself: the flag stays set until that
    // object is destroyed.
    static std::optional<StrategyPolicySlotHold> take(StrategyPolicySlot& slot) {
        if (slot.poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        bool expected = false;
        // Acquire pairs with the release store in the destructor, so the new holder sees the plain
        // counter and contents as the previous holder left them.
        if (!slot.busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
        // The hold is built right after the flag is won, so the early return below also releases
        // it.
        StrategyPolicySlotHold hold(slot);
        // Checked again because another holder may have poisoned the slot and released it between
        // the first check and the exchange.
        if (slot.poisoned_.load(std::memory_order_acquire)) return std::nullopt;
        return hold;
    }

    // The source loses its slot pointer, so moving the hold into the optional does not release the
    // flag twice.
    StrategyPolicySlotHold(StrategyPolicySlotHold&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), exceptions_(other.exceptions_) {}
    StrategyPolicySlotHold& operator=(StrategyPolicySlotHold&&) = delete;
    // Releases the flag on each way out of the holder's scope. An exception may have left the
    // counter raised and the contents half replaced, so the slot is then marked unusable.
    ~StrategyPolicySlotHold() {
        if (slot_ == nullptr) return;
        // The poison mark is stored before the busy flag is released; in the other order a new
        // holder could get in and miss it.
        if (std::uncaught_exceptions() > exceptions_) slot_->poisoned_.store(true, std::memory_order_release);
        slot_->busy_.store(false, std::memory_order_release);
    }

    // These accessors dereference the slot pointer, so they must not be called on a hold that was
    // moved from. The references they return may be used for the slot's unguarded data only while
    // the hold lives.
    std::uint64_t& counter() { return slot_->counter_; }
    std::atomic<std::uint64_t>& published() { return *slot_->published_; }
    const std::shared_ptr<std::atomic<std::uint64_t>>& published_handle() { return slot_->published_; }
    StrategyPolicyContents& contents() { return slot_->contents_; }

private:
    explicit StrategyPolicySlotHold(StrategyPolicySlot& slot) : slot_(&slot), exceptions_(std::uncaught_exceptions()) {}

    // Null once the hold has been moved from; the destructor then does nothing.
    StrategyPolicySlot* slot_;
    // Number of exceptions in flight when the hold was taken. A hold taken during unwinding may
    // start at 1; leaving normally gives 1 > 1, which is false, so an older exception does not
    // poison the slot.
    int exceptions_;
};

namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;

// Indexed by the numeric value of StrategyPolicyRefusal, so the order here must follow the enum.
constexpr std::array<std::string_view, 6> kPolicyRefusalTexts{
    "busy", "scopeChanged", "revisionChanged", "inactive", "invalidConfiguration", "ownerUnavailable",
};
// Indexed by StrategyPolicyCommandError in enum order. The text scopeChanged also occurs among the
// refusals; the two are told apart in JSON because a refusal is wrapped in an object.
constexpr std::array<std::string_view, 4> kPolicyCommandErrorTexts{
    "permissionDenied",
    "deadline",
    "scopeChanged",
    "unavailable",
};
// Indexed by StrategyPolicyStatus without a range check, so a new status needs its text added here
// at the same position.
constexpr std::array<std::string_view, 4> kPolicyStatusTexts{"missing", "applied", "sourceStale", "ownerUnavailable"};

constexpr std::string_view kApplyRequestFields[] = {"expectedAccountEpoch", "expectedPolicyRevision", "expectedContext",
                                                    "policy"};
constexpr std::string_view kClearPolicyRequestFields[] = {"expectedAccountEpoch", "expectedPolicyRevision",
                                                    "expectedContext"};
constexpr std::string_view kPolicyContextFields[] = {"sim", "generation", "contextRevision"};
// Used for the error about an unknown simulator; which names are accepted is decided by
// parse_simulator_kind.
constexpr std::string_view kPolicySimNames[] = {"iracing", "lmu"};

using PolicyRefused = std::unexpected<StrategyPolicyRefusal>;

// Leaves out the frame's own revision, so a newer frame of the same source, generation and context
// revision still gives an equal context and does not invalidate the caller's request.
StrategyPolicyContext policy_frame_context(const live::LiveStatusDto& frame) {
    return StrategyPolicyContext{frame.selected_source, frame.generation, frame.context_revision};
}

// The counter and its published copy move together; an exhausted counter
// stays, empties the slot and publishes all bits set, so no copy is current again.
std::expected<void, StrategyPolicyRefusal> raise_policy_revision(StrategyPolicySlotHold& hold) {
    // The published copy is stored while the busy flag is held, so there is one writer at a time.
    // Release pairs with the acquire load in is_policy_copy_current.
    if (hold.counter() < kMaxStrategyRevision) {
        ++hold.counter();
        hold.published().store(hold.counter(), std::memory_order_release);
        return {};
    }
    hold.published().store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_release);
    hold.contents() = StrategyPolicyContents{};
    return PolicyRefused(StrategyPolicyRefusal::invalid_configuration);
}

// A stored policy whose scope is no longer the current one leaves the slot
// and raises the revision; an empty slot passes unchanged.
std::expected<void, StrategyPolicyRefusal> check_policy_scope(StrategyPolicySlotHold& hold,
                                                              const live::LiveStatusDto& frame,
                                                              const core::OwnerScope& owner) {
    StrategyPolicyContents& contents = hold.contents();
    if (!contents.policy) return {};
    const auto current = current_policy_scope(frame, owner);
    if (current && contents.scope && *current == *contents.scope) return {};
    // The revision moves first so that copies held by readers stop being current. With a policy
    // stored at revision 5, a changed session raises the counter to 6 and empties the slot. If the
    // counter is exhausted, the raise has already emptied the slot and its refusal is passed on.
    if (auto raised = raise_policy_revision(hold); !raised) return raised;
    contents = StrategyPolicyContents{};
    return {};
}

// Tells whether car, variant, track and layout are known in the scope the policy was stored under,
// not in the present frame. An empty slot counts as incomplete.
bool policy_identity_complete(const StrategyPolicyContents& contents) {
    if (!contents.policy || !contents.scope) return false;
    const live::SessionIdentityDto& identity = contents.scope->session.identity;
    return identity.car.is_known() && identity.variant.is_known() && identity.track.is_known() &&
           identity.layout.is_known();
}

// Expects contents that have just been through check_policy_scope, since it does not compare
// scopes itself. The status is chosen in order: an unusable owner first, then an empty slot, then
// freshness. A stored policy is still returned with its digest when the source is stale.
StrategyPolicyReply build_policy_reply(const StrategyPolicyContents& contents, std::uint64_t revision,
                                       const live::LiveStatusDto& frame, const core::OwnerScope& owner) {
    StrategyPolicyReply reply;
    reply.context = policy_frame_context(frame);
    reply.snapshot_revision = frame.revision;
    reply.account_epoch = owner.account_epoch;
    reply.policy_revision = revision;
    reply.identity_complete = policy_identity_complete(contents);
    if (!is_usable_policy_owner(owner)) {
        reply.status = StrategyPolicyStatus::owner_unavailable;
    } else if (!contents.policy) {
        reply.status = StrategyPolicyStatus::missing;
    } else if (is_policy_frame_ready_and_fresh(frame)) {
        reply.status = StrategyPolicyStatus::applied;
    } else {
        reply.status = StrategyPolicyStatus::source_stale;
    }
    if (contents.policy) {
        reply.policy_digest = contents.digest;
        reply.applied_policy = contents.policy;
    }
    return reply;
}

// The account and the live context the caller names must be the current ones.
std::expected<void, StrategyPolicyRefusal> check_policy_expectations(const live::LiveStatusDto& frame,
                                                                     const core::OwnerScope& owner,
                                                                     std::uint64_t expected_epoch,
                                                                     const StrategyPolicyContext& expected_context) {
    // Tested before the epoch comparison, so an owner that cannot be used is reported as such and
    // not as a changed scope.
    if (!is_usable_policy_owner(owner)) return PolicyRefused(StrategyPolicyRefusal::owner_unavailable);
    if (expected_epoch != owner.account_epoch || expected_context != policy_frame_context(frame)) {
        return PolicyRefused(StrategyPolicyRefusal::scope_changed);
    }
    return {};
}

// Checks the form of the context and not whether its numbers are current;
// check_policy_expectations later compares them with the frame.
std::expected<StrategyPolicyContext, JsonError> read_policy_context(const Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "StrategyPolicyContext", .fields = kPolicyContextFields}));
    const Json* sim_value = ZV_TRY(record.require("sim"));
    const std::string_view sim_text = ZV_TRY(core::read_string(*sim_value));
    const auto sim = core::parse_simulator_kind(sim_text);
    if (!sim) return std::unexpected(core::unknown_variant(sim_text, kPolicySimNames));
    const auto generation = ZV_TRY(record.get<std::uint64_t>("generation"));
    const auto context_revision = ZV_TRY(record.get<std::uint64_t>("contextRevision"));
    return StrategyPolicyContext{*sim, generation, context_revision};
}

// The three fields both requests start with.
struct PolicyRequestHead {
    std::uint64_t expected_account_epoch = 0;
    std::uint64_t expected_policy_revision = 0;
    StrategyPolicyContext expected_context;
};

std::expected<PolicyRequestHead, JsonError> read_policy_request_head(const Record& record) {
    const auto epoch = ZV_TRY(record.get<std::uint64_t>("expectedAccountEpoch"));
    const auto revision = ZV_TRY(record.get<std::uint64_t>("expectedPolicyRevision"));
    const Json* context_value = ZV_TRY(record.require("expectedContext"));
    const auto context = ZV_TRY(read_policy_context(*context_value));
    return PolicyRequestHead{epoch, revision, context};
}

// Reaching the deadline exactly counts as spent. This is polled between steps, so a host callback
// that takes long is not interrupted, just noticed afterwards.
bool policy_budget_spent(const StrategyPolicyHost& host, core::MonotonicTime deadline) {
    return host.clock->monotonic_now() >= deadline;
}

}  // namespace

// The published copy starts at 0 like the counter, so the two agree from the beginning. It lives
// in shared memory so that a reader's copy can still test it after the slot is gone.
StrategyPolicySlot::StrategyPolicySlot() : published_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::expected<StrategyPolicyContents, StrategyPolicyRefusal> StrategyPolicySlot::copy_contents() {
    auto hold = StrategyPolicySlotHold::take(*this);
    if (!hold) return PolicyRefused(StrategyPolicyRefusal::busy);
    // The result is built before the hold is destroyed, so the copy is made under the flag. The
    // policy object itself is shared, not duplicated.
    return hold->contents();
}

std::string_view strategy_policy_refusal_text(StrategyPolicyRefusal refusal) {
    // The remainder keeps the index inside the table for a value outside the enum; 6 would give 6
    // % 6 = 0, the text busy.
    return kPolicyRefusalTexts[static_cast<std::size_t>(refusal) % kPolicyRefusalTexts.size()];
}

std::string_view strategy_policy_command_error_text(StrategyPolicyCommandError error) {
    return kPolicyCommandErrorTexts[static_cast<std::size_t>(error) % kPolicyCommandErrorTexts.size()];
}

core::Json strategy_policy_failure_json(const StrategyPolicyFailure& failure) {
    return std::visit(
        core::Overloaded{
            [](StrategyPolicyCommandError error) { return Json(strategy_policy_command_error_text(error)); },
            [](StrategyPolicyRefusal refusal) {
                return Json{{"rejected", strategy_policy_refusal_text(refusal)}};
            },
        },
        failure);
}

// Reads the shared head before the policy, so an error in the head is the one reported when both
// are wrong.
std::expected<ApplyStrategyPolicyRequest, core::JsonError> read_apply_strategy_policy_request(const core::Json& value) {
    const auto record =
        ZV_TRY(Record::read(value, RecordShape{.name = "ApplyStrategyPolicyRequest", .fields = kApplyRequestFields}));
    const auto head = ZV_TRY(read_policy_request_head(record));
    const Json* policy_value = ZV_TRY(record.require("policy"));
    auto policy = ZV_TRY(read_strategy_policy(*policy_value));
    return ApplyStrategyPolicyRequest{head.expected_account_epoch, head.expected_policy_revision,
                                      head.expected_context, std::move(policy)};
}

std::expected<ClearStrategyPolicyRequest, core::JsonError> read_clear_strategy_policy_request(const core::Json& value) {
    const auto record = ZV_TRY(
        Record::read(value, RecordShape{.name = "ClearStrategyPolicyRequest", .fields = kClearPolicyRequestFields}));
    const auto head = ZV_TRY(read_policy_request_head(record));
    return ClearStrategyPolicyRequest{head.expected_account_epoch, head.expected_policy_revision,
                                      head.expected_context};
}

core::Json strategy_policy_reply_json(const StrategyPolicyReply& reply) {
    Json out = Json::object();
    out["schemaVersion"] = 1;
    out["context"] = Json{{"sim", core::simulator_kind_text(reply.context.sim)},
                          {"generation", reply.context.generation},
                          {"contextRevision", reply.context.context_revision}};
    out["snapshotRevision"] = reply.snapshot_revision;
    out["accountEpoch"] = reply.account_epoch;
    out["policyRevision"] = reply.policy_revision;
    out["retention"] = kStrategyPolicyRetention;
    out["identityComplete"] = reply.identity_complete;
    // The status comes from build_policy_reply or its default, and both use named enum values,
    // which keeps this index in range.
    out["status"] = kPolicyStatusTexts[static_cast<std::size_t>(reply.status)];
    if (reply.policy_digest) out["policyDigest"] = *reply.policy_digest;
    out["appliedPolicy"] = reply.applied_policy ? strategy_policy_json(*reply.applied_policy) : Json(nullptr);
    return out;
}

bool is_usable_policy_owner(const core::OwnerScope& owner) {
    return core::is_valid_owner_scope(owner) && owner.owner_id.has_value() &&
           owner.account_epoch <= kMaxStrategyRevision;
}

// Stricter than current_policy_scope, which also accepts the stale state. A policy therefore
// survives a source going stale and is reported as sourceStale, while a new apply is refused as
// inactive.
bool is_policy_frame_ready_and_fresh(const live::LiveStatusDto& frame) {
    if (frame.state.kind != live::LiveStateKind::active || !frame.freshness) return false;
    const live::FreshnessLease& lease = frame.freshness->telemetry;
    // The age must be strictly below the budget: with a budget of 500 ms, 499 passes and 500 does
    // not.
    return lease.state == live::LeaseState::tracked && !lease.expired && lease.age_ms < lease.budget_ms;
}

// Builds the value by which a stored policy is judged, so each field put into it is one more
// reason to drop the policy when it changes.
std::optional<StrategyPolicyScope> current_policy_scope(const live::LiveStatusDto& frame,
                                                        const core::OwnerScope& owner) {
    if (!is_usable_policy_owner(owner)) return std::nullopt;
    // The generation must be at least 1, while the two revisions may be 0. The frame's revision is
    // checked for range but not put into the scope, so new frames alone do not drop a policy.
    if (frame.generation < 1 || frame.generation > kMaxStrategyRevision ||
        frame.context_revision > kMaxStrategyRevision || frame.revision > kMaxStrategyRevision) {
        return std::nullopt;
    }
    const bool live_state =
        frame.state.kind == live::LiveStateKind::active || frame.state.kind == live::LiveStateKind::stale;
    // A session recorded for another simulator than the selected source gives no scope, so a
    // policy cannot be tied to a mismatched pair.
    if (!live_state || !frame.session || frame.session->sim != frame.selected_source) return std::nullopt;
    if (!live::is_canonical_identity(frame.session->identity, frame.selected_source == core::SimulatorKind::lmu)) {
        return std::nullopt;
    }
    return StrategyPolicyScope{
        .session = *frame.session,
        .owner = owner,
        .generation = frame.generation,
        .context_revision = frame.context_revision,
        .sim = frame.selected_source,
        .continuity_unknown = frame.quality.continuity_unknown,
        .coherence = frame.quality.coherence,
    };
}

std::expected<void, StrategyPolicyRefusal> check_policy_scope_now(StrategyPolicySlot& slot,
                                                                  const live::LiveStatusDto& frame,
                                                                  const core::OwnerScope& owner) {
    auto hold = StrategyPolicySlotHold::take(slot);
    if (!hold) return PolicyRefused(StrategyPolicyRefusal::busy);
    return check_policy_scope(*hold, frame, owner);
}

// Reading can change the slot: a policy whose scope has changed is dropped and the revision raised
// before the reply is built, so the reply then shows the new revision and no policy.
std::expected<StrategyPolicyReply, StrategyPolicyRefusal> read_policy_slot(StrategyPolicySlot& slot,
                                                                           const live::LiveStatusDto& frame,
                                                                           const core::OwnerScope& owner) {
    auto hold = StrategyPolicySlotHold::take(slot);
    if (!hold) return PolicyRefused(StrategyPolicyRefusal::busy);
    if (auto checked = check_policy_scope(*hold, frame, owner); !checked) return PolicyRefused(checked.error());
    return build_policy_reply(hold->contents(), hold->counter(), frame, owner);
}

// Needs no fresh telemetry, unlike an apply, so a policy can be cleared while the source is stale.
// Clearing an empty slot still raises the revision.
std::expected<StrategyPolicyReply, StrategyPolicyRefusal> clear_policy_slot(StrategyPolicySlot& slot,
                                                                            const live::LiveStatusDto& frame,
                                                                            const core::OwnerScope& owner,
                                                                            const ClearStrategyPolicyRequest& request) {
    if (auto expected =
            check_policy_expectations(frame, owner, request.expected_account_epoch, request.expected_context);
        !expected) {
        return PolicyRefused(expected.error());
    }
    auto hold = StrategyPolicySlotHold::take(slot);
    if (!hold) return PolicyRefused(StrategyPolicyRefusal::busy);
    // Runs before the revision comparison on purpose of order: if the caller expects 5 and the
    // stored policy is dropped here, the counter becomes 6 and the request is refused as
    // revisionChanged.
    if (auto checked = check_policy_scope(*hold, frame, owner); !checked) return PolicyRefused(checked.error());
    if (request.expected_policy_revision != hold->counter())
        return PolicyRefused(StrategyPolicyRefusal::revision_changed);
    if (auto raised = raise_policy_revision(*hold); !raised) return PolicyRefused(raised.error());
    hold->contents() = StrategyPolicyContents{};
    return build_policy_reply(hold->contents(), hold->counter(), frame, owner);
}

// Does the costly part of an apply, checking, writing out and hashing the policy, without storing
// it. It may still drop an older policy whose scope has changed. The flag is released on return,
// so the result is a proposal that store_policy must check again.
std::expected<PreparedStrategyPolicy, StrategyPolicyRefusal> prepare_policy_apply(
    StrategyPolicySlot& slot, const live::LiveStatusDto& frame, const core::OwnerScope& owner,
    const ApplyStrategyPolicyRequest& request) {
    if (auto expected =
            check_policy_expectations(frame, owner, request.expected_account_epoch, request.expected_context);
        !expected) {
        return PolicyRefused(expected.error());
    }
    if (!is_policy_frame_ready_and_fresh(frame)) return PolicyRefused(StrategyPolicyRefusal::inactive);
    if (!is_valid_strategy_policy(request.policy)) return PolicyRefused(StrategyPolicyRefusal::invalid_configuration);

    auto hold = StrategyPolicySlotHold::take(slot);
    if (!hold) return PolicyRefused(StrategyPolicyRefusal::busy);
    if (auto checked = check_policy_scope(*hold, frame, owner); !checked) return PolicyRefused(checked.error());
    const std::uint64_t expected_revision = request.expected_policy_revision;
    if (expected_revision != hold->counter()) return PolicyRefused(StrategyPolicyRefusal::revision_changed);
    // The maximum is excluded first because adding 1 to it would wrap to 0. The policy must carry
    // the revision that storing it will produce: with the counter at 0, the request expects 0 and
    // the policy says 1.
    if (expected_revision == std::numeric_limits<std::uint64_t>::max() ||
        request.policy.revision != expected_revision + 1 || request.policy.revision > kMaxStrategyRevision) {
        return PolicyRefused(StrategyPolicyRefusal::invalid_configuration);
    }
    // The check above passes an empty slot without looking at the frame, so this is where a frame
    // that allows no scope, such as one without a session, is refused.
    auto scope = current_policy_scope(frame, owner);
    if (!scope) return PolicyRefused(StrategyPolicyRefusal::scope_changed);
    // The digest is taken over the JSON text of the policy, so a change in strategy_policy_json or
    // in how it is written changes the digest of an unchanged policy.
    auto text = core::write_json_finite(strategy_policy_json(request.policy));
    if (!text) return PolicyRefused(StrategyPolicyRefusal::invalid_configuration);
    return PreparedStrategyPolicy{
        .policy = std::make_shared<const StrategyPolicy>(request.policy),
        .digest = core::sha256_hex(std::string_view(*text)),
        .scope = std::move(*scope),
        .expected_policy_revision = expected_revision,
    };
}

// Takes a later frame than the one used to prepare and demands an equal scope and fresh telemetry
// again, since either may have changed meanwhile.
std::expected<StrategyPolicyReply, StrategyPolicyRefusal> store_policy(StrategyPolicySlot& slot,
                                                                       const live::LiveStatusDto& frame,
                                                                       const core::OwnerScope& owner,
                                                                       const PreparedStrategyPolicy& prepared) {
    const auto scope = current_policy_scope(frame, owner);
    if (!scope || *scope != prepared.scope) return PolicyRefused(StrategyPolicyRefusal::scope_changed);
    if (!is_policy_frame_ready_and_fresh(frame)) return PolicyRefused(StrategyPolicyRefusal::inactive);
    auto hold = StrategyPolicySlotHold::take(slot);
    if (!hold) return PolicyRefused(StrategyPolicyRefusal::busy);
    if (auto checked = check_policy_scope(*hold, frame, owner); !checked) return PolicyRefused(checked.error());
    // Another operation may have run since prepare released the flag. If both saw 3 and a clear
    // raised the counter to 4, this apply is refused instead of replacing a state its caller has
    // not seen.
    if (hold->counter() != prepared.expected_policy_revision)
        return PolicyRefused(StrategyPolicyRefusal::revision_changed);
    // Raising brings the counter to the policy's own revision, the equality is_policy_copy_current
    // relies on. It comes before the write, so copies of the old policy expire first and an
    // exhausted counter stores nothing.
    if (auto raised = raise_policy_revision(*hold); !raised) return PolicyRefused(raised.error());
    hold->contents() = StrategyPolicyContents{
        .policy = prepared.policy,
        .digest = prepared.digest,
        .scope = prepared.scope,
        .revision_handle = hold->published_handle(),
    };
    return build_policy_reply(hold->contents(), hold->counter(), frame, owner);
}

bool is_policy_copy_current(const StrategyPolicyContents& copy, const live::LiveStatusDto& frame,
                            const core::OwnerScope& owner) {
    if (!copy.policy || !copy.scope || !copy.revision_handle) return false;
    // Reads the published value without the busy flag, so a running operation cannot make this
    // fail as busy. A policy stored with revision 5 stops being current once a clear or a
    // replacement publishes 6.
    if (copy.revision_handle->load(std::memory_order_acquire) != copy.policy->revision) return false;
    const auto current = current_policy_scope(frame, owner);
    return current && *current == *copy.scope;
}

StrategyPolicyCommandResult run_strategy_policy_command(const StrategyPolicyHost& host, std::string_view window_label,
                                                        const StrategyPolicyOperation& operation) {
    using Failure = std::unexpected<StrategyPolicyFailure>;
    // The window is checked before the host is touched, so a caller from another window learns
    // nothing about whether the slot is available.
    if (window_label != kStrategyPolicyWindowLabel) {
        return Failure(StrategyPolicyFailure(StrategyPolicyCommandError::permission_denied));
    }
    if (!host.slot || !host.read_live_frame || !host.resolve_owner_scope || !host.account_epoch ||
        host.clock == nullptr) {
        return Failure(StrategyPolicyFailure(StrategyPolicyCommandError::unavailable));
    }
    // The clock starts before the owner is resolved, so the time spent there counts against the
    // budget of the whole command.
    const core::MonotonicTime deadline = host.clock->monotonic_now() + kStrategyPolicyBudget;
    const std::optional<core::OwnerScope> owner = host.resolve_owner_scope();
    if (!owner) return Failure(StrategyPolicyFailure(StrategyPolicyCommandError::deadline));
    return run_strategy_policy_operation(host, *owner, deadline, operation);
}

StrategyPolicyCommandResult run_strategy_policy_operation(const StrategyPolicyHost& host, const core::OwnerScope& owner,
                                                          core::MonotonicTime deadline,
                                                          const StrategyPolicyOperation& operation) {
    using Failure = std::unexpected<StrategyPolicyFailure>;
    const auto fail = [](StrategyPolicyCommandError error) { return Failure(StrategyPolicyFailure(error)); };
    const auto refuse = [](StrategyPolicyRefusal refusal) { return Failure(StrategyPolicyFailure(refusal)); };

    if (!host.slot || !host.read_live_frame || !host.account_epoch || host.clock == nullptr) {
        return fail(StrategyPolicyCommandError::unavailable);
    }
    StrategyPolicySlot& slot = *host.slot;
    if (policy_budget_spent(host, deadline)) return fail(StrategyPolicyCommandError::deadline);
    const std::uint64_t noted_epoch = owner.account_epoch;

    // The owner was resolved earlier; if the account has moved on since, nothing is read from or
    // written to the slot on its behalf.
    if (host.account_epoch() != noted_epoch) return fail(StrategyPolicyCommandError::scope_changed);
    const std::optional<live::LiveStatusDto> first = host.read_live_frame();
    if (!first) return fail(StrategyPolicyCommandError::unavailable);

    std::optional<PreparedStrategyPolicy> prepared;
    // Preparing against the first frame keeps the checking and hashing ahead of the second read,
    // so the store acts on a frame taken after that work.
    if (const auto* apply = std::get_if<ApplyStrategyPolicyRequest>(&operation)) {
        auto ready = prepare_policy_apply(slot, *first, owner, *apply);
        if (!ready) return refuse(ready.error());
        prepared = std::move(*ready);
    }

    const std::optional<live::LiveStatusDto> second = host.read_live_frame();
    if (!second) return fail(StrategyPolicyCommandError::unavailable);
    // Budget and epoch are tested again as the last step before the slot is changed, so a command
    // that is already late or whose account has changed leaves the slot as prepare left it.
    if (policy_budget_spent(host, deadline)) return fail(StrategyPolicyCommandError::deadline);
    if (host.account_epoch() != noted_epoch) return fail(StrategyPolicyCommandError::scope_changed);
    const auto done = std::visit(
        core::Overloaded{
            [&](const GetStrategyPolicy&) { return read_policy_slot(slot, *second, owner); },
            [&](const ClearStrategyPolicyRequest& clear) { return clear_policy_slot(slot, *second, owner, clear); },
            [&](const ApplyStrategyPolicyRequest&) { return store_policy(slot, *second, owner, *prepared); },
        },
        operation);
    if (!done) return refuse(done.error());

    // The check read: the answer stands only when a second read agrees on
    // the revision and the live context.
    const std::optional<live::LiveStatusDto> third = host.read_live_frame();
    if (!third) return fail(StrategyPolicyCommandError::unavailable);
    // From here on a failure does not undo the operation. An apply that stored its policy and then
    // runs past the deadline answers with deadline while the policy stays in the slot, so the
    // caller has to read again to learn the state.
    if (policy_budget_spent(host, deadline)) return fail(StrategyPolicyCommandError::deadline);
    const std::uint64_t epoch_now = host.account_epoch();
    if (epoch_now == noted_epoch) {
        // This read also applies the scope rule to the third frame. If it drops the policy, the
        // revision rises and the comparison below reports a changed scope.
        auto check = read_policy_slot(slot, *third, owner);
        if (!check) return refuse(check.error());
        if (check->policy_revision != done->policy_revision || check->context != done->context) {
            return fail(StrategyPolicyCommandError::scope_changed);
        }
        // The answer is the check read's reply, so its status and snapshot revision describe the
        // newest frame and not the one acted on.
        return *check;
    }
    // The epoch moved during the command. The stored policy is compared with the owner under the
    // new epoch, so that one kept for the old epoch is dropped now and not at the next command.
    core::OwnerScope moved = owner;
    moved.account_epoch = epoch_now;
    if (auto checked = check_policy_scope_now(slot, *third, moved); !checked) return refuse(checked.error());
    return fail(StrategyPolicyCommandError::scope_changed);
}

}  // namespace zv::strategy
