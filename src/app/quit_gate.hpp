#pragma once

// Before the application quits, or restarts to install an update, the stint
// results that live observation still holds must be written. The gate waits a
// short while for the writer; when it does not finish, the caller keeps the
// application open and tells the user why.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "observation/result_writer_slot.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zv::app {

struct Services;

using observation::LiveResultWriterSlot;
using observation::ResultWriterThread;

// The interface language as the front end set it ("en", "es", ...).
struct InterfaceLanguage {
    core::async::Mutex<std::string> text;
};

inline constexpr std::chrono::seconds kSettleDeadline{5};

// True when no stint results are left unsaved: live observation stopped
// (up to 5 s) without results retained in memory, and no writer registered,
// none left, or it finished normally within the deadline. Blocks at most
// about the two deadlines and never waits on the slot's lock.
bool settle_live_before_exit(const Services& services, const core::Clock& clock);
bool settle_live_before_exit(const Services& services);

// The explanation, in Spanish when the interface language is Spanish.
std::string_view unsaved_results_text(bool update_restart, bool spanish);

// Shows the main window and hands the explanation to the shell as a message
// dialog; does not wait for the user.
void unsaved_results_dialog(shell::Shell& app, const Services& services, bool update_restart);

// The exit-request handler's part: a request that the gate refuses is
// prevented and explained.
void hold_exit_for_unsaved_results(shell::Shell& app, const Services& services, shell::RunEvent& event);

}  // namespace zv::app
