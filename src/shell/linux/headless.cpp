#include "shell/headless.hpp"

#include "core/log_fmt.hpp"
#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/single_instance.hpp"
#include "shell/calls.hpp"
#include "shell/linux/instance.hpp"
#include "shell/protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>

namespace zv::shell {

using os::UniqueFd;

namespace {

using core::log::logger;

// One place answers and events go to: the output stream, written at once, or
// one socket client. A client's lines queue here for the I/O loop to send as
// the socket takes them, so that a client that does not read holds up no
// thread that others need; one whose queue is full is disconnected.
class Output {
public:
    // Unsent bytes a client may have; a single longer line still goes on its own.
    static constexpr std::size_t kMaxQueued = std::size_t{16} << 20;

    // The output stream.
    explicit Output(int fd) : fd_(fd) {}
    // A socket client; `wake_fd` wakes the I/O loop, which outlives every open client.
    Output(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

    void write(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (!open_ || fd_ < 0) return;
        if (wake_fd_ < 0) {
            if (!platform::local_socket::write_all(fd_, line, false)) open_ = false;
            return;
        }
        const std::size_t unsent = queue_.size() - sent_;
        if (unsent > 0 && unsent + line.size() > kMaxQueued) {
            overflowed_ = true;
            open_ = false;
            queue_.clear();
            sent_ = 0;
        } else {
            queue_.append(line);
        }
        if (unsent == 0 || overflowed_) wake();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

    // For the I/O loop.
    bool has_unsent() {
        std::lock_guard lock(mutex_);
        return sent_ < queue_.size();
    }
    bool overflowed() {
        std::lock_guard lock(mutex_);
        return overflowed_;
    }
    // Sends what the socket takes without waiting; false when the client is gone.
    bool send_some() {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        while (sent_ < queue_.size()) {
            const ssize_t n = ::send(fd_, queue_.data() + sent_, queue_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                open_ = false;
                return false;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        if (sent_ == queue_.size()) {
            queue_.clear();
            sent_ = 0;
        } else if (sent_ > kMaxQueued) {
            queue_.erase(0, sent_);
            sent_ = 0;
        }
        return true;
    }

private:
    void wake() {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &byte, 1);
    }

    std::mutex mutex_;
    int fd_;
    int wake_fd_ = -1;
    bool open_ = true;
    bool overflowed_ = false;
    std::string queue_;
    std::size_t sent_ = 0;
};

class HeadlessWindow final : public Window {
public:
    HeadlessWindow(const WindowConfig& config, std::optional<Monitor> monitor, PhysicalSize frame)
        : label_(config.label), monitor_(std::move(monitor)), frame_(frame) {
        record_.title = config.title;
        record_.inner_size = config.inner_size;
        record_.visible = config.visible;
        record_.url = config.url;
    }

    std::string label() const override { return label_; }

    std::expected<void, std::string> set_title(std::string_view title) override {
        return change([&](WindowRecord& r) { r.title = std::string(title); });
    }
    std::expected<void, std::string> set_zoom(double factor) override {
        return change([&](WindowRecord& r) { r.zoom = factor; });
    }
    std::expected<std::optional<Monitor>, std::string> current_monitor() override { return monitor_; }
    std::expected<PhysicalSize, std::string> inner_size() override { return snapshot().inner_size; }
    std::expected<PhysicalSize, std::string> outer_size() override {
        const auto inner = snapshot().inner_size;
        return PhysicalSize{inner.width + frame_.width, inner.height + frame_.height};
    }
    std::expected<void, std::string> set_inner_size(PhysicalSize size) override {
        return change([&](WindowRecord& r) { r.inner_size = size; });
    }
    std::expected<void, std::string> center() override {
        if (!monitor_) return std::unexpected(std::string("no monitor to centre the window on"));
        const auto outer = *outer_size();
        const auto& area = monitor_->work_area;
        const auto offset = [](std::uint32_t space, std::uint32_t size) {
            return static_cast<std::int32_t>((static_cast<std::int64_t>(space) - size) / 2);
        };
        return change([&](WindowRecord& r) {
            r.position = PhysicalRect{area.x + offset(area.width, outer.width),
                                      area.y + offset(area.height, outer.height), outer.width, outer.height};
        });
    }
    std::expected<void, std::string> show() override {
        return change([](WindowRecord& r) { r.visible = true; });
    }
    std::expected<void, std::string> hide() override {
        return change([](WindowRecord& r) { r.visible = false; });
    }
    std::expected<void, std::string> unminimize() override {
        return change([](WindowRecord& r) { r.minimized = false; });
    }
    std::expected<void, std::string> set_focus() override {
        return change([](WindowRecord& r) { r.focused = true; });
    }
    std::expected<bool, std::string> is_visible() override { return snapshot().visible; }
    std::expected<bool, std::string> is_minimized() override { return snapshot().minimized; }
    std::expected<void, std::string> navigate(std::string_view url) override {
        return change([&](WindowRecord& r) { r.url = std::string(url); });
    }
    std::expected<void, std::string> set_webview_visible(bool visible) override {
        return change([&](WindowRecord& r) { r.webview_visible = visible; });
    }
    std::expected<void, std::string> set_memory_target(MemoryTarget target) override {
        return change([&](WindowRecord& r) { r.memory_target = target; });
    }
    std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override {
        const auto outer = *outer_size();
        return change([&](WindowRecord& r) { r.position = PhysicalRect{x, y, outer.width, outer.height}; });
    }
    std::expected<void, std::string> evaluate_script(std::string_view script) override {
        return change([&](WindowRecord& r) { r.scripts.emplace_back(script); });
    }
    std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
        return change([&](WindowRecord& r) { r.ignores_cursor_events = ignore; });
    }
    std::expected<void, std::string> close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return std::unexpected("the window " + label_ + " was closed");
            closed_ = true;
        }
        if (on_close_) on_close_(label_);
        return {};
    }

