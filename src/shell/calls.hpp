#pragma once

// What every shell does with one request of a front end: the book of calls
// handed to the invoke handler and not answered yet, and the road from a read
// request to the invoke handler, answered exactly once through a line writer.

#include "shell/protocol.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

namespace zv::shell {

// Where a call's answer line goes: a stream, a socket client, a web view.
using LineWriter = std::function<void(std::string_view line)>;

// The calls handed to the invoke handler and not answered yet, so that a quit
// can wait for them and answer what is left. Responders answer from any
// thread, also after the shell has gone, so they share the book.
class CallBook {
public:
    struct Call {
        Json id;
        LineWriter to;
        std::atomic<bool> answered{false};
    };

    std::shared_ptr<Call> open(Json id, LineWriter to);
    // Writes the call's first answer, then closes it; later answers are dropped.
    void answer(const std::shared_ptr<Call>& call, const Answer& answer);
    bool wait_until_answered(std::chrono::steady_clock::time_point deadline);
    void answer_all(const Answer& answer);

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::set<std::shared_ptr<Call>> open_;
};

// Hands a read request to `invoke` as a call of `window`, answered through
// `to`; a command nobody takes is refused as not found.
void invoke_request(Request request, std::string window, Shell& shell, const InvokeHandler& invoke,
                    const std::shared_ptr<CallBook>& calls, LineWriter to);
// Reads one request line and hands it on as the window it names; a line that
// is not a request is answered with why.
void invoke_line(std::string_view line, Shell& shell, const InvokeHandler& invoke,
                 const std::shared_ptr<CallBook>& calls, LineWriter to);

}  // namespace zv::shell
