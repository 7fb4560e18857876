/*
 * Turns a reason code into its word and sends it as the bindings-changed event.
 */
#include "programmes/bindings_notice.hpp"

#include <array>

namespace zv::programmes {

std::string_view bindings_change_word(BindingsChangeReason reason) {
    // Indexed by the code, so the words must follow the order of the enumerators: input_lost is 6
    // and gives "inputLost".
    static constexpr std::array<std::string_view, 7> kWords = {"saved",   "detecting", "detected", "rejected",
                                                               "expired", "failed",    "inputLost"};
    const auto code = static_cast<std::size_t>(reason);
    return code < kWords.size() ? kWords[code] : kWords[0];
}

void emit_bindings_changed(const ProgrammeFrontEnd& front_end, BindingsChangeReason reason) {
    if (!front_end.emit) return;
    front_end.emit(kBindingsChangedEvent, core::Json{{"reason", bindings_change_word(reason)}});
}

}  // namespace zv::programmes
