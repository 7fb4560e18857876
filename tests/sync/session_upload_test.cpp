// One session registered in the cloud against the stand-in backend: the body
// built from the stored row byte for byte, the race link, facts and identity
// it carries, the rule that an unchanged accepted session is not sent again,
// the identity memory and the failures of the registration.

#include "sync/uploads/session_upload.hpp"

#include "core/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::sync::session_upload_testing {
namespace {

using test::FakeBackend;
using test::FakeReply;
using testing::ServiceHarness;
namespace e = sync_errors;

constexpr const char* kSessionId = "5d3e1a77-2c4b-4f90-8a16-9e0b7c2d4f18";
using testing::kToken;
using testing::kUserId;
const std::string kPath(kSessionUploadPath);

using Uploaded = std::expected<std::optional<std::string>, SyncError>;
// An upload ends in one of three ways: a cloud id when the session was sent, an empty optional
// when it was skipped, or a SyncError. std::in_place builds the optional inside the expected, so
// both helpers yield success values and a skip cannot be taken for an error.
Uploaded sent_as(std::string cloud_id) { return Uploaded(std::in_place, std::move(cloud_id)); }
Uploaded skipped() { return Uploaded(std::in_place, std::nullopt); }

// Fixture that runs upload_session against the fake backend and a migrated database in a temporary
// folder. Tests change the stored row through SQL, call upload() and then look at the recorded
// requests, the returned value and the stored columns.
class SessionUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness_.sign_in(kToken, kUserId);
        backend_.route("POST", kPath, FakeReply(201, R"([{"id":"cloud-session-1","source_identity":true}])"));
    }

    void exec(const std::string& sql) { harness_.exec(sql); }
    // A session with every column the body carries, its race facts and source ids.
    void full_session() {
        // Several values make a conversion visible: 0.1 comes back as the 32-bit float widened to
        // 0.10000000149011612, 9000000001 does not fit in 32 bits, and started_at has a fraction
        // and an offset that normalising would change.
        exec(std::string("INSERT INTO sessions (id, track_name, track_config, track_id, track_length_km, "
                         "track_width_m, car_name, car_id, car_class, session_type, subsession_id, sim_version, "
                         "air_temp_c, track_temp_c, wind_speed_ms, wind_dir_rad, skies, started_at, ended_at, "
                         "total_laps, best_lap_time_ms, created_at, irating, license_level, license_string, season_id, "
                         "race_week, relative_humidity, fog_level, precipitation, race_event_id, practice_type, "
                         "preparation_phase_id, engineer_enabled, phases_json, sim, source_car_id, source_track_id, "
                         "source_layout_id, cloud_restore_requested) VALUES ('") +
             kSessionId +
             "', 'Spa', 'GP', 14, 7.0, 0.1, 'GT3 Car', 77, 'GT3', 'Practice', 9000000001, '1.2', 21.5, 30.25, "
             "0.1, 1.5, 'Clear', '2025-03-01T10:00:00.123+01:00', '2025-03-01T11:00:00Z', 12, 138500, "
             "'2025-03-01T11:05:00Z', 2500, 14, 'A 3.10', 5, 3, 0.5, 0.0, 0.0, 'race-1', 'qualifying', 'phase-2', "
             "1, '[1,2]', 'lmu', 'car-9', 'spa', 'gp', 1);"
             "INSERT INTO session_race_facts (session_id, facts_json, updated_at) VALUES ('" +
             kSessionId + R"(', '{"grid":[3,1]}', '2025-03-01T11:05:00Z');)");
    }
    // A session with only the columns that must be set.
    void bare_session(const std::string& extra_columns = "", const std::string& extra_values = "") {
        // The extra columns and values are spliced in directly after created_at, so each text must
        // begin with a comma and both must list the same columns in the same order. Without
        // arguments the other columns stay NULL or at their defaults.
        exec(std::string("INSERT INTO sessions (id, track_name, car_name, session_type, started_at, created_at") +
             extra_columns + ") VALUES ('" + kSessionId +
             "', 'Monza', 'Car', 'Race', '2025-01-01T10:00:00+00:00', '2025-01-01T11:00:00+00:00'" + extra_values +
             ");");
    }
    // The outer check is for a failed query, the inner one for a session that does not exist. The
    // database lock is a local and is released on return, before upload_session runs with the
    // record.
    SessionUploadRecord record() {
        auto db = harness_.service->db.lock();
        auto stored = storage::session_upload_record(*db, kSessionId);
        EXPECT_TRUE(stored && *stored);
        return **stored;
    }
    Uploaded upload(bool cloud_accepted) {
        // The row is read again for each upload, so a column changed by SQL since the last call is
        // part of the next body.
        return harness_.run(upload_session(*harness_.service, kToken, record(), cloud_accepted));
    }
    std::size_t sent() const { return backend_.requests_to("POST", kPath).size(); }
    template <class T>
    T value(const std::string& sql) {
        auto db = harness_.service->db.lock();
        return *db->query_value<T>(sql);
    }

    // Members are built in this order and destroyed in reverse. harness_ takes the backend, the
    // folder's path and the clock's address, so it has to come last: it then starts after them and
    // is gone before they are.
    core::FakeClock clock_;
    FakeBackend backend_;
    test::TempDir folder_;
    ServiceHarness harness_{backend_, testing::migrated_database(folder_.path()), &clock_};
};

