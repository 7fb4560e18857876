// Where the driver's car is: from the live runtime's state and the newest
// frame the analysis worker took, or from the process scan when live
// observation cannot tell. Every case that depends on whether a simulator
// runs lives in the one suite `CarLocation`, which is also the only one that
// starts stand-in simulator processes, so no suite running beside it sees one.

#include "observation/car_location.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "live/frame_fixture.hpp"
#include "live/iracing/source.hpp"
#include "live/lmu/decode.hpp"
#include "observation/live_commands.hpp"
#include "platform/simulator_processes.hpp"
#include "support/eventually.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/lmu_web_service.hpp"
#include "support/scripted_live_source.hpp"
#include "support/shm_prefix.hpp"
#include "support/temp_dir.hpp"

namespace zv::observation {
namespace {

using namespace std::chrono_literals;
using live::LiveFrame;
using live::LiveStateKind;
using test::eventually;

// A live service over scripted sources with its analysis worker, as the live host builds it.
struct LocationRig {
    // Kept beside the service, which holds the factory too, so that a test can still reach the
    // scripted source through iracing().
    std::shared_ptr<live::LiveSourceFactory> factory;
    std::shared_ptr<LiveService> service;

    // The short idle period makes the runtime read its source again quickly. A test of stale
    // frames passes a smaller stale_after; the others keep 500 ms.
    explicit LocationRig(std::shared_ptr<live::LiveSourceFactory> source_factory = std::make_shared<test::ScriptedFactory>(),
                 std::chrono::microseconds stale_after = 500ms)
        : factory(std::move(source_factory)) {
        LiveServiceParts parts;
        parts.source_factory = factory;
        parts.settings.idle_period = 1ms;
        parts.settings.stale_after = stale_after;
        service = std::make_shared<LiveService>(std::move(parts));
        auto analysis = kernel::LiveAnalysisWorker::start(live::default_thread_starter("divuved-native-analysis"));
        // The worker is attached before start() can enable live reading. A worker that did not
        // start is not reported here; tests that need frames then fail in observes_frames().
        if (analysis) service->attach_analysis(std::move(*analysis));
    }
    // Stops the live service before the rig's members are destroyed, also when an assertion leaves
    // the test early.
    ~LocationRig() { service->shutdown_live(); }