    // A window built while the program runs; `on_close` forgets it in the shell.
    void set_built(const WindowBuild& build, std::function<void(const std::string&)> on_close) {
        record_.settings = build.settings;
        record_.initialization_script = build.initialization_script;
        record_.focused = build.settings.visible && build.settings.focused && build.settings.focusable;
        on_close_ = std::move(on_close);
    }

    WindowRecord snapshot() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

private:
    template <class F>
    std::expected<void, std::string> change(F&& f) {
        std::lock_guard lock(mutex_);
        if (closed_) return std::unexpected("the window " + label_ + " was closed");
        f(record_);
        return {};
    }

    const std::string label_;
    const std::optional<Monitor> monitor_;
    const PhysicalSize frame_;
    mutable std::mutex mutex_;
    WindowRecord record_;
    bool closed_ = false;
    std::function<void(const std::string&)> on_close_;
};

// Splits a byte stream into lines, refusing lines longer than the limit.
class LineReader {
public:
    // Calls on_line for each complete line (without "\n" or a trailing "\r"),
    // on_too_long once for each line cut off at the limit.
    template <class OnLine, class OnTooLong>
    void feed(std::string_view chunk, OnLine&& on_line, OnTooLong&& on_too_long) {
        while (!chunk.empty()) {
            const auto newline = chunk.find('\n');
            const auto piece = chunk.substr(0, newline);
            if (!discarding_) {
                buffer_.append(piece);
                if (buffer_.size() > kMaxRequestLine) {
                    buffer_.clear();
                    discarding_ = true;
                    on_too_long();
                }
            }
            if (newline == std::string_view::npos) return;
            if (!discarding_) on_line(take());
            discarding_ = false;
            chunk.remove_prefix(newline + 1);
        }
    }
    // End of stream: what is left counts as a last line.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (!discarding_ && !buffer_.empty()) on_line(take());
        buffer_.clear();
        discarding_ = false;
    }

private:
    std::string take() {
        std::string line = std::move(buffer_);
        buffer_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    std::string buffer_;
    bool discarding_ = false;
};

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A request line on its way to the main thread. One that never gets there,
// because the loop ended first, is answered as not run.
struct ReadLine {
    std::string text;
    std::shared_ptr<Output> to;
    bool handed_on = false;

