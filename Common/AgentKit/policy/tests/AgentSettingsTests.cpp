// "agentSettings.xml" read into the agent's settings: defaults, ranges, server lists and a full document.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "PartReading.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace agent_settings_tests {

namespace {

using ak::policy::CAgentSettings;

// Reads a whole agentSettings document through the shared part reader and returns the settings by
// value. Child elements are read in the same call, so their failures come out of it too.
CAgentSettings ReadSettings(const std::string& document) {
    return policytest::ReadPart<CAgentSettings>(document, false);
}

template <typename Exception>
std::string SettingsFailureOf(const std::string& document) {
    return policytest::FailureOf<Exception>([&] { ReadSettings(document); });
}

// Covers the children as well: absent elements still leave usable settings with their own
// defaults. The MQTT settings are the exception, being optional and empty until a document
// supplies them.
TEST(AgentSettingsTest, AnEmptyDocumentGivesEveryDefault) {
    const auto s = ReadSettings("<agentSettings/>");
    EXPECT_TRUE(s.isListening);
    EXPECT_EQ(s.listeningPort, 0);
    EXPECT_EQ(s.maxLogSize, 5000000u);
    EXPECT_EQ(s.loggingLevel, ak::policy::LoggingLevel::Normal);
    EXPECT_EQ(s.fileTransferSettings.minRetryWait, 30u);
    EXPECT_EQ(s.fileTransferSettings.maxRetryWait, 1800u);
    EXPECT_TRUE(s.fileTransferSettings.relyingParties.empty());
    EXPECT_TRUE(s.agentSupportSettings.relyingParties.empty());
    EXPECT_EQ(s.telemetryDestination, ak::policy::TelemetryDestination::Direct);
    EXPECT_FALSE(s.mqttSettings);
    EXPECT_EQ(s.managedContentCacheSettings.maxCacheSizeMB, 5000u);
    EXPECT_EQ(s.managedContentCacheSettings.minimumPercentDiskFree, 10);
    EXPECT_TRUE(s.agentCommunications.vendorOnly);
}

// Numbers, enum texts and booleans each have their own refusal, and a bad attribute stops the
// whole read instead of falling back to its default.
TEST(AgentSettingsTest, AttributeValuesAndTheirRefusals) {
    using pk::CArgumentException;
    using pk::CArgumentOutOfRangeException;
    // The largest port that fits. The 70000 of the next case would wrap to 4464 if it were cut to
    // 16 bits, so it must be refused.
    EXPECT_EQ(ReadSettings("<agentSettings listeningPort=\"65535\"/>").listeningPort, 65535);
    EXPECT_EQ(SettingsFailureOf<CArgumentOutOfRangeException>("<agentSettings listeningPort=\"70000\"/>"),
              "'Conversion out of range for uint16_t: argument is out of range, actual value was 70000': parameter "
              "name: 'source'");
    // This is 2 to the power of 32, one more than uint32_t can hold. Cut to 32 bits it would
    // become 0.
    EXPECT_EQ(SettingsFailureOf<CArgumentOutOfRangeException>("<agentSettings maxLogSize=\"4294967296\"/>"),
              "'Conversion out of range for uint32_t: argument is out of range, actual value was 4294967296': "
              "parameter name: 'source'");
    // Text that is no number fails with CArgumentException, while a number that is too large fails
    // with the out-of-range class.
    EXPECT_EQ(SettingsFailureOf<CArgumentException>("<agentSettings maxLogSize=\"many\"/>"),
              "'Cannot convert to uint32_t': parameter name: 'source'");
    EXPECT_EQ(SettingsFailureOf<CArgumentOutOfRangeException>("<agentSettings loggingLevel=\"normal\"/>"),
              "': argument is out of range, actual value was normal': parameter name: 'value'");
    // The trailing space is part of the text: values are not trimmed before they are matched.
    EXPECT_EQ(SettingsFailureOf<CArgumentOutOfRangeException>("<agentSettings telemetryDestination=\"Direct \"/>"),
              "': argument is out of range, actual value was Direct ': parameter name: 'value'");
    // Booleans are matched by case as well. "0", "1", "true" and "false" are the forms the
    // documents in these tests use.
    EXPECT_EQ(SettingsFailureOf<CArgumentException>("<agentSettings isListening=\"True\"/>"),
              "'Invalid argument for value: 'True'': parameter name: 'value'");
    EXPECT_EQ(SettingsFailureOf<pk::CInvalidOperationException>("<other/>"),
              "Reader must be positioned on an element or attribute");
    // The counterpart to the refusals above: "0", "None" and "DontSend" are accepted together in
    // one element.
    EXPECT_EQ(ReadSettings("<agentSettings isListening=\"0\" loggingLevel=\"None\" telemetryDestination=\"DontSend\"/>")
                  .telemetryDestination,
              ak::policy::TelemetryDestination::DontSend);
}

TEST(AgentSettingsTest, LoggingLevelTextsGoBothWays) {
    using ak::policy::LoggingLevelExt;
    for (const char* text : {"None", "Errors", "Normal", "Verbose"})
        EXPECT_STREQ(LoggingLevelExt::ToString(LoggingLevelExt::Parse(text)), text);
    // A value without a text throws, so an enumerator added later needs its text in the table too.
    EXPECT_THROW(LoggingLevelExt::ToString(ak::policy::LoggingLevel(4)), pk::CArgumentOutOfRangeException);
}

// An entry is kept only when both of its URLs have a host. Incomplete entries are dropped without
// a failure, so one of them does not cost the rest of the list.
TEST(AgentSettingsTest, RelyingPartiesNeedBothHostsAndKeepDocumentOrder) {
    const auto s = ReadSettings(
        "<agentSettings>"
        "<fileTransferSettings minRetryWait=\"10\" maxRetryWait=\"20\">"
        "<uri sts=\"https://sts/\" rp=\"https://a.example.com/\"/><uri rp=\"https://only-rp.example.com/\"/>"
        "<uri sts=\"\" rp=\"https://empty-sts.example.com/\"/></fileTransferSettings>"
        "<unknown><fileTransferSettings maxRetryWait=\"99\"><uri sts=\"https://sts/\" rp=\"https://b.example.com/\"/>"
        "</fileTransferSettings></unknown>"
        "<agentSupportSettings><uri rp=\"https://s1.example.com/\" sts=\"https://sts/\"/>"
        "<uri sts=\"https://sts/\" rp=\"https://s2.example.com/\"/></agentSupportSettings>"
        "</agentSettings>");
    const auto& uploads = s.fileTransferSettings.relyingParties;
    // Four entries were given for uploads. The one without sts and the one with an empty sts are
    // gone, which leaves a and b.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].rpUri.GetHostName(), "a.example.com");
    EXPECT_EQ(uploads[1].rpUri.GetHostName(), "b.example.com");  // read inside an unknown element too
    // The attributes stand in the opposite order to the support entry s1, so this shows that they
    // are told apart by name.
    EXPECT_EQ(uploads[0].stsUri.GetHostName(), "sts");
    // The second fileTransferSettings element names only the maximum, and the 10 from the first
    // one stays.
    EXPECT_EQ(s.fileTransferSettings.minRetryWait, 10u);
    EXPECT_EQ(s.fileTransferSettings.maxRetryWait, 99u);  // the last value given
    ASSERT_EQ(s.agentSupportSettings.relyingParties.size(), 2u);
    EXPECT_EQ(s.agentSupportSettings.relyingParties[1].rpUri.GetHostName(), "s2.example.com");
}

// Each cache element starts again from the defaults, unlike fileTransferSettings, where a later
// element leaves unnamed values alone.
TEST(AgentSettingsTest, TheCacheLimitsAreResetByEachElement) {
    // The percentage ends up as the low byte of the number: 300 - 256 = 44. No exception is
    // thrown, in contrast to the listening port.
    EXPECT_EQ(ReadSettings(
                  "<agentSettings><agentManagedContentCacheSettings minimumPercentDiskFree=\"300\"/></agentSettings>")
                  .managedContentCacheSettings.minimumPercentDiskFree,
              44);
    // The second element has no attributes, and that is enough to put 1 and 2 back to 5000 and 10.
    const auto s = ReadSettings(
        "<agentSettings><agentManagedContentCacheSettings maxCacheSizeMB=\"1\" minimumPercentDiskFree=\"2\"/>"
        "<agentManagedContentCacheSettings/></agentSettings>");
    EXPECT_EQ(s.managedContentCacheSettings.maxCacheSizeMB, 5000u);
    EXPECT_EQ(s.managedContentCacheSettings.minimumPercentDiskFree, 10);
}

// The settings are stored only if at least one server was usable, so code that finds them present
// can count on a broker.
TEST(AgentSettingsTest, MqttSettingsAreKeptOnlyWithBrokers) {
    // Carries both URLs. The server in the first check lacks sts and is dropped, which leaves its
    // element without brokers.
    const std::string broker = "<server sts=\"https://sts.example.com/\" rpUri=\"wss://b.example.com/\"/>";
    EXPECT_FALSE(
        ReadSettings("<agentSettings><mqttSettings><server rpUri=\"wss://b/\"/></mqttSettings></agentSettings>")
            .mqttSettings);
    // The middle element has no usable server. It must not stop the read, and the last element
    // with a broker decides the result.
    const auto s = ReadSettings("<agentSettings><mqttSettings clientId=\"first\">" + broker +
                                "</mqttSettings>"
                                "<mqttSettings clientId=\"refused\"><server/></mqttSettings>"
                                "<mqttSettings clientId=\"second\">" +
                                broker + "</mqttSettings></agentSettings>");
    ASSERT_TRUE(s.mqttSettings);
    EXPECT_EQ(s.mqttSettings->clientId, "second");
}

// Neither the settings nor the communications reader swallows what a nested element throws: class
// and message arrive unchanged from two levels further down.
TEST(AgentSettingsTest, FailuresInsideChildrenLeaveTheRead) {
    EXPECT_EQ(SettingsFailureOf<pk::CArgumentOutOfRangeException>(
                  "<agentSettings><mqttSettings><server authtype=\"Basic\"/></mqttSettings></agentSettings>"),
              "': argument is out of range, actual value was Basic': parameter name: 'value'");
    EXPECT_EQ(
        SettingsFailureOf<pk::CInvalidOperationException>(
            "<agentSettings><agentCommunications><manifestSettings uri=\"https://m/\"><trustRule subject=\"s\">"
            "<issuerRootCert><![CDATA[MIIA]]></issuerRootCert></trustRule></manifestSettings></agentCommunications>"
            "</agentSettings>"),
        "Unable to anchor trust for manifest trust rule");
    // The element has no trust rules and still passes, since only the uri is required here.
    EXPECT_EQ(
        SettingsFailureOf<pk::CInvalidOperationException>(
            "<agentSettings><agentCommunications><manifestSettings uri=\"x\"/></agentCommunications></agentSettings>"),
        "<none>");  // "x" becomes https://x, a URL with a host
}

// Reads the sample document from the test data and compares the model field by field, so a change
// to that file has to be matched here.
TEST(AgentSettingsTest, TheFullDocumentParsesToTheExpectedModel) {
    // Binary mode hands the bytes to the reader without any newline translation.
    std::ifstream file(std::string(POLICY_TEST_DATA) + "/agentSettings.xml", std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from taking this line as a
    // function declaration.
    const std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives an empty string. Stopping here shows a wrong data path as
    // such and not as a parse failure.
    ASSERT_FALSE(document.empty());
    const auto s = ReadSettings(document);

    // The values in this group differ from the defaults checked in the first test, so they can
    // only have come from the document.
    EXPECT_FALSE(s.isListening);
    EXPECT_EQ(s.listeningPort, 8081);
    EXPECT_EQ(s.maxLogSize, 7000000u);
    EXPECT_EQ(s.loggingLevel, ak::policy::LoggingLevel::Verbose);
    EXPECT_EQ(s.telemetryDestination, ak::policy::TelemetryDestination::Console);
    EXPECT_EQ(s.fileTransferSettings.minRetryWait, 60u);
    EXPECT_EQ(s.fileTransferSettings.maxRetryWait, 3600u);
    ASSERT_EQ(s.fileTransferSettings.relyingParties.size(), 2u);
    EXPECT_EQ(s.fileTransferSettings.relyingParties[1].rpUri.ToString(), "https://results2.example.com/upload");
    ASSERT_EQ(s.agentSupportSettings.relyingParties.size(), 1u);
    EXPECT_EQ(s.agentSupportSettings.relyingParties[0].stsUri.ToString(), "https://sts.example.com/token");

    const auto& c = s.agentCommunications;
    EXPECT_FALSE(c.vendorOnly);
    EXPECT_TRUE(c.vendorAsBackup);
    EXPECT_EQ(c.proxyCredentialId, "proxy-1");
    EXPECT_EQ(c.allowedLanUtilizationPercent, 80u);
    EXPECT_EQ(c.allowedWanUtilizationPercent, 100u);
    EXPECT_EQ(c.peerDownload, ak::policy::PeerDownloadControl::ClientOnly);
    EXPECT_EQ(c.multicastPort, 5353);
    ASSERT_TRUE(c.ipv6MulticastAddress);
    // The same address that the twin rule derives from 224.0.0.251.
    EXPECT_EQ(c.ipv6MulticastAddress->ToString(), "ff12::8000:fb");
    ASSERT_EQ(c.distributionServers.size(), 2u);
    EXPECT_EQ(c.distributionServers[0].readCredentialId, "1");
    EXPECT_EQ(c.distributionServers[1].readCredentialId, "cred-2");
    ASSERT_EQ(c.ipRanges.size(), 1u);
    EXPECT_EQ(c.ipRanges[0].serverIds, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(c.orderedDistributionServers, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(c.manifestUri.GetHostName(), "dl.example.com");
    ASSERT_EQ(c.manifestSettings.trustRules.size(), 1u);
    EXPECT_EQ(c.manifestSettings.trustRules[0].issuerRootCert, "MIIBroot");

    // ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(s.mqttSettings);
    EXPECT_EQ(s.mqttSettings->tenantId, "tenant-1");
    ASSERT_EQ(s.mqttSettings->servers.size(), 1u);
    EXPECT_EQ(s.mqttSettings->servers[0].name, "primary");
    EXPECT_EQ(s.mqttSettings->servers[0].rpUri.ToString(), "mqtts://broker.example.com:8883/");
    EXPECT_EQ(s.mqttSettings->servers[0].tokenRequestScope, "mqtt");
    EXPECT_EQ(s.mqttSettings->subscriptions[0].formats, std::vector<std::string>{"json"});
    EXPECT_EQ(s.mqttSettings->deviceStatusTopic, "agents/[agentid]/status");
    // The hash is already filled when the read returns, as the test does not ask for it. Only its
    // length is checked, so editing the sample document needs no new hash value here.
    EXPECT_EQ(s.mqttSettings->hash.size(), 32u);

    EXPECT_EQ(s.managedContentCacheSettings.maxCacheSizeMB, 2048u);
    EXPECT_EQ(s.managedContentCacheSettings.minimumPercentDiskFree, 15);
}

}  // namespace

}  // namespace agent_settings_tests
