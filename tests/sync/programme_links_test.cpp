// Linking preparation activations to their recorded sessions against the
// stand-in backend: the session's upload applies the link first (the PATCH
// seen there, the link state, the phase stamp and the race in the body),
// what each answer of the cloud does to the link, and the failure count.

#include "sync/races/programme_links.hpp"

#include "core/clock.hpp"
#include "storage/uploads/session_upload_rows.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/races/session_race_link.hpp"
#include "sync/uploads/session_upload.hpp"
#include "sync_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace zv::sync::programme_links_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using test::LogCapture;
using testing::kLongLivedToken;
using testing::kUserId;
using testing::ServiceHarness;
namespace e = sync_errors;

constexpr const char* kSessionId = "5d3e1a77-2c4b-4f90-8a16-9e0b7c2d4f18";
const std::string kPatchPath(kCloudSessionsPath);

// Every test starts signed in as kUserId over a freshly migrated database in its own folder. The
// rows that session() and activation() write describe the same account, simulator, car and track,
// so the linking pass can pair them by time; link() and upload_session then act on that pair.
class ProgrammeLinksTest : public ::testing::Test {
protected:
    void SetUp() override { harness_.sign_in(kLongLivedToken, kUserId); }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // A session of the account driven 10:00-11:00 at Monza, `is_synced` as given.
    void session(int is_synced, const std::string& phase = "NULL") {
        // The phase is spliced in without quotes, so the default becomes an SQL NULL and a text
        // value must bring its own quotes, as "'phase-2'" does below.
        exec(fmt::format("INSERT INTO sessions (id, sim, track_name, car_name, session_type, started_at, ended_at, "
                         "created_at, owner_user_id, owner_environment, is_synced, preparation_phase_id) VALUES "
                         "('{}', 'iracing', 'Monza', 'Car', 'Practice', '2025-01-01T10:00:00+00:00', "
                         "'2025-01-01T11:00:00+00:00', '2025-01-01T11:05:00+00:00', '{}', 'production', {}, {})",
                         kSessionId, kUserId, is_synced, phase));
    }
    // A preparation activation made during that session, found by its time window.
    void activation(const std::string& live_session_id = "live-1") {
        // 10:05 lies inside the session's 10:00-11:00, which is what pairs the two rows. The
        // values race-1, fp2 and phase-2 are the ones the tests look for later in the PATCH body
        // and in the stamp.
        exec(fmt::format("INSERT INTO program_activations (live_session_id, owner_user_id, owner_environment, sim, "
                         "car_name, track_name, origin, race_event_id, practice_type, preparation_id, phase_id, "
                         "activated_at, link_state) VALUES ('{}', '{}', 'production', 'iracing', 'Car', 'Monza', "
                         "'preparation', 'race-1', 'fp2', 'prep-1', 'phase-2', '2025-01-01T10:05:00+00:00', "
                         "'pending')",
                         live_session_id, kUserId));
    }
    // A failed read is recorded as a test failure but does not stop the test; the caller gets a
    // default-built T instead.
    template <class T>
    T value(const std::string& sql) {
        auto db = harness_.service->db.lock();
        auto read = db->query_value<T>(sql);
        EXPECT_TRUE(read) << sql;
        return read.value_or(T{});
    }
    std::string link_state() {
        // MAX without a GROUP BY gives a row even over an empty table, so "-" means that no link
        // was filed at all. With several links it would show the alphabetically last state, so a
        // test should keep to one.
        return value<std::string>("SELECT COALESCE(MAX(link_state), '-') FROM program_activation_sessions");
    }
    std::string stamp() {
        // In SQL a NULL joined with || makes the whole text NULL, hence the COALESCE around each
        // nullable column. An unlinked, uploaded session reads "-/-/-/1"; once linked and due for
        // another upload it reads "race-1/fp2/phase-2/0".
        return value<std::string>(fmt::format(
            "SELECT COALESCE(race_event_id, '-') || '/' || COALESCE(practice_type, '-') || '/' || "
            "COALESCE(preparation_phase_id, '-') || '/' || is_synced FROM sessions WHERE id = '{}'",
            kSessionId));
    }
    void link() { harness_.run(link_programme_sessions(*harness_.service)); }
    // The count covers the whole test, not the last pass, so a later check has to include the
    // requests sent before it.
    std::size_t patches() const { return backend_.requests_to("PATCH", kPatchPath).size(); }

    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    // Members are built in the order they are declared and destroyed in reverse. The harness uses
    // the backend, the folder and the clock, so it has to stay below them.
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(ProgrammeLinksTest, TheSessionsUploadAppliesItsLinkFirst) {
    // Starting as uploaded (1) makes the fall to 0 visible in the stamp.
    session(1);
    activation();
    // The row in the answer is what settles the link as applied; a 200 with an empty list means
    // conflict, as the cases of the next test show. The doubled braces are fmt's escape for single
    // ones.
    backend_.route("PATCH", kPatchPath, FakeReply(200, fmt::format(R"([{{"id":"{}"}}])", kSessionId)));
    backend_.route("POST", std::string(kSessionUploadPath), FakeReply(201, R"([{"id":"cloud-session-1"}])"));

    LogCapture log;
    // The record is read while the session has no race or phase yet. Finding both in the posted
    // body therefore proves that the upload takes them from the link and not from this copy. The
    // lambda also gives the database lock back before the upload starts.
    SessionUploadRecord record = [&] {
        auto db = harness_.service->db.lock();
        return **storage::session_upload_record(*db, kSessionId);
    }();
    auto sent = harness_.run(upload_session(*harness_.service, kLongLivedToken, record, false));
    ASSERT_TRUE(sent) << fmt_sync_error(sent.error());

    const auto patch = backend_.requests_to("PATCH", kPatchPath);
    ASSERT_EQ(patch.size(), 1u);
    // The filter names the user as well as the session, and select=id with the Prefer header makes
    // the answer list the rows that were really changed.
    EXPECT_EQ(patch[0].query, fmt::format("id=eq.{}&user_id=eq.{}&select=id", kSessionId, kUserId));
    // The phase is not part of the PATCH; it is stamped on the local row and reaches the cloud
    // with the session's upload.
    EXPECT_EQ(patch[0].body, R"({"practice_type":"fp2","race_event_id":"race-1"})");
    EXPECT_EQ(patch[0].header("Prefer"), "return=representation");
    EXPECT_EQ(link_state(), "applied");
    // This is read after the accepted POST and still ends in 0, so upload_session itself does not
    // set the session back to uploaded.
    EXPECT_EQ(stamp(), "race-1/fp2/phase-2/0") << "a new phase sends the uploaded session again";
    EXPECT_TRUE(log.contains("[programme] session link filed"));
    EXPECT_TRUE(log.contains("[programme] session linked to its preparation phase"));

    const auto posted = backend_.requests_to("POST", std::string(kSessionUploadPath));
    ASSERT_EQ(posted.size(), 1u);
    const auto body = core::Json::parse(posted[0].body);
    EXPECT_EQ(body.value("race_event_id", ""), "race-1") << "the upload carries the link just applied";
    EXPECT_EQ(body.value("preparation_phase_id", ""), "phase-2");

    link();
    EXPECT_EQ(patches(), 1u) << "an applied link is not sent again";
}

TEST_F(ProgrammeLinksTest, EachAnswerOfTheCloudSettlesOrKeepsTheLink) {
    // `counted` is the failure count expected for this activation and session after a single pass.
    struct Case {
        const char* what;
        int is_synced;
        const char* phase;
        FakeReply reply;
        std::string state;
        std::string stamp;
        std::uint32_t counted;
    };
    const std::string row = fmt::format(R"([{{"id":"{}"}}])", kSessionId);
    // The stamp's last part shows when a link asks for a new upload: 2 stays 2 although the phase
    // is new, and 1 stays 1 because the phase was already there. With no row changed the session
    // is left unstamped, and a 500 leaves the link pending with one counted failure.
    const std::vector<Case> cases{
        {"removed in the cloud keeps 2", 2, "NULL", FakeReply(200, row), "applied", "race-1/fp2/phase-2/2", 0},
        {"same phase keeps 1", 1, "'phase-2'", FakeReply(200, row), "applied", "race-1/fp2/phase-2/1", 0},
        {"no cloud row changed", 1, "NULL", FakeReply(200, "[]"), "conflict", "-/-/-/1", 0},
        {"refused", 1, "NULL", FakeReply(500, "boom"), "pending", "-/-/-/1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one session id and link_state() looks at the whole table, so leftovers
        // of the case before would distort the result.
        exec("DELETE FROM program_activation_sessions; DELETE FROM program_activations; DELETE FROM sessions");
        session(c.is_synced, c.phase);
        // The case's name doubles as the live session id. Failure counts outlive the rows, so a
        // shared id would carry the count of one case into the next.
        activation(c.what);
        backend_.route("PATCH", kPatchPath, c.reply);
        link();
        EXPECT_EQ(link_state(), c.state);
        EXPECT_EQ(stamp(), c.stamp);
        EXPECT_EQ(session_link_failures(c.what, kSessionId), c.counted);
    }
}

TEST_F(ProgrammeLinksTest, TheFifthCountedFailureIsReportedOnceAndAFinalAnswerClearsTheCount) {
    session(1);
    activation("live-alarm");
    backend_.route("PATCH", kPatchPath, FakeReply(500, "boom"));
    LogCapture log;
    // Six tries go one past the alarm: the fifth writes the report, the sixth must not repeat it,
    // while the line about waiting for the next try appears all six times.
    for (int i = 0; i < 6; ++i) link();
    EXPECT_EQ(patches(), 6u);
    EXPECT_EQ(log.count("[programme] a session link has not landed"), 1u);
    EXPECT_EQ(log.count("[programme] the session link waits for the next try: API error"), 6u);
    EXPECT_EQ(link_state(), "pending");

    // An empty list is a final answer even though nothing was changed: the link leaves pending and
    // the count drops from 6 to 0.
    backend_.route("PATCH", kPatchPath, FakeReply(200, "[]"));
    link();
    EXPECT_EQ(link_state(), "conflict");
    EXPECT_EQ(session_link_failures("live-alarm", kSessionId), 0u);
}

TEST_F(ProgrammeLinksTest, SignedOutNothingIsFiledOrSent) {
    session(1);
    activation();
    harness_.sign_out();
    // Session and activation would match, so the missing account is the one thing that keeps the
    // link from being filed.
    link();
    EXPECT_EQ(link_state(), "-");
    EXPECT_EQ(patches(), 0u);
}

// The failure counts belong to the process, and this suite fills them to their
// bound: it needs a process of its own (CTest runs every suite so), or the
// links of ProgrammeLinksTest run after it in the same process go uncounted.
TEST(SessionLinkFailures, OnlyFailuresATryCannotClearAreCountedWithinTheBound) {
    for (const SyncError& error : {SyncError(e::Network{"down"}), SyncError(e::TokenExpired{}),
                                   SyncError(e::NotAuthenticated{}), SyncError(e::Cancelled{})}) {
        // An uncounted failure returns nothing; a counted one returns the pair's new total. Six
        // repeats show that these errors do not add up to the alarm either.
        for (int i = 0; i < 6; ++i) EXPECT_FALSE(note_session_link_failure("net", "s", error));
    }
    EXPECT_EQ(session_link_failures("net", "s"), 0u);
    // Different kinds of countable error share one total per pair, hence 1 and then 2.
    EXPECT_EQ(note_session_link_failure("db", "s", e::InvalidData{}), 1u);
    EXPECT_EQ(note_session_link_failure("db", "s", e::Api{"x"}), 2u);

    // Fill the map to its bound: a new pair is no longer counted, a known one still is.
    for (std::size_t i = 0; i < kSessionLinkFailureKeys; ++i) {
        (void)note_session_link_failure("fill", std::to_string(i), e::Api{"x"});
    }
    // The "db" pair already holds a place, so the loop alone offers more pairs than fit and "late"
    // finds the map full.
    EXPECT_FALSE(note_session_link_failure("late", "s", e::Api{"x"}));
    EXPECT_EQ(note_session_link_failure("db", "s", e::Api{"x"}), 3u);
}

TEST(FractionToBasisPoints, LapFractionsInRangeOnly) {
    // JSON text cannot express NaN or infinity, so these two are put into the value directly.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        core::Json value;
        std::optional<std::uint16_t> points;
    };
    // Fractions are rounded to the nearest point: 0.12344 is 1234.4 and gives 1234, 0.99996 is
    // 9999.6 and gives 10000. Values just outside 0 to 1 are refused and not clamped, and a number
    // written as text is refused too.
    const std::vector<Case> cases{
        {0, 0},          {1, 10'000},   {0.5, 5'000}, {-0.0, 0},  {0.12344, 1'234}, {0.99996, 10'000},
        {-0.0001, {}},   {1.0001, {}},  {2, {}},      {"0.5", {}}, {nullptr, {}},    {nan, {}},
        {inf, {}},
    };
    for (const auto& c : cases) {
        // dump() writes NaN and infinity as null, so a failure traced as "null" may belong to any
        // of the last three rows.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(fraction_to_basis_points(c.value), c.points);
    }
}

}  // namespace
}  // namespace zv::sync::programme_links_testing