    ReadLine(std::string line, std::shared_ptr<Output> output) : text(std::move(line)), to(std::move(output)) {}
    ReadLine(const ReadLine&) = delete;
    ReadLine& operator=(const ReadLine&) = delete;
    ~ReadLine() {
        if (handed_on || blank(text)) return;
        try {
            auto request = parse_request(text);
            if (!request) {
                to->write(answer_line(request.error().id, Answer{false, Json(request.error().text)}));
            } else {
                to->write(answer_line(request->id, Answer{false, Json(std::string(kQuittingNotRun))}));
            }
        } catch (...) {
            // A destructor must not throw; the line stays unanswered.
        }
    }
};

// How long the listeners rest when not even the spare descriptor is left.
constexpr auto kListenerRest = std::chrono::milliseconds(250);
// Descriptors below the limit that clients may not take.
constexpr int kReservedDescriptors = 32;

bool near_descriptor_limit(int fd) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    // Descriptors are handed out lowest first: all below `fd` are taken.
    return static_cast<rlim_t>(fd) + kReservedDescriptors >= limit.rlim_cur;
}

UniqueFd open_spare_fd() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

struct HeadlessShell::Impl {
    explicit Impl(HeadlessShell& s) : shell(s) {}

    HeadlessShell& shell;
    std::optional<platform::InstanceLock> instance_lock;
    UniqueFd instance_listener;
    UniqueFd ipc_listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    // Held to be given up when the descriptors run out, so that a waiting
    // connection can still be taken and closed.
    UniqueFd spare_fd;
    std::shared_ptr<Output> out;
    std::shared_ptr<CallBook> calls = std::make_shared<CallBook>();
    std::mutex clients_mutex;
    std::vector<std::shared_ptr<Output>> clients;
    // Windows are built and closed on the main thread, looked up from any.
    mutable std::mutex windows_mutex;
    // A closed window may outlive the shell: it forgets itself only while this lives.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::function<void()>> queue;
    std::thread::id main_thread;
    bool exiting = false;
    int exit_code = 0;
    bool restarting = false;

    std::thread io_thread;
    std::atomic<bool> io_stop{false};

    InvokeHandler invoke;
    RunEventHandler run_events;
    std::function<void(SecondLaunch)> second_launch;
    // Kept for form: without a tray no row is ever picked and the icon is
    // never clicked, and a window record reports no events.
    std::function<void(std::string_view)> tray_menu;
    std::function<void(const TrayIconEvent&)> tray_icon;
    std::function<void(Window&, WindowEvent&)> window_events;
    // Kept for form too: no shortcut is ever registered.
    std::function<void(std::string_view, ShortcutState)> shortcut;

    mutable std::mutex records_mutex;
    std::vector<MessageDialog> dialogs;
    std::vector<TrayMenu> trays;
    std::vector<std::string> shortcuts;
    bool autostart = false;
    std::size_t folder_pickers = 0;
    std::size_t file_pickers = 0;

