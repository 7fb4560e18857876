#pragma once

// The kernel parameters the bridge keeps in line with the scene: read from
// the enabled widgets whose settings are sound, pushed to the kernel and its
// trace tap only when they change, and the fast lane's period that follows
// the traces they switch on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/overlay_params.hpp"
#include "readout/frame/frame_result.hpp"

namespace zv::kernel {
class AnalysisKernel;
}

namespace zv::overlays {

struct BridgeKernelParameters {
    kernel::OverlayKernelConfig kernel;
    kernel::TraceTapSwitches tap;

    bool operator==(const BridgeKernelParameters&) const = default;
};

struct SceneKernelParameters {
    BridgeKernelParameters parameters;
    // The enabled widgets left on their defaults: their settings are of
    // another kind or fail the settings check. In scene order.
    std::vector<readout::WidgetKind> invalid;
};

// The parameters of a scene's enabled widgets; without a scene, the defaults.
SceneKernelParameters scene_kernel_parameters(const std::optional<readout::ChosenScene>& scene);

// The fast lane's period: 50 Hz while a pedal or trailing trace is drawn,
// 30 Hz otherwise.
std::chrono::nanoseconds fast_lane_period(const kernel::TraceTapSwitches& tap);

// What the bridge pushed last, and which scene it last warned about.
class KernelParameterFollower {
public:
    // One visual frame: warns once per scene id and revision about widgets
    // left on their defaults, then pushes the parameters when they, or
    // `runtime_word`, differ from the last push. Answers the scene's
    // parameters, pushed or not.
    BridgeKernelParameters follow(kernel::AnalysisKernel& kernel, const std::optional<std::string>& scene_id,
                const std::optional<readout::ChosenScene>& scene, std::uint64_t runtime_word);

    const std::optional<BridgeKernelParameters>& pushed() const { return pushed_; }

private:
    std::optional<BridgeKernelParameters> pushed_;
    std::uint64_t pushed_word_ = 0;
    std::optional<std::pair<std::string, std::uint64_t>> warned_;
};

}  // namespace zv::overlays
