/*
 * Publishes a recording's rows into the simulator's shared memory at a steady rate, so a reader
 * meets them as it would a running simulator. start() checks the options, creates the memory and
 * the event, and puts row 0 up on the caller's thread; run() publishes the rest on the player's
 * own thread and clears the connected bit at the end. The image needs no lock because start() is
 * done with it before that thread begins. SharedLiveImage sets up the same memory without a
 * thread.
 */
#include "support/iracing_player/iracing_player.hpp"

#include <chrono>

#include "support/simulator_event.hpp"

namespace zv::test {

std::expected<std::unique_ptr<SharedLiveImage>, std::string> SharedLiveImage::create(const IbtPieces& pieces,
                                                                                      std::int32_t rows) {
    auto memory = platform::SharedMemory::create(platform::kIracingMemoryName, LiveImage::bytes_needed(pieces, rows));
    if (!memory) return std::unexpected(memory.error().text);
    // The constructor is private, out of reach of make_unique, hence the plain new.
    std::unique_ptr<SharedLiveImage> shared(new SharedLiveImage(std::move(*memory), pieces, rows));
    shared->image_.set_connected(true);
    return shared;
}

SharedLiveImage::SharedLiveImage(platform::SharedMemory memory, const IbtPieces& pieces, std::int32_t rows)
    : memory_(std::move(memory)), image_(memory_.writable_bytes(), pieces, rows) {}

SharedLiveImage::~SharedLiveImage() { (void)platform::unlink_shared_memory(platform::kIracingMemoryName); }

std::expected<std::unique_ptr<IracingPlayer>, std::string> IracingPlayer::start(IbtPieces recording,
                                                                                PlayerOptions options) {
    if (options.rows < 1 || options.rows > static_cast<std::int32_t>(live::iracing::kMaxRows)) {
        return std::unexpected("rows must be 1 to 4");
    }
    // The negated comparison refuses a NaN rate too.
    if (!(options.hz > 0.0)) return std::unexpected("the rate must be above 0");
    auto memory = platform::SharedMemory::create(platform::kIracingMemoryName,
                                                 LiveImage::bytes_needed(recording, options.rows));
    if (!memory) return std::unexpected(memory.error().text);
    std::optional<platform::NamedSemaphore> data_event;
    if (options.data_event) {
        auto created = platform::NamedSemaphore::create(platform::kIracingDataEventName);
        if (!created) return std::unexpected(created.error().text);
        data_event.emplace(std::move(*created));
    }
    std::unique_ptr<IracingPlayer> player(
        new IracingPlayer(std::move(recording), options, std::move(*memory), std::move(data_event)));
    // The first row is up and the simulator shown connected before start()
    // returns, as a running simulator's memory would be when a reader finds it.
    if (player->recording_.row_count() > 0) {
        player->image_.publish(player->recording_.row(0), options.first_tick);
        player->published_ = 1;
        player->image_.set_connected(true);
        if (player->data_event_) set_event(*player->data_event_);
        if (options.on_row) options.on_row(0, options.first_tick);
    }
    // Started last, so the thread finds row 0 already published. Its raw pointer stays good when
    // the unique_ptr is moved to the caller, since the object itself does not move.
    player->thread_ = std::thread([p = player.get()] { p->run(); });
    return player;
}

// The image is built from the members memory_ and recording_, as the parameters are moved from by
// then; both must stay declared before image_.
IracingPlayer::IracingPlayer(IbtPieces recording, PlayerOptions options, platform::SharedMemory memory,
                             std::optional<platform::NamedSemaphore> data_event)
    : recording_(std::move(recording)),
      options_(options),
      memory_(std::move(memory)),
      image_(memory_.writable_bytes(), recording_, options_.rows),
      data_event_(std::move(data_event)) {}

IracingPlayer::~IracingPlayer() {
    // The thread still uses the image and the event, so it is joined before the names and members
    // go.
    stop();
    (void)platform::unlink_shared_memory(platform::kIracingMemoryName);
    if (data_event_) (void)platform::unlink_named_semaphore(platform::kIracingDataEventName);
}

void IracingPlayer::stop() {
    stop_ = true;
    wait();
}

void IracingPlayer::wait() {
    // A joined thread is no longer joinable, so the destructor may call stop() again after a
    // caller did.
    if (thread_.joinable()) thread_.join();
}

void IracingPlayer::run() {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / options_.hz));
    const std::size_t count = recording_.row_count();
    auto next = clock::now();
    std::int32_t tick = options_.first_tick;
    for (std::size_t index = 1; !stop_ && index < count;) {
        // Paced by an absolute schedule, so the rate holds however long a
        // write took; a late start does not burst to catch up. Each row, the
        // last too, stays up for its period.
        next = std::max(next + period, clock::now() - period);
        // At 100 Hz, if the last slot was 20 ms and it is now 55 ms, the next slot is 45 ms, not
        // 30: two rows go out at once, then the pace resumes at 65 ms.
        std::this_thread::sleep_until(next);
        // A stop during the sleep is seen here, so no further row goes out.
        if (stop_) break;
        // Ticks do not restart with a loop: three rows from tick 1 take 1, 2 and 3, then row 0
        // returns as 4.
        image_.publish(recording_.row(index), ++tick);
        ++published_;
        if (data_event_) set_event(*data_event_);
        if (options_.on_row) options_.on_row(index, tick);
        if (++index == count && options_.loop) index = 0;
    }
    if (!stop_ && count > 0) std::this_thread::sleep_until(next + period);
    image_.set_connected(false);
    done_ = true;
}

}  // namespace zv::test