    void handle_line(const std::string& line, const std::shared_ptr<Output>& to);
    void io_loop();
    void stop_io();
    // Removes the socket files and closes the listeners; a second call finds none.
    void close_endpoints(const HeadlessOptions& options);
    void end_loop(int code, bool restart);
};

void HeadlessShell::Impl::handle_line(const std::string& line, const std::shared_ptr<Output>& to) {
    if (blank(line)) return;
    auto request = parse_request(line);
    if (!request) {
        to->write(answer_line(request.error().id, Answer{false, Json(request.error().text)}));
        return;
    }
    std::string window = request->window;
    invoke_request(std::move(*request), std::move(window), shell, invoke, calls,
                   [to](std::string_view answer) { to->write(answer); });
}

void HeadlessShell::Impl::io_loop() {
    struct Client {
        UniqueFd fd;
        bool ipc = true;  // false: a second launch handing itself over
        LineReader reader;
        std::shared_ptr<Output> output;
        Client() = default;
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        // Closed before the descriptor, which the system may hand out again:
        // a late answer must not land in whatever file gets its number.
        ~Client() {
            if (output) output->close();
        }
    };
    std::vector<std::unique_ptr<Client>> connected;
    LineReader input_reader;
    int input_fd = shell.options_.input_fd;
    char chunk[65536];

    const auto on_request = [this](const std::shared_ptr<Output>& to) {
        return [this, to](std::string line) {
            auto read = std::make_shared<ReadLine>(std::move(line), to);
            shell.post([this, read] {
                read->handed_on = true;
                handle_line(read->text, read->to);
            });
        };
    };
    const auto on_too_long = [](const std::shared_ptr<Output>& to) {
        return [to] {
            to->write(answer_line(nullptr, Answer{false, Json("invalid request: line longer than " +
                                                              std::to_string(kMaxRequestLine) + " bytes")}));
        };
    };
    const auto on_launch = [this](std::string line) {
        auto launch = platform::decode_second_launch(line);
        if (!launch) {
            logger<"shell">()->warn("Ignored a malformed second launch: {}", launch.error());
            return;
        }
        shell.post([this, launch = std::move(*launch)]() mutable {
            if (second_launch) second_launch(std::move(launch));
        });
    };

    // Refusals are logged once until a client is served again, so that a
    // stream of refused connections does not flood the log.
    bool refusal_told = false;
    const auto refuse = [&refusal_told](std::string_view why) {
        if (!refusal_told) logger<"shell">()->warn("Refused local socket clients: {}", why);
        refusal_told = true;
    };
    // Without a descriptor to accept into, a waiting connection keeps the
    // listener readable: the listeners rest a while instead of spinning.
    std::chrono::steady_clock::time_point listeners_rest_until{};

    const auto accept_on = [&](const UniqueFd& listener, bool ipc) {
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno != EMFILE && errno != ENFILE) return;
            // The spare descriptor makes room to take the connection and close it.
            refuse("no file descriptors left");
            if (spare_fd) {
                spare_fd.reset();
                UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
                spare_fd = open_spare_fd();
            }
            if (!spare_fd) listeners_rest_until = std::chrono::steady_clock::now() + kListenerRest;
            return;
        }
        if (!platform::local_socket::peer_is_same_user(client.get())) {
            logger<"shell">()->warn("Refused a local connection from another user");
            return;
        }
        if (ipc) {
            const auto served = std::count_if(connected.begin(), connected.end(),
                                              [](const std::unique_ptr<Client>& c) { return c->ipc; });
            if (static_cast<std::size_t>(served) >= kMaxIpcClients) {
                refuse("too many clients");
                return;
            }
            // The descriptors near the limit are kept for the rest of the
            // program (folder watchers, databases), not spent on clients.
            if (near_descriptor_limit(client.get())) {
                refuse("too few file descriptors left");
                return;
            }
            refusal_told = false;
        }
        auto c = std::make_unique<Client>();
        c->ipc = ipc;
        if (ipc) {
            c->output = std::make_shared<Output>(client.get(), wake_write.get());
            std::lock_guard lock(clients_mutex);
            clients.push_back(c->output);
        }
        c->fd = std::move(client);
        connected.push_back(std::move(c));
    };
    const auto drop = [this](Client& c) {
        if (c.output) {
            c.output->close();
            std::lock_guard lock(clients_mutex);
            std::erase(clients, c.output);
        }
        c.fd.reset();
    };

    while (!io_stop.load()) {
        for (auto& c : connected) {
            if (c->output && c->output->overflowed()) {
                logger<"shell">()->warn("Disconnected a local socket client that does not read its answers");
                drop(*c);
            }
        }
        std::erase_if(connected, [](const std::unique_ptr<Client>& c) { return !c->fd; });

        const auto now = std::chrono::steady_clock::now();
        const bool listening = now >= listeners_rest_until;
        std::vector<pollfd> fds;
        fds.push_back({wake_read.get(), POLLIN, 0});
        const std::size_t input_at = fds.size();
        if (input_fd >= 0) fds.push_back({input_fd, POLLIN, 0});
        const std::size_t ipc_at = fds.size();
        if (ipc_listener && listening) fds.push_back({ipc_listener.get(), POLLIN, 0});
        const std::size_t instance_at = fds.size();
        if (instance_listener && listening) fds.push_back({instance_listener.get(), POLLIN, 0});
        const std::size_t clients_at = fds.size();
        for (const auto& c : connected) {
            const bool sending = c->output && c->output->has_unsent();
            fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
        }

        const int timeout =
            listening ? -1
                      : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(listeners_rest_until - now).count());
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            logger<"shell">()->error("Headless input stopped: {}",
                                     platform::local_socket::errno_text("poll"));
            // Nothing more can be read or answered: quit, rather than leave the
            // program running deaf until it is killed.
            shell.request_exit(1);
            return;
        }
        if (fds[0].revents != 0) {
            while (::read(wake_read.get(), chunk, sizeof chunk) > 0) {
            }
            continue;
        }

        if (input_fd >= 0 && fds[input_at].revents != 0) {
            const ssize_t n = ::read(input_fd, chunk, sizeof chunk);
            if (n > 0) {
                input_reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)), on_request(out),
                                  on_too_long(out));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_reader.finish(on_request(out));
                input_fd = -1;
                // End of input quits the way the tray's quit item does.
                shell.request_exit(0);
            }
        }

        if (ipc_listener && listening && (fds[ipc_at].revents & POLLIN) != 0) accept_on(ipc_listener, true);
        if (instance_listener && listening && (fds[instance_at].revents & POLLIN) != 0) {
            accept_on(instance_listener, false);
        }

        for (std::size_t i = 0; clients_at + i < fds.size(); ++i) {
            const short revents = fds[clients_at + i].revents;
            auto& c = *connected[i];
            if ((revents & POLLOUT) != 0 && c.output && !c.output->send_some()) {
                drop(c);
                continue;
            }
            if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
            const ssize_t n = ::read(c.fd.get(), chunk, sizeof chunk);
            if (n > 0) {
                const std::string_view data(chunk, static_cast<std::size_t>(n));
                if (c.ipc) {
                    c.reader.feed(data, on_request(c.output), on_too_long(c.output));
                } else {
                    c.reader.feed(data, on_launch, [] {});
                }
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (c.ipc) {
                c.reader.finish(on_request(c.output));
            } else {
                c.reader.finish(on_launch);
            }
            drop(c);
        }
        std::erase_if(connected, [](const std::unique_ptr<Client>& c) { return !c->fd; });
    }
}

