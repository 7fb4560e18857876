/*
 * Builds and inspects the storage tests' fixtures: plain connections, raw file contents, the
 * schema version and a fixed machine id. The connection helpers throw on a database error, so a
 * broken fixture stops the test at once.
 */
#include "storage_test_support.hpp"

#include "core/log_fmt.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zv::storage::testing {

Connection plain_connection(const std::filesystem::path& path) {
    auto c = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!c) throw std::runtime_error("cannot open fixture: " + c.error().text());
    // Fixtures need no durability; skipping the syncs keeps the suite quick.
    if (auto fk = c->execute_batch("PRAGMA foreign_keys=ON; PRAGMA synchronous=OFF"); !fk) {
        throw std::runtime_error(fk.error().text());
    }
    return std::move(*c);
}

std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives
    // an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

MachineIdSource fixed_machine_id(std::string id) {
    return [id = std::move(id)]() -> std::expected<std::string, std::string> { return id; };
}

std::int64_t user_version(Connection& connection) {
    auto v = connection.query_value<std::int64_t>("PRAGMA user_version");
    if (!v) throw std::runtime_error(v.error().text());
    return *v;
}

void set_user_version(Connection& connection, int version) {
    if (auto set = connection.execute_batch("PRAGMA user_version = " + std::to_string(version)); !set) {
        throw std::runtime_error(set.error().text());
    }
}


}  // namespace zv::storage::testing
