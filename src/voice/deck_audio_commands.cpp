/*
 * Checks the arguments of the deck's audio commands and then rejects the call. A row of
 * deck_audio_command_rows names a handler, in_place or as_task, made from one Check function; the
 * handler runs the check and, once it passes, answers with unavailable_rejection. The checks that
 * need the host look for it first, and those that take a record then hand it to one of the read
 * functions, which build a typed value or return the first error they meet. The built value is
 * dropped, so what counts here is which errors the readers give and in what order.
 */
#include "voice/deck_audio_commands.hpp"

#include "core/async.hpp"
#include "core/try.hpp"
#include "ipc/command.hpp"
#include "voice/driver_address.hpp"
#include "voice/voice_records.hpp"

#include <array>
#include <variant>

namespace zv::voice {

namespace {

using core::Json;
using core::JsonError;
using core::Record;
using core::RecordShape;
using ipc::ExecutionClass;
using ipc::Invocation;
using ipc::Reply;

// Revisions stay below 2^53 so that every JSON reader holds them exactly.
constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 53) - 1;
// The bound is inclusive: 100 is accepted and 101 refused.
constexpr std::uint8_t kMaxBackgroundVolume = 100;

// The error for a value of the right type that breaks a bound. The offset is 0 because these
// checks see decoded members, which no longer carry a place in the text.
JsonError check_failed(std::string_view message) {
    return JsonError{.kind = core::JsonErrorKind::InvalidValue, .message = std::string(message), .offset = 0};
}

// A request record: a JSON object with exactly `fields`; anything else is
// told as `description`.
std::expected<Record, JsonError> request_record(const Json& value, const RecordShape& shape,
                                                std::string_view description) {
    // The test for an object comes before the fields are looked at, so an array, a number or null
    // is told by `description`, such as "a press sounds object", and not by its fields.
    if (!value.is_object()) return std::unexpected(core::invalid_type(value, description));
    return Record::read(value, shape);
}

// The index of the matching name becomes the enum value, so `names` must follow the order of the
// enumerators, and these must count up from 0 without gaps. In kPressSoundKinds "long" is at index
// 1, which the cast makes PressSoundKind::long_press. The comparison is exact: "Tap" matches
// nothing and ends as an unknown variant, told together with the names that are allowed.
template <class Enum, std::size_t N>
std::expected<Enum, JsonError> read_named(const Json& value, const std::array<std::string_view, N>& names,
                                          std::string_view expected) {
    const auto name = ZV_TRY(core::read_unit_variant(value, expected));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<Enum>(i);
    }
    return std::unexpected(core::unknown_variant(name, names));
}

// The order must be that of PressSoundMode, because read_named turns the position into the value.
// A name inserted in the middle would shift the meaning of those after it.
constexpr std::array<std::string_view, 4> kPressSoundModes{"none", "tap", "long", "both"};
constexpr std::array<std::string_view, 2> kPressSoundKinds{"tap", "long"};

// The order matters as well as the names: when the configuration comes as an array, the position
// picks the field, so the second value is the rate and the fifth is autoRead. The names must stay
// equal to the strings the reader asks for.
constexpr std::array<std::string_view, 6> kDeckAudioFields{"voiceId",  "rate",     "volume",
                                                           "language", "autoRead", "silenceOnBraking"};
constexpr std::array<std::string_view, 3> kDeckRadarFields{"enabled", "volume", "deviceId"};
constexpr std::array<std::string_view, 2> kConfigureRadarFields{"revision", "configuration"};
// From here on the lists belong to requests taken as objects only, so their order does not change
// what a call means.
constexpr std::array<std::string_view, 2> kDriverAddressRequestFields{"revision", "addressName"};
constexpr std::array<std::string_view, 2> kPressSoundsFields{"revision", "mode"};
constexpr std::array<std::string_view, 4> kPressTestFields{"preferenceRevision", "outputRevision", "radarRevision",
                                                           "kind"};
constexpr std::array<std::string_view, 4> kRadioFields{"revision", "radioCues", "radioNoise", "backgroundVolume"};
constexpr std::array<std::string_view, 3> kRadioTestFields{"revision", "outputRevision", "radarRevision"};
constexpr std::array<std::string_view, 2> kTelemetryNoticeFields{"revision", "enabled"};
constexpr std::array<std::string_view, 2> kAudioNoticeFields{"revision", "toggleAcknowledgment"};

