/*
 * Carries one request from its line to the invoke handler and its answer back to a line writer. A
 * call is entered in the book before the handler sees it, and the responder holds both book and
 * call, so an answer may come later and from another thread. The mutex guards the set of open
 * calls; the flag in a call decides which of several answers counts.
 */
#include "shell/calls.hpp"

namespace zv::shell {

std::shared_ptr<CallBook::Call> CallBook::open(Json id, LineWriter to) {
    auto call = std::make_shared<Call>();
    call->id = std::move(id);
    call->to = std::move(to);
    std::lock_guard lock(mutex_);
    open_.insert(call);
    return call;
}

void CallBook::answer(const std::shared_ptr<Call>& call, const Answer& answer) {
    if (call->answered.exchange(true)) return;
    // Written without the lock, so the writer may use the book again, and before the erase, so a
    // waiter wakes after the writer has returned.
    call->to(answer_line(call->id, answer));
    std::lock_guard lock(mutex_);
    open_.erase(call);
    if (open_.empty()) idle_.notify_all();
}

bool CallBook::wait_until_answered(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return open_.empty(); });
}

void CallBook::answer_all(const Answer& answer) {
    std::vector<std::shared_ptr<Call>> left;
    {
        std::lock_guard lock(mutex_);
        // answer() takes the same mutex and erases from the set, so it cannot run while the set is
        // walked.
        left.assign(open_.begin(), open_.end());
    }
    for (const auto& call : left) this->answer(call, answer);
}

void invoke_request(Request request, std::string window, Shell& shell, const InvokeHandler& invoke,
                    const std::shared_ptr<CallBook>& calls, LineWriter to) {
    const std::string name = request.command;
    Invocation invocation;
    invocation.command = name;
    invocation.args = std::move(request.args);
    invocation.window_label = std::move(window);
    invocation.app = &shell;
    auto call = calls->open(std::move(request.id), std::move(to));
    invocation.responder = Responder([calls, call](Answer answer) { calls->answer(call, answer); },
                                     Json("Command " + name + " ended without an answer"));

    // No shell serves plugin commands of its own.
    const bool handled = !name.starts_with("plugin:") && invoke && invoke(std::move(invocation));
    if (!handled) invocation.responder.reject(Json("Command " + name + " not found"));
}

void invoke_line(std::string_view line, Shell& shell, const InvokeHandler& invoke,
                 const std::shared_ptr<CallBook>& calls, LineWriter to) {
    auto request = parse_request(line);
    if (!request) {
        to(answer_line(request.error().id, Answer{false, Json(request.error().text)}));
        return;
    }
    std::string window = request->window;
    invoke_request(std::move(*request), std::move(window), shell, invoke, calls, std::move(to));
}

}  // namespace zv::shell
