/*
 * Joins each file command name to the code that runs it and returns the finished rows for the
 * command table. Each handler takes the services and an Invocation, names a reader for the
 * arguments if there are any, and hands file_command a lambda that calls the function of the same
 * name in zv::commands, or in ibt for the upload queue. The lambda receives the AppState and the
 * value that the reader produced, and answers with a task. Work on lists of file ids goes through
 * id_batch, and get_iracing_config_instructions alone bypasses file_command, since it needs no
 * AppState. The handlers keep no state of their own, and file_command_rows at the end is the only
 * way to reach them from outside.
 */
#include "commands/command_rows.hpp"

#include "commands/files/ibt_file_lists.hpp"
#include "commands/files/ibt_process.hpp"
#include "commands/files/ibt_queue.hpp"
#include "commands/files/ibt_scan.hpp"
#include "commands/files/ibt_settings.hpp"
#include "commands/files/lmu_file_lists.hpp"
#include "commands/files/lmu_process.hpp"
#include "commands/files/lmu_queue.hpp"
#include "commands/files/lmu_scan.hpp"
#include "commands/files/lmu_settings.hpp"
#include "core/log.hpp"
#include "ibt/requeue.hpp"
#include "storage/recordings/file_list.hpp"
#include "storage/recordings/file_settings.hpp"
#include "files/file_claims.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace zv::commands::rows {

namespace {

using commands::CommandReply;
using core::async::Task;

// Owners in the command table: the files of each simulator.
constexpr CommandOwner kIbtCommandOwner = CommandOwner::iracing_files;
// Must be passed explicitly to each Le Mans Ultimate row below, because the row builder falls back
// to the iRacing owner.
constexpr CommandOwner kLmuCommandOwner = CommandOwner::lmu_files;

// Builds a reader that runs later, when the invocation is parsed. The lambda copies the
// string_view but not its characters, so the key must outlive the call; the callers here pass
// string literals. For {"sinceDays": 7} the reader made by u32_arg("sinceDays") yields 7, which
// becomes the days parameter of the handler's lambda.
auto u32_arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<std::uint32_t>(inv, key); };
}
// Same lifetime rule for the key as in u32_arg. The list read here is moved through the handler
// into the command, so no handler looks at the ids itself.
auto texts_arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<std::vector<std::string>>(inv, key); };
}
// Shared by the plain and the paginated iRacing list, so that both accept exactly the same filter
// object. The Le Mans Ultimate list has its own parser and must not use this one.
auto ibt_filter_arg() {
    return [](const Invocation& inv) { return record_arg(inv, "filter", storage::ibt_file_filter_from_json); };
}

// ---- iRacing settings, status and configuration -----------------------------

void get_ibt_settings(CommandServices& services, Invocation&& inv) {
    // The commands:: qualifier matters in this and the following handlers: inside this namespace
    // the bare name finds the handler itself, which takes services and an Invocation and not a
    // database.
    file_command(services, std::move(inv), [](AppState& s) { return commands::get_ibt_settings(s.database); });
}

// The reader at the end turns the "settings" record into IbtSettings before the lambda runs, so
// the command receives a typed value and no raw JSON.
void set_ibt_settings(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, storage::IbtSettings settings) {
            // Hands over only the restart part of the iRacing controls, which lets the save point
            // the watcher at a changed folder. The Le Mans Ultimate counterpart takes its whole
            // control object.
            return commands::set_ibt_settings(s.database, s.controls.ibt->restart, std::move(settings));
        },
        [](const Invocation& call) { return record_arg(call, "settings", storage::ibt_settings_from_json); });
}

void mark_file_list_seen(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::mark_file_list_seen(s.database); });
}

// Takes s.blocking besides the database, as do the other handlers here whose command looks at
// files on disk; commands that work on the database alone are not given it.
void check_iracing_config_cmd(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::check_iracing_config_cmd(s.database, s.blocking); });
}

