// From a live frame to the overlay page: the release program in its windowed
// shell on a desktop of the bench's own (Xvfb, a window manager and a
// compositing manager), the iRacing test simulator playing a recorded stint at
// 60 Hz, the stand-in game window in front and the overlays switched on with a
// track map in the practice scene. For every visual frame the scene page
// receives, the time from the simulator's write of the live frame it was built
// from to the page's receipt of it.
//
// Both ends are seen from outside the program. The simulator side is the
// player's: it reports each row once it is up, and the bench stamps it on the
// wall clock. The page side is the scene page's title, which names the live
// frame its latest visual frame came from (its session clock when the frame
// carries one, else the player's lap fraction of its track map, which the
// recording moves on every row) and the page's own wall clock at the receipt;
// the bench watches the title's changes on the X server and stamps them too,
// an upper bound that adds the title's way out of the web view. A lap
// fraction comes back every lap, so a receipt belongs to the latest row
// written with it before the receipt (a lap lasts 30 s, the road a few
// milliseconds).
//
// Then, in the same run, the kernel step on a replayed 60-car field, one frame
// at a time, as the anchor.
//
// Run it from the release build: build/release/bench/overlay_receipt_bench.
// ZV_RECEIPT_SECONDS (60) sets the measured stretch; the program's log goes to
// overlay_receipt_bench.log in the working folder.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "headless_program.hpp"
#include "kernel_step_frames.hpp"
#include "readout/scene/scene_repository.hpp"
#include "readout/scene/scene_validation.hpp"
#include "support/iracing_player/iracing_player.hpp"
#include "support/iracing_player/lap_recording.hpp"
#include "support/session_bus.hpp"
#include "support/shm_prefix.hpp"
#include "support/test_desktop.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kHz = 60.0;
constexpr double kLapSeconds = 30.0;

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Figures {
    double min = 0;
    double mean = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Figures figures_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
    return {values.front(), std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size()),
            at(0.5), at(0.99), values.back()};
}

void report(benchmark::State& state, const std::string& name, const Figures& f, double scale) {
    state.counters[name + "_min"] = f.min * scale;
    state.counters[name + "_mean"] = f.mean * scale;
    state.counters[name + "_p50"] = f.p50 * scale;
    state.counters[name + "_p99"] = f.p99 * scale;
    state.counters[name + "_max"] = f.max * scale;
}

// The changes of one window's title as the X server reports them, each
// stamped on the wall clock as the bench reads it.
class TitleWatch {
public:
    TitleWatch(const std::string& display, xcb_window_t window) : window_(window) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) != 0) return;
        name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
        const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(connection_, window_, XCB_CW_EVENT_MASK, mask);
        xcb_flush(connection_);
        ok_ = true;
    }
    ~TitleWatch() { xcb_disconnect(connection_); }
    TitleWatch(const TitleWatch&) = delete;
    TitleWatch& operator=(const TitleWatch&) = delete;

    bool ok() const { return ok_; }

    struct Seen {
        std::int64_t at_ns = 0;
        std::string title;
    };

    // Every change until `until` (steady clock); a title is read once its change was seen.
    std::vector<Seen> watch(std::chrono::steady_clock::time_point until) {
        std::vector<Seen> seen;
        const int fd = xcb_get_file_descriptor(connection_);
        while (std::chrono::steady_clock::now() < until && xcb_connection_has_error(connection_) == 0) {
            xcb_generic_event_t* event = xcb_poll_for_event(connection_);
            if (event == nullptr) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 50);
                continue;
            }
            const auto at = wall_ns();
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == name_) {
                seen.push_back({at, title()});
            }
            std::free(event);
        }
        return seen;
    }

private:
    xcb_atom_t atom(std::string_view name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }
    std::string title() {
        auto* reply = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window_, name_, utf8_, 0, 1024), nullptr);
        std::string text;
        if (reply != nullptr) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        std::free(reply);
        return text;
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_;
    xcb_atom_t name_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    bool ok_ = false;
};

// One visual frame as the page's title names it.
struct Receipt {
    std::uint64_t visual = 0;
    std::optional<double> session;
    std::optional<double> fraction;
    double page_ms = 0;  // the page's wall clock at the receipt
    std::int64_t seen_ns = 0;
};

