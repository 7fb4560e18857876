/*
 * Turns a request to process registered files into either a single awaited run or a batch that
 * goes on after the reply. A batch request goes from JSON to LmuBatchRequest, then under the
 * database lock to a plain list of ids, and only then becomes a registered operation handed to
 * run_lmu_batch. Ids picked by hand and ids found by a filter both pass through
 * normalize_lmu_batch_ids, so the runner gets the same kind of list from either. A refusal comes
 * before the operation is created and leaves nothing in the registry.
 */
#include "commands/files/lmu_process.hpp"

#include "commands/files/ibt_process.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "lmu/processing_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

constexpr std::array<std::string_view, 2> kRequestFields = {"fileIds", "filter"};
constexpr core::RecordShape kRequestShape{
    .name = "LmuBatchRequest", .fields = kRequestFields, .allow_array = false, .ignore_unknown = true};

// A present, non-null member, or none.
const core::Json* member(const core::Record& record, std::string_view name) {
    const core::Json* value = record.find(name);
    return value != nullptr && !value->is_null() ? value : nullptr;
}

using Resolved = std::expected<std::vector<std::string>, std::string>;

// The filter's checks, in the order the front end learns of them, and the
// ids of every matching row in the list's order. Under the database lock.
Resolved resolve_filter(storage::Connection& connection, storage::LmuFileFilter filter) {
    // Paging belongs to the loop below, which sets the offset itself and relies on starting from
    // the first page.
    if (filter.limit || filter.offset) return std::unexpected(std::string("LMU batch filters must not include frontend pagination fields"));
    if (filter.errors_only && filter.skipped_only) return std::unexpected(std::string("LMU batch filter modes are mutually exclusive"));
    if (filter.search && filter.search->size() > kMaxLmuBatchSearchBytes) {
        return std::unexpected(fmt::format("LMU batch search exceeds {} characters", kMaxLmuBatchSearchBytes));
    }
    // A search of blanks still narrows the list.
    const bool searches = filter.search && !filter.search->empty();
    // An empty search counts as no condition, so a filter holding only that is refused instead of
    // selecting the whole list.
    if (!filter.status && !filter.errors_only && !filter.skipped_only && !searches) {
        return std::unexpected(std::string("LMU batch filter must constrain status, error, skipped, or search"));
    }

    // With no limit or offset set, this reads the first page at the query's own page size. Its
    // total is that of the whole filter, so the size check needs no further pages.
    auto first = storage::query_lmu_files_page(connection, filter);
    if (!first) return std::unexpected(database_error_text(std::move(first.error())));
    const std::uint32_t total = first->total;
    if (total > kMaxLmuBatchFiles) {
        return std::unexpected(
            fmt::format("LMU batch filter matches {} files; narrow it to at most {}", total, kMaxLmuBatchFiles));
    }
    std::vector<std::string> ids;
    ids.reserve(total);
    for (auto& file : first->files) ids.push_back(std::move(file.id));
    // The next offset is the number of ids collected so far, so the page size need not be known
    // here. If pages held 200 rows and the total were 450, the offsets would be 200 and 400, and
    // the loop would end at 450 ids.
    while (ids.size() < total) {
        filter.offset = static_cast<std::uint32_t>(ids.size());
        auto page = storage::query_lmu_files_page(connection, filter);
        if (!page) return std::unexpected(database_error_text(std::move(page.error())));
        // Without this return an empty page would leave the offset unchanged, and the loop would
        // never end.
        if (page->files.empty()) return std::unexpected(std::string("LMU files changed while resolving the batch filter; retry"));
        for (auto& file : page->files) ids.push_back(std::move(file.id));
    }
    // Ids read from the table get the same length check as ids sent by the front end, and an id
    // met on two pages is kept once.
    return normalize_lmu_batch_ids(ids);
}

}  // namespace

// Checks only the form of the request. One that has both members, or neither, still parses;
// resolve_lmu_batch refuses it later. The first item that cannot be read as text fails the whole
// request.
std::expected<LmuBatchRequest, core::JsonError> lmu_batch_request_from_json(const core::Json& value) {
    auto record = ZV_TRY(core::Record::read(value, kRequestShape));
    LmuBatchRequest request;
    if (const core::Json* ids = member(record, "fileIds")) {
        auto items = ZV_TRY(core::read_array(*ids));
        std::vector<std::string> texts;
        texts.reserve(items.size());
        for (const core::Json& item : items) {
            auto text = ZV_TRY(core::read<std::string>(item));
            texts.push_back(std::move(text));
        }
        // An empty array still sets file_ids, so it counts as a given list, unlike null.
        request.file_ids = std::move(texts);
    }
    if (const core::Json* filter = member(record, "filter")) {
        auto read = ZV_TRY(storage::lmu_file_filter_from_json(*filter));
        request.filter = std::move(read);
    }
    return request;
}

