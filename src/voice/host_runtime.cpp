/*
 * Ends a voice context on the shared blocks: lease holders see their revoked flags and the shared
 * generation moves on.
 */
#include "voice/host_runtime.hpp"

namespace zv::voice {

void withdraw_voice_context(const HostBlocks& blocks) {
    blocks.context_slot->publish(std::nullopt);
    revoke_output_lease(*blocks.output_control);
    (void)saturating_increment(*blocks.context_generation);
    revoke_divuved_lease(*blocks.divuved_control);
    revoke_radar_lease(*blocks.radar_control);
}

}  // namespace zv::voice
