// The "agentCommunications" element read into its settings: defaults, derived values and every refusal.
#include <gtest/gtest.h>

#include <functional>

#include "Common/AgentKit/policy/AgentCommunications.h"
#include "Common/PlatformKit/core/Exception.h"
#include "PartReading.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::policy::CAgentCommunications;
using pk::net::CIPAddress;

// The tests below read through here: the text goes to the shared part reader and the settings come
// back by value. A refusal leaves this call as an exception, which FailureOf turns into text.
CAgentCommunications Read(const std::string& document) {
    return policytest::ReadPart<CAgentCommunications>(document, true);
}

// Runs Read only for its failure and gives the exception as text, to be compared whole. The
// template argument is the exception class the test expects, and it may be a base class: the
// malformed IPv4 address below is asked for as pk::CException.
template <typename Exception>
std::string FailureOf(const std::string& document) {
    return policytest::FailureOf<Exception>([&] { Read(document); });
}

// These are the values in force when the policy says nothing. An absent percentage gives 100, the
// same result as an explicit 0 in the next test.
TEST(AgentCommunicationsTest, AnEmptyElementGivesTheDefaults) {
    const auto c = Read("<agentCommunications/>");
    EXPECT_TRUE(c.vendorOnly);
    EXPECT_FALSE(c.vendorAsBackup);
    EXPECT_FALSE(c.useIPRange);
    EXPECT_EQ(c.peerDownload, ak::policy::PeerDownloadControl::Disabled);
    EXPECT_EQ(c.allowedLanUtilizationPercent, 100u);
    EXPECT_EQ(c.allowedWanUtilizationPercent, 100u);
    EXPECT_EQ(c.multicastPort, 0);
    EXPECT_TRUE(c.distributionServers.empty());
    EXPECT_TRUE(c.ipRanges.empty());
    EXPECT_TRUE(c.orderedDistributionServers.empty());
    EXPECT_FALSE(c.ipv4MulticastAddress);
    EXPECT_FALSE(c.ipv6MulticastAddress);
    EXPECT_TRUE(c.proxyCredentialId.empty());
}

// The attributes stand in a mixed order with an unknown one among them, so they must be read by
// name and the unknown one passed over. A LAN value of 0 becomes 100, while the WAN value of 150
// is kept, so 100 is not an upper limit.
TEST(AgentCommunicationsTest, AttributesAreReadInAnyOrderAndAZeroPercentMeansAll) {
    const auto c = Read(
        "<agentCommunications allowedWanUtilizationPercent=\"150\" vendorOnly=\"0\" peerDownload=\"ClientAndServer\" "
        "allowedLanUtilizationPercent=\"0\" multicastPort=\"5353\" proxyCredentialId=\"p-1\" vendorAsBackup=\"true\" "
        "manifestUri=\"https://dl.example.com/manifest.svc\" unknown=\"x\"/>");
    EXPECT_FALSE(c.vendorOnly);
    EXPECT_TRUE(c.vendorAsBackup);
    EXPECT_EQ(c.peerDownload, ak::policy::PeerDownloadControl::ClientAndServer);
    EXPECT_EQ(c.allowedLanUtilizationPercent, 100u);
    EXPECT_EQ(c.allowedWanUtilizationPercent, 150u);
    EXPECT_EQ(c.multicastPort, 5353);
    EXPECT_EQ(c.proxyCredentialId, "p-1");
    EXPECT_EQ(c.manifestUri.ToString(), "https://dl.example.com/manifest.svc");
}

