/*
 * Turns named IPC calls into calls on the telemetry file commands of iRacing and Le Mans Ultimate,
 * and turns their text results into shell replies. An entry function typically names a body and
 * one decoder per argument; file_command passes them to state_command, which finds the shared
 * state, decodes the arguments and starts a task. The body yields a CommandReply, whose text
 * to_reply parses into JSON or whose error it passes on. The bodies share one FileServices object
 * and take the database, watchers, controls and operations from it. The table at the end gives the
 * entries their names and owners.
 */
#include "app/file_commands.hpp"

#include "app/file_services.hpp"
#include "commands/account_identity.hpp"
#include "commands/ibt_file_lists.hpp"
#include "commands/ibt_process.hpp"
#include "commands/ibt_queue.hpp"
#include "commands/ibt_scan.hpp"
#include "commands/ibt_settings.hpp"
#include "commands/lmu_file_lists.hpp"
#include "commands/lmu_process.hpp"
#include "commands/lmu_queue.hpp"
#include "commands/lmu_scan.hpp"
#include "commands/lmu_settings.hpp"
#include "core/log.hpp"
#include "ibt/requeue.hpp"
#include "storage/file_list.hpp"
#include "storage/file_settings.hpp"
#include "sync/service.hpp"
#include "files/file_claims.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

