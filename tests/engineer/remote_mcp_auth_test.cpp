/*
 * Checks how untrusted authorization input is turned into values or errors: small encoders and
 * form checks first, then the browser's callback request, then the token endpoint's reply. The two
 * large tests are tables. Callback rows become a raw request head that is judged against one fixed
 * expectation, while token rows change one member of a known good reply before it is read again.
 * The helpers that build good input are shared, so a change to one moves the baseline of several
 * tests. Cases often sit on both sides of a limit, so a shifted bound shows up as a single named
 * row.
 */
#include "engineer/remote_mcp_auth.hpp"
#include "engineer/remote_mcp_grants.hpp"
#include "remote_mcp_auth_cases.hpp"

#include "core/base64url.hpp"
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::engineer {
namespace {

// 32 bytes encode to 43 base64url characters without padding, so the result is the prefix plus 43.
// Because the fill byte is fixed, repeated calls return the same token, and tests can compare
// against a second call.
std::string valid_refresh_token(char fill = '\x07') {
    return std::string(kRefreshTokenPrefix) + core::encode_base64url(std::string(32, fill));
}

TEST(McpAuthorizationValues, ListsAreSearchedOnlyUpToSixteenEntries) {
    std::vector<std::string> list{"plain", "S256"};
    EXPECT_TRUE(contains_all_values(list, {"S256"}));
    EXPECT_FALSE(contains_all_values(std::vector<std::string>{"plain"}, {"S256"}));
    EXPECT_FALSE(contains_all_values(std::vector<std::string>{"s256"}, {"S256"}));
    // Having some of the wanted values is not enough; the missing refresh_token makes the answer
    // false.
    EXPECT_FALSE(contains_all_values(std::vector<std::string>{"authorization_code"}, {"authorization_code", "refresh_token"}));
    while (list.size() < 16) list.push_back("filler");
    EXPECT_TRUE(contains_all_values(list, {"S256", "plain"}));
    // S256 is still at index 1, well within the first sixteen entries. The false result for 17
    // entries therefore shows that a longer list is refused whole, not searched up to its
    // sixteenth entry.
    list.push_back("filler");
    EXPECT_FALSE(contains_all_values(list, {"S256"}));
}

TEST(McpAuthorizationValues, TheChallengeIsTheUnpaddedBase64urlOfTheVerifiersSha256) {
    // Worked out independently of this code.
    EXPECT_EQ(pkce_s256_challenge("Zarnel-verifier-0123456789abcdefghijklmnopq"),
              "jhSAfT-sfAseZ-lZ30-Ke3e8F46zo3-rf12yeGzH8v4");
}

TEST(McpAuthorizationValues, RandomTokensAre43CharactersOf32FreshBytes) {
    const auto a = random_url_token();
    const auto b = random_url_token();
    // A token can fail to be produced, so both results are checked before they are dereferenced
    // below.
    ASSERT_TRUE(a && b);
    // 256 bits at 6 bits per character need 43 characters, the last one only partly used.
    EXPECT_EQ(a->size(), 43u);
    const auto decoded = core::decode_base64url(*a);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 32u);
    EXPECT_NE(*a, *b);
}

TEST(McpAuthorizationValues, FormEncodingWritesSpacesAsPlusAndEscapesTheRest) {
    EXPECT_EQ(form_encode(kRemoteGrantScope), "race-engineer%3Aread+race-engineer%3Awrite");
    EXPECT_EQ(form_encode("http://127.0.0.1:80/oauth/callback"), "http%3A%2F%2F127.0.0.1%3A80%2Foauth%2Fcallback");
    // This is form encoding, not general URI escaping: the asterisk stays as it is, while the
    // tilde becomes %7E.
    EXPECT_EQ(form_encode("a~b*c&d=e"), "a%7Eb*c%26d%3De");
    EXPECT_EQ(form_encode(""), "");
}

TEST(McpAuthorizationValues, RefreshTokensHaveThePrefixAndThirtyTwoCanonicalBytes) {
    const std::string token = valid_refresh_token();
    EXPECT_TRUE(is_refresh_token_form(token));
    // The whole token is 47 characters, so this is one short and the next check is one too long.
    EXPECT_FALSE(is_refresh_token_form(token.substr(0, 46)));
    EXPECT_FALSE(is_refresh_token_form(token + "A"));
    EXPECT_FALSE(is_refresh_token_form("zvx_" + token.substr(4)));
    // The last character of 43 carries two bits past the 32 bytes; they must be zero.
    std::string trailing = token;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // A canonical last character has an index divisible by four, so adding one sets a spare bit
    // and can't run off the alphabet. With fill byte 7 the character is 'c', index 28 (011100),
    // and it becomes 'd', index 29 (011101). A lenient decoder would read the same 32 bytes from
    // both.
    trailing.back() = alphabet[alphabet.find(trailing.back()) + 1];
    EXPECT_FALSE(is_refresh_token_form(trailing));
    std::string standard_alphabet = token;
    // Index 10 lies behind the prefix and the length is unchanged, so only the character set can
    // cause the refusal.
    standard_alphabet[10] = '+';
    EXPECT_FALSE(is_refresh_token_form(standard_alphabet));
}

TEST(McpAuthorizationValues, TheUnixClockBefore1970IsUnavailable) {
    core::FakeClock clock;
    const auto now = current_unix_seconds(clock);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, 1'735'689'600);  // the fake clock's start, 2025-01-01
    // A default WallTime is the epoch, so this is second -1. It must come back as an error and not
    // as a negative number.
    clock.set_wall(core::WallTime{} - std::chrono::seconds(1));
    EXPECT_EQ(current_unix_seconds(clock), RemoteResult<std::int64_t>(std::unexpected(RemoteMcpError::unavailable)));
}

// ---- the callback request ---------------------------------------------------

enum class Verdict { code, not_callback, denied, malformed };

// Rows fill these fields by position, so reordering them or inserting one in the middle changes
// what existing rows mean. New fields belong at the end, with a default.
struct CallbackCase {
    std::string what;
    std::string target;
    Verdict verdict;
    // The port must match the one in the expectation built by the test loop. A row that passes {}
    // gets no headers at all, not this default; the "no host" row depends on that.
    std::vector<std::string> headers{"Host: 127.0.0.1:5555"};
    // The decoded code, compared only when the verdict is code.
    std::string code{};
    bool iss_required = false;
    // When not empty, this replaces the complete request line and target is ignored, which lets a
    // row vary the method, version or spacing.
    std::string request_line_override{};
};

// Lines are joined by CRLF with none after the last, so the judged head ends without the blank
// line that closes it on the wire.
std::string head_of(const CallbackCase& c) {
    std::string head = c.request_line_override.empty() ? "GET " + c.target + " HTTP/1.1" : c.request_line_override;
    for (const auto& header : c.headers) head += "\r\n" + header;
    return head;
}

TEST(OAuthCallbackRequest, OnlyAWellFormedResponseForThisAuthorizationCounts) {
    const std::string cb = "/oauth/callback?";
    const std::string state = "state=st-1";
    const std::string iss = "iss=https%3A%2F%2Fauth.test";
    std::string seventeen = cb + state;
    // Sixteen extra parameters plus the state make 17.
    for (int i = 0; i < 16; ++i) seventeen += "&p" + std::to_string(i) + "=x";
    std::vector<std::string> many_headers(63, "X-Filler: 1");
    // 63 fillers and the host make 64 header lines, the largest number accepted; the copy below
    // adds the 65th.
    many_headers.insert(many_headers.begin(), "Host: 127.0.0.1:5555");
    std::vector<std::string> too_many_headers = many_headers;
    too_many_headers.emplace_back("X-Filler: 1");
    // The split between the two refusals matters. A request with the wrong method, version, path,
    // host, headers or state, or an oversized target, is not_callback and leaves no result. Once
    // those fit and the state matches exactly once, a remaining fault is malformed and reports an
    // error. So code=abc with state st-2 yields nothing, while an empty code with st-1 yields
    // invalid_protocol. Codes are measured and checked after decoding: a%20b+c gives "a b c", but
    // %0A is refused.
    const std::vector<CallbackCase> cases{
        {"success", cb + "code=abc&" + state, Verdict::code, {"Host: 127.0.0.1:5555"}, "abc"},
        {"success with the issuer", cb + "code=abc&" + state + "&" + iss, Verdict::code, {"Host: 127.0.0.1:5555"}, "abc", true},
        {"the code decoded", cb + "code=a%20b+c&" + state, Verdict::code, {"Host: 127.0.0.1:5555"}, "a b c"},
        {"a code of 512 bytes", cb + "code=" + std::string(512, 'c') + "&" + state, Verdict::code, {"Host: 127.0.0.1:5555"},
         std::string(512, 'c')},
        {"header names in any case", cb + "code=abc&" + state, Verdict::code, {"HOST: 127.0.0.1:5555"}, "abc"},
        {"a zero content length", cb + "code=abc&" + state, Verdict::code, {"Host: 127.0.0.1:5555", "Content-Length: 0"}, "abc"},
        {"64 header lines", cb + "code=abc&" + state, Verdict::code, many_headers, "abc"},
        {"an icon request", "/favicon.ico", Verdict::not_callback},
        {"another path", "/oauth/callback/?code=abc&" + state, Verdict::not_callback},
        {"the path in capitals", "/OAUTH/callback?code=abc&" + state, Verdict::not_callback},
        {"no query", "/oauth/callback", Verdict::not_callback},
        {"another state", cb + "code=abc&state=st-2", Verdict::not_callback},
        {"no state", cb + "code=abc", Verdict::not_callback},
        {"the state twice", cb + "code=abc&" + state + "&" + state, Verdict::not_callback},
        {"host localhost", cb + "code=abc&" + state, Verdict::not_callback, {"Host: localhost:5555"}},
        {"host of another port", cb + "code=abc&" + state, Verdict::not_callback, {"Host: 127.0.0.1:5556"}},
        {"two hosts", cb + "code=abc&" + state, Verdict::not_callback, {"Host: 127.0.0.1:5555", "Host: 127.0.0.1:5555"}},
        {"no host", cb + "code=abc&" + state, Verdict::not_callback, {}},
        {"content length 00", cb + "code=abc&" + state, Verdict::not_callback, {"Host: 127.0.0.1:5555", "Content-Length: 00"}},
        {"a transfer encoding", cb + "code=abc&" + state, Verdict::not_callback,
         {"Host: 127.0.0.1:5555", "Transfer-Encoding: chunked"}},
        {"a header name with a space", cb + "code=abc&" + state, Verdict::not_callback, {"Host: 127.0.0.1:5555", "Bad Name: 1"}},
        {"a control byte in a value", cb + "code=abc&" + state, Verdict::not_callback, {"Host: 127.0.0.1:5555", "X-A: a\x01"}},
        {"a line without a colon", cb + "code=abc&" + state, Verdict::not_callback, {"Host: 127.0.0.1:5555", "junk"}},
        {"65 header lines", cb + "code=abc&" + state, Verdict::not_callback, too_many_headers},
        {"a POST", "", Verdict::not_callback, {"Host: 127.0.0.1:5555"}, "", false, "POST " + cb + "code=abc&" + state + " HTTP/1.1"},
        {"HTTP/1.0", "", Verdict::not_callback, {"Host: 127.0.0.1:5555"}, "", false, "GET " + cb + "code=abc&" + state + " HTTP/1.0"},
        {"two spaces", "", Verdict::not_callback, {"Host: 127.0.0.1:5555"}, "", false, "GET  " + cb + state + " HTTP/1.1"},
        {"a target over 4,096 bytes", cb + "code=abc&" + state + "&pad=" + std::string(4'096, 'p'), Verdict::not_callback},
        {"refused in the browser", cb + "error=access_denied&error_description=no+thanks&" + state, Verdict::denied},
        {"refused, with the required issuer", cb + "error=access_denied&" + state + "&" + iss, Verdict::denied,
         {"Host: 127.0.0.1:5555"}, "", true},
        {"the required issuer missing", cb + "error=access_denied&" + state, Verdict::malformed, {"Host: 127.0.0.1:5555"}, "",
         true},
        {"another issuer", cb + "code=abc&" + state + "&iss=https%3A%2F%2Fauth.test%2F", Verdict::malformed},
        {"a code of 513 bytes", cb + "code=" + std::string(513, 'c') + "&" + state, Verdict::malformed},
        {"an empty code", cb + "code=&" + state, Verdict::malformed},
        {"a control byte in the code", cb + "code=a%0Ab&" + state, Verdict::malformed},
        {"a byte above 0x7E in the code", cb + "code=a%C3%A9&" + state, Verdict::malformed},
        {"a broken escape", cb + "code=abc&" + state + "&x=%zz", Verdict::malformed},
        {"a fragment mark", cb + "code=ab#c&" + state, Verdict::malformed},
        {"the code twice", cb + "code=abc&code=abd&" + state, Verdict::malformed},
        {"a code and an error", cb + "code=abc&error=access_denied&" + state, Verdict::malformed},
        {"a code and a description", cb + "code=abc&error_description=x&" + state, Verdict::malformed},
        {"another error", cb + "error=server_error&" + state, Verdict::malformed},
        {"neither code nor error", cb + state, Verdict::malformed},
        {"17 parameters", seventeen, Verdict::malformed},
    };
    for (const auto& c : cases) {
        const CallbackExpectation expected{.port = 5555, .state = "st-1", .issuer = "https://auth.test", .iss_required = c.iss_required};
        const auto outcome = judge_callback_request(head_of(c), expected);
        switch (c.verdict) {
            case Verdict::code:
                // This must be an ASSERT because the next line dereferences the code; a failure
                // here ends the test and skips the later rows.
                ASSERT_TRUE(outcome.code.has_value()) << c.what;
                EXPECT_EQ(outcome.code->view(), c.code) << c.what;
                EXPECT_FALSE(outcome.error.has_value()) << c.what;
                break;
            case Verdict::not_callback:
                // Neither member is set, which is how an unrelated request differs from a failed
                // authorization.
                EXPECT_FALSE(outcome.code.has_value()) << c.what;
                EXPECT_FALSE(outcome.error.has_value()) << c.what;
                break;
            case Verdict::denied:
                EXPECT_FALSE(outcome.code.has_value()) << c.what;
                EXPECT_EQ(outcome.error, RemoteStatus(RemoteMcpError::access_denied)) << c.what;
                break;
            case Verdict::malformed:
                EXPECT_FALSE(outcome.code.has_value()) << c.what;
                EXPECT_EQ(outcome.error, RemoteStatus(RemoteMcpError::invalid_protocol)) << c.what;
                break;
        }
    }
}

TEST(OAuthCallbackRequest, PercentEscapesNeedTwoHexadecimalDigits) {
    // Hexadecimal digits may be upper or lower case, even mixed within one escape.
    EXPECT_TRUE(has_valid_percent_escapes("a=%2F&b=%aB"));
    EXPECT_TRUE(has_valid_percent_escapes("plain"));
    // An escape cut off by the end of the text is refused, with one digit left or none.
    EXPECT_FALSE(has_valid_percent_escapes("a=%2"));
    EXPECT_FALSE(has_valid_percent_escapes("a=%"));
    EXPECT_FALSE(has_valid_percent_escapes("a=%g0"));
}

// ---- the token reply --------------------------------------------------------

core::Json good_token_reply() {
    // The access token includes the punctuation a bearer token may hold, and the scopes are listed
    // write first so that reordering is exercised.
    return core::Json{{"access_token", "at-0123456789.abc_~+/="},
                      {"refresh_token", valid_refresh_token()},
                      {"token_type", "Bearer"},
                      {"expires_in", 3600},
                      {"scope", "race-engineer:write race-engineer:read"}};
}

// The body is valid JSON text, and the other response fields keep their defaults, so a test can
// spoil exactly one of them.
sync::HttpResponse reply_of(const core::Json& body, long status = 200) {
    sync::HttpResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
}

TEST(McpTokenResponse, AGoodReplyGivesTheTokensAndTheCanonicalScope) {
    auto validated = read_token_response(reply_of(good_token_reply()), "client-1");
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->access_token.view(), "at-0123456789.abc_~+/=");
    EXPECT_EQ(validated->refresh_token.view(), valid_refresh_token());
    EXPECT_EQ(validated->lifetime_seconds, 3600u);
    // The reply listed write before read; the result holds the fixed read-then-write form,
    // whatever order the server used.
    EXPECT_EQ(validated->scope, kRemoteGrantScope);
    // The reply has no client id, so this value comes from the argument.
    EXPECT_EQ(validated->client_id, "client-1");
}

TEST(McpTokenResponse, EveryRuleRefusesWithItsError) {
    using Case = JsonChangeCase;
    const RemoteStatus ok = kChangeAccepted;
    const RemoteStatus protocol = kChangeRefusedAsProtocol;
    const RemoteStatus payload = kChangeRefusedAsPayload;
    // Name and value are captured by copy because the returned change runs later, from the table.
    // Assignment replaces an existing member or adds a new one, as the id_token row needs.
    const auto set = [](const char* name, core::Json value) {
        return [name, value](core::Json& reply) { reply[name] = value; };
    };
    // A missing member or a wrong JSON type is a payload error, while a readable value that breaks
    // a rule is mostly a protocol error. Two rows differ: a lifetime of -5 and an exclamation mark
    // in the access token are payload errors, though 0 and a space are protocol errors. Accepted
    // lifetimes run from 1 to 3,600, and access tokens from 1 to 16,384 bytes.
    const std::vector<Case> cases{
        {"bearer in lower case", set("token_type", "bearer"), ok},
        {"bearer in capitals", set("token_type", "BEARER"), ok},
        {"another token type", set("token_type", "mac"), protocol},
        {"bearer with a blank", set("token_type", "bearer "), protocol},
        {"a lifetime of 0", set("expires_in", 0), protocol},
        {"a lifetime of 3,601", set("expires_in", 3601), protocol},
        {"a lifetime of 1", set("expires_in", 1), ok},
        {"a negative lifetime", set("expires_in", -5), payload},
        {"a fractional lifetime", set("expires_in", 60.5), payload},
        {"a lifetime as text", set("expires_in", "3600"), payload},
        {"scopes in order", set("scope", "race-engineer:read race-engineer:write"), ok},
        {"scopes split by a tab and blanks", set("scope", " race-engineer:write\t\trace-engineer:read\n"), ok},
        {"one scope", set("scope", "race-engineer:read"), protocol},
        {"one scope twice", set("scope", "race-engineer:read race-engineer:read"), protocol},
        {"a third scope", set("scope", "race-engineer:read race-engineer:write admin"), protocol},
        {"an empty access token", set("access_token", ""), protocol},
        {"a space in the access token", set("access_token", "at 1"), protocol},
        {"an access token of 16,385 bytes", set("access_token", std::string(16'385, 'a')), protocol},
        {"an access token of 16,384 bytes", set("access_token", std::string(16'384, 'a')), ok},
        {"an exclamation mark in the access token", set("access_token", "at-1!"), payload},
        {"a refresh token of another form", set("refresh_token", "zvr_short"), protocol},
        {"a missing member", [](core::Json& reply) { reply.erase("scope"); }, payload},
        {"a member of another type", set("access_token", 12), payload},
        {"an unknown member", set("id_token", "x"), ok},
    };
    for (const auto& c : cases) {
        // A fresh reply for each row keeps one change from leaking into the next.
        auto reply = good_token_reply();
        c.change(reply);
        const auto validated = read_token_response(reply_of(reply), "client-1");
        // An empty status stands for success, so accepted and refused rows share one comparison.
        EXPECT_EQ(validated ? RemoteStatus() : RemoteStatus(validated.error()), c.expected) << c.what;
    }
}

TEST(McpTokenResponse, TheStatusAndTheBodyAreJudgedFirst) {
    const auto error_of = [](sync::HttpResponse response) {
        const auto validated = read_token_response(std::move(response), "client-1");
        return validated ? RemoteStatus() : RemoteStatus(validated.error());
    };
    EXPECT_EQ(error_of(reply_of(good_token_reply(), 401)), RemoteStatus(RemoteMcpError::unauthorized));
    EXPECT_EQ(error_of(reply_of(good_token_reply(), 403)), RemoteStatus(RemoteMcpError::unauthorized));
    // The body is good, so the status alone causes the refusal; even another success code such as
    // 201 is not accepted.
    EXPECT_EQ(error_of(reply_of(good_token_reply(), 201)), RemoteStatus(RemoteMcpError::invalid_protocol));
    EXPECT_EQ(error_of(reply_of(good_token_reply(), 400)), RemoteStatus(RemoteMcpError::invalid_protocol));
    sync::HttpResponse too_large = reply_of(good_token_reply());
    too_large.body_too_large = true;
    EXPECT_EQ(error_of(std::move(too_large)), RemoteStatus(RemoteMcpError::invalid_payload));
    sync::HttpResponse broken = reply_of(good_token_reply());
    // The status is 200 and the body would parse, yet a recorded read error wins and is reported
    // as a transport failure.
    broken.body_error = "connection reset";
    EXPECT_EQ(error_of(std::move(broken)), RemoteStatus(RemoteMcpError::transport_unavailable));
    sync::HttpResponse not_json = reply_of(good_token_reply());
    not_json.body = "access_token=at";
    EXPECT_EQ(error_of(std::move(not_json)), RemoteStatus(RemoteMcpError::invalid_payload));
    // The top level must be an object; a good reply wrapped in a one-element array is refused.
    EXPECT_EQ(error_of(reply_of(core::Json::array({good_token_reply()}))), RemoteStatus(RemoteMcpError::invalid_payload));
}

}  // namespace
}  // namespace zv::engineer
