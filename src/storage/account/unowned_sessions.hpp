#pragma once

// Sessions recorded while nobody was signed in (no owner), and their adoption
// by an account once the cloud proved them to be that account's: the sessions
// the cloud holds get the account as owner, and the ones it holds as deleted
// are also marked removed in the cloud, all in one transaction.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"
#include "storage/time_text.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zv::storage {

// Ids of the sessions without an owner, not removed in the cloud, in row order.
Result<std::vector<std::string>> unowned_session_ids(Connection& connection);

// How many unowned sessions the History view lists at most.
inline constexpr std::uint32_t kUnownedListLimit = 1000;

// One unowned session as the History view lists it; the start is the stored text as it is.
struct UnownedSessionRecord {
    std::string id;
    std::string track_name;
    std::string car_name;
    std::string started_at;
    std::uint32_t total_laps = 0;
    bool uploaded = false;  // sync state 1

    friend bool operator==(const UnownedSessionRecord&, const UnownedSessionRecord&) = default;
};

// The most recent unowned sessions not removed in the cloud, newest start
// first (ties by id, descending), at most kUnownedListLimit.
Result<std::vector<UnownedSessionRecord>> unowned_session_list(Connection& connection);

struct CloudAdoption {
    std::uint32_t adopted = 0;  // sessions that got the account as owner
    std::uint32_t deleted = 0;  // of those, the ones marked removed in the cloud

    friend bool operator==(const CloudAdoption&, const CloudAdoption&) = default;
};

// Gives the account every listed session that still has no owner and is not
// removed in the cloud; a session of `deleted_in_cloud` adopted so is also
// marked removed (with its children and files). A session that meanwhile got
// an owner is neither counted nor marked. All or nothing: on a failure the
// transaction is rolled back and the error returned. Counts stop at the
// 32-bit maximum.
Result<CloudAdoption> adopt_sessions_held_in_cloud(Connection& connection, const AccountScope& account,
                                                   std::span<const std::string> held,
                                                   std::span<const std::string> deleted_in_cloud,
                                                   const core::Clock& clock = system_clock());

}  // namespace zv::storage
