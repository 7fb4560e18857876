#pragma once

// The quick check compares the number of sessions this PC marked uploaded
// for the signed-in account with the cloud's count of its sessions and
// changes nothing; fewer in the cloud proves at least that many orphans.
//
// The full reconciliation of what this PC marked uploaded with what the cloud
// holds for the signed-in account: every synced session of the account is
// asked about (200 ids a request); the ones the cloud holds as deleted are
// marked removed here, never to be uploaded again; the ones it does not hold
// at all become the account's orphan record, with the driver's dismissals
// carried over. Orphans themselves are left as they are. A sign-in, sign-out
// or token drop during the run ends it with Cancelled before anything is
// written for the account that follows.

#include "core/async.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zv::sync {

inline constexpr std::size_t kVerificationBatchSize = 200;

struct FullVerificationReport {
    std::uint32_t checked = 0;
    std::uint32_t orphans_found = 0;
    bool skipped_busy = false;
    std::vector<std::string> orphan_session_ids{};

    friend bool operator==(const FullVerificationReport&, const FullVerificationReport&) = default;
};

// {"checked","orphansFound","orphansReset" (always 0),"skippedBusy","orphanSessionIds"}.
std::string full_verification_json(const FullVerificationReport& report);

// The report's JSON, or the failure text: the revision refusal, the sign-in
// and offline sentences, or "Verify sync failed: " and a sync error's text.
// Skipped (a report saying so) while a sync holds the exclusion.
core::async::Task<std::expected<std::string, std::string>> run_full_sync_verification(
    SyncService& service, std::string expected_revision);

struct SyncHealthReport {
    std::uint32_t local_synced = 0;
    std::uint32_t remote_count = 0;
    bool skipped_busy = false;

    friend bool operator==(const SyncHealthReport&, const SyncHealthReport&) = default;
};

// {"localSynced","remoteCount","matches","orphansAtLeast"}, or while a sync
// ran {"localSynced":0,"remoteCount":0,"matches":true,"skippedBusy":true}.
std::string sync_health_json(const SyncHealthReport& report);

// The quick check's JSON, or the failure text: "Not authenticated",
// "Offline", or "Verify sync failed: " and a sync error's text. Skipped
// while a sync holds the exclusion.
core::async::Task<std::expected<std::string, std::string>> run_sync_health_check(SyncService& service);

}  // namespace zv::sync