    // Valid only for a rig built on a ScriptedFactory. The cast is unchecked, so calling this on a
    // rig with another factory is undefined behaviour.
    test::SourceScript& iracing() { return *static_cast<test::ScriptedFactory&>(*factory).iracing; }
    bool start() { return apply_live_enabled(*service, true).has_value(); }
    LiveStateKind state() { return service->published_live_snapshot().state.kind; }
    bool reaches(LiveStateKind kind) {
        return eventually([&] { return state() == kind; }, 10s);
    }
    // Active, and the analysis worker took the frame.
    bool observes_frames() {
        // The state alone is not enough: the runtime can be active before the worker, on its own
        // thread, has taken the frame, and a locate() in between would have no observation to go
        // by.
        return reaches(LiveStateKind::active) && eventually([&] { return read_live_observation(*service) != nullptr; });
    }
    CarLocation locate() { return read_car_location(service.get()); }
    // The answer while another thread holds the runtime's lock.
    CarLocation locate_while_held() {
        auto held = service->runtime().lock();
        // get() returns while `held` is still in scope, so the whole lookup runs against a held
        // lock. If read_car_location waited for the lock, this would deadlock; the lookup has to
        // give up and answer another way. It needs a second thread because this one owns the lock.
        return std::async(std::launch::async, [&] { return locate(); }).get();
    }
    // The exception unwinds through the lock guard, which marks the runtime as poisoned. The mark
    // stays until clear_poison() is called.
    void poison() {
        try {
            auto runtime = service->runtime().lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }
};

// Without a surface the value is 0, which by itself means garage. The missing flag has to win over
// it, so frame_on(std::nullopt) gives unknown and frame_on(0) gives garage.
LiveFrame frame_on(std::optional<std::uint8_t> surface) {
    LiveFrame frame = live::testing::lasting_iracing_frame();
    frame.track_surface_missing = !surface;
    frame.track_surface = surface.value_or(0);
    return frame;
}

// A stand-in simulator: the game web service's program copied under a
// simulator's executable name into a folder of its own and run from there.
class SimulatorProcess {
public:
    explicit SimulatorProcess(const std::string& executable) {
        const std::filesystem::path program = dir_.path() / executable;
        std::error_code error;
        // A hard link saves copying the program but can fail, for instance across file systems,
        // and then a copy is made. If that fails too, process_ stays empty and started() returns
        // false.
        std::filesystem::create_hard_link(ZV_LMU_WEB_SERVICE, program, error);
        if (error) std::filesystem::copy_file(ZV_LMU_WEB_SERVICE, program, error);
        if (!error) process_.emplace(program.string(), std::vector<std::string>{"--port", "0"});
    }
    bool started() const { return process_ && process_->started(); }
    // Requires started() to be true, since it reads process_ without checking that there is one.
    std::uint32_t pid() const { return static_cast<std::uint32_t>(process_->pid()); }

private:
    // Declared before process_, so it is destroyed after it: the folder with the executable
    // outlives the process that runs from it.
    test::TempDir dir_;
    std::optional<test::LmuWebServiceProcess> process_;
};

// Checks the mapping from a single frame to a place, without a service, a thread or a process
// scan.
TEST(CarPlace, OfAFrameBySimulator) {
    struct Case {
        const char* name;
        std::function<LiveFrame()> frame;
        CarPlace expected;
    };
    // Sets the three inputs apart from each other. A garage stall value counts only together with
    // a scoring row: (false, 1, true) gives on_track from the known pit lane, and (false, nullopt,
    // false) leaves nothing to go by.
    const auto lmu_frame = [](bool scored, std::optional<std::uint32_t> garage_stall, bool pit_lane_known) {
        LiveFrame frame = live::new_lmu_frame();
        auto detail = std::make_shared<live::lmu::FrameDetail>();
        detail->player.has_scoring_row = scored;
        if (garage_stall) detail->player.in_garage_stall = live::ChannelCheck::valid_u32(*garage_stall);
        // The detail is moved into the frame here, so its fields have to be filled in before this
        // call.
        live::lmu::attach_detail(frame, std::move(detail));
        if (pit_lane_known) frame.pit_road_tag = live::SignalTag::valid;
        return frame;
    };
    const std::vector<Case> cases{
        {"iRacing, not in the world", [] { return frame_on(0); }, CarPlace::garage},
        {"iRacing, off track", [] { return frame_on(1); }, CarPlace::on_track},
        {"iRacing, in the pit stall", [] { return frame_on(2); }, CarPlace::pit_stall},
        {"iRacing, approaching the pits", [] { return frame_on(3); }, CarPlace::on_track},
        {"iRacing, on track", [] { return frame_on(4); }, CarPlace::on_track},
        {"iRacing, surface missing", [] { return frame_on(std::nullopt); }, CarPlace::unknown},
        {"iRacing, surface out of range", [] { return frame_on(9); }, CarPlace::unknown},
        {"LMU, in the garage stall", [&] { return lmu_frame(true, 1, true); }, CarPlace::pit_stall},
        {"LMU, out of the stall", [&] { return lmu_frame(true, 0, true); }, CarPlace::on_track},
        {"LMU, stall without a scoring row", [&] { return lmu_frame(false, 1, true); }, CarPlace::on_track},
        {"LMU, nothing known", [&] { return lmu_frame(false, std::nullopt, false); }, CarPlace::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(car_place_of(c.frame()), c.expected) << c.name;
    }
}

// Most answers here come from the runtime's state and the newest frame. Where those cannot tell,
// the process scan answers, and the expected sim_closed holds because no simulator runs.
TEST(CarLocation, FromTheLiveRuntimeStateAndTheNewestObservation) {
    struct Case {
        const char* name;
        std::function<void(test::SourceScript&)> script;
        LiveStateKind state;
        CarLocation expected;
    };
    const std::vector<Case> cases{
        {"attached, no frame yet", [](auto& s) { s.push(live::LiveReadCode::waiting_for_session); },
         LiveStateKind::waiting_for_session, CarLocation::garage},
        {"frames, not in the world", [](auto& s) { s.push_frame(frame_on(0)); }, LiveStateKind::active,
         CarLocation::garage},
        {"frames, in the pit stall", [](auto& s) { s.push_frame(frame_on(2)); }, LiveStateKind::active,
         CarLocation::pit_stall},
        {"frames, on track", [](auto& s) { s.push_frame(frame_on(4)); }, LiveStateKind::active,
         CarLocation::on_track},
        {"frames, place unknown", [](auto& s) { s.push_frame(frame_on(std::nullopt)); }, LiveStateKind::active,
         CarLocation::unknown},
        // No simulator runs on this machine, so the source's "nothing there" is believed.
        {"no simulator", [](auto& s) { s.push(live::LiveReadCode::waiting_for_simulator); },
         LiveStateKind::waiting_for_simulator, CarLocation::sim_closed},
        {"source error",
         [](auto& s) {
             // An error state says nothing about the car, so the process scan decides and finds no
             // simulator.
             s.push(live::LiveReadResult{live::LiveReadCode::unsupported_build,
                                         live::LiveReadError::of(live::LiveReadErrorKind::unsupported_build, 7),
                                         std::nullopt});
         },
         LiveStateKind::error, CarLocation::sim_closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocationRig rig;
        // The script is filled before the service starts, so the first read already finds the
        // case's result.
        c.script(rig.iracing());
        ASSERT_TRUE(rig.start());
        // An active case also has to wait for the worker to take the frame. The other cases have
        // no frame, so waiting for one would run into the time limit.
        ASSERT_TRUE(c.state == LiveStateKind::active ? rig.observes_frames() : rig.reaches(c.state));
        EXPECT_EQ(rig.locate(), c.expected);
    }

    // Frames that stopped coming: nothing is known of the car any more.
    LocationRig stale(std::make_shared<test::ScriptedFactory>(), 1ms);
    // The car is in the pit stall in this frame, so an answer of unknown shows that the stale
    // state overrides the last known place.
    LiveFrame old = frame_on(2);
    // Stamps at the very start of the clock make the frame older than the 1 ms limit as soon as it
    // is read.
    old.read_stamp_us = 0;
    old.published_stamp_us = 1;
    stale.iracing().push_frame(old);
    ASSERT_TRUE(stale.start());
    ASSERT_TRUE(stale.reaches(LiveStateKind::stale));
    EXPECT_EQ(stale.locate(), CarLocation::unknown);

    // An observation of another session than the status shows says nothing of this one.
    LocationRig other;
    other.iracing().push_frame(frame_on(2));
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(other.observes_frames());
    // The same rig first gives the place, so the unknown further down comes from the changed
    // session number and not from a missing observation.
    EXPECT_EQ(other.locate(), CarLocation::pit_stall);
    {
        auto& competition = *other.service->analysis()->competition();
        // The worker stores its frames under this mutex, so the replacement has to hold it too.
        const std::scoped_lock lock(competition.mutex);
        // The published frame is shared and constant. It is copied, changed and replaced as a
        // whole, so a reader that still holds the earlier frame is not affected.
        LiveFrame moved = *competition.state.latest;
        moved.session_num = *moved.session_num + 1;
        competition.state.latest = std::make_shared<const LiveFrame>(std::move(moved));
    }
    // The status still shows the first session, so the two numbers differ by one and the pit stall
    // of the frame is not used.
    EXPECT_EQ(other.locate(), CarLocation::unknown);

    // A runtime that cannot be had, held or poisoned, leaves the process scan to decide.
    LocationRig busy;
    busy.iracing().push(live::LiveReadCode::waiting_for_session);
    ASSERT_TRUE(busy.start());
    ASSERT_TRUE(busy.reaches(LiveStateKind::waiting_for_session));
    // With the lock free this state gives garage, as in the first case above. sim_closed therefore
    // shows that the process scan answered.
    EXPECT_EQ(busy.locate_while_held(), CarLocation::sim_closed);
    busy.poison();
    EXPECT_EQ(busy.locate(), CarLocation::sim_closed);
    // Cleared so that the rig's destructor, which calls shutdown_live(), meets a usable runtime.
    busy.service->runtime().clear_poison();
}

TEST(CarLocation, WithoutLiveDataTheSimulatorProcessesDecide) {
    // A real simulator on the machine would change the expected answers, so the test stops here
    // instead of failing in confusing ways later.
    ASSERT_FALSE(platform::simulator_running()) << "a simulator runs on this machine";
    // This rig is never started: it has a service, but live reading stays off.
    LocationRig idle;
    EXPECT_EQ(read_car_location(nullptr), CarLocation::sim_closed);
    EXPECT_EQ(idle.locate(), CarLocation::sim_closed);

    for (const auto& [executable, kind] : {std::pair{"Le Mans Ultimate.exe", core::SimulatorKind::lmu},
                                           std::pair{"iRacingSim64DX11.exe", core::SimulatorKind::iracing}}) {
        SCOPED_TRACE(executable);
        SimulatorProcess simulator(executable);
        ASSERT_TRUE(simulator.started());
        EXPECT_EQ(platform::simulator_process_kind(simulator.pid()), kind);
        EXPECT_TRUE(platform::simulator_running());

        // The scan can tell that a simulator runs but not where the car is, and there is no
        // service to ask.
        EXPECT_EQ(read_car_location(nullptr), CarLocation::unknown);
        EXPECT_EQ(idle.locate(), CarLocation::live_off);
        // With the lock held even the fact that live reading is off cannot be read, so the answer
        // drops from live_off to unknown.
        EXPECT_EQ(idle.locate_while_held(), CarLocation::unknown);
        LocationRig waiting;
        waiting.iracing().push(live::LiveReadCode::waiting_for_simulator);
        ASSERT_TRUE(waiting.start());
        ASSERT_TRUE(waiting.reaches(LiveStateKind::waiting_for_simulator));
        // The source reports no simulator but the process scan finds one. The contradiction gives
        // unknown, where the same state without a process gives sim_closed.
        EXPECT_EQ(waiting.locate(), CarLocation::unknown);
    }
    EXPECT_FALSE(platform::simulator_running()) << "the stand-ins are gone";
    EXPECT_EQ(platform::simulator_process_kind(0), std::nullopt);
    // The test's own process exists but has no simulator's name, so a running process alone is not
    // enough to get a kind.
    EXPECT_EQ(platform::simulator_process_kind(static_cast<std::uint32_t>(::getpid())), std::nullopt);
}

// The player's own surface codes through the iRacing source and the runtime.
class PlayerFactory final : public live::LiveSourceFactory {
public:
    // Ignores the requested simulator and opens the iRacing source, which is enough because the
    // test below plays iRacing recordings.
    std::unique_ptr<live::LiveSource> open_live_source(live::SimulatorKind) override {
        return live::open_iracing_source();
    }
};

TEST(CarLocationFromThePlayer, TheSimulatorsTrackSurfaceGivesThePlace) {
    // These codes are one lower than those given to frame_on(): -1 here matches 0 there (garage),
    // 1 matches 2 (pit stall) and 3 matches 4 (on track).
    for (const auto& [surface, expected] : {std::pair{-1, CarLocation::garage}, std::pair{1, CarLocation::pit_stall},
                                            std::pair{3, CarLocation::on_track}}) {
        SCOPED_TRACE(surface);
        // Declared first and so destroyed last: it is in place before the player and the source
        // start, and outlives both.
        test::ShmPrefix prefix;
        auto recording = test::live_lap_recording(test::DrivePlan{.laps = 2, .lap_seconds = 3.0}, surface);
        ASSERT_TRUE(recording) << recording.error();
        // Two laps of 3 s make 6 s of recording, less than the 10 s that reaches() may wait.
        // Looping keeps frames coming, so the state does not turn stale during the wait.
        auto player = test::IracingPlayer::start(std::move(*recording), test::PlayerOptions{.loop = true});
        ASSERT_TRUE(player) << player.error();
        // Built after the player and destroyed before it, so the source stops reading while the
        // player still exists.
        LocationRig rig(std::make_shared<PlayerFactory>());
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.observes_frames());
        EXPECT_EQ(rig.locate(), expected);
    }
}

}  // namespace
}  // namespace zv::observation
