/*
 * Answers the track asset command by reading the asset between two equal rounds of checks.
 * get_historical_asset admits the request through the shared historical frame;
 * read_historical_asset then confirms the live account and the catalogue, takes the asset from the
 * local outlines, the backend or neither, and confirms both again before it replies. Failures
 * travel up as a HostFailureKind, and the first one ends the read. The frame's checks and its work
 * share one query, and the database is locked only inside the blocking lookup.
 */
#include "commands/historical/historical_asset.hpp"

#include "commands/history/history_metadata.hpp"
#include "core/async_impl.hpp"
#include "core/hash.hpp"
#include "core/try.hpp"
#include "history/history_metadata.hpp"
#include "history/track_asset_read.hpp"
#include "sync/account/auth.hpp"
#include "sync/historical/historical_exchange.hpp"
#include "telemetry/historical_native.hpp"
#include "telemetry/json_form.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <utility>

namespace zv::commands {

namespace {

using history::AssetKind;
using history::AssetLayout;
using history::AssetReply;
using AssetOutcome = std::expected<AssetReply, HostFailureKind>;
using AssetCheck = std::expected<void, HostFailureKind>;

// Also the order of the values when the request comes as an array, so moving an entry changes the
// meaning of that form.
constexpr std::array<std::string_view, 7> kAssetRequestFields = {
    "schemaVersion", "scope", "requestId", "selection", "expectedMetadataSha256", "layout", "kind"};
constexpr core::RecordShape kAssetRequestShape{.name = "HistoricalAssetRequest", .fields = kAssetRequestFields};

// Keeps the selection undecoded, because its size is measured and its scope compared on the JSON
// itself before check_asset_selection decodes it.
std::expected<core::Json, core::JsonError> read_selection_value(const core::Json& value) { return value; }

// The kind as its text, or as an object whose one key names it.
std::expected<AssetKind, core::JsonError> read_kind_variant(const core::Json& value) {
    // Only the key counts and its value is ignored: {"x": null} is read like the text "x". An
    // object with no key or several goes to read_asset_kind as it is.
    if (value.is_object() && value.size() == 1) return history::read_asset_kind(core::Json(value.begin().key()));
    return history::read_asset_kind(value);
}

// JSON objects compared as values: members by name, whatever their order.
bool same_json_members(const core::Json& a, const core::Json& b) {
    // A plain nlohmann::json sorts the members of an object, so parsing both texts into it removes
    // their order: {"a":1,"b":2} equals {"b":2,"a":1}. The order of array elements still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Builds the scope in the form a selection carries, for the comparison in check_asset_selection. A
// signed-out scope gives an explicit null ownerId, so a selection that leaves the member out does
// not match.
core::Json asset_scope_json(const core::OwnerScope& scope) {
    const history::ScopeInput input = history::scope_input_of(scope);
    return core::Json{{"ownerId", input.owner_id ? core::Json(*input.owner_id) : core::Json(nullptr)},
                      {"environment", input.environment},
                      {"workspaceId", input.workspace_id},
                      {"accountEpoch", input.account_epoch}};
}

// Turns the catalogue's reason words into failure kinds. The words for a gone or altered catalogue
// fold into contentChanged, since in each case the page shows something that no longer holds; a
// word not listed here becomes unavailable.
HostFailureKind catalogue_reason_failure(std::string_view reason) {
    if (reason == "invalidData") return HostFailureKind::invalid_data;
    if (reason == "scopeChanged") return HostFailureKind::scope_changed;
    if (reason == "cancelled") return HostFailureKind::cancelled;
    if (reason == "deadline") return HostFailureKind::deadline;
    if (reason == "denied") return HostFailureKind::denied;
    if (reason == "tooLarge") return HostFailureKind::too_large;
    if (reason == "missing" || reason == "tombstoned" || reason == "blobMissing" || reason == "contentChanged" ||
        reason == "metadataChanged") {
        return HostFailureKind::content_changed;
    }
    return HostFailureKind::unavailable;
}

// The catalogue the selection names must still be the one the front end saw
// (its digest) and describe the asked-for layout.
AssetCheck catalogue_describes(const std::string& reply_text, const AssetQuery& query) {
    auto reply = core::parse_strict(reply_text);
    if (!reply || !reply->is_object()) return std::unexpected(HostFailureKind::unavailable);
    const auto reason = reply->find("reason");
    // A reply without a readable reason says nothing about the catalogue, so it counts as
    // unavailable and not as changed content.
    if (reason == reply->end() || !reason->is_string()) return std::unexpected(HostFailureKind::unavailable);
    if (const std::string& word = reason->get_ref<const std::string&>(); word != "none") {
        return std::unexpected(catalogue_reason_failure(word));
    }
    const auto metadata = reply->find("metadata");
    // The reason "none" announces a catalogue, so missing metadata is a malformed reply.
    if (metadata == reply->end() || metadata->is_null()) return std::unexpected(HostFailureKind::invalid_data);
    auto envelope = telemetry::read_historical_metadata_envelope(*metadata);
    if (!envelope) return std::unexpected(HostFailureKind::invalid_data);
    // Compared before the payload is validated, so a replaced catalogue is reported as
    // contentChanged even when its payload would not pass.
    if (envelope->metadata_sha256 != query.expected_metadata_sha256 || envelope->sim != query.layout.sim) {
        return std::unexpected(HostFailureKind::content_changed);
    }
    auto payload = telemetry::validate_history_metadata_document(*envelope);
    if (!payload) return std::unexpected(HostFailureKind::invalid_data);
    if (!payload->session) return std::unexpected(HostFailureKind::content_changed);
    const auto& session = *payload->session;
    // The requested id is wrapped in an optional so that a session without a track id counts as a
    // mismatch: an empty optional does not equal one that holds 42.
    if (session.track_id != std::optional<std::int64_t>(query.layout.track_id) ||
        session.track_config != query.layout.track_config) {
        return std::unexpected(HostFailureKind::content_changed);
    }
    return {};
}

// The selection is the history metadata request of the page shown, under
// the request's scope, for the session (no lap) and its first inventory
// page; its catalogue is read as the metadata command reads it.
core::async::Task<AssetCheck> check_asset_selection(const LapReadServices& lap_reads, const core::OwnerScope& scope,
                                               const AssetQuery& query) {
    const core::Json& selection = query.selection;
    if (!selection.is_object()) co_return std::unexpected(HostFailureKind::invalid_data);
    const auto scope_member = selection.find("scope");
    // Ties the selection to the scope the frame admitted, so one made for another account,
    // workspace or epoch is refused before any catalogue is read.
    if (scope_member == selection.end() || !same_json_members(*scope_member, asset_scope_json(scope))) {
        co_return std::unexpected(HostFailureKind::invalid_data);
    }
    const auto lap = selection.find("lapId");
    const auto offset = selection.find("inventoryOffset");
    // Both members must be present, and lapId must be an explicit null. An offset of -1 passes the
    // integer test but converts to 18446744073709551615 and is refused as not zero; 0.0 is refused
    // as a non-integer.
    if (lap == selection.end() || !lap->is_null() || offset == selection.end() || !offset->is_number_integer() ||
        offset->get<std::uint64_t>() != 0) {
        co_return std::unexpected(HostFailureKind::invalid_data);
    }
    auto input = history::decode_history_metadata_request(selection);
    if (!input) co_return std::unexpected(HostFailureKind::invalid_data);
    CommandReply read = co_await get_divuved_history_metadata_body(query.window_label, std::move(*input), lap_reads);
    if (!read) {
        // The metadata body reports its errors as JSON values, so busy is recognised by comparing
        // with the value built for it. It is kept apart from the other errors, which all become
        // unavailable.
        const bool busy = read.error() == history::lap_command_failure_value(history::LapCommandFailure::busy);
        co_return std::unexpected(busy ? HostFailureKind::busy : HostFailureKind::unavailable);
    }
    co_return catalogue_describes(*read, query);
}

// Compares the account that is live now with the scope of the work. It suspends, so its answer
// holds only for the moment it was asked.
core::async::Task<AssetCheck> asset_live_scope_is(const HistoricalWork& work) {
    const core::OwnerScope live = co_await sync::current_owner_scope(*work.sync, work.workspace);
    if (live != work.scope) co_return std::unexpected(HostFailureKind::scope_changed);
    co_return AssetCheck{};
}

// The stored outline of an iRacing layout, looked up on the blocking pool
// with the database held for the lookup only.
core::async::Task<std::expected<std::optional<history::AssetOutline>, HostFailureKind>> stored_outline(
    const LapReadServices& lap_reads, AssetLayout layout, telemetry::ReadBudget budget) {
    using Found = std::expected<std::optional<history::AssetOutline>, HostFailureKind>;
    // The job owns copies of the database handle, the layout and the budget, so it needs nothing
    // from this coroutine while it runs on the pool. The lock is taken inside the job, which keeps
    // a wait for the database off the coroutine's thread.
    auto job = [database = lap_reads.account->db, layout = std::move(layout), budget]() {
        auto lock = database.lock();
        return history::read_local_track_outline(lock.connection(), layout, budget);
    };
    // An exception from the lookup becomes unavailable, so callers deal with failure kinds only. A
    // kind that the lookup returns itself passes through unchanged.
    try {
        co_return co_await core::async::run_blocking(lap_reads.blocking, std::move(job));
    } catch (...) {
        co_return Found(std::unexpected(HostFailureKind::unavailable));
    }
}

// The backend's asset for the layout and kind, checked against the request.
core::async::Task<AssetOutcome> fetched_asset(const HistoricalWork& work, const AssetQuery& query) {
    // The limits are handed to the exchange, ahead of the parsing below: 12,582,912 bytes are 12
    // MiB, with at most 6 levels of nesting.
    sync::HistoricalExchangeRequest request{.path = kHistoricalAssetsPath,
                                            .body = history::asset_request_body(query.layout, query.kind),
                                            .extra_headers = {},
                                            .max_bytes = kMaxAssetAnswerBytes,
                                            .max_depth = kMaxAssetAnswerDepth,
                                            .recheck = {},
                                            .refuse_content_encoding = true};
    auto body = co_await sync::fetch_historical_body(work.sync, work.scope, std::move(request), work.budget, work.over);
    // The frame's race is over: its own end is the answer.
    if (!body) co_return AssetOutcome(std::unexpected(HostFailureKind::cancelled));
    // The inner failure is the exchange's own and keeps its kind.
    if (!*body) co_return AssetOutcome(std::unexpected(body->error()));
    auto json = core::parse_strict(**body);
    if (!json) co_return AssetOutcome(std::unexpected(HostFailureKind::invalid_data));
    auto reply = history::read_asset_reply(*json);
    if (!reply) co_return AssetOutcome(std::unexpected(HostFailureKind::invalid_data));
    // Reads the owner id without testing for it, so this function may be called only for a scope
    // with an owner; asset_from_source sees to that.
    if (auto checked = history::check_fetched_asset_reply(*reply, *work.scope.owner_id, query.layout, query.kind);
        !checked) {
        co_return AssetOutcome(std::unexpected(checked.error()));
    }
    // A deadline that passed while the reply was checked is the deadline,
    // not a cancel: the front end tells the two apart.
    if (work.budget.cancel.cancelled()) co_return AssetOutcome(std::unexpected(HostFailureKind::cancelled));
    // Reaching the deadline exactly already counts as late. The cancel flag is tested first, so
    // when both apply the answer is cancelled.
    if (telemetry::read_budget_now(work.budget) >= work.budget.deadline) {
        co_return AssetOutcome(std::unexpected(HostFailureKind::deadline));
    }
    co_return std::move(*reply);
}

// An empty `data` is a valid answer meaning that there is no asset, not a failure. The owner is
// copied as it stands and may be absent; for a stored outline the caller fills in the data
// afterwards.
AssetReply reply_without_backend(const HistoricalWork& work, const AssetQuery& query) {
    return AssetReply{.schema_version = 1,
                      .contract = std::string(history::kAssetContract),
                      .owner_id = work.scope.owner_id,
                      .layout = query.layout,
                      .kind = query.kind,
                      .data = std::nullopt};
}

// Where the asset comes from: a stored iRacing outline; nothing for a
// signed-out scope or a Le Mans Ultimate outline; otherwise the backend.
core::async::Task<AssetOutcome> asset_from_source(const LapReadServices& lap_reads, const HistoricalWork& work,
                                                  const AssetQuery& query) {
    const bool outline = query.kind == AssetKind::outline;
    if (outline && query.layout.sim == core::SimulatorKind::iracing) {
        // Comes before the owner test, so a signed-out user still gets a stored iRacing outline.
        auto stored = co_await stored_outline(lap_reads, query.layout, work.budget);
        if (!stored) co_return AssetOutcome(std::unexpected(stored.error()));
        // Finding nothing is no failure: a signed-in scope goes on to the backend, a signed-out
        // one gets the empty reply.
        if (*stored) {
            AssetReply reply = reply_without_backend(work, query);
            reply.data = history::AssetData(std::move(**stored));
            co_return reply;
        }
    }
    // Has to stay ahead of fetched_asset, which needs an owner. A Le Mans Ultimate ribbon still
    // goes to the backend for a signed-in scope; only the outline is answered as empty.
    if (!work.scope.owner_id || (outline && query.layout.sim == core::SimulatorKind::lmu)) {
        co_return reply_without_backend(work, query);
    }
    co_return co_await fetched_asset(work, query);
}

}  // namespace

std::expected<HistoricalAssetRequest, core::JsonError> read_historical_asset_request(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kAssetRequestShape));
    telemetry::FieldReader fields(record);
    HistoricalAssetRequest request;
    fields.required("schemaVersion", request.schema_version);
    fields.nested("scope", workspace::read_page_scope_input, request.scope);
    fields.required("requestId", request.request_id);
    fields.nested("selection", read_selection_value, request.selection);
    fields.required("expectedMetadataSha256", request.expected_metadata_sha256);
    fields.nested("layout", history::read_asset_layout, request.layout);
    fields.nested("kind", read_kind_variant, request.kind);
    // The reads above do not return their errors; the reader holds them. This test must therefore
    // follow the last read, or a partly filled request would be returned.
    if (fields.error()) return std::unexpected(*fields.error());
    return request;
}

