// The system commands: the strict web address reader, which pages may be
// opened, the telemetry folder check, and opening through the desktop's
// opener (a stand-in "xdg-open" on PATH that records its argument).

#include "commands/system/system.hpp"
#include "commands/system/web_url.hpp"

#include "storage/recordings/file_settings.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zv::commands {
namespace {

namespace fs = std::filesystem;

// Checks a parser that splits a web address and writes it back in normal form, a policy that
// decides which addresses may be opened, and the commands that pass an address or a folder to the
// desktop's opener. Refusals are compared by their exact error text. Cases that open something use
// DesktopOpenerTest, which puts a recording script first on PATH and polls its output file,
// because the script runs as a separate process. The folder cases also use the harness's database
// and blocking executor.
TEST(WebUrl, ReadsThePlainFormAndWritesItBackNormalised) {
    // Scheme and host come back in lower case. Port 443 is the https default, so text() leaves it
    // out while effective_port() still reports it.
    auto url = parse_web_url("HTTPS://Docs.Example.COM:443/a/b?q=1#top");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "docs.example.com");
    EXPECT_EQ(url->effective_port(), 443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_EQ(url->text(), "https://docs.example.com/a/b?q=1#top");
    // An empty path is written as a single slash, so both spellings of a site's root give the same
    // text.
    EXPECT_EQ(parse_web_url("https://example.com")->text(), "https://example.com/");
    auto user = parse_web_url("https://me:pw@example.com/");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "me");
    EXPECT_EQ(user->password, "pw");
    // These are refused, not repaired: a missing scheme or host, white space, a port that is empty
    // or above 65535, empty or hyphen-led host labels, and escapes or non-ASCII letters in the
    // host. Browsers read a backslash like a slash, which would move the end of the host, so it is
    // refused as well.
    for (const std::string_view bad :
         {"", "example.com/x", "https://", "https:///path", "https://exa mple.com/", "https://example.com/a b",
          "https://example.com\\@evil.com/", "https://example.com:99999/", "https://example.com:/",
          "https://-bad.com/", "https://example..com/", "https://ex%41mple.com/", "https://exämple.com/",
          "https://example.com/\t", "1https://example.com/"}) {
        EXPECT_FALSE(parse_web_url(bad)) << bad;
    }
}

// The maker domain is given with a capital to show that its case does not matter. The second
// argument is the host and path of one page, without a scheme.
ExternalUrlPolicy test_policy() { return build_external_url_policy("Zarnel.example", "code.example/zarnel/issues/new"); }

TEST(OpenExternalUrl, RefusesWithoutOpeningAnything) {
    struct Case {
        std::string_view url;
        std::string_view error;
    };
    // The maker domain matches by whole labels: evilzarnel.example merely ends in the same
    // letters, and zarnel.example.evil.com merely begins with them. The single pages must match
    // exactly, so a query, fragment, other port or other path is refused. Credentials have an
    // error of their own, even on a permitted host.
    for (const Case c : {
             Case{"not a url", "Invalid external URL"},
             Case{"https://user@zarnel.example/", "External URL contains unsupported credentials or host"},
             Case{"https://:secret@zarnel.example/", "External URL contains unsupported credentials or host"},
             Case{"http://zarnel.example/", "External URL is not allowed"},
             Case{"http://www.iracing.com/", "External URL is not allowed"},
             Case{"ftp://zarnel.example/", "External URL is not allowed"},
             Case{"https://evilzarnel.example/", "External URL is not allowed"},
             Case{"https://zarnel.example.evil.com/", "External URL is not allowed"},
             Case{"https://code.claude.com/docs/en/setup?x=1", "External URL is not allowed"},
             Case{"https://code.claude.com:8443/docs/en/setup", "External URL is not allowed"},
             Case{"https://code.claude.com/docs/en/setup#top", "External URL is not allowed"},
             Case{"https://code.claude.com/docs/en/other", "External URL is not allowed"},
             Case{"https://code.example/zarnel/issues/new?title=x", "External URL is not allowed"},
             Case{"https://shop.iracing.com/", "External URL is not allowed"},
         }) {
        EXPECT_EQ(open_external_url(c.url, test_policy()), CommandReply(std::unexpected(std::string(c.error)))) << c.url;
    }
    // Every host name ends with the empty string, so an empty domain needs to be ruled out before
    // any suffix comparison.
    EXPECT_EQ(open_external_url("https://anything.example/", build_external_url_policy("", "")),
              CommandReply(std::unexpected(std::string("External URL is not allowed"))))
        << "no maker domain allows no host";
}

