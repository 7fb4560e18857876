// Finding the Le Mans Ultimate telemetry folder among Steam roots and
// libraries made for the test, the library file reader, and the local-folder
// checks both simulators' telemetry folders go through.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lmu/config.hpp"
#include "lmu/internal/library_folders.hpp"
#include "support/temp_dir.hpp"
#include "files/telemetry_folder.hpp"

namespace zv::lmu {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can name a deep path at once. Binary mode keeps
// line ends and stray bytes such as \xe9 exactly as given.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Steam's own layout of a library file, listing the given library folders.
std::string library_file(const std::vector<std::string>& libraries) {
    // Paths go in as given, with no escaping, so a test that wants backslashes must double them
    // itself: four in the file are read back as two.
    std::string text = "\"libraryfolders\"\r\n{\r\n";
    for (std::size_t i = 0; i < libraries.size(); ++i) {
        text += "\t\"" + std::to_string(i) + "\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + libraries[i] +
                "\"\r\n\t\t\"label\"\t\t\"\"\r\n\t\t\"apps\"\r\n\t\t{\r\n\t\t\t\"2399420\"\t\t\"1\"\r\n\t\t}\r\n\t}\r\n";
    }
    return text + "}\r\n";
}

// Gives each test its own temporary folder in which to lay out two Steam roots and a Documents
// folder. root, sources and telemetry_under only compute paths and create nothing, so what a
// search finds depends on what the test has created up to that point.
class LmuConfigTest : public ::testing::Test {
protected:
    fs::path root(int n) const { return dir_ / ("steam" + std::to_string(n)); }
    // Passing false stands for a system that reports no Documents folder at all, which differs
    // from one whose folder is merely not created yet.
    FolderSources sources(bool with_documents = true) const {
        return {{root(1), root(2)}, with_documents ? std::optional(dir_.path() / "Documents") : std::nullopt};
    }
    void list_libraries(const fs::path& steam_root, const std::vector<std::string>& libraries) const {
        write(steam_root / "steamapps" / "libraryfolders.vdf", library_file(libraries));
    }
    static fs::path telemetry_under(const fs::path& steam_root) {
        return steam_root / "steamapps" / "common" / "Le Mans Ultimate" / "UserData" / "Telemetry";
    }
    // Folds the status text and the error into one string, so both outcomes compare in one line;
    // the prefix keeps an error from passing as a status.
    std::string status(const std::optional<std::string>& configured, const FolderSources& from) const {
        const auto checked = check_lmu_config(configured, from);
        return checked ? std::string(lmu_config_status_text(*checked)) : "error: " + checked.error();
    }