void HeadlessShell::Impl::stop_io() {
    io_stop.store(true);
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_write.get(), &byte, 1);
    if (io_thread.joinable()) io_thread.join();
}

void HeadlessShell::Impl::close_endpoints(const HeadlessOptions& options) {
    if (ipc_listener && options.ipc_socket) ::unlink(options.ipc_socket->c_str());
    if (instance_listener && options.instance_socket) ::unlink(options.instance_socket->c_str());
    ipc_listener.reset();
    instance_listener.reset();
}

void HeadlessShell::Impl::end_loop(int code, bool restart) {
    std::lock_guard lock(queue_mutex);
    exiting = true;
    exit_code = code;
    restarting = restarting || restart;
    queue_cv.notify_all();
}

std::expected<std::unique_ptr<HeadlessShell>, HeadlessBuildError> HeadlessShell::create(HeadlessOptions options) {
    std::unique_ptr<HeadlessShell> shell(new HeadlessShell(std::move(options)));
    auto& impl = *shell->impl_;
    const auto& opts = shell->options_;

    auto hold = hold_instance(opts.instance_lock, opts.instance_socket, opts.args);
    if (!hold) {
        return std::unexpected(HeadlessBuildError{hold.error().already_running
                                                      ? HeadlessBuildError::Kind::already_running
                                                      : HeadlessBuildError::Kind::failed,
                                                  hold.error().text});
    }
    impl.instance_lock = std::move(hold->lock);
    impl.instance_listener = std::move(hold->listener);

    if (opts.ipc_socket) {
        auto listener = platform::local_socket::listen_owner_only(*opts.ipc_socket);
        if (!listener) return std::unexpected(HeadlessBuildError{HeadlessBuildError::Kind::failed, listener.error()});
        impl.ipc_listener = std::move(*listener);
    }

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::unexpected(
            HeadlessBuildError{HeadlessBuildError::Kind::failed, platform::local_socket::errno_text("pipe")});
    }
    impl.wake_read = UniqueFd(pipe_fds[0]);
    impl.wake_write = UniqueFd(pipe_fds[1]);
    impl.spare_fd = open_spare_fd();
    return shell;
}

