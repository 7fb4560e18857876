// Lap chronology: construction and validity, the JSON forms, and the content
// digest with its snapshot copy of a source file.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "telemetry/chronology.hpp"

namespace zv::telemetry {
namespace {

namespace fs = std::filesystem;

// Checks that a lap chronology is built only from valid parts, that it survives its JSON forms,
// and that the source file behind it is copied and hashed without mixing two states of that file.
// The snapshot tests share a fixture that gives each test its own folder and redirects TMPDIR into
// it, so leftover copies can be counted. Progress callbacks serve as a clock: a test counts chunks
// and alters the source at a chosen one, which makes changes during the copy repeatable.
const std::string kDigest = core::sha256_hex(std::string_view("lap source"));

// Seconds are rounded to the nearest microsecond, not cut off: 0.0000004 s is 0.4 µs and gives 0,
// while 0.0000016 s is 1.6 µs and gives 2. Truncation would give 1 for the second.
TEST(Chronology, BuildsRoundedMicrosecondsOrNothing) {
    const auto c = new_lap_chronology(kDigest, 2, 10, 20, 0.0000004, 0.0000016);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source_start_us, 0U);
    EXPECT_EQ(c->source_end_us, 2U);
    EXPECT_EQ(c->chronology_version, 1);
    // Negative zero compares equal to zero, so it passes the check that refuses negative times.
    EXPECT_EQ(new_lap_chronology(kDigest, 0, 0, 1, -0.0, 1.5)->source_end_us, 1'500'000U);
    EXPECT_EQ(new_lap_chronology(std::string(64, '0'), 0, 0, 1, 0.0, 1.0)->source_content_sha256,
              std::string(64, '0'));

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string digest;
        std::uint32_t segment;
        std::uint64_t start, end;
        double start_s, end_s;
    };
    // Each row breaks one rule and keeps the others, so a row that starts to pass points at the
    // rule that was lost. Both ranges must run forward: equal ends are refused for seconds (1.0,
    // 1.0) as well as for records (5, 5).
    const Case refused[] = {
        {kDigest, 0, 0, 1, -0.001, 1.0},             // negative
        {kDigest, 0, 0, 1, 0.0, nan},                // not finite
        {kDigest, 0, 0, 1, 0.0, 9007199254.740992},  // beyond 2^53 - 1 µs
        {kDigest, 0, 0, 1, 1.0, 1.0},                // no time span
        {kDigest, 0, 5, 5, 0.0, 1.0},                // no records
        {kDigest, 0, 0, std::uint64_t{1} << 53, 0.0, 1.0},
        {kDigest, 1'000'000, 0, 1, 0.0, 1.0},
        {std::string(64, 'A'), 0, 0, 1, 0.0, 1.0},   // upper-case hex
        {kDigest.substr(1), 0, 0, 1, 0.0, 1.0},
    };
    for (const Case& r : refused) {
        EXPECT_FALSE(new_lap_chronology(r.digest, r.segment, r.start, r.end, r.start_s, r.end_s))
            << r.segment << " " << r.start << " " << r.end << " " << r.start_s << " " << r.end_s;
    }
    // The accepted side of the limits. Record end 2^53 - 1 is taken where 2^53 was refused above.
    // The end time comes to 9007199254740990 µs, just under the same limit; doubles of this size
    // lie about 2 µs apart, so a literal nearer the limit could round across it.
    EXPECT_TRUE(new_lap_chronology(kDigest, kMaxSourceSegment, 0, (std::uint64_t{1} << 53) - 1, 0.0,
                                   9007199254.740990));
}

