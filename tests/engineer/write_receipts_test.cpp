/*
 * Checks how write receipts are read from JSON, both the accepted spellings and the inputs for
 * which the whole read is refused.
 */
#include "engineer/write_receipts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::engineer {
namespace {

// The parse result is used unchecked, so each text must be valid JSON; the refusals below are
// therefore about shape, not syntax.
core::Json receipts_json(const std::string& text) { return *core::parse_strict(text); }

TEST(WriteReceipts, ReceiptsByKeyOrPositionAndTheirRefusals) {
    EXPECT_EQ(read_write_receipts(receipts_json("[]"))->size(), 0U);
    // A receipt may be an object by key or an array by position, and a function name may also be
    // the single key of an object whose value is null.
    const auto read = read_write_receipts(receipts_json(
        R"([{"function":"createCarSetup","state":"created","operationKey":"k1","setupId":null},)"
        R"(["remixSetup","recovered","k2","r","s","v"],)"
        R"({"function":{"createCarSetup":null},"state":"saved","operationKey":"k3","exerciseId":"e"}])"));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 3U);
    // A null setupId and an absent reportId read alike, as no value.
    EXPECT_EQ((*read)[0], (WriteReceipt{.function = RemoteWriteFunction::create_car_setup,
                                        .state = WriteReceiptState::created,
                                        .operation_key = "k1",
                                        .report_id = std::nullopt,
                                        .setup_id = std::nullopt,
                                        .version_id = std::nullopt,
                                        .exercise_id = std::nullopt}));
    EXPECT_EQ((*read)[1].version_id, "v");
    // Six elements end at the version id, which leaves the exercise id empty.
    EXPECT_FALSE((*read)[1].exercise_id);
    EXPECT_EQ((*read)[2].function, RemoteWriteFunction::create_car_setup);
    EXPECT_EQ((*read)[2].exercise_id, "e");

    // Five elements are one short of the array accepted above and eight are too many. Null passes
    // for setupId but not for operationKey.
    for (const char* refused : {
             "null",
             R"([{"function":"createCarSetup","state":"remixSetup","operationKey":"k"}])",
             R"([{"function":"createCarSetup","state":"saved","operationKey":"k","extra":1}])",
             R"([{"function":"createCarSetup","state":"saved","operationKey":null}])",
             R"([{"function":"createCarSetup","state":"saved"}])",
             R"([["remixSetup","saved","k","r","s"]])",
             R"([["remixSetup","saved","k","r","s","v","e","x"]])",
             R"(["remixSetup"])",
             R"([{"function":{"createCarSetup":1},"state":"saved","operationKey":"k"}])",
         }) {
        EXPECT_FALSE(read_write_receipts(receipts_json(refused))) << refused;
    }
}

}  // namespace
}  // namespace zv::engineer
