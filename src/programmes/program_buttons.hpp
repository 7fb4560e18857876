#pragma once

// The listener of the controller buttons bound to programme actions: while a
// programme is active it keeps the bound controls registered as input
// routes, measures how long one is held and, after a second, runs its
// action; it also follows a button detection to its end. It runs on its own
// thread and shares the bindings state's lock with the bindings commands.

#include "core/clock.hpp"
#include "devices/input_routes.hpp"
#include "kernel/programme/hold_prompt.hpp"
#include "programmes/bindings_notice.hpp"
#include "programmes/bindings_state.hpp"
#include "programmes/button_listener.hpp"
#include "programmes/button_watch.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace zv::programmes {

enum class HeldButtonOutcome : std::uint8_t { acted_with_change, acted_without_change, failed };

// In payload order.

// What the listener reaches of the programme and voice sides. None of these
// is called with the bindings state lock held.
class ProgrammeButtonHost {
public:
    virtual ~ProgrammeButtonHost() = default;
    virtual bool held_button_programme_active() = 0;
    virtual HeldButtonOutcome held_button_act(ProgrammeButtonAction action) = 0;
    virtual std::vector<ControlBinding> push_to_talk_bindings() = 0;
    virtual void emit_bindings_change(BindingsChangeReason reason) = 0;
};

// The hold progress the programme view shows; the live kernel carries the
// one the listener writes.
using HoldStatusCell = kernel::HoldPromptCell;

// Consecutive failed registrations → wait before the next: 1, 5, 15, then 30 s.
std::chrono::seconds listening_back_off(std::uint64_t failures_before);

class ProgrammeButtons final : public ProgrammeButtonListener {
public:
    ProgrammeButtons(std::shared_ptr<ProgrammeBindingsState> state, std::shared_ptr<devices::RouteRegistrar> routes,
                     std::shared_ptr<ProgrammeButtonHost> host, std::shared_ptr<HoldStatusCell> hold,
                     std::shared_ptr<core::Clock> clock);
    ~ProgrammeButtons() override;

    // Starts "divuved-program-buttons"; the error text when it cannot start.
    std::expected<void, std::string> start();
    // Sets the stop flag, waits for the thread at most 500 ms (joining it when
    // it ended), then releases every route and clears the hold status.
    void quit();

    // One pass: what the thread does between two waits. The pause it chose
    // is what `wait` then spends.
    std::chrono::milliseconds tick();
    // The wait after a tick: on the listening routes' channel when nothing is
    // held and no detection is open; with nothing to listen to (no binding,
    // or no programme active) until a binding, a detection or a programme
    // comes, or a kept detection's view expires; else the pause.
    void wait(std::chrono::milliseconds pause);

    std::vector<ControlBinding> push_to_talk_controls() override;
    ListenerView view() override;
    void apply_bindings(const ProgramBindings& bindings) override;
    void bindings_changed() override { hear_news(); }
    void programme_changed() override { hear_news(); }
    std::expected<void, BindingError> start_detection(ProgrammeButtonAction action) override;

private:
    struct Detection {
        std::shared_ptr<devices::RouteRegistration> route;
        std::uint64_t epoch = 0;
        core::MonotonicTime deadline{};
        ProgrammeButtonAction action = ProgrammeButtonAction::repeat;
    };

    void run();
    // Wakes a rest; with the state lock free.
    void hear_news();
    // With the state lock held: whether the thread may sleep until news
    // comes, and until when at the latest.
    std::optional<core::MonotonicTime> rest_until(core::MonotonicTime now) const;
    // All of these with the state lock held.
    void rearm();
    void cancel_detection();
    void note_listening_failure(core::MonotonicTime now, std::string_view why);
    void record_detection(DetectionRecord record, core::MonotonicTime now);
    void handle_presses(core::MonotonicTime now, std::vector<devices::RouteEvent> events);
    void follow_detection(core::MonotonicTime now);
    std::uint64_t next_epoch();

    std::shared_ptr<ProgrammeBindingsState> state_;
    std::shared_ptr<devices::RouteRegistrar> routes_;
    std::shared_ptr<ProgrammeButtonHost> host_;
    std::shared_ptr<HoldStatusCell> hold_;
    std::shared_ptr<core::Clock> clock_;
    std::stop_source stop_;
    std::atomic<bool> ended_{false};
    std::thread thread_;

    // Guarded by the state's lock.
    std::shared_ptr<devices::RouteRegistration> listening_;
    std::uint64_t listening_epoch_ = 0;
    std::uint64_t registrations_ = 0;
    bool routes_out_ = false;
    std::uint64_t routes_out_count_ = 0;
    std::vector<ButtonWatch> watches_;
    std::vector<devices::RouteEvent> press_queue_;
    std::optional<Detection> detection_;
    std::optional<DetectionRecord> detection_record_;
    std::optional<core::MonotonicTime> detection_recorded_at_;
    std::optional<BindingError> error_;
    std::uint64_t failures_ = 0;
    std::optional<core::MonotonicTime> retry_at_;
    std::optional<core::MonotonicTime> listening_since_;
    // Whether the last tick found a programme active, and the news counted
    // so far and by then: the tick reads the programme without the lock,
    // so what came after it makes the wait look again instead of resting.
    bool programme_active_ = false;
    std::uint64_t news_ = 0;
    std::uint64_t news_ticked_ = 0;
    // The waker of a rest in progress.
    std::shared_ptr<core::ClockWaker> rest_waker_;
    // Filled under the lock, handled after it is released.
    std::vector<ProgrammeButtonAction> queued_actions_;
    std::vector<BindingsChangeReason> queued_reasons_;
};

}  // namespace zv::programmes
