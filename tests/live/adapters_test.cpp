/*
 * Checks by table which adapters count as reviewed for a simulator and which session identities
 * are canonical. Each row carries a name that is printed on failure, so one loop can serve all its
 * cases. The flag given to is_canonical_identity selects the rule set: false for the iRacing
 * table, true for the LMU one.
 */
#include "live/adapters.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zv::live {
namespace {

TEST(ReviewedAdapter, FollowsTheReviewedRowsAndRefusesUnsupported) {
    const auto lmu_sdk = [](AdapterQualification q) {
        return AdapterDto{"lmu-native-sdk-v1", std::string(kLmuNativeLayoutId), "14200", q};
    };
    struct Case {
        const char* name;
        AdapterDto adapter;
        SimulatorKind simulator;
        bool reviewed;
    };
    // Adapter id, layout id and simulator must fit together: the same qualified adapter passes for
    // lmu and fails for iracing. Of the qualification states tried, only unsupported refuses;
    // pending and empty ones pass. The default adapter is reviewed for iRacing but not for LMU.
    const std::vector<Case> cases{
        {"lmu sdk unsupported", lmu_sdk(AdapterQualification::unsupported), SimulatorKind::lmu, false},
        {"lmu sdk pending", lmu_sdk(AdapterQualification::pending_windows), SimulatorKind::lmu, true},
        {"lmu sdk qualified", lmu_sdk(AdapterQualification::qualified), SimulatorKind::lmu, true},
        {"lmu sdk for iracing", lmu_sdk(AdapterQualification::qualified), SimulatorKind::iracing, false},
        {"lmu candidate", AdapterDto{"lmu-native-candidate-v1", std::string(kLmuNativeLayoutId), {}, {}},
         SimulatorKind::lmu, true},
        {"lmu other layout", AdapterDto{"lmu-native-sdk-v1", "lmu-sdk-00000000-pack4-324820", {}, {}},
         SimulatorKind::lmu, false},
        {"lmu default", new_adapter(SimulatorKind::lmu), SimulatorKind::lmu, false},
        {"iracing default", new_adapter(SimulatorKind::iracing), SimulatorKind::iracing, true},
        {"iracing without layout", AdapterDto{"iracing-sdk-v2", std::nullopt, {}, {}}, SimulatorKind::iracing, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_reviewed_adapter(c.adapter, c.simulator), c.reviewed) << c.name;
}

IdentityPart key(const char* text) { return IdentityPart::known(text); }
// Stands for a part without a key; the reason is carried along but is not what these tables judge.
const IdentityPart kNone = IdentityPart::unknown(IdentityUnknownReason::not_published);

TEST(CanonicalIdentity, IracingNeedsNumericKeysAndNoLayout) {
    struct Case {
        const char* name;
        SessionIdentityDto identity;
        bool canonical;
    };
    // The parts are car, variant, track and layout, in that order. Car numbers run from 1 to
    // 4294967295, so 0 and 4294967296 fail on either side. An identity with nothing known is still
    // canonical, but a known variant or layout spoils one whose car and track are good.
    const std::vector<Case> cases{
        {"car 0", {key("iracing:car:0"), kNone, key("iracing:track:1"), kNone}, false},
        {"car u32 max", {key("iracing:car:4294967295"), kNone, key("iracing:track:1"), kNone}, true},
        {"car beyond u32", {key("iracing:car:4294967296"), kNone, key("iracing:track:1"), kNone}, false},
        {"nothing known", {kNone, kNone, kNone, kNone}, true},
        {"a layout", {key("iracing:car:1"), kNone, key("iracing:track:1"), key("x")}, false},
        {"a variant", {key("iracing:car:1"), key("v"), key("iracing:track:1"), kNone}, false},
        {"lmu keys", {key("lmu:car:a"), kNone, key("lmu:track:b"), kNone}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_canonical_identity(c.identity, false), c.canonical) << c.name;
}

TEST(CanonicalIdentity, LmuNeedsAllThreeKeysOrNone) {
    struct Case {
        const char* name;
        SessionIdentityDto identity;
        bool canonical;
    };
    // A second reason, mixed into the "all empty" row, shows that an unknown part counts as empty
    // whatever its reason.
    const auto not_mapped = IdentityPart::unknown(IdentityUnknownReason::not_mapped);
    // Car, track and layout keys must be all present or all unknown, and a variant is refused in
    // both situations. Each place demands its own prefix, so valid keys in swapped places fail,
    // and the prefix must be followed by at least one character and no space.
    const std::vector<Case> cases{
        {"all empty", {kNone, kNone, not_mapped, kNone}, true},
        {"full", {key("lmu:car:c1"), kNone, key("lmu:track:t1"), key("lmu:layout:l1")}, true},
        {"layout missing", {key("lmu:car:c1"), kNone, key("lmu:track:t1"), kNone}, false},
        {"only a variant", {kNone, key("v"), kNone, kNone}, false},
        {"bare prefix", {key("lmu:car:"), kNone, key("lmu:track:t1"), key("lmu:layout:l1")}, false},
        {"space after prefix", {key("lmu:car: c1"), kNone, key("lmu:track:t1"), key("lmu:layout:l1")}, false},
        {"with variant", {key("lmu:car:c1"), key("v"), key("lmu:track:t1"), key("lmu:layout:l1")}, false},
        {"swapped keys", {key("lmu:track:t1"), kNone, key("lmu:car:c1"), key("lmu:layout:l1")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_canonical_identity(c.identity, true), c.canonical) << c.name;
}

}  // namespace
}  // namespace zv::live
