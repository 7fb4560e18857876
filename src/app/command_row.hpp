#pragma once

// One row of the IPC command table, apart from the table so that the files
// that contribute rows need not include the table that gathers them.

#include "app/command.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zv::app {

struct Services;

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

// Takes the invocation over and answers it exactly once, in place or later
// from its task, with the application's services it was bound to.
using CommandEntry = void (*)(Services&, Invocation&&);

// A service a command cannot run without, by name. The table is bound to the
// services only when every row's needs are held, so a missing one stops the
// start instead of failing a call.
struct CommandNeed {
    std::string_view what;
    bool (*held)(const Services&) = nullptr;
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

struct CommandRow {
    std::string_view name;
    CommandOwner owner = CommandOwner::app_services;
    ExecutionClass execution = ExecutionClass::task;
    CommandEntry entry = nullptr;
    CommandDoc doc = {};
    std::span<const CommandNeed> needs = {};
};

// The rows, each needing `needs`.
std::vector<CommandRow> needing(std::span<const CommandNeed> needs, std::vector<CommandRow> rows);

}  // namespace zv::app