HeadlessShell::HeadlessShell(HeadlessOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(*this)) {
    impl_->out = std::make_shared<Output>(options_.output_fd);
    for (const auto& config : options_.windows) {
        impl_->windows.emplace(config.label,
                               std::make_shared<HeadlessWindow>(config, options_.monitor, options_.window_frame));
    }
}

HeadlessShell::~HeadlessShell() {
    impl_->stop_io();
    impl_->close_endpoints(options_);
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return nullptr;
    return it->second;
}

std::expected<std::optional<Monitor>, std::string> HeadlessShell::primary_monitor() {
    if (!options_.monitor) return std::unexpected(std::string("no display: the headless shell has no monitor"));
    return options_.monitor;
}

std::expected<std::vector<Monitor>, std::string> HeadlessShell::monitors() {
    if (!options_.monitor) return std::unexpected(std::string("no display: the headless shell has no monitor"));
    return std::vector<Monitor>{*options_.monitor};
}

std::expected<std::shared_ptr<Window>, std::string> HeadlessShell::build_window(WindowBuild build) {
    auto window = std::make_shared<HeadlessWindow>(
        WindowConfig{build.label, build.title, {}, build.settings.visible, build.url, {}}, options_.monitor,
        options_.window_frame);
    Impl* impl = impl_.get();
    window->set_built(build, [impl, alive = std::weak_ptr<int>(impl_->alive)](const std::string& label) {
        const auto living = alive.lock();
        if (!living) return;
        std::lock_guard lock(impl->windows_mutex);
        impl->windows.erase(label);
    });
    {
        std::lock_guard lock(impl_->windows_mutex);
        if (!impl_->windows.emplace(build.label, window).second) {
            return std::unexpected("a window labelled " + build.label + " is already open");
        }
    }
    if (build.on_page_load) {
        std::weak_ptr<HeadlessWindow> weak = window;
        post([weak, handler = std::move(build.on_page_load)] {
            auto w = weak.lock();
            if (!w) return;
            handler(*w, PageLoad::started);
            handler(*w, PageLoad::finished);
        });
    }
    return window;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() {
    auto base = platform::user_data_dir();
    if (!base) return std::unexpected(base.error());
    return *base / options_.bundle_identifier;
}

void HeadlessShell::emit(std::string_view event, const Json& payload) {
    const auto line = event_line(event, payload);
    impl_->out->write(line);
    std::lock_guard lock(impl_->clients_mutex);
    for (const auto& client : impl_->clients) client->write(line);
}

void HeadlessShell::set_invoke_handler(InvokeHandler handler) { impl_->invoke = std::move(handler); }

void HeadlessShell::set_run_event_handler(RunEventHandler handler) { impl_->run_events = std::move(handler); }

void HeadlessShell::set_second_launch_handler(std::function<void(SecondLaunch)> handler) {
    impl_->second_launch = std::move(handler);
}

void HeadlessShell::set_tray_menu_handler(std::function<void(std::string_view)> handler) {
    impl_->tray_menu = std::move(handler);
}

void HeadlessShell::set_tray_icon_handler(std::function<void(const TrayIconEvent&)> handler) {
    impl_->tray_icon = std::move(handler);
}

void HeadlessShell::set_window_event_handler(std::function<void(Window&, WindowEvent&)> handler) {
    impl_->window_events = std::move(handler);
}

void HeadlessShell::post(std::function<void()> task) {
    {
        std::lock_guard lock(impl_->queue_mutex);
        if (!impl_->exiting) {
            impl_->queue.push_back(std::move(task));
            impl_->queue_cv.notify_one();
            return;
        }
    }
    // The loop has ended: the task is dropped here, outside the lock, since
    // what it holds (a responder, say) may still write when it goes.
    task = nullptr;
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void HeadlessShell::request_exit(int code) {
    post([this, code] {
        RunEvent event{RunEvent::Kind::exit_requested, code, false};
        if (impl_->run_events) impl_->run_events(event);
        if (!event.prevent_exit) impl_->end_loop(code, false);
    });
}

void HeadlessShell::restart() {
    post([this] { impl_->end_loop(0, true); });
}

bool HeadlessShell::wait_for_answers(std::chrono::steady_clock::time_point deadline) {
    return impl_->calls->wait_until_answered(deadline);
}

void HeadlessShell::message_dialog(MessageDialog dialog, std::function<void(DialogOutcome)> done) {
    // Nobody can press a button here: the dialog is shown on standard error
    // and to the front end, and closes without a choice.
    Json buttons = Json::array();
    if (dialog.choice) {
        buttons.push_back(dialog.choice->first);
        buttons.push_back(dialog.choice->second);
    } else {
        buttons.push_back("OK");
    }
    const std::string text = dialog.title + "\n" + dialog.message + "\n";
    platform::local_socket::write_all(2, text, false);
    Json payload = Json::object();
    payload["title"] = dialog.title;
    payload["message"] = dialog.message;
    payload["buttons"] = std::move(buttons);
    emit("shell:dialog", payload);
    {
        std::lock_guard lock(impl_->records_mutex);
        impl_->dialogs.push_back(std::move(dialog));
    }
    post([done = std::move(done)] {
        if (done) done(DialogOutcome::closed);
    });
}

void HeadlessShell::pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
    // Nobody can choose a folder here: the picker closes as cancelled.
    {
        std::lock_guard lock(impl_->records_mutex);
        ++impl_->folder_pickers;
    }
    post([done = std::move(done)] {
        if (done) done(std::nullopt);
    });
}

void HeadlessShell::pick_file(FileFilter, std::function<void(std::optional<std::filesystem::path>)> done) {
    // As the folder picker: nobody can choose here, the dialog closes as cancelled.
    {
        std::lock_guard lock(impl_->records_mutex);
        ++impl_->file_pickers;
    }
    post([done = std::move(done)] {
        if (done) done(std::nullopt);
    });
}

std::size_t HeadlessShell::file_picker_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->file_pickers;
}