// The shape of an object-only request. request_record already turns an array away before it uses
// the shape, and allow_array states the same rule for Record::read. `fields` is a view, so it must
// refer to an array with static storage, as the lists above do; otherwise the readers could not
// keep the shape in a static constexpr.
constexpr RecordShape request_shape(std::string_view name, std::span<const std::string_view> fields) {
    return RecordShape{.name = name, .fields = fields, .allow_array = false};
}

}  // namespace

// Takes the fields one after the other and stops at the first that fails, so with both a bad rate
// and a bad volume the rate is told. Only types are checked here: rate and volume get no bound
// beyond that of std::int32_t.
std::expected<DeckAudioConfiguration, JsonError> read_deck_audio_configuration(const Json& value) {
    static constexpr RecordShape shape{.name = "DeckAudioConfiguration", .fields = kDeckAudioFields};
    const auto record = ZV_TRY(Record::read(value, shape));
    DeckAudioConfiguration out;
    // The type to read is taken from the member itself through decltype, here and in the other
    // readers. Changing a member's type in the header therefore also changes which JSON values the
    // command accepts.
    out.voice_id = ZV_TRY(record.get<decltype(out.voice_id)>("voiceId"));
    out.rate = ZV_TRY(record.get<decltype(out.rate)>("rate"));
    out.volume = ZV_TRY(record.get<decltype(out.volume)>("volume"));
    out.language = ZV_TRY(record.get<decltype(out.language)>("language"));
    out.auto_read = ZV_TRY(record.get<decltype(out.auto_read)>("autoRead"));
    out.silence_on_braking = ZV_TRY(record.get<decltype(out.silence_on_braking)>("silenceOnBraking"));
    return out;
}

// Serves as the nested part of read_configure_radar, so an error in one of these three fields
// becomes the error of the whole ConfigureRadar request.
std::expected<RadarConfiguration, JsonError> read_radar_configuration(const Json& value) {
    static constexpr RecordShape shape{.name = "RadarConfiguration", .fields = kDeckRadarFields};
    const auto record = ZV_TRY(Record::read(value, shape));
    RadarConfiguration out;
    out.enabled = ZV_TRY(record.get<decltype(out.enabled)>("enabled"));
    out.volume = ZV_TRY(record.get<decltype(out.volume)>("volume"));
    out.device_id = ZV_TRY(record.get<decltype(out.device_id)>("deviceId"));
    return out;
}

// The revision is read before the configuration, so a wrong revision is told first. It is not
// compared with kMaxRevision, which bounds the object-only requests below.
std::expected<ConfigureRadar, JsonError> read_configure_radar(const Json& value) {
    static constexpr RecordShape shape{.name = "ConfigureRadar", .fields = kConfigureRadarFields};
    const auto record = ZV_TRY(Record::read(value, shape));
    ConfigureRadar out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    // The nested value is fetched undecoded and passed on to its own reader. The outer and the
    // inner record thus choose their form separately: an object may hold its configuration as an
    // array, and the other way round.
    const core::Json* configuration = ZV_TRY(record.require("configuration"));
    out.configuration = ZV_TRY(read_radar_configuration(*configuration));
    return out;
}

std::expected<DriverAddressRequest, JsonError> read_driver_address_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("DriverAddressRequest", kDriverAddressRequestFields);
    const auto record = ZV_TRY(request_record(value, shape, "a driver address object"));
    DriverAddressRequest out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    out.address_name = ZV_TRY(record.get<decltype(out.address_name)>("addressName"));
    // Both members have been read by now, so a wrong type in addressName is told before a revision
    // that is too large. The two conditions share one message, which does not say which of them
    // failed. A revision of 9007199254740991 passes, and 9007199254740992 is refused whatever the
    // name is.
    if (out.revision > kMaxRevision || !is_valid_driver_address_name(out.address_name)) {
        return std::unexpected(check_failed("invalid driver address"));
    }
    return out;
}