TEST_F(SessionUploadTest, SendsTheStoredSessionWithItsLinkFactsAndIdentity) {
    full_session();
    const auto cloud_id = upload(false);
    ASSERT_TRUE(cloud_id) << fmt_sync_error(cloud_id.error());
    EXPECT_EQ(*cloud_id, "cloud-session-1");

    const auto seen = backend_.requests_to("POST", kPath);
    ASSERT_EQ(seen.size(), 1u);
    // Keys in ascending byte order, stored times as stored, 32-bit floats widened.
    EXPECT_EQ(seen[0].body,
              std::string(R"({"air_temp_c":21.5,"best_lap_time_ms":138500,"car_class":"GT3","car_id":77,)"
                          R"("car_name":"GT3 Car","client_id":")") +
                  kSessionId +
                  R"(","ended_at":"2025-03-01T11:00:00Z","engineer_enabled":true,"fog_level":0.0,"irating":2500,)"
                  R"("license_level":14,"license_string":"A 3.10","phases_json":[1,2],"practice_type":"qualifying",)"
                  R"("precipitation":0.0,"preparation_phase_id":"phase-2","race_event_id":"race-1",)"
                  R"("race_facts":{"grid":[3,1]},"race_week":3,"relative_humidity":0.5,"restore":true,)"
                  R"("season_id":5,"session_type":"Practice","sim":"lmu","sim_version":"1.2","skies":"Clear",)"
                  R"("source_car_id":"car-9","source_layout_id":"gp","source_track_id":"spa",)"
                  R"("started_at":"2025-03-01T10:00:00.123+01:00","subsession_id":9000000001,"total_laps":12,)"
                  R"("track_config":"GP","track_id":14,"track_length_km":7.0,"track_name":"Spa",)"
                  R"("track_temp_c":30.25,"track_width_m":0.10000000149011612,"user_id":")" +
                  kUserId + R"(","wind_dir_rad":1.5,"wind_speed_ms":0.10000000149011612})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    testing::expect_convention_headers(seen[0], "sb_publishable_key", kToken);
    // The cloud recorded the identity: its key is kept on the session.
    EXPECT_EQ(value<std::string>(std::string("SELECT cloud_source_identity FROM sessions WHERE id = '") + kSessionId +
                                 "'"),
              "car-9\x1fspa\x1fgp");
}

