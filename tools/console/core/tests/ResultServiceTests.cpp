// The console's result service: its document parser's refusals, the token rule, and the agent's own upload
// documents opened with the console key and kept for the control endpoint; the default policy's file
// transfer settings as the agent reads them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/AgentKit/results/ResultHeader.h"
#include "Common/PlatformKit/core/XmlReader.h"
#include "tests/support/TempDir.h"
#include "tools/console/core/AgentSupportService.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/ResultService.h"
#include "tools/console/core/TokenRequest.h"

namespace console {
namespace {

using Bytes = std::vector<uint8_t>;
// Tokens are issued and checked at this same fixed second, so no test depends on the machine's
// clock.
constexpr int64_t kNow = 1'800'000'000;
const char* kAgent = "5c0ffee0-1d2e-4f30-8a41-b2c3d4e5f607";

// The whole chain is built for each test in its own temporary folder: state folder, keys, token
// service, support service, result service. The result service gets its keys through a callback
// into the support service instead of a fixed list, so a certificate replaced in the middle of a
// test is seen by the next document it opens.
class ConsoleResultServiceTest : public ::testing::Test {
protected:
    ConsoleResultServiceTest()
        : folder(temp.path() / "state"),
          pki(folder),
          tokens(pki.consoleIdN(), pki.tokenKey()),
          support(pki, tokens),
          service(pki.consoleIdN(), tokens, [this] { return support.consoleIdentities(); }) {}

    // An upload document the agent makes, encrypted to the given certificate (the console's by default).
    std::string Document(const Bytes& result, const std::string& instanceId = "", X509* certificate = nullptr,
                         const ak::results::CUploadSeam& seam = ak::results::CUploadSeam::System()) {
        // The agent's own code builds the document, so these tests fail if the agent's writer and
        // the console's parser drift apart. The sender values are fixed because the tests compare
        // some of them with what the console keeps.
        ak::results::CResultSender sender;
        sender.consoleCertificate =
            pk::crypto::CCertificate(Base64DerOf(certificate ? certificate : pki.console().certificate.get()));
        sender.consoleId = pk::CGuid(pki.consoleId());
        sender.agentId = "00FF10";
        sender.hostName = "mac";
        sender.fqdn = "local";
        sender.platform.version = "14.2.1";
        sender.platform.osFamily = pk::OSType::Mac;
        const Bytes document = ak::results::CResultHeader::AddHeaderForUpload(
            sender, seam, pk::CGuid("00112233-4455-6677-8899-AABBCCDDEEFF"),
            pk::CGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), instanceId, result);
        // The document is binary and may hold zero bytes, so the string is built from its range
        // and not from a C string, which would end at the first zero.
        return std::string(document.begin(), document.end());
    }
    // The defaults give a token that is accepted for kAgent; a test passes another agent or scope
    // to get one that is well signed but must be refused.
    std::string Bearer(const std::string& agent = kAgent, const std::string& scope = "agent_support") {
        return "Bearer " + tokens.issueFor(agent, scope, kNow);
    }