std::expected<PressSoundsRequest, JsonError> read_press_sounds_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("PressSoundsRequest", kPressSoundsFields);
    const auto record = ZV_TRY(request_record(value, shape, "a press sounds object"));
    PressSoundsRequest out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    const core::Json* mode_value = ZV_TRY(record.require("mode"));
    // The last argument is the wording for a value that is not a variant name at all; a string
    // outside the list is told with the allowed names instead.
    out.mode = ZV_TRY(read_named<PressSoundMode>(*mode_value, kPressSoundModes, "enum PressSoundMode"));
    // The bound waits until the mode is decoded. A request with revision 9007199254740992 and an
    // unknown mode is therefore rejected for its mode.
    if (out.revision > kMaxRevision) return std::unexpected(check_failed("invalid press revision"));
    return out;
}

// Carries three separate revisions, for the preference, the output and the radar. Each is read by
// its own name, and they are decoded before the kind is looked at.
std::expected<PressSoundTestRequest, JsonError> read_press_sound_test_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("PressSoundTestRequest", kPressTestFields);
    const auto record = ZV_TRY(request_record(value, shape, "a press sounds object"));
    PressSoundTestRequest out;
    out.preference_revision = ZV_TRY(record.get<decltype(out.preference_revision)>("preferenceRevision"));
    out.output_revision = ZV_TRY(record.get<decltype(out.output_revision)>("outputRevision"));
    out.radar_revision = ZV_TRY(record.get<decltype(out.radar_revision)>("radarRevision"));
    const core::Json* kind_value = ZV_TRY(record.require("kind"));
    out.kind = ZV_TRY(read_named<PressSoundKind>(*kind_value, kPressSoundKinds, "enum PressSoundKind"));
    // One revision over the limit is enough to refuse the request, and the message is the same for
    // all three, so the caller does not learn which one it was.
    if (out.preference_revision > kMaxRevision || out.output_revision > kMaxRevision ||
        out.radar_revision > kMaxRevision) {
        return std::unexpected(check_failed("invalid press revision"));
    }
    return out;
}

std::expected<RadioEffectsRequest, JsonError> read_radio_effects_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("RadioEffectsRequest", kRadioFields);
    const auto record = ZV_TRY(request_record(value, shape, "a radio effects object"));
    RadioEffectsRequest out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    out.radio_cues = ZV_TRY(record.get<decltype(out.radio_cues)>("radioCues"));
    out.radio_noise = ZV_TRY(record.get<decltype(out.radio_noise)>("radioNoise"));
    out.background_volume = ZV_TRY(record.get<decltype(out.background_volume)>("backgroundVolume"));
    // The member is a std::uint8_t, so what is left for this bound to refuse is 101 to 255. It
    // shares its message with the revision bound.
    if (out.revision > kMaxRevision || out.background_volume > kMaxBackgroundVolume) {
        return std::unexpected(check_failed("invalid radio effects request"));
    }
    return out;
}

// Shares the object description with read_radio_effects_request, so a value that is no object
// gives the same description for both commands. Its bound has a message of its own, which tells
// the two apart.
std::expected<RadioEffectsTestRequest, JsonError> read_radio_effects_test_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("RadioEffectsTestRequest", kRadioTestFields);
    const auto record = ZV_TRY(request_record(value, shape, "a radio effects object"));
    RadioEffectsTestRequest out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    out.output_revision = ZV_TRY(record.get<decltype(out.output_revision)>("outputRevision"));
    out.radar_revision = ZV_TRY(record.get<decltype(out.radar_revision)>("radarRevision"));
    if (out.revision > kMaxRevision || out.output_revision > kMaxRevision || out.radar_revision > kMaxRevision) {
        return std::unexpected(check_failed("invalid radio test revision"));
    }
    return out;
}

// `enabled` has no bound, so once both types are right the revision alone decides whether the
// request passes.
std::expected<TelemetryNoticeRequest, JsonError> read_telemetry_notice_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("TelemetryNoticeRequest", kTelemetryNoticeFields);
    const auto record = ZV_TRY(request_record(value, shape, "a telemetry notice preference object"));
    TelemetryNoticeRequest out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    out.enabled = ZV_TRY(record.get<decltype(out.enabled)>("enabled"));
    if (out.revision > kMaxRevision) return std::unexpected(check_failed("invalid telemetry notice revision"));
    return out;
}

