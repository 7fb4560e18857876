// Plays an .ibt recording into the live shared memory, as the simulator would
// publish it, until the recording ends (or forever with --loop).
//
//   iracing_player RECORDING.ibt [--hz N] [--rows N] [--loop]
//
// The memory's name takes $ZARNEL_SHM_PREFIX like the reader's.

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "support/iracing_player/iracing_player.hpp"

namespace {

// Ctrl+C or a kill ends playing the orderly way, so the memory's name is
// removed and no stale image is left for the next reader.
std::atomic<bool> interrupted{false};
extern "C" void on_signal(int) { interrupted = true; }

int usage() {
    std::fprintf(stderr, "usage: iracing_player RECORDING.ibt [--hz N] [--rows N] [--loop]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    zv::test::PlayerOptions options;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--loop") {
            options.loop = true;
        } else if ((arg == "--hz" || arg == "--rows") && i + 1 < argc) {
            const std::string_view value = argv[++i];
            if (arg == "--hz") {
                options.hz = std::strtod(std::string(value).c_str(), nullptr);
            } else if (std::from_chars(value.data(), value.data() + value.size(), options.rows).ec != std::errc{}) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    auto recording = zv::test::read_ibt_pieces(argv[1]);
    if (!recording) {
        std::fprintf(stderr, "iracing_player: %s\n", recording.error().c_str());
        return 1;
    }
    const std::size_t rows = recording->row_count();
    auto player = zv::test::IracingPlayer::start(std::move(*recording), options);
    if (!player) {
        std::fprintf(stderr, "iracing_player: %s\n", player.error().c_str());
        return 1;
    }
    std::printf("playing %zu records at %g Hz into %s\n", rows, options.hz,
                zv::platform::shared_object_name(zv::platform::kIracingMemoryName).c_str());
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while ((*player)->playing() && !interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*player)->stop();
    std::printf("played %zu rows\n", (*player)->rows_published());
    return 0;
}
