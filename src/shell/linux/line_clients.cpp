#include "shell/linux/line_clients.hpp"

#include "core/log_fmt.hpp"
#include "platform/local_socket.hpp"
#include "shell/headless.hpp"
#include "shell/protocol.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace zv::shell {

using core::log::logger;
using os::UniqueFd;

// Wakes the I/O loop from any thread. The outputs share it, and a late answer
// may come after the loop has gone: the pipe lives while anyone holds it, so
// that no wake-up lands in a descriptor the system has handed out again.
class LineWaker {
public:
    LineWaker(UniqueFd read_end, UniqueFd write_end) : read_(std::move(read_end)), write_(std::move(write_end)) {}

    void wake() const {
        const char byte = 1;
        [[maybe_unused]] auto written = ::write(write_.get(), &byte, 1);
    }
    int read_fd() const { return read_.get(); }

private:
    UniqueFd read_;
    UniqueFd write_;
};

// Capacity a drained buffer keeps; more is given back to the allocator.
constexpr std::size_t kKeptCapacity = std::size_t{256} << 10;

void release(std::string& buffer) {
    if (buffer.capacity() > kKeptCapacity) {
        std::string().swap(buffer);
    } else {
        buffer.clear();
    }
}

// One place answers and events go to: the output stream, written at once, or
// one socket client. A client's lines queue here for the I/O loop to send as
// the socket takes them, so that a client that does not read holds up no
// thread that others need; one whose queue is full is disconnected. It also
// counts the client's requests in flight, which with the queue decide whether
// the client may be read further.
class ClientOutput {
public:
    // Unsent bytes a client may have; a single longer line still goes on its own.
    static constexpr std::size_t kMaxQueued = std::size_t{16} << 20;
    // Requests in flight a paused client is read again at.
    static constexpr std::size_t kResumeInFlight = kMaxRequestsInFlight / 2;

    // `queued`: a socket client; else the output stream, written at once (`fd` -1: nowhere).
    ClientOutput(int fd, bool queued, std::shared_ptr<LineWaker> waker)
        : fd_(fd), queued_(queued), waker_(std::move(waker)) {}

    void write(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (!open_ || fd_ < 0) return;
        if (!queued_) {
            if (!platform::local_socket::write_all(fd_, line, false)) open_ = false;
            return;
        }
        const std::size_t unsent = queue_.size() - sent_;
        if (unsent > 0 && unsent + line.size() > kMaxQueued) {
            overflowed_ = true;
            open_ = false;
            release_queue();
        } else {
            queue_.append(line);
        }
        if (unsent == 0 || overflowed_) waker_->wake();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        release_queue();
    }

    void begin_request() {
        std::lock_guard lock(mutex_);
        ++in_flight_;
    }
    void end_request() {
        bool resume = false;
        {
            std::lock_guard lock(mutex_);
            --in_flight_;
            resume = paused_ && in_flight_ == kResumeInFlight;
        }
        if (resume) waker_->wake();
    }
    // For the I/O loop: whether it may hand on another line of this client.
    // A client past a bound is paused until it is well below it again, so
    // that it is read in batches, not a line per answer; the answer that
    // makes room wakes the loop (the queue drains on the loop itself).
    bool may_take() {
        std::lock_guard lock(mutex_);
        const std::size_t unsent = queue_.size() - sent_;
        if (paused_) {
            paused_ = in_flight_ > kResumeInFlight || unsent > kReadPauseQueuedBytes / 2;
        } else {
            paused_ = in_flight_ >= kMaxRequestsInFlight || unsent >= kReadPauseQueuedBytes;
        }
        return !paused_;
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
    // Sends what the socket takes without waiting; false when the client can
    // no longer be written to (its output is then closed).
    bool send_some() {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        while (sent_ < queue_.size()) {
            const ssize_t n = ::send(fd_, queue_.data() + sent_, queue_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                open_ = false;
                release_queue();
                return false;
            }
            sent_ += static_cast<std::size_t>(n);
        }
        if (sent_ == queue_.size()) {
            release_queue();
        } else if (sent_ >= kKeptCapacity && 2 * sent_ >= queue_.size()) {
            queue_.erase(0, sent_);
            sent_ = 0;
        }
        return true;
    }

private:
    void release_queue() {
        release(queue_);
        sent_ = 0;
    }

    std::mutex mutex_;
    const int fd_;
    const bool queued_;
    const std::shared_ptr<LineWaker> waker_;
    bool open_ = true;
    bool overflowed_ = false;
    std::string queue_;
    std::size_t sent_ = 0;
    std::size_t in_flight_ = 0;
    bool paused_ = false;
};

namespace {

// A line handed on from a client: among its requests in flight until its
// answer is written (a request) or until it is done with (a launch).
class InFlight {
public:
    explicit InFlight(std::shared_ptr<ClientOutput> to) : to_(std::move(to)) { to_->begin_request(); }
    ~InFlight() {
        if (!done_.exchange(true)) to_->end_request();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Writes the one answer; a later one is dropped.
    void answer(std::string_view line) {
        if (done_.exchange(true)) return;
        struct End {
            ClientOutput& to;
            ~End() { to.end_request(); }
        } end{*to_};
        to_->write(line);
    }

private:
    std::shared_ptr<ClientOutput> to_;
    std::atomic<bool> done_{false};
};

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A request line on its way to the main thread. One that never gets there,
// because the loop ended first, is answered as not run.
struct ReadLine {
    std::string text;
    std::shared_ptr<InFlight> ticket;
    bool handed_on = false;