TEST(AgentCommunicationsTest, ALinkLocalIPv4MulticastAddressGivesItsIPv6Twin) {
    struct Case {
        const char* attributes;
        const char* ipv6;  // nullptr: none
        // Trace lines the read must write. An empty address counts as not given, so it expects no
        // twin and no warning either.
        size_t warnings;
    };
    for (const Case& c :
         {Case{"ipv4MulticastAddress=\"224.0.0.251\"", "ff12::8000:fb", 0},
          Case{"ipv4MulticastAddress=\"224.0.0.0\"", "ff12::8000:0", 0},
          Case{"ipv4MulticastAddress=\"224.0.0.251\" ipv6MulticastAddress=\"ff02::fb\"", "ff02::fb", 0},
          Case{"ipv4MulticastAddress=\"239.1.2.3\"", nullptr, 1},
          Case{"ipv4MulticastAddress=\"224.0.1.1\"", nullptr, 1}, Case{"ipv4MulticastAddress=\"\"", nullptr, 0}}) {
        // The capture must stand before the read whose traces it counts, and a new one for each
        // case keeps the counts apart.
        bxtest::TraceLines lines;
        const auto communications = Read(std::string("<agentCommunications ") + c.attributes + "/>");
        if (c.ipv6) {
            // ASSERT because the next line dereferences the optional. It ends the whole test, so
            // the cases after a failing one do not run.
            ASSERT_TRUE(communications.ipv6MulticastAddress) << c.attributes;
            EXPECT_EQ(communications.ipv6MulticastAddress->ToString(), c.ipv6) << c.attributes;
        } else {
            EXPECT_FALSE(communications.ipv6MulticastAddress) << c.attributes;
        }
        EXPECT_EQ(lines.Count("is not a valid link-local IPv4 multicast address."), c.warnings) << c.attributes;
    }
    // An address that is already IPv6 has no twin, and the helper answers with an empty result
    // instead of an exception.
    EXPECT_FALSE(ak::IPAddressExtensions::LinkLocalIPv4MulticastToIPv6(CIPAddress::Parse("ff02::fb")));
}

// One document holds the list rules together: duplicate ids are kept, incomplete ranges are
// accepted, and unknown elements are passed over while the known ones inside them are still read.
TEST(AgentCommunicationsTest, ServersRangesAndTheOrderedListKeepDocumentOrder) {
    const auto c = Read(
        "<agentCommunications specificDistributionServer=\"5\">"
        "  <distributionServer id=\"12\" authenticate=\"true\" uri=\"https://ds12.example.com/\" name=\"DS 12\" "
        "flat=\"false\"/>"
        "  <distributionServer id=\"13\" authenticate=\"false\"/>"
        "  <distributionServer id=\"12\" name=\"second twelve\"><ignored/></distributionServer>"
        "  <distributionServer id=\"14\" authenticate=\"1\" readCredentialId=\"cred\"/>"
        "  <ipRange lower=\"10.0.0.1\" upper=\"10.0.0.255\" primaryId=\"9\"><server id=\"13\"/><server/><server "
        "id=\"12\"/></ipRange>"
        "  <ipRange lower=\"10.1.0.1\" upper=\"10.1.0.255\" primaryId=\"2\" backupId=\"3\"/>"
        "  <ipRange lower=\"a\" upper=\"b\" backupId=\"3\"></ipRange>"
        "  <ipRange lower=\"c\" upper=\"d\"/>"
        "  <unknown><orderedDistributionServers><server id=\"14\"/><server "
        "id=\"12\"/></orderedDistributionServers></unknown>"
        "</agentCommunications>");
    ASSERT_EQ(c.distributionServers.size(), 4u);
    // Server 12 authenticates but names no credential, so its own id stands in as text. Server 13
    // does not authenticate and stays empty, and server 14 keeps the "cred" it was given.
    EXPECT_EQ(c.distributionServers[0].readCredentialId, "12");
    EXPECT_FALSE(c.distributionServers[0].flat);
    EXPECT_EQ(c.distributionServers[0].uri.GetHostName(), "ds12.example.com");
    EXPECT_EQ(c.distributionServers[1].readCredentialId, "");
    EXPECT_TRUE(c.distributionServers[1].flat);
    EXPECT_EQ(c.distributionServers[3].readCredentialId, "cred");

    ASSERT_EQ(c.ipRanges.size(), 4u);
    // No attribute in the document asks for this: the presence of ranges turns it on, while the
    // empty element leaves it false.
    EXPECT_TRUE(c.useIPRange);
    EXPECT_EQ(c.ipRanges[0].lower, "10.0.0.1");
    // Listed servers replace primaryId, so 9 does not appear. The child without an id is skipped,
    // which leaves 13 and 12 of three elements.
    EXPECT_EQ(c.ipRanges[0].serverIds, (std::vector<int32_t>{13, 12}));
    // Without server children the list is made of primaryId and then backupId.
    EXPECT_EQ(c.ipRanges[1].serverIds, (std::vector<int32_t>{2, 3}));
    // A missing primaryId holds its place as -1, so the backup stays second. A missing backupId
    // adds nothing, as the last range shows with a single -1.
    EXPECT_EQ(c.ipRanges[2].serverIds, (std::vector<int32_t>{-1, 3}));
    EXPECT_EQ(c.ipRanges[3].serverIds, (std::vector<int32_t>{-1}));

    // The ordered list wins over the specific server, and is read wherever it stands.
    EXPECT_EQ(c.orderedDistributionServers, (std::vector<int32_t>{14, 12}));

    ak::policy::CDistributionServer found;
    EXPECT_TRUE(c.GetDistributionServer(found, 12));
    EXPECT_EQ(found.name, "DS 12");  // the first of two with the same id
    // Created after the successful lookup, so the count covers the failed one alone.
    bxtest::TraceLines lines;
    EXPECT_FALSE(c.GetDistributionServer(found, 99));
    // A failed lookup leaves the output object as it was, so callers must go by the returned bool
    // and not by what the object holds.
    EXPECT_EQ(found.name, "DS 12");
    EXPECT_EQ(lines.Count("Distribution server with id 99 not found in distributionlist"), 1u);
}

