#include "shell/headless.hpp"

#include "shell/protocol.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads lines from a descriptor, waiting at most a bound for each.
class LineSource {
public:
    explicit LineSource(int fd) : fd_(fd) {}

    std::optional<std::string> next(std::chrono::milliseconds limit = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
};

Json json_of(const std::optional<std::string>& line) {
    if (!line) return "no line";
    return Json::parse(*line);
}

// A headless shell on pipes, run on its own thread.
class HeadlessHarness {
public:
    explicit HeadlessHarness(HeadlessOptions options = {}) {
        EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
        options.input_fd = in_[0];
        options.output_fd = out_[1];
        if (options.windows.empty()) options.windows.push_back({"main", "t", {800, 600}, false, "index.html", {}});
        auto built = HeadlessShell::create(std::move(options));
        EXPECT_TRUE(built) << (built ? "" : built.error().text);
        if (built) shell = std::move(*built);
    }
    ~HeadlessHarness() {
        close_input();
        if (runner_.joinable()) runner_.join();
        for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
    }

    void start(std::function<void(Shell&)> setup = {}) {
        auto done = std::make_shared<std::promise<std::expected<int, std::string>>>();
        result_ = done->get_future();
        runner_ = std::thread([this, done, setup = std::move(setup)] { done->set_value(shell->run(setup)); });
    }
    void send(std::string_view text) { ASSERT_EQ(::write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
    void close_input() {
        if (in_[1] >= 0) ::close(in_[1]);
        in_[1] = -1;
    }
    std::optional<int> exit_code(std::chrono::milliseconds limit = 5000ms) {
        if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        auto r = result_.get();
        return r ? std::optional<int>(*r) : std::nullopt;
    }

    std::unique_ptr<HeadlessShell> shell;

private:
    int in_[2] = {-1, -1};
    int out_[2] = {-1, -1};
    std::thread runner_;
    std::future<std::expected<int, std::string>> result_;

public:
    LineSource& out() {
        if (!out_source_) out_source_.emplace(out_[0]);
        return *out_source_;
    }

private:
    std::optional<LineSource> out_source_;
};

// Answers "echo" in place with its arguments and "later" from another thread;
// every other name is left to the shell.
bool test_handler(Invocation&& inv) {
    if (inv.command == "echo") {
        inv.responder.resolve(inv.args);
        return true;
    }
    if (inv.command == "later") {
        std::thread([r = std::move(inv.responder)]() mutable { r.resolve("done"); }).detach();
        return true;
    }
    if (inv.command == "lost") {
        return true;  // the invocation, and its responder, end here unanswered
    }
    return false;
}

TEST(HeadlessShell, AnswersRequestsRefusesUnknownNamesAndQuitsAtEndOfInput) {
    HeadlessHarness h;
    h.shell->set_invoke_handler(test_handler);
    std::vector<RunEvent::Kind> events;
    h.shell->set_run_event_handler([&events](RunEvent& e) { events.push_back(e.kind); });
    h.start();

    h.send(R"({"id":1,"cmd":"echo","args":{"a":[true]}})" "\n");
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":1,"ok":{"a":[true]}})"));
    h.send("\n   \n");  // blank lines are no requests
    h.send(R"({"id":"u","cmd":"GET_STATUS "})" "\r\n");
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":"u","err":"Command GET_STATUS  not found"})"));
    h.send(R"({"id":2,"cmd":"plugin:dialog|open"})" "\n");
    EXPECT_EQ(json_of(h.out().next())["err"], "Command plugin:dialog|open not found");
    h.send("{\"id\":3,\"cmd\":\"echo\"\n");
    auto malformed = json_of(h.out().next());
    EXPECT_EQ(malformed["id"], nullptr);
    EXPECT_TRUE(malformed["err"].get<std::string>().starts_with("invalid request: "));
    h.send(R"({"id":4,"cmd":"later"})" "\n");
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":4,"ok":"done"})"));
    h.send(R"({"id":5,"cmd":"lost"})" "\n");
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":5,"err":"Command lost ended without an answer"})"));

    // An over-long line is refused once and the next request is still served.
    std::string huge = R"({"id":6,"cmd":"echo","args":{"x":")";
    huge.append(kMaxRequestLine, 'x');
    std::thread writer([&h, &huge] { h.send(huge + "\"}}\n" R"({"id":7,"cmd":"echo"})" "\n"); });
    auto refused = json_of(h.out().next());
    writer.join();
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":7,"ok":{}})"));

    // The last line needs no line break.
    h.send(R"({"id":8,"cmd":"echo"})");
    h.close_input();
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":8,"ok":{}})"));
    EXPECT_EQ(h.exit_code(), 0);
    EXPECT_EQ(events, (std::vector{RunEvent::Kind::exit_requested, RunEvent::Kind::exit}));
}