    // Members are constructed in the order they are declared here, whatever the initialiser list
    // says, and each one uses those before it. Moving a line can hand a constructor an object that
    // does not exist yet. Destruction runs backwards, so the temporary folder goes last.
    bxtest::TempDir temp;
    StateFolder folder;
    ConsolePki pki;
    TokenService tokens;
    AgentSupportService support;
    ResultService service;
};

// One header entry: the tag as a signed 16-bit number, then the value's length in 16 bits, both
// low byte first, then the value. Entry(-11, "x") gives F5 FF 01 00 78. The length field holds at
// most 65535, so longer values would not fit.
std::string Entry(int16_t tag, const std::string& value) {
    std::string bytes{char(tag & 0xFF), char((uint16_t(tag) >> 8) & 0xFF), char(value.size() & 0xFF),
                      char(value.size() >> 8)};
    return bytes + value;
}

TEST(ConsoleResultDocument, ParserRefusalsNameTheirReason) {
    // Four zero bytes end the header. Read as an entry they would be tag 0 with length 0.
    const std::string end(4, '\0');
    const std::string block(16, 'c');
    std::string many = "QVBHDR01";
    // The tags rise from 1 to 257, so the order rule holds throughout and the count alone, one
    // over the limit of 256, causes the refusal.
    for (int tag = 1; tag <= 257; ++tag) many += Entry(int16_t(tag), "");
    // Tags must rise strictly as signed numbers: 7 then 5, 5 twice and -10 then -11 are refused,
    // while -11 then 100 passes, though as unsigned -11 would be 65525. The entry that runs past
    // the end declares 9 bytes and has 2; its literal needs an explicit length because it contains
    // zeros. The payload must be one or more blocks of 16 bytes, so both 0 and 17 bytes are
    // refused.
    const struct {
        std::string body;
        std::string why;  // "" accepted
    } cases[] = {
        {"", "no upload document magic"},
        {"QVBHDR02" + end + block, "no upload document magic"},
        {"QVBHDR01", "the header has no terminator"},
        {"QVBHDR01" + Entry(5, "ab"), "the header has no terminator"},
        {"QVBHDR01" + std::string("\x05\x00\x09\x00", 4) + "ab", "entry 5 runs past the end"},
        {"QVBHDR01" + Entry(7, "") + Entry(5, "") + end + block, "tag 5 out of order"},
        {"QVBHDR01" + Entry(5, "") + Entry(5, "") + end + block, "tag 5 out of order"},
        {"QVBHDR01" + Entry(-10, "") + Entry(-11, "") + end + block, "tag -11 out of order"},
        {"QVBHDR01" + Entry(-11, "x") + Entry(100, "y") + end, "the payload is no whole number of cipher blocks"},
        {"QVBHDR01" + end + block + "c", "the payload is no whole number of cipher blocks"},
        {many + end + block, "more than 256 header entries"},
        {"QVBHDR01" + Entry(-11, "x") + Entry(2020, "id") + end + block, ""},
        {"QVBHDR01" + end + block + block, ""},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto document = ParseResultDocument(c.body, why);
        // The reason stays empty exactly when a document is returned, so callers may test either
        // one.
        EXPECT_EQ(why, c.why) << c.body.size();
        EXPECT_EQ(document.has_value(), c.why.empty());
    }
    std::string why;
    // Acceptance alone would not show that the pieces were cut in the right places, so one good
    // document is taken apart: entries in file order, a lookup by tag, and the payload without the
    // terminator.
    const auto document = ParseResultDocument("QVBHDR01" + Entry(-11, "x") + Entry(2020, "id") + end + block, why);
    ASSERT_TRUE(document);
    ASSERT_EQ(document->entries.size(), 2u);
    EXPECT_EQ(document->entries[0].first, -11);
    EXPECT_EQ(*document->find(2020), (Bytes{'i', 'd'}));
    EXPECT_EQ(document->payload, Bytes(16, 'c'));
}

TEST_F(ConsoleResultServiceTest, OpensTheAgentsDocumentAndKeepsTheResult) {
    // The zero and the 0xFF make the result something other than text. They would be lost or
    // rejected if it were kept as a plain JSON string, which is why the kept form is Base64 and
    // the size, 6, counts the raw bytes.
    const Bytes result{'<', 'r', '/', '>', 0, 0xFF};
    const auto answer = service.handle(pki.consoleIdN(), kAgent, Bearer(), Document(result, "inst-7"), kNow);
    ASSERT_EQ(answer.status, 200) << answer.body;
    nlohmann::json kept = service.results();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["agent"], kAgent);
    EXPECT_EQ(kept[0]["result"], EncodeBase64(result));
    EXPECT_EQ(kept[0]["size"], 6);
    EXPECT_EQ(kept[0]["instanceId"], "inst-7");
    EXPECT_EQ(kept[0]["engineId"], "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(kept[0]["resultType"], "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(kept[0]["accountKind"], "machine");
    EXPECT_EQ(kept[0]["agentId"], "00FF10");
    EXPECT_EQ(kept[0]["consoleId"], pk::CGuid(pki.consoleId()).ToString('D'));
    // Header values are listed under their decimal tag as hex text of the raw bytes, in the order
    // they were stored.
    EXPECT_EQ(kept[0]["tags"]["-11"], "03000000");
    EXPECT_FALSE(kept[0]["tags"].contains("2002"));
    // The outcome describes the upload and must not carry the content of the result.
    EXPECT_EQ(answer.outcome.find("<r/>"), std::string::npos);

    // The console id of the path in either form and letter case.
    const std::string dForm = pk::CGuid(pki.consoleId()).ToString('D');
    // An empty result is accepted although the parser refuses an empty payload: the cipher's
    // padding still fills one block.
    EXPECT_EQ(service.handle(dForm, kAgent, Bearer(), Document({}), kNow).status, 200);
    EXPECT_EQ(service.results().back()["size"], 0);
    service.clear();
    EXPECT_TRUE(service.results().empty());
}

TEST_F(ConsoleResultServiceTest, TokenRuleOfTheAgentSupportService) {
    // One good document serves all rows, so a refusal can only come from the path or the token.
    // The last row proves that the document itself is accepted.
    const std::string document = Document({1, 2, 3});
    const struct {
        std::string consoleId;
        std::string authorization;
        int status;
        const char* why;
    } cases[] = {
        {pki.consoleIdN(), "", 401, "no bearer token"},
        {pki.consoleIdN(), "Basic abc", 401, "no bearer token"},
        {pki.consoleIdN(), "Bearer x.y.z", 401, "token not valid"},
        {pki.consoleIdN(), Bearer(kAgent, "other"), 401, "token of another scope"},
        {pki.consoleIdN(), Bearer("another-agent"), 401, "token of another agent"},
        {"11111111-2222-3333-4444-555555555555", Bearer(), 404, "another console"},
        {pki.consoleIdN(), Bearer(), 200, nullptr},
    };
    for (const auto& c : cases) {
        const auto answer = service.handle(c.consoleId, kAgent, c.authorization, document, kNow);
        EXPECT_EQ(answer.status, c.status) << c.authorization;
        // The accepted row has no reason, and its body is not searched for an error.
        if (c.why) {
            EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.why);
        }
    }
    // Seven uploads were tried and one was accepted; a refused one must leave nothing behind.
    EXPECT_EQ(service.results().size(), 1u);
}