namespace zv::app {

namespace {

using commands::CommandReply;
using core::async::Task;

// Owners in the command table: the iRacing files, and the operations that long file commands run.
constexpr std::uint8_t kIbtCommandOwner = 4;
// Rows for Le Mans Ultimate have to name this owner explicitly, because the row helper below falls
// back to the iRacing owner.
constexpr std::uint8_t kLmuCommandOwner = 5;
// Used by get_operation_progress and cancel_operation, which work on an operation id and not on a
// file.
constexpr std::uint8_t kOperationCommandOwner = 9;

// A body's text (JSON, or the error the front end shows) as the shell's reply.
Reply to_reply(CommandReply reply) {
    // The error text is wrapped as a JSON string without being parsed, so an error that happens to
    // look like JSON still reaches the front end as text.
    if (!reply) return std::unexpected(Json(std::move(reply.error())));
    // A body's success text must itself be JSON: the text true becomes a boolean, while a bare
    // word such as done fails the parse. The command is then answered with an error although the
    // body has already run and its effects stand.
    auto value = core::parse_strict(*reply);
    if (!value) return std::unexpected(Json("reply is not JSON: " + value.error().message));
    return std::move(*value);
}

// A record argument read by its own strict reader.
template <class Reader>
auto record_arg(const Invocation& inv, std::string_view key, Reader read)
    -> std::expected<typename std::invoke_result_t<Reader, const Json&>::value_type, Json> {
    // An absent key is refused here with its own message. A key that is present but null counts as
    // found and goes to the reader, which decides what null means.
    const auto it = inv.args.find(key);
    if (it == inv.args.end()) return std::unexpected(invalid_argument(inv.command, key, "missing required key"));
    auto value = read(*it);
    if (!value) return std::unexpected(invalid_argument(inv.command, key, value.error().message));
    return std::move(*value);
}

// Keeps the order and the duplicates of the array, and turns an empty array into an empty list, so
// the command behind it has to cope with both.
std::expected<std::vector<std::string>, Json> text_list_arg(const Invocation& inv, std::string_view key) {
    return record_arg(inv, key, [](const Json& value) -> std::expected<std::vector<std::string>, core::JsonError> {
        auto items = core::read_array(value);
        if (!items) return std::unexpected(std::move(items.error()));
        std::vector<std::string> texts;
        for (const auto& item : *items) {
            auto text = core::read<std::string>(item);
            // One item that cannot be read as a string refuses the whole list; the texts gathered
            // so far are dropped, and no command runs on part of its ids.
            if (!text) return std::unexpected(std::move(text.error()));
            texts.push_back(std::move(*text));
        }
        return texts;
    });
}

// The type a decoder yields on success: one that returns std::expected<std::string, Json> gives
// std::string. A decoder passed to state_command must therefore return a type with a value_type,
// as std::expected has.
template <class Decoder>
using Decoded = typename std::invoke_result_t<Decoder, const Invocation&>::value_type;

// Runs `body(state, args...)` as a task once every argument decoded, in
// order (the first that cannot be decoded refuses the call); the state comes
// from the application state and lives until the body has finished.
template <class State, class Body, class... Decoders>
void state_command(Invocation&& inv, Body body, Decoders... decoders) {
    using Args = std::tuple<std::shared_ptr<State>, Decoded<Decoders>...>;
    // The first function turns the call into Args or a refusal, the second runs the body on those
    // Args. The decoders are copied into the first function because the task may outlive this
    // call.
    spawn_command_task(
        std::move(inv),
        [decoders...](const Invocation& call) -> std::expected<Args, Json> {
            // The state is looked up before the arguments, so a call that lacks the state and also
            // has a bad argument is refused for the state.
            auto services = state_arg<State>(call, "state");
            if (!services) return std::unexpected(std::move(services.error()));
            // The braces matter: a braced list evaluates its items from left to right, whereas the
            // arguments of an ordinary function call have no fixed order. Every decoder runs here,
            // even after an earlier one has failed.
            std::tuple<std::invoke_result_t<Decoders, const Invocation&>...> results{decoders(call)...};
            std::optional<Json> refusal;
            // Walks the results from left to right and keeps the first error. With three arguments
            // of which the second and third are bad, the first leaves refusal empty, the second
            // sets it, and the third is passed over because refusal is already set. With no
            // decoders the fold does nothing.
            std::apply([&refusal](auto&... r) { ((refusal || r ? void() : void(refusal = r.error())), ...); },
                       results);
            if (refusal) return std::unexpected(std::move(*refusal));
            // Reached when no result holds an error, so taking the value out of each one is valid.
            // The shared pointer to the state moves into Args and keeps the state alive from here
            // on.
            return std::apply([&services](auto&... r) { return Args(std::move(*services), std::move(*r)...); },
                              results);
        },
        [body](Args args, Invocation&) -> Task<Reply> {
            // args is a parameter of this coroutine and so lives in its frame until the task ends.
            // That is what keeps the state reference valid while the body is suspended; the other
            // values are moved into the body, which should take them by value.
            auto reply = co_await std::apply(
                [&body](std::shared_ptr<State>& state, auto&... values) { return body(*state, std::move(values)...); },
                args);
            co_return to_reply(std::move(reply));
        });
}

// A command on the telemetry file services.
template <class Body, class... Decoders>
void file_command(Invocation&& inv, Body body, Decoders... decoders) {
    state_command<FileServices>(std::move(inv), std::move(body), std::move(decoders)...);
}

// Makes a decoder for a required string argument. The decoder holds a view of the key and not a
// copy, so the key must outlive the task; the string literals used here do.
auto arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<std::string>(inv, key); };
}
auto u32_arg(std::string_view key) {
    return [key](const Invocation& inv) { return json_arg<std::uint32_t>(inv, key); };
}
auto texts_arg(std::string_view key) {
    return [key](const Invocation& inv) { return text_list_arg(inv, key); };
}
// Shared by get_ibt_files and get_ibt_files_paginated, so both accept the same filter record.
auto ibt_filter_arg() {
    return [](const Invocation& inv) { return record_arg(inv, "filter", storage::ibt_file_filter_from_json); };
}

// Lets a command that returns its result directly fit the Task shape that state_command awaits.
// The value is computed before this coroutine is created, so the command's work is done during the
// body's call and not at the await.
template <class T>
Task<CommandReply> ready(T value) {
    co_return CommandReply(std::move(value));
}

// ---- the signed-in account ------------------------------------------------------

