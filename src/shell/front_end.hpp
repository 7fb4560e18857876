#pragma once

// The front-end bridge of the shell: the IPC invocations of the web views,
// the responder that answers each exactly once, and events to the front end.

#include "core/event_emitter.hpp"
#include "core/json.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zv::shell {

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

class Shell;

// What the shell hands over for one IPC call.
struct Invocation {
    std::string command;
    Json args = Json::object();
    std::string window_label;  // label of the calling web view's window
    Shell* app = nullptr;      // the application handle; outlives every call
    Responder responder;
};

// Takes the invocation over (moving out of it) and returns true, or leaves it
// untouched and returns false; the shell then refuses the call itself.
using InvokeHandler = std::function<bool(Invocation&&)>;

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Sends an event to every front end.
    virtual void emit(std::string_view event, const Json& payload) = 0;

    virtual void set_invoke_handler(InvokeHandler handler) = 0;

    // For the orderly quit: waits until every call handed to the invoke
    // handler has been answered, or until `deadline`; true when none is left.
    // Calls still queued for the main thread are not waited for: the quit
    // runs there, and the shell answers them itself when its loop ends.
    virtual bool wait_for_answers(std::chrono::steady_clock::time_point deadline) = 0;
};

// Background work's emitter of events through `front_end`, which must outlive it.
inline core::EventEmitter event_emitter(FrontEnd& front_end) {
    return [&front_end](std::string_view event, const Json& payload) { front_end.emit(event, payload); };
}

}  // namespace zv::shell
