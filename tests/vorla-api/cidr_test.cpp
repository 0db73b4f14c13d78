/*
 * Checks how CIDR text is parsed and which overlay ranges count as private. The cases fix both
 * what parse_cidr accepts and how it reports a refusal, and is_private_overlay is then tested on
 * parsed ranges.
 */
#include "vorla-api/cidr.hpp"

#include "vorla-api/edge_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorla::api {

// The prefix is read as a decimal number that may carry a plus sign and leading zeros
// ("00000000032" gives 32), while address octets may not have leading zeros.
TEST(ParseCidr, AcceptsDottedAddressesWithTheirPrefixAsWritten)
{
    struct Case {
        std::string input;
        std::string address;
        int prefix;
    };
    Case const cases[] = {
        { "10.100.0.0/24", "10.100.0.0", 24 },
        { "10.100.0.7/24", "10.100.0.7", 24 }, // host bits are kept
        { "1.2.3.4/0", "1.2.3.4", 0 },
        { "10.100.0.0/+24", "10.100.0.0", 24 },
        { "10.100.0.0/024", "10.100.0.0", 24 },
        { "255.255.255.255/32", "255.255.255.255", 32 },
        { "0.0.0.0/00000000032", "0.0.0.0", 32 },
    };
    for (auto const& c : cases) {
        auto cidr = parse_cidr(c.input);
        EXPECT_EQ(cidr.addr.to_string(), c.address) << c.input;
        EXPECT_EQ(cidr.prefix, c.prefix) << c.input;
    }
}

// Each refusal must be an EdgeError of kind InvalidCidr that carries the input unchanged, so
// one_line is "invalid CIDR: " followed by the input.
TEST(ParseCidr, RefusesEverythingElseWithTheWholeInputInTheError)
{
    std::string const inputs[] = {
        "10.100.0.0",  // no slash
        "10.100.0.0/", // empty prefix
        "10.100.0.0/+",
        "10.100.0.0/-",
        "10.100.0.0/++24",
        "10.100.0.0/33",
        "10.100.0.0/256",
        "10.100.0.0/-1",
        "10.100.0.0/24/8", // second slash
        "10.100.0.0/2 4",
        "010.100.0.0/24", // leading zero
        "10.100.0/24",    // three parts
        "10.100.0.0.1/24",
        "10.100..0/24",
        "256.1.1.1/24",
        "1.2.3.1000/24",
        "+1.2.3.4/24",
        "1.2.3.a/24",
        "0001.2.3.4/24",
        "10.100.000.000/24", // more than 15 bytes
        " 10.100.0.0/24",
        "10.100.0.0/24 ",
        "10.100.0.0/24\n",
        "/24",
        "",
    };
    for (auto const& input : inputs) {
        try {
            parse_cidr(input);
            ADD_FAILURE() << "accepted: " << input;
        } catch (EdgeError const& error) {
            EXPECT_EQ(error.kind(), EdgeError::Kind::InvalidCidr) << input;
            EXPECT_EQ(error.detail(), input);
            EXPECT_EQ(error.one_line(), "invalid CIDR: " + input);
        }
    }
}

TEST(PrivateOverlay, TakesRangesInsideThePrivateNetworksOfPrefixEightToThirty)
{
    struct Case {
        std::string range;
        bool accepted;
    };
    Case const cases[] = {
        { "10.0.0.0/8", true },
        { "10.100.0.0/24", true },
        { "10.9.0.1/16", true }, // host bits do not count
        { "10.0.0.0/30", true },
        { "10.0.0.0/31", false },
        { "10.0.0.0/32", false },
        { "10.0.0.0/7", false },
        { "172.16.0.0/12", true },
        { "172.31.255.0/24", true },
        { "172.15.0.0/16", false },
        { "172.32.0.0/16", false },
        { "192.168.0.0/16", true },
        { "192.168.0.0/15", false },
        { "192.168.0.0/9", false }, // wider than 192.168/16 itself
        { "100.64.0.0/10", true },
        { "100.127.0.0/16", true },
        { "100.128.0.0/10", false },
        { "8.0.0.0/8", false },
        { "0.0.0.0/0", false },
        { "11.0.0.0/8", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_private_overlay(parse_cidr(c.range)), c.accepted) << c.range;
}

}