TEST(HeadlessShell, ExitRequestCanBeHeldBack) {
    HeadlessHarness h;
    int requests = 0;
    h.shell->set_run_event_handler([&requests](RunEvent& e) {
        if (e.kind == RunEvent::Kind::exit_requested && ++requests == 1) e.prevent_exit = true;
    });
    h.start();
    h.close_input();  // first request: held back
    EXPECT_FALSE(h.exit_code(100ms));
    h.shell->request_exit(3);
    EXPECT_EQ(h.exit_code(), 3);
}

// Calls that a handler keeps: answered by the test, or never.
struct HeldCalls {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Responder> responders;

    InvokeHandler handler(std::string command = "hold") {
        return [this, command = std::move(command)](Invocation&& inv) {
            if (inv.command != command) return test_handler(std::move(inv));
            {
                std::lock_guard lock(mutex);
                responders.push_back(std::move(inv.responder));
            }
            arrived.notify_all();
            return true;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return responders.size();
    }
    // Until `n` calls are held; the limit only ends a wait for calls that never come.
    bool await(std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 60s, [&] { return responders.size() >= n; });
    }
};

TEST(HeadlessShell, TheQuitWaitsForCallsStillRunning) {
    HeadlessHarness h;
    HeldCalls held;
    h.shell->set_invoke_handler(held.handler());
    std::optional<bool> at_first, in_the_end;
    h.shell->set_run_event_handler([&](RunEvent& e) {
        if (e.kind != RunEvent::Kind::exit_requested) return;
        at_first = h.shell->wait_for_answers(std::chrono::steady_clock::now() + 50ms);
        std::thread late([&held] {
            std::this_thread::sleep_for(30ms);
            std::lock_guard lock(held.mutex);
            held.responders[0].resolve("finished");
        });
        in_the_end = h.shell->wait_for_answers(std::chrono::steady_clock::now() + 5s);
        late.join();
    });
    h.start();
    h.send(R"({"id":1,"cmd":"hold"})" "\n");
    ASSERT_TRUE(held.await(1));
    h.close_input();
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":1,"ok":"finished"})"));
    EXPECT_EQ(h.exit_code(), 0);
    EXPECT_EQ(at_first, false);
    EXPECT_EQ(in_the_end, true);
}

TEST(HeadlessShell, EveryRequestReadIsAnsweredWhenTheLoopEnds) {
    HeadlessHarness h;
    HeldCalls held;  // outlives the shell's run: its call is still open when the loop ends
    h.shell->set_invoke_handler(held.handler());
    h.shell->set_run_event_handler([&h](RunEvent& e) {
        if (e.kind != RunEvent::Kind::exit_requested) return;
        // Read while the quit runs, so queued behind it.
        h.send(R"({"id":3,"cmd":"echo"})" "\n" "not json\n");
        std::this_thread::sleep_for(100ms);
    });
    h.start();
    h.send(R"({"id":1,"cmd":"hold"})" "\n");
    ASSERT_TRUE(held.await(1));
    h.shell->request_exit(0);
    std::map<std::string, Json> answers;
    for (int i = 0; i < 3; ++i) {
        const Json answer = json_of(h.out().next());
        answers[answer["id"].dump()] = answer["err"];
    }
    EXPECT_EQ(h.exit_code(), 0);
    EXPECT_EQ(answers["1"], kQuittingUnfinished);
    EXPECT_EQ(answers["3"], kQuittingNotRun);
    EXPECT_TRUE(answers["null"].get<std::string>().starts_with("invalid request: ")) << answers["null"];
    {
        std::lock_guard lock(held.mutex);
        held.responders[0].resolve("too late");
    }
    EXPECT_FALSE(h.out().next(100ms));  // answered once only
}

