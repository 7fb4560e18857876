// Rescanning the LMU folder: new files are registered and the answer counts
// every waiting row; a folder that is not there answers 0; no folder at all,
// and a folder that cannot be listed, are refused.

#include "commands/files/lmu_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/json.hpp"
#include "lmu_test_support.hpp"

namespace zv::commands {
namespace {

class LmuScanTest : public testing::LmuCommandTest {
protected:
    CommandReply scan() { return run(scan_lmu_folder(db(), runtime_.blocking_executor(), {}, clock_)); }
    std::int64_t rows() { return value<std::int64_t>("SELECT COUNT(*) FROM lmu_files"); }
};

TEST_F(LmuScanTest, RegistersNewFilesAndCountsEveryWaitingRow) {
    insert_file("elsewhere", "discovered", std::nullopt, std::nullopt, dir_ / "old" / "x.duckdb");
    insert_file("done", "ready");
    std::ofstream(folder_ / "known.duckdb") << "k";
    const std::string known = register_file(folder_ / "known.duckdb");
    std::ofstream(folder_ / "a.duckdb") << "a";
    std::ofstream(folder_ / "B.DUCKDB") << "b";
    std::ofstream(folder_ / "notes.txt") << "n";

    EXPECT_EQ(scan(), std::string("4"));
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(status_of(known), "discovered");
    // Nothing new the second time; the answer still counts every waiting row.
    EXPECT_EQ(scan(), std::string("4"));
    EXPECT_EQ(rows(), 5);
}

TEST_F(LmuScanTest, AFolderThatIsNotThereAnswersZero) {
    configure_folder((dir_ / "Unplugged").string());
    insert_file("waiting", "discovered");
    EXPECT_EQ(scan(), std::string("0"));
    EXPECT_EQ(rows(), 1);
}

TEST_F(LmuScanTest, NoFolderOrAnUnlistableOneIsRefused) {
    configure_folder("");
    EXPECT_EQ(scan(), std::unexpected(std::string("Could not find LMU telemetry directory")));

    std::ofstream(dir_ / "plain-file") << "not a folder";
    configure_folder((dir_ / "plain-file").string());
    const auto refused = scan();
    ASSERT_FALSE(refused);
    EXPECT_EQ(core::parse_strict(refused.error()).value().at("code"), "STORAGE_ERROR");
}

}  // namespace
}  // namespace zv::commands
