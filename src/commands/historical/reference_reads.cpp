/*
 * Parses and runs two reads of reference laps: imported ones, as a list or one selected lap, and a
 * public one. Parsing goes through a shared template that reads the common fields and then lets
 * each request add its own. Running copies the parsed request into its sync counterpart with an
 * empty scope, which the command frame's checks fill in before the request is validated and
 * fetched. The checks must therefore come before the work, since both use the same held request.
 */
#include "commands/historical/reference_reads.hpp"

#include "core/async_impl.hpp"
#include "core/try.hpp"
#include "core/uuid.hpp"
#include "sync/reads/public_reference.hpp"
#include "telemetry/json_form.hpp"

#include <array>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace zv::commands {

namespace {

using telemetry::HostFailureKind;
using ReferenceResult = std::expected<core::Json, HostFailureKind>;

constexpr std::array<std::string_view, 7> kImportedRequestFields = {
    "schemaVersion", "scope", "requestId", "anchorSessionId", "sim", "expectedTrackContext", "operation"};
constexpr core::RecordShape kImportedRequestShape{.name = "ImportedReferenceRequest",
                                                  .fields = kImportedRequestFields};
constexpr std::array<std::string_view, 7> kPublicRequestFields = {
    "schemaVersion", "scope", "requestId", "anchorSessionId", "referenceLapId", "sim", "expectedTrackContext"};
constexpr core::RecordShape kPublicRequestShape{.name = "PublicReferenceRequest", .fields = kPublicRequestFields};
constexpr std::array<std::string_view, 2> kListOperationFields = {"kind", "cursor"};
// The operation shapes turn the array form off because the operation is chosen by looking up its
// `kind` key, which an array does not have.
constexpr core::RecordShape kListOperationShape{
    .name = "ImportedReferenceOperation", .fields = kListOperationFields, .allow_array = false};
constexpr std::array<std::string_view, 2> kSelectedOperationFields = {"kind", "lapId"};
constexpr core::RecordShape kSelectedOperationShape{
    .name = "ImportedReferenceOperation", .fields = kSelectedOperationFields, .allow_array = false};
constexpr std::array<std::string_view, 2> kCursorFields = {"createdAt", "lapId"};
constexpr core::RecordShape kCursorShape{.name = "ImportedCursor", .fields = kCursorFields};
// The order matters: read_imported_operation compares by index, 0 for "list" and 1 for "selected",
// so swapping the entries would send each kind to the other's shape.
constexpr std::array<std::string_view, 2> kOperationKinds = {"list", "selected"};
// These names serve only the error message. Which texts are accepted is decided by
// parse_simulator_kind, so a simulator added there needs its name added here too.
constexpr std::array<std::string_view, 2> kSimulatorNames = {"iracing", "lmu"};

std::expected<core::SimulatorKind, core::JsonError> read_reference_sim(const core::Json& value) {
    auto text = ZV_TRY(core::read<std::string_view>(value));
    if (auto kind = core::parse_simulator_kind(text)) return *kind;
    return std::unexpected(core::unknown_variant(text, kSimulatorNames));
}

// The field reads are not checked one by one; the reader holds the error, and the cursor is
// returned only after it has been asked for it.
std::expected<sync::ImportedCursor, core::JsonError> read_imported_cursor(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kCursorShape));
    sync::ImportedCursor cursor;
    telemetry::FieldReader fields(record);
    fields.required("createdAt", cursor.created_at);
    fields.required("lapId", cursor.lap_id);
    if (fields.error()) return std::unexpected(*fields.error());
    return cursor;
}

// A null cursor is a valid value and gives an empty optional. Anything else must read as a full
// cursor, so a malformed one is an error and is not treated as absent.
std::expected<std::optional<sync::ImportedCursor>, core::JsonError> read_optional_cursor(const core::Json& value) {
    if (value.is_null()) return std::optional<sync::ImportedCursor>{};
    auto cursor = ZV_TRY(read_imported_cursor(value));
    return std::optional<sync::ImportedCursor>(std::move(cursor));
}

// Reads in two steps: `kind` first, then the whole object against the shape of that kind. For
// example {"kind": "selected", "lapId": "x"} is matched with the selected shape and gives an
// ImportedSelectedOperation holding "x", while an unlisted kind ends in the unknown variant error.
std::expected<sync::ImportedReferenceOperation, core::JsonError> read_imported_operation(const core::Json& value) {
    // A value that is no object gets the same error as an object without `kind`. The test also
    // ensures that the key exists for the at() call below.
    if (!value.is_object() || !value.contains("kind")) {
        return std::unexpected(core::JsonError{.kind = core::JsonErrorKind::MissingField,
                                               .message = "ImportedReferenceOperation: missing field `kind`"});
    }
    auto kind = ZV_TRY(core::read<std::string_view>(value.at("kind")));
    if (kind == kOperationKinds[0]) {
        // The list shape names `kind` as well as `cursor`, because the record is read from the
        // whole object and not from what remains after the kind was taken.
        auto record = ZV_TRY(core::Record::read(value, kListOperationShape));
        sync::ImportedListOperation list;
        telemetry::FieldReader fields(record);
        fields.nested("cursor", read_optional_cursor, list.cursor);
        if (fields.error()) return std::unexpected(*fields.error());
        return list;
    }
    if (kind == kOperationKinds[1]) {
        auto record = ZV_TRY(core::Record::read(value, kSelectedOperationShape));
        sync::ImportedSelectedOperation selected;
        telemetry::FieldReader fields(record);
        fields.required("lapId", selected.lap_id);
        if (fields.error()) return std::unexpected(*fields.error());
        return selected;
    }
    return std::unexpected(core::unknown_variant(kind, kOperationKinds));
}

