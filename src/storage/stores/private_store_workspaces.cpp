/*
 * Runs one capped DISTINCT query per store and appends the texts to the caller's list, which is
 * not cleared here, so both reads can gather in one vector. Neither read reports an error.
 */
#include "storage/stores/private_store_workspaces.hpp"

#include <string_view>
#include <utility>

namespace zv::storage {

namespace {

// A failure while stepping ends this store's part; what was read counts.
void collect_workspaces(Connection& connection, std::string_view query, std::vector<std::string>& found) {
    auto statement = connection.prepare(query);
    if (!statement) return;
    for (;;) {
        auto row = statement->step();
        // A failed step and the end of the rows leave the same way, so the caller cannot tell a
        // short list from a broken read.
        if (!row || !*row) return;
        auto value = statement->get<std::string>(0);
        if (!value) {
            found.emplace_back();  // not a text: no candidate at all
            return;
        }
        found.push_back(std::move(*value));
    }
}

}  // namespace

void read_dispatched_save_workspaces(Connection& connection, std::vector<std::string>& found) {
    collect_workspaces(connection,
                       "SELECT DISTINCT workspace FROM imported_saves WHERE state IN ('dispatched','uncertain') "
                       "LIMIT 3",
                       found);
}

void read_dispatched_intention_workspaces(Connection& connection, std::vector<std::string>& found) {
    collect_workspaces(connection, "SELECT DISTINCT workspace FROM intentions WHERE state='dispatched' LIMIT 3", found);
}

}  // namespace zv::storage
