// Registration against the local console, from a client program of the agent bundle: the policy list,
// registration by passphrase and policy and by enrolment cookie, what is stored, and the console's
// scripted refusals.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/AgentBundle.h"
#include "tests/support/TextShape.h"

namespace agenttest {
namespace {

using json = nlohmann::json;

// The space and the ampersand have a meaning in a query string, so the passphrase arrives whole
// only if the client escapes it.
const std::string kPassphrase = "s3cret pass&word";
const std::string kCookie = "enrol-Key-0042";
// These are the paths as the console records them, with the leading slash that the constants of
// the agent code do not have.
const std::string kPolicyListPath = "/v3.0/agentsupport/registration/policies/bycookie";
const std::string kRegistrationPath = "/v3.0/agentsupport/registration/bycookie";

// Read as binary so that the bytes stay as they are. A file that cannot be opened gives an empty
// string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The Base64 body of a PEM file: the DER of its certificate.
std::string Base64Of(const std::string& pem) {
    // Lines starting with five dashes are the BEGIN and END markers. The others are joined without
    // line breaks, which is the form the client prints and the console's JSON carries, so plain
    // string comparison works.
    std::string body;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    return body;
}

std::vector<uint8_t> Der(const std::string& base64) { return pk::CConvert::FromBase64String(base64); }

// Deleters for unique_ptr, so that a failing ASSERT, which returns from the test early, does not
// leak the OpenSSL objects.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
    void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};

// Each test gets a started console that knows one passphrase and one cookie, and a client whose
// low-integrity store already holds the agent id. Tests send tab-separated commands with Run or
// Result and look at the console's side through Requests.
class RegistrationTest : public AgentBundleTest {
protected:
    RegistrationTest() : AgentBundleTest(REGISTRATION_TEST_CLIENT) {}

    void SetUp() override {
        AgentBundleTest::SetUp();
        StartConsole();
        Configure(json::object());
        // The id is planted before the test's first command, so the tests can expect exactly this
        // id in the request body, in the issued certificate and in the store.
        Run("setlow\tagentId\t" + m_agentId);
        Run("reset");
    }

