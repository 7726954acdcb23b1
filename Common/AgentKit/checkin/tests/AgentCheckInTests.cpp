// Check-in end to end: a client program of the agent bundle registers with the local console, checks in and
// applies what the console assigned for it (policies, credentials, attachments, a replacement console
// certificate) through the real secure store service, policy store and certificate services. Each test is
// one scenario with one console and one bundle: they start several programs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "tests/support/AgentBundle.h"
#include "tests/support/TestPki.h"

namespace checkintest {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Register gives this to the console first and then to the agent; the registration succeeds
// because both sides hold the same text.
const std::string kCheckInCookie = "enrol-Key-0043";
// The id that a request must name as runningPolicyId once the console's default policy is in
// place.
const std::string kDefaultPolicyId = "5E1C0A7D-3B2F-4C6E-9A8D-7F6E5D4C3B2A";

// The buffer has room for the terminating zero that EVP_EncodeBlock writes but does not count.
// Four bytes give 4 * ((4 + 2) / 3) + 1 = 9 characters of room and a result of 8, and the resize
// drops the zero.
std::string CheckInBase64(const Bytes& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), int(bytes.size()));
    text.resize(size_t(size));
    return text;
}

// Text that does not decode gives an empty vector, so a bad value shows up as a failed comparison
// in the test.
Bytes CheckInUnbase64(const std::string& text) {
    Bytes bytes(text.size() / 4 * 3 + 3);
    const int size =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (size < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes. Four characters ending in two '='
    // return 3, and taking off one for each '=' leaves the single real byte. The length tests keep
    // empty text from being read before its start.
    bytes.resize(size_t(size) - (text.size() >= 1 && text.back() == '=') -
                 (text.size() >= 2 && text[text.size() - 2] == '='));
    return bytes;
}

// Upper case and high digit first, as the client prints thumbprints, so that the texts compare
// directly: 0x5A gives "5A".
std::string CheckInHex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A certificate-control message: the magic, then one entry per (operation, store name, thumbprint, certificate).
struct ControlEntry {
    // The tests use 1 to add a certificate to a store, 3 to distrust one by its thumbprint and 7
    // as an operation the agent does not support.
    uint16_t operation;
    // A text or certificate left empty produces no field at all, not a field of length 0.
    std::string storeName;
    std::string thumbprint;
    Bytes certificate;
};

// An entry is a 4-byte length followed by its fields, and a field is a 2-byte tag, a 2-byte length
// and the value, numbers low byte first. Operation 7 with nothing else gives the field 03 00 02 00
// 07 00, preceded by the length 06 00 00 00.
Bytes ControlMessage(const std::vector<ControlEntry>& entries) {
    Bytes message{0x00, 0x01, 0x43, 0x43};
    // Keeps only the low 16 bits, so a field's value has to stay below 65536 bytes for its length
    // to be right.
    const auto put16 = [](Bytes& to, size_t value) {
        to.push_back(uint8_t(value));
        to.push_back(uint8_t(value >> 8));
    };
    for (const auto& entry : entries) {
        Bytes fields;
        const auto field = [&](uint16_t tag, const Bytes& value) {
            put16(fields, tag);
            put16(fields, value.size());
            fields.insert(fields.end(), value.begin(), value.end());
        };
        field(3, {uint8_t(entry.operation), uint8_t(entry.operation >> 8)});
        if (!entry.storeName.empty()) field(4, Bytes(entry.storeName.begin(), entry.storeName.end()));
        if (!entry.thumbprint.empty()) field(2, Bytes(entry.thumbprint.begin(), entry.thumbprint.end()));
        if (!entry.certificate.empty()) field(1, entry.certificate);
        // Counts the fields only and not these four bytes themselves.
        const uint32_t length = uint32_t(fields.size());
        for (int shift = 0; shift < 32; shift += 8) message.push_back(uint8_t(length >> shift));
        message.insert(message.end(), fields.begin(), fields.end());
    }
    return message;
}

// Drives the agent through a client program that takes tab-separated commands, and drives the
// console through its control requests. A test assigns something at the console, lets the agent
// check in, then compares the agent's stored state, its events and the requests the console
// recorded.
class AgentCheckInTest : public agenttest::AgentBundleTest {
protected:
    AgentCheckInTest() : AgentBundleTest(CHECKIN_TEST_CLIENT) {}

    // The base class goes first, as the directory and agent id used here come from it. The data
    // directory is created before the client is told of it.
    void SetUp() override {
        AgentBundleTest::SetUp();
        StartConsole();
        std::filesystem::create_directories(m_root / "Data");
        Run("setlow\tdataDirectory\t" + (m_root / "Data").string());
        Run("setlow\tagentId\t" + m_agentId);
        Run("reset");
    }

    // Has to run before anything that uses Path, because it learns the console id. Without an
    // issued certificate the agent ends up provisional.
    void Register(bool issueCertificate) {
        Control("POST", "/registration",
                json{{"cookies", {kCheckInCookie}}, {"issueCertificate", issueCertificate}}.dump());
        ASSERT_EQ(Result("register\t" + m_consoleBase + "\t" + kCheckInCookie),
                  issueCertificate ? "REGISTERED" : "PROVISIONAL");
        const std::string console = Result("consoleid");
        ASSERT_EQ(console.rfind("CONSOLE ", 0), 0u) << console;
        m_consoleIdN = console.substr(8);
        // The registration's requests are kept aside before the console's list is cleared, so
        // later counts see check-in traffic only, while a test can still find the certificate
        // request in them.
        m_registrations = json::parse(Control("GET", "/requests"));
        Control("DELETE", "/requests");
        // Reading the events also empties them; this call throws away those of the registration.
        Run("events");
    }

    // One check-in with two engines; its lines (log lines included).
    std::vector<std::string> CheckInLines(bool reportOnly = false) {
        // Engines are separated by ';', and name, version and properties by '|'. The last argument
        // is the agent version. The first test looks for these values in the request body.
        return Run(std::string("agentcheckin\t") + (reportOnly ? "1" : "0") +
                   "\tEngineA|1.2.3|build=7,channel=beta;EngineB|4.5\t9.8.7.6");
    }
    // Gives the first line that is not a log line: RESULT with the outcome, or THROW with the
    // error's kind and text. No such line gives an empty string, which matches no expectation.
    std::string CheckIn(bool reportOnly = false) {
        for (const auto& line : CheckInLines(reportOnly))
            if (line.rfind("LOG ", 0) != 0) return line;
        return {};
    }
    // Looks for a part of the line, so whatever the log puts before the message does not matter.
    static bool Logged(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& line : lines)
            if (line.rfind("LOG ", 0) == 0 && line.find(text) != std::string::npos) return true;
        return false;
    }

    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    // The console's answer is returned because some tests need it: the serial number of a policy,
    // or the certificate that replaced the console's.
    json Assign(const std::string& what, const json& body) {
        return json::parse(Control("POST", "/agentsupport/" + what, body.dump()));
    }
    // Covers what the console recorded since the list was last cleared. A test that counts
    // requests therefore deletes the list just before the step it measures.
    json Requests(const std::string& path) {
        json found = json::array();
        for (const auto& request : json::parse(Control("GET", "/requests")))
            if (request["path"] == path) found.push_back(request);
        return found;
    }
    // Mirrors the path built by the check-in client, with the console id in its form without
    // hyphens.
    std::string Path(const std::string& call) {
        return "/v3.0/agentsupport/state/" + m_consoleIdN + "/" + m_agentId + "/" + call;
    }
    // The most recent request counts, as a check-in may synchronize twice. It gives a null value
    // if nothing was sent.
    json LastSynchronizeBody() {
        const json requests = Requests(Path("synchronize"));
        if (requests.empty()) return json();
        return json::parse(requests.back()["body"].get<std::string>());
    }
    // The answer is "VALUE " and the text, or "NONE" if the key is not set.
    std::string High(const std::string& key) { return Result("gethigh\t" + key); }
    std::string Low(const std::string& key) { return Result("getlow\t" + key); }
    std::string Events() { return Result("events"); }
    // The upper-case SHA-1 of a Base64 certificate.
    static std::string Thumbprint(const std::string& base64) {
        return CheckInHex(testpki::sha1(CheckInUnbase64(base64)));
    }

    // The console id without hyphens, set by Register.
    std::string m_consoleIdN;
    json m_registrations;  // the requests of the registration
};

