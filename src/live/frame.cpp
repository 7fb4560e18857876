#include "live/frame.hpp"

namespace zv::live {

AdapterDto new_adapter(SimulatorKind simulator) {
    if (simulator == SimulatorKind::iracing) {
        return AdapterDto{std::string(kIracingAdapterId), std::string(kIracingLayoutVersion), std::nullopt,
                          AdapterQualification::pending_windows};
    }
    return AdapterDto{std::string(kLmuUnverifiedAdapterId), std::nullopt, std::nullopt,
                      AdapterQualification::pending_windows};
}

namespace {

LiveFrame initial_frame(SimulatorKind simulator, AdapterKind kind, GuardState coherence) {
    LiveFrame frame;
    frame.adapter = new_adapter(simulator);
    frame.source = std::make_shared<const FrameSource>(FrameSource{simulator, kind, {}});
    frame.coherence = coherence;
    return frame;
}

}  // namespace

// The iRacing source reads behind the header's own torn-read guard and decodes
// with the reviewed layout, so its frames start out as verified; the Le Mans
// Ultimate source decides its adapter and coherence per read.
LiveFrame new_iracing_frame() {
    return initial_frame(SimulatorKind::iracing, AdapterKind::iracing_reviewed, GuardState::guard_verified);
}

LiveFrame new_lmu_frame() {
    return initial_frame(SimulatorKind::lmu, AdapterKind::undecided_a, GuardState::unknown);
}

}  // namespace zv::live
