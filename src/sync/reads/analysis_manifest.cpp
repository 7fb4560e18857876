/*
 * Reads the backend's list of sessions and laps by racing three coroutines: one waits for the
 * deadline, one watches the account epoch, and one sends the request and decodes the reply. The
 * winning answer is a snapshot, a failure with its stage, or the deadline marker, and the last two
 * become an unavailable snapshot. A reply passes from JSON to plain records, then to catalogue
 * entries, and a broken rule on the way discards it whole. The account epoch ties the steps
 * together: it is compared before the request, after the reply and before a failure is logged. The
 * texts and log call for failed metadata reads, which share a table of phases and codes, are here
 * too.
 */
#include "sync/reads/analysis_manifest.hpp"

#include "core/log.hpp"
#include "core/try.hpp"
#include "sync/reads/analysis_lap_reply.hpp"
#include "sync/backend/http_client.hpp"
#include "sync/backend/read_race.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

namespace zv::sync {

using core::log::logger;

namespace {

// How far a read got before it failed. The stage picks both the log texts and the issue put into
// the unavailable snapshot, so a new stage needs a case in manifest_stage_texts and in
// manifest_stage_issue.
enum class ManifestStage : std::uint8_t {
    not_ready,
    account_changed,
    transport,
    http_status,
    body_read,
    body_too_large,
    body_invalid,
};

struct ManifestFailure {
    ManifestStage stage = ManifestStage::not_ready;
    // Set once a response has arrived and its status or body is at fault; empty for not_ready,
    // account_changed and transport.
    std::optional<long> http_status;
};

// An empty type of its own, so that running out of time is told apart from a failure in the
// variant and is not logged.
struct ManifestDeadline {};

using ManifestOutcome = std::variant<telemetry::CatalogueSnapshot, ManifestFailure, ManifestDeadline>;

// The array size is written by hand: a name added without raising it does not compile, and one
// removed without lowering it leaves an empty name at the end.
constexpr std::array<std::string_view, 7> kCloudEntryFields{"id", "kind", "parentSessionId", "sim", "tombstoned",
                                                             "telemetry", "metadataRevision"};
constexpr core::RecordShape kCloudEntryShape{.name = "CloudEntry", .fields = kCloudEntryFields};

constexpr std::array<std::string_view, 7> kCloudInventoryFields{"schemaVersion", "ownerId", "snapshotId",
                                                                 "sessionCount",  "lapCount", "complete",
                                                                 "entries"};
constexpr core::RecordShape kCloudInventoryShape{.name = "CloudInventory", .fields = kCloudInventoryFields};

// The reply's fields as read, before they are checked against each other or against the scope;
// snapshot_of_manifest does that.
struct ManifestInventory {
    std::uint8_t schema_version = 0;
    core::Uuid owner_id;
    core::Uuid snapshot_id;
    std::uint64_t session_count = 0;
    std::uint64_t lap_count = 0;
    bool complete = false;
    std::vector<CloudEntry> entries;
};

// Stores a field that was read; gives the error of one that was not.
template <class T>
std::optional<core::JsonError> take_manifest_field(std::expected<T, core::JsonError> read, T& out) {
    // A returned value means failure, so callers write `if (auto error = ...)` to leave early. On
    // failure `out` keeps what it held.
    if (!read) return std::move(read.error());
    out = std::move(*read);
    return std::nullopt;
}

// Reads the fields one after another and stops at the first that fails, so the error describes
// that field alone. Types and the entry count are checked here, not whether the values agree.
std::expected<ManifestInventory, core::JsonError> read_cloud_inventory(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kCloudInventoryShape));
    ManifestInventory inventory;
    if (auto error = take_manifest_field(record.get<std::uint8_t>("schemaVersion"), inventory.schema_version)) return std::unexpected(std::move(*error));
    auto owner = ZV_TRY(record.require("ownerId"));
    if (auto error = take_manifest_field(read_cloud_uuid(*owner), inventory.owner_id)) return std::unexpected(std::move(*error));
    auto snapshot = ZV_TRY(record.require("snapshotId"));
    if (auto error = take_manifest_field(read_cloud_uuid(*snapshot), inventory.snapshot_id)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<std::uint64_t>("sessionCount"), inventory.session_count)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<std::uint64_t>("lapCount"), inventory.lap_count)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<bool>("complete"), inventory.complete)) return std::unexpected(std::move(*error));
    auto entries = ZV_TRY(record.get<std::span<const core::Json>>("entries"));
    // Checked before the reserve and the loop, so an oversized list costs no allocation here. The
    // message spells the limit out as 4096 and has to follow a change of the constant.
    if (entries.size() > telemetry::kMaxCatalogueEntries) {
        return std::unexpected(core::invalid_length(entries.size(), "at most 4096 entries"));
    }
    inventory.entries.reserve(entries.size());
    for (const auto& item : entries) {
        auto entry = ZV_TRY(read_cloud_entry(item));
        inventory.entries.push_back(std::move(entry));
    }
    return inventory;
}

