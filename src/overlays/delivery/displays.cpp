/*
 * Turns the desktop's monitors into the JSON list of displays in two steps. The first reads names,
 * sizes and one shared scale from the desktop connection and can fail; the second is a pure
 * function of that list and the scene document, so it needs no desktop. The raw device name links
 * the two: scenes are matched by it, and its hash becomes the public id.
 */
#include "overlays/delivery/displays.hpp"

#include <algorithm>

#include "core/hash.hpp"
#include "core/simulator_kind.hpp"

namespace zv::overlays {

namespace {

constexpr double kDisplayBaseDpi = 96.0;
constexpr std::size_t kNameCharacters = 64;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Surrounding white space removed, cut to its first 64 characters; null when nothing is left.
core::Json display_name(const std::optional<std::string>& friendly) {
    if (!friendly) return nullptr;
    std::string_view text = *friendly;
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    if (text.empty()) return nullptr;
    // Characters, not bytes: a cut never splits one.
    std::size_t end = 0;
    // Each round steps over one lead byte, then over its continuation bytes (10xxxxxx). A two-byte
    // `é` thus counts once, and 64 of them are kept as 128 bytes.
    for (std::size_t count = 0; end < text.size() && count < kNameCharacters; ++count) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return std::string(text.substr(0, end));
}

}  // namespace

core::Json display_list_error_value(DisplayListError error) {
    return error == DisplayListError::unsupported ? "unsupported" : "unavailable";
}

std::expected<std::vector<MonitorInfo>, DisplayListError> enumerate_overlay_displays(
    devices::DesktopWindows* desktop, const FriendlyNames& names) {
    if (desktop == nullptr) return std::unexpected(DisplayListError::unavailable);
    auto monitors = desktop->monitors();
    if (!monitors || monitors->empty()) return std::unexpected(DisplayListError::unavailable);
    // One scale for the desktop: X applies its dots per inch to every monitor.
    const auto dpi = desktop->dpi();
    // 144 dots per inch give 1.5; a value that cannot be read or is not positive gives 1.0 instead
    // of failing the list.
    const double scale = dpi && *dpi > 0 ? *dpi / kDisplayBaseDpi : 1.0;
    std::vector<MonitorInfo> out;
    for (const auto& m : *monitors) {
        out.push_back(MonitorInfo{m.name, names ? names(m.area) : std::nullopt, scale,
                                  static_cast<std::int32_t>(m.area.width), static_cast<std::int32_t>(m.area.height),
                                  m.primary});
    }
    return out;
}

core::Json build_overlay_displays(const std::vector<MonitorInfo>& monitors, const readout::SceneSettings* scenes) {
    std::vector<const MonitorInfo*> order;
    for (const auto& m : monitors) order.push_back(&m);
    // Stability keeps the enumeration order within each group: B, A (primary), C becomes A, B, C.
    std::ranges::stable_sort(order, [](const MonitorInfo* a, const MonitorInfo* b) { return a->primary && !b->primary; });
    core::Json out = core::Json::array();
    for (const MonitorInfo* m : order) {
        core::Json simulators = core::Json::array();
        std::vector<SimulatorKind> seen;
        if (scenes != nullptr) {
            for (const auto& scene : scenes->scenes) {
                // Compared with the device name itself, not with the hashed id sent out below; a
                // scene without a viewport is bound to no monitor.
                if (!scene.viewport || scene.viewport->monitor_id != m->deviceName) continue;
                // Several scenes of one simulator on this monitor list it once, at the place of
                // the first.
                if (std::ranges::find(seen, scene.sim) != seen.end()) continue;
                seen.push_back(scene.sim);
                simulators.push_back(std::string(core::simulator_kind_text(scene.sim)));
            }
        }
        // Negative sizes are raised to 0 before the unsigned cast, which would turn -1 into
        // 4294967295.
        out.push_back(core::Json{{"id", core::sha256_hex(m->deviceName)},
                                 {"name", display_name(m->friendlyName)},
                                 {"width", static_cast<std::uint32_t>(std::max(0, m->width))},
                                 {"height", static_cast<std::uint32_t>(std::max(0, m->height))},
                                 {"scale", m->scale},
                                 {"primary", m->primary},
                                 {"simulators", std::move(simulators)}});
    }
    return out;
}

}  // namespace zv::overlays
