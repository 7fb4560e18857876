#include "live/simulator_sources.hpp"

#include "live/iracing/source.hpp"
#include "live/lmu/source.hpp"
#include "live/single_reader_guard.hpp"

namespace zv::live {

namespace {

class SimulatorSourceFactory final : public LiveSourceFactory {
public:
    explicit SimulatorSourceFactory(std::filesystem::path fallback_dir) : fallback_dir_(std::move(fallback_dir)) {}

    std::unique_ptr<LiveSource> open_live_source(SimulatorKind simulator) override {
        std::unique_ptr<LiveSource> source =
            simulator == SimulatorKind::lmu ? open_lmu_source() : open_iracing_source();
        return std::make_unique<SingleReaderGuard>(std::move(source), fallback_dir_);
    }

private:
    std::filesystem::path fallback_dir_;
};

}  // namespace

std::shared_ptr<LiveSourceFactory> simulator_source_factory(std::filesystem::path fallback_dir) {
    return std::make_shared<SimulatorSourceFactory>(std::move(fallback_dir));
}

}  // namespace zv::live
