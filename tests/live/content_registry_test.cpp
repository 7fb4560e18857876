/*
 * Loads content registries from text and checks which are accepted, which are refused and for what
 * reason. Apart from the built-in registry, the tests start from a small invented registry as
 * Json, change it, turn it into text and pass that to LmuContentRegistry::load with a digest. The
 * load helpers compute that digest from the changed text itself, so the digest check passes and
 * the rule under test gets to decide. Refusals are compared by their exact reason, which makes the
 * order in which load applies its rules part of what is tested.
 */
#include "live/lmu/content_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "support/content_registry_writer.hpp"

namespace zv::live::lmu {
namespace {

using core::Json;
using test::invented_registry;
using test::registry_text;
using test::RegistrySize;

// The digest is taken from the very text that is loaded, so a refusal here comes from some other
// rule. This holds for text with plain LF line ends only: load compares the digest of the LF form,
// so text with CR LF hashed as it stands would not match.
std::expected<LmuContentRegistry, RegistryRefusal> load_text(const std::string& text) {
    return LmuContentRegistry::load(text, core::sha256_hex(text));
}

std::expected<LmuContentRegistry, RegistryRefusal> load_json(const Json& document) {
    return load_text(registry_text(document));
}

// Keeps a car's id the composed text after its parts changed, so that only the
// rule under test is broken.
void recompose_car_id(Json& car) {
    // The id is the component, the classes joined by a plus sign and the apiId, split by slashes:
    // component C, classes GTX and SRL2025 and apiId 7 give C/GTX+SRL2025/7. The classes are taken
    // in array order, so this has to run after the last change to any of the three parts.
    std::string id = car["component"].get<std::string>() + "/";
    for (std::size_t i = 0; i < car["classes"].size(); ++i) {
        if (i > 0) id += "+";
        id += car["classes"][i].get<std::string>();
    }
    car["carId"] = id + "/" + car["apiId"].get<std::string>();
}

// A track row and its package renamed together.
void rename_track(Json& document, const std::string& track_id, const std::string& layout_id) {
    // This has to be a copy, because the loop below renames row 0 as well. A reference would
    // change with it, and neither the remaining rows nor the package would be found under the old
    // name.
    const std::string old_id = document["tracks"][0]["trackId"];
    // Several rows can be layouts of the same track and share its package, so all of them follow
    // the rename. A row left behind would name a package that is gone and be refused for that
    // instead.
    for (auto& track : document["tracks"]) {
        if (track["trackId"] == old_id) track["trackId"] = track_id;
    }
    for (auto& component : document["components"]) {
        if (component["component"] == old_id) component["component"] = track_id;
    }
    // Only row 0 gets the new layout name; giving it to the other rows of the track would list the
    // same layout twice.
    document["tracks"][0]["layoutId"] = layout_id;
}

TEST(ContentRegistryBuiltin, LoadsOnceWithTheInventedCatalogue) {
    const LmuContentRegistry* registry = content_registry();
    ASSERT_NE(registry, nullptr);
    // Compares pointers, not contents: a second call has to hand out the same object instead of
    // loading again.
    EXPECT_EQ(registry, content_registry());
    EXPECT_EQ(registry->digest(), builtin_registry_digest());
    // These counts pin the built-in catalogue, so adding or removing an entry there means changing
    // them here too.
    EXPECT_EQ(registry->cars().size(), 584U);
    EXPECT_EQ(registry->tracks().size(), 39U);
    EXPECT_EQ(registry->components().size(), 54U);
    std::size_t four_classes = 0;
    for (const auto& car : registry->cars()) four_classes += car.classes.size() == 4 ? 1 : 0;
    EXPECT_EQ(four_classes, 4U);
    EXPECT_TRUE(builtin_registry_document().ends_with("}\n"));

    const std::string& first_car = registry->cars().front().car_id;
    // The three arguments are car id, track id and layout id. The layout has to belong to the
    // given track, and ids are compared exactly, so even a trailing blank makes an id unknown.
    EXPECT_TRUE(registry_contains(first_car, "Ashgrove_2023", "ASHGROVE_OUTER"));
    EXPECT_TRUE(registry_contains(registry->cars().back().car_id, "Rosebank_2023", "ROSEBANKWEN_ENDCE"));
    // A layout of another track, an unknown car, a near miss of an id.
    EXPECT_FALSE(registry_contains(first_car, "Ashgrove_2023", "BELMORESRL"));
    EXPECT_FALSE(registry_contains("Nobody/GTX/1", "Ashgrove_2023", "ASHGROVE"));
    EXPECT_FALSE(registry_contains(first_car + " ", "Ashgrove_2023", "ASHGROVE"));
}

TEST(ContentRegistryDigest, ComparesTheTextWithCrLfReadAsLf) {
    const std::string text = registry_text(invented_registry(RegistrySize::Small));
    // Taken from the LF form, which is the form the digest stands for however the text was stored.
    const std::string digest = core::sha256_hex(text);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    auto loaded = LmuContentRegistry::load(crlf, digest);
    ASSERT_TRUE(loaded.has_value());
    // The registry reports the digest of the LF form, although the text it was given had CR LF.
    EXPECT_EQ(loaded->digest(), digest);
    EXPECT_EQ(loaded->cars().size(), 4U);

    // One byte more (a blank is still valid JSON), a lone CR, or another digest.
    EXPECT_EQ(LmuContentRegistry::load(text + " ", digest).error(), RegistryRefusal::Digest);
    // Only a CR directly before an LF is dropped. This one stands before the first character of
    // the document, so it stays in the hashed text and changes the digest.
    EXPECT_EQ(LmuContentRegistry::load("\r" + text, digest).error(), RegistryRefusal::Digest);
    EXPECT_EQ(LmuContentRegistry::load(text, builtin_registry_digest()).error(), RegistryRefusal::Digest);
}

// Each case edits a good document until one rule refuses it. Where an edit would also upset the
// carId, most cases compose it again so that the id rule stays quiet. Some leave it stale, such as
// the blank in apiId or the empty class list, and so also require that names and classes are
// judged before the id.
TEST(ContentRegistryChecks, EachBrokenRuleRefusesTheRegistry) {
    struct Case {
        const char* name;
        std::function<void(Json&)> breaks;
        RegistryRefusal refusal;
    };
    // With one letter in front each class has 61 bytes, so two of them joined by a plus sign take
    // 61 + 1 + 61 = 123 bytes. That is over the 120 allowed for a carId before component and apiId
    // are even added.
    const std::string long_token(60, 'X');
    // Lengths sit just past their limits where the rule is about length. The track key case has 10
    // bytes for "lmu:track:", 56 for the track, 8 for "#layout=" and 55 for the layout, 129 in all
    // against a limit of 128. The DEL and U+0085 cases show that control characters above the low
    // ASCII range count too, the latter being the two bytes C2 85 in UTF-8.
    const std::vector<Case> cases = {
        {"unknown top-level key", [](Json& d) { d["extra"] = 1; }, RegistryRefusal::Shape},
        {"missing components", [](Json& d) { d.erase("components"); }, RegistryRefusal::Shape},
        {"unknown car key", [](Json& d) { d["cars"][0]["colour"] = "red"; }, RegistryRefusal::Shape},
        {"missing track names", [](Json& d) { d["tracks"][0].erase("nativeTrackNames"); }, RegistryRefusal::Shape},
        {"type as text", [](Json& d) { d["components"][0]["type"] = "1"; }, RegistryRefusal::Shape},
        {"version as float", [](Json& d) { d["version"] = 1.0; }, RegistryRefusal::Shape},
        {"class not a text", [](Json& d) { d["cars"][0]["classes"][0] = 7; }, RegistryRefusal::Shape},
        {"cars not an array", [](Json& d) { d["cars"] = Json::object(); }, RegistryRefusal::Shape},
        {"version 2", [](Json& d) { d["version"] = 2; }, RegistryRefusal::Version},
        {"other policy", [](Json& d) { d["policy"] = "lmu-content-exact-veh-v2"; }, RegistryRefusal::Policy},
        {"no cars", [](Json& d) { d["cars"] = Json::array(); }, RegistryRefusal::NoCars},
        {"no tracks", [](Json& d) { d["tracks"] = Json::array(); }, RegistryRefusal::NoTracks},
        {"component name with a slash", [](Json& d) { d["components"][0]["component"] = "a/b"; },
         RegistryRefusal::ComponentName},
        {"component version ..", [](Json& d) { d["components"][0]["version"] = ".."; },
         RegistryRefusal::ComponentName},
        {"component type 3", [](Json& d) { d["components"][0]["type"] = 3; }, RegistryRefusal::ComponentType},
        {"component type 0", [](Json& d) { d["components"][0]["type"] = 0; }, RegistryRefusal::ComponentType},
        {"signature in upper case", [](Json& d) { d["components"][0]["signature"] = std::string(64, 'A'); },
         RegistryRefusal::ComponentDigest},
        {"sha256 one digit short", [](Json& d) { d["components"][0]["sha256"] = std::string(63, 'a'); },
         RegistryRefusal::ComponentDigest},
        {"car apiId with a blank", [](Json& d) { d["cars"][0]["apiId"] = "a b"; }, RegistryRefusal::CarName},
        {"car component empty", [](Json& d) { d["cars"][0]["component"] = ""; }, RegistryRefusal::CarName},
        {"no classes", [](Json& d) { d["cars"][0]["classes"] = Json::array(); }, RegistryRefusal::CarClasses},
        {"nine classes",
         [](Json& d) {
             // The nine names are ascending and distinct, so their number is the only thing wrong.
             d["cars"][0]["classes"] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9"};
             recompose_car_id(d["cars"][0]);
         },
         RegistryRefusal::CarClasses},
        {"class with a blank", [](Json& d) { d["cars"][0]["classes"][0] = "GT 3"; }, RegistryRefusal::CarClasses},
        {"classes not ascending",
         [](Json& d) {
             // The id is composed in the same wrong order, so it agrees with the classes and only
             // the order is left to refuse.
             d["cars"][0]["classes"] = {"SRL2025", "GTX"};
             recompose_car_id(d["cars"][0]);
         },
         RegistryRefusal::CarClassOrder},
        {"class twice",
         [](Json& d) {
             // The order is strictly ascending, so two equal neighbours break it and no separate
             // rule for repeated classes is needed.
             d["cars"][0]["classes"] = {"GTX", "GTX", "SRL2025"};
             recompose_car_id(d["cars"][0]);
         },
         RegistryRefusal::CarClassOrder},
        {"carId not composed", [](Json& d) { d["cars"][0]["carId"] = "Arvella_GT4R_2024/GTX/x"; },
         RegistryRefusal::CarId},
        {"carId over 120 bytes",
         [&](Json& d) {
             d["cars"][0]["classes"] = {"A" + long_token, "B" + long_token};
             recompose_car_id(d["cars"][0]);
         },
         RegistryRefusal::CarId},
        {"filename in lower case",
         [](Json& d) { d["cars"][0]["filename"] = d["cars"][0]["apiId"].get<std::string>() + ".veh"; },
         RegistryRefusal::CarFilename},
        {"filename over 31 bytes",
         [](Json& d) {
             auto& car = d["cars"][0];
             // 28 letters and the 4 bytes of ".VEH" make 32, one more than a filename may have.
             car["apiId"] = std::string(28, 'V');
             car["filename"] = std::string(28, 'V') + ".VEH";
             recompose_car_id(car);
         },
         RegistryRefusal::CarFilename},
        {"metadata digest in upper case", [](Json& d) { d["cars"][0]["metadataDigest"] = std::string(64, 'F'); },
         RegistryRefusal::CarMetadataDigest},
        {"car listed twice", [](Json& d) { d["cars"].push_back(d["cars"][0]); }, RegistryRefusal::CarIdRepeated},
        {"filename twice",
         [](Json& d) {
             Json car = d["cars"][0];
             // The extra class gives the copy a carId of its own, while its filename stays that of
             // row 0. It is appended at the end, so it has to sort after the classes already
             // there.
             car["classes"].push_back("ZZZ");
             recompose_car_id(car);
             d["cars"].push_back(car);
         },
         RegistryRefusal::CarFilenameRepeated},
        {"car signature of no package", [](Json& d) { d["cars"][0]["componentSignature"] = std::string(64, '0'); },
         RegistryRefusal::CarComponent},
        {"car version of no package",
         [](Json& d) {
             // Name and signature still match a listed package; the version alone rules it out.
             d["cars"][0]["version"] = "9.99";
             recompose_car_id(d["cars"][0]);
         },
         RegistryRefusal::CarComponent},
        {"car pinned to a track package",
         [](Json& d) {
             auto& car = d["cars"][0];
             // Name, version and signature all agree with a listed package, so the refusal can
             // only come from that package being a track's.
             car["component"] = d["tracks"][0]["trackId"];
             car["version"] = d["tracks"][0]["version"];
             car["componentSignature"] = d["tracks"][0]["componentSignature"];
             recompose_car_id(car);
         },
         RegistryRefusal::CarComponent},
        {"layoutId with a blank", [](Json& d) { d["tracks"][0]["layoutId"] = "A B"; }, RegistryRefusal::TrackName},
        {"track apiId of 64 digits", [](Json& d) { d["tracks"][0]["apiId"] = std::string(64, 'a'); },
         RegistryRefusal::TrackApiId},
        {"track apiId in upper case", [](Json& d) { d["tracks"][0]["apiId"] = std::string(40, 'A'); },
         RegistryRefusal::TrackApiId},
        {"track key over 128 bytes",
         [](Json& d) { rename_track(d, std::string(56, 'T'), std::string(55, 'L')); },
         RegistryRefusal::TrackKeyLength},
        {"layout listed twice",
         [](Json& d) {
             Json track = d["tracks"][0];
             // Without an apiId of its own the copy would break the rule against repeated apiIds
             // as well as the one against repeated layouts.
             track["apiId"] = std::string(40, '1');
             d["tracks"].push_back(track);
         },
         RegistryRefusal::TrackLayoutRepeated},
        {"track apiId twice", [](Json& d) { d["tracks"][1]["apiId"] = d["tracks"][0]["apiId"]; },
         RegistryRefusal::TrackApiIdRepeated},
        {"no native names", [](Json& d) { d["tracks"][0]["nativeTrackNames"] = Json::array(); },
         RegistryRefusal::TrackNativeNames},
        {"empty native name", [](Json& d) { d["tracks"][0]["nativeTrackNames"].push_back(""); },
         RegistryRefusal::TrackNativeNames},
        {"native name of 65 bytes",
         [](Json& d) { d["tracks"][0]["nativeTrackNames"].push_back(std::string(65, 'n')); },
         RegistryRefusal::TrackNativeNames},
        {"native name with a tab", [](Json& d) { d["tracks"][0]["nativeTrackNames"].push_back("Ash\tgrove"); },
         RegistryRefusal::TrackNativeNames},
        {"native name with DEL", [](Json& d) { d["tracks"][0]["nativeTrackNames"].push_back("Ash\x7Fgrove"); },
         RegistryRefusal::TrackNativeNames},
        {"native name with U+0085",
         [](Json& d) { d["tracks"][0]["nativeTrackNames"].push_back("Ash\xC2\x85grove"); },
         RegistryRefusal::TrackNativeNames},
        {"track version of no package", [](Json& d) { d["tracks"][0]["version"] = "9.99"; },
         RegistryRefusal::TrackComponent},
        {"track pinned to a car package",
         [](Json& d) {
             // This needs a car package at the end of the component list. With a track package
             // there, the three values below would name a valid target.
             const Json& car_package = d["components"].back();
             auto& track = d["tracks"][0];
             track["trackId"] = car_package["component"];
             track["version"] = car_package["version"];
             track["componentSignature"] = car_package["signature"];
         },
         RegistryRefusal::TrackComponent},
    };
    const Json good = invented_registry(RegistrySize::Small);
    // If the unchanged document were refused, the refusals below would prove nothing about the
    // edits.
    ASSERT_TRUE(load_json(good).has_value());
    for (const auto& c : cases) {
        // Each case edits its own copy, so no change carries over into the next one.
        Json document = good;
        c.breaks(document);
        auto loaded = load_json(document);
        // Stops here when a broken document was accepted, because error() may only be read when
        // there is no value.
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error(), c.refusal)
            << c.name << ": refused for " << registry_refusal_text(loaded.error()) << " instead of "
            << registry_refusal_text(c.refusal);
    }
}

TEST(ContentRegistryChecks, TextThatIsNoDocumentIsRefused) {
    const std::string text = registry_text(invented_registry(RegistrySize::Small));
    // Json objects hold each key once, so doubled keys have to be written into the text. Dropping
    // the opening brace and putting a new start in front leaves version in the top object twice.
    const std::string duplicate_top = "{\"version\": 1," + text.substr(1);
    std::string duplicate_in_car = text;
    // Puts a second apiId right before the first one in the text, which places both in the same
    // object.
    duplicate_in_car.insert(duplicate_in_car.find("\"apiId\""), "\"apiId\": \"x\", ");
    for (const std::string& bad : {duplicate_top, duplicate_in_car, text.substr(0, text.size() / 2),
                                   std::string("[]"), std::string("\xEF\xBB\xBF") + text}) {
        EXPECT_EQ(load_text(bad).error(), RegistryRefusal::Shape) << bad.substr(0, 40);
    }
}

TEST(ContentRegistryChecks, LimitsAreInclusive) {
    const std::vector<std::function<void(Json&)>> at_limits = {
        // carId of exactly 120 bytes.
        [](Json& d) {
            auto& car = d["cars"][0];
            car["classes"] = {"A", "B"};
            recompose_car_id(car);
            // The id was composed with two one-letter classes, so its size less 2 is the fixed
            // part. If it had 30 bytes, 120 - 28 = 92 would remain for the classes, giving 46 of
            // each letter; an odd remainder gives the extra byte to the second class.
            const std::size_t classes = 120 - (car["carId"].get<std::string>().size() - 2);
            car["classes"] = {std::string(classes / 2, 'A'), std::string(classes - classes / 2, 'B')};
            recompose_car_id(car);
        },
        // filename of exactly 31 bytes; eight classes.
        [](Json& d) {
            auto& car = d["cars"][0];
            // 27 letters and the 4 bytes of ".VEH" make exactly 31.
            car["apiId"] = std::string(27, 'V');
            car["filename"] = std::string(27, 'V') + ".VEH";
            car["classes"] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8"};
            recompose_car_id(car);
        },
        // "lmu:track:" + trackId + "#layout=" + layoutId of exactly 128 bytes.
        [](Json& d) { rename_track(d, std::string(55, 'T'), std::string(55, 'L')); },
        // Native names of 64 bytes, and text beyond ASCII that is no control character.
        [](Json& d) {
            d["tracks"][0]["nativeTrackNames"].push_back(std::string(64, 'n'));
            // The literal is split after \xB3 because a hex escape takes in all hex digits that
            // follow, and the d of "dromo" is one. C2 A0 is U+00A0, the first code point after the
            // control range that U+0085 belongs to.
            d["tracks"][0]["nativeTrackNames"].push_back("Aut\xC3\xB3" "dromo \xC2\xA0" "Graciosa");
        },
        // Keys in another order than the document's.
        [](Json& d) {
            Json reordered = Json::object();
            for (auto it = d["cars"][0].rbegin(); it != d["cars"][0].rend(); ++it) reordered[it.key()] = it.value();
            d["cars"][0] = reordered;
        },
    };
    for (std::size_t i = 0; i < at_limits.size(); ++i) {
        Json document = invented_registry(RegistrySize::Small);
        at_limits[i](document);
        auto loaded = load_json(document);
        // Goes on after a failure so that each limit gets reported. The reason is read only when
        // there is no value.
        EXPECT_TRUE(loaded.has_value()) << "case " << i << ": "
                                        << (loaded ? "" : registry_refusal_text(loaded.error()));
    }
}

}  // namespace
}  // namespace zv::live::lmu
