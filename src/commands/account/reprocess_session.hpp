#pragma once

// reprocess_session: throws one stored session away and hands its telemetry
// files back to processing. Before anything is deleted it proves that the
// files can give back at least what goes: every file is still on disk, none
// was refused for a lap too large, and processing them into a throw-away
// database rebuilds at least as many laps as the session and the sessions
// sharing its files hold. Then the cloud copy goes, and only when the cloud's
// answer leaves no duplicate or loss behind does the local session go, in
// one transaction with the reset of its files.

#include "history/retained_analysis.hpp"
#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "sync/service.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zv::commands {

struct ReprocessServices {
    std::shared_ptr<sync::SyncService> service;
    // The blocking pool the dry run's processing jobs use.
    core::async::Executor blocking;
    // Where the dry run's throw-away folder is made; the system's temporary folder when empty.
    std::filesystem::path scratch_parent;
    // How long the sync exclusion is waited for.
    std::chrono::nanoseconds exclusion_wait = std::chrono::seconds(10);
    // The persistent analysis cache whose entries of the session are purged
    // before and after; none while the program keeps no cache.
    std::shared_ptr<history::persistent_cache::AnalysisCacheState> analysis_cache = nullptr;
};

// What the dry run gave: the laps rebuilt, or why it failed and whether
// trying again later may succeed.
struct DryRunOutcome {
    std::optional<std::uint32_t> laps_rebuilt;
    std::string reason;
    bool transient = false;
};

// The reply: the ReprocessResult JSON, or the refusal (a command error's JSON
// or a plain sentence).
core::async::Task<CommandReply> reprocess_session(ReprocessServices services, std::string session_id,
                                                  std::string expected_auth_scope_revision);

}  // namespace zv::commands