TEST_F(ConsoleResultServiceTest, DocumentsItCannotOpen) {
    // Issued by the console's own authority, so the difference that matters is the key and not who
    // signed the certificate.
    const Identity other = IssueIdentity("other console", pki.authority());
    // A fixed key and IV: the changed last byte gives the same wrong padding at every run.
    auto seam = ak::results::CUploadSeam::System();
    seam.newCipher = [] { return pk::crypto::CAes::Create(qvstd::zeromemory_bytes(16, 0x42), Bytes(16, 0x24)); };
    std::string corrupt = Document({9, 9, 9}, "", nullptr, seam);
    // Changing one bit of the last cipher block scrambles that whole block when it is decrypted,
    // and the padding sits there. With a random key, about one run in 256 would still show valid
    // padding by chance.
    corrupt.back() ^= 1;
    std::string wrongKey = Document({9});
    {
        // The other key's wrapped key in place of ours: the right key identifier, a key that does not unwrap.
        std::string why;
        auto mine = *ParseResultDocument(wrongKey, why);
        auto theirs = *ParseResultDocument(Document({9}, "", other.certificate.get()), why);
        // The wrapped key is found by its bytes, so the test needs no knowledge of where the entry
        // lies. The swap replaces 256 bytes, the size a 2048-bit RSA key gives, with as many
        // others, so the entry's length field stays true and the parser still accepts the
        // document.
        const size_t at = wrongKey.find(std::string(mine.find(102)->begin(), mine.find(102)->end()));
        ASSERT_NE(at, std::string::npos);
        wrongKey.replace(at, 256, std::string(theirs.find(102)->begin(), theirs.find(102)->end()));
    }
    const struct {
        std::string body;
        const char* why;
    } cases[] = {
        {Document({1}, "", other.certificate.get()), "the document names no key of this console"},
        {corrupt, "the payload does not decrypt"},
        {wrongKey, "the key does not unwrap to 16 bytes"},
        {"QVBHDR01" + Entry(151, "k") + std::string(4, '\0') + std::string(16, 'c'),
         "the document names no key of this console"},
        {"QVBHDR01" + std::string(4, '\0') + std::string(16, 'c'), "no console key identifier"},
        {"garbage", "no upload document magic"},
    };
    for (const auto& c : cases) {
        // accept is called directly, without the console id and token checks of handle, so each
        // 400 comes from the document alone.
        const auto answer = service.accept(kAgent, c.body);
        EXPECT_EQ(answer.status, 400) << c.why;
        EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.why);
    }
    EXPECT_TRUE(service.results().empty());
}

TEST_F(ConsoleResultServiceTest, AReplacedConsoleCertificateStillOpensOlderDocuments) {
    const std::string before = Document({1});
    nlohmann::json replaced;
    ASSERT_EQ(support.replaceConsoleCertificate("{}", replaced), "");
    // The newest identity comes first in the support service's list, while pki.console() still
    // holds the one from before the replacement.
    const X509* current = support.consoleIdentities().front()->certificate.get();
    EXPECT_NE(current, pki.console().certificate.get());
    // Both directions matter: an agent may still send a document made for the earlier certificate,
    // and one made for the new certificate must open at once.
    EXPECT_EQ(service.accept(kAgent, before).status, 200);
    EXPECT_EQ(service.accept(kAgent, Document({2}, "", const_cast<X509*>(current))).status, 200);
}

TEST_F(ConsoleResultServiceTest, KeepsTheNewestThousand) {
    // The same document is sent each time; only the agent's name differs, and repeats are kept as
    // separate results.
    const std::string document = Document({7});
    for (int i = 0; i < 1002; ++i) ASSERT_EQ(service.accept("agent-" + std::to_string(i), document).status, 200);
    nlohmann::json kept = service.results();
    ASSERT_EQ(kept.size(), 1000u);
    // Of agents 0 to 1001 the two oldest, 0 and 1, have been dropped, so the list runs from 2 to
    // 1001, oldest first.
    EXPECT_EQ(kept.front()["agent"], "agent-2");
    EXPECT_EQ(kept.back()["agent"], "agent-1001");
}

