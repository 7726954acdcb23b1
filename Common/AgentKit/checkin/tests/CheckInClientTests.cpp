// The check-in client against the local console, from a client program of the agent bundle registered
// through the console: the synchronize exchange with its exact body, the console's malformed replies, and
// the certificate update and request exchanges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/AgentBundle.h"
#include "tests/support/TestPki.h"

namespace agenttest {
namespace {

using json = nlohmann::json;

// Splits at tabs and keeps empty fields, at the end too, so a value keeps its index even when its
// neighbours are empty: "a\t\tb" gives "a", "" and "b", and an empty line gives one empty field.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    // The condition finds the next tab and ends the loop when there is none; the text after the
    // last tab is therefore left for the push below, which also covers a line without tabs.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    fields.push_back(line.substr(start));
    return fields;
}

// Brings an id read from the store into the upper-case form that the "certid" command and the
// request bodies use. The cast to unsigned char is needed because std::toupper is undefined for
// negative char values.
std::string pk_upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Told to the console and then presented by the client, so both sides of the registration in SetUp
// must use this one constant.
const std::string kCookie = "enrol-Key-0042";
const std::string kThumbprint = "AAECAwQFBgcICQoLDA0ODxAREhM=";  // 20 bytes

// Each test gets its own registration, because GoogleTest runs SetUp anew for every test. The
// client runs as a separate program: a test sends it a command line, reads the answer, and then
// asks the console what it recorded.
class CheckInClientTest : public AgentBundleTest {
protected:
    CheckInClientTest() : AgentBundleTest(CHECKIN_TEST_CLIENT) {}

    // The order matters: the console must be running before it can be told the cookie, and must
    // know the cookie before the client registers with it. An ASSERT that fails here keeps the
    // test body from running.
    void SetUp() override {
        AgentBundleTest::SetUp();
        StartConsole();
        Control("POST", "/registration", json{{"cookies", {kCookie}}}.dump());
        Run("setlow\tagentId\t" + m_agentId);
        Run("reset");
        // The client prints "REGISTERED" only when the registration call returns true. For false
        // it prints "PROVISIONAL", which stops the test here.
        ASSERT_EQ(Result("register\t" + m_consoleBase + "\t" + kCookie), "REGISTERED");
        const std::string console = Result("consoleid");
        ASSERT_EQ(console.rfind("CONSOLE ", 0), 0u) << console;
        // Drops the 8 characters of "CONSOLE " and keeps the id in its 'N' form, the one Path puts
        // into the URL.
        m_consoleIdN = console.substr(8);
        // Last step, so that the requests made by the registration itself do not count in the
        // tests' expectations of exactly one request.
        Control("DELETE", "/requests");
    }

    // Sets how the console's agent support service answers from now on; the tests pass an empty
    // object when they are done with their overrides.
    void Support(const json& settings) { Control("POST", "/agentsupport", settings.dump()); }
    // The recorded requests of one path.
    json Requests(const std::string& path) {
        // Starts as an array, so a path without requests gives an empty array and not a JSON null.
        // The matches keep the order in which the console lists them, which lets a test compare
        // the first request with the second.
        json found = json::array();
        for (const auto& request : json::parse(Control("GET", "/requests")))
            if (request["path"] == path) found.push_back(request);
        return found;
    }
    // The path is used both to pick out recorded requests and to queue replies. A client that
    // called another URL would therefore show up as zero requests here.
    std::string Path(const std::string& call) {
        return "/v3.0/agentsupport/state/" + m_consoleIdN + "/" + m_agentId + "/" + call;
    }
    static std::string Header(const json& request, const std::string& name) {
        for (const auto& header : request["headers"])
            if (header[0].get<std::string>() == name) return header[1];
        return "<none>";
    }
    // A check-in with no lists, no running policy and no thumbprint.
    std::string CheckIn(int times = 1) {
        // After the repeat count and the agent version come the nine fields that the client's
        // requestOf reads: policy serial 7, credentials serial 3, no acknowledged ids, engine
        // status "AAE=", four empty fields (policy id, policy version, thumbprint, capabilities)
        // and report only 0.
        return Result("checkin\t" + std::to_string(times) + "\t9.8.7.6\t7\t3\t\tAAE=\t\t\t\t\t0");
    }