TEST(HeadlessShell, ResponderAnswersExactlyOnce) {
    std::vector<Answer> answers;
    {
        Responder r([&answers](Answer a) { answers.push_back(std::move(a)); }, "dropped");
        EXPECT_TRUE(r.pending());
        EXPECT_TRUE(r.resolve(1));
        EXPECT_FALSE(r.reject(2));
        EXPECT_FALSE(r.pending());
    }
    {
        Responder r([&answers](Answer a) { answers.push_back(std::move(a)); }, "dropped");
        Responder moved = std::move(r);
        EXPECT_FALSE(r.pending());
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].value, 1);
    EXPECT_FALSE(answers[1].ok);
    EXPECT_EQ(answers[1].value, "dropped");
}

TEST(HeadlessShell, FacilitiesWithoutADisplayRecordAndRefuse) {
    HeadlessHarness h;
    h.start();
    std::promise<DialogOutcome> closed;
    h.shell->post([&] {
        h.shell->message_dialog({"Title", "Body\ntext", std::pair<std::string, std::string>{"Install update", "Quit"}},
                                [&closed](DialogOutcome o) { closed.set_value(o); });
    });
    auto outcome = closed.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), DialogOutcome::closed);
    EXPECT_EQ(json_of(h.out().next()),
              Json::parse(R"({"event":"shell:dialog","payload":{"title":"Title","message":"Body\ntext","buttons":["Install update","Quit"]}})"));
    ASSERT_EQ(h.shell->dialogs().size(), 1u);

    EXPECT_FALSE(h.shell->create_tray({"tip", {{"quit", "Quit"}}}));
    EXPECT_FALSE(h.shell->register_shortcut("Ctrl+Shift+O"));
    EXPECT_FALSE(h.shell->unregister_shortcut("Ctrl+Shift+O"));
    EXPECT_EQ(h.shell->tray_requests().size(), 1u);
    EXPECT_EQ(h.shell->shortcut_requests(), std::vector<std::string>{"Ctrl+Shift+O"});
    EXPECT_EQ(h.shell->autostart_enabled(), false);
    EXPECT_TRUE(h.shell->set_autostart_enabled(true));
    EXPECT_EQ(h.shell->autostart_enabled(), true);
    std::promise<std::optional<fs::path>> picked;
    h.shell->pick_folder([&picked](std::optional<fs::path> folder) { picked.set_value(std::move(folder)); });
    auto folder = picked.get_future();
    ASSERT_EQ(folder.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(folder.get(), std::nullopt) << "nobody can choose: the picker is cancelled";
    EXPECT_EQ(h.shell->folder_picker_requests(), 1u);
    std::promise<std::optional<fs::path>> opened;
    h.shell->pick_file({.name = "Whisper model", .extensions = {"bin"}},
                       [&opened](std::optional<fs::path> file) { opened.set_value(std::move(file)); });
    auto file = opened.get_future();
    ASSERT_EQ(file.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(file.get(), std::nullopt) << "nor a file";
    EXPECT_EQ(h.shell->file_picker_requests(), 1u);
    EXPECT_FALSE(h.shell->build_updater());
    EXPECT_FALSE(h.shell->primary_monitor());
    auto monitor = h.shell->window("main")->current_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(*monitor);
    EXPECT_FALSE(h.shell->window("main")->center());
    EXPECT_EQ(h.shell->window("other"), nullptr);
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
}

// A window built while the program runs keeps what was asked of it without
// pixels: its settings, every script, its placement; its page "loads" on the
// loop, and once closed its label is free again.
TEST(HeadlessShell, ABuiltWindowRecordsItsSettingsScriptsAndPlacementUntilClosed) {
    HeadlessHarness h;
    h.start();
    std::promise<std::vector<PageLoad>> loaded;
    std::vector<PageLoad> loads;
    // The window is built a second time at the end with the same callback:
    // only the first build's load answers the promise.
    bool answered = false;
    WindowBuild build{.label = "overlay",
                      .url = "overlay-scene.html",
                      .title = "overlay",
                      .initialization_script = "globalThis.x = 1;",
                      .on_page_load = [&](Window& w, PageLoad load) {
                          loads.push_back(load);
                          if (load == PageLoad::finished && !answered) {
                              answered = true;
                              EXPECT_TRUE(w.evaluate_script("first();"));
                              loaded.set_value(loads);
                          }
                      },
                      .settings = {.visible = false, .transparent = true, .decorations = false, .focused = false,
                                   .focusable = false}};
    auto built = h.shell->build_window(build);
    ASSERT_TRUE(built) << built.error();
    EXPECT_FALSE(h.shell->build_window(build)) << "the label is taken";
    auto load = loaded.get_future();
    ASSERT_EQ(load.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(load.get(), (std::vector<PageLoad>{PageLoad::started, PageLoad::finished}));

    auto& w = **built;
    EXPECT_TRUE(w.set_ignore_cursor_events(true));
    EXPECT_TRUE(w.set_inner_size({640, 360}));
    EXPECT_TRUE(w.set_position(100, -20));
    EXPECT_TRUE(w.evaluate_script("second();"));
    EXPECT_TRUE(w.show());
    auto record = h.shell->window_record("overlay");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->settings, build.settings);
    EXPECT_EQ(record->initialization_script, "globalThis.x = 1;");
    EXPECT_EQ(record->scripts, (std::vector<std::string>{"first();", "second();"}));
    EXPECT_TRUE(record->ignores_cursor_events);
    EXPECT_EQ(record->position, (PhysicalRect{100, -20, 640, 360}));
    EXPECT_TRUE(record->visible);
    EXPECT_FALSE(record->focused);

    EXPECT_TRUE(w.close());
    EXPECT_FALSE(h.shell->window_record("overlay"));
    EXPECT_EQ(h.shell->window("overlay"), nullptr);
    EXPECT_FALSE(w.evaluate_script("third();")) << "a closed window takes no calls";
    EXPECT_TRUE(h.shell->build_window(build)) << "the label is free again";
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
}

TEST(HeadlessShell, StartAtLogOnIsTheGivenDesktopEntry) {
    test::TempDir dir;
    HeadlessOptions options;
    options.autostart = platform::AutostartEntry{.file = dir / "autostart" / "com.zarnel.vodeviv.desktop",
                                                 .name = "Zarnel Vodeviv",
                                                 .command = {"/opt/zarnel/zarnel_divuved", "--minimized"}};
    HeadlessHarness h(options);
    EXPECT_EQ(h.shell->autostart_enabled(), false);
    ASSERT_TRUE(h.shell->set_autostart_enabled(true));
    EXPECT_EQ(h.shell->autostart_enabled(), true);
    std::ifstream in(options.autostart->file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Exec=\"/opt/zarnel/zarnel_divuved\" \"--minimized\"\n"), std::string::npos) << text.str();
    ASSERT_TRUE(h.shell->set_autostart_enabled(false));
    EXPECT_EQ(h.shell->autostart_enabled(), false);
    EXPECT_FALSE(fs::exists(options.autostart->file));
    EXPECT_TRUE(h.shell->set_autostart_enabled(false)) << "switching off twice is no failure";
}