std::expected<void, std::string> HeadlessShell::create_tray(TrayMenu menu) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->trays.push_back(std::move(menu));
    return std::unexpected(std::string("no tray: the headless shell has no display"));
}

std::expected<void, std::string> HeadlessShell::update_tray(TrayMenu menu) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->trays.push_back(std::move(menu));
    return std::unexpected(std::string("no tray: the headless shell has no display"));
}

void HeadlessShell::set_shortcut_handler(std::function<void(std::string_view, ShortcutState)> handler) {
    impl_->shortcut = std::move(handler);
}

std::expected<void, std::string> HeadlessShell::register_shortcut(std::string accelerator) {
    std::lock_guard lock(impl_->records_mutex);
    impl_->shortcuts.push_back(std::move(accelerator));
    return std::unexpected(std::string("no global shortcuts: the headless shell has no display"));
}

std::expected<void, std::string> HeadlessShell::unregister_shortcut(std::string_view accelerator) {
    return std::unexpected("no global shortcut " + std::string(accelerator) + " is registered");
}

void HeadlessShell::unregister_all_shortcuts() {}

std::expected<bool, std::string> HeadlessShell::autostart_enabled() {
    if (options_.autostart) return platform::autostart_enabled(*options_.autostart);
    std::lock_guard lock(impl_->records_mutex);
    return impl_->autostart;
}