    // Takes the settings by value and adds the two secrets, so a test passes only what differs
    // from the default. A test may call it again after SetUp; the passphrases and cookies it names
    // are always these.
    void Configure(json settings) {
        // In a braced list nlohmann makes an object when every element is a two-element list
        // starting with a string, and an array otherwise. The two policy names are plain strings
        // and so stay an array.
        settings["passphrases"] = {{kPassphrase, {{"policies", {"Default", "Servers Ü"}}, {"currentSelection", 1}}}};
        settings["cookies"] = {kCookie};
        Control("POST", "/registration", settings.dump());
    }
    json Requests() { return json::parse(Control("GET", "/requests")); }
    // The recorded requests of the agent's registration paths (the token service is not one of them).
    json RegistrationRequests() {
        // Starts as an explicit array so that no match gives an empty array with size 0. The
        // filter also matches the policy list path, which contains "/registration" too.
        json found = json::array();
        for (const auto& request : Requests())
            if (request["path"].get<std::string>().find("/registration") != std::string::npos) found.push_back(request);
        return found;
    }
    static std::string Header(const json& request, const std::string& name) {
        for (const auto& header : request["headers"])
            if (header[0].get<std::string>() == name) return header[1];
        return "<none>";
    }
    // Scripts a reply of the console for one path, for forms and statuses it would not produce by
    // itself.
    void Queue(const std::string& path, int status, const std::string& body) {
        Control("POST", "/queue", json{{"path", path}, {"status", status}, {"body", body}}.dump());
    }
    // Runs a command; no line of the answer (log lines included) may show the secret.
    std::vector<std::string> RunSecret(const std::string& command, const std::string& secret) {
        const auto lines = Run(command);
        // EXPECT rather than ASSERT, so that every leaking line is reported and the lines still
        // reach the caller.
        for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        return lines;
    }
    // Log lines may come before the answer, so the answer is the first line without the "LOG "
    // prefix. Without one the result is empty and the comparison in the test fails.
    static std::string First(const std::vector<std::string>& lines) {
        for (const auto& line : lines)
            if (line.rfind("LOG ", 0) != 0) return line;
        return {};
    }
    // Looks at log lines only, so the same text in an answer does not count.
    static bool Logged(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& line : lines)
            if (line.rfind("LOG ", 0) == 0 && line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string Low(const std::string& key) { return Result("getlow\t" + key); }
    // The agent id is not checked, since SetUp has stored it already. The three keys are written
    // only by ProcessRegistrationResponse, and the console certificate must be absent as well.
    void ExpectNothingStored() {
        for (const char* key : {"supportServiceUri", "supportServiceStsUrl", "registrationDate"})
            EXPECT_EQ(Low(key), "NONE") << key;
        // rfind with position 0 can match only at the start, so comparing it with 0 is a test for
        // a prefix; the same form is used throughout these tests.
        EXPECT_EQ(Result("consolecert").rfind("THROW", 0), 0u);
    }
    std::string ConsoleCertificate() { return Base64Of(ReadFile(m_consoleState / "console.pem")); }
    std::string Authority() { return Base64Of(ReadFile(m_consoleState / "ca.pem")); }
};

TEST_F(RegistrationTest, PolicyListByPassphrase) {
    // The 2 in the command is the value of kSharedPassphrase, the type for which the secret goes
    // into the query.
    const auto lines = RunSecret("policies\t" + m_consoleBase + "\t2\t" + kPassphrase, kPassphrase);
    // The number is the current selection from Configure, not the count of names, which is 2. The
    // umlaut shows that the names survive as UTF-8.
    EXPECT_EQ(First(lines), "POLICIES 1\tDefault\tServers Ü");

    const json requests = RegistrationRequests();
    // Exactly one request: the policy list has no second candidate.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], kPolicyListPath);
    EXPECT_EQ(Header(requests[0], "Accept"), "application/json");
    EXPECT_EQ(Header(requests[0], "Authorization"), "<none>");
    std::vector<std::string> names;
    for (const auto& item : requests[0]["query"]) names.push_back(item[0]);
    // The console's parameter map is sorted; the names are the six of the exchange.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"agentId", "authorizationCookie", "dnsDomain", "fqdn", "hostname",
                                               "netBiosDomain"}));
    for (const auto& item : requests[0]["query"]) {
        // The value is compared after the console has decoded it, so a wrong escaping of the space
        // or the ampersand would show here.
        if (item[0] == "authorizationCookie") {
            EXPECT_EQ(item[1], kPassphrase);  // decoded as sent
        }
    }
    // The console's own log names no query either.
    EXPECT_EQ(ReadFile(m_consoleState / "console.log").find("s3cret"), std::string::npos);

    // A refused passphrase comes through as the web client's own exception. There is no loop here
    // that would wrap it as registration does.
    EXPECT_EQ(Result("policies\t" + m_consoleBase + "\t2\tnot the passphrase").rfind("THROW Rest", 0), 0u);
}

// Every reply has status 200, so it passes EnsureAcceptableResponse and the form alone decides the
// outcome.
TEST_F(RegistrationTest, PolicyListRepliesOfTheWrongForm) {
    // The cases follow the order of the checks in ReadAvailablePolicies. The last two fail in the
    // JSON reader instead: a name that is not a string, and a reply that is an array where an
    // object is expected.
    const std::string prefix = "THROW InvalidOperation Invalid policies list result received from server. ";
    const struct {
        const char* body;
        std::string answer;
    } cases[] = {
        {R"({"policyNames":[],"currentSelection":0})", "POLICIES 0"},
        {R"({"currentSelection":0})", prefix + "Missing policy list."},
        {R"({"policyNames":{},"currentSelection":0})", prefix + "Policy list is not array."},
        {R"({"policyNames":["a"]})", prefix + "Missing current selection."},
        {R"({"policyNames":["a"],"currentSelection":"1"})", prefix + "Current selection is not a number."},
        {R"({"policyNames":[true],"currentSelection":1})", "THROW Json"},
        {R"([1])", "THROW Json"},
    };
    for (const auto& c : cases) {
        Queue(kPolicyListPath, 200, c.body);
        const std::string answer = Result("policies\t" + m_consoleBase + "\t2\t" + kPassphrase);
        // Only the start is compared, because the JSON reader's own wording is not part of what is
        // tested. For the other errors the expected text is the whole message.
        EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.body << " gave " << answer;
    }
}