std::expected<AudioNoticeRequest, JsonError> read_audio_notice_request(const Json& value) {
    static constexpr RecordShape shape = request_shape("AudioNoticeRequest", kAudioNoticeFields);
    const auto record = ZV_TRY(request_record(value, shape, "an audio notice preference object"));
    AudioNoticeRequest out;
    out.revision = ZV_TRY(record.get<decltype(out.revision)>("revision"));
    out.toggle_acknowledgment = ZV_TRY(record.get<decltype(out.toggle_acknowledgment)>("toggleAcknowledgment"));
    // Comes after toggleAcknowledgment has been read, so a wrong type there wins over a revision
    // that is too large.
    if (out.revision > kMaxRevision) return std::unexpected(check_failed("invalid audio notice revision"));
    return out;
}

namespace {

using Checked = std::expected<std::monostate, Json>;
using Check = Checked (*)(VoiceServices&, const Invocation&);

// The rejection is a plain JSON string holding the code's text, not an object. It is built anew
// for each call, since the reply takes it over.
Json unavailable_rejection() { return Json(std::string(text_of(NativeVoiceError::unavailable))); }

// Looks the host argument up only for its error: the value found is dropped, and std::monostate
// says that the check passed without handing anything on.
Checked needs_host(VoiceServices& services, const Invocation& inv) {
    ZV_TRY(ipc::held_arg(services.host, inv, "host"));
    return std::monostate{};
}

// For the commands that list voices and devices. They do not even look for the host, so a call
// without that argument still reaches "unavailable".
Checked needs_nothing(VoiceServices&, const Invocation&) { return std::monostate{}; }

// The reader is a template argument and not a parameter, so that each instantiation has the plain
// signature of Check and can in turn be the argument of as_task. The host is looked for first, so
// its error wins over one in the request.
template <auto Read>
Checked host_and_request(VoiceServices& services, const Invocation& inv) {
    ZV_TRY(needs_host(services, inv));
    ZV_TRY(ipc::request_arg<Read>(inv));
    return std::monostate{};
}

// Written out because this command takes two named arguments in place of a single "request". The
// order of the three steps is the order in which errors win: host, configuration,
// expectedRevision.
Checked configure_audio(VoiceServices& services, const Invocation& inv) {
    ZV_TRY(needs_host(services, inv));
    ZV_TRY(ipc::record_arg(inv, "configuration", read_deck_audio_configuration));
    // The optional type lets the caller leave the revision out; a value that is given must still
    // decode as an unsigned 64-bit number.
    ZV_TRY(ipc::json_arg<std::optional<std::uint64_t>>(inv, "expectedRevision"));
    return std::monostate{};
}

// C is fixed at compile time, so each in_place<C> is an ordinary function whose address can stand
// in a row of the table.
template <Check C>
void in_place(VoiceServices& services, Invocation&& inv) {
    // `services` is captured by reference and must outlive the check. The second function runs for
    // a call that passed, and it has no branch that succeeds.
    ipc::answer_in_place(
        std::move(inv), [&services](const Invocation& call) { return C(services, call); },
        [](std::monostate&, Invocation&) -> Reply { return std::unexpected(unavailable_rejection()); });
}

// The counterpart of in_place for rows of class task. The handler and the row's ExecutionClass are
// written separately, so a change to one needs the same change to the other.
template <Check C>
void as_task(VoiceServices& services, Invocation&& inv) {
    // The answering lambda is a coroutine and captures nothing on purpose: captures live in the
    // lambda object and not in the coroutine's frame, so they would be lost if that object went
    // before the coroutine had finished.
    ipc::spawn_command_task(
        std::move(inv), [&services](const Invocation& call) { return C(services, call); },
        [](std::monostate, Invocation&) -> core::async::Task<Reply> { co_return std::unexpected(unavailable_rejection()); });
}

constexpr auto kOwner = ipc::CommandOwner::native_deck;
// Shared by all the rows. A command that learned to succeed would need its own text, as well as a
// handler that can return a value.
constexpr std::string_view kAnswer = "never succeeds; rejects with \"unavailable\" once the arguments are valid";

}  // namespace

