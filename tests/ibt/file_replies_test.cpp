// The file rows the list commands hand to the front end: every key in order
// (a row waiting for upload told apart from one without upload state).

#include "ibt/file_replies.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zv::ibt {
namespace {

// Compares the whole text, so a renamed, moved or dropped key fails the test, as does a null that
// is left out.
TEST(FileRowsJson, EveryKeyInOrderWithNullsForAbsentValues) {
    storage::IbtFileRecord ready;
    ready.id = "f1";
    ready.file_path = "/t/a.ibt";
    ready.file_name = "a.ibt";
    // Larger than 4,294,967,295, so a size squeezed into 32 bits would show up in the text.
    ready.file_size_bytes = 5'000'000'000;
    ready.file_modified_at = "2025-01-01T00:00:00Z";
    ready.status = storage::TelemetryFileStatus::ready;
    ready.upload_state = storage::FileUploadState::pending;
    ready.session_id = "s1";
    ready.track_name = "Ring";
    ready.car_name = "GT";
    ready.laps_count = 12;
    ready.estimated_laps = 14;
    ready.discovered_at = "2025-01-01T00:00:01Z";
    ready.processed_at = "2025-01-01T00:00:02Z";

    // Leaves size, upload state, session, laps and processing time unset: the size must come out
    // as 0 and the others as null, while their keys stay in the row.
    storage::IbtFileRecord failed;
    failed.id = "f2";
    failed.file_path = "/t/b.ibt";
    failed.file_name = "b.ibt";
    failed.file_modified_at = "m";
    failed.status = storage::TelemetryFileStatus::skipped_too_many_laps;
    // Error text and code are set on this row only, so each of the two keys is seen once with a
    // value and once as null.
    failed.error_message = "too many";
    failed.error_code = "TOO_MANY_LAPS";
    failed.discovered_at = "d";

    const std::array rows{ready, failed};
    EXPECT_EQ(serialize_ibt_file_records(rows),
              R"([{"id":"f1","filePath":"/t/a.ibt","fileName":"a.ibt","fileSizeBytes":5000000000,)"
              R"("fileModifiedAt":"2025-01-01T00:00:00Z","status":"ready","uploadState":"pending",)"
              R"("errorMessage":null,"errorCode":null,"sessionId":"s1","trackName":"Ring","carName":"GT",)"
              R"("lapsCount":12,"estimatedLaps":14,"discoveredAt":"2025-01-01T00:00:01Z",)"
              R"("processedAt":"2025-01-01T00:00:02Z","syncedAt":null},)"
              R"({"id":"f2","filePath":"/t/b.ibt","fileName":"b.ibt","fileSizeBytes":0,"fileModifiedAt":"m",)"
              R"("status":"skipped_too_many_laps","uploadState":null,"errorMessage":"too many",)"
              R"("errorCode":"TOO_MANY_LAPS","sessionId":null,"trackName":null,"carName":null,"lapsCount":null,)"
              R"("estimatedLaps":null,"discoveredAt":"d","processedAt":null,"syncedAt":null}])");
    // No rows give an empty array, not null, so the reader can go through the reply without a
    // special case.
    EXPECT_EQ(serialize_ibt_file_records({}), "[]");
}

}  // namespace
}  // namespace zv::ibt