// Follows one successful registration from the request on the wire to the stored values and the
// certificates.
TEST_F(RegistrationTest, RegisterByPassphraseAndPolicyStoresTheAnswer) {
    const auto lines = RunSecret("register-policy\tServers Ü\t" + m_consoleBase + "\t2\t" + kPassphrase, kPassphrase);
    // "REGISTERED" stands for a true result: the issued certificate was committed.
    ASSERT_EQ(First(lines), "REGISTERED");
    EXPECT_TRUE(Logged(lines, "Registration succeeded. Storing configuration"));
    EXPECT_TRUE(Logged(lines, "Attempting to register to '" + m_consoleBase + kRegistrationPath + "'"));

    const json requests = RegistrationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], kRegistrationPath);
    EXPECT_EQ(Header(requests[0], "Authorization"), "<none>");
    EXPECT_EQ(Header(requests[0], "Accept"), "application/json");
    const json body = json::parse(requests[0]["body"].get<std::string>());
    std::vector<std::string> members;
    for (const auto& [name, value] : body.items()) members.push_back(name);
    std::sort(members.begin(), members.end());
    // Nine members: seven from CreateRegistrationRequestBody, the secret from Prepare and the
    // policy selection. A new member has to be added here too.
    EXPECT_EQ(members, (std::vector<std::string>{"agentId", "authorizationCookie", "certRequest", "dnsDomain", "fqdn",
                                                 "hostName", "hostPlatformInfo", "netBiosDomain", "policySelection"}));
    EXPECT_EQ(body["agentId"], m_agentId);
    EXPECT_EQ(body["authorizationCookie"], kPassphrase);
    EXPECT_EQ(body["policySelection"], "Servers Ü");
    // These three must not be empty on any host, because an empty FQDN or NetBIOS domain is
    // replaced. The DNS domain has no replacement, so nothing is expected of its value.
    EXPECT_FALSE(body["hostName"].get<std::string>().empty());
    EXPECT_FALSE(body["fqdn"].get<std::string>().empty());           // the host name when there is no FQDN
    EXPECT_FALSE(body["netBiosDomain"].get<std::string>().empty());  // " " when there is none
    const json& platform = body["hostPlatformInfo"];
    EXPECT_EQ(platform["osFamily"], "Mac");
    EXPECT_EQ(platform["platformProperties"]["architecture"], 3);
    EXPECT_TRUE(platform["platformProperties"]["model"].is_string());
    EXPECT_EQ(platform["osName"].get<std::string>().rfind("macOS ", 0), 0u);
    EXPECT_TRUE(bxtest::isDottedVersion(platform["version"].get<std::string>()));
    EXPECT_EQ(platform["spName"], "");

    // Stored: the agent id sent, the support addresses and the time, and the issued certificate committed.
    EXPECT_EQ(Low("agentId"), "VALUE " + m_agentId);
    EXPECT_EQ(Low("supportServiceUri"), "VALUE " + m_consoleBase + "/");
    EXPECT_EQ(Low("supportServiceStsUrl"), "VALUE " + m_tokenUrl);
    // The .NET round-trip format has seven digits after the seconds and, for UTC, a closing Z.
    EXPECT_TRUE(bxtest::hasShape(Low("registrationDate"), "VALUE 9999-99-99T99:99:99.9999999Z"));
    // Mode 3 and Valid belong to a committed certificate; a provisional registration shows mode 2
    // and RequestPending instead.
    EXPECT_EQ(Result("mode"), "MODE 3");
    EXPECT_EQ(Result("state"), "STATE Valid");

    // The agent certificate: the request's subject and key identifier, issued by the console's authority.
    const std::string agent = Result("agentcert");
    EXPECT_EQ(agent.rfind("SUBJECT " + m_agentId + "\tISSUER Local Console Test Authority\tDER ", 0), 0u) << agent;
    // The last "DER " is the right one, since Base64 contains no spaces and nothing follows it.
    // The 4 skips the marker itself.
    const auto der = Der(agent.substr(agent.rfind("DER ") + 4));
    // d2i_X509 moves the pointer it is given past the data it read, so it works on p and not on
    // the vector's own pointer. p is set again before the request is parsed.
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> issued(d2i_X509(nullptr, &p, long(der.size())));
    const auto requestDer = Der(body["certRequest"].get<std::string>());
    p = requestDer.data();
    std::unique_ptr<X509_REQ, ReqFree> request(d2i_X509_REQ(nullptr, &p, long(requestDer.size())));
    ASSERT_TRUE(issued && request);
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value on errors, so
    // the result is compared with 1. Equal keys show that the certificate was issued for the
    // request just sent.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued.get()), X509_REQ_get0_pubkey(request.get())), 1);
    // The usual key identifier is the SHA-1 of the public key's bit string alone, without the
    // algorithm around it, hence 20 bytes. Hashing the whole public key structure would give
    // another value.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(issued.get());
    unsigned char sha1[SHA_DIGEST_LENGTH];
    SHA1(bits->data, size_t(bits->length), sha1);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(issued.get());
    ASSERT_NE(ski, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(ski->data, ski->data + ski->length), std::vector<uint8_t>(sha1, sha1 + 20));

    const std::string console = Result("consolecert");
    // The expected prefix ends with the complete Base64 of the console's own file, so the stored
    // certificate is checked byte for byte.
    EXPECT_EQ(console.rfind(
                  "SUBJECT " + m_consoleId + "\tISSUER Local Console Test Authority\tDER " + ConsoleCertificate(), 0),
              0u)
        << console;
}

