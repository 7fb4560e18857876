#pragma once

// A replayed race with a field of cars, run through the real analysis kernel
// and competition record as the live host runs them, for the overlay
// runtime's frame step. The cars circle a 2,000 m track at one speed, 30 m
// apart, so the field is steady unless a script changes it: a car may stop
// in the pit lane for a while (it loses places and comes back behind) or
// leave the session (it drops out of the scoring rows). iRacing frames carry
// the scoring block with lap fractions, Le Mans Ultimate frames the per-car
// block with native metres. The kernel sees every frame; the published
// status is the one a publisher would show for the newest.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel_step.hpp"
#include "kernel/live_analysis_worker.hpp"
#include "kernel/scoring/live_competition.hpp"
#include "live/iracing/decode.hpp"
#include "live/per_car_codes.hpp"
#include "readout/frame/runtime.hpp"
#include "readout/scene/scene_validation.hpp"
#include "support/frame_replay.hpp"

namespace zv::test_support {

inline constexpr double kFieldTrackM = 2000.0;
inline constexpr double kFieldSpeedMps = 80.0;
inline constexpr double kFieldSpacingM = 30.0;

struct FieldScript {
    std::uint32_t cars = 60;
    std::uint32_t player = 30;
    // A car that stands in the pit lane between two session times.
    std::optional<std::uint32_t> pitting_car;
    double pit_from_s = 0.0;
    double pit_until_s = 0.0;
    // A car that leaves the session at a session time.
    std::optional<std::uint32_t> leaving_car;
    double leaves_at_s = 1e12;
    // Which readings the frames publish: Le Mans Ultimate gives no lap
    // fractions; iRacing gives no native metres.
    bool publish_best_laps = true;
    // iRacing frames name every car's driver in one class, so that the
    // tracker follows the field and the class gaps have a class to read, and
    // publish the session flags (green) and the player's tyre readings.
    bool publish_roster = false;
};

class FieldReplay {
public:
    explicit FieldReplay(core::SimulatorKind sim, FieldScript script = {})
        : replay_(test::FrameReplaySettings{.simulator = sim, .frames_per_lap = 250, .tick_rate = 10}),
          script_(script),
          kernel_(std::make_shared<kernel::AnalysisKernel>(*kernel::KernelState::build())),
          competition_(std::make_shared<kernel::SharedLiveCompetition>()),
          track_gaps_(std::make_shared<readout::TrackGapView>()),
          class_neighbours_(std::make_shared<readout::ClassNeighbourSlot>()) {
        progress_.assign(script_.cars, 0.0);
        for (std::uint32_t car = 0; car < script_.cars; ++car) {
            // Car 0 leads; every car starts on its first lap.
            progress_[car] = kFieldTrackM + kFieldSpacingM * static_cast<double>(script_.cars - car);
        }
    }

    // One frame a tenth of a second later, through the kernel and the record.
    void advance(const test::FrameReplay::Edit& extra = {}) { advance_frame(extra, true); }
    // The same, to the record only, while another thread holds the kernel.
    void advance_record_only() { advance_frame({}, false); }

    readout::OverlayLiveSources sources() {
        return readout::OverlayLiveSources{
            .published_status = [this] { return status_; },
            .competition = competition_,
            .kernel = kernel_,
            .now_us = [this] { return now_us(); },
            .track_gaps = track_gaps_,
            .class_neighbours = class_neighbours_,
        };
    }

    // On the clock the frames are stamped with, as the live host's clock is.
    std::uint64_t now_us() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(replay_.clock().monotonic_now() - origin_).count());
    }

    // The built-in scenes, switched on.
    const readout::SceneSettings* scenes() const { return scenes_.get(); }
    // The scenes as the scene store publishes them: one shared document.
    const std::shared_ptr<const readout::SceneSettings>& scene_handle() const { return scenes_; }
    test::FrameReplay& replay() { return replay_; }
    kernel::AnalysisKernel& kernel() { return *kernel_; }
    const live::SharedStatus& status() const { return status_; }
    // The gap views the frame step publishes.
    const readout::TrackGapView& track_gaps() const { return *track_gaps_; }
    const readout::ClassNeighbourSlot& class_neighbours() const { return *class_neighbours_; }
    // How long the kernel took over the last frame it stepped.
    std::chrono::nanoseconds last_kernel_step() const { return last_kernel_step_; }