// One long scenario in which the steps build on each other: serial numbers, the running policy and
// the console certificate carry over, so a step added in the middle shifts the numbers expected
// after it.
TEST_F(AgentCheckInTest, CheckInEndToEnd) {
    Register(true);

    // The console's default policy comes with the first check-in.
    ASSERT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x02");
    // A changed policy is reported as 0x02 in changes; replaced credentials show as 0x80 further
    // down.
    const std::string firstPolicy = Result("policyinfo");
    ASSERT_EQ(firstPolicy.rfind("POLICY 1|Local Console Policy|", 0), 0u) << firstPolicy;
    // The last field is the policy's version GUID. It is compared with the event and used again
    // below to assign the very same policy.
    const std::string firstVersion = firstPolicy.substr(firstPolicy.rfind('|') + 1);
    // With no policy before, the old side of the event shows an empty name, the zero GUID and
    // version 0.
    EXPECT_EQ(Events(),
              "EVENTS\tqvagentupdater policy change|Policy Name (old)=|Policy Name (new)=Local Console "
              "Policy|Policy GUID (old)=00000000-0000-0000-0000-000000000000|Policy GUID (new)=" +
                  firstVersion + "|Policy Version (old)=0|Policy Version (new)=1");
    EXPECT_EQ(High("checkin_policyAssignmentSerialNumber"), "VALUE 1");
    EXPECT_EQ(High("checkin_credentialSerialNumber"), "NONE");
    const std::string cached = High("checkin_cachedConnectionSettings");
    ASSERT_EQ(cached.rfind("VALUE ", 0), 0u);
    // Skips the 6 characters of "VALUE " and decodes the rest, since the cached settings are
    // stored as Base64.
    const Bytes settings = CheckInUnbase64(cached.substr(6));
    EXPECT_NE(std::string(settings.begin(), settings.end()).find("rp=\"" + m_consoleBase + "/\""), std::string::npos);
    const std::string lastCheckIn = Low("lastSuccessfulCheckIn");
    // The time itself is unknown, so only its form is checked: the length, the final 'Z', and the
    // point at index 25, which is 6 characters of "VALUE " plus 19 of date and time.
    ASSERT_EQ(lastCheckIn.size(), std::string("VALUE 2026-12-15T01:02:03.1234567Z").size()) << lastCheckIn;
    EXPECT_EQ(lastCheckIn[25], '.');
    EXPECT_EQ(lastCheckIn.back(), 'Z');

    // What the first request carried: no policy yet, the console certificate's thumbprint, the engines.
    json body = LastSynchronizeBody();
    EXPECT_EQ(body["policyAssignmentSerialNumber"], 0);
    EXPECT_EQ(body["credentialsSerialNumber"], 0);
    EXPECT_FALSE(body.contains("runningPolicyId"));
    EXPECT_FALSE(body.contains("acknowledgedAttachments"));
    EXPECT_EQ(body["agentVersion"], "9.8.7.6");
    const Bytes report = CheckInUnbase64(body["engineStatus"].get<std::string>());
    const std::string xml(report.begin(), report.end());
    const size_t root = xml.find("<agentEngineStatus>");
    const size_t engineA = xml.find("<EngineA time=\"");
    const size_t engineB = xml.find("<EngineB time=\"");
    const size_t agent = xml.find("<agent manifestKey=\"");
    ASSERT_NE(root, std::string::npos) << xml;
    // Compares positions, so the engines have to appear in the order given on the command, with
    // the agent's own element last.
    EXPECT_TRUE(root < engineA && engineA < engineB && engineB < agent) << xml;
    // The search starts at the engine's own element, so attributes of an earlier one cannot
    // satisfy it.
    EXPECT_NE(xml.find("\" version=\"1.2.3\" build=\"7\" channel=\"beta\"/>", engineA), std::string::npos) << xml;
    EXPECT_NE(xml.find("\" version=\"4.5\"/>", engineB), std::string::npos) << xml;
    EXPECT_NE(xml.find("</agentEngineStatus>", agent), std::string::npos) << xml;

    // The support servers are the policy's now.
    EXPECT_EQ(Result("servers"), "SERVERS\t" + m_consoleBase + "/ " + m_tokenUrl);

    // Nothing new: the request names the running policy and the console certificate.
    Control("DELETE", "/requests");
    ASSERT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x00");
    // Serial, policy id and version now describe the policy taken by the first check-in, which is
    // why the console has nothing new to send.
    body = LastSynchronizeBody();
    EXPECT_EQ(body["policyAssignmentSerialNumber"], 1);
    EXPECT_EQ(body["runningPolicyId"], kDefaultPolicyId);
    EXPECT_EQ(body["runningPolicyVersion"], 1);
    const std::string consoleThumb = Result("consolethumb");
    ASSERT_EQ(consoleThumb.rfind("THUMB ", 0), 0u);
    // The request carries the raw hash as Base64 and the client prints hex, so the request's value
    // is decoded and converted before comparing.
    EXPECT_EQ(CheckInHex(CheckInUnbase64(body["serviceCertificateThumbprint"].get<std::string>())),
              consoleThumb.substr(6));

    // The same version, GUID and name again: committed, but no change, no event, the serial kept.
    EXPECT_EQ(Assign("policy", {{"ver", 1}, {"name", "Local Console Policy"}, {"version", firstVersion}})["serial"], 2);
    EXPECT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x00");
    // The console counts this assignment as 2, yet the agent still holds 1, because a policy
    // identical to the running one does not move the stored serial.
    EXPECT_EQ(High("checkin_policyAssignmentSerialNumber"), "VALUE 1");
    EXPECT_EQ(Events(), "EVENTS");
    // A container another certificate signed is refused: the policy stays.
    Assign("policy", {{"ver", 2}, {"name", "Forged"}, {"signer", "other"}});
    // The check-in itself succeeds: a policy that fails its signature check is left out, and the
    // result shows no change instead of an error.
    EXPECT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x00");
    EXPECT_EQ(Result("policyinfo"), firstPolicy);
    EXPECT_EQ(High("checkin_policyAssignmentSerialNumber"), "VALUE 1");
    // A new one is taken.
    Assign("policy", {{"ver", 5}, {"name", "Fifth"}});
    EXPECT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x02");
    EXPECT_EQ(Result("policyinfo").rfind("POLICY 5|Fifth|", 0), 0u);
    // The console counts its assignments: 1 the default, 2 the repeated one, 3 the forged one, 4
    // this one. The agent jumps from 1 to 4 because the two between were not taken over.
    EXPECT_EQ(High("checkin_policyAssignmentSerialNumber"), "VALUE 4");
    // Empties the events so that later comparisons start from none.
    Events();

    // Credentials replace the store in one piece; of a repeated id the last one counts.
    Assign("credentials", {{"entries",
                            {{{"entityId", "a"}, {"userName", "alice"}, {"password", "pw1"}},
                             {{"entityId", "b"}, {"userName", "bob"}, {"password", "zo\u00eb-\u20ac"}},
                             {{"entityId", "a"}, {"userName", "carol"}, {"password", "pw3"}}}}});
    EXPECT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x80");
    // Entity "a" was assigned twice; the later entry wins and keeps its own place behind "b". The
    // password of "b" has characters outside ASCII, which shows that the text survives encryption
    // and storage unharmed.
    const std::string stored = "CREDENTIALS\tb=bob:zo\u00eb-\u20ac\ta=carol:pw3";
    EXPECT_EQ(Result("credentials"), stored);
    EXPECT_EQ(High("checkin_credentialSerialNumber"), "VALUE 1");
    // One that does not decrypt fails the check-in and replaces nothing.
    for (const char* corrupt : {"key", "password"}) {
        // Damages either the wrapped key or the encrypted password, so that decryption fails at
        // two different stages.
        Assign("credentials",
               {{"entries", {{{"entityId", "c"}, {"userName", "carl"}, {"password", "pw"}}}}, {"corrupt", corrupt}});
        // Uses the full output and not CheckIn, as the log lines are needed for the last check of
        // the loop.
        const auto lines = CheckInLines();
        std::string result;
        for (const auto& line : lines)
            if (line.rfind("LOG ", 0) != 0) result = line;
        EXPECT_EQ(result.rfind("THROW ", 0), 0u) << corrupt << ": " << result;
        EXPECT_EQ(Result("credentials"), stored) << corrupt;
        EXPECT_EQ(High("checkin_credentialSerialNumber"), "VALUE 1") << corrupt;
        // Neither the log nor the error text may show the user name from the entry being
        // decrypted.
        for (const auto& line : lines) EXPECT_EQ(line.find("carl"), std::string::npos) << line;
    }
    Assign("credentials", {{"entries", {{{"entityId", "d"}, {"userName", "dave"}, {"password", "pw4"}}}}});
    EXPECT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x80");
    EXPECT_EQ(Result("credentials"), "CREDENTIALS\td=dave:pw4");
    // Credentials have a counter of their own: 1 was stored, 2 and 3 were the damaged ones, and 4
    // is this assignment.
    EXPECT_EQ(High("checkin_credentialSerialNumber"), "VALUE 4");

    // A renewed agent certificate as an attachment (its id twice), then the notice of it, a 401 from the token
    // service (the console now expects the new key): the agent commits the certificate and retries.
    Control("POST", "/agentsupport", json{{"issueCertificate", false}, {"unauthorizedAfterUpdate", true}}.dump());
    // The console was told not to issue at once, so the agent keeps its request pending and the
    // certificate can come later as an attachment.
    ASSERT_EQ(Result("recertify"), "RECERTIFIED");
    ASSERT_EQ(Result("state"), "STATE RequestPending");
    const json requests = Requests(Path("certificate/request"));
    ASSERT_FALSE(requests.empty());
    // The request is taken from the recorded traffic because the attachment has to be issued for
    // exactly the key the agent is holding.
    const std::string csr = json::parse(requests.back()["body"].get<std::string>())["certificationRequest"];
    const std::string oldAgent = Result("agentcert");
    // Drops the events of the request itself; the comparison further down is for the exact list.
    Events();
    const std::string renewed = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::string unsupported = "1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    Assign("attachments",
           {{"attachments",
             {{{"id", renewed}, {"type", 2}, {"request", csr}, {"created", "2026-12-14T10:00:00.0000000Z"}},
              {{"id", renewed}, {"type", 2}, {"request", csr}, {"created", "2026-12-14T10:00:00.0000000Z"}},
              {{"id", unsupported}, {"type", 4}, {"data", "AQID"}, {"created", "2026-12-14T09:00:00.0000000Z"}}}}});
    // From here on the list holds only the traffic of the next check-in, whose synchronize, token
    // and update requests are counted below.
    Control("DELETE", "/requests");
    auto lines = CheckInLines();
    ASSERT_EQ(Result("state"), "STATE Valid");
    EXPECT_TRUE(Logged(lines, "Processing invalid attachment '" + unsupported +
                                  "'. Type 'AgentRecertificationRequest' is not supported."));
    EXPECT_TRUE(Logged(lines, "Skipping attachment that has already been processed '" + renewed + "'"));
    EXPECT_TRUE(Logged(lines, "Applying pending agent certificate and retrying this server."));
    EXPECT_EQ(Events(),
              "EVENTS\tqvagentupdater checkin|recertify=received new certificate|state=LocalUpdate"
              "\tqvagentupdater recertify|statechange=NewAgentCertificateNotification"
              "\tqvagentupdater recertify|statechange=NewAgentCertificateCommitted");
    EXPECT_NE(Result("agentcert"), oldAgent);
    json synchronizations = Requests(Path("synchronize"));
    // Two requests although the agent checked in once: the first brought the attachments, the
    // second is the retry after the new certificate was committed.
    ASSERT_EQ(synchronizations.size(), 2u);
    EXPECT_EQ(synchronizations[1]["status"], 200);
    // The duplicate is skipped in processing but still acknowledged, so the same id stands in the
    // list twice.
    EXPECT_EQ(json::parse(synchronizations[1]["body"].get<std::string>())["acknowledgedAttachments"],
              json({renewed, renewed}));
    const json tokens = Requests("/sts/token");
    ASSERT_EQ(tokens.size(), 2u);
    // The 401 belongs to the token request and not to synchronize: the agent still used its old
    // key. With the committed certificate the second request succeeds.
    EXPECT_EQ(tokens[0]["status"], 401);
    EXPECT_EQ(tokens[1]["status"], 200);
    EXPECT_EQ(Requests(Path("certificate/update")).size(), 1u);
    // The unsupported one is never acknowledged; nothing was processed by the last answer.
    EXPECT_EQ(High("checkin_processedAttachments"), "NONE");
    // Posts no special settings; the steps below count on a console that does not answer 401 after
    // an update.
    Control("POST", "/agentsupport", json::object().dump());

    // A replacement console certificate, and certificate-control messages signed by the replaced one (applied)
    // and by a stranger with the console's name (consumed, not applied).
    const json replaced = Assign("console-certificate", json::object());
    const testpki::Cert extra =
        testpki::makeCert(testpki::specFor("Extra Test Authority", true), testpki::rsaKey(1024, 61));
    const std::string extraThumb = CheckInHex(testpki::sha1(extra.der));
    // The store name is lower case on purpose. The agent upper-cases it on reading, so the
    // certificate is looked up under "CA" afterwards.
    const std::string control = CheckInBase64(ControlMessage({{1, "ca", "", extra.der}}));
    // Names the same certificate by thumbprint, so the check of the CA store below also shows that
    // this message had no effect on it.
    const std::string strangers = CheckInBase64(ControlMessage({{2, "", extraThumb, {}}}));
    const std::string byPrevious = "2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::string byStranger = "3F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::string badMagic = "3F2E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    Assign("attachments", {{"attachments",
                            {{{"id", byPrevious}, {"type", 3}, {"control", control}, {"signer", "previous"}},
                             {{"id", byStranger}, {"type", 3}, {"control", strangers}, {"signer", "other"}},
                             {{"id", badMagic}, {"type", 3}, {"control", "Q0MBAA=="}}}}});
    lines = CheckInLines();
    // The exception's whole text: its type and place, then its message.
    EXPECT_TRUE(Logged(lines, "Error reading certificate control message, the message has been ignored: '"));
    EXPECT_TRUE(Logged(lines, ": Invalid certificate control message magic'")) << Joined(lines);
    // The console certificate is replaced in the same check-in that handles the messages, yet the
    // one signed by the previous certificate is still accepted.
    EXPECT_EQ(Result("consolethumb"), "THUMB " + Thumbprint(replaced["certificate"].get<std::string>()));
    EXPECT_TRUE(Logged(lines, "Found '1' certificate control entries."));
    EXPECT_TRUE(Logged(lines, "Received a CertificateControl message that was not signed by the expected console."));
    EXPECT_EQ(Result("usage\tCA"), "USAGE " + extraThumb);
    Control("DELETE", "/requests");
    ASSERT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x00");
    body = LastSynchronizeBody();
    // The message from the stranger and the unreadable one are acknowledged too: an attachment
    // counts as processed once it has been dealt with, whether or not it was applied.
    EXPECT_EQ(body["acknowledgedAttachments"], json({byPrevious, byStranger, badMagic}));
    EXPECT_EQ(CheckInHex(CheckInUnbase64(body["serviceCertificateThumbprint"].get<std::string>())),
              Thumbprint(replaced["certificate"].get<std::string>()));
    // Policies signed by the new console certificate are taken.
    Assign("policy", {{"ver", 6}, {"name", "Sixth"}});
    EXPECT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x02");
    Events();

    // Report only: answered, nothing changes.
    Assign("policy", {{"ver", 7}, {"name", "Seventh"}});
    // Read beforehand, to show that a report-only check-in does not move the time of the last
    // successful one.
    const std::string before = Low("lastSuccessfulCheckIn");
    EXPECT_EQ(CheckIn(true), "RESULT uninstall=0 changes=0x00");
    EXPECT_EQ(Result("policyinfo").rfind("POLICY 6|Sixth|", 0), 0u);
    EXPECT_EQ(Low("lastSuccessfulCheckIn"), before);
    // The console stands at 6 with the new policy, while the agent keeps 5, the serial of the
    // policy it runs.
    EXPECT_EQ(High("checkin_policyAssignmentSerialNumber"), "VALUE 5");
    EXPECT_EQ(Events(), "EVENTS");

    // Every server failing: the failure event, the exact error, the processed attachments forgotten.
    const std::string registration = "4F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    Assign("attachments", {{"attachments", {{{"id", registration}, {"type", 1}, {"data", "AQID"}}}}});
    lines = CheckInLines();
    // The policy held back by the report-only run arrives with this ordinary check-in, as the
    // agent had kept its old serial.
    EXPECT_EQ(Result("policyinfo").rfind("POLICY 7|Seventh|", 0), 0u);
    EXPECT_TRUE(Logged(lines, "Cannot process a registration attachment when not in provisional mode."));
    // The registration attachment had no use here but is noted as processed, and so waits to be
    // acknowledged with the next request.
    EXPECT_EQ(High("checkin_processedAttachments"), "VALUE " + registration);
    Events();
    // The queued answer serves one request on that path; the next failure has to be queued again.
    Control("POST", "/queue", json{{"path", Path("synchronize")}, {"status", 500}, {"body", "{}"}}.dump());
    EXPECT_EQ(CheckIn(), "THROW InvalidOperation All attempts at check in failed.");
    EXPECT_EQ(High("checkin_processedAttachments"), "NONE");
    std::string events = Events();
    // Only the start of the message is compared, since the text of the error itself follows after
    // the quote.
    EXPECT_NE(events.find("|diag message=Checkin failed: Check in to '" + m_consoleBase + "/' failed with error '"),
              std::string::npos)
        << events;
    // A 401 that commits nothing: not authorized.
    Control("POST", "/queue", json{{"path", Path("synchronize")}, {"status", 401}, {"body", "{}"}}.dump());
    // Unlike the 401 after the renewal, no certificate is pending here, so there is nothing to
    // commit and no retry.
    EXPECT_EQ(CheckIn(), "THROW InvalidOperation All attempts at check in failed.");
    events = Events();
    EXPECT_NE(events.find("|diag message=Checkin failed: Connection to '" + m_consoleBase + "/' is not authorized."),
              std::string::npos)
        << events;

    // Stored state that does not read fails the check-in before anything is sent.
    Run("sethigh\tcheckin_processedAttachments\tnot-a-guid");
    // Cleared so that the empty list below proves that this check-in sent nothing.
    Control("DELETE", "/requests");
    EXPECT_EQ(CheckIn().rfind("THROW Argument ", 0), 0u);
    EXPECT_TRUE(Requests(Path("synchronize")).empty());
    // The unreadable value has to go, or the next check-in would fail in the same way.
    Run("delhigh\tcheckin_processedAttachments");

    // The console's uninstall answer reaches the caller.
    Control("POST", "/agentsupport", json{{"synchronize", {{"uninstall", true}}}}.dump());
    EXPECT_EQ(CheckIn(), "RESULT uninstall=1 changes=0x00");
}