// The same path as for the passphrase, but without a policy.
TEST_F(RegistrationTest, RegisterWithEnrolmentCookie) {
    const auto lines = RunSecret("register-cookie\t" + m_consoleBase + "\t" + kCookie, kCookie);
    ASSERT_EQ(First(lines), "REGISTERED");
    const json requests = RegistrationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], kRegistrationPath);
    const json body = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_FALSE(body.contains("policySelection"));
    EXPECT_EQ(body["authorizationCookie"], kCookie);
    // The nine members of the passphrase registration less policySelection. The count also catches
    // a member that nobody expected.
    EXPECT_EQ(body.size(), 8u);
    EXPECT_EQ(Result("mode"), "MODE 3");
    EXPECT_EQ(Low("supportServiceUri"), "VALUE " + m_consoleBase + "/");
}

TEST_F(RegistrationTest, ReplyWithoutCertificateIsProvisional) {
    // The console then answers without an issued certificate, so the commit fails and the client
    // reports a false result, which is no error.
    Configure({{"issueCertificate", false}});
    const auto lines = Run("register-cookie\t" + m_consoleBase + "\t" + kCookie);
    ASSERT_EQ(First(lines), "PROVISIONAL");
    EXPECT_TRUE(Logged(lines, "Registration is provisional. It will complete via future check-in calls"));
    EXPECT_EQ(Result("mode"), "MODE 2");
    EXPECT_EQ(Result("state"), "STATE RequestPending");
    EXPECT_EQ(Low("agentId"), "VALUE " + m_agentId);
    // The console's certificate is stored although the agent's own is still outstanding.
    EXPECT_EQ(Result("consolecert").rfind("SUBJECT " + m_consoleId, 0), 0u);
}

TEST_F(RegistrationTest, EmptyChainStoresNothing) {
    // The chain is present but empty, so the reply parses and is rejected only by
    // ProcessRegistrationResponse. That runs after the loop, and its message arrives unwrapped.
    Configure({{"emptyChain", true}});
    EXPECT_EQ(Result("register-cookie\t" + m_consoleBase + "\t" + kCookie),
              "THROW InvalidOperation No console certificate chain returned. Cannot register agent.");
    ExpectNothingStored();
    // A reply without the member at all fails as JSON, also before anything is stored.
    Queue(kRegistrationPath, 200,
          json{{"consoleCert", ConsoleCertificate()}, {"supportRPUri", "a"}, {"supportStsUri", "b"}}.dump());
    // A missing certChain makes at() throw inside the attempt, so this failure is wrapped as one
    // of the loop's. Only the start of the message is compared.
    EXPECT_EQ(Result("register-policy\tDefault\t" + m_consoleBase + "\t2\t" + kPassphrase)
                  .rfind("THROW InvalidOperation All "
                         "attempts at registration",
                         0),
              0u);
    ExpectNothingStored();
}

