/*
 * Writes the JSON texts that commands answer with: database errors, batch counts and lists of
 * texts.
 */
#include "commands/command_reply.hpp"

#include "core/command_error.hpp"
#include "files/replies.hpp"
#include "ibt/file_replies.hpp"
#include "files/file_events.hpp"

#include <utility>

namespace zv::commands {

std::string database_error_text(storage::DatabaseError error) {
    return core::command_error_to_json(files::database_command_error(std::move(error)));
}

void push_batch_success(files::BatchResult& result) { ++result.total; }

std::string serialize_batch_result(const files::BatchResult& result) {
    core::Json out = core::Json::object();
    out["total"] = result.total;
    // Derived, not stored: a total of 5 with 2 failures gives 3. This holds only while `total`
    // counts the failed ids as well as those added by `push_batch_success`.
    out["succeeded"] = result.total - result.failed;
    out["failed"] = result.failed;
    out["errors"] = result.errors;
    return core::write_json(out);
}

std::string serialize_text_list(std::span<const std::string> texts) {
    core::Json out = core::Json::array();
    for (const auto& text : texts) out.push_back(text);
    return core::write_json(out);
}

}  // namespace zv::commands
