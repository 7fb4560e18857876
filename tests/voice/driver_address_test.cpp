/*
 * Checks the name a driver is addressed by, from the bare text rule through the JSON record to the
 * file store. The store is loaded from a path and hands out snapshots holding the address and a
 * healthy flag. A missing file is a normal start with an empty address, while a file that exists
 * but cannot be accepted gives the same empty address marked unhealthy. The decoder likewise keeps
 * two failures apart: text of the wrong shape, and a well-formed record that breaks a rule.
 */
#include "voice/driver_address.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace zv::voice {
namespace {

namespace fs = std::filesystem;

// Repeats a whole piece, since the std::string fill constructor repeats single bytes and cannot
// build runs of a multi-byte character.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// The name goes in unescaped, so a caller that needs a control character must pass its JSON
// escape.
std::string address_file(std::string_view name, std::uint64_t revision = 1) {
    return R"({"schemaVersion":1,"revision":)" + std::to_string(revision) + R"(,"addressName":")" + std::string(name) +
           R"("})";
}

TEST(DriverAddressName, TheRuleOfLengthWordsSpacesAndCharacters) {
    const std::string three_bytes = "\xE2\x82\xAC";  // U+20AC
    struct Case {
        std::string name;
        bool valid;
    };
    // Two length limits apply. 33 letters fail on the character count, though they take just 35
    // bytes with quotes. For wide characters the byte size decides: 31 x 3 + 2 quotes = 95, one
    // more letter makes 96 and passes, but an escaped quote or backslash adds two and 97 fails. Up
    // to three words are accepted and four are not.
    const Case cases[] = {
        {"", true},
        {"Alex", true},
        {"Ana Maria Lopez", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {" Alex", false},
        {"Alex ", false},
        {"Ana  Maria", false},
        {"Ana Maria de Lopez", false},
        {"Ana\tMaria", false},
        {"Tom & Jerry", false},
        {"<b>", false},
        {"Ana\xC2\xA0Maria", false},      // no-break space
        {"Ana\xE2\x80\x8BMaria", false},  // zero-width space
        {"Ana\xE3\x80\x80Maria", false},  // ideographic space
        {"Ana\xE2\x80\xA8Maria", false},  // line separator
        {"\xD8\x9C" "Ana", false},        // Arabic letter mark
        {"\xEF\xBB\xBF" "Ana", false},    // byte order mark
        {"Ana\xC2\x85", false},           // next line
        {"Ana\x7F", false},
        {"Ana\n", false},
        {"Jos\xC3\xA9", true},
        {"\xFF", false},
        // 31 three-byte characters take 95 bytes as a JSON string, 32 take 98.
        {repeated(three_bytes, 31), true},
        {repeated(three_bytes, 32), false},
        // Quotes and backslashes count their escape.
        {repeated(three_bytes, 31) + "a", true},
        {repeated(three_bytes, 31) + "\"", false},
        {repeated(three_bytes, 31) + "\\", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_driver_address_name(c.name), c.valid) << c.name;
}

TEST(DriverAddressPreferenceText, RevisionVersionAndFieldsAreChecked) {
    // 2^53 - 1 is the highest revision accepted; the next number is refused below.
    EXPECT_EQ(decode_driver_address_preference(address_file("Alex", 9'007'199'254'740'991)),
              (DriverAddressPreference{1, 9'007'199'254'740'991, "Alex"}));
    // Key order and surrounding blanks do not matter. The expected value also pins the defaults:
    // schema version 1, revision 0 and an empty name.
    EXPECT_EQ(decode_driver_address_preference(R"( {"addressName":"","revision":0,"schemaVersion":1} )"),
              DriverAddressPreference{});

    // True for records that decode but break a rule, told apart by their fixed message.
    const auto refused_as_invalid = [](const std::string& text) {
        const auto decoded = decode_driver_address_preference(text);
        return !decoded && decoded.error().message == kInvalidDriverAddress;
    };
    EXPECT_TRUE(refused_as_invalid(address_file("Alex", 9'007'199'254'740'992)));
    EXPECT_TRUE(refused_as_invalid(R"({"schemaVersion":2,"revision":1,"addressName":"Alex"})"));
    EXPECT_TRUE(refused_as_invalid(address_file("Alex  Smith")));

    // These fail before the rules are applied. Version 256 does not fit its field, whereas version
    // 2 above fits and is refused as a value. A revision of 1.0 is not taken as an integer, and a
    // repeated key, an extra key or trailing text is an error too.
    const std::string malformed[] = {
        R"({"schemaVersion":1,"revision":1,"addressName":"Alex","extra":true})",
        R"({"schemaVersion":1,"revision":1})",
        R"({"schemaVersion":1,"schemaVersion":1,"revision":1,"addressName":"Alex"})",
        R"({"schemaVersion":256,"revision":1,"addressName":"Alex"})",
        R"({"schemaVersion":1,"revision":-1,"addressName":"Alex"})",
        R"({"schemaVersion":1,"revision":1.0,"addressName":"Alex"})",
        R"({"schemaVersion":1,"revision":1,"addressName":null})",
        R"([1,1,"Alex"])",
        address_file("Alex") + " x",
    };
    for (const auto& text : malformed) {
        const auto decoded = decode_driver_address_preference(text);
        // Must stop the test on a decoded value, because error() may be read only when there is
        // none.
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_NE(decoded.error().message, kInvalidDriverAddress) << text;
    }
}

TEST(DriverAddressStore, HealthyOnlyWhenTheFileIsMissingOrAccepted) {
    const test::TempDir dir;
    const auto good = dir.write("good.json", address_file("Ana Maria"));
    // Trailing spaces are valid JSON, so padding to exactly 512 bytes tests the size limit alone;
    // one more space tips it over.
    const std::string at_cap = address_file("Alex") + std::string(512 - address_file("Alex").size(), ' ');
    // The link leads to an acceptable file, so its refusal is about being a link and not about the
    // content.
    fs::create_symlink(good, dir / "link.json");
    fs::create_directory(dir / "folder.json");

    struct Case {
        fs::path path;
        std::string_view address;
        bool healthy;
    };
    // The files are written while the table is built, so they exist before the loop loads them. In
    // tab.json the escape is valid JSON that decodes to a real tab, which the name rule then
    // refuses.
    const Case cases[] = {
        {dir / "missing.json", "", true},
        {dir / "no-folder" / "missing.json", "", true},
        {good, "Ana Maria", true},
        {dir.write("at-cap.json", at_cap), "Alex", true},
        {dir.write("over-cap.json", at_cap + " "), "", false},
        {dir / "link.json", "", false},
        {dir / "folder.json", "", false},
        {dir.write("version.json", R"({"schemaVersion":2,"revision":1,"addressName":"Alex"})"), "", false},
        {dir.write("broken.json", "{"), "", false},
        {dir.write("tab.json", address_file("Ana\\tMaria")), "", false},
    };
    for (const auto& c : cases) {
        const auto store = DriverAddressStore::load(c.path);
        const auto snapshot = store->snapshot();
        EXPECT_EQ(*snapshot.address, c.address) << c.path;
        EXPECT_EQ(snapshot.healthy, c.healthy) << c.path;
        EXPECT_EQ(store->preference().address_name, c.address) << c.path;
        EXPECT_EQ(store->path(), c.path);
    }

    const auto store = DriverAddressStore::load(good);
    const auto tried = store->try_snapshot();
    ASSERT_TRUE(tried.has_value());
    // Compares pointers, not text: two snapshots of an unchanged store must share one string.
    EXPECT_EQ(tried->address, store->snapshot().address);  // one shared text, not a copy per reader
    EXPECT_EQ(tried->changes, 0u);
}

}  // namespace
}  // namespace zv::voice
