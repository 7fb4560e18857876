/*
 * Strips credentials and personal data from free text and JSON, and shortens text without
 * splitting a UTF-8 character. Text runs through a fixed list of RE2 patterns; the last one, for
 * UUIDs, is handled apart because its replacement is a salted hash computed for each match. The
 * JSON walk sends strings and member names through the same text path, and drops the whole value
 * of a member whose name is sensitive.
 */
#include "core/redact.hpp"

#include "core/hash.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace zv::core {

namespace {

struct Pattern {
    std::unique_ptr<RE2> re;
    std::string rewrite;  // RE2 rewrite string; empty for the pseudonym pattern
};

std::unique_ptr<RE2> compile(std::string_view source) {
    RE2::Options options;
    // RE2's own error logging is off because a bad pattern is reported and ends the process below.
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(source.data(), source.size()), options);
    if (!re->ok()) {
        // The patterns are fixed; a failure here is a broken build.
        std::fputs("a fixed redaction pattern\n", stderr);
        std::abort();
    }
    return re;
}

// Applied in this order, each to the output of the one before.
const std::array<Pattern, 8>& patterns() {
    // Compiled once, on the first call, and only read afterwards. The UUID pattern must stay last:
    // redact_text picks it by position and never uses its empty rewrite.
    static const std::array<Pattern, 8> kPatterns = [] {
        return std::array<Pattern, 8>{
            Pattern{compile(R"((?i)(?:sk-[A-Za-z0-9_-]{8,}|AIza[A-Za-z0-9_-]{20,}|api[_-]?key\s*[=:]\s*[^\s'"]+|Bearer\s+[A-Za-z0-9._~+/=-]+|[?&]key=[^&\s]+))"),
                    "[Filtered]"},
            Pattern{compile(R"(eyJ[A-Za-z0-9_-]{6,}\.eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]*)"), "[Filtered]"},
            Pattern{compile(R"(\bzn[a-z]_[A-Za-z0-9_-]{16,})"), "[Filtered]"},
            Pattern{compile(R"((?i)((?:access|refresh|id)[_-]?token|client[_-]?secret|code[_-]?verifier|secret|passw(?:or)?d|authorization)(["']?\s*[=:]\s*["']?)[^\s'",}&]+)"),
                    R"(\1\2[Filtered])"},
            Pattern{compile(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})"), "<email>"},
            Pattern{compile(R"((?i)([a-z]:[\\/]+users[\\/]+)[^\\/"'\r\n]+)"), R"(\1<user>)"},
            Pattern{compile(R"((/(?:Users|home)/)[^/"'\r\n]+)"), R"(\1<user>)"},
            Pattern{compile(R"((?i)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"), ""},
        };
    }();
    return kPatterns;
}

// Lower-casing first gives one id the same pseudonym in either letter case, as long as the salt is
// the same. The zero byte marks where the salt ends and the id begins. Four digest bytes are kept,
// so the result holds eight hex digits and two ids can, rarely, share one.
std::string pseudonym(std::string_view salt, std::string_view uuid) {
    std::string lowered(uuid);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    Sha256 h;
    h.update(salt);
    const std::uint8_t zero = 0;
    h.update(std::span<const std::uint8_t>(&zero, 1));
    h.update(lowered);
    const auto digest = h.finish();
    return "<id:" + to_hex(std::span<const std::uint8_t>(digest.data(), 4)) + ">";
}

std::string replace_uuids(const RE2& re, std::string_view salt, const std::string& text) {
    std::string out;
    out.reserve(text.size());
    re2::StringPiece input(text);
    std::size_t pos = 0;
    re2::StringPiece match;
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
        // The match points into `text` itself, so the pointer difference is its offset.
        const auto start = static_cast<std::size_t>(match.data() - text.data());
        out.append(text, pos, start - pos);
        out += pseudonym(salt, std::string_view(match.data(), match.size()));
        pos = start + match.size();
        // The pattern never matches empty text, so pos always advances.
    }
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}

// Compares the whole name after ASCII lower-casing and turning '-' into '_', so "Set-Cookie"
// matches "set_cookie".
bool is_sensitive_member(std::string_view name) {
    static constexpr std::array<std::string_view, 16> kNames = {
        "apikey", "api_key", "access_token", "refresh_token", "id_token", "client_secret",
        "private_key", "secret", "password", "authorization", "proxy_authorization", "cookie",
        "set_cookie", "token", "bearer", "code_verifier"};
    std::string normal(name);
    for (char& c : normal) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '-') c = '_';
    }
    for (auto n : kNames) {
        if (normal == n) return true;
    }
    return false;
}

}  // namespace

std::string redact_text(std::string_view salt, std::string_view text) {
    std::string out(text);
    const auto& ps = patterns();
    // Stops one short of the end: with eight patterns, 0 to 6 run here and 7 goes to
    // replace_uuids.
    for (std::size_t i = 0; i + 1 < ps.size(); ++i) {
        RE2::GlobalReplace(&out, *ps[i].re, ps[i].rewrite);
    }
    return replace_uuids(*ps.back().re, salt, out);
}

nlohmann::ordered_json redact_json_value(const nlohmann::ordered_json& value, std::string_view salt,
                                         int depth) {
    using Json = nlohmann::ordered_json;
    // Bounds the recursion: counting the top value as depth 0, anything at depth 13 is replaced
    // whole, whatever its type.
    if (depth > 12) return Json("[Filtered]");
    if (value.is_string()) return Json(redact_text(salt, value.get_ref<const std::string&>()));
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(redact_json_value(element, salt, depth + 1));
        return out;
    }
    if (value.is_object()) {
        // std::map orders by byte; a later member with an equal new name replaces an earlier one.
        std::map<std::string, Json> members;
        for (const auto& [name, member] : value.items()) {
            // The name is tested as it came in, before its own redaction, and a sensitive member's
            // value is not descended into, even if it is an object.
            Json redacted = is_sensitive_member(name) ? Json("[Filtered]")
                                                      : redact_json_value(member, salt, depth + 1);
            members.insert_or_assign(redact_text(salt, name), std::move(redacted));
        }
        Json out = Json::object();
        // ordered_json keeps insertion order, so filling it from the sorted map fixes the order of
        // the names.
        for (auto& [name, member] : members) out[name] = std::move(member);
        return out;
    }
    // Numbers, booleans and null pass through unchanged.
    return value;
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t limit) {
    // Also keeps text[cut] below within range.
    if (limit >= text.size()) return text.size();
    // text[cut] is the first byte left out. For "aé" (3 bytes) and limit 2 it is the second byte
    // of "é", so cut drops to 1 and "a" remains.
    std::size_t cut = limit;
    // Step back over continuation bytes (10xxxxxx) so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string truncate_with_marker(std::string_view text, std::size_t limit_bytes) {
    if (text.size() <= limit_bytes) return std::string(text);
    std::string out(text.substr(0, utf8_floor_boundary(text, limit_bytes)));
    // The marker comes on top of the limit, so a cut text can reach limit_bytes plus the marker's
    // 14 bytes.
    out += kTruncatedMarker;
    return out;
}

}  // namespace zv::core
