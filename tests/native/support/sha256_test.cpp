/*
 * Checks the hash against standard SHA-256 vectors in hex and base64, and that a large input fed
 * to the streaming hasher in uneven pieces gives the one-shot digest.
 */
#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velt::sha256 {
namespace {

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(to_base64(of("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(Sha256, StreamingInPiecesThatDoNotDivideTheInputMatchesOneShot) {
    std::string million(1000000, 'a');
    hasher h;
    // 131071 is not a multiple of 64, so pieces end mid-block, and 1000000 = 7 × 131071 + 82503
    // leaves a shorter last piece.
    for (std::size_t i = 0; i < million.size(); i += 131071)
        h.update(std::string_view(million).substr(i, 131071));
    EXPECT_EQ(h.finish_hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace velt::sha256
