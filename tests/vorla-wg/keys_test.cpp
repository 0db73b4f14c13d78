/*
 * Tests key generation, parsing, canonical-key checks and X25519 shared secrets. Where the wg tool
 * is installed, each generated pair is checked against its pubkey command through
 * test::run_process; otherwise that test is skipped. Parsing is checked both for round trips and
 * for the exact error text of each refusal.
 */
#include "vorla-wg/keys.hpp"

#include "test_support.hpp"

#include <vorla-core/error.hpp>

#include <gtest/gtest.h>

namespace vorla::wg {
namespace {

// The shell's command -v exits with 0 only when wg is found on PATH.
bool have_wg()
{
    return test::run_process({ "sh", "-c", "command -v wg" }).status == 0;
}

TEST(Keys, GeneratedPairIsTwoPaddedBase64TextsThatWgAgreesWith)
{
    if (!have_wg())
        GTEST_SKIP() << "wg (wireguard-tools) is not installed";
    // 44 characters is base64 of 32 bytes with a single padding '='.
    for (int i = 0; i < 4; ++i) {
        KeyPair pair = generate_keypair();
        EXPECT_EQ(pair.private_key.size(), 44u);
        EXPECT_EQ(pair.public_key.size(), 44u);
        EXPECT_TRUE(pair.private_key.ends_with("="));
        EXPECT_TRUE(pair.public_key.ends_with("="));
        test::ProcessOptions options;
        // wg pubkey reads a private key on standard input and prints its public key followed by a
        // newline.
        options.input = pair.private_key + "\n";
        auto result = test::run_process({ "wg", "pubkey" }, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, pair.public_key + "\n");
    }
}

TEST(Keys, PrivateKeyIsStoredAsDrawnNotClamped)
{
    // Clamping clears the low three bits of byte 0; unclamped random keys
    // have one of them set seven times out of eight.
    bool saw_low_bits = false;
    // The loop stops at the first key with a low bit set; with a 7 in 8 chance each time, 64 draws
    // all having them clear would happen with odds of 8^-64.
    for (int i = 0; i < 64 && !saw_low_bits; ++i)
        saw_low_bits = (parse_key(generate_keypair().private_key)[0] & 0x07) != 0;
    EXPECT_TRUE(saw_low_bits);
}

TEST(Keys, ParseKeyRoundTripsAndRejectsWhatIsNotAKey)
{
    std::string valid = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    EXPECT_EQ(key_to_base64(parse_key(valid)), valid);

    struct Case {
        std::string text;
        std::string message;
    };
    // Empty text decodes to zero bytes, so it fails on length rather than as base64; 40 characters
    // decode to 30 bytes, and 48 with one '=' to 35.
    std::vector<Case> cases {
        { "abc", "not valid base64" },
        { "", "key is 0 bytes long, expected 32" },
        { "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk", "not valid base64" },   // no padding
        { "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk= ", "not valid base64" }, // trailing space
        { "yAnz5TF-lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", "not valid base64" },  // URL-safe alphabet
        { "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3f", "key is 30 bytes long, expected 32" },
        { "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmkAAAA=", "key is 35 bytes long, expected 32" },
    };
    for (auto const& c : cases) {
        try {
            parse_key(c.text);
            ADD_FAILURE() << "accepted \"" << c.text << "\"";
        } catch (core::Error const& error) {
            EXPECT_EQ(error.one_line(), c.message) << c.text;
        }
    }
}

// Little-endian values around the field prime p = 2^255 - 19, whose
// encodings X25519 reads as the point of the value less p, and the top bit,
// which it ignores.
TEST(Keys, OnlyTheCanonicalEncodingOfAPublicKeyIsCanonical)
{
    // Builds a key whose byte 0 is low, bytes 1 to 30 are middle and byte 31 is high, read as a
    // little-endian number.
    auto value = [](std::uint8_t low, std::uint8_t middle, std::uint8_t high) {
        Key key;
        key.fill(middle);
        key[0] = low;
        key[31] = high;
        return key;
    };
    auto with_top_bit = [](Key key) {
        key[31] |= 0x80;
        return key;
    };
    auto const generated = parse_key(generate_keypair().public_key);
    struct Case {
        char const* what;
        Key key;
        bool canonical;
    };
    Case const cases[] = {
        { "a generated key", generated, true },
        { "zero", Key {}, true },
        { "nine, the base point", value(9, 0, 0), true },
        { "p - 1", value(0xEC, 0xFF, 0x7F), true },
        { "below p by its middle bytes, its lowest above p's", value(0xFF, 0xFE, 0x7F), true },
        { "p", value(0xED, 0xFF, 0x7F), false },
        { "p + 9, the base point again", value(0xF6, 0xFF, 0x7F), false },
        { "2^255 - 1", value(0xFF, 0xFF, 0x7F), false },
        { "a generated key with its top bit set", with_top_bit(generated), false },
        { "zero with its top bit set", with_top_bit(Key {}), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_canonical_public_key(c.key), c.canonical) << c.what;
}

TEST(Keys, BothHalvesOfAPairShareOneSecretAndALowOrderKeyIsRefused)
{
    auto node = generate_keypair();
    auto hub = generate_keypair();
    // Both sides must reach the same secret, and a third private key must reach a different one.
    EXPECT_EQ(shared_secret(node.private_key, hub.public_key), shared_secret(hub.private_key, node.public_key));
    EXPECT_NE(shared_secret(node.private_key, hub.public_key), shared_secret(generate_keypair().private_key, hub.public_key));
    // The point of order one gives the all-zero secret that anyone knows.
    EXPECT_THROW(shared_secret(node.private_key, key_to_base64(Key { 1 })), core::Error);
    // Text that is not a key is refused with an error rather than used.
    EXPECT_THROW(shared_secret(node.private_key, "not a key"), core::Error);
}

}
}