TEST_F(SessionUploadTest, StoredJsonTextsGoAsTheirValuesAndUnsetFlagsStayOut) {
    struct Case {
        const char* stored;
        const char* sent;  // nullptr: left out
    };
    // Unreadable text leaves the field out, a JSON array goes as an array and not as a quoted
    // string, and a stored JSON null goes as an explicit null, which differs from leaving the
    // field out.
    for (const Case c : {Case{"not json", nullptr}, Case{"[4,5]", "[4,5]"}, Case{"null", "null"}}) {
        SCOPED_TRACE(c.stored);
        exec(std::string("DELETE FROM session_race_facts; DELETE FROM sessions;"));
        // The two flags are stored as 0 here and must not appear in the body, whereas a stored 1
        // goes as engineer_enabled true and restore true in the full session above.
        bare_session(", phases_json, engineer_enabled, cloud_restore_requested",
                     std::string(", '") + c.stored + "', 0, 0");
        // The facts table admits only JSON: a session without a row stands for the unreadable case.
        if (c.sent != nullptr) {
            exec(std::string("INSERT INTO session_race_facts (session_id, facts_json, updated_at) VALUES ('") +
                 kSessionId + "', '" + c.stored + "', '2025-01-01T11:00:00Z')");
        }
        backend_.forget_requests();
        ASSERT_TRUE(upload(false));
        const auto body = backend_.requests_to("POST", kPath).at(0).body;
        for (const char* key : {"race_facts", "phases_json"}) {
            const std::string field = std::string("\"") + key + "\":";
            if (c.sent == nullptr) {
                EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr(field)));
            } else {
                EXPECT_THAT(body, ::testing::HasSubstr(field + c.sent));
            }
        }
        // These are plain substring searches: source_ covers source_car_id, source_track_id and
        // source_layout_id at once, which are not set in this row.
        for (const char* absent : {"engineer_enabled", "restore", "preparation_phase_id", "source_"}) {
            EXPECT_THAT(body, ::testing::Not(::testing::HasSubstr(absent)));
        }
    }
}

TEST_F(SessionUploadTest, AnAcceptedSessionIsNotSentAgainWhileItsBodyIsUnchanged) {
    bare_session();
    // The caller says the cloud has the session, but this run holds no body to compare with, so
    // nothing proves it unchanged and it goes out. Its acceptance records the body for the next
    // call.
    ASSERT_EQ(upload(true), sent_as("cloud-session-1"));  // first time in this run: sent
    test::LogCapture log("debug");
    EXPECT_EQ(upload(true), skipped());
    EXPECT_EQ(sent(), 1u);
    EXPECT_TRUE(log.contains("[sync-session] session " + std::string(kSessionId) +
                             " unchanged since the cloud accepted it; laps only"));

    // Not accepted by the cloud: always sent.
    EXPECT_EQ(upload(false), sent_as("cloud-session-1"));
    EXPECT_EQ(sent(), 2u);
    // A changed body is sent.
    exec(std::string("UPDATE sessions SET total_laps = 13 WHERE id = '") + kSessionId + "'");
    // value() holds the optional cloud id, so this is true when the session was really sent; a
    // skipped upload would also succeed but leave the optional empty.
    EXPECT_TRUE(upload(true).value());
    EXPECT_EQ(sent(), 3u);
    EXPECT_EQ(upload(true), skipped());
    // What a restart forgets: the body is sent once more.
    forget_accepted_session(*harness_.service, kSessionId);
    EXPECT_TRUE(upload(true).value());
    EXPECT_EQ(sent(), 4u);
}

TEST_F(SessionUploadTest, AnIdentityTheCloudDidNotRecordIsAskedAgainAfterTheWindow) {
    bare_session(", sim, source_car_id, source_track_id, source_layout_id", ", 'lmu', 'car-9', 'spa', 'gp'");
    backend_.route("POST", kPath, FakeReply(201, R"([{"id":"cloud-session-1"}])"));
    test::LogCapture log("warn");
    // The reply has an id but no source_identity, so the registration succeeds while the identity
    // stays unconfirmed. The send time is kept, and the 1800 second window counts from it.
    ASSERT_TRUE(upload(true).value());
    EXPECT_TRUE(log.contains("[sync-session] the cloud accepted session " + std::string(kSessionId) +
                             " but did not record its identity (an older backend?); its programme results keep "
                             "waiting, asked again in 1800s"));
    const core::SourceIdentityParts ids{"car-9", "spa", "gp"};
    EXPECT_TRUE(programme_identity_recently_sent(*harness_.service, kSessionId, ids));
    // The memory holds for the exact ids sent. The same session without its layout is another
    // identity and is not covered by it.
    EXPECT_FALSE(programme_identity_recently_sent(*harness_.service, kSessionId, {"car-9", "spa", std::nullopt}));

    // Within the window the unchanged body waits; from its end it is sent to ask again.
    clock_.advance(std::chrono::seconds(1799));
    // At 1799 seconds the unchanged body is skipped; one second later, at exactly 1800, it is sent
    // although nothing in it changed.
    EXPECT_EQ(upload(true), skipped());
    clock_.advance(std::chrono::seconds(1));
    EXPECT_TRUE(upload(true).value());
    EXPECT_EQ(sent(), 2u);

    // Recorded at last: the key is stored, the memory forgets the session, and
    // the unchanged body is settled without asking.
    backend_.route("POST", kPath, FakeReply(201, R"([{"id":"cloud-session-1","source_identity":true}])"));
    clock_.advance(std::chrono::seconds(1800));
    EXPECT_TRUE(upload(true).value());
    EXPECT_FALSE(programme_identity_recently_sent(*harness_.service, kSessionId, ids));
    clock_.advance(std::chrono::seconds(1800));
    // As much time has passed as before the earlier repeats, yet nothing is sent, because a
    // confirmed identity needs no further asking. The total stays at three.
    EXPECT_EQ(upload(true), skipped());
    EXPECT_EQ(sent(), 3u);
}