// A stand-in for the desktop's opener first on PATH; it appends each argument it gets to a file.
class DesktopOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        const fs::path script = bin / "xdg-open";
        // The stream is a temporary and closes at the end of this statement, so the script is
        // complete on disk before anything can run it.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
        // A newly written file has no execute permission, and the opener could not be started
        // without it.
        fs::permissions(script, fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        // Copied into a string at once, because the setenv below may invalidate the pointer from
        // getenv. An unset PATH is kept as empty text.
        old_path_ = old ? old : "";
        setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
        // Moves the documents folder into the temporary directory, which makes the default
        // telemetry path predictable for the folder checks.
        setenv("XDG_DOCUMENTS_DIR", (dir_ / "Documents").c_str(), 1);
    }
    void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

    // Waits for the stand-in to have recorded `count` arguments.
    std::vector<std::string> opened(std::size_t count) {
        std::vector<std::string> lines;
        // Each try reads the file from the start, so lines is cleared first or earlier entries
        // would be repeated. If the wait runs out, whatever was recorded is returned and the
        // caller's comparison shows the difference.
        test::eventually([&] {
            lines.clear();
            std::ifstream in(record_);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    }

    // Comes first because record_ and harness_ are both initialised from it.
    test::TempDir dir_;
    fs::path record_ = dir_ / "opened.txt";
    std::string old_path_;
    sync::testing::ServiceHarness harness_{"https://127.0.0.1:1", "sb_publishable_key", nullptr, {},
                                           sync::testing::migrated_database(dir_.path())};
};

TEST_F(DesktopOpenerTest, PermittedPagesReachTheBrowserNormalised) {
    // Under the maker domain a subdomain may carry its own port, query and fragment. The exact
    // page given with :443 passes because the default port is dropped before the comparison.
    for (const std::string_view url :
         {"https://ZARNEL.example/", "https://docs.zarnel.example:8443/guide?x=1#y", "https://WWW.iracing.com/x",
          "https://code.claude.com:443/docs/en/setup", "https://code.example/zarnel/issues/new"}) {
        EXPECT_EQ(open_external_url(url, test_policy()), CommandReply("null")) << url;
    }
    // The openers run side by side, so their records come in any order.
    std::vector<std::string> seen = opened(5);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"https://code.claude.com/docs/en/setup",
                                              "https://code.example/zarnel/issues/new",
                                              "https://docs.zarnel.example:8443/guide?x=1#y",
                                              "https://www.iracing.com/x", "https://zarnel.example/"}));
}

TEST_F(DesktopOpenerTest, WithoutAnOpenerTheUrlFailsToOpen) {
    // This folder is never created, so a search of PATH finds no opener. TearDown puts the old
    // value back.
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_EQ(open_external_url("https://zarnel.example/", test_policy()),
              CommandReply(std::unexpected(std::string("Failed to open external URL"))));
}

TEST_F(DesktopOpenerTest, ValidatesAFolderByItsTelemetryFiles) {
    const fs::path folder = dir_ / "ibt";
    // The iracing count of 3 is a.IBT, b.ibt and this subfolder: the extension is matched without
    // regard to case, and directories count. For lmu only d.duckdb fits, giving 1.
    fs::create_directories(folder / "sub.ibt");
    for (const char* name : {"a.IBT", "b.ibt", "c.txt", "d.duckdb"}) std::ofstream(folder / name) << "x";
    const auto validate = [&](const fs::path& path, std::string sim) {
        return harness_.run(validate_telemetry_directory(harness_.runtime.blocking_executor(), path.string(), sim));
    };
    EXPECT_EQ(validate(folder, "iracing"), CommandReply(R"({"exists":true,"fileCount":3,"isDefaultPath":false})"))
        << "a folder named with the extension counts as an entry";
    EXPECT_EQ(validate(folder, "lmu"), CommandReply(R"({"exists":true,"fileCount":1,"isDefaultPath":false})"));
    EXPECT_EQ(validate(folder, "rf2"), CommandReply(std::unexpected(std::string("Unknown sim: rf2"))));
    // Never created, yet recognised as the default, so isDefaultPath depends on the path alone. An
    // unknown sim is an error for the existing folder above, but for this missing one it gets an
    // ordinary reply with isDefaultPath false.
    const fs::path default_ibt = dir_ / "Documents" / "iRacing" / "telemetry";
    EXPECT_EQ(validate(default_ibt, "iracing"), CommandReply(R"({"exists":false,"fileCount":0,"isDefaultPath":true})"));
    EXPECT_EQ(validate(default_ibt, "rf2"), CommandReply(R"({"exists":false,"fileCount":0,"isDefaultPath":false})"));
}

TEST_F(DesktopOpenerTest, OpensTheConfiguredFolderByItsResolvedPath) {
    const fs::path real = dir_ / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dir_ / "link");
    {
        auto db = harness_.service->db.lock();
        // Loads the whole record, changes one field and saves it, so the other settings keep their
        // values. The lock must be gone before open() runs, which reads the settings from the same
        // database.
        auto settings = storage::load_ibt_settings(*db);
        ASSERT_TRUE(settings);
        settings->telemetry_path = (dir_ / "link").string();
        ASSERT_TRUE(storage::save_ibt_settings(*db, *settings));
    }
    const auto open = [&](core::SimulatorKind sim) {
        return harness_.run(open_telemetry_directory(harness_.service->db, harness_.runtime.blocking_executor(), sim));
    };
    EXPECT_EQ(open(core::SimulatorKind::iracing), CommandReply("null"));
    // The opener receives the link's target. canonical also resolves any links above the temporary
    // folder, which a plain comparison with real would miss.
    EXPECT_EQ(opened(1), std::vector<std::string>{fs::canonical(real).string()});

    {
        auto db = harness_.service->db.lock();
        auto settings = storage::load_ibt_settings(*db);
        ASSERT_TRUE(settings);
        settings->telemetry_path = (dir_ / "missing").string();
        ASSERT_TRUE(storage::save_ibt_settings(*db, *settings));
    }
    EXPECT_EQ(open(core::SimulatorKind::iracing),
              CommandReply(std::unexpected(std::string("Telemetry directory is unavailable"))));
}

}  // namespace
}  // namespace zv::commands