core::async::Task<std::expected<AssetReply, HostFailureKind>> read_historical_asset(LapReadServices lap_reads,
                                                                                   HistoricalWork work,
                                                                                   AssetQuery query) {
    // The account comes first, because the catalogue check compares the selection with work.scope
    // and would otherwise bind it to an account that is no longer live.
    if (auto live = co_await asset_live_scope_is(work); !live) co_return AssetOutcome(std::unexpected(live.error()));
    if (auto bound = co_await check_asset_selection(lap_reads, work.scope, query); !bound) {
        co_return AssetOutcome(std::unexpected(bound.error()));
    }
    auto reply = co_await asset_from_source(lap_reads, work, query);
    if (!reply) co_return reply;
    // The same check as before the asset was read: the catalogue can change during a lookup or a
    // fetch, and the asset would then belong to a layout the page no longer describes. A failure
    // here drops the asset.
    if (auto bound = co_await check_asset_selection(lap_reads, work.scope, query); !bound) {
        co_return AssetOutcome(std::unexpected(bound.error()));
    }
    // Asked after the second catalogue read, since the account can also change while that read is
    // suspended.
    if (auto live = co_await asset_live_scope_is(work); !live) co_return AssetOutcome(std::unexpected(live.error()));
    // The awaits since the asset was read can outlast a cancel, so the flag is looked at once more
    // before the reply leaves.
    if (work.budget.cancel.cancelled()) co_return AssetOutcome(std::unexpected(HostFailureKind::cancelled));
    co_return reply;
}