// The manifest body as a snapshot of `scope`, or none when it breaks a rule.
std::optional<telemetry::CatalogueSnapshot> snapshot_of_manifest(std::string_view body,
                                                                          const core::OwnerScope& scope) {
    // The same byte limit is set on the request, so a body the client accepted is not refused here
    // for a smaller bound.
    auto json = core::parse_strict(body, core::JsonLimits{.max_bytes = kMaxManifestBodyBytes});
    if (!json) return std::nullopt;
    auto inventory = read_cloud_inventory(*json);
    // The order matters: the inventory may be read only after it is known to exist. The scope's
    // owner is optional, and an empty one is unequal to any id, so a scope without an owner
    // matches no manifest.
    if (!inventory || inventory->schema_version != 1 || scope.owner_id != inventory->owner_id) return std::nullopt;
    // The declared totals are tested, not the number of entries received.
    const bool within = inventory->session_count <= telemetry::kMaxCatalogueSessions &&
                        inventory->lap_count <= telemetry::kMaxCatalogueLaps;
    // The flag must agree with the totals in both directions. With both counts within their
    // limits, complete=false is refused; with lapCount one over its limit, complete=true is
    // refused and complete=false is accepted as a partial snapshot.
    if (inventory->complete != within) return std::nullopt;
    auto entries = collect_manifest_entries(inventory->entries, inventory->owner_id);
    if (!entries) return std::nullopt;
    // Completeness and issue both derive from the one flag, so the pair is either complete with
    // none or partial with truncation.
    telemetry::CatalogueSnapshot snapshot{
        .scope = scope,
        .snapshot_id = inventory->snapshot_id,
        .session_count = inventory->session_count,
        .lap_count = inventory->lap_count,
        .entries = std::move(*entries),
        .source = telemetry::CatalogueSource::cloud,
        .completeness = inventory->complete ? telemetry::CatalogueCompleteness::complete
                                            : telemetry::CatalogueCompleteness::partial,
        .issue = inventory->complete ? telemetry::CatalogueIssue::none : telemetry::CatalogueIssue::truncation,
    };
    // Runs on the finished snapshot, after the entries have been converted, so a snapshot that
    // fails the catalogue's own validation does not leave this function.
    if (telemetry::validate_catalogue_snapshot(snapshot) != telemetry::SnapshotVerdict::valid) return std::nullopt;
    return snapshot;
}