// With server 5 defined, the specific id becomes the list {5}.
TEST(AgentCommunicationsTest, TheSpecificServerStandsInOnlyForAMissingOrderedList) {
    EXPECT_EQ(Read("<agentCommunications specificDistributionServer=\"5\"><distributionServer id=\"5\"/>"
                   "</agentCommunications>")
                  .orderedDistributionServers,
              std::vector<int32_t>{5});
    // The same id gives an empty list when the document defines no servers, so the attribute alone
    // is not enough.
    EXPECT_TRUE(Read("<agentCommunications specificDistributionServer=\"5\"/>").orderedDistributionServers.empty());
}

// Two manifestSettings elements show what is replaced and what is collected: the later uri
// overwrites the earlier one, while the trust rules of both are kept in document order.
TEST(AgentCommunicationsTest, ManifestTrustRulesNeedATextCertificate) {
    const auto c = Read(
        "<agentCommunications>"
        "<manifestSettings uri=\"https://first.example.com/m\"><trustRule subject=\"CN=A\">"
        "<issuerRootCert>MIIA</issuerRootCert><issuerRootCert/></trustRule></manifestSettings>"
        "<manifestSettings uri=\"https://second.example.com/m\"><trustRule subject=\"CN=B\">"
        "<issuerRootCert>  <!-- c --> MIIB</issuerRootCert></trustRule></manifestSettings>"
        "</agentCommunications>");
    EXPECT_EQ(c.manifestSettings.uri.GetHostName(), "second.example.com");
    ASSERT_EQ(c.manifestSettings.trustRules.size(), 2u);
    EXPECT_EQ(c.manifestSettings.trustRules[0].subject, "CN=A");
    // The empty issuerRootCert that follows neither clears this value nor adds a rule of its own.
    EXPECT_EQ(c.manifestSettings.trustRules[0].issuerRootCert, "MIIA");
    EXPECT_EQ(c.manifestSettings.trustRules[1].subject, "CN=B");
}

