/*
 * Pins down the exact text and file names of persistent cache entries, so that a change in either
 * shows up as a failing test. One fixed identity feeds all but the last test: it is serialised to
 * JSON, hashed together with a digest into a file name, and embedded in headers that are written
 * and parsed back. Refusal cases start from a header that serialises correctly and change one
 * piece of its text, which ties each result to that edit. The last test checks the name
 * recognisers on their own, with literal and freshly generated names.
 */
#include "history/persistent_cache_entry.hpp"

#include "support/analysis_cache_entries.hpp"
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zv::history::persistent_cache {
namespace {

// These are dereferenced during static initialisation with no check, so each literal has to stay a
// parseable UUID.
const core::Uuid kOwner = *core::parse_uuid("0b5c3c2e-8f1a-4d6e-9a7b-1c2d3e4f5a6b");
const core::Uuid kWorkspace = *core::parse_uuid("1e2d3c4b-5a69-4788-97a6-b5c4d3e2f100");
const core::Uuid kSession = *core::parse_uuid("2f3e4d5c-6b7a-4899-a8b7-c6d5e4f30211");
const core::Uuid kLap = *core::parse_uuid("3a4b5c6d-7e8f-4a0b-9c1d-2e3f40516273");
const std::string kDigest(64, 'a');

// The owner fills both scope_owner and owner. The revision holds a two-byte UTF-8 character and a
// double quote, so the expected JSON shows that the character passes through as raw bytes while
// the quote is escaped.
Identity fixed_identity() {
    return Identity{.scope_owner = kOwner,
                    .environment = "production:ab12",
                    .workspace = kWorkspace,
                    .source = Source::cloud,
                    .owner = kOwner,
                    .session = kSession,
                    .lap = kLap,
                    .sim = core::SimulatorKind::lmu,
                    .metadata_revision = "rev-\xc3\xa9\"7"};
}

// Compared byte for byte, so key order and the lack of spaces matter. The last piece is an
// ordinary literal because a raw string would keep \xc3\xa9 as eight characters instead of two
// bytes.
constexpr std::string_view kFixedIdentityJson =
    R"({"scopeOwner":"0b5c3c2e-8f1a-4d6e-9a7b-1c2d3e4f5a6b","environment":"production:ab12",)"
    R"("workspace":"1e2d3c4b-5a69-4788-97a6-b5c4d3e2f100","source":"cloud",)"
    R"("owner":{"kind":"verified","owner_id":"0b5c3c2e-8f1a-4d6e-9a7b-1c2d3e4f5a6b"},)"
    R"("session":"2f3e4d5c-6b7a-4899-a8b7-c6d5e4f30211","lap":"3a4b5c6d-7e8f-4a0b-9c1d-2e3f40516273",)"
    "\"sim\":\"lmu\",\"metadataRevision\":\"rev-\xc3\xa9\\\"7\"}";

TEST(CacheEntryHeader, IdentityTextAndEntryNameHaveTheFixedForm) {
    std::string text;
    ASSERT_TRUE(serialize_identity(text, fixed_identity()));
    EXPECT_EQ(text, kFixedIdentityJson);

    const auto name = cache_entry_file_name(fixed_identity(), kDigest);
    ASSERT_TRUE(name);
    // The hash input is itself compact JSON, an array of the number 1, the identity object and the
    // quoted digest. The name is the 64 hex digits of its SHA-256 plus ".lap", 68 characters in
    // all.
    EXPECT_EQ(*name, core::sha256_hex("[1," + std::string(kFixedIdentityJson) + ",\"" + kDigest + "\"]") + ".lap");
    EXPECT_TRUE(is_entry_file_name(*name));

    // Absent optionals are still written out: scope and revision become null, while a missing
    // owner becomes an object with kind "legacyUnknown" and no owner_id.
    Identity signed_out = fixed_identity();
    signed_out.scope_owner.reset();
    signed_out.owner.reset();
    signed_out.metadata_revision.reset();
    std::string anonymous;
    ASSERT_TRUE(serialize_identity(anonymous, signed_out));
    EXPECT_TRUE(anonymous.starts_with(R"({"scopeOwner":null,)"));
    EXPECT_NE(anonymous.find(R"("owner":{"kind":"legacyUnknown"},)"), std::string::npos);
    EXPECT_TRUE(anonymous.ends_with(R"("metadataRevision":null})"));

    // A revision that is not UTF-8 has no exact text, so it names no entry.
    Identity bad_text = fixed_identity();
    bad_text.metadata_revision = "\xff";
    EXPECT_EQ(cache_entry_file_name(bad_text, kDigest).error(), CacheFault::invalid_entry);
}

TEST(CacheEntryHeader, EveryIdentityFieldAndTheDigestChangeTheName) {
    const std::string base = *cache_entry_file_name(fixed_identity(), kDigest);
    // Each copy departs from the fixed identity in a single field, so a changed name can be put
    // down to that field. Resetting owner leaves scope_owner set, which shows that owner counts by
    // itself.
    std::vector<Identity> variants(5, fixed_identity());
    variants[0].source = Source::local;
    variants[1].metadata_revision = "rev-2";
    variants[2].owner.reset();
    variants[3].environment = "production:ab13";
    variants[4].lap = core::new_uuid_v4();
    for (const Identity& variant : variants) {
        EXPECT_TRUE(identity_differs(variant, fixed_identity()));
        EXPECT_NE(*cache_entry_file_name(variant, kDigest), base);
    }
    EXPECT_NE(*cache_entry_file_name(fixed_identity(), std::string(64, 'b')), base);
    EXPECT_FALSE(identity_differs(fixed_identity(), fixed_identity()));
}

TEST(CacheEntryHeader, HeadersReadBackAsWritten) {
    Header explicit_header = test::cache_header_for(fixed_identity(), {1, 2, 3});
    Header implicit_header = explicit_header;
    implicit_header.identity.scope_owner.reset();
    implicit_header.identity.owner.reset();
    implicit_header.identity.source = Source::local;
    implicit_header.identity.metadata_revision.reset();
    // Evidence and units change together, since the parser refuses an implicit version that
    // carries a units contract and an explicit one without it.
    implicit_header.version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
    implicit_header.units_contract.reset();
    for (const Header& header : {explicit_header, implicit_header}) {
        const auto text = serialize_cache_header(header);
        ASSERT_TRUE(text);
        const auto read = parse_cache_header(*text);
        ASSERT_TRUE(read) << *text;
        EXPECT_EQ(*read, header);
    }
}

// A header text with `from` replaced by `to` (each must occur once).
std::string edited_header(std::string_view from, std::string_view to, bool implicit = false) {
    Header header = test::cache_header_for(fixed_identity(), {1, 2, 3});
    // Has to happen before serialising, so that the text holds "unitsContract":null for the
    // implicit cases to edit.
    if (implicit) {
        header.version_evidence = telemetry::VersionEvidence::implicit_v2_default_uncertain;
        header.units_contract.reset();
    }
    std::string text = *serialize_cache_header(header);
    const auto at = text.find(from);
    // EXPECT is used because ASSERT macros need a function returning void. Execution therefore
    // goes on after a miss, and the check before replace keeps npos from making it throw.
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(CacheEntryHeader, MalformedHeadersAreRefused) {
    const std::string units = R"("unitsContract":"divuved-compressed-v2-si-v1")";
    struct Case {
        std::string name;
        std::string text;
        std::optional<CacheFault> fault;  // none: accepted
    };
    // A missing unitsContract is accepted only with implicit evidence, and a missing
    // metadataRevision is accepted too, though the serialiser writes both as null. Schema 2 is the
    // one case reported as unsupported; 256 counts as invalid. The size limit is 8 * 1024 * 1024 =
    // 8388608 bytes, so 8388609 is the first value over it. The legacyUnknown case changes only
    // the kind and leaves owner_id behind, which is what makes it invalid.
    const std::vector<Case> cases{
        {"extra key", edited_header("{\"schemaVersion\"", "{\"extra\":1,\"schemaVersion\""), CacheFault::invalid_entry},
        {"repeated key", edited_header("{\"schemaVersion\":1", "{\"schemaVersion\":1,\"schemaVersion\":1"),
         CacheFault::invalid_entry},
        {"no compressedBytes", edited_header(",\"compressedBytes\":3", ""), CacheFault::invalid_entry},
        {"no unitsContract, implicit", edited_header(",\"unitsContract\":null", "", true), std::nullopt},
        {"no unitsContract, explicit", edited_header("," + units, ""), CacheFault::invalid_entry},
        {"no metadataRevision", edited_header(",\"metadataRevision\":\"rev-\xc3\xa9\\\"7\"", ""), std::nullopt},
        {"schema 2", edited_header("{\"schemaVersion\":1", "{\"schemaVersion\":2"), CacheFault::unsupported_entry},
        {"schema 256", edited_header("{\"schemaVersion\":1", "{\"schemaVersion\":256"), CacheFault::invalid_entry},
        {"upper-case digest", edited_header(std::string(64, 'd'), std::string(64, 'D')), CacheFault::invalid_entry},
        {"short digest", edited_header(std::string(64, 'd'), std::string(63, 'd')), CacheFault::invalid_entry},
        {"units with implicit", edited_header("\"unitsContract\":null", units, true), CacheFault::invalid_entry},
        {"null units with explicit", edited_header(units, "\"unitsContract\":null"), CacheFault::invalid_entry},
        {"payload over 8 MiB", edited_header("\"compressedBytes\":3", "\"compressedBytes\":8388609"),
         CacheFault::invalid_entry},
        {"upper-case session id", edited_header(kSession.to_string(), "2F3E4D5C-6B7A-4899-A8B7-C6D5E4F30211"),
         CacheFault::invalid_entry},
        {"owner id on legacyUnknown",
         edited_header(R"("kind":"verified")", R"("kind":"legacyUnknown")"), CacheFault::invalid_entry},
        {"unknown sim", edited_header(R"("sim":"lmu")", R"("sim":"acc")"), CacheFault::invalid_entry},
        {"not JSON", "{\"schemaVersion\":1", CacheFault::invalid_entry},
    };
    for (const Case& c : cases) {
        const auto read = parse_cache_header(c.text);
        if (c.fault) {
            // ASSERT leaves the test here because error() may only be read when parsing failed.
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error(), *c.fault) << c.name;
        } else {
            EXPECT_TRUE(read) << c.name;
        }
    }
}

TEST(CacheEntryHeader, OnlyCanonicalNamesAreRecognised) {
    const std::string hex(64, 'c');
    EXPECT_TRUE(is_entry_file_name(hex + ".lap"));
    EXPECT_FALSE(is_entry_file_name(std::string(64, 'C') + ".lap"));
    EXPECT_FALSE(is_entry_file_name(hex + ".LAP"));
    EXPECT_FALSE(is_entry_file_name(std::string(63, 'c') + ".lap"));

    const std::string temp = new_temp_file_name();
    // Five characters of ".tmp-", 36 of hyphenated UUID and five of ".part" make 46.
    EXPECT_EQ(temp.size(), 46U);
    EXPECT_TRUE(is_temp_file_name(temp));
    EXPECT_NE(temp, new_temp_file_name());
    EXPECT_TRUE(is_temp_file_name(".tmp-3a4b5c6d-7e8f-4a0b-9c1d-2e3f40516273.part"));
    EXPECT_FALSE(is_temp_file_name(".tmp-3A4B5C6D-7E8F-4A0B-9C1D-2E3F40516273.part"));
    // The nil UUID is well formed but still refused.
    EXPECT_FALSE(is_temp_file_name(".tmp-00000000-0000-0000-0000-000000000000.part"));
    // Four filler characters replace the missing hyphens, so this name is also 46 long and a check
    // of length, prefix and suffix alone would let it through.
    EXPECT_FALSE(is_temp_file_name(".tmp-3a4b5c6d7e8f4a0b9c1d2e3f40516273xxxx.part"));
}

}  // namespace
}  // namespace zv::history::persistent_cache