TEST(Chronology, ContiguousRunsNeedDigestsOnBothSidesAndNoGap) {
    // Sets only the digest and the two times; the version, segment and record range keep their
    // defaults, so the answers below depend on nothing else.
    const auto piece = [](std::uint64_t start_us, std::uint64_t end_us, std::string digest = kDigest) {
        DivuveddLapChronology c;
        c.source_content_sha256 = std::move(digest);
        c.source_start_us = start_us;
        c.source_end_us = end_us;
        return c;
    };
    // Needs its element type spelled out, because an empty braced list gives std::vector nothing
    // to deduce it from.
    const std::vector<DivuveddLapChronology> none;
    EXPECT_TRUE(chronologies_are_contiguous(none));
    EXPECT_TRUE(chronologies_are_contiguous(std::vector{piece(0, 10, "")}));  // the digest counts within pairs only
    // Each end equals the next start, 10 with 10 and 25 with 25. The comparison is exact, so the 9
    // and 10 in the next case already break the run.
    EXPECT_TRUE(chronologies_are_contiguous(std::vector{piece(0, 10), piece(10, 25), piece(25, 30)}));
    EXPECT_FALSE(chronologies_are_contiguous(std::vector{piece(0, 9), piece(10, 25)}));  // a microsecond apart
    // The times meet at 10, so this refusal comes from the second piece's digest alone.
    EXPECT_FALSE(chronologies_are_contiguous(std::vector{piece(0, 10), piece(10, 25, "")}));
}

TEST(Chronology, ObjectAndArrayFormsReadTheSame) {
    // Filled by position: version, digest, segment, record range, time range. The array form lists
    // its values in this same order, so reordering the members would change what stored arrays
    // mean.
    const DivuveddLapChronology c{1, kDigest, 0, 10, 20, 0, 5'000'000};
    const std::string text = serialize_divuvedd_lap_chronology(c);
    // Compares the whole text, which fixes the key names, their order and the absence of spaces.
    EXPECT_EQ(text, R"({"chronologyVersion":1,"sourceContentSha256":")" + kDigest +
                        R"(","sourceSegment":0,"sourceLapStart":10,"sourceLapEnd":20,"sourceStartUs":0,)"
                        R"("sourceEndUs":5000000})");
    EXPECT_EQ(deserialize_divuvedd_lap_chronology(text).value(), c);
    EXPECT_EQ(deserialize_divuvedd_lap_chronology(R"([1,")" + kDigest + R"(",0,10,20,0,5000000])").value(), c);
}

TEST(Chronology, ReaderRefusals) {
    const std::string d = "\"" + kDigest + "\"";
    // Each text is paired with a part of the message it must produce. The duplicate row also lacks
    // six fields, yet the duplicate is what gets reported, so it is noticed while reading and
    // before missing fields are looked for. Version 256 is one more than an unsigned byte can
    // hold, and the message has to name the field.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"([1,)" + d + R"(,0,10,20,0,5000000,1])", "invalid length 8"},
        {R"([1,)" + d + R"(,0,10,20,0])", "struct DivuveddLapChronology with 7 elements"},
        {R"({"chronologyVersion":1,"sourceContentSha256":)" + d +
             R"(,"sourceSegment":0,"sourceLapStart":1,"sourceLapEnd":2,"sourceStartUs":0,"sourceEndUs":1,"x":0})",
         "unknown field `x`"},
        {R"({"chronologyVersion":1,"chronologyVersion":1})", "duplicate field `chronologyVersion`"},
        {R"({"chronologyVersion":1,"sourceContentSha256":)" + d +
             R"(,"sourceSegment":0,"sourceLapStart":1,"sourceLapEnd":2,"sourceStartUs":0})",
         "missing field `sourceEndUs`"},
        {R"({"chronologyVersion":256,"sourceContentSha256":)" + d +
             R"(,"sourceSegment":0,"sourceLapStart":1,"sourceLapEnd":2,"sourceStartUs":0,"sourceEndUs":1})",
         "chronologyVersion"},
    };
    for (const auto& [text, message] : cases) {
        const auto read = deserialize_divuvedd_lap_chronology(text);
        // Stops here if the text was read after all, since there would be no error to look at
        // below.
        ASSERT_FALSE(read) << text;
        EXPECT_NE(read.error().message.find(message), std::string::npos) << read.error().message;
    }
    // Types and widths only: an invalid but well-typed value reads.
    EXPECT_TRUE(deserialize_divuvedd_lap_chronology(R"([2,"",0,0,0,0,0])"));
}

// ---- snapshot_source_file ---------------------------------------------------------

class SourceSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The system's temporary folder is looked up before TMPDIR is redirected; the process id
        // and test name keep runs and tests apart.
        dir_ = fs::temp_directory_path() / ("zv-chronology-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids come round again, so a folder left by an earlier run may already have this
        // name; its files would upset the counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        // Snapshots go to the temporary folder; a private one keeps parallel tests out of the count.
        const char* old = std::getenv("TMPDIR");
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        // An empty optional means the variable was unset, which differs from set but empty.
        old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    // Puts the environment back before deleting the folder, so that TMPDIR does not name a folder
    // that is gone.
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        fs::remove_all(dir_);
    }

    // The stream is a temporary, so it is flushed and closed before the path is returned. That
    // matters here: a source still open for writing is reported as held. Writing to an existing
    // name replaces its content.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
    std::optional<std::string> old_tmpdir_;
};

TEST_F(SourceSnapshotTest, CopiesAndHashesAcrossChunks) {
    // Three full chunks take 196,608 bytes and leave 3,392 for a short fourth one, so both kinds
    // are covered.
    std::string content(200'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const fs::path source = write("a.ibt", content);
    int chunks = 0;
    // The cap equals the file size, which is still allowed.
    auto result = snapshot_source_file(source, content.size(), [&] { ++chunks; });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->digest, core::sha256_hex(std::string_view(content)));
    EXPECT_EQ(read(result->snapshot.path()), content);
    EXPECT_EQ(chunks, 8);  // four chunks of 64 KiB per pass
    // Taken before the move below, after which the result no longer owns the copy and its path
    // should not be asked for.
    const fs::path copy = result->snapshot.path();
    { const SourceSnapshot released = std::move(result->snapshot); }
    // The moved-to snapshot ended with its block, and its destructor removed the file.
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(SourceSnapshotTest, EmptySourceGivesTheDigestOfNothing) {
    const auto result = snapshot_source_file(write("empty.ibt", ""), 100);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->digest, core::sha256_hex(std::string_view()));
    EXPECT_EQ(fs::file_size(result->snapshot.path()), 0U);
}

TEST_F(SourceSnapshotTest, RefusesWhatIsNotARegularFileWithinTheCap) {
    const fs::path source = write("b.ibt", "0123456789");
    // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9. A file too large from
    // the start is kSourceInvalid; kSourceTooLarge is for one that outgrows the cap during the
    // copy.
    EXPECT_TRUE(snapshot_source_file(source, 10));
    EXPECT_EQ(snapshot_source_file(source, 9).error().message, kSourceInvalid);
    EXPECT_EQ(snapshot_source_file(dir_, 1 << 20).error().message, kSourceInvalid);
    fs::create_symlink(source, dir_ / "link.ibt");
    // The link's target is a regular file well within the cap, so it is the link itself that is
    // refused.
    EXPECT_EQ(snapshot_source_file(dir_ / "link.ibt", 1 << 20).error().message, kSourceInvalid);
    const auto missing = snapshot_source_file(dir_ / "missing.ibt", 10);
    // A missing file keeps the system's own error instead of becoming kSourceInvalid, so callers
    // can tell the two apart.
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
}

