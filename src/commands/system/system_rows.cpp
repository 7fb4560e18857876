/*
 * Connects command names to the system commands. Each handler names the arguments to take from the
 * invocation and a function that receives them, and leaves the reply to a shared helper. Four
 * handlers go through file_command and get an AppState from which they pass on a database or
 * executor; the diagnostic one is answered in place and needs neither. system_command_rows puts
 * the handlers in a table together with owner, execution class and descriptive texts.
 */
#include "commands/command_rows.hpp"
#include "commands/system/seen_changelog.hpp"
#include "commands/system/system.hpp"
#include "commands/system/viewer_diagnostic.hpp"
#include "core/try.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kSystemCommandOwner = CommandOwner::app_services;
constexpr CommandOwner kDesktopCommandOwner = CommandOwner::desktop;

// ---- telemetry folders --------------------------------------------------------------

void validate_telemetry_directory(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string path, std::string sim) {
            // The commands:: prefix is needed: inside this namespace the bare name finds the
            // handler itself, which takes other parameters.
            return commands::validate_telemetry_directory(s.blocking, std::move(path), std::move(sim));
        },
        arg("path"), arg("sim"));
}

// Unlike the handler above, which passes the simulator on as text and lets the command judge it,
// this one turns "sim" into a SimulatorKind through simulator_kind_arg.
void open_telemetry_directory(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, core::SimulatorKind sim) {
            // The database is reached through sync_service here, while the changelog handlers use
            // s.database; sync_service has to be set by the time this runs.
            return commands::open_telemetry_directory(s.sync_service->db, s.blocking, sim);
        },
        [](const Invocation& call) { return simulator_kind_arg(call, "sim"); });
}

// ---- the viewer's diagnostics -------------------------------------------------------

struct DiagnosticArgs {
    std::string phase;
    std::string code;
};

// Gathers both texts into one value, because the in-place handler below receives its arguments as
// a single object.
std::expected<DiagnosticArgs, Json> diagnostic_args(const Invocation& inv) {
    auto phase = ZV_TRY(json_arg<std::string>(inv, "phase"));
    auto code = ZV_TRY(json_arg<std::string>(inv, "code"));
    return DiagnosticArgs{std::move(phase), std::move(code)};
}

void log_divuved_viewer_diagnostic(CommandServices&, Invocation&& inv) {
    answer_in_place(std::move(inv), diagnostic_args, [](DiagnosticArgs& args, Invocation& call) -> Reply {
        // The window label is taken from the invocation, not from the arguments, so the command's
        // main-window check does not depend on what the caller wrote into phase or code.
        return to_reply(commands::log_divuved_viewer_diagnostic(call.window_label, args.phase, args.code));
    });
}

// ---- the changelog marker ------------------------------------------------------------

void get_seen_changelog_version(CommandServices& services, Invocation&& inv) {
    // No machine id is passed here or in the record handler, so both use the default,
    // storage::system_machine_id(). Reading and writing need the same source, since the setting is
    // encrypted with it.
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::get_seen_changelog_version(s.database); });
}

void record_seen_changelog_version(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string version) {
            return commands::record_seen_changelog_version(s.database, std::move(version));
        },
        arg("version"));
}

}  // namespace

// The argument and answer texts are written by hand and have to follow the code: the names in
// .args match the strings given to arg, json_arg and simulator_kind_arg, and the quoted errors
// match those the commands return. The 200 in the diagnostic summary repeats
// kViewerDiagnosticBudget. The diagnostic row is the one without kNeedsAppState, as its handler
// ignores the services.
std::vector<CommandRow> system_command_rows() {
    return {
        {"validate_telemetry_directory", kSystemCommandOwner, ExecutionClass::task, validate_telemetry_directory,
         {.summary = "Whether a folder exists, how many telemetry files of the simulator it holds and whether it is "
                     "the simulator's default folder.",
          .args = "path: string, sim: string",
          .answer = "{exists: bool, fileCount: number, isDefaultPath: bool}; rejects with \"Unknown sim: …\""},
         kNeedsAppState},
        {"open_telemetry_directory", kSystemCommandOwner, ExecutionClass::task, open_telemetry_directory,
         {.summary = "Opens the simulator's telemetry folder in the file manager once it passed the local-folder rules.",
          .args = "sim: SimulatorKind",
          .answer = "null; rejects with an error text"}, kNeedsAppState},
        {"log_divuved_viewer_diagnostic", kSystemCommandOwner, ExecutionClass::in_place, log_divuved_viewer_diagnostic,
         {.summary = "Logs a failure of the main window's viewer from a fixed vocabulary, at most 200 lines a run.",
          .args = "phase: string, code: string",
          .answer = "null; rejects with \"permission_denied\" or \"invalid_diagnostic\""}},
        {"get_seen_changelog_version", kDesktopCommandOwner, ExecutionClass::task, get_seen_changelog_version,
         {.summary = "The highest version whose release notes were shown.",
          .answer = "string | null (none stored, or the stored value is not a version)"},
         kNeedsAppState},
        {"record_seen_changelog_version", kDesktopCommandOwner, ExecutionClass::task, record_seen_changelog_version,
         {.summary = "Records that a version's release notes were shown; the marker never moves back.",
          .args = "version: string",
          .answer = "string (the marker in force); rejects with \"Not a version\" or the store's error text"},
         kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