// Steps after the race began: the account checks, the exchange and the body.
core::async::Task<std::optional<ManifestOutcome>> manifest_exchange(std::shared_ptr<SyncService> service,
                                                                    core::OwnerScope scope, RaceOver over) {
    // Declared outside the block so that the copy outlives the guards, which are released before
    // the network exchange starts.
    std::string token;
    {
        // Both guards are held to the end of the block, so the token is copied while the user id
        // it was checked with cannot be replaced by a writer. The token lock is taken before the
        // user lock, as in fetch_cloud_history_metadata; keep that order.
        auto token_lock = co_await service->backend.access_token.read_async();
        auto user_lock = co_await service->user_id().read_async();
        if (service->backend.account_epoch.load() != scope.account_epoch) {
            co_return ManifestFailure{ManifestStage::account_changed, {}};
        }
        std::optional<core::Uuid> signed_in;
        if (*user_lock) signed_in = core::parse_uuid(**user_lock);
        // Two empty optionals compare equal, so nobody signed in with a scope without an owner
        // passes this line and ends as not_ready just below. A signed-in user against such a scope
        // is account_changed.
        if (signed_in != scope.owner_id) co_return ManifestFailure{ManifestStage::account_changed, {}};
        if (!*token_lock || !scope.owner_id || !service->backend.configured()) {
            co_return ManifestFailure{ManifestStage::not_ready, {}};
        }
        token = **token_lock;
    }
    auto request = backend_request(service->backend, "POST", kAnalysisManifestPath, token);
    request.headers.emplace_back("Content-Type", "application/json");
    // An empty JSON object: the body names no account, and the ownerId in the reply is compared
    // with the scope afterwards.
    request.body = "{}";
    request.max_body_bytes = kMaxManifestBodyBytes;
    // Lets the client give up the exchange once another branch has answered. The lambda holds its
    // own copy of the flag's handle, since it is moved into the send.
    StopCheck stop = [over] { return over->load(); };
    auto reply = co_await service->backend.client.send(std::move(request), std::move(stop));
    // Tested before the reply, so that a send cut short by the stop check is not taken for a
    // transport failure. An empty result means this branch has no answer to offer.
    if (over->load()) co_return std::nullopt;
    if (!reply) co_return ManifestFailure{ManifestStage::transport, {}};
    // Any status from 200 to 299 goes on to the body checks; 199 or 300 ends here with the status
    // kept for the log.
    if (reply->status < 200 || reply->status > 299) co_return ManifestFailure{ManifestStage::http_status, reply->status};
    // Size comes before the read error, so a reply with both flags set counts as too large and
    // ends as invalid_data rather than failed.
    if (reply->body_too_large) co_return ManifestFailure{ManifestStage::body_too_large, reply->status};
    if (reply->body_error) co_return ManifestFailure{ManifestStage::body_read, reply->status};
    // The guards are long released and the account may have changed during the send. Comparing
    // again keeps a reply fetched for the earlier account from being decoded as an answer.
    if (service->backend.account_epoch.load() != scope.account_epoch) {
        co_return ManifestFailure{ManifestStage::account_changed, {}};
    }
    auto snapshot = snapshot_of_manifest(reply->body, scope);
    // Bad JSON, a wrong owner, disagreeing counts and an unaccepted word all arrive here as the
    // same empty result, so the log cannot tell them apart.
    if (!snapshot) co_return ManifestFailure{ManifestStage::body_invalid, reply->status};
    co_return std::move(*snapshot);
}

struct ManifestStageTexts {
    std::string_view phase;
    std::string_view code;
};

// The two stages that break out of the switch get empty texts, which log_manifest_failure takes as
// a sign to write nothing.
ManifestStageTexts manifest_stage_texts(ManifestStage stage) {
    switch (stage) {
        case ManifestStage::transport: return {"transport", "request_failed"};
        case ManifestStage::http_status: return {"response", "http_failed"};
        case ManifestStage::body_read: return {"body", "body_read_failed"};
        case ManifestStage::body_too_large: return {"body", "body_too_large"};
        case ManifestStage::body_invalid: return {"decode", "body_invalid"};
        case ManifestStage::not_ready:
        case ManifestStage::account_changed: break;
    }
    return {};
}

// Groups the stages by what a reader of the snapshot is told: an exchange that broke is failed,
// while a reply that arrived but cannot be used is invalid_data.
telemetry::CatalogueIssue manifest_stage_issue(ManifestStage stage) {
    switch (stage) {
        case ManifestStage::not_ready: return telemetry::CatalogueIssue::offline;
        case ManifestStage::account_changed: return telemetry::CatalogueIssue::cancelled;
        case ManifestStage::transport:
        case ManifestStage::http_status:
        case ManifestStage::body_read: return telemetry::CatalogueIssue::failed;
        case ManifestStage::body_too_large:
        case ManifestStage::body_invalid: return telemetry::CatalogueIssue::invalid_data;
    }
    // Reached only by a value outside the enumerators; without it the function would end with no
    // return value.
    return telemetry::CatalogueIssue::invalid_data;
}

void log_manifest_failure(const ManifestFailure& failure) {
    const auto texts = manifest_stage_texts(failure.stage);
    if (texts.phase.empty()) return;
    const auto& log = logger<"sync::analysis_manifest">();
    // The status key is left out when there was no response, rather than logged as 0.
    if (failure.http_status) {
        core::log::event(log, core::log::Level::warn, "Vodeviv analysis manifest read failed",
                         {{"phase", texts.phase},
                          {"code", texts.code},
                          {"http_status", static_cast<std::int64_t>(*failure.http_status)}});
    } else {
        core::log::event(log, core::log::Level::warn, "Vodeviv analysis manifest read failed",
                         {{"phase", texts.phase}, {"code", texts.code}});
    }
}

