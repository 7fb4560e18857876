/*
 * Opens a new source for each call and passes its ownership to a new reader guard, so the lock is
 * first tried at a read and not at opening. The factory itself keeps only what later calls share:
 * the folder, the clock and the identity starter.
 */
#include "live/simulator_sources.hpp"

#include "live/iracing/source.hpp"
#include "live/lmu/source.hpp"
#include "live/single_reader_guard.hpp"

namespace zv::live {

namespace {

class SimulatorSourceFactory final : public LiveSourceFactory {
public:
    SimulatorSourceFactory(std::filesystem::path fallback_dir, std::shared_ptr<core::Clock> clock,
                           IdentityLinkStarter start_identity_link)
        : fallback_dir_(std::move(fallback_dir)),
          clock_(std::move(clock)),
          start_identity_link_(std::move(start_identity_link)) {}

    std::unique_ptr<LiveSource> open_live_source(SimulatorKind simulator) override {
        std::unique_ptr<LiveSource> source;
        if (simulator == SimulatorKind::lmu) {
            // Calling an empty std::function throws, so a missing starter is turned into no
            // identity link here.
            source = open_lmu_source(clock_, start_identity_link_ ? start_identity_link_() : std::nullopt);
        } else {
            // Whatever is not lmu lands here, so another simulator kind needs its own branch or it
            // would be read as iRacing.
            source = open_iracing_source();
        }
        return std::make_unique<SingleReaderGuard>(std::move(source), fallback_dir_);
    }

private:
    std::filesystem::path fallback_dir_;
    std::shared_ptr<core::Clock> clock_;
    IdentityLinkStarter start_identity_link_;
};

}  // namespace

std::shared_ptr<LiveSourceFactory> simulator_source_factory(std::filesystem::path fallback_dir,
                                                            std::shared_ptr<core::Clock> clock,
                                                            IdentityLinkStarter start_identity_link) {
    return std::make_shared<SimulatorSourceFactory>(std::move(fallback_dir), std::move(clock),
                                                    std::move(start_identity_link));
}

}  // namespace zv::live