core::Json lmu_process_result_to_json(const lmu::LmuProcessResult& result) {
    const core::Json detail = lmu::lmu_processing_complete_detail(result);
    core::Json out = core::Json::object();
    // The values are copied from the processing-complete detail, so this reply and that detail
    // cannot disagree on them.
    for (const char* key : {"sessionId", "trackName", "carName", "lapsProcessed", "lapDetails"}) out[key] = detail[key];
    return out;
}

std::expected<std::vector<std::string>, std::string> resolve_lmu_batch(storage::Connection& connection,
                                                                       LmuBatchRequest request) {
    if (!request.file_ids && !request.filter) return std::unexpected(std::string("LMU batch requires selected IDs or a filter"));
    if (request.file_ids && request.filter) {
        return std::unexpected(std::string("LMU batch must use selected IDs or a filter, not both"));
    }
    if (request.file_ids) return normalize_lmu_batch_ids(*request.file_ids);
    return resolve_filter(connection, std::move(*request.filter));
}

std::expected<std::vector<std::string>, std::string> normalize_lmu_batch_ids(const std::vector<std::string>& ids) {
    // Checked before repeats are dropped: 501 copies of one id are refused, although they would
    // leave a single file.
    if (ids.size() > kMaxLmuBatchFiles) {
        return std::unexpected(fmt::format("LMU batch exceeds the maximum of {} selected files", kMaxLmuBatchFiles));
    }
    std::vector<std::string> batch;
    batch.reserve(ids.size());
    // The views point into the caller's strings, which stay unchanged during the loop; that is why
    // ids are copied into the batch, not moved.
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
        if (id.empty() || id.size() > kMaxLmuFileIdBytes) {
            return std::unexpected(std::string("LMU file IDs must contain 1-128 characters"));
        }
        // Insertion succeeds only for an id not met before, so "a", "b", "a" gives "a", "b". An
        // empty input gives an empty batch, not an error.
        if (seen.insert(id).second) batch.push_back(id);
    }
    return batch;
}

core::async::Task<CommandReply> process_lmu_file(LmuBatchServices services, std::string file_id) {
    ZV_CO_TRY(auto result, co_await lmu::run_lmu_file_processing(std::move(file_id), services.app, services.files));
    co_return core::write_json(lmu_process_result_to_json(result));
}

core::async::Task<CommandReply> process_lmu_files(LmuBatchServices services, LmuBatchRequest request) {
    // A missing sync state is treated like a signed-out user.
    if (!services.sync || !services.sync->signed_in()) co_return std::unexpected(std::string(kProcessNotSignedIn));
    Resolved batch;
    {
        // Held until the list is settled, so pages of one filter see one table.
        auto lock = co_await services.files.job.database.lock_async();
        batch = resolve_lmu_batch(*lock, std::move(request));
    }
    if (!batch) co_return std::unexpected(std::move(batch.error()));

    const auto total = static_cast<std::uint32_t>(batch->size());
    // The total is the count after repeats are dropped, so it matches the number of ids handed to
    // the runner.
    core::OperationHandle operation = services.registry->create_operation(total);
    logger<"commands::lmu">()->info("process_lmu_files: operation {} with {} file(s)", operation->operation_id(), total);
    core::OperationBatchResult reply;
    reply.operation_id = operation->operation_id();
    reply.total = total;
    // Taken first: the runner's argument below moves the services away.
    const core::async::Executor executor = services.executor;
    // The reply does not wait for the run: it carries the operation id and total, with the other
    // fields as the reply type starts them. The id was copied into the reply above, before the
    // handle is moved away here.
    core::async::spawn(executor, "process_lmu_files",
                       run_lmu_batch(std::move(services), std::move(*batch), std::move(operation)));
    co_return core::write_json(core::operation_batch_result_to_json(reply));
}

}  // namespace zv::commands
