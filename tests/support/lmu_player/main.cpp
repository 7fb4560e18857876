// lmu_player: plays a scripted session into the game's named shared objects so
// that the live reader can be watched by hand. The objects carry the prefix of
// ZARNEL_SHM_PREFIX and are removed when the player ends.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stop_token>
#include <string_view>
#include <system_error>

#include "support/lmu_player/lmu_player.hpp"

namespace {

// Global because a signal handler cannot be passed any state; run() watches a token taken from it.
std::stop_source g_stop;

void on_signal(int) { g_stop.request_stop(); }

// The whole text must be a number above zero: "60s" fails on its last letter and "0" on the final
// test. `out` may already be overwritten when this returns false.
bool parse_double(std::string_view text, double& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out > 0.0;
}

int usage() {
    std::fputs("usage: lmu_player [--seconds S] [--rate HZ]\n"
               "  Plays a scripted session of three cars (default 60 s at 50 Hz) into the named\n"
               "  shared objects, prefixed by $ZARNEL_SHM_PREFIX; Ctrl+C stops it.\n",
               stderr);
    // Tells wrong arguments apart from exit code 1, which means that the shared objects could not
    // be created.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60.0;
    double rate = 50.0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A flag without a value, or with a bad one, falls through to the usage text.
        if (i + 1 < argc && arg == "--seconds" && parse_double(argv[i + 1], seconds)) {
            ++i;
        } else if (i + 1 < argc && arg == "--rate" && parse_double(argv[i + 1], rate)) {
            ++i;
        } else {
            return usage();
        }
    }
    auto player = zv::test::LmuPlayer::create();
    if (!player) {
        std::fprintf(stderr, "lmu_player: %s\n", player.error().c_str());
        return 1;
    }
    // Without handlers these signals would end the process at once and skip the player's
    // destructor, leaving the named objects behind.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("lmu_player: process %llu publishing at %.1f Hz for %.1f s\n",
                static_cast<unsigned long long>(player->producer()), rate, seconds);
    // Output to a pipe or file is buffered, so the line could otherwise stay unseen until the run
    // is over.
    std::fflush(stdout);
    const std::uint64_t published = player->run(seconds, rate, g_stop.get_token());
    std::printf("lmu_player: %llu updates published\n", static_cast<unsigned long long>(published));
    return 0;
}
