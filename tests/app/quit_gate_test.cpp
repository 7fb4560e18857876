// The quit gate: it passes without a result writer, waits for a writer that
// finishes, gives up at the deadline and refuses for good once the writer
// ended abnormally; the explanation in the interface's language.

#include "app/quit_gate.hpp"

#include <gtest/gtest.h>

#include "fake_shell.hpp"

#include <chrono>
#include <thread>

namespace zv::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

// A writer thread that ends when told, normally or not.
ResultWriterThread writer(std::shared_ptr<std::atomic<int>> end) {
    ResultWriterThread w;
    w.thread = std::thread([end, finished = w.finished, abnormal = w.ended_abnormally] {
        while (end->load() == 0) std::this_thread::sleep_for(1ms);
        if (end->load() == 2) abnormal->store(true);
        finished->store(true);
    });
    return w;
}

class QuitGate : public ::testing::Test {
protected:
    // A writer a failed test left running must not outlive the test.
    void TearDown() override {
        end_->store(1);
        if (!slot_) return;
        if (auto& w = *slot_->writer.lock(); w && w->thread.joinable()) w->thread.join();
    }
    void register_writer() {
        slot_ = std::make_shared<LiveResultWriterSlot>();
        *slot_->writer.lock() = writer(end_);
        app_.services.live.result_writer.place(slot_);
    }
    // Moves the fake clock past the deadline once the gate has had a few polls.
    std::thread time_runs_out() {
        return std::thread([this] {
            std::this_thread::sleep_for(50ms);
            clock_.advance(6s);
        });
    }

    FakeShell app_;
    core::FakeClock clock_;
    std::shared_ptr<LiveResultWriterSlot> slot_;
    std::shared_ptr<std::atomic<int>> end_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(QuitGate, PassesWithoutAWriterAndOnceTheWriterFinishes) {
    EXPECT_TRUE(settle_live_before_exit(app_.services, clock_));

    register_writer();
    std::thread finishes([this] {
        std::this_thread::sleep_for(30ms);
        end_->store(1);
    });
    EXPECT_TRUE(settle_live_before_exit(app_.services, clock_));
    finishes.join();
    EXPECT_FALSE(slot_->writer.lock()->has_value());  // joined once; later gates pass at once
    EXPECT_TRUE(settle_live_before_exit(app_.services, clock_));
}

TEST_F(QuitGate, AWriterStillSavingAtTheDeadlineKeepsTheAppOpenUntilItFinishes) {
    register_writer();
    auto clock_thread = time_runs_out();
    EXPECT_FALSE(settle_live_before_exit(app_.services, clock_));
    clock_thread.join();
    EXPECT_FALSE(slot_->failed.load());
    end_->store(1);  // the disk was freed
    EXPECT_TRUE(settle_live_before_exit(app_.services, clock_));
}

TEST_F(QuitGate, AWriterThatEndedAbnormallyFailsEveryLaterGate) {
    register_writer();
    end_->store(2);
    EXPECT_FALSE(settle_live_before_exit(app_.services, clock_));
    EXPECT_TRUE(slot_->failed.load());
    EXPECT_FALSE(settle_live_before_exit(app_.services, clock_));
}

TEST_F(QuitGate, ARefusedExitIsPreventedAndExplainedInTheInterfaceLanguage) {
    register_writer();
    end_->store(2);
    auto language = std::make_shared<InterfaceLanguage>();
    *language->text.lock() = "es-ES";
    app_.services.shell_side.interface_language.place(language);

    shell::RunEvent event;
    hold_exit_for_unsaved_results(app_, app_.services, event);
    EXPECT_TRUE(event.prevent_exit);
    const auto dialogs = app_.dialogs_seen();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Zarnel Vodeviv");
    EXPECT_TRUE(dialogs[0].message.starts_with("Vodeviv sigue abierto porque")) << dialogs[0].message;

    // A language that is busy right now reads as English.
    auto busy = language->text.lock();
    unsaved_results_dialog(app_, app_.services, true);
    EXPECT_TRUE(app_.dialogs_seen().back().message.starts_with("Vodeviv cannot restart to update"));
}

}  // namespace
}  // namespace zv::app
