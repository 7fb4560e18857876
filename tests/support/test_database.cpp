#include "support/test_database.hpp"

#include "support/temp_dir.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zv::test {

namespace {

// The migrated file's bytes, made once per process (tests move TMPDIR around,
// so nothing of it stays on disk).
const std::string& migrated_template() {
    static const std::string bytes = [] {
        const TempDir folder;
        {
            // Migrations only: each copy still gets its account ledger when it is opened.
            auto connection =
                storage::open_database(folder.path() / storage::kDatabaseFileName, storage::OpenAttempt::first());
            if (!connection) throw std::runtime_error("cannot migrate the template database: " + connection.error().text());
        }
        // Closing the last connection folds the write-ahead log into the file.
        const auto path = folder.path() / storage::kDatabaseFileName;
        std::error_code ec;
        if (std::filesystem::exists(path.string() + "-wal", ec)) {
            throw std::runtime_error("the template database kept its write-ahead log");
        }
        std::ifstream in(path, std::ios::binary);
        std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) throw std::runtime_error("cannot read the template database");
        return read;
    }();
    return bytes;
}

}  // namespace

void seed_fresh_database(const std::filesystem::path& data_dir) {
    const auto target = data_dir / storage::kDatabaseFileName;
    if (std::filesystem::exists(target)) return;
    std::filesystem::create_directories(data_dir);
    const std::string& bytes = migrated_template();
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write the test database " + target.string());
}

std::expected<storage::LocalDatabase, storage::DatabaseOpenError> open_fresh_database(
    const std::filesystem::path& data_dir, const storage::OpenOptions& options) {
    seed_fresh_database(data_dir);
    return storage::open_local_database(data_dir, options);
}

}  // namespace zv::test
