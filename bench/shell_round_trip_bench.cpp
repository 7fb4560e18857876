// One command's round trip from the front end to the native side and back:
// from a page of the windowed shell (on an X display of its own) through the
// script message handler, against the same command over the headless
// shell's line protocol on a pipe. Both shells answer "echo" at once in the
// invoke handler, so what is timed is the road, not a command. The floor is
// WebKit's own road alone: a page's message to a handler that replies at once
// with nothing read, parsed or dispatched.

#include <benchmark/benchmark.h>

#include "shell/gtk.hpp"
#include "shell/headless.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

// The toolkit opens its display once in a process, so the server stays for
// every repetition and ends with the process's connection to it.
bool on_bench_display(benchmark::State& state) {
    static const zv::test::Xvfb& x = *new zv::test::Xvfb(true);
    if (x.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return false;
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    return true;
}

// Timed by the page itself (its own clock around 5,000 calls, after 200 to
// warm up); the benchmark reports the mean of one call.
void BM_PageRoundTrip(benchmark::State& state) {
    if (!on_bench_display(state)) return;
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

constexpr const char* kFloorPage = R"(<!doctype html><script>
(async () => {
  const post = (m) => window.webkit.messageHandlers.floor.postMessage(m);
  for (let i = 0; i < 200; i++) await post('');
  const start = performance.now();
  for (let i = 0; i < 5000; i++) await post('');
  post(String(performance.now() - start));
})();
</script>)";

struct FloorRun {
    double ms = -1;
    int messages = 0;
    GMainLoop* loop = nullptr;
};

// The shell's own toolkit set-up (its display, its GL choices) with one bare
// web view beside it whose handler replies at once.
void BM_PageMessageFloor(benchmark::State& state) {
    if (!on_bench_display(state)) return;
    GtkOptions options;
    options.args = {"bench"};
    options.bundle_identifier = "shell-bench";
    auto built = GtkShell::create(std::move(options));
    if (!built) {
        state.SkipWithError(built.error().text.c_str());
        return;
    }
    for (auto _ : state) {
        FloorRun run;
        run.loop = g_main_loop_new(nullptr, FALSE);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::floor",
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer data) -> gboolean {
                             auto& r = *static_cast<FloorRun*>(data);
                             if (++r.messages > 5200) {
                                 r.ms = jsc_value_to_double(value);
                                 g_main_loop_quit(r.loop);
                             }
                             webkit_script_message_reply_return_value(reply, value);
                             return TRUE;
                         }),
                         &run);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_html(view, kFloorPage, "zv://floor/");
        gtk_widget_show_all(window);
        g_main_loop_run(run.loop);
        gtk_widget_destroy(window);
        g_main_loop_unref(run.loop);
        state.SetIterationTime(run.ms / 1000.0 / kPageCalls);
    }
}
BENCHMARK(BM_PageMessageFloor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
