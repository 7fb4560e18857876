/*
 * Builds an invented content registry as JSON: cars, track layouts and the components they belong
 * to, under a version and a policy name. invented_registry turns two fixed tables into rows, whole
 * for the shipped size and cut to a few entries otherwise. Nothing is random: names, numbers and
 * digests follow from the table entries and a running car index, so the same size gives the same
 * document each time. Car and track rows refer to their component by a signature that is computed
 * from the same label on both sides.
 */
#include "support/content_registry_writer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/hash.hpp"

namespace zv::test {

using core::Json;

namespace {

// A stable stand-in for a digest the game would supply: the SHA-256 of a label.
std::string made_digest(std::string_view label) { return core::sha256_hex(label); }

// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string upper(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

struct CarPackage {
    std::string_view component;
    std::string_view version;
    std::string_view category;  // the racing class
    std::string_view model;     // the model class
    // Rows made from this package at the shipped size; the small size makes 2 instead.
    int cars;
};

// One layout of a track. Layouts of the same track repeat its version and must stand next to each
// other in the table, because invented_registry makes one component for each run of equal track
// names.
struct TrackLayout {
    std::string_view track;
    std::string_view layout;
    std::string_view version;
    // Written out in this order. Layouts can share a name, and some have exactly the same names,
    // so a name alone does not identify a layout.
    std::vector<std::string_view> names;
};

// Invented packages with the shipped document's car counts (584 in all).
constexpr std::array<CarPackage, 35> kCarPackages{{
    {"Arvella_GT4R_2024", "1.21", "GTX", "Arvella_GT4R_GTX", 20},
    {"Brenmoor_B25_2026", "1.03", "PRO3", "Brenmoor_B25", 6},
    {"Calder_K424_2024", "1.17", "HYX", "Calder_K424", 13},
    {"Dunmere_Vortex_2025", "1.09", "HYX", "Dunmere_Vortex", 10},
    {"Dunmere_Ridge_GTE_2023", "1.33", "GTE", "Dunmere_Ridge", 11},
    {"Eskar_M6_GTX_2023", "1.41", "GTX", "Eskar_M6_GTX", 17},
    {"Eskar_V9_Hybrid_2023", "1.45", "HYX", "Eskar_V9", 16},
    {"Farrow_Vx-hd_2023", "1.39", "HYX", "Farrow_Vx", 20},
    {"Galen_C9R_2023", "1.12", "GTE", "Galen_C9R", 2},
    {"Galen_Z7GTX_2023", "1.27", "GTX", "Galen_Z7", 18},
    {"Harrow_H09P3_2026", "1.02", "PRO3", "Harrow_H09", 2},
    {"Ilvane_310GTX_2023", "1.52", "GTX", "Ilvane_310", 34},
    {"Ilvane_588GTE_2023", "1.31", "GTE", "Ilvane_588", 18},
    {"Ilvane_599H_2023", "1.61", "HYX", "Ilvane_599H", 25},
    {"Jorvik_Stallion_GTX_2024", "1.19", "GTX", "Jorvik_Stallion", 16},
    {"Kestrel_KR01_2026", "1.04", "HYX", "Kestrel_KR01", 4},
    {"Larch_L71Evo_2025", "1.06", "PRO3", "Larch_L71", 1},
    {"Morrow_Tipo9_2024", "1.11", "HYX", "Morrow_Tipo9", 3},
    {"Nerina_Tempesta_GTX_2024", "1.15", "GTX", "Nerina_Tempesta", 6},
    {"Nerina_SX70_2024", "1.13", "HYX", "Nerina_SX70", 3},
    {"Orlan_RX_GTX_2024", "1.24", "GTX", "Orlan_RX", 19},
    {"Pellis_P325_2025", "1.16", "PRO3", "Pellis_P325", 18},
    {"Quarry_820sChallenge_2026", "1.05", "CUP", "Quarry_820sC", 12},
    {"Quarry_820sGTXEvo_2023", "1.36", "GTX", "Quarry_820sGTX", 18},
    {"Rendal_GTXEvo_2025", "1.18", "GTX", "Rendal_GTXEvo", 19},
    {"Sorel_08_SRL_2023", "1.44", "PRO2", "Sorel_08", 46},
    {"Sorel_08_LD_2023", "1.61", "PRO2", "Sorel_08", 96},
    {"Tavern_8x9_2023", "1.22", "HYX", "Tavern_8x9", 8},
    {"Tavern_8x9_2024", "1.30", "HYX", "Tavern_8x9", 12},
    {"Ulric_922RS-19_2023", "1.28", "GTE", "Ulric_922RS", 17},
    {"Ulric_974_2023", "1.47", "HYX", "Ulric_974", 30},
    {"Vessel_008_2023", "1.07", "HYX", "Vessel_008", 3},
    {"Wendel_GX11_2023", "1.49", "HYX", "Wendel_GX11", 18},
    {"Yarrow_690_2023", "1.14", "HYX", "Yarrow_690", 7},
    {"Zenith_Vantor_GTXEvo_2024", "1.20", "GTX", "Zenith_Vantor", 16},
}};

// Series and teams are dealt out by car index modulo the table size: index 6 gets series 6 % 4 =
// 2, WEN2023, and team 6 % 8 = 6, GALE. Adding an entry to either table changes the IDs of many
// cars.
constexpr std::array<std::string_view, 4> kSeries{"SRL2025", "SRL2026", "WEN2023", "WEN2024"};
constexpr std::array<std::string_view, 8> kTeams{"ARC", "BLUEFIN", "CORVID", "DELTA", "EMBER", "FJORD", "GALE", "HALO"};

// Built on the first call, since the entries hold vectors and cannot form a constexpr table like
// the cars. The returned reference stays good for the rest of the run.
const std::vector<TrackLayout>& invented_layouts() {
    static const std::vector<TrackLayout> layouts{
        {"Ashgrove_2023", "ASHGROVE", "1.27", {"Ashgrove International Circuit"}},
        {"Ashgrove_2023", "ASHGROVE_ENDCE", "1.27", {"Ashgrove Endurance Circuit", "Ashgrove International Circuit"}},
        {"Ashgrove_2023", "ASHGROVE_OUTER", "1.27", {"Ashgrove International Circuit", "Ashgrove Outer Circuit"}},
        {"Ashgrove_2023", "ASHGROVE_PADDOCK", "1.27", {"Ashgrove International Circuit", "Ashgrove Paddock Circuit"}},
        {"Belmore_2025", "BELMORESRL", "1.05", {"Circuit de Belmore"}},
        {"Cresthaven_2024", "CRESTHAVEN", "1.29", {"Cresthaven Grand Circuit"}},
        {"Cresthaven_2024", "CRESTHAVEN_NATIONAL", "1.29", {"Cresthaven Grand Circuit", "Cresthaven National Circuit"}},
        {"Duneport_2026", "DUNEPORTRC", "1.09", {"Duneport Speedway", "Duneport Speedway Road Course"}},
        {"Eastwick_2023", "EASTWICK", "1.29", {"Eastwick Speedway"}},
        {"Eastwick_2023", "EASTWICK_CL", "1.29", {"Eastwick Speedway", "Eastwick Speedway Classic"}},
        {"Fallowmere_2024", "FALLOWMERESRL", "1.31", {"Autodromo di Fallowmere"}},
        {"Fallowmere_2024", "FALLOWMEREWEN", "1.31", {"Autodromo di Fallowmere"}},
        {"Graciosa_2024", "GRACIOSAWEN", "1.31", {"Autódromo São Graciosa"}},
        {"Hollin_2026", "HOLLIN", "1.05", {"Hollin Valley Raceway"}},
        {"Ironvale_2023", "IRONVALEWEN", "1.37", {"Circuit d'Ironvale"}},
        {"Ironvale_2023", "IRONVALEWEN_STRAIGHT", "1.37", {"Circuit d'Ironvale", "Circuit d'Ironvale Long Straight"}},
        {"Showroom_2025", "LIVERYSHOWROOM", "0.15", {"Livery Showroom", "Showroom"}},
        {"Juniper_2026", "JUNIPERSTREETS", "1.03", {"Juniper Street Circuit"}},
        {"Kelsey_2023", "KELSEYWEN", "1.31", {"Autodromo di Kelsey"}},
        {"Kelsey_2023", "KELSEYWEN_GRANDE", "1.31", {"Autodromo di Kelsey", "Kelsey Grande Circuit"}},
        {"Larkfield_2025", "LARKFIELD1A", "1.11", {"Larkfield - 1A", "Larkfield Circuit"}},
        {"Larkfield_2025", "LARKFIELD1A-V2", "1.11", {"Larkfield - 1A-V2", "Larkfield Circuit"}},
        {"Larkfield_2025", "LARKFIELD1A-V2-SHORT", "1.11", {"Larkfield - 1A-V2-Short", "Larkfield Circuit"}},
        {"Larkfield_2025", "LARKFIELD3A", "1.11", {"Larkfield - 3A", "Larkfield Circuit"}},
        {"Larkfield_2025", "LARKFIELDSRL", "1.11", {"Larkfield - SRL", "Larkfield Circuit"}},
        {"Moorcliff_2023", "MOORCLIFFSRL", "1.27", {"Moorcliff International Circuit"}},
        {"Moorcliff_2023", "MOORCLIFFWEN", "1.27", {"Moorcliff International Circuit"}},
        {"Northreach_2024", "NORTHREACHWEN", "1.29", {"Northreach International Circuit"}},
        {"Northreach_2024", "NORTHREACHWEN_SHORT", "1.29", {"Northreach International Circuit", "Northreach Short Circuit"}},
        {"Oakridge_2026", "OAKRIDGE", "1.03", {"Oakridge Road Course"}},
        {"Pinecrest_2023", "PINECRESTWEN", "1.29", {"Pinecrest International Raceway"}},
        {"Pinecrest_2023", "PINECRESTWEN_SCHOOL", "1.29", {"Pinecrest International Raceway", "Pinecrest School Circuit"}},
        {"Quillon_2025", "QUILLON_INTERNATIONAL", "1.13", {"Quillon Circuit", "Quillon International Circuit"}},
        {"Quillon_2025", "QUILLON_NATIONAL", "1.13", {"Quillon Circuit", "Quillon National Circuit"}},
        {"Quillon_2025", "QUILLONSRL", "1.13", {"Quillon Circuit", "Quillon Grand Prix Circuit - SRL"}},
        {"Quillon_2025", "QUILLONWEN", "1.13", {"Quillon Circuit", "Quillon Grand Prix Circuit - WEN"}},
        {"Rosebank_2023", "ROSEBANKSRL", "1.31", {"Circuit de Rosebank"}},
        {"Rosebank_2023", "ROSEBANKWEN", "1.31", {"Circuit de Rosebank"}},
        {"Rosebank_2023", "ROSEBANKWEN_ENDCE", "1.31", {"Circuit de Rosebank", "Circuit de Rosebank Endurance"}},
    };
    return layouts;
}

// Makes the row that cars or layouts refer to; the callers pass type 1 for a track and 2 for a car
// package.
Json component_row(std::string_view name, std::string_view version, int type) {
    Json row = Json::object();
    row["component"] = name;
    row["version"] = version;
    row["type"] = type;
    // car_row and track_row build their componentSignature from this same label, name@version
    // behind "signature:". Changing it in one place alone would leave rows that match no
    // component. The package digest has its own prefix and so a different value.
    row["signature"] = made_digest("signature:" + std::string(name) + "@" + std::string(version));
    row["sha256"] = made_digest("package:" + std::string(name) + "@" + std::string(version));
    return row;
}

// `index` is the car's position in the whole document, not in its package. Number, team, series
// and hash hang on it, so inserting a package or changing a car count shifts the IDs of the cars
// after it.
Json car_row(const CarPackage& package, int index, bool fourth_class) {
    // Gives 2 to 98. As 7 and 97 share no factor, a number comes back only after 97 cars: index 0
    // gives 2, and index 14 gives 2 + 98 % 97 = 3.
    const std::string number = std::to_string(2 + (index * 7) % 97);
    const std::string_view team = kTeams[static_cast<std::size_t>(index) % kTeams.size()];
    // The first car gets 2_21_ARC followed directly by eight hash digits. Cutting two characters
    // off the version turns 1.21 into 21 and relies on a major version of one digit. The hash over
    // component and index keeps IDs apart where the other parts coincide.
    const std::string api_id = number + "_" + std::string(package.version.substr(2)) + "_" + std::string(team) +
                               upper(made_digest(std::string(package.component) + "#" + std::to_string(index)).substr(0, 8));
    std::vector<std::string> classes{std::string(package.category), std::string(package.model),
                                     std::string(kSeries[static_cast<std::size_t>(index) % kSeries.size()])};
    if (fourth_class) classes.push_back(std::string(team) + "Works");
    // Sorted before use, so that the joined classes in carId and the list in the row have the same
    // order whatever the names are.
    std::ranges::sort(classes);

    // Component, classes joined by plus signs, and API ID, parted by slashes. The first car's
    // begins Arvella_GT4R_2024/Arvella_GT4R_GTX+GTX+SRL2025/2_21_ARC.
    std::string car_id = std::string(package.component) + "/";
    for (std::size_t i = 0; i < classes.size(); ++i) car_id += (i > 0 ? "+" : "") + classes[i];
    car_id += "/" + api_id;

    Json row = Json::object();
    row["carId"] = car_id;
    row["apiId"] = api_id;
    row["filename"] = api_id + ".VEH";
    row["component"] = package.component;
    row["version"] = package.version;
    row["componentSignature"] = made_digest("signature:" + std::string(package.component) + "@" +
                                            std::string(package.version));
    row["classes"] = classes;
    // Hashes the finished carId, so a change to the classes or the index changes this digest too.
    row["metadataDigest"] = made_digest("metadata:" + car_id);
    return row;
}

Json track_row(const TrackLayout& layout) {
    Json row = Json::object();
    row["trackId"] = layout.track;
    row["layoutId"] = layout.layout;
    // The first 40 of the digest's 64 hex digits. Only the layout name goes in, so two tracks with
    // a layout of the same name would get the same ID.
    row["apiId"] = made_digest("track:" + std::string(layout.layout)).substr(0, 40);
    row["version"] = layout.version;
    row["componentSignature"] = made_digest("signature:" + std::string(layout.track) + "@" +
                                            std::string(layout.version));
    Json names = Json::array();
    for (auto name : layout.names) names.push_back(name);
    row["nativeTrackNames"] = names;
    return row;
}

}  // namespace

// The shipped size gives 584 cars, 39 layouts and 54 components (19 tracks and 35 car packages).
// The small size gives 4 cars from 2 packages, 5 layouts of 2 tracks, and 4 components.
Json invented_registry(RegistrySize size) {
    const bool shipped = size == RegistrySize::Shipped;
    Json cars = Json::array();
    Json tracks = Json::array();
    Json components = Json::array();

    const std::size_t packages = shipped ? kCarPackages.size() : 2;
    int four_class_cars = 0;
    for (std::size_t p = 0; p < packages; ++p) {
        const CarPackage& package = kCarPackages[p];
        const int count = shipped ? package.cars : 2;
        for (int i = 0; i < count; ++i) {
            // As in the shipped shape, a handful of cars carry a fourth (team) class.
            const bool fourth = shipped && package.category == "HYX" && i == 0 && four_class_cars < 4;
            // With i == 0 a package yields at most one such car, and the counter stops at four, so
            // they fall to the first four HYX packages in the table.
            if (fourth) ++four_class_cars;
            // The size is read before the row is added, so it serves as an index that runs from 0
            // across all packages.
            cars.push_back(car_row(package, static_cast<int>(cars.size()), fourth));
        }
    }

    const auto& layouts = invented_layouts();
    const std::size_t layout_count = shipped ? layouts.size() : 5;
    for (std::size_t i = 0; i < layout_count; ++i) {
        tracks.push_back(track_row(layouts[i]));
        // Only the previous entry is compared, so a track whose layouts were split up in the table
        // would get two component rows. The i == 0 test comes first and keeps the index from going
        // below zero.
        if (i == 0 || layouts[i].track != layouts[i - 1].track) {
            components.push_back(component_row(layouts[i].track, layouts[i].version, 1));
        }
    }
    // Uses the same bound as the car loop, so the small document lists no car component without
    // cars.
    for (std::size_t p = 0; p < packages; ++p) {
        components.push_back(component_row(kCarPackages[p].component, kCarPackages[p].version, 2));
    }

    Json document = Json::object();
    document["version"] = 1;
    document["policy"] = "lmu-content-exact-veh-v1";
    document["cars"] = std::move(cars);
    document["tracks"] = std::move(tracks);
    document["components"] = std::move(components);
    return document;
}

// Indents by two spaces; dump() ends without a newline, so one is added.
std::string registry_text(const Json& document) { return document.dump(2) + "\n"; }

}  // namespace zv::test
