/*
 * Appends one compressed lap sample to the caller's string as a JSON object without whitespace.
 * Small lambdas write a key together with its punctuation and then the value, so the text stays
 * well formed only while the first key carries the opening brace and every later one its own
 * comma.
 */
#include "telemetry/compressed_sample.hpp"

#include "telemetry/json_form.hpp"

namespace zv::telemetry {

void serialize_compressed_telemetry_sample(const CompressedTelemetrySample& c, std::string& out) {
    // The keys are short and fixed, so the object is laid down directly
    // rather than through the general record writer.
    const auto integer = [&out](std::string_view key, auto value) {
        out += key;
        TextObject::append_integer(out, value);
    };
    // An absent channel drops key, comma and value together; no null is written.
    const auto optional = [&integer](std::string_view key, const auto& value) {
        if (value) integer(key, *value);
    };
    // A present false is still written as false.
    const auto flag = [&out](std::string_view key, const std::optional<bool>& value) {
        if (value) {
            out += key;
            out += *value ? "true" : "false";
        }
    };

    // The order of these calls is the stored key order, so moving one changes the bytes that lap
    // reads compare.
    integer("{\"v\":", c.v);
    integer(",\"ts\":", c.ts);
    out += ",\"s\":";
    append_f32_text(out, c.s);
    integer(",\"d\":", c.d);
    integer(",\"b\":", c.b);
    integer(",\"th\":", c.th);
    integer(",\"r\":", c.r);
    integer(",\"g\":", c.g);
    integer(",\"st\":", c.st);
    integer(",\"la\":", c.la);
    integer(",\"lo\":", c.lo);
    optional(",\"lt\":", c.lt);
    optional(",\"ln\":", c.ln);
    optional(",\"cl\":", c.cl);
    optional(",\"yr\":", c.yr);
    optional(",\"yw\":", c.yw);
    optional(",\"vx\":", c.vx);
    optional(",\"vy\":", c.vy);
    optional(",\"vz\":", c.vz);
    optional(",\"x\":", c.x);
    optional(",\"y\":", c.y);
    optional(",\"sx\":", c.sx);
    optional(",\"sy\":", c.sy);
    optional(",\"va\":", c.va);
    optional(",\"pi\":", c.pi);
    optional(",\"ro\":", c.ro);
    optional(",\"fl\":", c.fl);
    optional(",\"fu\":", c.fu);
    flag(",\"ab\":", c.ab);
    flag(",\"tc\":", c.tc);
    out.push_back('}');
}

}  // namespace zv::telemetry