void get_account_identity(Invocation&& inv) {
    // Works on the sync service as its state in place of FileServices, so it does not depend on
    // the file services being present. Its row still carries the iRacing owner, by default.
    state_command<sync::SyncService>(
        std::move(inv),
        [](sync::SyncService& service, std::string expected) {
            return commands::get_account_identity(service, std::move(expected));
        },
        arg("expectedAuthScopeRevision"));
}

// ---- iRacing settings, status and configuration -----------------------------

void get_ibt_settings(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::get_ibt_settings(s.database); });
}

void set_ibt_settings(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, storage::IbtSettings settings) {
            // The restart control goes along with the settings, so the command has the means to
            // restart the iRacing side once it has dealt with them.
            return commands::set_ibt_settings(s.database, s.controls.ibt->restart, std::move(settings));
        },
        [](const Invocation& call) { return record_arg(call, "settings", storage::ibt_settings_from_json); });
}

void mark_file_list_seen(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::mark_file_list_seen(s.database); });
}

void check_iracing_config_cmd(Invocation&& inv) {
    file_command(std::move(inv),
                 [](FileServices& s) { return commands::check_iracing_config_cmd(s.database, s.blocking); });
}

void check_iracing_telemetry_flags_cmd(Invocation&& inv) {
    file_command(std::move(inv),
                 [](FileServices& s) { return commands::check_iracing_telemetry_flags_cmd(s.blocking); });
}

void get_ibt_status(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) {
        // Builds the status from the watcher and the health record directly, with no database
        // access handed over, so ready wraps the finished result.
        return ready(commands::get_ibt_status(*s.ibt_watcher, s.controls.ibt->health));
    });
}

void get_telemetry_directory(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::get_telemetry_directory(s.database); });
}

void get_iracing_config_instructions(Invocation&& inv) {
    // Needs neither state nor arguments, so it skips file_command: the decoder returns a
    // placeholder 0 that the body ignores. The result becomes Json directly and does not pass
    // through the strict parse in to_reply.
    spawn_command_task(
        std::move(inv), [](const Invocation&) -> std::expected<int, Json> { return 0; },
        [](int, Invocation&) -> Task<Reply> { co_return Json(commands::get_iracing_config_instructions()); });
}

// ---- iRacing lists, counts, ranges and estimates ------------------------------

void get_ibt_file_counts(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::get_ibt_file_counts(s.database); });
}

void get_ibt_files(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, storage::IbtFileFilter filter) { return commands::get_ibt_files(s.database, filter); },
        ibt_filter_arg());
}

void get_ibt_files_paginated(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, storage::IbtFileFilter filter) {
            return commands::get_ibt_files_paginated(s.database, filter);
        },
        ibt_filter_arg());
}

void get_processed_ibt_files(Invocation&& inv) {
    // The command's own result is awaited first and then converted to CommandReply, which is why
    // this body is a coroutine and does not simply return the command's task.
    file_command(std::move(inv), [](FileServices& s) -> Task<CommandReply> {
        co_return CommandReply(co_await commands::get_processed_ibt_files(s.database));
    });
}

void get_files_by_date_range(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::uint32_t days) { return commands::get_files_by_date_range(s.database, days); },
        u32_arg("sinceDays"));
}

void get_discovered_file_ids_by_date_range(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::uint32_t days) {
            return commands::get_discovered_file_ids_by_date_range(s.database, days);
        },
        u32_arg("sinceDays"));
}

void estimate_ibt_laps(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::estimate_ibt_laps(s.database, s.blocking); });
}

// ---- iRacing processing, sync and progress ------------------------------------

void process_ibt_file(Invocation&& inv) {
    // Takes a file path, whereas process_ibt_files and the Le Mans Ultimate counterpart
    // process_lmu_file take file ids.
    file_command(
        std::move(inv),
        [](FileServices& s, std::string path) {
            return commands::process_ibt_file(s.database, *s.ibt_watcher, std::move(path));
        },
        arg("filePath"));
}

