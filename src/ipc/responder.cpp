/*
 * Settles one front-end call through an atomic flag: whichever flips it first, an explicit answer
 * or the fallback on destruction, reaches the sink.
 */
#include "ipc/invocation.hpp"

namespace zv::ipc {

Responder::Responder(Sink sink, Json dropped_rejection) : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->dropped_rejection = std::move(dropped_rejection);
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held so far is rejected with its fallback before the new one is taken over, so
        // assignment leaves no pending call waiting.
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}

Responder::~Responder() { drop(); }

void Responder::drop() {
    if (!state_) return;
    // Moving the state out first leaves this responder empty, so a second drop returns at once.
    auto state = std::move(state_);
    if (!state->answered.exchange(true) && state->sink) {
        try {
            state->sink(Answer{false, std::move(state->dropped_rejection)});
        } catch (...) {
            // A destructor must not throw; the call stays unanswered.
        }
    }
}

bool Responder::answer(Answer answer) {
    if (!state_ || state_->answered.exchange(true)) return false;
    if (state_->sink) state_->sink(std::move(answer));
    return true;
}

bool Responder::resolve(Json value) { return answer(Answer{true, std::move(value)}); }

bool Responder::reject(Json value) { return answer(Answer{false, std::move(value)}); }

bool Responder::pending() const { return state_ && !state_->answered.load(); }

}  // namespace zv::ipc