private:
    void advance_frame(const test::FrameReplay::Edit& extra, bool through_kernel) {
        const double dt = 0.1;
        const live::LiveObservation observation = replay_.next([&](live::LiveFrame& frame) {
            frame.session_kind.tag = live::SessionKindTag::race;
            test::under_competition_gate(frame);
            // The player is on a timed lap all race.
            auto timed = std::make_shared<live::PerCarBlock>(*frame.per_car);
            timed->adapter_copy->timing_code = live::kTimingCodeTimedLap;
            frame.per_car = std::move(timed);
            const double t = *frame.session_time;
            if (started_) {
                for (std::uint32_t car = 0; car < script_.cars; ++car) {
                    const bool standing = script_.pitting_car == car && t >= script_.pit_from_s && t < script_.pit_until_s;
                    if (!standing) progress_[car] += kFieldSpeedMps * dt;
                }
            }
            started_ = true;
            fill_field(frame, t);
            if (script_.publish_roster && frame.simulator() == core::SimulatorKind::iracing) {
                attach_roster(frame);
            }
            if (extra) extra(frame);
        });
        if (through_kernel) {
            const std::scoped_lock lock(kernel_->mutex());
            const auto start = std::chrono::steady_clock::now();
            kernel::step_analysis_kernel(kernel_->state(), observation);
            last_kernel_step_ = std::chrono::steady_clock::now() - start;
        }
        {
            const std::scoped_lock lock(competition_->mutex);
            kernel::update_live_competition(competition_->state, observation);
        }
        live::LiveStatusDto status = test::published_status_of(replay_, observation.serial);
        status.session->sim = observation.frame->simulator();
        status.session->kind = observation.frame->session_kind;
        status_ = std::make_shared<const live::LiveStatusDto>(std::move(status));
        // As the analysis worker does once it let the kernel's lock go.
        if (through_kernel) kernel::announce_overlay_trace(*kernel_->state().frame_analysis.overlay_trace);
    }

    // The session information of the field, built once and shared by every
    // frame: one class, a driver per car.
    void attach_roster(live::LiveFrame& frame) {
        if (!roster_.iracing_detail) build_roster();
        frame.iracing_detail = roster_.iracing_detail;
        frame.readings = roster_.readings;
    }

    void build_roster() {
        auto info = std::make_shared<live::iracing::IracingSessionInfo>();
        for (std::uint32_t car = 0; car < script_.cars; ++car) {
            live::iracing::DriverEntry driver;
            driver.car_idx = static_cast<std::uint16_t>(car);
            driver.car_number = std::to_string(car + 1);
            driver.car_class_id = 1;
            driver.car_id = 100;
            driver.user_id = static_cast<std::int32_t>(1000 + car);
            driver.user_name = "Driver " + std::to_string(car + 1);
            driver.is_pace_car = false;
            driver.is_spectator = false;
            info->drivers.push_back(std::move(driver));
        }
        auto detail = std::make_shared<live::iracing::FrameDetail>();
        detail->session_info = std::move(info);
        detail->session_clock.flags = live::ChannelCheck::valid_u32(readout::kFlagGreen);
        // The player's tyres, warm and barely worn.
        for (live::iracing::WheelValues& wheel : detail->core.wheels) {
            wheel.temperatures.fill(live::ChannelCheck::valid_f32(85.0f));
            wheel.pressures = {live::ChannelCheck::valid_f32(172.0f), live::ChannelCheck::valid_f32(165.0f)};
            wheel.wear.fill(live::ChannelCheck::valid_f32(0.97f));
        }
        live::iracing::attach_detail(roster_, std::move(detail));
    }

    bool in_session(std::uint32_t car, double t) const {
        return !(script_.leaving_car == car && t >= script_.leaves_at_s);
    }

    void fill_field(live::LiveFrame& frame, double t) {
        const bool lmu = frame.simulator() == core::SimulatorKind::lmu;
        std::vector<std::uint32_t> order;
        for (std::uint32_t car = 0; car < script_.cars; ++car) {
            if (in_session(car, t)) order.push_back(car);
        }
        std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return progress_[a] > progress_[b]; });
        std::vector<live::PerCarEntry> cars;
        std::vector<live::ChannelCheck> fractions(64);
        for (std::size_t place = 0; place < order.size(); ++place) {
            const std::uint32_t car = order[place];
            const double laps = std::floor(progress_[car] / kFieldTrackM);
            const double distance = progress_[car] - laps * kFieldTrackM;
            const bool in_pit = script_.pitting_car == car && t >= script_.pit_from_s - 2.0 && t < script_.pit_until_s + 2.0;
            live::PerCarEntry e;
            e.car_index = static_cast<std::uint16_t>(car);
            e.is_player = car == script_.player;
            e.lap_completed = live::ChannelCheck::valid_i32(static_cast<std::int32_t>(laps) - 1);
            // The metres the simulator derives from the lap fraction it publishes.
            const float fraction = static_cast<float>(distance / kFieldTrackM);
            e.lap_distance_m = live::ChannelCheck::valid_f32(static_cast<float>(static_cast<double>(fraction) * kFieldTrackM));
            e.position = live::ChannelCheck::valid_u32(static_cast<std::uint32_t>(place + 1));
            e.class_position = live::ChannelCheck::valid_u32(static_cast<std::uint32_t>(place + 1));
            e.in_world = live::ChannelCheck::valid_u32(1);
            e.surface = live::ChannelCheck::valid_u32(in_pit ? live::kSurfaceInPitStall : live::kSurfaceOnTrack);
            e.on_pit_road = live::ChannelCheck::valid_u32(in_pit ? 1 : 0);
            e.last_lap_time = live::ChannelCheck::valid_f32(static_cast<float>(kFieldTrackM / kFieldSpeedMps));
            if (script_.publish_best_laps) {
                e.best_lap_time = live::ChannelCheck::valid_f32(25.0f + 0.01f * static_cast<float>(car));
            }
            e.est_time = live::ChannelCheck::valid_f32(static_cast<float>(distance / kFieldSpeedMps));
            fractions[car] = live::ChannelCheck::valid_f32(fraction);
            cars.push_back(std::move(e));
        }
        frame.track_length_m = kFieldTrackM;
        if (lmu) {
            auto block = std::make_shared<live::PerCarBlock>(*frame.per_car);
            block->cars = std::move(cars);
            block->player_row_present = true;
            frame.per_car = std::move(block);
        } else {
            auto block = std::make_shared<live::ScoringBlock>();
            block->session_time = t;
            block->session_key = live::SessionKey{frame.session_unique_id, frame.session_num};
            block->track_length_m = live::ChannelCheck::valid_f32(static_cast<float>(kFieldTrackM));
            block->lap_fractions = std::move(fractions);
            block->cars = std::move(cars);
            frame.scoring_block = std::move(block);
            const auto player = static_cast<std::int32_t>(script_.player);
            frame.scoring_slot = live::ScoringSlot{player, player, player};
            frame.scoring_stamp_us = frame.published_stamp_us;
        }
    }

    test::FrameReplay replay_;
    // Where the replay's frame stamps count from.
    core::MonotonicTime origin_ = replay_.clock().monotonic_now();
    FieldScript script_;
    std::shared_ptr<kernel::AnalysisKernel> kernel_;
    std::shared_ptr<kernel::SharedLiveCompetition> competition_;
    live::LiveFrame roster_;  // only its detail and readings, shared by every frame
    std::shared_ptr<readout::TrackGapView> track_gaps_;
    std::shared_ptr<readout::ClassNeighbourSlot> class_neighbours_;
    live::SharedStatus status_;
    std::shared_ptr<const readout::SceneSettings> scenes_ = [] {
        readout::SceneSettings s = readout::builtin_scenes();
        s.enabled = true;
        return std::make_shared<const readout::SceneSettings>(std::move(s));
    }();
    std::vector<double> progress_;
    std::chrono::nanoseconds last_kernel_step_{0};
    bool started_ = false;
};

// Holds the kernel's lock on another thread from construction to
// destruction, as the analysis thread would while it steps.
class HeldKernelLock {
public:
    explicit HeldKernelLock(kernel::AnalysisKernel& kernel)
        : thread_([this, &kernel] {
              const std::scoped_lock lock(kernel.mutex());
              held_ = true;
              while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }) {
        while (!held_) std::this_thread::yield();
    }
    ~HeldKernelLock() {
        release_ = true;
        thread_.join();
    }
    HeldKernelLock(const HeldKernelLock&) = delete;
    HeldKernelLock& operator=(const HeldKernelLock&) = delete;

private:
    std::atomic<bool> release_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

}  // namespace zv::test_support