std::expected<void, std::string> HeadlessShell::set_autostart_enabled(bool enabled) {
    if (options_.autostart) return platform::set_autostart_enabled(*options_.autostart, enabled);
    std::lock_guard lock(impl_->records_mutex);
    impl_->autostart = enabled;
    return {};
}

std::expected<std::shared_ptr<Updater>, std::string> HeadlessShell::build_updater() {
    return std::unexpected(std::string("the headless shell does not install updates"));
}

std::expected<int, std::string> HeadlessShell::run(std::function<void(Shell&)> setup) {
    auto& impl = *impl_;
    impl.main_thread = std::this_thread::get_id();
    impl.io_thread = std::thread([&impl] { impl.io_loop(); });

    std::optional<std::string> failure;
    try {
        if (setup) setup(*this);
    } catch (const std::exception& e) {
        failure = std::string("set-up failed: ") + e.what();
    } catch (...) {
        failure = std::string("set-up failed");
    }

    std::unique_lock lock(impl.queue_mutex);
    while (!failure && !impl.exiting) {
        impl.queue_cv.wait(lock, [&impl] { return !impl.queue.empty() || impl.exiting; });
        if (impl.exiting) break;
        auto task = std::move(impl.queue.front());
        impl.queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            logger<"shell">()->error("A main-thread task panicked: {}", e.what());
        } catch (...) {
            logger<"shell">()->error("A main-thread task panicked");
        }
        lock.lock();
    }
    impl.exiting = true;
    auto dropped = std::move(impl.queue);
    impl.queue.clear();
    const int code = impl.exit_code;
    const bool restarting = impl.restarting;
    lock.unlock();

    if (!failure) {
        RunEvent exit_event{RunEvent::Kind::exit, code, false};
        if (impl.run_events) impl.run_events(exit_event);
    }
    // Every request read is answered before the shell ends: a command still
    // running did not finish, and a request still queued never ran (its line
    // answers as it goes, outside the lock). Input is read until then, so a
    // request that arrives meanwhile is answered as not run as well.
    impl.calls->answer_all(Answer{false, Json(std::string(kQuittingUnfinished))});
    dropped.clear();
    impl.stop_io();
    // Nothing is accepted any more; the shell itself may outlive the run.
    impl.close_endpoints(options_);
    if (failure) return std::unexpected(*failure);

    if (restarting) {
        return std::unexpected(restart_process(options_.args));
    }
    return code;
}

void HeadlessShell::handle_request_line(std::string_view line) { impl_->handle_line(std::string(line), impl_->out); }

std::optional<WindowRecord> HeadlessShell::window_record(std::string_view label) const {
    std::lock_guard lock(impl_->windows_mutex);
    const auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return std::nullopt;
    return it->second->snapshot();
}

std::vector<MessageDialog> HeadlessShell::dialogs() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->dialogs;
}

std::size_t HeadlessShell::folder_picker_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->folder_pickers;
}

std::vector<TrayMenu> HeadlessShell::tray_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->trays;
}

std::vector<std::string> HeadlessShell::shortcut_requests() const {
    std::lock_guard lock(impl_->records_mutex);
    return impl_->shortcuts;
}

}  // namespace zv::shell