// Exception class and full message are both expected here, so a reworded message or a renamed
// parameter needs a change in this test as well.
TEST(AgentCommunicationsTest, EveryRefusalLeavesWithItsOwnFailure) {
    using pk::CArgumentException;
    using pk::CArgumentOutOfRangeException;
    using pk::CInvalidOperationException;
    const std::string open = "<agentCommunications>";
    const std::string close = "</agentCommunications>";
    // Complete in itself, so in the two cases that use it the uri is the only thing wrong.
    const std::string rule = "<trustRule subject=\"CN=A\"><issuerRootCert>MIIA</issuerRootCert></trustRule>";
    // The certificate must be a plain text node. The same characters in a CDATA section do not
    // count, and the rule is left without an anchor.
    EXPECT_EQ(FailureOf<CInvalidOperationException>(open +
                                                    "<manifestSettings uri=\"https://m.example.com/\">"
                                                    "<trustRule subject=\"CN=A\"><issuerRootCert><![CDATA[MIIA]]>"
                                                    "</issuerRootCert></trustRule></manifestSettings>" +
                                                    close),
              "Unable to anchor trust for manifest trust rule");
    // An empty uri passes the attribute lookup and is refused by the settings' own check. In the
    // next case the attribute is absent, so the lookup itself throws, with another class.
    EXPECT_EQ(FailureOf<CInvalidOperationException>(open + "<manifestSettings uri=\"\">" + rule +
                                                    "</manifestSettings>" + close),
              "Invalid manifest settings. Uri is missing");
    EXPECT_EQ(FailureOf<CArgumentException>(open + "<manifestSettings>" + rule + "</manifestSettings>" + close),
              "'Attribute 'uri' not found': parameter name: 'name'");
    EXPECT_EQ(FailureOf<CArgumentException>(open +
                                            "<manifestSettings uri=\"https://m.example.com/\"><trustRule>"
                                            "<issuerRootCert>MIIA</issuerRootCert></trustRule></manifestSettings>" +
                                            close),
              "'Attribute 'subject' not found': parameter name: 'name'");
    // Enum texts are matched by exact case: "ClientOnly" is the accepted form.
    EXPECT_EQ(FailureOf<CArgumentOutOfRangeException>("<agentCommunications peerDownload=\"clientonly\"/>"),
              "': argument is out of range, actual value was clientonly': parameter name: 'value'");
    // 70000 is above 65535, the largest uint16_t, and is refused instead of being cut to fit.
    EXPECT_EQ(
        FailureOf<CArgumentOutOfRangeException>("<agentCommunications multicastPort=\"70000\"/>"),
        "'Conversion out of range for uint16_t: argument is out of range, actual value was 70000': parameter name: "
        "'source'");
    EXPECT_EQ(FailureOf<CArgumentException>("<agentCommunications vendorOnly=\"yes\"/>"),
              "'Invalid argument for value: 'yes'': parameter name: 'value'");
    EXPECT_EQ(FailureOf<CArgumentException>("<agentCommunications><distributionServer id=\"x\"/>" + close),
              "'Cannot convert to int32_t': parameter name: 'source'");
    // Text that is no IPv4 address stops the read, unlike a well-formed address outside the
    // link-local block, which is only traced.
    EXPECT_EQ(FailureOf<pk::CException>("<agentCommunications ipv4MulticastAddress=\"224.0.0\"/>"),
              "'Invalid IPv4 address '224.0.0'': parameter name: 'argument'");
    // The outer element is refused although a valid one sits inside it. Skipping unknown elements
    // applies below agentCommunications, not to the element itself.
    EXPECT_EQ(FailureOf<CInvalidOperationException>("<a>" + open + close + "</a>"), "Unexpected element");
}

TEST(AgentCommunicationsTest, PeerDownloadTextsGoBothWays) {
    using ak::policy::PeerDownloadControl;
    using ak::policy::PeerDownloadControlExt;
    for (const char* text : {"Disabled", "ClientOnly", "ServerOnly", "ClientAndServer"})
        EXPECT_STREQ(PeerDownloadControlExt::ToString(PeerDownloadControlExt::Parse(text)), text);
    try {
        // The cast makes a value that has no text, which no parsed document can give.
        PeerDownloadControlExt::ToString(PeerDownloadControl(4));
        // Without this line the test would pass when ToString returns normally, since the checks
        // stand in the handler.
        FAIL() << "no exception";
    } catch (const pk::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParameterName(), "value");
        EXPECT_EQ(e.GetActualValue(), "4");
    }
}

}  // namespace
