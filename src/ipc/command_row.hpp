#pragma once

// One row of an IPC command table: the command's name, owner, how it runs,
// its entry and what the IPC reference says of it. Apart from any table, so
// that the modules that contribute rows need not include the one that
// gathers them.

#include "ipc/invocation.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace zv::ipc {

// The subsystem that owns a command; the number is the one command lists
// give it.
enum class CommandOwner : std::uint8_t {
    iracing_files = 4,          // iRacing telemetry files, and the account identity
    lmu_files = 5,              // Le Mans Ultimate telemetry files
    live_host = 6,              // live observation: switch, source, snapshot and reads
    live_kernel = 7,            // the live objective and strategy policy
    analysis_reads = 8,         // analysis index, lap and history reads, imported saves
    app_services = 9,           // history, sync, operations, recovery, system and windows
    account = 11,               // sign-in, deletions and feedback of the account
    reference_reads = 12,       // imported and public reference laps
    historical = 13,            // historical pages and the local session lists
    historical_exercises = 14,  // historical exercises, setups and comparisons
    races = 16,                 // races and their programmes
    programmes = 18,            // programme runs and button bindings
    overlays = 22,              // overlay scenes and their runtime
    overlay_editor = 23,        // overlay editing and proposals
    native_deck = 25,           // the native deck: voice, audio and radar
    sim_controls = 26,          // simulator controls, pit and chat, the deck device
    sim_replay = 27,            // replay and cameras
    engineer = 29,              // the engineer's conversations and connections
    engineer_panels = 30,       // the engineer's panels
    desktop = 34,               // dashboard, updates, text size, diagnostics
};

enum class ExecutionClass : std::uint8_t { task, in_place };

// A service a command cannot run without, by name, among the services `S` its
// rows are bound to. The table is bound to the services only when every row's
// needs are held, so a missing one stops the start instead of failing a call.
template <class S>
struct CommandNeedOf {
    std::string_view what;
    bool (*held)(const S&) = nullptr;
};

// What the IPC reference (docs/ipc.md, written by tools/ipc_reference) says of
// a command. It is declared with the command's row so that the reference
// cannot fall behind the table; every field is literal text:
// - `summary`: one sentence on what the command does.
// - `args`: the keys of the arguments object, "name: type" separated by ", ";
//   a name ending in "?" may be absent or null. Empty: no arguments.
// - `answer`: the result's type or JSON shape, then what a rejection carries.
// - `events`: the events the command emits on its way, separated by ", ".
struct CommandDoc {
    std::string_view summary = {};
    std::string_view args = {};
    std::string_view answer = "null";
    std::string_view events = {};
};

// One command of a module that serves commands on the services `S` it is
// given: a feature holds its rows on its own services record, and the
// application binds them to the part of its services that record is.
// `entry` takes the invocation over and answers it exactly once, in place or
// later from its task.
template <class S>
struct CommandRowOf {
    std::string_view name;
    CommandOwner owner = CommandOwner::app_services;
    ExecutionClass execution = ExecutionClass::task;
    void (*entry)(S&, Invocation&&) = nullptr;
    CommandDoc doc = {};
    std::span<const CommandNeedOf<S>> needs = {};
};

}  // namespace zv::ipc
