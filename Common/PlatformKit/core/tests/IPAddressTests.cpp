/*
 * Checks that address text becomes a family plus eight words, and that these print back in one
 * normal spelling. Parsing first looks for a colon or a dot, then a colon selects IPv6, and the
 * strict check of that family follows. The error tests use the reported function and parameter
 * name to tell which of these two stages refused the text. The remaining tests cover the
 * constants, the family checks on access and printing, and the sort order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/IPAddress.h"

namespace {

using pk::net::CIPAddress;
using Words = CIPAddress::Words;

TEST(IPAddressTest, ParseAndPrint) {
    struct Case {
        const char* text;
        CIPAddress::Family family;
        // IPv4 puts one octet in each of the first four words and leaves the other four zero; IPv6
        // fills all eight with 16-bit groups.
        Words words;
        const char* printed;
    };
    const Case cases[] = {
        {"192.168.1.10", CIPAddress::Family::IPv4, {192, 168, 1, 10, 0, 0, 0, 0}, "192.168.1.10"},
        {"0.0.0.0", CIPAddress::Family::IPv4, {}, "0.0.0.0"},
        {"255.255.255.255", CIPAddress::Family::IPv4, {255, 255, 255, 255, 0, 0, 0, 0}, "255.255.255.255"},
        {"2001:DB8:0:0:0:0:0:1", CIPAddress::Family::IPv6, {0x2001, 0xDB8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {"fe80::1", CIPAddress::Family::IPv6, {0xFE80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {"::", CIPAddress::Family::IPv6, {}, "::"},
        {"::ffff:10.0.0.1", CIPAddress::Family::IPv6, {0, 0, 0, 0, 0, 0xFFFF, 0x0A00, 0x0001}, "::ffff:10.0.0.1"},
        {"1:0:0:2:0:0:0:3", CIPAddress::Family::IPv6, {1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},  // longest run
        {"1:2:3:4:5:6:7:8", CIPAddress::Family::IPv6, {1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CIPAddress address = CIPAddress::Parse(c.text);
        EXPECT_EQ(address.GetFamily(), c.family);
        EXPECT_EQ(address.GetWords(), c.words);
        EXPECT_EQ(address.ToString(), c.printed);
    }
}

// These fail in Parse itself, before a family is chosen, so the message names none. Host names are
// not looked up, and a plain number such as 12345 is not taken as a 32-bit address, as inet_aton
// would do.
TEST(IPAddressTest, TextWithoutColonOrDotIsNoAddress) {
    for (const char* text : {"localhost", "", "12345"}) {
        SCOPED_TRACE(text);
        try {
            CIPAddress::Parse(text);
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetMessage(), "Cannot parse IP address. Invalid IP address format.");
            EXPECT_EQ(e.GetParameterName(), "address");
            EXPECT_EQ(e.GetFunctionName(), "Parse");
        }
    }
}

// Here the family is already chosen, so the error comes from the second stage and quotes the text.
// Among the IPv4 rules shown are exactly four parts, values up to 255, no leading zero and no
// surrounding blanks.
TEST(IPAddressTest, InvalidAddressesNameTheirFamily) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2.3.4:80", "IPv6"},   // a ':' makes it IPv6
        {"fe80::1%en0", "IPv6"},  // no scope suffix
        {"1::2::3", "IPv6"},     {"12345::", "IPv6"},  {"1.2.3", "IPv4"},    {"256.1.1.1", "IPv4"},
        {"01.2.3.4", "IPv4"},    {"1.2.3.4.", "IPv4"}, {" 1.2.3.4", "IPv4"}, {"1.2.3.4 ", "IPv4"},
    };
    for (const auto& [text, family] : cases) {
        SCOPED_TRACE(text);
        try {
            CIPAddress::Parse(text);
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentException& e) {
            // Starting with a std::string makes each + join text; the array elements alone are
            // plain pointers and cannot be added.
            EXPECT_EQ(e.GetMessage(), std::string("Invalid ") + family + " address '" + text + "'");
            EXPECT_EQ(e.GetParameterName(), "argument");
            EXPECT_EQ(e.GetFunctionName(), "ParseToInetStruct");
        }
    }
}

TEST(IPAddressTest, EmbeddedNulIsNotIgnored) {
    // The length of 12 counts 7 characters of address, the zero and 4 more. Without it the string
    // would end at the zero and hold a valid address.
    EXPECT_THROW(CIPAddress::Parse(std::string("1.2.3.4\0junk", 12)), pk::CArgumentException);
}

TEST(IPAddressTest, IPv4Components) {
    const auto octets = CIPAddress::Parse("10.1.2.3").GetIPv4Components();
    EXPECT_EQ(octets, (std::array<uint8_t, 4>{10, 1, 2, 3}));
    try {
        // The family is checked before the words are used; otherwise ::1 would give four zero
        // octets that look like a real address.
        CIPAddress::IPv6Loopback.GetIPv4Components();
        ADD_FAILURE() << "no exception";
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetErrorMessage(), "Not an IPv4 address");
        EXPECT_EQ(e.GetFunctionName(), "GetIPv4Components");
    }
}

// Any and IPv6Any both stand for an all-zero value, so the family alone decides how they print.
TEST(IPAddressTest, Constants) {
    EXPECT_EQ(CIPAddress::Any.ToString(), "0.0.0.0");
    EXPECT_EQ(CIPAddress::Loopback.ToString(), "127.0.0.1");
    EXPECT_EQ(CIPAddress::IPv6Any.ToString(), "::");
    EXPECT_EQ(CIPAddress::IPv6Loopback.ToString(), "::1");
    EXPECT_EQ(CIPAddress::Loopback.GetFamily(), CIPAddress::Family::IPv4);
    EXPECT_EQ(CIPAddress::IPv6Loopback.GetFamily(), CIPAddress::Family::IPv6);
}

TEST(IPAddressTest, PrintingAnUnknownFamilyThrows) {
    for (int family : {0, 3}) {
        // Built outside the try block because the constructor takes an undefined family without
        // complaint; the error comes when the address is printed.
        const CIPAddress address(static_cast<CIPAddress::Family>(family), Words{});
        try {
            (void)address.ToString();
            ADD_FAILURE() << "no exception";
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "Not a valid IP address: family = " + std::to_string(family));
            EXPECT_EQ(e.GetFunctionName(), "ToString");
        }
    }
}

TEST(IPAddressOrderTest, FamilyFirstThenTheValueMostSignificantFirst) {
    const std::vector<std::string> ascending = {"0.0.0.0",         "9.255.255.255",   "10.0.0.0", "10.0.0.7",
                                                "10.0.1.0",        "255.255.255.255", "::",       "::1",
                                                "::ffff:10.0.0.7", "fe80::1",         "ffff::"};
    for (size_t i = 0; i < ascending.size(); ++i) {
        // Compares all 11 * 11 pairs in both directions, so it also proves that no address is less
        // than itself.
        for (size_t j = 0; j < ascending.size(); ++j) {
            const CIPAddress a = CIPAddress::Parse(ascending[i]);
            const CIPAddress b = CIPAddress::Parse(ascending[j]);
            EXPECT_EQ(a < b, i < j) << ascending[i] << " " << ascending[j];
            EXPECT_EQ(a == b, i == j) << ascending[i] << " " << ascending[j];
        }
    }
}

}  // namespace
