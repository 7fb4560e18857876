/*
 * Connects the start-up hook's database step to the storage layer. Opening places the database in
 * the slot the hook supplies, while probing and the holder search translate or forward storage's
 * findings about the file.
 */
#include "app/database_step.hpp"

#include "storage/open.hpp"

namespace zv::app {

namespace {

class StorageDatabaseStep final : public DatabaseStep {
public:
    std::expected<void, std::string> open(const std::filesystem::path& database,
                                          Slot<storage::LocalDatabase>& place) override {
        // Storage is given the folder that holds the database, not the file path itself.
        auto opened = storage::open_local_database(database.parent_path());
        if (!opened) return std::unexpected(opened.error().text());
        // Reached only after a successful open, so a failed one leaves the slot as it was.
        place.place(std::make_shared<storage::LocalDatabase>(std::move(*opened)));
        return {};
    }

    DatabaseFileTrouble probe(const std::filesystem::path& database) override {
        switch (storage::classify_probes(storage::probe_side_files(database))) {
            case storage::ProbeVerdict::held: return DatabaseFileTrouble::InUse;
            case storage::ProbeVerdict::access_denied: return DatabaseFileTrouble::AccessDenied;
            case storage::ProbeVerdict::failed: return DatabaseFileTrouble::OtherError;
            case storage::ProbeVerdict::clear: return DatabaseFileTrouble::NoTrouble;
        }
        // Covers a verdict outside the listed cases; it is reported as trouble rather than as a
        // clear file.
        return DatabaseFileTrouble::OtherError;
    }

    std::vector<std::string> holders(const std::filesystem::path& database) override {
        return storage::find_file_holders(database);
    }
};

}  // namespace

std::unique_ptr<DatabaseStep> make_storage_database_step() { return std::make_unique<StorageDatabaseStep>(); }

}  // namespace zv::app