// The counts stay empty instead of 0, so an unavailable catalogue cannot be mistaken for an
// account with no sessions or laps.
telemetry::CatalogueSnapshot unavailable_manifest(const core::OwnerScope& scope,
                                                          telemetry::CatalogueIssue issue) {
    return telemetry::CatalogueSnapshot{
        .scope = scope,
        .snapshot_id = core::new_uuid_v4(),
        .session_count = std::nullopt,
        .lap_count = std::nullopt,
        .entries = {},
        .source = telemetry::CatalogueSource::cloud,
        .completeness = telemetry::CatalogueCompleteness::unavailable,
        .issue = issue,
    };
}

}  // namespace

// The row position is the index. The same eleven pairs are written out in
// metadata_fetch_phase_text and metadata_fetch_code_text, so a changed word has to be changed
// there as well.
CloudReadFailureTexts cloud_read_failure_texts(std::uint8_t index) {
    static constexpr std::array<CloudReadFailureTexts, kCloudReadFailureIndexCount> texts{{
        {"admission", "authorization_failed"},
        {"configuration", "configuration_failed"},
        {"transport", "request_failed"},
        {"response", "http_failed"},
        {"media", "media_contract_invalid"},
        {"contract", "metadata_contract_invalid"},
        {"length", "body_too_large"},
        {"body", "body_read_failed"},
        {"limits", "json_limits_invalid"},
        {"decode", "body_invalid"},
        {"binding", "metadata_binding_failed"},
    }};
    // The last row is 10, so index 11 and index 255 both give the binding texts instead of reading
    // past the array.
    return texts[std::min<std::size_t>(index, texts.size() - 1)];
}

void log_metadata_read_failure(const MetadataReadFailure& failure) {
    using telemetry::AnalysisLapFailure;
    if (failure.outcome == AnalysisLapFailure::scope_changed || failure.outcome == AnalysisLapFailure::cancelled ||
        failure.outcome == AnalysisLapFailure::deadline) {
        return;
    }
    const auto texts = cloud_read_failure_texts(failure.index);
    const auto& log = logger<"sync::analysis_lap::detail">();
    // The flag decides, not the number: http_status is 0 by default and means nothing while the
    // flag is false.
    if (failure.has_http_status) {
        core::log::event(log, core::log::Level::warn, "Vodeviv analysis metadata read failed",
                         {{"phase", texts.phase},
                          {"code", texts.code},
                          {"http_status", static_cast<std::int64_t>(failure.http_status)}});
    } else {
        core::log::event(log, core::log::Level::warn, "Vodeviv analysis metadata read failed",
                         {{"phase", texts.phase}, {"code", texts.code}});
    }
}

// Checks types and ids only. The words in kind, sim and telemetry are kept as text and judged
// later by collect_manifest_entries.
std::expected<CloudEntry, core::JsonError> read_cloud_entry(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kCloudEntryShape));
    CloudEntry entry;
    auto id = ZV_TRY(record.require("id"));
    if (auto error = take_manifest_field(read_cloud_uuid(*id), entry.id)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<std::string>("kind"), entry.kind)) return std::unexpected(std::move(*error));
    // A missing parentSessionId and a null one both mean no parent. A value that is present but is
    // not a valid id fails the entry, and through read_cloud_inventory the whole manifest.
    if (const auto* parent = record.find("parentSessionId"); parent != nullptr && !parent->is_null()) {
        auto parsed = ZV_TRY(read_cloud_uuid(*parent));
        entry.parent_session_id = parsed;
    }
    if (auto error = take_manifest_field(record.get<std::string>("sim"), entry.sim)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<bool>("tombstoned"), entry.tombstoned)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<std::string>("telemetry"), entry.telemetry)) return std::unexpected(std::move(*error));
    if (auto error = take_manifest_field(record.get<std::string>("metadataRevision"), entry.metadata_revision)) return std::unexpected(std::move(*error));
    return entry;
}

