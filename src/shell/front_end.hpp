#pragma once

// The front-end bridge of the shell: the IPC invocations of the web views,
// the responder that answers each exactly once, and events to the front end.

#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "ipc/invocation.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zv::shell {

using Json = core::Json;

// The bridge's call and its answer are the commands' own vocabulary.
using ipc::Answer;
using ipc::Invocation;
using ipc::InvokeHandler;
using ipc::Responder;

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
