// Runs the stand-in of the game's local web service until its standard input
// ends. Usage:
//   lmu_web_service [--port N] [--address A] [--car I] [--track J] [--play HZ]
// Cars and tracks are indices into the built-in content registry (default 0).
// With --play the process is the whole game: it also plays a scripted session
// into the shared memory (under $ZARNEL_SHM_PREFIX) at HZ updates a second,
// its player driving the selected car on the selected track.
// It prints "listening <address>:<port>" once it serves, then reads control
// lines (see apply_control_line, and "serve off" / "serve on", which close and
// reopen the listener while the process runs on) and answers each with "ok" or
// "error: ...".

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "live/lmu/content_registry.hpp"
#include "support/lmu_player/lmu_player.hpp"
#include "support/lmu_web_service.hpp"

int main(int argc, char** argv) {
    using namespace zv;
    const live::lmu::LmuContentRegistry* registry = live::lmu::content_registry();
    if (registry == nullptr) {
        std::cerr << "the built-in content registry did not load\n";
        return 1;
    }
    test::FakeBackendOptions bind = test::plain_http_options();
    bind.port = 6397;
    test::LmuServiceScript script;
    std::string car = "car 0";
    std::string track = "track 0";
    double play_hz = 0.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--port") {
            bind.port = std::stoi(value);
        } else if (flag == "--address") {
            bind.address = value;
        } else if (flag == "--car") {
            car = "car " + value;
        } else if (flag == "--track") {
            track = "track " + value;
        } else if (flag == "--play") {
            play_hz = std::stod(value);
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    for (const std::string& line : {car, track}) {
        if (const auto error = test::apply_control_line(script, line, *registry)) {
            std::cerr << *error << "\n";
            return 2;
        }
    }
    std::optional<test::LmuPlayer> player;
    std::jthread playing;
    if (play_hz > 0.0) {
        test::LmuScript session = test::default_lmu_script();
        if (script.car) session.cars[session.player].vehicle_name = script.car->filename;
        if (!script.track.native_track_names.empty()) session.track_name = script.track.native_track_names.front();
        auto created = test::LmuPlayer::create(std::move(session));
        if (!created) {
            std::cerr << created.error() << "\n";
            return 1;
        }
        player.emplace(std::move(*created));
        playing = std::jthread([&player, play_hz](std::stop_token stop) { player->run(1e9, play_hz, stop); });
    }
    try {
        std::optional<test::LmuWebService> service(std::in_place, script, bind);
        bind.port = service->port();
        std::cout << "listening " << bind.address << ":" << bind.port << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            // "serve off" closes the listener while the process runs on; "serve on" opens it again.
            if (line == "serve off" || line == "serve on") {
                if (line == "serve off") {
                    script = service ? service->script() : script;
                    service.reset();
                } else if (!service) {
                    service.emplace(script, bind);
                }
                std::cout << "ok" << std::endl;
                continue;
            }
            test::LmuServiceScript next = service ? service->script() : script;
            if (const auto error = test::apply_control_line(next, line, *registry)) {
                std::cout << "error: " << *error << std::endl;
                continue;
            }
            if (service) service->set(next);
            script = std::move(next);
            std::cout << "ok" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
