/*
 * Holds the float text and error naming shared by the record writers and readers.
 */
#include "telemetry/json_form.hpp"

namespace zv::telemetry {

void append_f32_text(std::string& out, float v) {
    // Limits the exponent search to the new number, as earlier text in the buffer may contain an
    // "e".
    const std::size_t start = out.size();
    core::append_f32(out, v);
    // The stored forms sign every exponent: 1e+13, 1.5e-7.
    const std::size_t e = out.find('e', start);
    if (e != std::string::npos && out[e + 1] != '-') out.insert(e + 1, 1, '+');
}

core::JsonError FieldReader::named(core::JsonError error, std::string_view key) {
    std::string message = "`";
    message.append(key);
    message += "`: ";
    message += error.message;
    error.message = std::move(message);
    return error;
}

}  // namespace zv::telemetry