void process_ibt_files(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::vector<std::string> ids) {
            // The batch call is not awaited: its return value is the answer, and a caller that
            // needs later news of an operation has get_operation_progress for that.
            return ready(commands::process_ibt_files(s.ibt_batch(), std::move(ids)));
        },
        texts_arg("fileIds"));
}

void sync_ibt_files(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::vector<std::string> ids) {
            return ready(ibt::sync_ibt_files(s.requeue(), std::move(ids)));
        },
        texts_arg("fileIds"));
}

void get_operation_progress(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) {
            // The id is looked up in the operations held by FileServices, the same object that
            // cancel_operation uses, so both commands see the same set of operations.
            return ready(CommandReply(commands::get_operation_progress(*s.operations, id)));
        },
        arg("operationId"));
}

void cancel_operation(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) {
            return ready(CommandReply(core::cancel_operation_command(*s.operations, id)));
        },
        arg("operationId"));
}

// ---- iRacing folder scan, skip, unskip, retry, refresh --------------------------

void scan_ibt_folder(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::scan_ibt_folder(s.database, s.blocking); });
}

// Common form of the six commands that take a fileIds list and need just the database: skip,
// unskip and retry, for both simulators. What run returns is awaited and converted to
// CommandReply.
template <class Run>
void id_batch(Invocation&& inv, Run run) {
    // The body is a coroutine lambda, and run is read from the lambda object and not from the
    // coroutine frame. That object therefore has to live until the task has finished.
    file_command(
        std::move(inv),
        [run](FileServices& s, std::vector<std::string> ids) -> Task<CommandReply> {
            co_return CommandReply(co_await run(s.database, std::move(ids)));
        },
        texts_arg("fileIds"));
}

void skip_ibt_files(Invocation&& inv) {
    // The database handle is taken by value, so the command gets its own copy and the one in
    // FileServices is left untouched by the move. The other id_batch callers follow the same form.
    id_batch(std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::skip_ibt_files(std::move(db), std::move(ids));
    });
}

void unskip_ibt_files(Invocation&& inv) {
    id_batch(std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::unskip_ibt_files(std::move(db), std::move(ids));
    });
}

void retry_failed_ibt_files(Invocation&& inv) {
    id_batch(std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::retry_failed_ibt_files(std::move(db), std::move(ids));
    });
}

void skip_all_discovered_files(Invocation&& inv) {
    // Takes no ids, so the choice of files is left to the command and the database; skip_ibt_files
    // is the form for a chosen list.
    file_command(std::move(inv), [](FileServices& s) { return commands::skip_all_discovered_files(s.database); });
}

void retry_stalled_file(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) {
            // Uses the process-wide file registry and not a member of FileServices. Code that has
            // to agree with this command about a file must go through that same instance.
            return commands::retry_stalled_file(s.database, files::TelemetryFileRegistry::process_wide(), std::move(id));
        },
        arg("fileId"));
}

void refresh_session_analysis(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) {
            return commands::refresh_session_analysis(s.database, *s.sync, std::move(id));
        },
        arg("sessionId"));
}

// ---- Le Mans Ultimate ----------------------------------------------------------

void get_lmu_settings(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::get_lmu_settings(s.database); });
}

void set_lmu_settings(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, storage::LmuSettings settings) {
            // Passes the whole control object of the Le Mans Ultimate side, where set_ibt_settings
            // passes just the restart member of its own.
            return commands::set_lmu_settings(s.database, *s.controls.lmu, std::move(settings));
        },
        [](const Invocation& call) { return record_arg(call, "settings", storage::lmu_settings_from_json); });
}

void mark_lmu_file_list_seen(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::mark_lmu_file_list_seen(s.database); });
}

void check_lmu_config_cmd(Invocation&& inv) {
    file_command(std::move(inv),
                 [](FileServices& s) { return commands::check_lmu_config_cmd(s.database, s.blocking); });
}