// Gets no database, because the answer comes from the simulator's own app.ini and does not depend
// on the stored settings.
void check_iracing_telemetry_flags_cmd(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::check_iracing_telemetry_flags_cmd(s.blocking); });
}

// The status function returns a finished value and not a task. ready wraps such a value so that
// the lambda still gives file_command something to await; the other uses of ready below serve the
// same end. The database is not involved.
void get_ibt_status(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) {
        return ready(commands::get_ibt_status(*s.ibt_watcher, s.controls.ibt->health));
    });
}

void get_telemetry_directory(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::get_telemetry_directory(s.database); });
}

// Works without an AppState, so it calls spawn_command_task directly and leaves the services
// unnamed. That function wants a reader and a body: the reader ignores the invocation and yields a
// dummy 0, which the body ignores in turn. The row of this command declares an empty list of needs
// to match; if the handler ever starts to use the AppState, both places have to change together.
void get_iracing_config_instructions(CommandServices&, Invocation&& inv) {
    spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<int, Json> { return 0; },
        [](int, Invocation&) -> Task<Reply> { co_return Json(commands::get_iracing_config_instructions()); });
}

// ---- iRacing lists, counts, ranges and estimates ------------------------------

void get_ibt_file_counts(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::get_ibt_file_counts(s.database); });
}

// The filter is parsed by the reader and passed on by the lambda unchanged. This command answers
// with the bare list, while get_ibt_files_paginated adds the total and whether more files follow.
void get_ibt_files(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, storage::IbtFileFilter filter) { return commands::get_ibt_files(s.database, filter); },
        ibt_filter_arg());
}

void get_ibt_files_paginated(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, storage::IbtFileFilter filter) {
            return commands::get_ibt_files_paginated(s.database, filter);
        },
        ibt_filter_arg());
}

// Written as a coroutine because the command's own result is not yet a CommandReply: it is awaited
// first and then converted. The coroutine holds s as a reference, so the AppState must still exist
// when the body runs.
void get_processed_ibt_files(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) -> Task<CommandReply> {
        co_return CommandReply(co_await commands::get_processed_ibt_files(s.database));
    });
}

// The key "sinceDays" is shared with get_discovered_file_ids_by_date_range, so a caller can ask
// for the summary of a period and then for its ids with the same argument. {"sinceDays": 30} calls
// both commands with days equal to 30.
void get_files_by_date_range(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::uint32_t days) { return commands::get_files_by_date_range(s.database, days); },
        u32_arg("sinceDays"));
}

// Answers with ids and not with records, which is the form that the commands reading "fileIds"
// take, for example process_ibt_files.
void get_discovered_file_ids_by_date_range(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::uint32_t days) {
            return commands::get_discovered_file_ids_by_date_range(s.database, days);
        },
        u32_arg("sinceDays"));
}

// Takes no arguments: the files to estimate are found through the database, and their headers are
// then read from disk, which is why s.blocking goes along.
void estimate_ibt_laps(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv), [](AppState& s) { return commands::estimate_ibt_laps(s.database, s.blocking); });
}

// ---- iRacing processing, sync and progress ------------------------------------

void process_ibt_file(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string path) {
            return commands::process_ibt_file(s.database, *s.ibt_watcher, std::move(path));
        },
        arg("filePath"));
}

// Returns as soon as the batch is accepted, not when the files are done, so the reply carries no
// results for single files; those follow through the events named in the row. The call gives a
// finished value, hence ready, whereas process_lmu_files already returns a task.
void process_ibt_files(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::vector<std::string> ids) {
            return ready(commands::process_ibt_files(s.ibt_batch(), std::move(ids)));
        },
        texts_arg("fileIds"));
}

void sync_ibt_files(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::vector<std::string> ids) {
            // Calls into ibt and not commands, as uploading is a requeue of files already
            // processed. What it needs from the application comes bundled from s.requeue(), in the
            // way s.ibt_batch() serves processing.
            return ready(ibt::sync_ibt_files(s.requeue(), std::move(ids)));
        },
        texts_arg("fileIds"));
}

