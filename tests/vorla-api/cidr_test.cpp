#include "vorla-api/cidr.hpp"

#include "vorla-api/edge_error.hpp"

#include <gtest/gtest.h>

#include <string>

using vorla::api::EdgeError;
using vorla::api::parse_cidr;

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

TEST(ParseCidr, RefusesEverythingElseWithTheWholeInputInTheError)
{
    std::string const inputs[] = {
        "10.100.0.0",          // no slash
        "10.100.0.0/",         // empty prefix
        "10.100.0.0/+",
        "10.100.0.0/-",
        "10.100.0.0/++24",
        "10.100.0.0/33",
        "10.100.0.0/256",
        "10.100.0.0/-1",
        "10.100.0.0/24/8",     // second slash
        "10.100.0.0/2 4",
        "010.100.0.0/24",      // leading zero
        "10.100.0/24",         // three parts
        "10.100.0.0.1/24",
        "10.100..0/24",
        "256.1.1.1/24",
        "1.2.3.1000/24",
        "+1.2.3.4/24",
        "1.2.3.a/24",
        "0001.2.3.4/24",
        "10.100.000.000/24",   // more than 15 bytes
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