TEST_F(RegistrationTest, CertificateNotMatchingTheRequestIsIgnored) {
    // The certificate in certResponse is well formed, but it is the console's and so belongs to a
    // different key than the request.
    Queue(kRegistrationPath, 200,
          json{{"certChain", Authority()},
               {"certResponse", ConsoleCertificate()},
               {"consoleCert", ConsoleCertificate()},
               {"supportRPUri", m_consoleBase + "/"},
               {"supportStsUri", m_tokenUrl}}
              .dump());
    const auto lines = Run("register-cookie\t" + m_consoleBase + "\t" + kCookie);
    // The store drops the certificate, so the agent holds no issued certificate: not "fully registered".
    EXPECT_EQ(First(lines), "PROVISIONAL");
    EXPECT_TRUE(Logged(lines, "No certificate request found for the issued certificate."));
    EXPECT_TRUE(Logged(lines, "Registration is provisional. It will complete via future check-in calls"));
    // Differs from the RequestPending of a reply without any certificate.
    EXPECT_EQ(Result("state"), "STATE RequestCreated");  // the request waits as it was made
    EXPECT_EQ(Result("agentcert"), "EMPTY");
}

TEST_F(RegistrationTest, UntrustedServerCertificate) {
    // Makes the console present a certificate the client does not trust, for both commands below.
    Control("POST", "/tls", R"({"trusted":false})");
    // The two methods reach the same result by different ways: the cookie one throws out of the
    // loop at once, the policy one remembers the exception and throws it again after the loop.
    for (const std::string& command :
         std::vector<std::string>{"register-cookie\t" + m_consoleBase + "\t" + kCookie,
                                  "register-policy\tDefault\t" + m_consoleBase + "\t2\t" + kPassphrase}) {
        const auto lines = Run(command);
        const std::string answer = First(lines);
        // The exception keeps its own type and is not wrapped as "All attempts at registration
        // failed".
        ASSERT_EQ(answer.rfind("THROW Untrusted ", 0), 0u) << answer;
        // The server's certificate travels with the exception for the administrator's report.
        const auto der = Der(answer.substr(answer.find("\tCERT ") + 6));
        const unsigned char* p = der.data();
        std::unique_ptr<X509, X509Free> server(d2i_X509(nullptr, &p, long(der.size())));
        ASSERT_TRUE(server) << answer;
        char issuer[256] = {};
        // The buffer starts zeroed, so a certificate without a common name compares as an empty
        // string and the next check fails cleanly.
        X509_NAME_get_text_by_NID(X509_get_issuer_name(server.get()), NID_commonName, issuer, sizeof issuer);
        EXPECT_STREQ(issuer, "Untrusted Test Authority");
        EXPECT_TRUE(Logged(lines, "Caught CUntrustedCertException"));
        ExpectNothingStored();
    }
    EXPECT_TRUE(RegistrationRequests().empty());  // no handshake completed
}

// An unknown cookie, an unknown passphrase and a busy server all give the caller the same message;
// what tells them apart is the log and the carried last exception.
TEST_F(RegistrationTest, RefusalsAreWrappedByTheLoop) {
    const struct {
        std::string command;
        int queuedStatus;  // 0: none, the console refuses an unknown secret itself
        std::string secret;
    } cases[] = {
        {"register-cookie\t" + m_consoleBase + "\tunknown-cookie-77", 0, "unknown-cookie-77"},
        {"register-policy\tDefault\t" + m_consoleBase + "\t2\twrong passphrase 77", 0, "wrong passphrase 77"},
        {"register-cookie\t" + m_consoleBase + "\t" + kCookie, 503, kCookie},
    };
    for (const auto& c : cases) {
        // Only the third case needs a scripted reply: its cookie is valid and would otherwise
        // succeed.
        if (c.queuedStatus) Queue(kRegistrationPath, c.queuedStatus, R"({"error":"busy"})");
        const auto lines = RunSecret(c.command, c.secret);
        EXPECT_EQ(First(lines), "THROW InvalidOperation All attempts at registration failed. Cannot register agent.");
        // Three stages log in turn: RegisterInternal for the single attempt, the loop for the
        // candidate, and ThrowAllFailed for the whole. The second text is kept short because the
        // two register methods word it differently.
        EXPECT_TRUE(Logged(lines, "Registration to '" + m_consoleBase + kRegistrationPath + "' failed with error"));
        EXPECT_TRUE(Logged(lines, "Unable to register"));
        EXPECT_TRUE(Logged(lines, "Unable to register with any registration hosts."));
        // No reply was accepted, so ProcessRegistrationResponse never ran and the store is as
        // SetUp left it.
        ExpectNothingStored();
    }
}

}  // namespace
}  // namespace agenttest
