#pragma once

// The line protocol's readers and writers (protocol.hpp), on an I/O thread of
// their own: requests on an input stream, answered on the output stream;
// requests of local socket clients, each answered on its own socket; every
// event written to all of them; and the launches handed over on the
// single-instance socket. Requests run on the shell's main thread.
//
// Each client has a bound of requests in flight (read, not answered yet) and
// of answer bytes queued for it: past either it is not read any more, so
// that one client costs a bounded amount of memory and the main thread's
// queue holds no more of it than that, until it has drained.

#include "os/unique_fd.hpp"
#include "platform/single_instance.hpp"
#include "shell/calls.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::shell {

class ClientOutput;
class LineWaker;

class LineClients {
public:
    struct Endpoints {
        int input_fd = -1;   // requests; -1 reads none
        int output_fd = -1;  // the input's answers and every event; -1 writes none
        // Each served until `stop`, then closed and its socket file removed.
        os::UniqueFd ipc_listener;
        std::optional<std::filesystem::path> ipc_socket;
        os::UniqueFd instance_listener;
        std::optional<std::filesystem::path> instance_socket;
    };
    struct Handlers {
        // On the main thread: one request line, answered once through `to`.
        std::function<void(const std::string& line, LineWriter to)> request;
        // On the main thread: a later launch of the program, handed over.
        std::function<void(platform::SecondLaunch)> launch;
        // On the I/O thread: the input ended, every line of it handed on.
        std::function<void()> input_ended;
        // On the I/O thread: nothing more can be read or answered.
        std::function<void()> failed;
    };

    // Closes the listeners and removes their socket files: what `stop` does,
    // for endpoints that never got served.
    static void close(Endpoints& endpoints);

    // `shell` takes the main thread's tasks and outlives the I/O thread.
    static std::expected<std::unique_ptr<LineClients>, std::string> create(Shell& shell, Endpoints endpoints,
                                                                           Handlers handlers);
    ~LineClients();
    LineClients(const LineClients&) = delete;
    LineClients& operator=(const LineClients&) = delete;

    void start();
    // Ends the I/O thread, closes every client and the listeners, and removes
    // the socket files; a second call finds nothing left. The output stream
    // stays: events may still be written after the run.
    void stop();

    // To the output stream and every socket client; from any thread.
    void emit(std::string_view line);
    // To the output stream alone.
    void write_output(std::string_view line);

private:
    struct Client;
    LineClients(Shell& shell, Endpoints endpoints, Handlers handlers);
    void loop();

    Shell& shell_;
    Endpoints endpoints_;
    Handlers handlers_;
    std::shared_ptr<LineWaker> waker_;
    os::UniqueFd wake_read_;
    // Held to be given up when the descriptors run out, so that a waiting
    // connection can still be taken and closed.
    os::UniqueFd spare_fd_;
    std::shared_ptr<ClientOutput> out_;
    std::mutex clients_mutex_;
    std::vector<std::shared_ptr<ClientOutput>> clients_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace zv::shell
