#pragma once

// The built-in registry of reviewed Le Mans Ultimate content: the cars and track
// layouts whose identities may be published, each pinned to one exact version of
// the game's content package. Loaded once per process from the document built
// into the program; every lookup fails closed when it did not load.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace zv::live::lmu {

inline constexpr std::string_view kContentRegistryPolicy = "lmu-content-exact-veh-v1";

struct RegistryComponent {
    std::string component;
    std::string version;
    std::uint8_t type = 0;  // 1 track package, 2 car package
    std::string signature;
    std::string sha256;
};

struct RegistryCar {
    std::string car_id;
    std::string api_id;
    std::string filename;
    std::string component;
    std::string version;
    std::string component_signature;
    std::vector<std::string> classes;
    std::string metadata_digest;
};

struct RegistryTrack {
    std::string track_id;
    std::string layout_id;
    std::string api_id;
    std::string version;
    std::string component_signature;
    std::vector<std::string> native_track_names;
};

// The first check a document failed. Nothing logs it (the registry is silently
// unavailable); it tells tests and diagnostics which rule refused the document.
enum class RegistryRefusal : std::uint8_t {
    Digest,              // text differs from the build's expected digest
    Shape,               // not JSON, or keys missing, repeated, unknown or of the wrong type
    Version,             // "version" is not 1
    Policy,              // "policy" is not the expected policy
    NoCars,
    NoTracks,
    ComponentName,       // component or version not a safe token
    ComponentType,       // "type" neither 1 nor 2
    ComponentDigest,     // "signature" or "sha256" not 64 lower-case hex digits
    CarName,             // component, version or apiId not a safe token
    CarClasses,          // not 1 to 8 safe tokens
    CarClassOrder,       // classes not strictly ascending
    CarId,               // carId not the composed text, or longer than 120 bytes
    CarFilename,         // filename not apiId + ".VEH", or longer than 31 bytes
    CarMetadataDigest,
    CarIdRepeated,
    CarFilenameRepeated,
    CarComponent,        // no car package row with the same component, version and signature
    TrackName,           // trackId, layoutId or version not a safe token
    TrackApiId,          // not 40 lower-case hex digits
    TrackKeyLength,      // "lmu:track:<trackId>#layout=<layoutId>" longer than 128 bytes
    TrackLayoutRepeated,
    TrackApiIdRepeated,
    TrackNativeNames,    // none, or a name empty, too long or with a control character
    TrackComponent,      // no track package row named trackId with the same version and signature
};

std::string_view registry_refusal_text(RegistryRefusal refusal);

// What the game's local web service says is selected and loaded.
struct SelectionMatch {
    std::size_t car = 0;    // index into cars()
    std::size_t track = 0;  // index into tracks()
};

enum class SelectionRefusalKind : std::uint8_t {
    ServiceAnswerUnusable,
    SelectionNotLoaded,
    SelectionNotInRegistry,
};

std::string_view selection_refusal_text(SelectionRefusalKind kind);

struct SelectionRefusal {
    SelectionRefusalKind kind = SelectionRefusalKind::ServiceAnswerUnusable;
    // Only for SelectionNotInRegistry: "car" or "track", and the log-safe forms
    // of the game's car id, track component and layout.
    std::string_view which;
    std::string car;
    std::string track;
    std::string layout;
};

using SelectionOutcome = std::variant<SelectionMatch, SelectionRefusal>;

// Whether the shared memory shows the selected vehicle file and track.
enum class MemoryAgreement : std::uint8_t {
    Agrees,
    VehicleFile,
    TrackName,
    VehicleFileAndTrackName,
};

// "vehicle_file", "track_name", "vehicle_file_and_track_name"; "" for Agrees.
std::string_view memory_agreement_text(MemoryAgreement agreement);

class LmuContentRegistry {
public:
    // Checks and reads a registry document against the digest the build expects.
    static std::expected<LmuContentRegistry, RegistryRefusal> load(std::string_view document,
                                                                  std::string_view expected_digest);

    const std::vector<RegistryCar>& cars() const { return cars_; }
    const std::vector<RegistryTrack>& tracks() const { return tracks_; }
    const std::vector<RegistryComponent>& components() const { return components_; }
    // Lower-case hex SHA-256 of the document with CR LF turned into LF.
    const std::string& digest() const { return digest_; }

    bool contains(std::string_view car_id, std::string_view track_id, std::string_view layout_id) const;
    // `loading_screen` is the answer of "/navigation/GetLoadingScreen",
    // `navigation_state` that of "/navigation/state".
    SelectionOutcome match_selection(const core::Json& loading_screen, const core::Json& navigation_state) const;
    MemoryAgreement shared_memory_agreement(std::size_t car, std::size_t track,
                                            std::optional<std::string_view> vehicle_file,
                                            std::optional<std::string_view> track_name) const;

private:
    std::vector<RegistryCar> cars_;
    std::vector<RegistryTrack> tracks_;
    std::vector<RegistryComponent> components_;
    std::string digest_;
};

// The document built into the program and the digest the build expects of it.
std::string_view builtin_registry_document();
std::string_view builtin_registry_digest();

// The process-wide registry, loaded from the built-in document on first use;
// nullptr when it did not load (then it stays unavailable for the run).
const LmuContentRegistry* content_registry();

// The lookups on the process-wide registry; an unavailable registry gives
// false and "service_answer_unusable".
bool registry_contains(std::string_view car_id, std::string_view track_id, std::string_view layout_id);
SelectionOutcome match_selection(const core::Json& loading_screen, const core::Json& navigation_state);

// 1 to 64 bytes of ASCII letters, digits, "_", "." or "-", and not "." or "..".
bool is_safe_token(std::string_view text);
// "absent", the token itself, or "unrecognised": how a text from the game is shown in a log field.
std::string_view log_safe_token(std::optional<std::string_view> text);

// Logs selections the registry does not know, each (car, track, layout) once,
// and no more than 64 of them per set.
class MissingContentReports {
public:
    static constexpr std::size_t kLimit = 64;
    // True when this call logged the triple.
    bool report(std::string_view car, std::string_view track, std::string_view layout,
                std::string_view registry_digest);

private:
    std::mutex mutex_;
    std::set<std::tuple<std::string, std::string, std::string>> seen_;
};

// Reports to the process-wide set, with the build's expected digest.
void report_missing_content(std::string_view car, std::string_view track, std::string_view layout);

}  // namespace zv::live::lmu