void get_lmu_config_instructions(Invocation&& inv) {
    // The body ignores the services, but the call still goes through file_command. Unlike its
    // iRacing counterpart it is therefore refused when the state is absent, and its text has to be
    // JSON.
    file_command(std::move(inv), [](FileServices&) { return ready(commands::get_lmu_config_instructions()); });
}

void get_lmu_telemetry_directory(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::get_lmu_telemetry_directory(s.database); });
}

void get_lmu_status(Invocation&& inv) {
    file_command(std::move(inv),
                 [](FileServices& s) { return ready(commands::get_lmu_status(*s.lmu_watcher, *s.controls.lmu)); });
}

void get_lmu_file_counts(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::get_lmu_file_counts(s.database); });
}

void get_lmu_files_paginated(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, storage::LmuFileFilter filter) {
            return commands::get_lmu_files_paginated(s.database, filter);
        },
        [](const Invocation& call) { return record_arg(call, "filter", storage::lmu_file_filter_from_json); });
}

void process_lmu_file(Invocation&& inv) {
    // Returns the command's task as it is, so the reply waits for that task to finish;
    // process_lmu_files does the same.
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) { return commands::process_lmu_file(s.lmu_batch(), std::move(id)); },
        arg("fileId"));
}

void process_lmu_files(Invocation&& inv) {
    // The batch arrives as one request record read whole by its own reader, not as a bare fileIds
    // list, so an error in the record refuses the batch before it starts.
    file_command(
        std::move(inv),
        [](FileServices& s, commands::LmuBatchRequest request) {
            return commands::process_lmu_files(s.lmu_batch(), std::move(request));
        },
        [](const Invocation& call) { return record_arg(call, "request", commands::lmu_batch_request_from_json); });
}

// Writes a bool as JSON text, since to_reply parses what a body returns: true becomes the text
// true and reaches the front end as a boolean.
CommandReply json_bool(bool value) { return CommandReply(std::string(value ? "true" : "false")); }

void pause_lmu_batch(Invocation&& inv) {
    // A false result is an ordinary answer and not a refusal, so the front end has to look at the
    // value; resume_lmu_batch answers in the same way.
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) { return ready(json_bool(commands::pause_lmu_batch(s.lmu_batch(), id))); },
        arg("operationId"));
}

void resume_lmu_batch(Invocation&& inv) {
    file_command(
        std::move(inv),
        [](FileServices& s, std::string id) {
            return ready(json_bool(commands::resume_lmu_batch(s.lmu_batch(), id)));
        },
        arg("operationId"));
}

void skip_lmu_files(Invocation&& inv) {
    id_batch(std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::skip_lmu_files(std::move(db), std::move(ids));
    });
}

void unskip_lmu_files(Invocation&& inv) {
    id_batch(std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::unskip_lmu_files(std::move(db), std::move(ids));
    });
}

void retry_failed_lmu_files(Invocation&& inv) {
    id_batch(std::move(inv), [](storage::LocalDatabase db, std::vector<std::string> ids) {
        return commands::retry_failed_lmu_files(std::move(db), std::move(ids));
    });
}

void skip_all_discovered_lmu_files(Invocation&& inv) {
    file_command(std::move(inv),
                 [](FileServices& s) { return commands::skip_all_discovered_lmu_files(s.database); });
}

void prune_missing_lmu_files(Invocation&& inv) {
    // Gets the blocking member as well as the database, as the folder scans do, whereas the skip
    // and count commands work with the database alone.
    file_command(std::move(inv),
                 [](FileServices& s) { return commands::prune_missing_lmu_files(s.database, s.blocking); });
}

void scan_lmu_folder(Invocation&& inv) {
    file_command(std::move(inv), [](FileServices& s) { return commands::scan_lmu_folder(s.database, s.blocking); });
}

}  // namespace

