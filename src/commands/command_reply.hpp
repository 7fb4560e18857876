#pragma once

// How the commands answer the front end: one text, either the JSON
// result ("null" when there is none) or the error, which is the JSON of a
// command error or, for a few refusals, a plain sentence.

#include "core/async.hpp"
#include "core/async_impl.hpp"
#include "core/json.hpp"
#include "files/file_events.hpp"
#include "storage/error.hpp"

#include <expected>
#include <vector>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zv::commands {

using CommandReply = std::expected<std::string, std::string>;

inline constexpr std::string_view kNullReply = "null";

// The command error "DATABASE_ERROR" with the error's text, as JSON text.
std::string database_error_text(storage::DatabaseError error);

// One more id of a batch went through.
void push_batch_success(files::BatchResult& result);
// {"total","succeeded","failed","errors"}.
std::string serialize_batch_result(const files::BatchResult& result);

// Runs `step` for each id in order; a step's text is that id's failure. No
// transaction around the list: a row changed before a failing one stays changed.
template <class Step>
std::string run_for_each_file(const std::vector<std::string>& file_ids, Step step) {
    files::BatchResult result;
    for (const auto& file_id : file_ids) {
        if (std::optional<std::string> failure = step(file_id)) {
            files::push_batch_failure(result, std::move(*failure));
        } else {
            push_batch_success(result);
        }
    }
    return serialize_batch_result(result);
}
// A JSON array of texts.
std::string serialize_text_list(std::span<const std::string> texts);

// Runs `job` on the blocking pool; a job that could not finish (it threw)
// gives the reason as text, which the caller words as its join failure.
// Pass a named job: g++ 12 destroys a temporary lambda argument of a
// coroutine twice when the call stands in a co_await expression.
template <class F>
core::async::Task<std::expected<std::invoke_result_t<F&>, std::string>> join_blocking(core::async::Executor blocking,
                                                                                     F job) {
    try {
        co_return co_await core::async::run_blocking(std::move(blocking), std::move(job));
    } catch (...) {
        co_return std::unexpected(core::async::describe_exception(std::current_exception()));
    }
}

}  // namespace zv::commands
