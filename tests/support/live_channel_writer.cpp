/*
 * Fills a recording writer from the live reader's channel tables, in the order scalar, per-car,
 * session.
 */
#include "support/live_channel_writer.hpp"

#include <algorithm>
#include <string>

#include "live/iracing/channels.hpp"

namespace zv::test {

IbtWriter live_channel_writer(const std::vector<std::string_view>& without) {
    namespace ir = live::iracing;
    IbtWriter writer;
    std::vector<std::string_view> added;
    const auto add = [&](const ir::ChannelSpec& c, std::int32_t count) {
        // A name met twice keeps its first entry, so the earlier table decides its type and count.
        if (std::ranges::find(without, c.name) != without.end() || std::ranges::find(added, c.name) != added.end()) {
            return;
        }
        added.push_back(c.name);
        // The kind is carried over by number, so both enums must agree on their values.
        writer.add_channel({std::string(c.name), static_cast<IbtType>(static_cast<std::int32_t>(c.kind)), count});
    };
    for (const auto& c : ir::kScalarChannels) add(c, 1);
    for (const auto& c : ir::kPerCarChannels) add(c, 64);
    for (const auto& c : ir::kSessionChannels) add(c, 1);
    return writer;
}

}  // namespace zv::test