std::optional<std::vector<telemetry::CatalogueEntry>> collect_manifest_entries(std::span<const CloudEntry> entries,
                                                                               const core::Uuid& owner) {
    std::vector<telemetry::CatalogueEntry> out;
    out.reserve(entries.size());
    for (const auto& entry : entries) {
        telemetry::CatalogueEntry converted;
        converted.id = entry.id;
        converted.parent_session_id = entry.parent_session_id;
        // An entry carries no owner of its own, so it takes the manifest's, which
        // snapshot_of_manifest has already matched to the scope.
        converted.owner = owner;
        converted.tombstoned = entry.tombstoned;
        converted.metadata_revision = entry.metadata_revision;
        if (entry.kind == "session") {
            converted.kind = telemetry::CatalogueEntryKind::session;
        } else if (entry.kind == "lap") {
            converted.kind = telemetry::CatalogueEntryKind::lap;
        } else {
            // One unaccepted kind drops the entries converted so far too; a list with a hole would
            // no longer fit the manifest's totals.
            return std::nullopt;
        }
        // Unlike kind and telemetry, a new simulator does not spoil the manifest: any other word
        // becomes unknown. The comparison is exact, so "LMU" is unknown as well.
        converted.sim = entry.sim == "iracing" ? telemetry::CatalogueSimulator::iracing
                        : entry.sim == "lmu"   ? telemetry::CatalogueSimulator::lmu
                                               : telemetry::CatalogueSimulator::unknown;
        // Here "unknown" is itself an accepted word; an unfamiliar one is refused, not mapped to
        // it.
        if (entry.telemetry == "present") {
            converted.telemetry = telemetry::CatalogueTelemetry::present;
        } else if (entry.telemetry == "absent") {
            converted.telemetry = telemetry::CatalogueTelemetry::absent;
        } else if (entry.telemetry == "unknown") {
            converted.telemetry = telemetry::CatalogueTelemetry::unknown;
        } else {
            return std::nullopt;
        }
        out.push_back(std::move(converted));
    }
    return out;
}

core::async::Task<telemetry::CatalogueSnapshot> read_analysis_manifest(core::MonotonicTime deadline,
                                                                               std::shared_ptr<SyncService> service,
                                                                               core::OwnerScope scope) {
    // Fixed once and used both by the deadline branch and by the logging test at the end. A
    // deadline 2 s away is kept; one 30 s away becomes 5 s.
    const auto read_deadline = std::min(deadline, std::chrono::steady_clock::now() + kManifestReadBound);
    std::vector<RaceBranch<ManifestOutcome>> branches;
    branches.emplace_back([read_deadline](RaceOver over) -> core::async::Task<std::optional<ManifestOutcome>> {
        if (!co_await wait_until_deadline(read_deadline, std::move(over))) co_return std::nullopt;
        co_return ManifestDeadline{};
    });
    // Ends the read when the account changes while the exchange is still waiting on the network,
    // instead of leaving that to the check after the reply.
    branches.emplace_back(
        [service, epoch = scope.account_epoch](RaceOver over) -> core::async::Task<std::optional<ManifestOutcome>> {
            auto moved = [service, epoch] { return service->backend.account_epoch.load() != epoch; };
            if (!co_await poll_until(std::move(moved), std::move(over))) co_return std::nullopt;
            co_return ManifestFailure{ManifestStage::account_changed, {}};
        });
    // A plain lambda that calls a coroutine: manifest_exchange takes its arguments by value, so
    // its frame owns the service and the scope and does not depend on the lambda's captures.
    branches.emplace_back([service, scope](RaceOver over) { return manifest_exchange(service, scope, std::move(over)); });
    auto outcome = co_await first_answer(std::move(branches));

    if (auto* snapshot = std::get_if<telemetry::CatalogueSnapshot>(&outcome)) co_return std::move(*snapshot);
    if (std::holds_alternative<ManifestDeadline>(outcome)) {
        co_return unavailable_manifest(scope, telemetry::CatalogueIssue::deadline);
    }
    // The other two alternatives have returned by now, so the get cannot throw.
    const auto& failure = std::get<ManifestFailure>(outcome);
    // A failure that coincides with an account change or with the end of the time is probably its
    // side effect, so it is not logged. The snapshot still carries the issue of its stage.
    if (service->backend.account_epoch.load() == scope.account_epoch &&
        std::chrono::steady_clock::now() < read_deadline) {
        log_manifest_failure(failure);
    }
    co_return unavailable_manifest(scope, manifest_stage_issue(failure.stage));
}

}  // namespace zv::sync