    ReadLine(std::string line, std::shared_ptr<InFlight> in_flight) : text(std::move(line)), ticket(std::move(in_flight)) {}
    ReadLine(const ReadLine&) = delete;
    ReadLine& operator=(const ReadLine&) = delete;
    ~ReadLine() {
        if (handed_on) return;
        try {
            auto request = parse_request(text);
            if (!request) {
                ticket->answer(answer_line(request.error().id, Answer{false, Json(request.error().text)}));
            } else {
                ticket->answer(answer_line(request->id, Answer{false, Json(std::string(kQuittingNotRun))}));
            }
        } catch (...) {
            // A destructor must not throw; the line stays unanswered (and leaves the count as it goes).
        }
    }
};

// Splits a byte stream into lines, refusing lines longer than the limit. The
// bytes read wait here until their lines are taken, so a paused client keeps
// at most one read and one line.
class LineReader {
public:
    struct Line {
        std::string text;  // without "\n" or a trailing "\r"
        bool too_long = false;
    };

    void add(std::string_view chunk) { buffer_.append(chunk); }
    // End of stream: what is left counts as a last line.
    void end() {
        if (!discarding_ && buffer_.size() > start_) buffer_.push_back('\n');
    }
    // The next complete line; one cut off at the limit comes once as `too_long`.
    std::optional<Line> next() {
        while (true) {
            const auto newline = buffer_.find('\n', scanned_);
            if (newline == std::string::npos) {
                scanned_ = buffer_.size();
                if (!discarding_ && buffer_.size() - start_ <= kMaxRequestLine) {
                    compact();
                    return std::nullopt;
                }
                // Longer than the limit with no end yet: its rest is skipped as it comes.
                const bool told = discarding_;
                discarding_ = true;
                drop_all();
                if (told) return std::nullopt;
                return Line{{}, true};
            }
            const std::size_t length = newline - start_;
            const bool skipped = discarding_;
            discarding_ = false;
            std::optional<Line> line;
            if (!skipped && length > kMaxRequestLine) {
                line = Line{{}, true};
            } else if (!skipped) {
                line = Line{buffer_.substr(start_, length), false};
                if (!line->text.empty() && line->text.back() == '\r') line->text.pop_back();
            }
            start_ = scanned_ = newline + 1;
            if (start_ == buffer_.size()) drop_all();
            if (line) return line;
        }
    }

private:
    void compact() {
        if (start_ == 0) return;
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    void drop_all() {
        release(buffer_);
        start_ = scanned_ = 0;
    }

    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // no line break before this
    bool discarding_ = false;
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

struct LineClients::Client {
    enum class Kind { input, ipc, launch };
    Kind kind = Kind::ipc;
    int fd = -1;
    UniqueFd owned;  // a socket's; the input stream is not ours to close
    LineReader reader;
    std::shared_ptr<ClientOutput> output;
    bool ended = false;  // nothing more to read

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Closed before the descriptor, which the system may hand out again: a
    // late answer must not land in whatever file gets its number.
    ~Client() {
        if (output && kind != Kind::input) output->close();
    }
};

std::expected<std::unique_ptr<LineClients>, std::string> LineClients::create(Shell& shell, Endpoints endpoints,
                                                                              Handlers handlers) {
    std::unique_ptr<LineClients> clients(new LineClients(shell, std::move(endpoints), std::move(handlers)));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(platform::local_socket::errno_text("pipe"));
    clients->waker_ = std::make_shared<LineWaker>(UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1]));
    clients->out_ = std::make_shared<ClientOutput>(clients->endpoints_.output_fd, false, clients->waker_);
    clients->spare_fd_ = open_spare_fd();
    return clients;
}

LineClients::LineClients(Shell& shell, Endpoints endpoints, Handlers handlers)
    : shell_(shell), endpoints_(std::move(endpoints)), handlers_(std::move(handlers)) {}

LineClients::~LineClients() { stop(); }

void LineClients::start() {
    if (!thread_.joinable() && !stopping_.load()) thread_ = std::thread([this] { loop(); });
}

void LineClients::stop() {
    stopping_.store(true);
    if (waker_) waker_->wake();
    if (thread_.joinable()) thread_.join();
    close(endpoints_);
}

void LineClients::close(Endpoints& endpoints) {
    if (endpoints.ipc_listener && endpoints.ipc_socket) ::unlink(endpoints.ipc_socket->c_str());
    if (endpoints.instance_listener && endpoints.instance_socket) ::unlink(endpoints.instance_socket->c_str());
    endpoints.ipc_listener.reset();
    endpoints.instance_listener.reset();
}

void LineClients::emit(std::string_view line) {
    out_->write(line);
    std::lock_guard lock(clients_mutex_);
    for (const auto& client : clients_) client->write(line);
}

void LineClients::write_output(std::string_view line) { out_->write(line); }

void LineClients::loop() {
    using Kind = Client::Kind;
    std::vector<std::unique_ptr<Client>> connected;
    if (endpoints_.input_fd >= 0) {
        auto input = std::make_unique<Client>();
        input->kind = Kind::input;
        input->fd = endpoints_.input_fd;
        input->output = out_;
        connected.push_back(std::move(input));
    }
    const UniqueFd& ipc_listener = endpoints_.ipc_listener;
    const UniqueFd& instance_listener = endpoints_.instance_listener;
    char chunk[65536];

    const auto hand_on_request = [this](const std::shared_ptr<ClientOutput>& to, std::string line) {
        auto read = std::make_shared<ReadLine>(std::move(line), std::make_shared<InFlight>(to));
        shell_.post([this, read] {
            read->handed_on = true;
            auto ticket = read->ticket;
            if (handlers_.request) {
                handlers_.request(read->text, [ticket](std::string_view answer) { ticket->answer(answer); });
            }
        });
    };
    const auto hand_on_launch = [this](const std::shared_ptr<ClientOutput>& from, std::string_view line) {
        auto launch = platform::decode_second_launch(line);
        if (!launch) {
            logger<"shell">()->warn("Ignored a malformed second launch: {}", launch.error());
            return;
        }
        shell_.post([this, ticket = std::make_shared<InFlight>(from), launch = std::move(*launch)]() mutable {
            if (handlers_.launch) handlers_.launch(std::move(launch));
        });
    };
    // Hands on the client's lines while it has room; true once none is left.
    const auto hand_on = [&](Client& c) {
        while (c.output->may_take()) {
            auto line = c.reader.next();
            if (!line) return true;
            if (c.kind == Kind::launch) {
                if (!line->too_long) hand_on_launch(c.output, line->text);
            } else if (line->too_long) {
                c.output->write(answer_line(nullptr, Answer{false, Json("invalid request: line longer than " +
                                                                        std::to_string(kMaxRequestLine) + " bytes")}));
            } else if (!blank(line->text)) {
                hand_on_request(c.output, std::move(line->text));
            }
        }
        return false;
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
            if (spare_fd_) {
                spare_fd_.reset();
                UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)).reset();
                spare_fd_ = open_spare_fd();
            }
            if (!spare_fd_) listeners_rest_until = std::chrono::steady_clock::now() + kListenerRest;
            return;
        }
        if (!platform::local_socket::peer_is_same_user(client.get())) {
            logger<"shell">()->warn("Refused a local connection from another user");
            return;
        }
        if (ipc) {
            const auto served = std::count_if(connected.begin(), connected.end(),
                                              [](const std::unique_ptr<Client>& c) { return c->kind == Kind::ipc; });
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
        c->kind = ipc ? Kind::ipc : Kind::launch;
        c->fd = client.get();
        c->output = std::make_shared<ClientOutput>(client.get(), true, waker_);
        if (ipc) {
            std::lock_guard lock(clients_mutex_);
            clients_.push_back(c->output);
        }
        c->owned = std::move(client);
        connected.push_back(std::move(c));
    };
    // A socket client's output goes first, then its descriptor; the input
    // stream's output stays for events after the run.
    const auto drop = [this](Client& c) {
        if (c.kind != Kind::input) {
            c.output->close();
            std::lock_guard lock(clients_mutex_);
            std::erase(clients_, c.output);
        }
        c.owned.reset();
        c.fd = -1;
    };

    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (!stopping_.load()) {
        for (auto& c : connected) {
            if (c->output->overflowed()) {
                logger<"shell">()->warn("Disconnected a local socket client that does not read its answers");
                drop(*c);
            }
        }
        std::erase_if(connected, [](const std::unique_ptr<Client>& c) { return c->fd < 0; });

        const auto now = std::chrono::steady_clock::now();
        const bool listening = now >= listeners_rest_until;
        fds.clear();
        polled.clear();
        fds.push_back({waker_->read_fd(), POLLIN, 0});
        const std::size_t ipc_at = fds.size();
        if (ipc_listener && listening) fds.push_back({ipc_listener.get(), POLLIN, 0});
        const std::size_t instance_at = fds.size();
        if (instance_listener && listening) fds.push_back({instance_listener.get(), POLLIN, 0});
        const std::size_t clients_at = fds.size();
        // A paused client is left out altogether: polled for nothing, a
        // hang-up would still wake the loop, again and again.
        for (const auto& c : connected) {
            short events = 0;
            if (!c->ended && c->output->may_take()) events |= POLLIN;
            if (c->kind != Kind::input && c->output->has_unsent()) events |= POLLOUT;
            if (events == 0) continue;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }

        const int timeout =
            listening ? -1
                      : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(listeners_rest_until - now).count());
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            logger<"shell">()->error("Line protocol input stopped: {}", platform::local_socket::errno_text("poll"));
            if (handlers_.failed) handlers_.failed();
            break;
        }
        if (fds[0].revents != 0) {
            while (::read(waker_->read_fd(), chunk, sizeof chunk) > 0) {
            }
        }
        if (ipc_listener && listening && (fds[ipc_at].revents & POLLIN) != 0) accept_on(ipc_listener, true);
        if (instance_listener && listening && (fds[instance_at].revents & POLLIN) != 0) {
            accept_on(instance_listener, false);
        }

        for (std::size_t i = 0; i < polled.size(); ++i) {
            const pollfd& p = fds[clients_at + i];
            auto& c = *polled[i];
            // A client that cannot be written to any more gets no answers; what it sent still runs.
            if ((p.events & POLLOUT) != 0 && p.revents != 0) c.output->send_some();
            if ((p.events & POLLIN) == 0 || (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
            const ssize_t n = ::read(c.fd, chunk, sizeof chunk);
            if (n > 0) {
                c.reader.add(std::string_view(chunk, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                c.reader.end();
                c.ended = true;
            }
        }

        for (auto& c : connected) {
            if (!hand_on(*c) || !c->ended) continue;
            if (c->kind == Kind::input) {
                if (handlers_.input_ended) handlers_.input_ended();
            }
            drop(*c);
        }
    }
    connected.clear();
    std::lock_guard lock(clients_mutex_);
    clients_.clear();
}

}  // namespace zv::shell
