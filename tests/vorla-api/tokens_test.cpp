/*
 * Checks the token helpers. hex_encode writes two lower-case digits per byte. hash_token gives the
 * SHA-256 hex digest of its input and is case-sensitive. generate_token gives 64 lower-case hex
 * characters that differ on each call.
 */
#include "vorla-api/tokens.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

using namespace vorla::api;

namespace {

bool is_lower_hex(std::string const& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}

TEST(HexEncode, WritesTwoLowerCaseDigitsPerByte)
{
    std::array<std::uint8_t, 3> bytes { 0x00, 0xff, 0x0a };
    EXPECT_EQ(hex_encode(bytes), "00ff0a");
    EXPECT_EQ(hex_encode({}), "");
}

TEST(HashToken, IsTheSha256HexDigest)
{
    EXPECT_EQ(hash_token(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash_token("abc"), hash_token("abc"));
    EXPECT_NE(hash_token("Token"), hash_token("token"));
}

TEST(GenerateToken, GivesDistinctTokensOf64HexCharacters)
{
    std::set<std::string> seen;
    // Eight tokens that leave a set of size eight show that none repeated.
    for (int i = 0; i < 8; ++i) {
        auto token = generate_token();
        EXPECT_EQ(token.size(), 64u);
        EXPECT_TRUE(is_lower_hex(token)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 8u);
}
