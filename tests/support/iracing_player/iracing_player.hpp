#pragma once

// A stand-in for the simulator: plays an `.ibt` recording into the live
// shared memory at a steady rate, setting the data event after each row, with
// the connected bit set while it plays and cleared at the end, for the suites and for trying the live reader by
// hand (tests/support/iracing_player/main.cpp).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/shared_memory.hpp"
#include "support/iracing_player/live_image.hpp"

namespace zv::test {

struct PlayerOptions {
    double hz = 60.0;
    std::int32_t rows = 3;  // rotating rows in the image, 1 to 4
    bool loop = false;      // start again after the last record, ticks still rising
    std::int32_t first_tick = 1;
    // The simulator's data event, set after every row; a player without it
    // stands for a simulator that makes none.
    bool data_event = true;
    // Told of every row once it is up (written, its tick counted and the data
    // event set), on the player's thread: the recording's row index and the
    // tick it was published under. For a bench that times what a reader
    // makes of each row from the moment the simulator wrote it, and for a
    // test that holds the next row back until the reader has taken this one
    // (the next row keeps to the schedule, or follows at once when the call
    // returned late).
    std::function<void(std::size_t row, std::int32_t tick)> on_row{};
};

// The live image of `pieces` in the simulator's shared memory (under
// $ZARNEL_SHM_PREFIX), shown connected, for callers that publish rows
// themselves. Removes the memory's name when destroyed.
class SharedLiveImage {
public:
    static std::expected<std::unique_ptr<SharedLiveImage>, std::string> create(const IbtPieces& pieces,
                                                                               std::int32_t rows);
    ~SharedLiveImage();
    SharedLiveImage(const SharedLiveImage&) = delete;
    SharedLiveImage& operator=(const SharedLiveImage&) = delete;

    LiveImage& image() { return image_; }

private:
    SharedLiveImage(platform::SharedMemory memory, const IbtPieces& pieces, std::int32_t rows);

    platform::SharedMemory memory_;
    LiveImage image_;
};

class IracingPlayer {
public:
    // Creates the shared memory (under $ZARNEL_SHM_PREFIX) for the recording
    // and starts playing it on a thread of its own.
    static std::expected<std::unique_ptr<IracingPlayer>, std::string> start(IbtPieces recording,
                                                                            PlayerOptions options = {});
    // Stops playing, clears the connected bit and removes the memory's name.
    ~IracingPlayer();
    IracingPlayer(const IracingPlayer&) = delete;
    IracingPlayer& operator=(const IracingPlayer&) = delete;

    // Ends playing early; the image stays, its connected bit cleared.
    void stop();
    // Waits until the last record was played and the connected bit cleared
    // (never, when looping and not stopped).
    void wait();
    // False once the last record was played and the connected bit cleared.
    bool playing() const { return !done_.load(); }
    std::size_t rows_published() const { return published_.load(); }

private:
    IracingPlayer(IbtPieces recording, PlayerOptions options, platform::SharedMemory memory,
                  std::optional<platform::NamedSemaphore> data_event);
    void run();

    IbtPieces recording_;
    PlayerOptions options_;
    platform::SharedMemory memory_;
    LiveImage image_;
    std::optional<platform::NamedSemaphore> data_event_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<std::size_t> published_{0};
    std::thread thread_;
};

}  // namespace zv::test