// ---- iRacing folder scan, skip, unskip, retry, refresh --------------------------

void scan_ibt_folder(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv), [](AppState& s) { return commands::scan_ibt_folder(s.database, s.blocking); });
}

// Common path of the skip, unskip and retry commands of both simulators. Run is called with a
// database handle and the ids and must return something awaitable whose result converts to
// CommandReply. The argument key is fixed to "fileIds", so a command that uses another key or
// needs more than the database cannot go through here.
template <class Run>
void id_batch(CommandServices& services, Invocation&& inv, Run run) {
    file_command(
        services, std::move(inv),
        [run](AppState& s, std::vector<std::string> ids) -> Task<CommandReply> {
            // run is a capture and lives in the lambda object, not in the coroutine frame, so that
            // object must still exist when this line is reached. The ids are a parameter of the
            // coroutine and can be moved out, as they are used only once.
            co_return CommandReply(co_await run(s.database, std::move(ids)));
        },
        texts_arg("fileIds"));
}

void skip_ibt_files(CommandServices& services, Invocation&& inv) {
    // The handle arrives by value: id_batch passes s.database as an lvalue, so it is copied, and
    // moving the copy onward leaves the AppState's own handle untouched. The other id_batch
    // callers rely on the same.
    id_batch(services, std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::skip_ibt_files(std::move(db), std::move(ids));
    });
}

void unskip_ibt_files(CommandServices& services, Invocation&& inv) {
    id_batch(services, std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::unskip_ibt_files(std::move(db), std::move(ids));
    });
}

void retry_failed_ibt_files(CommandServices& services, Invocation&& inv) {
    id_batch(services, std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::retry_failed_ibt_files(std::move(db), std::move(ids));
    });
}

// Does not use id_batch, because there is no id list to read: the command picks the discovered
// files itself.
void skip_all_discovered_files(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::skip_all_discovered_files(s.database); });
}

void retry_stalled_file(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) {
            // The process-wide registry tells the command which files are being processed right
            // now, so that a file still being worked on is not put back. A separate registry
            // instance would know nothing of those claims.
            return commands::retry_stalled_file(s.database, files::TelemetryFileRegistry::process_wide(), std::move(id));
        },
        arg("fileId"));
}

// Takes the id of a session, not of a file; the command finds the source files that belong to it.
// The sync object is passed along because the session has to be an owned one.
void refresh_session_analysis(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) {
            return commands::refresh_session_analysis(s.database, *s.sync, std::move(id));
        },
        arg("sessionId"));
}

// ---- Le Mans Ultimate ----------------------------------------------------------

void get_lmu_settings(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::get_lmu_settings(s.database); });
}

void set_lmu_settings(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, storage::LmuSettings settings) {
            // Passes the whole control object by reference, so s.controls.lmu must be set before
            // this command can run. The same object is read by get_lmu_status.
            return commands::set_lmu_settings(s.database, *s.controls.lmu, std::move(settings));
        },
        [](const Invocation& call) { return record_arg(call, "settings", storage::lmu_settings_from_json); });
}

void mark_lmu_file_list_seen(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::mark_lmu_file_list_seen(s.database); });
}

void check_lmu_config_cmd(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::check_lmu_config_cmd(s.database, s.blocking); });
}

// Ignores the AppState but still goes through file_command, so its row keeps the default needs,
// unlike the iRacing instructions.
void get_lmu_config_instructions(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState&) { return ready(commands::get_lmu_config_instructions()); });
}

void get_lmu_telemetry_directory(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv), [](AppState& s) { return commands::get_lmu_telemetry_directory(s.database); });
}

// Reads the watcher together with the same control object that set_lmu_settings works on, where
// the iRacing status takes a separate health value.
void get_lmu_status(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return ready(commands::get_lmu_status(*s.lmu_watcher, *s.controls.lmu)); });
}

void get_lmu_file_counts(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) { return commands::get_lmu_file_counts(s.database); });
}

