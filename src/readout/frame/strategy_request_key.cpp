/*
 * Joins the owner, the live frame's scope and the policy revision into one text with '|' between
 * the parts, so that requests are compared by plain string equality. The same inputs give the same
 * text, which lets a finished run rebuild the key and check it.
 */
#include "readout/frame/strategy_request_key.hpp"

#include <string_view>

#include "core/hash.hpp"
#include "core/simulator_kind.hpp"

namespace zv::readout {

namespace {

constexpr std::string_view kStrategyKeyPrefix = "divuved-overlay-strategy-v1";

}  // namespace

std::optional<std::string> strategy_request_key(const core::OwnerScope& owner, const live::LiveStatusDto& frame,
                                                std::uint64_t policy_revision) {
    if (!frame.session) return std::nullopt;
    std::string key(kStrategyKeyPrefix);
    const auto part = [&key](std::string_view text) {
        key += '|';
        key += text;
    };
    part(owner.environment);
    part(owner.workspace_id.to_string());
    part(std::to_string(owner.account_epoch));
    // The dash keeps the position of the parts after it when the owner has no id.
    part(owner.owner_id ? owner.owner_id->to_string() : std::string("-"));
    part(core::simulator_kind_text(frame.selected_source));
    part(std::to_string(frame.generation));
    part(std::to_string(frame.context_revision));
    // The session record names the car, track and layout; its digest keeps the key short.
    part(core::sha256_hex(std::string_view(live::live_session_json(*frame.session).dump())));
    part(frame.quality.continuity_unknown ? "continuityUnknown" : "continuityKnown");
    part(std::to_string(static_cast<unsigned>(frame.quality.coherence)));
    part(std::to_string(policy_revision));
    // 512 bytes still pass and 513 do not; a shortened key could equal another request's.
    if (key.size() > kStrategyRequestKeyMaxBytes) return std::nullopt;
    return key;
}

}  // namespace zv::readout