// The span points into a static array, which is built on the first call and then lives until the
// program ends, so callers may keep the span.
std::span<const ipc::CommandRowOf<VoiceServices>> deck_audio_command_rows() {
    using Row = ipc::CommandRowOf<VoiceServices>;
    // The size is written by hand. With one row too many the code does not compile, but a size
    // larger than the number of rows would leave value-initialised rows at the end, so both must
    // change together. The `args` texts are likewise kept by hand and must follow what the row's
    // check reads.
    static const std::array<Row, 19> rows = {{
        {"get_native_deck_audio_state", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The deck's spoken-voice state; the deck's audio does not run here.", .answer = kAnswer}},
        {"configure_native_deck_audio", kOwner, ExecutionClass::task, as_task<configure_audio>,
         {.summary = "Configures the deck's spoken voice; the deck's audio does not run here.",
          .args = "configuration: DeckAudioConfiguration, expectedRevision?: u64",
          .answer = kAnswer}},
        {"disable_native_deck_audio", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "Switches the deck's spoken voice off; the deck's audio does not run here.", .answer = kAnswer}},
        {"get_native_deck_audio_voices", kOwner, ExecutionClass::task, as_task<needs_nothing>,
         {.summary = "The deck's voices; the deck's audio does not run here.", .answer = kAnswer}},
        {"get_native_deck_radar_state", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The radar audio output's state; the deck's audio does not run here.", .answer = kAnswer}},
        {"get_native_deck_radar_devices", kOwner, ExecutionClass::task, as_task<needs_nothing>,
         {.summary = "The radar audio output's devices; the deck's audio does not run here.", .answer = kAnswer}},
        {"configure_native_deck_radar", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_configure_radar>>,
         {.summary = "Configures the radar audio output; the deck's audio does not run here.",
          .args = "request: ConfigureRadar",
          .answer = kAnswer}},
        {"get_native_deck_press_sounds", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The press sounds preference; the deck's audio does not run here.", .answer = kAnswer}},
        {"set_native_deck_press_sounds", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_press_sounds_request>>,
         {.summary = "Sets the press sounds preference; the deck's audio does not run here.",
          .args = "request: PressSoundsRequest",
          .answer = kAnswer}},
        {"test_native_deck_press_sound", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_press_sound_test_request>>,
         {.summary = "Plays a press sound; the deck's audio does not run here.",
          .args = "request: PressSoundTestRequest",
          .answer = kAnswer}},
        {"get_native_deck_radio_effects", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The radio effects preference; the deck's audio does not run here.", .answer = kAnswer}},
        {"set_native_deck_radio_effects", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_radio_effects_request>>,
         {.summary = "Sets the radio effects preference; the deck's audio does not run here.",
          .args = "request: RadioEffectsRequest",
          .answer = kAnswer}},
        {"test_native_deck_radio_effects", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_radio_effects_test_request>>,
         {.summary = "Plays the radio effects; the deck's audio does not run here.",
          .args = "request: RadioEffectsTestRequest",
          .answer = kAnswer}},
        {"get_native_deck_telemetry_notice_preference", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The telemetry notice preference as the deck keeps it; the deck's audio does not run here.",
          .answer = kAnswer}},
        {"set_native_deck_telemetry_notice_preference", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_telemetry_notice_request>>,
         {.summary = "Sets the deck's telemetry notice preference; the deck's audio does not run here.",
          .args = "request: TelemetryNoticeRequest",
          .answer = kAnswer}},
        {"get_native_deck_audio_notice_preference", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The audio notice preference as the deck keeps it; the deck's audio does not run here.",
          .answer = kAnswer}},
        {"set_native_deck_audio_notice_preference", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_audio_notice_request>>,
         {.summary = "Sets the deck's audio notice preference; the deck's audio does not run here.",
          .args = "request: AudioNoticeRequest",
          .answer = kAnswer}},
        {"get_native_deck_driver_address", kOwner, ExecutionClass::in_place, in_place<needs_host>,
         {.summary = "The name by which the deck's voice addresses the driver; the deck's audio does not run here.",
          .answer = kAnswer}},
        {"set_native_deck_driver_address", kOwner, ExecutionClass::task,
         as_task<host_and_request<read_driver_address_request>>,
         {.summary = "Sets the name by which the deck's voice addresses the driver; the deck's audio does not run "
                     "here.",
          .args = "request: DriverAddressRequest",
          .answer = kAnswer}},
    }};
    return rows;
}

}  // namespace zv::voice