TEST_F(SourceSnapshotTest, SourceChangedOrGrownWhileCopiedIsRefusedAndTheSnapshotRemoved) {
    const fs::path source = write("c.ibt", std::string(70'000, 'x'));
    // Lists the fixture's private folder, as temp_directory_path follows TMPDIR. The sources lie
    // one level up and are not counted.
    std::vector<fs::path> before(fs::directory_iterator(fs::temp_directory_path()), {});
    int chunk = 0;
    // Appended once the first pass is done: the second pass sees more.
    auto changed = snapshot_source_file(source, 1 << 20, [&] {
        // 70,000 bytes make two chunks per pass, so the third call belongs to the second pass.
        if (++chunk == 3) std::ofstream(source, std::ios::app) << "late";
    });
    EXPECT_EQ(changed.error().message, kSourceChanged);
    chunk = 0;
    // Grows beyond the cap while the first pass copies it.
    auto grown = snapshot_source_file(source, 70'010, [&] {
        // The source already holds 70,004 bytes from the first part, still within the cap of
        // 70,010, so the copy begins. Another 100 bytes bring it to 70,104 and over the cap.
        if (++chunk == 1) std::ofstream(source, std::ios::app) << std::string(100, 'y');
    });
    EXPECT_EQ(grown.error().message, kSourceTooLarge);
    std::vector<fs::path> after(fs::directory_iterator(fs::temp_directory_path()), {});
    EXPECT_EQ(after.size(), before.size());
}

// Changed once the copy has read the bytes concerned (after its last chunk;
// bytes added, which the copy would still take, after the second read's first
// chunk): the second read differs from the copy in one byte or in length.
TEST_F(SourceSnapshotTest, SourceChangedAfterTheCopyIsRefusedWhereverItDiffers) {
    std::string content(200'000, '\0');  // four chunks of 64 KiB, the last one short
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    struct Case {
        const char* name;
        // Holds an offset, and the callback tests it for presence, so offset 0 counts as a change
        // too.
        std::optional<std::size_t> flipped;  // the byte changed in place
        std::ptrdiff_t grown = 0;            // bytes added (or removed) at the end
    };
    // The offsets sit on chunk edges: 65,535 ends the first chunk and 65,536 begins the second.
    // Removing 3,392 bytes leaves exactly three full chunks, so the second read ends on a chunk
    // boundary with no differing byte before it; only the length gives the change away.
    const Case cases[] = {
        {"first byte", 0},
        {"byte in the middle", 100'000},
        {"first byte of the second chunk", 65'536},
        {"last byte of a full chunk", 65'535},
        {"last byte", content.size() - 1},
        {"one byte longer", std::nullopt, 1},
        {"a chunk longer", std::nullopt, 65'536},
        {"one byte shorter", std::nullopt, -1},
        {"shorter by the short last chunk", std::nullopt, -3'392},
        {"empty", std::nullopt, -200'000},
    };
    const std::vector<fs::path> before(fs::directory_iterator(fs::temp_directory_path()), {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew each round, because the previous round altered it.
        const fs::path source = write("g.ibt", content);
        int chunk = 0;
        auto changed = snapshot_source_file(source, 1 << 20, [&] {
            // Tests for equality, so the change is made once and later chunks leave the file
            // alone.
            if (++chunk != (c.grown > 0 ? 5 : 4)) return;
            if (c.flipped) {
                // Opened for reading as well as writing, since output mode alone would empty the
                // file. The flipped bit below then changes one byte and keeps the length.
                std::fstream file(source, std::ios::binary | std::ios::in | std::ios::out);
                file.seekp(static_cast<std::streamoff>(*c.flipped));
                file.put(static_cast<char>(content[*c.flipped] ^ 0x01));
            } else if (c.grown > 0) {
                std::ofstream(source, std::ios::binary | std::ios::app)
                    << std::string(static_cast<std::size_t>(c.grown), 'q');
            } else {
                fs::resize_file(source, content.size() - static_cast<std::size_t>(-c.grown));
            }
        });
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().message, kSourceChanged);
    }
    const std::vector<fs::path> after(fs::directory_iterator(fs::temp_directory_path()), {});
    EXPECT_EQ(after.size(), before.size());
}

TEST_F(SourceSnapshotTest, TheCopyIsReadableWhileItsDigestsAreTakenAndAChangeFailsTheDigest) {
    std::string content(300'000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
    const fs::path source = write("e.ibt", content);
    // Returns once the copy exists; the digest is collected separately, so the copy can be read in
    // the meantime.
    auto pending = start_source_snapshot(source, 1 << 20);
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(read(pending->path()), content);
    const auto digest = pending->digest();
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, core::sha256_hex(std::string_view(content)));

    // Changed while the source is read the second time, on its digest
    // thread: the failure is the digest's, the same on every ask, and the
    // copy goes with the snapshot.
    int chunk = 0;
    auto changed = start_source_snapshot(source, 1 << 20, [&] {
        // 300,000 bytes make five chunks per pass, so the sixth call is the first of the second
        // read, when the copy is already complete.
        if (++chunk != 6) return;
        std::fstream tail(source, std::ios::binary | std::ios::in | std::ios::out);
        // The word written is seven bytes long and replaces the last seven, so the length stays
        // the same and only the content differs.
        tail.seekp(-7, std::ios::end);
        tail << "changed";
    });
    ASSERT_TRUE(changed) << changed.error().message;
    const fs::path copy = changed->path();
    EXPECT_EQ(changed->digest().error().message, kSourceChanged);
    EXPECT_EQ(changed->digest().error().message, kSourceChanged);
    EXPECT_EQ(std::move(*changed).finish().error().message, kSourceChanged);
    // Assigning an error destroys the pending snapshot held until now, which is what removes its
    // copy. The path was saved earlier for this check.
    changed = std::unexpected(IoError{});
    EXPECT_FALSE(fs::exists(copy));

    // Dropped before its digests are done: the threads stop and the copy goes.
    const fs::path big = write("f.ibt", std::string(std::size_t{8} << 20, 'z'));
    std::optional<PendingSnapshot> dropped;
    {
        // The moved-from object ends with this block, leaving `dropped` as the only owner when it
        // is reset.
        auto started = start_source_snapshot(big, std::uint64_t{1} << 30);
        ASSERT_TRUE(started);
        dropped.emplace(std::move(*started));
    }
    const fs::path dropped_copy = dropped->path();
    dropped.reset();
    EXPECT_FALSE(fs::exists(dropped_copy));
    EXPECT_EQ(PendingSnapshot().digest().error().message, "no snapshot was taken");
}

// The writer lives to the end of the inner block. While it is open the snapshot fails with a code
// that means try again, and the same call succeeds once it has closed.
TEST_F(SourceSnapshotTest, FileOpenForWritingIsReportedAsHeld) {
    const fs::path source = write("d.ibt", "recording");
    {
        std::ofstream writer(source, std::ios::app);
        const auto held = snapshot_source_file(source, 100);
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().code, std::errc::resource_unavailable_try_again);
        EXPECT_NE(held.error().message.find("being used by another process"), std::string::npos);
    }
    EXPECT_TRUE(snapshot_source_file(source, 100));
}

// A killed run leaves its copy behind; the next start removes it, and nothing
// of a process still running, nothing that is not a plain file of ours.
TEST_F(SourceSnapshotTest, StaleCopiesOfEndedRunsAreRemoved) {
    const fs::path tmp = dir_ / "tmp";
    // Yields a process id that belonged to a real process and is no longer running. The child
    // leaves through _exit so that it runs none of the test's cleanup, and waiting for it keeps it
    // from lingering as a zombie.
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const std::string dead = std::string(kSourceCopyPrefix) + std::to_string(ended) + "-";

    auto live = snapshot_source_file(write("live.ibt", "abc"), 100);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->snapshot.path().filename().string().starts_with(std::string(kSourceCopyPrefix) +
                                                                      std::to_string(::getpid()) + "-"));
    std::ofstream(tmp / (dead + "a1b2c3")) << "left by a killed run";
    // These two names carry no process id, so only their age can decide: 48 hours old goes, just
    // written stays.
    std::ofstream(tmp / "zv-source-Old123") << "older build, two days old";
    std::ofstream(tmp / "zv-source-New123") << "older build, just written";
    fs::last_write_time(tmp / "zv-source-Old123", fs::file_time_type::clock::now() - std::chrono::hours(48));
    std::ofstream(tmp / ("other-" + std::to_string(ended))) << "not ours";
    // The folder and the link carry the ended process's prefix, so only their kind protects them
    // from removal.
    fs::create_directories(tmp / (dead + "folder"));
    fs::create_symlink(write("target.ibt", "keep"), tmp / (dead + "link"));

    // Two go: the ended run's file and the old one without a process id.
    EXPECT_EQ(remove_stale_source_copies(tmp, std::chrono::system_clock::now()), 2u);
    EXPECT_FALSE(fs::exists(tmp / (dead + "a1b2c3")));
    EXPECT_FALSE(fs::exists(tmp / "zv-source-Old123"));
    for (const std::string& kept : std::vector<std::string>{"zv-source-New123", "other-" + std::to_string(ended), dead + "folder"}) {
        EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
    }
    // Asks about the link itself, because exists would follow it to the target. The target's
    // content is checked next, as removal must not reach through the link.
    EXPECT_TRUE(fs::is_symlink(tmp / (dead + "link")));
    EXPECT_EQ(read(dir_ / "target.ibt"), "keep");
    EXPECT_TRUE(fs::exists(live->snapshot.path()));
}

}  // namespace
}  // namespace zv::telemetry
