#pragma once

// A live source that answers a script: each read takes the next result, and
// once the script is spent every read answers "no change". A read can be held
// (the thread blocks inside it until released), standing in for a source stuck
// in a system call. Header-only: suites that use it link the live module.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "live/runtime.hpp"
#include "live/source.hpp"

namespace zv::test {

struct SourceScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<live::LiveReadResult> results;
    std::size_t reads = 0;
    std::size_t opens = 0;
    std::size_t closes = 0;
    bool hold = false;     // reads block while set
    bool holding = false;  // a read is blocked now
    bool pending = false;

    void push(live::LiveReadResult result) {
        const std::scoped_lock lock(mutex);
        results.push_back(std::move(result));
    }
    void push(live::LiveReadCode code) { push(live::LiveReadResult{code, std::nullopt, std::nullopt}); }
    void push_frame(live::LiveFrame frame) {
        push(live::LiveReadResult{live::LiveReadCode::frame, std::nullopt, std::move(frame)});
    }
    void set_hold(bool value) {
        {
            const std::scoped_lock lock(mutex);
            hold = value;
        }
        changed.notify_all();
    }
    std::size_t read_count() {
        const std::scoped_lock lock(mutex);
        return reads;
    }
    bool spent() {
        const std::scoped_lock lock(mutex);
        return results.empty();
    }
};

class ScriptedSource final : public live::LiveSource {
public:
    ScriptedSource(live::SimulatorKind kind, std::shared_ptr<SourceScript> script)
        : kind_(kind), script_(std::move(script)) {}

    live::SimulatorKind kind() const override { return kind_; }
    live::LiveReadResult read_next(std::uint64_t) override {
        std::unique_lock lock(script_->mutex);
        script_->holding = script_->hold;
        script_->changed.notify_all();
        script_->changed.wait(lock, [this] { return !script_->hold; });
        script_->holding = false;
        ++script_->reads;
        if (script_->results.empty()) return {live::LiveReadCode::no_new_tick, std::nullopt, std::nullopt};
        live::LiveReadResult result = std::move(script_->results.front());
        script_->results.pop_front();
        return result;
    }
    bool pending() const override {
        const std::scoped_lock lock(script_->mutex);
        return script_->pending;
    }
    void close() override {
        const std::scoped_lock lock(script_->mutex);
        ++script_->closes;
    }

private:
    live::SimulatorKind kind_;
    std::shared_ptr<SourceScript> script_;
};

// Opens a scripted source over the script of the simulator asked for; the
// kind it reports can be set apart from the one asked for.
class ScriptedFactory final : public live::LiveSourceFactory {
public:
    std::shared_ptr<SourceScript> iracing = std::make_shared<SourceScript>();
    std::shared_ptr<SourceScript> lmu = std::make_shared<SourceScript>();
    std::optional<live::SimulatorKind> reported_kind;

    std::shared_ptr<SourceScript> script(live::SimulatorKind simulator) {
        return simulator == live::SimulatorKind::lmu ? lmu : iracing;
    }
    std::unique_ptr<live::LiveSource> open_live_source(live::SimulatorKind simulator) override {
        auto chosen = script(simulator);
        {
            const std::scoped_lock lock(chosen->mutex);
            ++chosen->opens;
        }
        return std::make_unique<ScriptedSource>(reported_kind.value_or(simulator), chosen);
    }
};

}  // namespace zv::test