    test::TempDir dir_;
};

// Cut at its quotes, a line such as "path" "/a" has the key as its second piece and the value as
// its fourth. The key matches in any letter case but must be quoted and whole, so "paths" and an
// unquoted path are passed over. A key with no second string yields nothing, while a value that is
// opened and left empty yields an empty string.
TEST(LibraryFileTest, LinesNamingAPathAreLibraries) {
    const std::string text =
        "\"libraryfolders\"\n{\n"
        "\t\t\"path\"\t\t\"D:\\\\Games\\\\SteamLib\"\n"
        "\t\"PATH\" \"/mnt/games/steam\"\r\n"
        "\"Path\" \"C:\\\\\\\\odd\"\n"        // four backslashes become two
        "\"path\"\n"                          // no value
        "\"path\" \"\n"                       // value never closed: still the fourth piece
        "\"paths\" \"/not/a/key\"\n"
        "path \"/unquoted/key\"\n"
        "\"label\" \"/not/either\"\n"
        "\"path\" \"/last/line\"";
    EXPECT_EQ(parse_library_folders(text),
              (std::vector<std::string>{"D:\\Games\\SteamLib", "/mnt/games/steam", "C:\\\\odd", "", "/last/line"}));
    EXPECT_TRUE(parse_library_folders("").empty());
}

TEST(LibraryFileTest, ReadsOnlySmallUtf8RegularFiles) {
    test::TempDir dir;
    // The limit is inclusive: a file of exactly kMaxLibraryFileBytes is read, and one byte more is
    // refused.
    write(dir / "ok.vdf", std::string(kMaxLibraryFileBytes, 'a'));
    write(dir / "big.vdf", std::string(kMaxLibraryFileBytes + 1, 'a'));
    // \xe9 opens a three-byte letter in UTF-8, but a quote follows it, so the text is not valid
    // UTF-8.
    write(dir / "latin1.vdf", "\"path\" \"/caf\xe9\"\n");
    fs::create_directories(dir / "folder.vdf");
    // value_or turns a failed read into size 0, so the check fails plainly instead of throwing.
    EXPECT_EQ(read_library_file(dir / "ok.vdf").value_or("").size(), kMaxLibraryFileBytes);
    EXPECT_EQ(read_library_file(dir / "big.vdf"), std::nullopt);
    EXPECT_EQ(read_library_file(dir / "latin1.vdf"), std::nullopt);
    EXPECT_EQ(read_library_file(dir / "folder.vdf"), std::nullopt);
    EXPECT_EQ(read_library_file(dir / "missing.vdf"), std::nullopt);
}

TEST_F(LmuConfigTest, FixedRootsComeFirstThenNewLocalLibraries) {
    const fs::path library = dir_ / "library";
    const fs::path nested = dir_ / "nested";
    // Of these six entries only the first adds a root to the result.
    list_libraries(root(1), {
                                library.string(),
                                root(2).string(),              // already a fixed root
                                "relative/steam",              // not absolute
                                "\\\\\\\\server\\\\share",     // a network share is no absolute path here
                                "file:///srv/steam",           // a URL form
                                library.string(),              // listed twice
                            });
    // The refused list costs only the libraries it names; root(2) itself stays in the result.
    write(root(2) / "steamapps" / "libraryfolders.vdf", "\"path\" \"/caf\xe9\"\n");  // not UTF-8: skipped
    list_libraries(library, {nested.string()});                                      // a library's file is not read
    EXPECT_EQ(steam_library_roots(sources()), (std::vector<fs::path>{root(1), root(2), library}));
}

TEST_F(LmuConfigTest, DefaultFolderSearchOrder) {
    const fs::path library = dir_ / "library";
    list_libraries(root(2), {library.string()});
    const fs::path documents_folder = dir_ / "Documents" / "Le Mans Ultimate" / "Telemetry";

    // Nothing anywhere: the Documents folder even though it does not exist yet.
    EXPECT_EQ(default_lmu_telemetry_dir(sources()), documents_folder);
    EXPECT_EQ(default_lmu_telemetry_dir(sources(false)), std::nullopt);

    // Folders are created from the lowest priority upwards, so a later one has to displace an
    // earlier answer: a library beats Documents, and root(1) beats both root(2) and the library.
    fs::create_directories(telemetry_under(library));
    EXPECT_EQ(default_lmu_telemetry_dir(sources()), telemetry_under(library));
    fs::create_directories(telemetry_under(root(2)));
    write(telemetry_under(root(1)), "");  // a file counts: it exists
    EXPECT_EQ(default_lmu_telemetry_dir(sources(false)), telemetry_under(root(1)));

    // A configured folder is returned even though it does not exist. An empty string counts as
    // none configured, just like nullopt.
    EXPECT_EQ(resolve_lmu_telemetry_dir("/not/there", sources()), fs::path("/not/there"));
    EXPECT_EQ(resolve_lmu_telemetry_dir("", sources()), telemetry_under(root(1)));
    EXPECT_EQ(resolve_lmu_telemetry_dir(std::nullopt, sources()), telemetry_under(root(1)));
}

TEST_F(LmuConfigTest, ConfigurationStatusWithoutAConfiguredFolder) {
    // With no Steam installation and no Documents folder to look in, the answer is an error rather
    // than notInstalled.
    EXPECT_EQ(status(std::nullopt, sources(false)), "error: Could not find Documents directory");
    EXPECT_EQ(status(std::nullopt, sources()), "notInstalled");

    // Installed through Documents; its telemetry folder is still missing.
    fs::create_directories(dir_ / "Documents" / "Le Mans Ultimate");
    EXPECT_EQ(status(std::nullopt, sources()), "needsConfiguration");

    // A Steam installation answers without any Documents folder.
    const fs::path telemetry = telemetry_under(root(2));
    // This also makes the telemetry folder itself, so the Steam installation is now found. The
    // name contains .duckdb but its extension is .wal, so it does not count as a session.
    fs::create_directories(telemetry / "session.duckdb.wal");
    write(telemetry / "sub" / "inner.duckdb", "");  // subfolders are not entered
    EXPECT_EQ(status(std::nullopt, sources(false)), "needsConfiguration");
    // The extension matches in any letter case.
    fs::create_directories(telemetry / "Race.DUCKDB");  // a folder with the extension counts
    EXPECT_EQ(status(std::nullopt, sources(false)), "configured");
    EXPECT_EQ(status("", sources(false)), "configured");
}

TEST_F(LmuConfigTest, ConfigurationStatusOfAConfiguredFolder) {
    // No installation is looked for, so even no Documents folder is no error.
    EXPECT_EQ(status((dir_ / "missing").string(), sources(false)), "needsConfiguration");
    // An empty file is enough, so the content is not looked at for this status.
    write(dir_ / "chosen" / "a.duckdb", "");
    EXPECT_EQ(status((dir_ / "chosen").string(), sources(false)), "configured");
    write(dir_ / "plain_file", "");
    // Unlike a missing folder, an existing path that cannot be listed is an error, and it carries
    // the system's own message.
    EXPECT_EQ(status((dir_ / "plain_file").string(), sources(false)),
              "error: Failed to read telemetry directory: Not a directory (os error 20)");
}

TEST_F(LmuConfigTest, LocalPathRule) {
    struct Case {
        std::string path;
        std::string refusal;  // empty: accepted
    };
    const std::string local(files::kNotLocalFilesystemPath);
    const std::string absolute(files::kNotAbsolutePath);
    // The scheme check comes before the absolute one, so the web address is refused as not local
    // although it is not absolute either. Schemes match in any letter case and need their colon:
    // shell alone is just a relative path. The NUL case passes its length, 11, because the literal
    // alone would end at the NUL and leave only /srv/tel.
    const Case cases[] = {
        {dir_.path().string(), ""},
        {(dir_ / "not" / "created" / "yet").string(), ""},
        {"https://example.com/tel", local},
        {"/srv/a://b", local},
        {"FILE:/srv/tel", local},
        {"Shell:Personal", local},
        {std::string("/srv/tel\0/x", 11), local},
        {"shell", absolute},
        {"file", absolute},
        {"telemetry", absolute},
        {"", absolute},
        {"C:\\Telemetry", absolute},
        {"\\\\server\\share", absolute},
    };
    for (const Case& c : cases) {
        // An accepted path compares as the empty string. The folder need not exist to pass.
        const auto checked = files::check_local_telemetry_path(c.path);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.path;
    }
}

TEST_F(LmuConfigTest, FolderCheckYieldsTheCanonicalDirectory) {
    const fs::path folder = dir_ / "telemetry";
    fs::create_directories(folder);
    write(dir_ / "a_file", "");
    fs::create_directory_symlink(folder, dir_ / "link");
    const std::string unavailable(files::kTelemetryDirectoryUnavailable);

    // The result is the real folder behind the link. It is compared with the canonical form
    // because the temporary folder may itself lie behind a link.
    EXPECT_EQ(files::check_telemetry_folder((dir_ / "link").string()), fs::canonical(folder));
    EXPECT_EQ(files::check_telemetry_folder((dir_ / "link" / ".." / "telemetry").string()), fs::canonical(folder));
    // A plain file and a missing path give the same message, so a caller cannot tell them apart by
    // it.
    EXPECT_EQ(files::check_telemetry_folder((dir_ / "a_file").string()).error(), unavailable);
    EXPECT_EQ(files::check_telemetry_folder((dir_ / "missing").string()).error(), unavailable);
    // A relative path gets the message of the path rule, not the one for an unavailable folder.
    EXPECT_EQ(files::check_telemetry_folder("telemetry").error(), std::string(files::kNotAbsolutePath));
}

}  // namespace
}  // namespace zv::lmu