class HeadlessSockets : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zv-headless-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static int connect_to(const fs::path& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // True when the shell closes the connection. Waits on the hang-up itself,
    // without reading what the shell sent: draining a client that is to be
    // cut off for not reading would make it a reading one. The limit only ends
    // a wait for a close that never comes.
    static bool closed_by_shell(int fd, std::chrono::milliseconds limit = 60000ms) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return false;
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
        }
    }

    // `count` requests of `command`, their ids counted from 0.
    static std::string numbered_requests(std::string_view command, std::size_t count) {
        std::string lines;
        for (std::size_t i = 0; i < count; ++i) {
            lines += R"({"id":)" + std::to_string(i) + R"(,"cmd":")" + std::string(command) + "\"}\n";
        }
        return lines;
    }

    // Sends an echo without arguments; true once it is answered.
    static bool echoed(int fd, LineSource& from, std::string_view id, std::chrono::milliseconds limit = 5000ms) {
        const std::string request = R"({"id":")" + std::string(id) + R"(","cmd":"echo"})" "\n";
        if (!send_all(fd, request)) return false;
        const Json answer = json_of(from.next(limit));
        return answer.is_object() && answer["id"] == id && answer["ok"] == Json::object();
    }

    fs::path dir_;
};

TEST_F(HeadlessSockets, LocalSocketSpeaksTheSameProtocolAndHearsEvents) {
    HeadlessOptions options;
    options.ipc_socket = dir_ / "ipc.sock";
    {
        // A socket file left by an earlier run is replaced.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, options.ipc_socket->c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    HeadlessHarness h(options);
    struct stat st {};
    ASSERT_EQ(::stat(options.ipc_socket->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    h.shell->set_invoke_handler(test_handler);
    h.start();
    const int client = connect_to(*options.ipc_socket);
    ASSERT_GE(client, 0);
    LineSource from_socket(client);
    const std::string request = R"({"id":"s1","cmd":"echo","args":{"n":1}})" "\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), ssize_t(request.size()));
    EXPECT_EQ(json_of(from_socket.next()), Json::parse(R"({"id":"s1","ok":{"n":1}})"));

    h.shell->emit("sync:complete", Json::parse(R"({"n":2})"));
    const auto expected = Json::parse(R"({"event":"sync:complete","payload":{"n":2}})");
    EXPECT_EQ(json_of(from_socket.next()), expected);
    EXPECT_EQ(json_of(h.out().next()), expected);

    // The client leaving does not end the program; the end of input does.
    ::close(client);
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
    // The socket goes with the run, not with the shell: the program keeps its
    // shell for tasks that still emit after the run has ended.
    EXPECT_FALSE(fs::exists(*options.ipc_socket));
    h.shell->emit("sync:complete", Json::parse(R"({"n":3})"));
    h.shell.reset();
    EXPECT_FALSE(fs::exists(*options.ipc_socket));
}

TEST_F(HeadlessSockets, AClientThatDoesNotReadHoldsUpNobodyAndIsDisconnected) {
    HeadlessOptions options;
    options.ipc_socket = dir_ / "ipc.sock";
    HeadlessHarness h(options);
    HeldCalls held;
    h.shell->set_invoke_handler(held.handler("big"));
    h.start();
    const int stuck = connect_to(*options.ipc_socket);
    const int normal = connect_to(*options.ipc_socket);
    ASSERT_GE(stuck, 0);
    ASSERT_GE(normal, 0);
    LineSource from_normal(normal);
    ASSERT_TRUE(echoed(normal, from_normal, "first"));

    // Answers of a megabyte each, more than the client's queue takes, and never
    // read. They come once every request is in: an answer queued while the
    // client is still read pauses its reading, and then it sends no more.
    constexpr std::size_t kBig = 24;
    for (std::size_t i = 0; i < kBig; ++i) ASSERT_TRUE(send_all(stuck, R"({"id":1,"cmd":"big"})" "\n"));
    ASSERT_TRUE(held.await(kBig));
    {
        std::lock_guard lock(held.mutex);
        for (Responder& responder : held.responders) responder.resolve(std::string(std::size_t{1} << 20, 'x'));
    }

    // The other client is answered well before a blocked send (of five seconds) would end.
    EXPECT_TRUE(echoed(normal, from_normal, "second", 3000ms));
    EXPECT_TRUE(closed_by_shell(stuck)) << "a client whose answers pile up is disconnected";
    EXPECT_TRUE(echoed(normal, from_normal, "third"));
    ::close(stuck);
    ::close(normal);
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
}

// A client that sends without waiting for its answers is read only as far as
// its bound of requests in flight, while the input and other clients are
// answered; each answer it is given lets one more of its requests in.
TEST_F(HeadlessSockets, AClientIsReadNoFurtherThanItsRequestsInFlight) {
    HeadlessOptions options;
    options.ipc_socket = dir_ / "ipc.sock";
    HeadlessHarness h(options);
    HeldCalls held;
    h.shell->set_invoke_handler(held.handler());
    h.start();
    const int flooding = connect_to(*options.ipc_socket);
    const int other = connect_to(*options.ipc_socket);
    ASSERT_GE(flooding, 0);
    ASSERT_GE(other, 0);
    const std::size_t sent = 4 * kMaxRequestsInFlight;
    ASSERT_TRUE(send_all(flooding, numbered_requests("hold", sent)));
    ASSERT_TRUE(held.await(kMaxRequestsInFlight));

    // The flood came in before these requests, and none of it was answered.
    LineSource from_other(other);
    EXPECT_TRUE(echoed(other, from_other, "other"));
    h.send(R"({"id":"input","cmd":"echo"})" "\n");
    EXPECT_EQ(json_of(h.out().next()), Json::parse(R"({"id":"input","ok":{}})"));
    EXPECT_EQ(held.count(), kMaxRequestsInFlight);

    std::size_t resolved = 0;
    const auto resolve_held = [&] {
        std::lock_guard lock(held.mutex);
        for (; resolved < held.responders.size(); ++resolved) held.responders[resolved].resolve(Json(resolved));
    };
    // The answers let the client be read again, never past its bound of
    // requests in flight. How many come in before it pauses again depends on
    // how many answers were out when the loop took it up (it resumes once half
    // the bound is answered), so only the bound is exact.
    resolve_held();
    ASSERT_TRUE(held.await(kMaxRequestsInFlight + 1));
    EXPECT_TRUE(echoed(other, from_other, "again"));
    EXPECT_LE(held.count() - resolved, kMaxRequestsInFlight);

    // Answered as they come, the whole flood goes through, each request once.
    LineSource from_flooding(flooding);
    std::set<std::string> ids;
    for (std::size_t answered = 0; answered < sent; ++answered) {
        if (answered == resolved) ASSERT_TRUE(held.await(resolved + 1)) << answered;
        resolve_held();
        const Json answer = json_of(from_flooding.next());
        ASSERT_TRUE(answer.is_object() && answer.contains("ok")) << answer;
        ids.insert(answer["id"].dump());
    }
    EXPECT_EQ(ids.size(), sent);
    EXPECT_EQ(held.count(), sent);
    ::close(flooding);
    ::close(other);
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
}

// Answers that pile up unread stop the reading of their client until they
// have gone out: it is not disconnected, and once it reads, every one of its
// requests is answered.
TEST_F(HeadlessSockets, AClientWhoseAnswersPileUpIsReadOnAsTheyGo) {
    constexpr std::size_t kPage = std::size_t{64} << 10;
    HeadlessOptions options;
    options.ipc_socket = dir_ / "ipc.sock";
    HeadlessHarness h(options);
    std::atomic<std::size_t> pages{0};
    h.shell->set_invoke_handler([&pages](Invocation&& inv) {
        if (inv.command != "page") return test_handler(std::move(inv));
        ++pages;
        inv.responder.resolve(std::string(kPage, 'x'));
        return true;
    });
    h.start();
    const int reader = connect_to(*options.ipc_socket);
    const int other = connect_to(*options.ipc_socket);
    ASSERT_GE(reader, 0);
    ASSERT_GE(other, 0);
    // More than the queue of a client that is disconnected (16 MiB) if all were read at once.
    const std::size_t sent = 300;
    ASSERT_TRUE(send_all(reader, numbered_requests("page", sent)));

    LineSource from_other(other);
    EXPECT_TRUE(echoed(other, from_other, "other"));
    // Those in flight, those whose answers fill the queue, and the few the socket's own buffer holds.
    EXPECT_LE(pages.load(), kMaxRequestsInFlight + 2 * kReadPauseQueuedBytes / kPage);

    LineSource from_reader(reader);
    for (std::size_t i = 0; i < sent; ++i) {
        const Json answer = json_of(from_reader.next());
        ASSERT_TRUE(answer.is_object()) << i;
        EXPECT_EQ(answer["id"], i);
        EXPECT_EQ(answer["ok"].get<std::string>().size(), kPage);
    }
    EXPECT_EQ(pages.load(), sent);
    ::close(reader);
    ::close(other);
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
}

TEST_F(HeadlessSockets, ClientsPastTheBoundOrNearTheDescriptorLimitAreRefused) {
    HeadlessOptions options;
    options.ipc_socket = dir_ / "ipc.sock";
    HeadlessHarness h(options);
    h.shell->set_invoke_handler(test_handler);
    h.start();

    std::vector<int> served;
    std::vector<LineSource> sources;
    served.reserve(kMaxIpcClients);
    sources.reserve(kMaxIpcClients);
    for (std::size_t i = 0; i < kMaxIpcClients; ++i) {
        served.push_back(connect_to(*options.ipc_socket));
        sources.emplace_back(served.back());
        ASSERT_TRUE(echoed(served.back(), sources.back(), "c" + std::to_string(i))) << i;
    }
    const int one_too_many = connect_to(*options.ipc_socket);
    EXPECT_TRUE(closed_by_shell(one_too_many));
    ::close(one_too_many);
    // One leaving makes room for another.
    ::close(served.back());
    served.pop_back();
    sources.pop_back();
    bool room = false;
    for (int attempt = 0; attempt < 100 && !room; ++attempt) {  // once the shell has seen it go
        const int next = connect_to(*options.ipc_socket);
        LineSource from_next(next);
        room = echoed(next, from_next, "room");
        ::close(next);
        if (!room) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(room);
    for (std::size_t i = 1; i < served.size(); ++i) ::close(served[i]);
    LineSource& first = sources.front();
    // Answered only after the shell has seen the others go: a shell still
    // polling them all would pass the lowered limit below.
    ASSERT_TRUE(echoed(served.front(), first, "settled"));

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const int at_the_limit = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while there is room
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 6;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // A few descriptors left: they stay with the program, not with a client.
    const int near_limit = connect_to(*options.ipc_socket);
    ASSERT_GE(near_limit, 0);
    const bool near_limit_refused = closed_by_shell(near_limit);
    ::close(near_limit);

    // None left: a waiting connection is still taken and closed, and the loop goes on.
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, options.ipc_socket->c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(at_the_limit, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const bool at_the_limit_refused = connected && closed_by_shell(at_the_limit);
    for (int fd : filler) ::close(fd);
    ::close(at_the_limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    EXPECT_TRUE(near_limit_refused);
    EXPECT_TRUE(at_the_limit_refused);
    EXPECT_TRUE(echoed(served.front(), first, "still"));
    const int after = connect_to(*options.ipc_socket);
    LineSource from_after(after);
    EXPECT_TRUE(echoed(after, from_after, "after"));
    ::close(after);
    ::close(served.front());
    h.close_input();
    EXPECT_EQ(h.exit_code(), 0);
}

TEST_F(HeadlessSockets, ASecondInstanceHandsItsLaunchOverAndIsRefused) {
    HeadlessOptions first;
    first.args = {"zarnel_divuved", "--headless"};
    first.instance_lock = dir_ / "i.lock";
    first.instance_socket = dir_ / "i.sock";
    HeadlessHarness running(first);
    std::promise<SecondLaunch> handed;
    running.shell->set_second_launch_handler([&handed](SecondLaunch l) { handed.set_value(std::move(l)); });
    running.start();

    HeadlessOptions second = first;
    second.args = {"zarnel_divuved", "--headless", "--minimized"};
    auto refused = HeadlessShell::create(second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HeadlessBuildError::Kind::already_running);

    auto launch = handed.get_future();
    ASSERT_EQ(launch.wait_for(5s), std::future_status::ready);
    const auto got = launch.get();
    EXPECT_EQ(got.args, second.args);
    EXPECT_EQ(got.cwd, fs::current_path().string());

    running.close_input();
    EXPECT_EQ(running.exit_code(), 0);
    running.shell.reset();
    // Once the first instance is gone the lock is free again.
    EXPECT_TRUE(HeadlessShell::create(second));
}

}  // namespace
}  // namespace zv::shell
