/*
 * Decodes the driver address record, checks the name in it, and keeps the result in a store that
 * several threads can read. Loading runs from file to decoder to constructor and yields a store in
 * every case, with defaults standing in for a record that could not be used. The mutex guards what
 * readers copy out. The address text is allocated once in the constructor, and each snapshot
 * shares that string rather than copying it.
 */
#include "voice/driver_address.hpp"

#include "core/try.hpp"
#include "core/utf8.hpp"
#include "observation/notice_preference.hpp"
#include "voice/preference_files.hpp"

#include <array>
#include <utility>

namespace zv::voice {

namespace {

constexpr std::size_t kMostCharacters = 32;
constexpr std::size_t kMostJsonBytes = 96;
constexpr std::size_t kMostWords = 3;
// The limit is exclusive: 2^53 - 1 is the largest revision accepted, so each one also fits a
// double exactly.
constexpr std::uint64_t kDriverAddressRevisionLimit = std::uint64_t{1} << 53;

// The decoder picks these by index, so their order must match the reads there.
constexpr std::array<std::string_view, 3> kDriverAddressFields{"schemaVersion", "revision", "addressName"};
constexpr core::RecordShape kDriverAddressShape{.name = "DriverAddressPreference", .fields = kDriverAddressFields, .allow_array = false};

// The code point of the well-formed sequence of `length` bytes at the start of `s`.
char32_t code_point_of(std::string_view s, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    if (length == 1) return byte(0);
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    char32_t cp = byte(0) & (0xFFu >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3Fu);
    return cp;
}

// Characters a name may not hold, beside white space other than the space.
bool is_refused_character(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '&' || cp == '<' || cp == '>' || cp == 0x061C ||
           (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) ||
           cp == 0xFEFF;
}

core::JsonError invalid_address() {
    return core::JsonError{core::JsonErrorKind::InvalidValue, std::string(kInvalidDriverAddress)};
}

}  // namespace

bool is_valid_driver_address_name(std::string_view name) {
    std::size_t characters = 0;
    std::size_t json_bytes = 2;  // the quotes
    std::size_t white_spaces = 0;
    bool after_space = false;
    for (std::size_t i = 0; i < name.size();) {
        const std::ptrdiff_t length = core::utf8_sequence_at(name, i);
        // A negative length marks an ill-formed sequence, so it must be refused before the
        // conversion to an unsigned size.
        if (length < 0) return false;
        const auto size = static_cast<std::size_t>(length);
        const std::string_view character = name.substr(i, size);
        const char32_t cp = code_point_of(character, size);
        const bool white = core::white_space_at_start(character) == size;
        if (is_refused_character(cp) || (white && cp != ' ')) return false;
        if (white) {
            // Refusing a space at either end or after another one is what makes the number of
            // spaces plus one equal the number of words.
            if (i == 0 || i + size == name.size() || after_space) return false;
            ++white_spaces;
        }
        after_space = white;
        ++characters;
        // A quote or backslash costs one more byte for its escape. With the quotes, 31 three-byte
        // characters make 95 bytes and pass, while 32 make 98 and fail although the character
        // limit allows them.
        json_bytes += size + (cp == '"' || cp == '\\' ? 1 : 0);
        i += size;
    }
    // Every white space parts one more word off, so three words allow two.
    return characters <= kMostCharacters && json_bytes <= kMostJsonBytes && white_spaces + 1 <= kMostWords;
}

std::expected<DriverAddressPreference, core::JsonError> decode_driver_address_preference(std::string_view text) {
    return decode_preference_record(
        text, kDriverAddressShape, "a driver address object",
        [](const core::Record& record) -> std::expected<DriverAddressPreference, core::JsonError> {
            DriverAddressPreference preference;
            preference.schema_version = ZV_TRY(record.get<std::uint8_t>(kDriverAddressFields[0]));
            preference.revision = ZV_TRY(record.get<std::uint64_t>(kDriverAddressFields[1]));
            preference.address_name = ZV_TRY(record.get<std::string>(kDriverAddressFields[2]));
            if (preference.schema_version != 1 || preference.revision >= kDriverAddressRevisionLimit ||
                !is_valid_driver_address_name(preference.address_name)) {
                return std::unexpected(invalid_address());
            }
            return preference;
        });
}

std::shared_ptr<DriverAddressStore> DriverAddressStore::load(std::filesystem::path path) {
    const auto file = observation::read_small_settings_file(path);
    using Status = observation::SmallSettingsFile::Status;
    if (file.status == Status::absent) return std::make_shared<DriverAddressStore>(std::move(path), DriverAddressPreference{}, true);
    if (file.status == Status::read) {
        if (auto preference = decode_driver_address_preference(file.bytes)) {
            return std::make_shared<DriverAddressStore>(std::move(path), std::move(*preference), true);
        }
    }
    // Reached both when the file could not be read as settings and when its record was refused;
    // only the flag tells this store from one without a file.
    return std::make_shared<DriverAddressStore>(std::move(path), DriverAddressPreference{}, false);
}

// The address is built from the member, not the parameter, which has been moved from by then. This
// relies on preference_ being declared before address_.
DriverAddressStore::DriverAddressStore(std::filesystem::path path, DriverAddressPreference preference, bool healthy)
    : path_(std::move(path)),
      preference_(std::move(preference)),
      address_(std::make_shared<const std::string>(preference_.address_name)),
      healthy_(healthy) {}

DriverAddressPreference DriverAddressStore::preference() const {
    const std::lock_guard lock(mutex_);
    return preference_;
}

// The caller must hold mutex_; it is not recursive, so locking again here would be an error.
DriverAddressSnapshot DriverAddressStore::snapshot_locked() const { return {address_, changes_, healthy_}; }

DriverAddressSnapshot DriverAddressStore::snapshot() const {
    const std::lock_guard lock(mutex_);
    return snapshot_locked();
}

std::optional<DriverAddressSnapshot> DriverAddressStore::try_snapshot() const {
    // An empty result means only that the lock was not obtained now, not that the driver has no
    // name.
    const std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return snapshot_locked();
}

}  // namespace zv::voice