core::async::Task<std::expected<core::Json, HostFailureKind>> get_historical_asset(HistoricalAssetRequest request,
                                                                                  std::string window_label,
                                                                                  HistoricalServices services,
                                                                                  LapReadServices lap_reads) {
    // The label is copied here because the command below takes the original by move; this
    // statement has to come first. Checks and work share the one query through the pointer.
    auto query = std::make_shared<AssetQuery>(AssetQuery{.selection = std::move(request.selection),
                                                         .expected_metadata_sha256 =
                                                             std::move(request.expected_metadata_sha256),
                                                         .layout = std::move(request.layout),
                                                         .kind = request.kind,
                                                         .window_label = window_label});
    // Kept aside because AssetQuery has no version; only the checks need it.
    const std::uint8_t schema_version = request.schema_version;
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = std::move(request.scope),
        .request_id = std::move(request.request_id),
        .further_ids = {},
        .checks = [query, schema_version]() -> std::expected<void, HostFailureKind> {
            // The digest is later compared as text with the catalogue's, so its spelling matters
            // and upper-case digits are refused here. A request left at its default version 0
            // fails as well.
            if (schema_version != 1 || !history::is_valid_asset_layout(query->layout) ||
                !core::is_lower_hex_sha256(query->expected_metadata_sha256)) {
                return std::unexpected(HostFailureKind::invalid_data);
            }
            // A selection that cannot be written counts as too long.
            auto written = core::write_json_finite(query->selection);
            // Measures the text written here and not the one received, so spaces between members
            // do not count. A selection of 4096 bytes passes, one of 4097 is refused.
            if (!written || written->size() > kMaxAssetSelectionBytes) {
                return std::unexpected(HostFailureKind::invalid_data);
            }
            return {};
        },
        .work = [query, lap_reads = std::move(lap_reads)](HistoricalWork work) -> core::async::Task<HistoricalAnswer> {
            // The captures live in the closure and not in this coroutine's frame, so the command
            // has to keep the closure until the work ends. The read receives its own copies of the
            // services and the query.
            auto reply = co_await read_historical_asset(lap_reads, std::move(work), *query);
            if (!reply) co_return HistoricalAnswer(std::unexpected(reply.error()));
            // The reply is written by the asset writer and parsed again, because the frame carries
            // JSON values. Text that the strict parser refuses ends as invalidData.
            auto json = core::parse_strict(history::write_asset_reply(*reply));
            if (!json) co_return HistoricalAnswer(std::unexpected(HostFailureKind::invalid_data));
            co_return std::move(*json);
        },
    };
    co_return co_await run_historical_command(std::move(services), std::move(command));
}

}  // namespace zv::commands
