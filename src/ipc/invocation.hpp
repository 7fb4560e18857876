#pragma once

// What the shell hands over for one IPC call and the responder that answers
// it exactly once: the vocabulary every module that serves commands shares,
// below the shell that delivers the calls.

#include "core/json.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace zv::shell {
// The shell that delivered a call; opaque here, only the application reaches into it.
class Shell;
}  // namespace zv::shell

namespace zv::ipc {

using Json = core::Json;

// The answer to one call, as the front end receives it.
struct Answer {
    bool ok = true;
    Json value;
};

// Answers one pending call of the front end exactly once; later answers are
// ignored. Dropped without an answer, it rejects the call with its fallback
// value so that the caller is never left waiting on a lost call.
class Responder {
public:
    using Sink = std::function<void(Answer)>;

    Responder() = default;
    Responder(Sink sink, Json dropped_rejection);
    Responder(Responder&& other) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    bool resolve(Json value);
    bool reject(Json value);
    bool answer(Answer answer);
    // Holds a call that has not been answered yet.
    bool pending() const;

private:
    void drop();

    struct State {
        std::atomic<bool> answered{false};
        Sink sink;
        Json dropped_rejection;
    };
    std::shared_ptr<State> state_;
};

// What the shell hands over for one IPC call.
struct Invocation {
    std::string command;
    Json args = Json::object();
    std::string window_label;  // label of the calling web view's window
    shell::Shell* app = nullptr;  // the application handle; outlives every call
    Responder responder;
};

// Takes the invocation over (moving out of it) and returns true, or leaves it
// untouched and returns false; the shell then refuses the call itself.
using InvokeHandler = std::function<bool(Invocation&&)>;

}  // namespace zv::ipc
