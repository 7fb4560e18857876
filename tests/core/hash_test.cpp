/*
 * Checks SHA-256 against the published digests of the empty string and of abc.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

namespace zv::core {
namespace {

TEST(Sha256, KnownVectorsAndIncrementalAgree) {
    EXPECT_EQ(sha256_hex(std::string_view{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view{"abc"}),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Splitting the input over several updates must not change the digest.
    Sha256 h;
    h.update(std::string_view{"a"});
    h.update(std::string_view{"bc"});
    EXPECT_EQ(to_hex(h.finish()), sha256_hex(std::string_view{"abc"}));
}

}  // namespace
}  // namespace zv::core
