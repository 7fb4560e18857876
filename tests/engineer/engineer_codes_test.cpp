// What an engineer request answers for a refused lap read.

#include "engineer/engineer_scope.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zv::engineer {
namespace {

// Checks the two mappings from the text of a refused lap read to an error code,
// lap_read_state_from_code and lap_refusal_code. Both match the text's case exactly and fall back
// to context_unavailable for a text they do not know, the empty one included.
TEST(EngineerLapCodes, LapReadTextsGiveTheirCodes) {
    struct Case {
        std::string_view text;
        EngineerErrorCode state;
        EngineerErrorCode refusal;
    };
    // The two mappings part at `busy`: the refusal keeps it as a code of its own, while the state
    // gives context_unavailable. `Deadline` with a capital falls back in both.
    const std::vector<Case> cases{
        {"scopeChanged", EngineerErrorCode::scope_changed, EngineerErrorCode::scope_changed},
        {"sourceUnavailable", EngineerErrorCode::storage_unavailable, EngineerErrorCode::storage_unavailable},
        {"deadline", EngineerErrorCode::deadline, EngineerErrorCode::deadline},
        {"cancelled", EngineerErrorCode::cancelled, EngineerErrorCode::cancelled},
        {"busy", EngineerErrorCode::context_unavailable, EngineerErrorCode::busy},
        {"tooLarge", EngineerErrorCode::context_unavailable, EngineerErrorCode::context_unavailable},
        {"Deadline", EngineerErrorCode::context_unavailable, EngineerErrorCode::context_unavailable},
        {"", EngineerErrorCode::context_unavailable, EngineerErrorCode::context_unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lap_read_state_from_code(c.text), c.state);
        EXPECT_EQ(lap_refusal_code(c.text), c.refusal);
    }
}

}  // namespace
}  // namespace zv::engineer
