/*
 * Turns the voice records into compact JSON text, each record appended to a buffer the caller
 * owns. Byte fields are translated to texts first, and a byte without a text ends the writer
 * before it touches the buffer. After that an object writer on the stack opens the brace, keys
 * follow in source order, and the closing brace comes when the writer leaves scope, so JSON
 * nesting follows C++ scopes.
 */
#include "voice/voice_json.hpp"

#include "core/try.hpp"
#include "voice/preference_files.hpp"

#include <string_view>

namespace zv::voice {

namespace {

// Appends `{` … `}` keys one after another, commas between them.
class ObjectWriter {
public:
    // Holds the buffer by reference, so the buffer must outlive the writer.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // The brace is closed on destruction, so the text is incomplete while the writer lives; a
    // nested writer has to be destroyed before its parent.
    ~ObjectWriter() { out_ += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    // Hands back the buffer right after the key, and the caller must append exactly one value
    // there before asking for the next key; the methods below do both in one expression.
    std::string& key(std::string_view name) {
        core::append_json_key(out_, first_, name);
        return out_;
    }
    void number(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
    // An absent value still gets its key, with null, so the set of keys stays the same; a present
    // 0 is written as 0.
    void optional_number(std::string_view name, const std::optional<std::uint64_t>& value) {
        key(name) += value ? std::to_string(*value) : "null";
    }
    void flag(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
    void text(std::string_view name, std::string_view value) { core::append_json_string(key(name), value); }
    void null(std::string_view name) { key(name) += "null"; }

private:
    std::string& out_;
    // Passed to each key call of this object, so a nested object, having its own, starts its comma
    // handling afresh.
    bool first_ = true;
};

constexpr std::string_view kSchemaVersion = "schemaVersion";

// The byte is widened to an integer and printed in decimal: 19 gives "native voice error 19 has no
// text".
core::JsonError no_text(std::string_view what, std::uint8_t value) {
    return {core::JsonErrorKind::InvalidValue, std::string(what) + " " + std::to_string(value) + " has no text"};
}

// The text of a byte, none for the byte that stands for none, an error for any other.
std::expected<std::optional<std::string_view>, core::JsonError> error_text(std::uint8_t value) {
    // Tested before the conversion, because 18 is also outside the text table and would otherwise
    // be reported as an error.
    if (value == kNoVoiceError) return std::nullopt;
    const auto error = native_voice_error_from_byte(value);
    if (!error) return std::unexpected(no_text("native voice error", value));
    return text_of(*error);
}

// Same three outcomes as for errors: 11 gives "storage", 12 gives none, 13 fails.
std::expected<std::optional<std::string_view>, core::JsonError> skip_text(std::uint8_t value) {
    if (value == kNoSkipReason) return std::nullopt;
    const auto reason = voice_skip_reason_from_byte(value);
    if (!reason) return std::unexpected(no_text("voice skip reason", value));
    return text_of(*reason);
}

std::expected<std::optional<std::string_view>, core::JsonError> save_state_text(std::uint8_t value) {
    if (value == kNoSaveState) return std::nullopt;
    // No checked conversion exists for save states, so the bounds are tested here: with 3 returned
    // above and 4 upwards refused, only 0 to 2 reach the cast, which are the indexes the text
    // table has.
    if (value > kNoSaveState) return std::unexpected(no_text("voice preference save state", value));
    return text_of(static_cast<VoicePreferenceSaveState>(value));
}

// The outer failure has been dealt with by the caller; an empty value here means the byte stood
// for none and becomes null.
void optional_text(ObjectWriter& object, std::string_view name, const std::optional<std::string_view>& value) {
    if (value) {
        object.text(name, *value);
    } else {
        object.null(name);
    }
}

// `[` items `]`, each item an object that `write_item` fills.
template <class Items, class WriteItem>
void append_list(std::string& out, const Items& items, WriteItem write_item) {
    // Empty items give "[]", since the loop body never runs; two items give "[{...},{...}]".
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        // Lives for one pass of the loop, so its closing brace is written before the next comma or
        // the final bracket.
        ObjectWriter item(out);
        write_item(item, items[i]);
    }
    out += ']';
}

// Writes a bare object, so the caller puts the key down first and this becomes its value.
void append_detected_control(std::string& out, const DetectedControl& control) {
    ObjectWriter object(out);
    object.text("deviceStableId", control.device_stable_id);
    object.text("controlId", control.control_id);
}

}  // namespace

std::expected<void, core::JsonError> write_native_voice_state(const NativeVoiceState& state, std::string& out) {
    // All three translations come before the object writer: its constructor appends the opening
    // brace, and an early return after that would leave a partial object in the buffer.
    const auto error = ZV_TRY(error_text(state.error));
    const auto not_speaking = ZV_TRY(skip_text(state.not_speaking));
    const auto saved = ZV_TRY(save_state_text(state.saved_preference));

    // Its destructor runs as the function returns, so the record is complete only once the caller
    // has control again.
    ObjectWriter object(out);
    object.number(kSchemaVersion, 1);
    object.flag("enabled", state.enabled);
    object.optional_number("contextGeneration", state.context_generation);
    object.optional_number("inputGestureId", state.input_gesture_id);
    object.text("phase", text_of(state.phase));
    object.flag("preparing", state.preparing);
    object.flag("modelInstalled", state.model_installed);
    object.flag("modelVerified", state.model_verified);
    object.flag("nativeInput", state.native_input);
    object.flag("ttsAvailable", state.tts_available);
    if (state.binding) {
        // The key goes into the same buffer first, and the binding is then appended behind it as
        // the value.
        append_binding(object.key("binding"), *state.binding);
    } else {
        object.null("binding");
    }
    if (state.detected_control) {
        append_detected_control(object.key("detectedControl"), *state.detected_control);
    } else {
        object.null("detectedControl");
    }
    // Uses the text translated at the top, so nothing from here on can fail for lack of a text.
    optional_text(object, "error", error);
    object.number("completedTurns", state.completed_turns);
    object.number("cancelledGestures", state.cancelled_gestures);
    object.flag("qualificationsPending", state.qualifications_pending);
    if (state.configuration) {
        append_voice_configuration(object.key("configuration"), *state.configuration);
    } else {
        object.null("configuration");
    }
    optional_text(object, "notSpeaking", not_speaking);
    optional_text(object, "savedPreference", saved);
    return {};
}

void write_native_voice_delivery_state(const NativeVoiceDeliveryState& state, std::string& out) {
    ObjectWriter object(out);
    object.number(kSchemaVersion, 1);
    object.optional_number("contextGeneration", state.context_generation);
    object.flag("pending", state.pending);
    object.flag("speaking", state.speaking);
    object.flag("capacityReached", state.capacity_reached);
    // Opened as the value of "counts" and declared after the outer writer, so it is destroyed
    // first and the record ends with both braces in the right order. No key may be added to the
    // outer object below this line, as it would land inside the counts.
    ObjectWriter counts(object.key("counts"));
    counts.number("admitted", state.counts.admitted);
    counts.number("delivered", state.counts.delivered);
    counts.number("expired", state.counts.expired);
    counts.number("cancelled", state.counts.cancelled);
    counts.number("duplicates", state.counts.duplicates);
    counts.number("replays", state.counts.replays);
    counts.number("capacityRejections", state.counts.capacity_rejections);
}

void write_native_voice_messages(const NativeVoiceMessages& messages, std::string& out) {
    ObjectWriter object(out);
    object.number(kSchemaVersion, 1);
    object.number("contextGeneration", messages.context_generation);
    // The list is finished inside this call; the callback only fills in the keys of one item,
    // whose braces and commas come from the list code.
    append_list(object.key("messages"), messages.messages, [](ObjectWriter& item, const NativeVoiceMessage& message) {
        item.text("messageId", message.message_id);
        item.number("remainingMs", message.remaining_ms);
    });
}

std::expected<void, core::JsonError> write_native_voice_model_state(const NativeVoiceModelState& state,
                                                                    std::string& out) {
    // Translated before the opening brace, as in the voice status, so a failure appends nothing.
    const auto error = ZV_TRY(error_text(state.error));

    ObjectWriter object(out);
    object.number(kSchemaVersion, 1);
    object.text("modelId", state.model_id);
    object.number("expectedBytes", state.expected_bytes);
    object.text("sha256", state.sha256);
    // A ready-made JSON array, appended raw without escaping; it is fixed here and does not come
    // from the state.
    object.key("languages") += R"(["en","es"])";
    object.text("runtime", state.runtime);
    object.flag("installed", state.installed);
    object.flag("verified", state.verified);
    object.text("phase", text_of(state.phase));
    object.number("receivedBytes", state.received_bytes);
    optional_text(object, "error", error);
    // A constant, not read from the state; the key is singular here, while the status and device
    // records spell it "qualificationsPending".
    object.flag("qualificationPending", true);
    return {};
}

void write_native_voice_devices(const NativeVoiceDevices& devices, std::string& out) {
    ObjectWriter object(out);
    object.number(kSchemaVersion, 1);
    // Three lists one after another in the same object; a list with no entries still gets its key,
    // with an empty array.
    append_list(object.key("microphones"), devices.microphones, [](ObjectWriter& item, const NativeVoiceMicrophone& microphone) {
        item.text("id", microphone.id);
        item.text("label", microphone.label);
        item.flag("default", microphone.is_default);
    });
    append_list(object.key("voices"), devices.voices, [](ObjectWriter& item, const NativeVoiceSpeechVoice& voice) {
        item.text("id", voice.id);
        item.text("label", voice.label);
    });
    append_list(object.key("inputs"), devices.inputs, [](ObjectWriter& item, const NativeVoiceInput& input) {
        item.text("id", input.id);
        item.text("label", input.label);
        item.text("kind", text_of(input.kind));
    });
    // Both closing flags are constants, true even when the inputs list is empty.
    object.flag("nativeInputAvailable", true);
    object.flag("qualificationsPending", true);
}

core::Json voice_error_value(NativeVoiceError error) { return core::Json(std::string(text_of(error))); }

}  // namespace zv::voice
