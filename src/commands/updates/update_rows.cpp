/*
 * Maps the update commands of the front end to the functions that answer them. A row names its
 * handler, which passes file_command a function that takes what it needs from the application
 * state and returns a task. That task awaits the update code and turns its result into JSON text.
 * The cached answer needs no waiting and is wrapped as a finished reply.
 */
#include "commands/command_rows.hpp"
#include "commands/updates/minimum_version.hpp"
#include "commands/updates/update_check.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kUpdaterCommandOwner = CommandOwner::desktop;

// `Check` is a template argument, so the quick and the full check share one body and differ only
// in the function awaited. The services come by value, since the coroutine outlives the call that
// built them.
template <core::async::Task<UpdateCheckResult> (*Check)(UpdateCheckServices)>
core::async::Task<CommandReply> update_reply(UpdateCheckServices services) {
    const UpdateCheckResult result = co_await Check(std::move(services));
    co_return update_check_result_json(result).dump();
}

// The `commands::` prefix is needed: inside this namespace the plain name means this handler, not
// the check.
void check_for_update(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return update_reply<commands::check_for_update>(s.update_checks()); });
}

void trigger_update_check(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return update_reply<commands::run_update_check>(s.update_checks()); });
}

// Reads the cache and nothing else. Before any check has been cached, the reply is the null text,
// not an empty result object.
void get_cached_update_check(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) {
        const auto cached = commands::cached_update_check(*s.updater);
        return ready(CommandReply(cached ? commands::update_check_result_json(*cached).dump()
                                         : std::string(commands::kNullReply)));
    });
}

// Settings and executor are taken by value so that they live in the coroutine's frame while the
// gate is being checked.
core::async::Task<CommandReply> boot_gate_reply(MinimumVersionSettings settings, core::async::Executor blocking) {
    const BootGate gate = co_await commands::check_boot_version_gate(std::move(settings), std::move(blocking));
    co_return boot_gate_json(gate).dump();
}

void check_boot_version_gate(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv),
                 [](AppState& s) { return boot_gate_reply(s.minimum_version(), s.blocking); });
}

}  // namespace

// The handlers work on an AppState reference, so every row has to carry kNeedsAppState. The
// summaries and answers repeat limits and field names kept elsewhere, such as the 3 seconds of the
// quick check, and must change along with them.
std::vector<CommandRow> update_command_rows() {
    return {
        {"check_for_update", kUpdaterCommandOwner, ExecutionClass::task, check_for_update,
         {.summary = "The cached update check, else one check within 3 seconds, cached.",
          .answer = "UpdateCheckResult {available, currentVersion, newVersion, error, notes}"}, kNeedsAppState},
        {"trigger_update_check", kUpdaterCommandOwner, ExecutionClass::task, trigger_update_check,
         {.summary = "Runs a full update check, caches and announces its answer.",
          .answer = "UpdateCheckResult",
          .events = "app:update-check-result, app:update-mandatory"}, kNeedsAppState},
        {"get_cached_update_check", kUpdaterCommandOwner, ExecutionClass::task, get_cached_update_check,
         {.summary = "The last update check's answer without starting one.", .answer = "UpdateCheckResult | null"},
         kNeedsAppState},
        {"check_boot_version_gate", kUpdaterCommandOwner, ExecutionClass::task, check_boot_version_gate,
         {.summary = "Whether the running version is below the release manifest's minimum, answered within 4 "
                     "seconds; fails open.",
          .answer = "{blocked: bool, minVersion: string} (\"\" without a minimum or an answer in time; never "
                    "rejects)"},
         kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
