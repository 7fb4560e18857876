/*
 * Tests how a track's SVG address is chosen and what a fetch returns, against a loopback server
 * filled by each test. A fetch gives either the document text or an error. An unwanted status or
 * an oversized body is reported as an SVG fetch error that names the track, while a connection
 * that fails or stalls is a Network error.
 */
#include "calibration/build_settings.hpp"
#include "calibration/internal/svg_fetch.hpp"
#include "core/hash.hpp"
#include "map_server.hpp"

#include <gtest/gtest.h>


namespace zv::calibration {
namespace {

using testing::MapServer;
using testing::SvgUrlVariable;
using namespace std::chrono_literals;

TEST(TrackSvgUrl, EnvironmentOverridesTheBuiltInBase) {
    EXPECT_EQ(track_svg_url("https://maps.test/tracks", 341), "https://maps.test/tracks/341/active.svg");
    // The build's base; without an origin in the build, maps are off.
    const std::optional<std::string> built =
        build::kWebAppOrigin.empty() ? std::nullopt : std::optional(std::string(build::kWebAppOrigin) + "/tracks");
    // A null value stands for an unset variable. The value with the byte 0xFF is not valid UTF-8
    // and is treated as if the variable were unset.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {nullptr, built},
        {"http://127.0.0.1:9/maps", "http://127.0.0.1:9/maps"},
        {"", ""},
        {"http://bad\xff/x", built},
    };
    for (const auto& [value, expected] : cases) {
        // Lives for one pass of the loop, so each case starts from the original environment.
        SvgUrlVariable variable(value);
        EXPECT_EQ(track_svg_base_url(), expected) << (value ? value : "(unset)");
    }
}

TEST(TrackSvgFetch, ReturnsTheDocumentAndItsContentHash) {
    MapServer server;
    const std::string svg = "<svg><path d=\"M 0 0 L 10 0\"/></svg>";
    server.serve(12, svg);
    auto fetched = fetch_track_svg(HttpClient(), server.base_url(), 12);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_EQ(*fetched, svg);
    EXPECT_EQ(server.requests(12), 1);
    // The content hash is the first 16 of the 64 hex digits of SHA-256, which is 64 bits.
    EXPECT_EQ(svg_content_hash(svg), core::sha256_hex(svg).substr(0, 16));
    EXPECT_EQ(svg_content_hash(svg).size(), 16u);
}

TEST(TrackSvgFetch, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    MapServer server;
    // 0xFF can never occur in UTF-8 and becomes one U+FFFD. 0xE2 0x82 is the start of a three-byte
    // character cut short, and the pair becomes a single U+FFFD. The valid 0xC3 0xA9 passes
    // unchanged.
    server.serve(3, "<svg>\xff\xe2\x82</svg>\xc3\xa9");
    auto fetched = fetch_track_svg(HttpClient(), server.base_url(), 3);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(*fetched, "<svg>\xEF\xBF\xBD\xEF\xBF\xBD</svg>\xc3\xa9");
}

TEST(TrackSvgFetch, StatusOutsideSuccessIsAFetchErrorWithItsReason) {
    MapServer server;
    server.serve(5, std::string(64 * 1024, 'x'), 500);
    server.serve(6, "moved", 301);
    const std::pair<std::int32_t, std::string> cases[] = {
        {4, "Failed to fetch SVG: HTTP 404 Not Found for track 4"},
        {5, "Failed to fetch SVG: HTTP 500 Internal Server Error for track 5"},
        // A redirect without a location cannot be followed.
        {6, "Failed to fetch SVG: HTTP 301 Moved Permanently for track 6"},
    };
    for (const auto& [track, text] : cases) {
        auto fetched = fetch_track_svg(HttpClient(), server.base_url(), track);
        ASSERT_FALSE(fetched.has_value()) << track;
        EXPECT_EQ(fetched.error().display(), text);
    }
    // A code without a known reason phrase is shown as the bare number.
    EXPECT_EQ(http_status_text(599), "599");
}

TEST(TrackSvgFetch, BodyOverTheLimitIsRefusedWithOrWithoutALength) {
    MapServer server;
    server.serve(1, std::string(2048, 'a'));
    server.serve_chunked(2, std::string(64 * 1024, 'b'));
    server.serve(3, std::string(1024, 'c'));
    // The limit is inclusive: 1024 bytes pass, 2048 do not. The chunked body announces no length,
    // so its size shows only while it is being read.
    const HttpClient client(kSvgFetchTimeout, 1024);
    for (const std::int32_t track : {1, 2}) {
        auto fetched = fetch_track_svg(client, server.base_url(), track);
        ASSERT_FALSE(fetched.has_value()) << track;
        EXPECT_EQ(fetched.error(),
                  CalibrationError::svg_fetch("response body over 1024 bytes for track " + std::to_string(track)));
    }
    EXPECT_TRUE(fetch_track_svg(client, server.base_url(), 3).has_value());
}

TEST(TrackSvgFetch, UnreachableOrMalformedBaseIsANetworkError) {
    std::string closed_base;
    {
        // Leaving the block stops this server, so its address then points at a port where it no
        // longer listens.
        MapServer gone;
        closed_base = gone.base_url();
    }
    for (const std::string& base : {closed_base, std::string()}) {
        auto fetched = fetch_track_svg(HttpClient(), base, 1);
        ASSERT_FALSE(fetched.has_value()) << base;
        EXPECT_EQ(fetched.error().kind, CalibrationError::Kind::Network) << fetched.error().display();
        EXPECT_FALSE(fetched.error().text.empty());
    }
}

TEST(TrackSvgFetch, StalledServerEndsAtTheTimeout) {
    MapServer server;
    server.serve(8, "<svg/>");
    server.hold();
    const auto start = std::chrono::steady_clock::now();
    auto fetched = fetch_track_svg(HttpClient(150ms), server.base_url(), 8);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    server.release();
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind, CalibrationError::Kind::Network) << fetched.error().display();
    EXPECT_GE(elapsed, 150ms);
    // The server would hold its answer for up to 10 s, so ending within 5 s shows that the
    // client's own timeout of 150 ms cut the request off.
    EXPECT_LT(elapsed, 5s);
}

}  // namespace
}  // namespace zv::calibration