    // Filled in by SetUp; Path gives a usable URL only after that.
    std::string m_consoleIdN;
};

// The first check-in compares the whole body, so a member too many fails as well as one missing.
// The second looks only at the members that the first left out or sent empty or false.
TEST_F(CheckInClientTest, SynchronizeSendsTheExactBody) {
    // The host values are asked of the client program itself, so that the expected body is built
    // from what that process sees on this machine. The five fields are host name, FQDN, DNS
    // domain, NetBIOS domain and the platform information as JSON.
    const std::string hostLine = Result("host");
    ASSERT_EQ(hostLine.rfind("HOST ", 0), 0u);
    const auto host = Fields(hostLine.substr(5));
    ASSERT_EQ(host.size(), 5u) << hostLine;

    // Without overrides the reply carries the serials 7 and 3 just as they were sent, and neither
    // a policy nor an attachment.
    ASSERT_EQ(CheckIn(), "CHECKIN uninstall=0 policy=7 credentials=3 types= latestPolicy=");
    json requests = Requests(Path("synchronize"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    const std::string authorization = Header(requests[0], "Authorization");
    EXPECT_EQ(authorization.rfind("Bearer ", 0), 0u);
    // "Bearer " takes 7 characters, so a length above 20 leaves at least 14 for the token.
    EXPECT_GT(authorization.size(), 20u);
    // Compared as a prefix, so a parameter after the media type, such as a charset, is allowed.
    EXPECT_EQ(Header(requests[0], "Content-Type").rfind("application/json", 0), 0u);
    json expected = json::object();
    expected["reportOnly"] = false;
    expected["policyAssignmentSerialNumber"] = 7;
    expected["credentialsSerialNumber"] = 3;
    expected["engineStatus"] = "AAE=";
    expected["dnsDomain"] = host[2];
    // An empty FQDN is replaced by the host name.
    expected["fqdn"] = host[1].empty() ? host[0] : host[1];
    expected["hostName"] = host[0];
    // An empty NetBIOS domain is sent as a single space, not as an empty string.
    expected["netBiosDomain"] = host[3].empty() ? std::string(" ") : host[3];
    expected["agentVersion"] = "9.8.7.6";
    expected["hostPlatformInfo"] = json::parse(host[4]);
    // An empty thumbprint is sent as an empty string, while an absent policy id, policy version
    // and empty lists are left out of the body altogether; the comparison of whole objects below
    // checks both.
    expected["serviceCertificateThumbprint"] = "";
    // This platform reports no default interface: neither address is sent and both kept values are empty.
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()), expected);
    EXPECT_EQ(Result("getlow\tlastKnownIPAddress"), "VALUE ");
    EXPECT_EQ(Result("getlow\tlastKnownMacAddress"), "VALUE ");

    // Every optional member, in the forms the console reads.
    Control("DELETE", "/requests");
    // The two acknowledged ids come in lower case, one with hyphens and one without; both must
    // leave in upper case with hyphens. The capability entry is "type|name|id|version", and its 4
    // must arrive as a number.
    ASSERT_EQ(Result("checkin\t1\t9.8.7.6\t7\t3\t0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,"
                     "1e2d3c4b5a69788796a5b4c3d2e1f00f\tAAE=\t2f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\t12\t" +
                     kThumbprint + "\tManifest|Main|3f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|4\t1"),
              "CHECKIN uninstall=0 policy=7 credentials=3 types= latestPolicy=");
    requests = Requests(Path("synchronize"));
    ASSERT_EQ(requests.size(), 1u);
    const json body = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["reportOnly"], true);
    EXPECT_EQ(body["acknowledgedAttachments"],
              json({"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "1E2D3C4B-5A69-7887-96A5-B4C3D2E1F00F"}));
    EXPECT_EQ(body["runningPolicyId"], "2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(body["runningPolicyVersion"], 12);
    EXPECT_EQ(
        body["capabilityVersions"],
        json::parse(R"([{"type":"Manifest","name":"Main","id":"3F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","version":4}])"));
    EXPECT_EQ(body["serviceCertificateThumbprint"], kThumbprint);
}

TEST_F(CheckInClientTest, OneTokenPerClient) {
    // Makes the first check-in fetch a token, so that the count of one below does not depend on
    // what was cached before. The command prints no answer of its own, hence the empty result.
    ASSERT_EQ(Result("clear-tokens"), "");
    // One command with a repeat count of 2 makes both check-ins with a single client object. Run
    // is used because two answers are expected among the lines.
    const auto lines = Run("checkin\t2\t9.8.7.6\t7\t3\t\tAAE=\t\t\t\t\t0");
    int answers = 0;
    for (const auto& line : lines) answers += line.rfind("CHECKIN ", 0) == 0;
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(Requests("/sts/token").size(), 1u);
    const json requests = Requests(Path("synchronize"));
    ASSERT_EQ(requests.size(), 2u);
    // Equal headers show that the second check-in sent the token of the first.
    EXPECT_EQ(Header(requests[0], "Authorization"), Header(requests[1], "Authorization"));
}

TEST_F(CheckInClientTest, RepliesTheConsoleSet) {
    // Left open after "attachmentType": each case adds the number and the closing brace, so "5}"
    // completes an attachment of type 5.
    const std::string attachment =
        R"({"created":"2026-12-14T10:00:00.0000000Z","id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","data":"AQID","attachmentType":)";
    // Type 5 is accepted and type 6 is out of range; a null or a string where a boolean or a
    // number belongs fails as Json; "A" is a string but not valid Base64, so it fails as Argument.
    // In the first case credentials stay at 3 because only the other members are overridden.
    const struct {
        json synchronize;
        std::string result;
    } cases[] = {
        {{{"uninstall", true},
          {"policyAssignmentSerialNumber", 9},
          {"latestPolicy", "AQID"},
          {"attachments", json::parse("[" + attachment + "5}]")}},
         "CHECKIN uninstall=1 policy=9 credentials=3 types=5, latestPolicy=AQID"},
        {{{"attachments", json::parse("[" + attachment + "6}]")}}, "THROW OutOfRange"},
        {{{"uninstall", nullptr}}, "THROW Json"},
        {{{"policyAssignmentSerialNumber", nullptr}}, "THROW Json"},
        {{{"credentialsSerialNumber", nullptr}}, "THROW Json"},
        {{{"uninstall", "no"}}, "THROW Json"},
        {{{"latestServiceCertificate", "A"}}, "THROW Argument"},
    };
    for (const auto& c : cases) {
        Support({{"synchronize", c.synchronize}});
        const std::string result = CheckIn();
        // Only the beginning is compared, because a "THROW" line goes on with the exception's
        // message.
        EXPECT_EQ(result.substr(0, c.result.size()), c.result) << c.synchronize;
    }
    // What the console answered without its own service: a body that is no JSON object, 401 and 500.
    Support(json::object());
    // Each queued reply answers the one check-in that follows it.
    Control("POST", "/queue", json{{"path", Path("synchronize")}, {"status", 200}, {"body", "[1]"}}.dump());
    EXPECT_EQ(CheckIn().rfind("THROW Json ", 0), 0u);
    Control("POST", "/queue", json{{"path", Path("synchronize")}, {"status", 401}, {"body", "{}"}}.dump());
    EXPECT_EQ(CheckIn().rfind("THROW Unauthorized ", 0), 0u);
    Control("POST", "/queue", json{{"path", Path("synchronize")}, {"status", 500}, {"body", "{}"}}.dump());
    EXPECT_EQ(CheckIn().rfind("THROW Rest ", 0), 0u);
}

TEST_F(CheckInClientTest, CertificateUpdate) {
    const std::string id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    ASSERT_EQ(Result("update\t" + id), "UPDATED");
    // Skips the 5 characters of "CERT "; the first field is the certificate's text, which the
    // request must carry unchanged.
    const std::string cert = Fields(Result("agentcert").substr(5))[0];
    const json requests = Requests(Path("certificate/update"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[0]["status"], 200);
    // The parentheses around the expected object are needed: the preprocessor would otherwise take
    // the commas between the braces for separators of macro arguments.
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()),
              (json{{"recertificationId", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}, {"certificate", cert}}));

    // A refusal is the client's own failure naming the URL, never the HTTP exception.
    Control("POST", "/queue", json{{"path", Path("certificate/update")}, {"status", 401}}.dump());
    // The same 401 that a check-in reports as Unauthorized comes out here as InvalidOperation. The
    // first check stops before the port; the second one picks up again at the path and the text
    // that follows the URL.
    const std::string refused = Result("update\t" + id);
    EXPECT_EQ(refused.rfind("THROW InvalidOperation Unable to check in to 'https://localhost:", 0), 0u) << refused;
    EXPECT_NE(refused.find(Path("certificate/update") + "'. Error: "), std::string::npos) << refused;
}

TEST_F(CheckInClientTest, CertificateRequest) {
    const std::string csr = Result("csr\t" + m_agentId);
    ASSERT_EQ(csr.rfind("CSR ", 0), 0u);
    // The Base64 text after "CSR ". It goes back to the client as it is, and the body sent must
    // contain the identical text although the client decodes it in between.
    const std::string request = csr.substr(4);
    std::string issued = Result("request\t" + request);
    ASSERT_EQ(issued.rfind("ISSUED ", 0), 0u) << issued;
    // The answer has one tab, between "ISSUED <certificate>" and "CHAIN <chain>". Lengths above
    // 100 show that both parts hold data and not just their labels.
    const auto fields = Fields(issued);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_GT(fields[0].size(), 100u);
    EXPECT_GT(fields[1].size(), 100u);
    const json requests = Requests(Path("certificate/request"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0]["body"].get<std::string>()), (json{{"certificationRequest", request}}));

    // When the console issues nothing at once, the reply is still a success: the certificate is
    // empty and the chain is present.
    Support({{"issueCertificate", false}});
    issued = Result("request\t" + request);
    EXPECT_EQ(issued.rfind("ISSUED \tCHAIN ", 0), 0u) << issued;

    Control("POST", "/queue", json{{"path", Path("certificate/request")}, {"status", 500}}.dump());
    issued = Result("request\t" + request);
    EXPECT_EQ(issued.rfind("THROW InvalidOperation Unable to recertify with 'https://localhost:", 0), 0u) << issued;
    // Only the sending is guarded: a malformed reply fails as itself.
    Control(
        "POST", "/queue",
        json{{"path", Path("certificate/request")}, {"status", 200}, {"body", R"({"issuedCertificate":"A"})"}}.dump());
    EXPECT_EQ(Result("request\t" + request).rfind("THROW Argument ", 0), 0u);
}

// Agent certification: its states made by certificates the console issues with the validity a test chooses
// and by QA overrides through their real gate, and its two actions end to end.
class AgentCertificationTest : public CheckInClientTest {
protected:
    // A new agent certificate from the console, valid from/until these seconds from now, put into use.
    void NewAgentCertificate(int64_t notBeforeSeconds, int64_t notAfterSeconds) {
        // Negative seconds lie in the past. The settings must be in place before "recertify" asks
        // for the certificate, and "commit" then turns the pending certificate into the one the
        // agent uses.
        Support({{"notBeforeSeconds", notBeforeSeconds}, {"notAfterSeconds", notAfterSeconds}});
        ASSERT_EQ(Result("recertify"), "RECERTIFIED");
        ASSERT_EQ(Result("commit"), "COMMITTED");
        Support(json::object());
    }
    std::string State() { return Result("state"); }
    // Reading empties the client's record, so each call reports only the events since the call
    // before.
    std::string Events() { return Result("events"); }
};

TEST_F(AgentCertificationTest, StatesOfTheAgentCertificate) {
    // A year and a day from the registration: outside the default window.
    EXPECT_EQ(State(), "STATE Valid");
    // The window is counted in minutes: 2,000,000 of them are about 1,388 days, more than the
    // certificate has left, so it is due at once.
    Run("qa\t{\"RecertificationWindow\": 2000000}");
    EXPECT_EQ(State(), "STATE RequiresRecertification");
    Run("qa\t{\"RecertificationWindow\": -1}");
    EXPECT_EQ(State(), "STATE Valid");
    // The overrides end here, so that the cases below are judged by the default window.
    Run("noqa");

    // Times are seconds from now, and each case near a limit keeps a minute's distance from it, so
    // that the time the test itself takes does not change the result. With 60 minutes of life, 56
    // minutes left is more than the 55-minute window and Valid; 54 minutes left is inside it.
    const struct {
        int64_t notBefore;
        int64_t notAfter;
        const char* state;
    } cases[] = {
        {-30 * 86400, 3 * 86400, "STATE RequiresRecertification"},    // expires inside the window
        {16 * 60, 2 * 365 * 86400, "STATE RequiresRecertification"},  // NotBefore 15 minutes or more ahead
        {14 * 60, 2 * 365 * 86400, "STATE Valid"},                    // 14 minutes ahead is not
        // 60 minutes of life: the window is 55 minutes, due from 5 minutes after NotBefore.
        {-4 * 60, 56 * 60, "STATE Valid"},
        {-6 * 60, 54 * 60, "STATE RequiresRecertification"},
    };
    for (const auto& c : cases) {
        NewAgentCertificate(c.notBefore, c.notAfter);
        EXPECT_EQ(State(), c.state) << c.notBefore << " " << c.notAfter;
    }
}

// Every key the secure store makes has 2048 bits: an older agent certificate with a shorter key is put into
// the agent slot through the store's own slot write, issued by another authority so that the agent stays
// registered (not provisional).
TEST_F(AgentCertificationTest, KeysBelow2048BitsRequireRecertification) {
    auto authoritySpec = testpki::specFor("Earlier Console Authority", true);
    authoritySpec.serial = {0x6a};
    const testpki::Cert authority = testpki::makeCert(authoritySpec, testpki::rsaKey(2048, 60));
    const std::string weak = "key length is below current standard minimum";
    // 2047 and 2048 stand on either side of the limit, so a comparison off by one bit fails a
    // case.
    const struct {
        int bits;
        const char* state;
    } cases[] = {{1024, "STATE RequiresRecertification"},
                 {2047, "STATE RequiresRecertification"},
                 {2048, "STATE Valid"},
                 {3072, "STATE Valid"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        auto spec = testpki::specFor(m_agentId, false, -1, 730);
        // The key length becomes part of the serial number, which gives every case its own: 1024
        // is 0x0400 and adds the bytes 04 00, 2047 adds 07 FF.
        spec.serial = {0x6b, static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)};
        const testpki::Cert cert = testpki::makeCert(spec, testpki::rsaKey(c.bits, 61), &authority);
        ASSERT_EQ(Result("setslot\tCertificate-Agent\t" + pk::CConvert::ToBase64String(cert.der)), "YES");
        // The state and the logged reason must come from the same run of the command, so all its
        // lines are kept and searched for both.
        const auto lines = Run("state");
        bool stated = false, logged = false;
        for (const auto& line : lines) {
            stated = stated || line == c.state;
            logged = logged || line.find(weak) != std::string::npos;
        }
        EXPECT_TRUE(stated);
        // The reason must appear for short keys and must be absent for the others.
        EXPECT_EQ(logged, c.bits < 2048);
    }
}

TEST_F(AgentCertificationTest, PendingRequestAndItsTimeout) {
    // Remembered to show at the end that a request which was dropped leaves the certification id
    // as it was.
    const std::string id = Result("certid");
    Support({{"issueCertificate", false}});
    // Recertifying counts as done once the console has accepted the request, even though it has
    // not issued a certificate yet.
    ASSERT_EQ(Result("recertify"), "RECERTIFIED");
    EXPECT_EQ(Events(),
              "EVENTS\tqvagentupdater recertify|statechange=NewAgentCertificateRequest"
              "\tqvagentupdater recertify|statechange=NewAgentCertificateRequestInTransit");
    EXPECT_EQ(State(), "STATE RequestPending");

    // A token obtained while the request is pending is signed with the current agent key.
    Run("clear-tokens");
    EXPECT_EQ(CheckIn().rfind("CHECKIN ", 0), 0u);

    // Timed out: dropped, and the agent certificate decides again.
    Run("qa\t{\"PendingEnrollmentTimeout\": 0}");
    // The log line is looked for in the first "state" after the timeout is set to 0, since that is
    // the call that drops the request. The second call shows that the result lasts.
    const auto lines = Run("state");
    EXPECT_EQ(Result("state"), "STATE Valid");
    bool logged = false;
    for (const auto& line : lines) logged = logged || line.find("due to timeout.") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(Result("certid"), id);
}

TEST_F(AgentCertificationTest, IssuedCertificateSubmittedAndItsTimeout) {
    Support({{"notBeforeSeconds", -120}});
    ASSERT_EQ(Result("recertify"), "RECERTIFIED");
    EXPECT_EQ(Events(),
              "EVENTS\tqvagentupdater recertify|statechange=NewAgentCertificateRequest"
              "\tqvagentupdater recertify|statechange=NewAgentCertificatePending");
    EXPECT_EQ(State(), "STATE LocalUpdate");

    // Removed so that the id read after "submit" can only be one that "submit" itself has stored.
    Run("dellow\tagentRecertificationId");
    ASSERT_EQ(Result("submit"), "SUBMITTED");
    const std::string id = Result("getlow\tagentRecertificationId");
    ASSERT_EQ(id.rfind("VALUE ", 0), 0u);
    // The stored id, the reported certification id and the id in the console's request must agree;
    // the 6 characters cut off are "VALUE ".
    EXPECT_EQ(Result("certid"), "ID " + pk_upper(id.substr(6)));
    EXPECT_EQ(Events(), "EVENTS\tqvagentupdater recertify|statechange=NewAgentCertificateNotification");
    json updates = Requests(Path("certificate/update"));
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(json::parse(updates[0]["body"].get<std::string>())["recertificationId"], pk_upper(id.substr(6)));

    // A refused notice is only logged, without the event; the certificate still waits.
    Control("POST", "/queue", json{{"path", Path("certificate/update")}, {"status", 500}}.dump());
    // The failed notice does not reach the caller as an exception, so the command still ends with
    // "SUBMITTED"; what shows the failure is the missing event.
    EXPECT_EQ(Result("submit"), "SUBMITTED");
    EXPECT_EQ(Events(), "EVENTS");
    EXPECT_EQ(State(), "STATE LocalUpdate");

    // With a timeout of 0 the waiting certificate no longer counts: the agent certificate in use
    // decides the state again, and "submit" finds nothing to report.
    Run("qa\t{\"LocalUpdateTimeout\": 0}");
    EXPECT_EQ(State(), "STATE Valid");
    EXPECT_EQ(Result("submit"), "THROW InvalidOperation No pending agent certificates found");
}

TEST_F(AgentCertificationTest, RecertificationRefused) {
    Control("POST", "/queue", json{{"path", Path("certificate/request")}, {"status", 500}}.dump());
    // Both the answer and the logged reason are needed from one attempt, so the lines are
    // collected instead of the result alone.
    const auto lines = Run("recertify");
    bool answered = false, logged = false;
    for (const auto& line : lines) {
        answered = answered || line == "NOT RECERTIFIED";
        logged = logged || line.find("Recertification failed. Reason: Unable to recertify with '") != std::string::npos;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(logged);
    // Only the first event is recorded; neither the pending nor the in-transit event follows a
    // refused request.
    EXPECT_EQ(Events(), "EVENTS\tqvagentupdater recertify|statechange=NewAgentCertificateRequest");
}

}  // namespace
}  // namespace agenttest