TEST_F(SessionUploadTest, FailedRegistrationsAndASignedOutAccount) {
    bare_session();
    struct Case {
        const char* what;
        FakeReply reply;
        std::size_t attempts;
        std::function<bool(const SyncError&)> expected;
    };
    // The number of attempts tells how an answer is classed. An empty list and a 409 are final
    // after one request; a JSON object where a list is expected becomes a Network error and is
    // tried three times.
    const std::vector<Case> cases{
        {"empty answer", FakeReply(201, "[]"), 1,
         [](const SyncError& error) { return error == SyncError(e::Api{"No session ID returned"}); }},
        {"answer of another shape", FakeReply(201, R"({"id":"x"})"), 3,
         [](const SyncError& error) { return std::holds_alternative<e::Network>(error); }},
        {"refused", FakeReply(409, R"({"code":"23503","message":"fk_violation"})"), 1,
         [](const SyncError& error) { return fmt_sync_error(error).find("409") != std::string::npos; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend_.forget_requests();
        backend_.route("POST", kPath, c.reply);
        const auto result = upload(false);
        ASSERT_FALSE(result);
        EXPECT_TRUE(c.expected(result.error())) << fmt_sync_error(result.error());
        EXPECT_EQ(sent(), c.attempts);
    }
    // A failed upload remembers nothing: the accepted session is sent next time.
    backend_.route("POST", kPath, FakeReply(201, R"([{"id":"cloud-session-1"}])"));
    // Here cloud_accepted is true and the body equals the one refused in the loop. It is sent
    // because a body is remembered after an acceptance and not after a failed attempt.
    EXPECT_TRUE(upload(true).value());

    harness_.sign_out();
    backend_.forget_requests();
    // The token is still passed in, yet the signed-out account ends the upload before a request
    // goes out, so the check does not rest on the token argument.
    EXPECT_EQ(upload(false), std::unexpected(SyncError(e::NotAuthenticated{})));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST(SessionSourceIds, ReadFromTheBodyWhenAnyIsAText) {
    // One text among the three ids is enough for a result; the number 5 is treated like a missing
    // car id. Without a text, as for a null or a body that is not an object, there is no identity
    // at all.
    EXPECT_EQ(source_ids_from_payload(core::Json::parse(R"({"source_layout_id":"gp","source_car_id":5})")),
              (core::SourceIdentityParts{std::nullopt, std::nullopt, "gp"}));
    // Missing parts keep their separators, so a lone layout cannot be confused with a lone car id
    // of the same text. The hex escape ends before g because g is not a hexadecimal digit.
    EXPECT_EQ(core::format_three_part_key({std::nullopt, std::nullopt, "gp"}), "\x1f\x1fgp");
    EXPECT_EQ(source_ids_from_payload(core::Json::parse(R"({"source_car_id":null})")), std::nullopt);
    EXPECT_EQ(source_ids_from_payload(core::Json::parse(R"(["source_car_id"])")), std::nullopt);
}

}  // namespace
}  // namespace zv::sync::session_upload_testing