TEST(ConsoleDefaultPolicy, FileTransferSettingsAsTheAgentReadsThem) {
    // An empty spec gives the defaults. The last row uses both ends of the 32-bit unsigned range,
    // where a signed conversion on the way would change the maximum.
    const struct {
        const char* spec;
        uint32_t minimum, maximum;
    } cases[] = {
        {"{}", 30, 1800},
        {R"({"minRetryWait":5,"maxRetryWait":60})", 5, 60},
        {R"({"minRetryWait":0,"maxRetryWait":4294967295})", 0, 4294967295u},
    };
    for (const auto& c : cases) {
        const std::string xml = DefaultAgentSettings("https://localhost:4431", nlohmann::json::parse(c.spec));
        const Bytes bytes(xml.begin(), xml.end());  // the reader reads it in place
        pk::CXmlReader reader(bytes);
        ak::policy::CAgentSettings settings;
        settings.Read(reader);
        const auto& transfer = settings.fileTransferSettings;
        EXPECT_EQ(transfer.minRetryWait, c.minimum) << c.spec;
        EXPECT_EQ(transfer.maxRetryWait, c.maximum) << c.spec;
        ASSERT_EQ(transfer.relyingParties.size(), 1u);
        EXPECT_EQ(transfer.relyingParties[0].rpUri.ToString(), "https://localhost:4431/rs");
        // The base address has no slash at its end, so a path added to it does not get a double
        // one.
        EXPECT_EQ(transfer.relyingParties[0].rpUri.GetPath() + "/agentsupport", "/rs/agentsupport");
        EXPECT_EQ(transfer.relyingParties[0].stsUri.ToString(), "https://localhost:4431/sts/token");
        ASSERT_EQ(settings.agentSupportSettings.relyingParties.size(), 1u);
        EXPECT_EQ(settings.agentSupportSettings.relyingParties[0].rpUri.ToString(), "https://localhost:4431/");
    }
    // Values outside the range must throw and not wrap: cut to 32 bits, -1 would become 4294967295
    // and 4294967296 would become 0, both of which look like valid waits.
    for (const char* refused : {R"({"minRetryWait":-1})", R"({"maxRetryWait":4294967296})", R"({"minRetryWait":"x"})"})
        EXPECT_ANY_THROW(DefaultAgentSettings("https://localhost:4431", nlohmann::json::parse(refused))) << refused;
}

TEST(ConsoleDefaultPolicy, AnMqttBrokerGivesTheAgentMqttSettings) {
    // The text is no real certificate. It holds the characters XML reserves, so it survives only
    // if the writer escapes them and the reader restores them.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB&<>\"x\n-----END CERTIFICATE-----\n";
    const nlohmann::json spec{{"mqttBroker", "mqtts://127.0.0.1:8883"}, {"mqttCertificate", pem}};
    for (const bool withBroker : {true, false}) {
        const std::string xml =
            DefaultAgentSettings("https://localhost:4431", withBroker ? spec : nlohmann::json::object());
        const Bytes bytes(xml.begin(), xml.end());
        pk::CXmlReader reader(bytes);
        ak::policy::CAgentSettings settings;
        settings.Read(reader);
        // Without a broker the settings must be absent, not present and empty.
        ASSERT_EQ(settings.mqttSettings.has_value(), withBroker);
        if (!withBroker) continue;
        const auto& mqtt = *settings.mqttSettings;
        ASSERT_EQ(mqtt.servers.size(), 1u);
        EXPECT_EQ(mqtt.servers[0].authType, ak::policy::AuthType::Anonymous);
        EXPECT_EQ(mqtt.servers[0].rpUri.ToString(), "mqtts://127.0.0.1:8883");
        // The certificate comes back byte for byte, line breaks included.
        EXPECT_EQ(mqtt.servers[0].serverCertificate, pem);
        // The bracketed placeholders must reach the agent's settings unexpanded, here and in the
        // subscription below.
        EXPECT_EQ(mqtt.clientId, "agt-[tenantid]-[agentid]");
        ASSERT_EQ(mqtt.subscriptions.size(), 1u);
        EXPECT_EQ(mqtt.subscriptions[0].value, "agents/[agentid]/commands");
        EXPECT_FALSE(mqtt.hash.empty());
        // The file transfer settings stay as they were.
        EXPECT_EQ(settings.fileTransferSettings.relyingParties.size(), 1u);
    }
    // A broker that is not a string is refused while the policy is made, before an agent could
    // read it.
    EXPECT_ANY_THROW(DefaultAgentSettings("https://localhost:4431", nlohmann::json{{"mqttBroker", 1}}));
}

}  // namespace
}  // namespace console