// The fields both requests share, then the request's own (`rest`).
template <class Request, class Rest>
std::expected<Request, core::JsonError> read_reference_request(const core::Json& value, const core::RecordShape& shape,
                                                               Rest rest) {
    auto record = ZV_TRY(core::Record::read(value, shape));
    Request request;
    telemetry::FieldReader fields(record);
    fields.required("schemaVersion", request.schema_version);
    fields.nested("scope", workspace::read_page_scope_input, request.scope);
    fields.required("requestId", request.request_id);
    fields.required("anchorSessionId", request.anchor_session_id);
    fields.nested("sim", read_reference_sim, request.sim);
    fields.nested("expectedTrackContext", workspace::read_track_context, request.expected_track_context);
    // The request's own fields are read before the error is looked at, so a failure in `rest` is
    // caught by the same test as one in the shared fields.
    rest(fields, request);
    if (fields.error()) return std::unexpected(*fields.error());
    return request;
}

// The historical command frame around `fetch`: the request's rules are its
// own checks (they need the scope, built here as the frame builds it; every
// refusal is invalidData either way), and the fetch checks the live scope
// again and races the exchange within the frame's budget.
template <class Checked, class Validate, class Fetch>
core::async::Task<ReferenceResult> run_reference_read(Checked checked, workspace::PageScopeInput scope_input,
                                                      std::string window_label, ReferenceReadServices services,
                                                      Validate validate, Fetch fetch) {
    // The checks and the work are separate callbacks that need the same request, one to complete
    // it and one to send it. Shared ownership keeps it alive for as long as either callback
    // exists.
    auto held = std::make_shared<Checked>(std::move(checked));
    HistoricalCommand command{
        .window_label = std::move(window_label),
        .scope = scope_input,
        .request_id = held->request_id,
        .further_ids = {},
        .checks = [held, scope_input, validate]() -> std::expected<void, HostFailureKind> {
            // Until this assignment the held scope is the empty one set by the caller. If the
            // input does not convert, its failure is returned at once and `validate` does not run.
            held->scope = ZV_TRY(workspace::owner_scope_from_input(scope_input));
            // Validation sees the request with its scope already in place; moving it above the
            // assignment would test an empty scope.
            return validate(*held);
        },
        .work = [held, fetch](HistoricalWork work) { return fetch(std::move(work.sync), *held, work.budget); },
    };
    co_return co_await run_historical_command(std::move(services), std::move(command));
}

}  // namespace

std::expected<ImportedReferenceRequest, core::JsonError> read_imported_reference_request(const core::Json& value) {
    return read_reference_request<ImportedReferenceRequest>(
        value, kImportedRequestShape, [](telemetry::FieldReader& fields, ImportedReferenceRequest& request) {
            // `operation` is the one field that the imported request adds to the shared six; its
            // reader picks the list or the selected form.
            fields.nested("operation", read_imported_operation, request.operation);
        });
}

std::expected<PublicReferenceRequest, core::JsonError> read_public_reference_request(const core::Json& value) {
    return read_reference_request<PublicReferenceRequest>(
        value, kPublicRequestShape, [](telemetry::FieldReader& fields, PublicReferenceRequest& request) {
            // The public request names a single lap directly, so it has a plain required field
            // where the imported one has a nested operation.
            fields.required("referenceLapId", request.reference_lap_id);
        });
}

core::async::Task<ReferenceResult> read_imported_reference(ImportedReferenceRequest request, std::string window_label,
                                                           ReferenceReadServices services) {
    // The scope stays empty here because the parsed request holds only its unconverted input form,
    // and converting that can fail. The frame's checks do it, so a bad scope is refused there.
    sync::ImportedReferenceRequest checked{.schema_version = request.schema_version,
                                           .scope = {},
                                           .request_id = std::move(request.request_id),
                                           .anchor_session_id = std::move(request.anchor_session_id),
                                           .sim = request.sim,
                                           .expected_track_context = std::move(request.expected_track_context),
                                           .operation = std::move(request.operation)};
    // `request.scope` was not touched when `checked` was built, so it can still be moved here. The
    // validate and fetch functions must belong to the same sync request type, as the template
    // hands both the one held object.
    co_return co_await run_reference_read(std::move(checked), std::move(request.scope), std::move(window_label),
                                          std::move(services), sync::validate_imported_reference_request,
                                          sync::fetch_imported_reference);
}

core::async::Task<ReferenceResult> read_public_reference(PublicReferenceRequest request, std::string window_label,
                                                         ReferenceReadServices services) {
    // Same split as for the imported read: the fields move over now, and the scope follows in the
    // frame's checks.
    sync::PublicReferenceRequest checked{.schema_version = request.schema_version,
                                         .scope = {},
                                         .request_id = std::move(request.request_id),
                                         .anchor_session_id = std::move(request.anchor_session_id),
                                         .reference_lap_id = std::move(request.reference_lap_id),
                                         .sim = request.sim,
                                         .expected_track_context = std::move(request.expected_track_context)};
    co_return co_await run_reference_read(std::move(checked), std::move(request.scope), std::move(window_label),
                                          std::move(services), sync::validate_public_reference_request,
                                          sync::fetch_public_reference);
}

}  // namespace zv::commands
