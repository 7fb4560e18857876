#include "commands/command_rows.hpp"
#include "commands/updates/update_check.hpp"

#include <string>
#include <vector>

namespace zv::commands::rows {

namespace {

constexpr CommandOwner kUpdaterCommandOwner = CommandOwner::desktop;

void get_cached_update_check(CommandServices& services, Invocation&& inv) {
    file_command(services, std::move(inv), [](AppState& s) {
        const auto cached = commands::cached_update_check(*s.updater);
        return ready(CommandReply(cached ? commands::update_check_result_json(*cached).dump()
                                         : std::string(commands::kNullReply)));
    });
}

}  // namespace

// The checks themselves are the application's: they carry the build's
// version, update address and signing key.
std::vector<CommandRow> update_command_rows() {
    return {
        {"get_cached_update_check", kUpdaterCommandOwner, ExecutionClass::task, get_cached_update_check,
         {.summary = "The last update check's answer without starting one.", .answer = "UpdateCheckResult | null"},
         kNeedsAppState},
    };
}

}  // namespace zv::commands::rows