TEST_F(AgentCheckInTest, ProvisionalAgentAndCertificateControl) {
    // Registered without a certificate, the agent is provisional: mode 2 here, mode 3 once the
    // registration response has been applied.
    Register(false);
    ASSERT_EQ(Result("mode"), "MODE 2");
    // Taken from the requests that Register kept, since the console's own list has been cleared by
    // then. The attachment below is issued from it and so fits the agent's key.
    std::string csr;
    for (const auto& request : m_registrations)
        if (request["path"].get<std::string>().find("/registration/bycookie") != std::string::npos &&
            request["method"] == "POST")
            csr = json::parse(request["body"].get<std::string>())["certRequest"];
    ASSERT_FALSE(csr.empty());

    // The registration response arrives as an attachment: the agent is fully registered from then on. An older
    // one whose certificate is not the request's is dropped by the certificate store, and still acknowledged.
    const std::string response = "5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    const std::string mismatched = "5F2E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    // Carries the agent's name but a different key, so only a comparison with the pending request
    // can tell it apart.
    const testpki::Cert stranger = testpki::makeCert(testpki::specFor(m_agentId), testpki::rsaKey(1024, 63));
    Assign("attachments",
           {{"attachments",
             {{{"id", response}, {"type", 1}, {"request", csr}, {"created", "2026-12-14T10:00:00.0000000Z"}},
              {{"id", mismatched},
               {"type", 1},
               {"data", CheckInBase64(stranger.der)},
               {"created", "2026-12-14T09:00:00.0000000Z"}}}}});
    ASSERT_EQ(CheckIn(), "RESULT uninstall=0 changes=0x02");
    EXPECT_EQ(Result("mode"), "MODE 3");
    // The ids stand in the reverse of their assigned order: attachments are handled by their
    // created time, 09:00 before 10:00.
    EXPECT_EQ(High("checkin_processedAttachments"), "VALUE " + mismatched + "|" + response);
    EXPECT_EQ(Result("agentcert").find(CheckInBase64(stranger.der)), std::string::npos);

    // Control messages signed by the console: add a twin of the next console certificate and distrust it, an
    // unsupported operation in between; the replacement that follows is then not trusted and ignored.
    const std::string consoleId = json::parse(Control("GET", "/identity"))["consoleId"];
    // The twin takes the console's name and a chosen serial number. The replacement console
    // certificate assigned below gets the same serial, and that ties the distrust of the one to
    // the other.
    auto spec = testpki::specFor(consoleId, true);
    spec.serial = {0x5a, 0x11, 0x22, 0x33};
    const testpki::Cert twin = testpki::makeCert(spec, testpki::rsaKey(1024, 62));
    const std::string twinThumb = CheckInHex(testpki::sha1(twin.der));
    std::string lowerThumb = twinThumb;  // upper-cased on reading
    for (char& c : lowerThumb) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The certificate itself comes with the first entry, while the last one names it by thumbprint
    // only. The unsupported operation between them shows that one bad entry does not stop those
    // behind it.
    const std::string control =
        CheckInBase64(ControlMessage({{1, "root", "", twin.der}, {7, "", "", {}}, {3, "", lowerThumb, {}}}));
    Assign("attachments",
           {{"attachments", {{{"id", "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}, {"type", 3}, {"control", control}}}}});
    auto lines = CheckInLines();
    EXPECT_TRUE(Logged(lines, "Found '3' certificate control entries."));
    EXPECT_TRUE(Logged(lines, "CertificateControle unsupported operator (7)."));
    EXPECT_TRUE(Logged(lines, "CertificateControl --> DoNotTrust."));
    // The twin is in the ROOT store and also marked as not trusted: distrusting adds a mark and
    // does not take the certificate out.
    EXPECT_EQ(Result("usage\tROOT"), "USAGE " + twinThumb);
    EXPECT_EQ(Result("nottrusted\t" + CheckInBase64(twin.der)), "NOTTRUSTED");

    const std::string consoleBefore = Result("consolethumb");
    // The serial is that of the twin, written as hex: 5a 11 22 33.
    Assign("console-certificate", {{"serial", "5a112233"}});
    lines = CheckInLines();
    EXPECT_TRUE(Logged(lines, "Attempt to use a console certificate that was not trusted. Ignoring request."));
    // The agent keeps the console certificate it had, so a refused replacement does not leave it
    // without one.
    EXPECT_EQ(Result("consolethumb"), consoleBefore);
}

}  // namespace
}  // namespace checkintest