// The filter has its own type and parser here, although the argument key is "filter" for both
// simulators; a filter record is therefore checked against the rules of the simulator whose
// command was called.
void get_lmu_files_paginated(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, storage::LmuFileFilter filter) {
            return commands::get_lmu_files_paginated(s.database, filter);
        },
        [](const Invocation& call) { return record_arg(call, "filter", storage::lmu_file_filter_from_json); });
}

// Takes the id of a registered file, where process_ibt_file takes a path, so a file has to be
// registered by a scan or by the watcher before it can be processed this way.
void process_lmu_file(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) { return commands::process_lmu_file(s.lmu_batch(), std::move(id)); },
        arg("fileId"));
}

// Reads one "request" record and not a bare "fileIds" list, because the files may be chosen by ids
// or by a filter. The parsed LmuBatchRequest is moved on whole, and the choice between the two is
// left to the command.
void process_lmu_files(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, commands::LmuBatchRequest request) {
            return commands::process_lmu_files(s.lmu_batch(), std::move(request));
        },
        [](const Invocation& call) { return record_arg(call, "request", commands::lmu_batch_request_from_json); });
}

// Gives the reply as JSON text: true becomes the four characters true without quotes, which the
// caller reads as a boolean and not as a string.
CommandReply json_bool(bool value) { return CommandReply(std::string(value ? "true" : "false")); }

// The "operationId" names a running batch, not a file. Pausing gives its bool at once, so the
// value is turned into a reply by json_bool and then wrapped by ready; the resume handler below
// follows the same two steps.
void pause_lmu_batch(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) { return ready(json_bool(commands::pause_lmu_batch(s.lmu_batch(), id))); },
        arg("operationId"));
}

void resume_lmu_batch(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv),
        [](AppState& s, std::string id) {
            return ready(json_bool(commands::resume_lmu_batch(s.lmu_batch(), id)));
        },
        arg("operationId"));
}

// From here the id lists share id_batch with the iRacing handlers; only the command called inside
// the lambda decides which simulator's files are touched.
void skip_lmu_files(CommandServices& services, Invocation&& inv) {
    id_batch(services, std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::skip_lmu_files(std::move(db), std::move(ids));
    });
}

void unskip_lmu_files(CommandServices& services, Invocation&& inv) {
    id_batch(services, std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::unskip_lmu_files(std::move(db), std::move(ids));
    });
}

void retry_failed_lmu_files(CommandServices& services, Invocation&& inv) {
    id_batch(services, std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::retry_failed_lmu_files(std::move(db), std::move(ids));
    });
}

void skip_all_discovered_lmu_files(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::skip_all_discovered_lmu_files(s.database); });
}

// Needs s.blocking as well as the database, since each candidate has to be compared with what is
// on disk before its entry is dropped.
void prune_missing_lmu_files(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return commands::prune_missing_lmu_files(s.database, s.blocking); });
}

// The number it answers with counts the files now waiting as discovered, so it cannot be compared
// with the one from scan_ibt_folder, which counts first registrations. Scanning twice without
// changes gives 0 for iRacing the second time, but may give the same number again here.
void scan_lmu_folder(CommandServices& services, Invocation&& inv) {
    file_command(
        services, std::move(inv), [](AppState& s) { return commands::scan_lmu_folder(s.database, s.blocking); });
}

}  // namespace