std::optional<double> number(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The first sighting of each visual frame that names a receipt.
std::vector<Receipt> receipts_of(const std::vector<TitleWatch::Seen>& seen) {
    static const std::regex form(R"(visual=([0-9]+) .*\| session=(\S+) fraction=(\S+) at=(\S+)$)");
    std::vector<Receipt> out;
    for (const auto& s : seen) {
        std::smatch m;
        if (!std::regex_search(s.title, m, form)) continue;
        Receipt r;
        r.visual = std::stoull(m[1]);
        if (!out.empty() && out.back().visual >= r.visual) continue;
        r.session = number(m[2]);
        r.fraction = number(m[3]);
        const auto at = number(m[4]);
        if (!at) continue;
        r.page_ms = *at;
        r.seen_ns = s.at_ns;
        out.push_back(r);
    }
    return out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

void BM_LiveFrameToPageReceipt(benchmark::State& state) {
    const double seconds = zv::bench::watched_seconds("ZV_RECEIPT_SECONDS", 60.0);
    for (auto _ : state) {
        zv::test::TestDesktop desktop(true);
        if (!desktop.ready()) return state.SkipWithError("the desktop (Xvfb, openbox, xcompmgr) did not start");
        zv::test::SessionBus bus;
        if (bus.address().empty()) return state.SkipWithError("dbus-daemon did not start");
        const auto& x = desktop.x();
        zv::test::ShmPrefix prefix;
        const fs::path root = fs::temp_directory_path() / ("zv-receipt-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        // Gone with the iteration, after the program (declared later, ended first).
        struct Removed {
            fs::path path;
            ~Removed() {
                std::error_code ignored;
                fs::remove_all(path, ignored);
            }
        } removed{root};
        const fs::path data = root / "data" / "com.zarnel.vodeviv";
        fs::create_directories(data);
        fs::create_directories(root / "run");

        // The overlays on, and the practice scene with its track map, whose
        // player fraction names the live frame of every visual frame.
        {
            auto scenes = zv::readout::SceneRepository::load(data, [] { return true; },
                                                              std::make_shared<zv::core::SystemClock>());
            zv::readout::Widget map = zv::readout::added_widget(zv::readout::WidgetKind::TrackMap,
                                                                  zv::core::SimulatorKind::iracing);
            map.enabled = true;
            const std::vector<zv::readout::SceneAction> actions{
                zv::readout::scene_action::SetEnabled{true},
                zv::readout::scene_action::SetWidget{"iracing-practice", map},
            };
            if (!scenes || !scenes->commit_scene_actions(0, actions)) {
                return state.SkipWithError("the scene document could not be written");
            }
        }

        zv::test::DesktopProgram game(desktop.display(), {ZV_STAND_IN_GAME, "--geometry", "1100x640+60+60"});
        const auto line = game.line();
        if (!line) return state.SkipWithError("the stand-in game did not start");
        const std::string game_id = line->substr(line->find(' ') + 1);
        for (int i = 0; i < 100 && first_line(x.run("xdotool getactivewindow")) != game_id; ++i) {
            x.run("xdotool windowactivate " + game_id);
            std::this_thread::sleep_for(100ms);
        }

        // Long enough for the start and the stretch: laps of 30 s at 60 Hz.
        zv::test::DrivePlan plan{.laps = static_cast<std::size_t>((seconds + 240.0) / kLapSeconds) + 1,
                                 .lap_seconds = kLapSeconds,
                                 .hz = kHz};
        std::vector<zv::test::LapRecord> records = zv::test::driven_laps(plan);
        auto pieces = zv::test::live_recording_of(records, kHz, false);
        if (!pieces) return state.SkipWithError(pieces.error().c_str());
        std::vector<std::int64_t> written(records.size(), 0);
        auto player = zv::test::IracingPlayer::start(
            std::move(*pieces), zv::test::PlayerOptions{.hz = kHz, .on_row = [&written](std::size_t row, std::int32_t) {
                                                            written[row] = wall_ns();
                                                        }});
        if (!player) return state.SkipWithError(player.error().c_str());

        const fs::path log = fs::current_path() / "overlay_receipt_bench.log";
        zv::bench::Headless program(root,
                                    {{"DISPLAY", desktop.display()},
                                     {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                     {"XDG_CONFIG_HOME", (root / "config").string()}},
                                    zv::bench::Launch{.args = {"--minimized"}, .err = log});
        std::string overlay;
        const auto up_until = std::chrono::steady_clock::now() + 180s;
        while (overlay.empty() && std::chrono::steady_clock::now() < up_until) {
            overlay = first_line(x.run("xdotool search --onlyvisible --name '^Overlay scene \\| static=[0-9]+ visual=[1-9]'"));
            if (overlay.empty()) std::this_thread::sleep_for(200ms);
        }
        if (overlay.empty()) return state.SkipWithError("the overlay was not shown over the game (see the log)");
        // The first frames settle (session info read, the scene chosen, the window placed).
        std::this_thread::sleep_for(5s);

        TitleWatch watch(desktop.display(), static_cast<xcb_window_t>(std::stoul(overlay)));
        if (!watch.ok()) return state.SkipWithError("the X server could not be watched");
        const std::size_t rows_before = (*player)->rows_published();
        const auto seen = watch.watch(std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(seconds)));
        const std::size_t rows_during = (*player)->rows_published() - rows_before;
        const bool still_in_front = first_line(x.run("xdotool getactivewindow")) == game_id;
        (*player)->stop();
        ::kill(program.pid(), SIGTERM);

        // Rows by what identifies them on the page.
        std::unordered_map<double, std::size_t> by_session;
        std::unordered_map<float, std::vector<std::size_t>> by_fraction;
        for (std::size_t i = 0; i < records.size(); ++i) {
            by_session.emplace(records[i].session_time, i);
            by_fraction[static_cast<float>(records[i].lap_dist_pct)].push_back(i);
        }
        const auto row_of = [&](const Receipt& r) -> std::optional<std::size_t> {
            const auto page_ns = static_cast<std::int64_t>(r.page_ms * 1e6);
            if (r.session) {
                const auto it = by_session.find(*r.session);
                if (it != by_session.end() && written[it->second] != 0) return it->second;
            }
            if (!r.fraction) return std::nullopt;
            const auto it = by_fraction.find(static_cast<float>(*r.fraction));
            if (it == by_fraction.end()) return std::nullopt;
            std::optional<std::size_t> latest;
            for (const std::size_t i : it->second) {
                if (written[i] != 0 && written[i] <= page_ns + 1'000'000 && (!latest || written[i] > written[*latest])) {
                    latest = i;
                }
            }
            return latest;
        };

        std::vector<double> to_page_ms;
        std::vector<double> to_title_ms;
        std::vector<double> between_ms;
        std::vector<double> rows_behind;
        std::size_t unnamed = 0;
        std::size_t repeated = 0;
        std::size_t by_clock = 0;
        // The page's clock must fall between the write and the bench's sighting of the title.
        std::size_t out_of_order = 0;
        std::optional<std::size_t> last_row;
        std::vector<std::pair<std::size_t, double>> shown;  // row and page receipt, in receipt order
        double last_page_ms = 0;
        const auto receipts = receipts_of(seen);
        for (const Receipt& r : receipts) {
            if (last_page_ms > 0) between_ms.push_back(r.page_ms - last_page_ms);
            last_page_ms = r.page_ms;
            const auto row = row_of(r);
            if (!row) {
                ++unnamed;
                continue;
            }
            if (r.session && by_session.contains(*r.session) && by_session.at(*r.session) == *row) ++by_clock;
            if (last_row == row) {
                ++repeated;
                continue;
            }
            last_row = row;
            shown.emplace_back(*row, r.page_ms);
            const auto page_ns = static_cast<std::int64_t>(r.page_ms * 1e6);
            if (page_ns < written[*row] || page_ns > r.seen_ns) ++out_of_order;
            to_page_ms.push_back(r.page_ms - static_cast<double>(written[*row]) / 1e6);
            to_title_ms.push_back(static_cast<double>(r.seen_ns - written[*row]) / 1e6);
            // How many newer rows were up when the page received this one.
            std::size_t newer = 0;
            for (std::size_t i = *row + 1; i < written.size() && written[i] != 0 && written[i] <= page_ns; ++i) ++newer;
            rows_behind.push_back(static_cast<double>(newer));
        }
        // Every row written between the first and the last receipt, to the
        // first receipt of a frame built from it or from a newer row: how
        // long the page shows older data than the simulator's.
        std::vector<double> every_row_ms;
        for (std::size_t k = 1; k < shown.size(); ++k) {
            for (std::size_t row = shown[k - 1].first + 1; row <= shown[k].first; ++row) {
                if (written[row] != 0) every_row_ms.push_back(shown[k].second - static_cast<double>(written[row]) / 1e6);
            }
        }
        if (!seen.empty()) std::fprintf(stderr, "a title: %s\n", seen.back().title.c_str());
        std::fprintf(stderr,
                     "title changes %zu, visual frames %zu, named %zu (by session clock %zu), the same live frame again "
                     "%zu, unnamed %zu; rows written %zu in %.0f s; the game still in front: %s\n",
                     seen.size(), receipts.size(), to_page_ms.size(), by_clock, repeated, unnamed, rows_during, seconds,
                     still_in_front ? "yes" : "no");
        if (to_page_ms.empty()) return state.SkipWithError("no visual frame named its live frame (see the log)");
        report(state, "to_page_ms", figures_of(to_page_ms), 1.0);
        report(state, "to_title_ms", figures_of(to_title_ms), 1.0);
        report(state, "between_frames_ms", figures_of(between_ms), 1.0);
        report(state, "every_row_ms", figures_of(every_row_ms), 1.0);
        state.counters["rows_behind_mean"] = figures_of(rows_behind).mean;
        state.counters["frames"] = static_cast<double>(to_page_ms.size());
        state.counters["frames_per_s"] = static_cast<double>(receipts.size()) / seconds;
        state.counters["unnamed"] = static_cast<double>(unnamed);
        state.counters["out_of_order"] = static_cast<double>(out_of_order);
    }
}
BENCHMARK(BM_LiveFrameToPageReceipt)->Iterations(1)->Unit(benchmark::kSecond);

// The anchor of the same run: the kernel step per frame, in microseconds.
void BM_KernelStepBeside(benchmark::State& state) {
    const auto messages = zv::bench::kernel_step_frames();
    for (auto _ : state) {
        auto kernel = zv::kernel::KernelState::build();
        report(state, "kernel_step_us", figures_of(zv::bench::kernel_step_times(*kernel, messages)), 1e-3);
    }
}
BENCHMARK(BM_KernelStepBeside)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
