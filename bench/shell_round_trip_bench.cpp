// One command's round trip from the front end to the native side and back:
// from a page of the windowed shell (on an X display of its own) through the
// script message handler, against the same command over the headless
// shell's line protocol on a pipe. Both shells answer "echo" at once in the
// invoke handler, so what is timed is the road, not a command.

#include <benchmark/benchmark.h>

#include "shell/gtk.hpp"
#include "shell/headless.hpp"
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace zv::shell;

bool echo(Invocation&& inv) {
    if (inv.command != "echo") return false;
    inv.responder.resolve(inv.args);
    return true;
}

void BM_HeadlessRoundTrip(benchmark::State& state) {
    int requests[2];
    int answers[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    HeadlessOptions options;
    options.args = {"bench"};
    options.bundle_identifier = "shell-bench";
    options.input_fd = requests[0];
    options.output_fd = answers[1];
    auto built = HeadlessShell::create(std::move(options));
    if (!built) {
        state.SkipWithError(built.error().text.c_str());
        return;
    }
    auto& shell = **built;
    shell.set_invoke_handler(echo);
    std::thread loop([&shell] { (void)shell.run({}); });

    const std::string line = R"({"id":1,"cmd":"echo","args":{"n":7}})" "\n";
    char buffer[4096];
    for (auto _ : state) {
        if (::write(requests[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        std::string answer;
        while (answer.find('\n') == std::string::npos) {
            const ssize_t n = ::read(answers[0], buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        benchmark::DoNotOptimize(answer);
    }
    ::close(requests[1]);  // end of input quits
    loop.join();
    ::close(answers[0]);
    ::close(answers[1]);
    ::close(requests[0]);
}
BENCHMARK(BM_HeadlessRoundTrip)->Unit(benchmark::kMicrosecond);

constexpr int kPageCalls = 5000;
constexpr std::string_view kPage = R"(<!doctype html><title>bench</title><script src="bench.js"></script>)";
constexpr std::string_view kScript = R"JS(
'use strict';
(async () => {
  for (let i = 0; i < 200; i++) await window.__zv.invoke('echo', { n: 7 });
  const start = performance.now();
  for (let i = 0; i < 5000; i++) await window.__zv.invoke('echo', { n: 7 });
  const ms = performance.now() - start;
  await window.__zv.invoke('report', { ms });
})();
)JS";
constexpr gtk::Asset kAssets[] = {{"index.html", kPage}, {"bench.js", kScript}};

// Timed by the page itself (its own clock around 5,000 calls, after 200 to
// warm up); the benchmark reports the mean of one call.
// The toolkit opens its display once in a process, so the server stays for
// every repetition and ends with the process's connection to it.
void BM_PageRoundTrip(benchmark::State& state) {
    static const zv::test::Xvfb& x = *new zv::test::Xvfb(true);
    if (x.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    for (auto _ : state) {
        GtkOptions options;
        options.args = {"bench"};
        options.bundle_identifier = "shell-bench";
        options.windows = {WindowConfig{"main", "bench", {320, 240}, true, "index.html", {}}};
        options.assets = kAssets;
        auto built = GtkShell::create(std::move(options));
        if (!built) {
            state.SkipWithError(built.error().text.c_str());
            return;
        }
        auto& shell = **built;
        double ms = -1;
        shell.set_invoke_handler([&](Invocation&& inv) {
            if (inv.command == "report") {
                ms = inv.args.value("ms", -1.0);
                inv.responder.resolve(nullptr);
                shell.request_exit(0);
                return true;
            }
            return echo(std::move(inv));
        });
        (void)shell.run({});
        state.SetIterationTime(ms / 1000.0 / kPageCalls);
    }
}
BENCHMARK(BM_PageRoundTrip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