// Builds the rows anew at each call. A handler above has no effect until it is listed here, since
// it sits in an unnamed namespace.
std::vector<CommandRow> file_command_rows() {
    // Fills in what most rows share. Leaving out the owner files a command under iRacing without
    // any error, so a new Le Mans Ultimate row must name kLmuCommandOwner. Since needs comes after
    // owner, a row that changes only the needs has to repeat the owner, as
    // get_iracing_config_instructions does. The needs are a span, which does not own its elements,
    // so a list given here must outlive its use.
    const auto row = [](std::string_view name, CommandEntry entry, CommandDoc doc,
                        CommandOwner owner = kIbtCommandOwner,
                        std::span<const CommandNeed> needs = kNeedsAppState) {
        // The execution class is fixed to task for every row, in line with the handlers, which all
        // start a task and do not answer directly.
        return CommandRow{name, owner, ExecutionClass::task, entry, doc, needs};
    };
    // The compiler does not check the name string or the doc texts against the handler. When an
    // argument key changes, as with "sinceDays" in u32_arg, the args text of the row has to be
    // changed by hand too. retry_stalled_file stays under the iRacing owner although it accepts
    // files of either simulator.
    return {
        row("get_ibt_settings", get_ibt_settings,
            {.summary = "The iRacing settings row, created with first-run values when missing.",
             .answer = "IbtSettings; rejects with a DATABASE_ERROR command error"}),
        row("set_ibt_settings", set_ibt_settings,
            {.summary = "Saves the iRacing settings; a changed telemetry folder restarts the watcher on it.",
             .args = "settings: IbtSettings",
             .answer = "null; rejects with a DATABASE_ERROR command error"}),
        row("mark_file_list_seen", mark_file_list_seen,
            {.summary = "Records the user's first look at the iRacing file list: only newer files are processed "
                        "without asking.",
             .answer = "null; rejects with a DATABASE_ERROR command error"}),
        row("check_iracing_config_cmd", check_iracing_config_cmd,
            {.summary = "Whether iRacing is installed and set up to write telemetry.",
             .answer = "\"notInstalled\" | \"configured\" | \"needsConfiguration\" | {error: string}"}),
        row("check_iracing_telemetry_flags_cmd", check_iracing_telemetry_flags_cmd,
            {.summary = "iRacing's own telemetry switches from its app.ini.",
             .answer = "{memory: bool | null, disk: bool | null}"}),
        row("get_ibt_status", get_ibt_status,
            {.summary = "The iRacing watcher's status, without waiting for a busy watcher.",
             .answer = "WatcherStatus"}),
        row("get_telemetry_directory", get_telemetry_directory,
            {.summary = "The iRacing telemetry folder in use.",
             .answer = "string | null; rejects with a DATABASE_ERROR command error"}),
        row("get_iracing_config_instructions", get_iracing_config_instructions,
            {.summary = "How to make iRacing write telemetry files.", .answer = "string"}, kIbtCommandOwner, {}),
        row("get_ibt_file_counts", get_ibt_file_counts,
            {.summary = "Registered iRacing files counted by status and upload state.",
             .answer = "TelemetryFileCounts; rejects with a DATABASE_ERROR command error"}),
        row("get_ibt_files", get_ibt_files,
            {.summary = "One page of the registered iRacing files.",
             .args = "filter: FileFilter",
             .answer = "IbtFileRecord[]; rejects with a DATABASE_ERROR command error"}),
        row("get_ibt_files_paginated", get_ibt_files_paginated,
            {.summary = "One page of the registered iRacing files with the total.",
             .args = "filter: FileFilter",
             .answer = "{files: IbtFileRecord[], total: u32, hasMore: bool}; rejects with a DATABASE_ERROR "
                       "command error"}),
        row("get_processed_ibt_files", get_processed_ibt_files,
            {.summary = "Paths of the 100 most recently modified ready iRacing files.", .answer = "string[]"}),
        row("get_files_by_date_range", get_files_by_date_range,
            {.summary = "The discovered iRacing files modified in the last days, summed up.",
             .args = "sinceDays: u32",
             .answer = "{fileCount, estimatedLaps, oldestFile, newestFile}; rejects with a DATABASE_ERROR command "
                       "error"}),
        row("get_discovered_file_ids_by_date_range", get_discovered_file_ids_by_date_range,
            {.summary = "Ids of the discovered iRacing files modified in the last days, newest first.",
             .args = "sinceDays: u32",
             .answer = "string[]; rejects with a DATABASE_ERROR command error"}),
        row("estimate_ibt_laps", estimate_ibt_laps,
            {.summary = "A quick lap estimate of the discovered iRacing files, read from their headers.",
             .answer = "{totalFiles, totalEstimatedLaps, filesReadable, filesLocked}; rejects with a "
                       "DATABASE_ERROR command error"}),
        row("process_ibt_file", process_ibt_file,
            {.summary = "Registers and processes one .ibt file of the telemetry folder at once, outside the "
                        "watcher's queue.",
             .args = "filePath: string",
             .answer = "IbtProcessResult; rejects with an error text, a parse-error or RESOURCE_BUSY command error",
             .events = "ibt:file-activity"}),
        row("process_ibt_files", process_ibt_files,
            {.summary = "Processes registered iRacing files as one long operation, at most three at a time; "
                        "refused while nobody is signed in.",
             .args = "fileIds: string[]",
             .answer = "OperationBatchResult (at once); rejects with an error text",
             .events = "ibt:progress, ibt:file-activity, app:log"}),
        row("sync_ibt_files", sync_ibt_files,
            {.summary = "Queues processed iRacing files for upload as one long operation; refused while nobody is "
                        "signed in.",
             .args = "fileIds: string[]",
             .answer = "OperationBatchResult (at once); rejects with an error text",
             .events = "ibt:progress, ibt:file-activity"}),
        row("scan_ibt_folder", scan_ibt_folder,
            {.summary = "Rescans the iRacing telemetry folder and registers its .ibt files.",
             .answer = "u32 (files registered for the first time); rejects with an error text"}),
        row("skip_ibt_files", skip_ibt_files,
            {.summary = "Sets iRacing files aside as skipped.", .args = "fileIds: string[]", .answer = "BatchResult"}),
        row("skip_all_discovered_files", skip_all_discovered_files,
            {.summary = "Skips every discovered iRacing file.",
             .answer = "u32; rejects with a DATABASE_ERROR command error"}),
        row("unskip_ibt_files", unskip_ibt_files,
            {.summary = "Puts skipped iRacing files back to discovered.",
             .args = "fileIds: string[]",
             .answer = "BatchResult"}),
        row("retry_failed_ibt_files", retry_failed_ibt_files,
            {.summary = "Puts iRacing files that failed back to discovered.",
             .args = "fileIds: string[]",
             .answer = "BatchResult"}),
        row("retry_stalled_file", retry_stalled_file,
            {.summary = "Puts a file of either simulator left in processing, held by no processing, back to "
                        "discovered.",
             .args = "fileId: string",
             .answer = "bool; rejects with a DATABASE_ERROR command error"}),
        row("refresh_session_analysis", refresh_session_analysis,
            {.summary = "Puts the source files of one owned session back to discovered so they are analysed again.",
             .args = "sessionId: string",
             .answer = "u32; rejects with an error text or a DATABASE_ERROR command error"}),
        row("get_lmu_settings", get_lmu_settings,
            {.summary = "The Le Mans Ultimate settings row, created with first-run values when missing.",
             .answer = "LmuSettings; rejects with a DATABASE_ERROR command error"},
            kLmuCommandOwner),
        row("set_lmu_settings", set_lmu_settings,
            {.summary = "Saves the Le Mans Ultimate settings; a changed folder restarts the watcher on it.",
             .args = "settings: LmuSettings",
             .answer = "null; rejects with a DATABASE_ERROR command error"},
            kLmuCommandOwner),
        row("mark_lmu_file_list_seen", mark_lmu_file_list_seen,
            {.summary = "Records the user's first look at the Le Mans Ultimate file list.",
             .answer = "null; rejects with a DATABASE_ERROR command error"},
            kLmuCommandOwner),
        row("check_lmu_config_cmd", check_lmu_config_cmd,
            {.summary = "Whether Le Mans Ultimate is installed and set up to record telemetry.",
             .answer = "\"notInstalled\" | \"configured\" | \"needsConfiguration\" | {error: string}"},
            kLmuCommandOwner),
        row("get_lmu_config_instructions", get_lmu_config_instructions,
            {.summary = "How to make Le Mans Ultimate record telemetry.", .answer = "string"}, kLmuCommandOwner),
        row("get_lmu_telemetry_directory", get_lmu_telemetry_directory,
            {.summary = "The Le Mans Ultimate telemetry folder that is watched.",
             .answer = "string | null; rejects with a DATABASE_ERROR command error"},
            kLmuCommandOwner),
        row("get_lmu_status", get_lmu_status,
            {.summary = "The Le Mans Ultimate watcher's status, without waiting for a busy watcher.",
             .answer = "WatcherStatus"},
            kLmuCommandOwner),
        row("get_lmu_file_counts", get_lmu_file_counts,
            {.summary = "Registered Le Mans Ultimate files counted by status and upload state.",
             .answer = "TelemetryFileCounts; rejects with a DATABASE_ERROR command error"},
            kLmuCommandOwner),
        row("get_lmu_files_paginated", get_lmu_files_paginated,
            {.summary = "One page of the registered Le Mans Ultimate files with the total.",
             .args = "filter: FileFilter",
             .answer = "{files: LmuFileRecord[], total: u32, hasMore: bool}; rejects with a DATABASE_ERROR "
                       "command error"},
            kLmuCommandOwner),
        row("process_lmu_file", process_lmu_file,
            {.summary = "Processes one registered Le Mans Ultimate file at once, outside the watcher's queue.",
             .args = "fileId: string",
             .answer = "LmuProcessResult; rejects with an error text",
             .events = "lmu:file-activity"},
            kLmuCommandOwner),
        row("process_lmu_files", process_lmu_files,
            {.summary = "Processes up to 500 registered Le Mans Ultimate files, chosen by id or by a filter, as "
                        "one long operation; refused while nobody is signed in.",
             .args = "request: {fileIds?: string[], filter?: FileFilter}",
             .answer = "OperationBatchResult (at once); rejects with an error text",
             .events = "lmu:progress, lmu:file-activity"},
            kLmuCommandOwner),
        row("pause_lmu_batch", pause_lmu_batch,
            {.summary = "Holds a running Le Mans Ultimate batch before its next file.",
             .args = "operationId: string",
             .answer = "bool"},
            kLmuCommandOwner),
        row("resume_lmu_batch", resume_lmu_batch,
            {.summary = "Lets a paused Le Mans Ultimate batch go on.",
             .args = "operationId: string",
             .answer = "bool"},
            kLmuCommandOwner),
        row("skip_lmu_files", skip_lmu_files,
            {.summary = "Sets Le Mans Ultimate files aside as skipped.",
             .args = "fileIds: string[]",
             .answer = "BatchResult"},
            kLmuCommandOwner),
        row("unskip_lmu_files", unskip_lmu_files,
            {.summary = "Puts skipped Le Mans Ultimate files back to discovered.",
             .args = "fileIds: string[]",
             .answer = "BatchResult"},
            kLmuCommandOwner),
        row("retry_failed_lmu_files", retry_failed_lmu_files,
            {.summary = "Puts Le Mans Ultimate files that failed back to discovered.",
             .args = "fileIds: string[]",
             .answer = "BatchResult"},
            kLmuCommandOwner),
        row("skip_all_discovered_lmu_files", skip_all_discovered_lmu_files,
            {.summary = "Skips every discovered Le Mans Ultimate file.",
             .answer = "u32; rejects with a DATABASE_ERROR command error"},
            kLmuCommandOwner),
        row("prune_missing_lmu_files", prune_missing_lmu_files,
            {.summary = "Forgets discovered Le Mans Ultimate files whose file is gone from a folder still there.",
             .answer = "u32; rejects with an error text"},
            kLmuCommandOwner),
        row("scan_lmu_folder", scan_lmu_folder,
            {.summary = "Rescans the Le Mans Ultimate telemetry folder and registers its telemetry files.",
             .answer = "u32 (files now waiting in discovered); rejects with an error text"},
            kLmuCommandOwner),
    };
}

}  // namespace zv::commands::rows
