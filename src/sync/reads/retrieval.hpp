#pragma once

// Reads of what the backend holds for the signed-in account, for the History
// view: one page of its uploaded sessions (the database function
// "get_divuved_session_history") and the laps of one cloud session (the
// table "desktop_laps", page by page). Nothing is written and nothing is
// retried; the connectivity state is left alone. A read started for one
// sign-in fails with Cancelled once another sign-in (or a sign-out) came in
// while it waited on the network.

#include "core/async.hpp"
#include "sync/account/auth.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kSessionHistoryRpcPath = "/rest/v1/rpc/get_divuved_session_history";
inline constexpr std::string_view kCloudLapsPath = "/rest/v1/desktop_laps";
inline constexpr std::size_t kCloudLapPageRows = 500;
inline constexpr std::size_t kCloudLapPages = 20;

// One row of the session history function. Integers are kept as sent.
struct CloudSessionRow {
    std::string id{};
    std::string track_name{};
    std::string car_name{};
    std::optional<std::string> track_config{};
    std::optional<std::string> session_type{};
    std::optional<std::string> started_at{};
    std::optional<std::int64_t> total_laps{};
    std::optional<std::int64_t> best_lap_time_ms{};
    std::optional<std::string> sim{};
    // The account's cloud sessions in all, repeated on every row.
    std::optional<std::int64_t> total_count{};

    friend bool operator==(const CloudSessionRow&, const CloudSessionRow&) = default;
};

// One row of the cloud laps table; absent or null lap flags read as false.
struct CloudLapRow {
    std::string id{};
    std::int64_t lap_number = 0;
    std::int64_t lap_time_ms = 0;
    std::optional<std::int64_t> official_lap_time_ms{};
    bool is_valid = false;
    bool is_out_lap = false;
    bool is_in_lap = false;

    friend bool operator==(const CloudLapRow&, const CloudLapRow&) = default;
};

// A JSON array of rows; unknown keys are ignored, a missing required or a
// repeated key fails the whole reply. The error is the reader's text.
std::expected<std::vector<CloudSessionRow>, std::string> parse_cloud_session_rows(std::string_view body);
std::expected<std::vector<CloudLapRow>, std::string> parse_cloud_lap_rows(std::string_view body);

// The lap time the History view lists: the official time when it lies in
// 1..3,599,999 ms, else the raw time when that does; none otherwise.
std::optional<std::uint32_t> usable_cloud_lap_time(const CloudLapRow& lap);

// The account a cloud read was started for: the auth-scope revision and the
// sign-in generation as they were then.
struct CloudReadPins {
    std::uint64_t account_epoch = 0;
    std::uint64_t sign_in_generation = 0;
};
CloudReadPins pin_cloud_read(const SyncService& service);
bool cloud_read_current(const SyncService& service, const CloudReadPins& pins);

// One page of the account's cloud sessions; `limit` and `offset` go to the
// function unchecked. Needs a stored token (its expiry is not looked at).
core::async::Task<std::expected<std::vector<CloudSessionRow>, SyncError>> read_cloud_session_history(
    SyncService& service, CloudReadPins pins, std::int32_t limit, std::int32_t offset);

// The laps of one cloud session, in lap order, at most kCloudLapPages pages
// of kCloudLapPageRows. The session id must be a UUID in its canonical
// hyphenated form; anything else is refused before a request is made.
core::async::Task<std::expected<std::vector<CloudLapRow>, SyncError>> read_cloud_laps(SyncService& service,
                                                                                      CloudReadPins pins,
                                                                                      std::string session_id);

}  // namespace zv::sync