// The entry functions are local to this file, so one without a row here cannot be called by name.
// The argument names are not part of a row; they stand in the entry functions.
std::vector<CommandRow> file_command_rows() {
    // Gives the rows one shape, with task as their execution class. Leaving out the owner means
    // the iRacing one, so a forgotten owner on a new row compiles and files it there without a
    // warning.
    const auto row = [](std::string_view name, CommandEntry entry, std::uint8_t owner = kIbtCommandOwner) {
        return CommandRow{name, owner, ExecutionClass::task, entry};
    };
    return {
        row("get_ibt_settings", get_ibt_settings),
        row("set_ibt_settings", set_ibt_settings),
        row("mark_file_list_seen", mark_file_list_seen),
        row("check_iracing_config_cmd", check_iracing_config_cmd),
        row("check_iracing_telemetry_flags_cmd", check_iracing_telemetry_flags_cmd),
        row("get_ibt_status", get_ibt_status),
        row("get_telemetry_directory", get_telemetry_directory),
        row("get_iracing_config_instructions", get_iracing_config_instructions),
        row("get_ibt_file_counts", get_ibt_file_counts),
        row("get_ibt_files", get_ibt_files),
        row("get_ibt_files_paginated", get_ibt_files_paginated),
        row("get_processed_ibt_files", get_processed_ibt_files),
        row("get_files_by_date_range", get_files_by_date_range),
        row("get_discovered_file_ids_by_date_range", get_discovered_file_ids_by_date_range),
        row("estimate_ibt_laps", estimate_ibt_laps),
        row("process_ibt_file", process_ibt_file),
        row("process_ibt_files", process_ibt_files),
        row("sync_ibt_files", sync_ibt_files),
        row("get_operation_progress", get_operation_progress, kOperationCommandOwner),
        row("cancel_operation", cancel_operation, kOperationCommandOwner),
        row("scan_ibt_folder", scan_ibt_folder),
        row("skip_ibt_files", skip_ibt_files),
        row("skip_all_discovered_files", skip_all_discovered_files),
        row("unskip_ibt_files", unskip_ibt_files),
        row("retry_failed_ibt_files", retry_failed_ibt_files),
        row("retry_stalled_file", retry_stalled_file),
        row("refresh_session_analysis", refresh_session_analysis),
        row("get_account_identity", get_account_identity),
        row("get_lmu_settings", get_lmu_settings, kLmuCommandOwner),
        row("set_lmu_settings", set_lmu_settings, kLmuCommandOwner),
        row("mark_lmu_file_list_seen", mark_lmu_file_list_seen, kLmuCommandOwner),
        row("check_lmu_config_cmd", check_lmu_config_cmd, kLmuCommandOwner),
        row("get_lmu_config_instructions", get_lmu_config_instructions, kLmuCommandOwner),
        row("get_lmu_telemetry_directory", get_lmu_telemetry_directory, kLmuCommandOwner),
        row("get_lmu_status", get_lmu_status, kLmuCommandOwner),
        row("get_lmu_file_counts", get_lmu_file_counts, kLmuCommandOwner),
        row("get_lmu_files_paginated", get_lmu_files_paginated, kLmuCommandOwner),
        row("process_lmu_file", process_lmu_file, kLmuCommandOwner),
        row("process_lmu_files", process_lmu_files, kLmuCommandOwner),
        row("pause_lmu_batch", pause_lmu_batch, kLmuCommandOwner),
        row("resume_lmu_batch", resume_lmu_batch, kLmuCommandOwner),
        row("skip_lmu_files", skip_lmu_files, kLmuCommandOwner),
        row("unskip_lmu_files", unskip_lmu_files, kLmuCommandOwner),
        row("retry_failed_lmu_files", retry_failed_lmu_files, kLmuCommandOwner),
        row("skip_all_discovered_lmu_files", skip_all_discovered_lmu_files, kLmuCommandOwner),
        row("prune_missing_lmu_files", prune_missing_lmu_files, kLmuCommandOwner),
        row("scan_lmu_folder", scan_lmu_folder, kLmuCommandOwner),
    };
}

}  // namespace zv::app
