#include "callouts/voice_withdrawal.hpp"

#include <string>
#include <utility>

#include "readout/voice_native_host.hpp"

namespace zv::callouts {

VoiceWithdrawalHook::VoiceWithdrawalHook(std::weak_ptr<voice::VoiceHost> host, VoiceRequestSubmitter submit)
    : host_(std::move(host)), submit_(std::move(submit)) {}

void VoiceWithdrawalHook::operator()(std::string_view message_id, std::uint64_t context_generation) const {
    const std::shared_ptr<voice::VoiceHost> host = host_.lock();
    if (!host || !submit_ || !readout::is_canonical_callout_id(message_id)) return;
    // A refusal (another context, a stopped host, a full queue) leaves the
    // message to its own deadline.
    (void)submit_(*host, voice::WithdrawMessageRequest{std::string(message_id)}, true, context_generation, false);
}

}  // namespace zv::callouts
