// The console's parsers of agent requests, its token service, state folder and PKI, without its server.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/TempDir.h"
#include "tests/support/TestPki.h"
#include "tools/console/core/AgentSupportService.h"
#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/RegistrationService.h"
#include "tools/console/core/StateFolder.h"
#include "tools/console/core/TelemetryIngestion.h"
#include "tools/console/core/TokenRequest.h"
#include "tools/console/core/TokenService.h"

namespace console {
namespace {

namespace fs = std::filesystem;

std::string bytesText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> textBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ConsoleTokenRequest, Base64IsStrictAndRoundTrips) {
    EXPECT_EQ(EncodeBase64(textBytes("")), "");
    EXPECT_EQ(EncodeBase64(textBytes("f")), "Zg==");
    EXPECT_EQ(EncodeBase64(textBytes("fo")), "Zm8=");
    EXPECT_EQ(EncodeBase64(textBytes("foo")), "Zm9v");
    // The bits 11111011 11111111 split into 62, 63 and 60 (the last four bits padded with two
    // zeros), which are "+", "/" and "8". This pair reaches the two characters in which the URL
    // alphabet differs.
    EXPECT_EQ(EncodeBase64({0xfb, 0xff}), "+/8=");
    EXPECT_EQ(bytesText(*DecodeBase64("Zm8=")), "fo");
    // Bits left over before the padding must be zero: "9" is 61 and ends in 01, "h" is 33 and ends
    // in 0001, "a" is 26 and ends in 10. The other texts have missing, misplaced or excess
    // padding, or white space, which is refused and not skipped. One byte sequence thus has one
    // accepted text.
    for (const char* bad : {"Zm8", "Zm9=", "Zh==", "uua=", "Zm=8", "Z===", "Zm8=Zm8=", "Zm 8", "Zm8\n"})
        EXPECT_FALSE(DecodeBase64(bad)) << bad;
    // The same two bytes in the URL alphabet, without the "=" at the end.
    EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
}

TEST(ConsoleTokenRequest, BasicAuthorization) {
    // Builds the header from an already escaped pair. Client id and secret are escaped on their
    // own before they are joined, so the colons inside the URI travel as %3A and the one plain
    // colon is the separator.
    const auto basic = [](const std::string& pair) { return "Basic " + EncodeBase64(textBytes(pair)); };
    const auto parsed = ParseBasicAuthorization(basic("qv.site%3A%2F%2Fh%2Fagent%2Fa%3Fx%3D1:c2ln%2B%2F%3D"));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.clientId, "qv.site://h/agent/a?x=1");
    EXPECT_EQ(parsed.clientSecret, "c2ln+/=");
    EXPECT_EQ(ParseBasicAuthorization(basic("a+b:c")).clientId, "a b");  // form decoding
    // The order of the checks shows in the errors. "a%4:b" has a single hexadecimal digit after
    // the percent sign. The 70000 letters are well-formed Base64, since 70000 is a multiple of 4,
    // so it is the length limit that refuses them.
    struct Case {
        std::string header;
        std::string error;
    } cases[] = {
        {"", "not Basic authorization"},
        {"Bearer x", "not Basic authorization"},
        {"Basic ***", "authorization is not Base64"},
        {basic("no-colon"), "authorization without ':'"},
        {basic("a%4:b"), "malformed escape in authorization"},
        {basic(":secret"), "empty client id"},
        {"Basic " + std::string(70000, 'A'), "authorization too long"},
    };
    for (const auto& c : cases) {
        const auto result = ParseBasicAuthorization(c.header);
        EXPECT_FALSE(result.ok) << c.header;
        EXPECT_EQ(result.error, c.error) << c.header;
    }
}

TEST(ConsoleTokenRequest, FormBody) {
    const auto form = ParseForm("grant_type=client_credentials&scope=agent_support%20x");
    ASSERT_TRUE(form.ok);
    EXPECT_EQ(form.fields.at("grant_type"), "client_credentials");
    EXPECT_EQ(form.fields.at("scope"), "agent_support x");
    EXPECT_TRUE(ParseForm("").ok);
    // The empty piece between the two "&" is skipped, and "a" without "=" still counts as a field,
    // so two fields remain.
    EXPECT_EQ(ParseForm("a&&b=").fields.size(), 2u);
    // A repeated name is refused and not resolved to the first or last value, so two readers of
    // the form can't disagree about it.
    EXPECT_EQ(ParseForm("a=1&a=2").error, "repeated form field");
    EXPECT_EQ(ParseForm("a=%zz").error, "malformed escape in body");
    EXPECT_EQ(ParseForm("a=%").error, "malformed escape in body");
}

TEST(ConsoleTokenRequest, ClientId) {
    const auto id = ParseClientId(
        "qv.site://host-1.example/agent/0f1e2d3c-0000-4000-8000-000000000001?createTime=2026-01-02T03:04:05.1234567Z"
        "&owningConsole=00112233445566778899AABBCCDDEEFF");
    ASSERT_TRUE(id.ok) << id.error;
    EXPECT_EQ(id.host, "host-1.example");
    EXPECT_EQ(id.agentId, "0f1e2d3c-0000-4000-8000-000000000001");
    EXPECT_EQ(id.createTime, "2026-01-02T03:04:05.1234567Z");
    EXPECT_EQ(id.owningConsole, "00112233445566778899AABBCCDDEEFF");
    // An empty host and an empty agent id both parse. Whoever uses the result has to decide
    // whether an empty id means anything.
    EXPECT_TRUE(ParseClientId("qv.site:///agent/?createTime=t&owningConsole=00112233445566778899aabbccddeeff").ok);
    // Each text is wrong at a later place than most before it: scheme, path, query, host
    // characters, path prefix, query names, and then the console id. With both an extra field and
    // a short id, the error is about the names, so these are checked first. The last id does have
    // 32 characters, but ends in "g".
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"https://h/agent/a?createTime=t&owningConsole=00112233445566778899aabbccddeeff",
         "client id is not a qv.site URI"},
        {"qv.site://h", "client id without path"},
        {"qv.site://h/agent/a", "client id without query"},
        {"qv.site://h_x/agent/a?createTime=t&owningConsole=00112233445566778899aabbccddeeff",
         "client id host has other characters"},
        {"qv.site://h/user/a?createTime=t&owningConsole=00112233445566778899aabbccddeeff",
         "client id path is not /agent/"},
        {"qv.site://h/agent/a?createTime=t", "client id query must hold createTime and owningConsole"},
        {"qv.site://h/agent/a?createTime=t&owningConsole=0011&x=1",
         "client id query must hold createTime and owningConsole"},
        {"qv.site://h/agent/a?createTime=t&owningConsole=0011", "owningConsole is not 32 hexadecimal digits"},
        {"qv.site://h/agent/a?createTime=t&owningConsole=00112233445566778899aabbccddeefg",
         "owningConsole is not 32 hexadecimal digits"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseClientId(c.text).error, c.error) << c.text;
}

TEST(ConsoleTokenRequest, Utf16LittleEndian) {
    EXPECT_EQ(*Utf16LeOf("A\xc3\xa9"), (std::vector<uint8_t>{'A', 0, 0xe9, 0}));
    // Above U+FFFF a pair of units is needed: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits are
    // 0x3D and lower ten 0x200. That gives 0xD83D and 0xDE00, each written low byte first.
    EXPECT_EQ(*Utf16LeOf("\xf0\x9f\x98\x80"), (std::vector<uint8_t>{0x3d, 0xd8, 0x00, 0xde}));  // U+1F600
    // A sequence cut short, an overlong zero, an encoded surrogate, U+110000 just past the last
    // code point, and a byte that UTF-8 does not use. All are refused and none is replaced, since
    // a signature is checked over the converted bytes.
    for (const char* bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
        EXPECT_FALSE(Utf16LeOf(bad)) << bad;
}

// An agent's key and the request the agent would make with it. The keys are made once per test program
// (each RSA key is a prime search of some tenths of a second); another `which` is another key.
struct Agent {
    explicit Agent(int which = 0) : key(testpki::rsaKey(2048, which)) {}
    std::shared_ptr<EVP_PKEY> key;
    std::string id = "4a0c9f4e-5b1d-4c59-9a55-3b1f4f6b7c01";

    // Gives a self-signed certificate for the agent's key with its id as common name. Version 2 is
    // how X.509 writes v3. The validity is counted from the real clock and lasts an hour, unlike
    // the fixed times the tests hand to the services.
    std::string certificatePem() const {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key.get());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(id.c_str()), -1, -1, 0);
        // Issuer and subject are the same name, and the certificate is signed with the key it
        // carries, so no authority is needed. The subject must be filled in before it is copied
        // here.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key.get(), EVP_sha256());
        const std::string pem = PemOf(cert);
        X509_free(cert);
        return pem;
    }

    // The URI is also the text the agent signs, so the same string has to go into sign() and
    // authorization(); the two need not agree when a test wants a refusal.
    std::string clientId(const std::string& console) const {
        return "qv.site://host/agent/" + id + "?createTime=2026-01-02T03:04:05.1234567Z&owningConsole=" + console;
    }

    std::vector<uint8_t> sign(const std::vector<uint8_t>& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t size = 0;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get());
        // The first call has no buffer and only asks for the size, 256 bytes for a 2048-bit key;
        // the second one signs. The size is passed again because the call writes the real length
        // back.
        EVP_DigestSign(ctx, nullptr, &size, data.data(), data.size());
        std::vector<uint8_t> signature(size);
        EVP_DigestSign(ctx, signature.data(), &size, data.data(), data.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }

    static std::string encode(const std::string& text) {
        std::string out;
        // The loop variable is unsigned because isalnum is undefined for negative values, which a
        // plain char may hold for bytes from 0x80 up.
        for (const unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += char(c);
            } else {
                // Room for the percent sign, two digits and the terminator; ":" becomes "%3A".
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }

    // The signature is Base64 inside a pair that is itself Base64. The inner text is escaped
    // first, because its "+" would otherwise be read as a space by the form decoding.
    std::string authorization(const std::string& clientId, const std::vector<uint8_t>& signature) const {
        return "Basic " + EncodeBase64(textBytes(encode(clientId) + ":" + encode(EncodeBase64(signature))));
    }
};

// The service is created with the console id in capitals and the agents use small letters, so each
// successful request also shows that the id is compared without regard to case.
class ConsoleTokenService : public ::testing::Test {
protected:
    static constexpr const char* kConsole = "00112233445566778899aabbccddeeff";
    static constexpr const char* kForm = "application/x-www-form-urlencoded; charset=utf-8";
    TokenService service{"00112233445566778899AABBCCDDEEFF", std::string(32, 'k')};
    Agent agent;
};

TEST_F(ConsoleTokenService, IssuesATokenForAVerifiedAgent) {
    ASSERT_TRUE(service.setAgentKey(agent.id, agent.certificatePem()));
    service.setExpiresIn(600);
    const std::string clientId = agent.clientId(kConsole);
    // What is signed is the UTF-16LE form of the client id and not the bytes sent in the header.
    const auto answer = service.handle(agent.authorization(clientId, agent.sign(*Utf16LeOf(clientId))), kForm,
                                       "grant_type=client_credentials&scope=agent_support", 1000);
    ASSERT_EQ(answer.status, 200) << answer.outcome;
    const auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["expires_in"], 600);
    EXPECT_EQ(body["token_type"], "Bearer");
    const auto claims = service.verify(body["access_token"].get<std::string>(), 1000);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->agentId, agent.id);
    EXPECT_EQ(claims->scope, "agent_support");
    // Issued at 1000 for 600 seconds gives 1600. At 1600 itself the token is already refused, so
    // the end of its life is exclusive.
    EXPECT_EQ(claims->expiresAt, 1600);
    EXPECT_FALSE(service.verify(body["access_token"].get<std::string>(), 1600));  // expired
    std::string forged = body["access_token"].get<std::string>();
    // The character is swapped for one that surely differs from it, so the token is changed
    // whatever it held at that place.
    forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(service.verify(forged, 1000));
}

TEST_F(ConsoleTokenService, AFixedTokenAnswersItsScopeOnlyAndOnlyAVerifiedAgent) {
    ASSERT_TRUE(service.setAgentKey(agent.id, agent.certificatePem()));
    service.setFixedToken("mqtt", "fixed-token-1");
    const std::string clientId = agent.clientId(kConsole);
    // Returns the token, or "status" and the number when the request is refused, so one comparison
    // covers both results and a refusal can't pass for a token.
    const auto token = [&](const std::string& scope, const std::vector<uint8_t>& signature) {
        const auto answer = service.handle(agent.authorization(clientId, signature), kForm,
                                           "grant_type=client_credentials&scope=" + scope, 1000);
        return answer.status == 200 ? nlohmann::json::parse(answer.body)["access_token"].get<std::string>()
                                    : "status " + std::to_string(answer.status);
    };
    const std::vector<uint8_t> signature = agent.sign(*Utf16LeOf(clientId));
    EXPECT_EQ(token("mqtt", signature), "fixed-token-1");
    // Another scope gets an issued token; an agent that does not prove itself gets none.
    EXPECT_TRUE(service.verify(token("agent_support", signature), 1000));
    // The signature is by the right key but over a single byte, not the client id. A fixed token
    // must not shorten the way past this check.
    EXPECT_EQ(token("mqtt", agent.sign({0x01})).rfind("status 4", 0), 0u);
    // An empty token withdraws the fixed one, after which the scope gets an issued token that
    // verifies again.
    service.setFixedToken("mqtt", "");
    EXPECT_TRUE(service.verify(token("mqtt", signature), 1000));
}

TEST_F(ConsoleTokenService, RefusesWhatDoesNotProveTheAgent) {
    ASSERT_TRUE(service.setAgentKey(agent.id, agent.certificatePem()));
    const std::string clientId = agent.clientId(kConsole);
    const auto good = agent.sign(*Utf16LeOf(clientId));
    const auto overUtf8 = agent.sign(textBytes(clientId));  // the right key over the wrong bytes
    // The stranger signs the right bytes with another key under the known agent's id, while the
    // unknown agent signs correctly under an id that was never registered. Both must end in the
    // same error, so the answer does not tell which ids exist.
    Agent stranger(1);
    const auto otherKey = stranger.sign(*Utf16LeOf(clientId));
    const std::string otherConsole = agent.clientId("ffeeddccbbaa99887766554433221100");
    Agent unknown(2);
    unknown.id = "unknown";
    const std::string unknownId = unknown.clientId(kConsole);
    // The first row is the good request; the others each spoil something in it. A failed proof of
    // identity is a 401, whereas a malformed client id, content type, grant type or form is a 400.
    // The repeated grant_type shows that the form is refused as a whole even though its first
    // value is right.
    struct Case {
        std::string authorization, contentType, body;
        int status;
        std::string error;
    } cases[] = {
        {agent.authorization(clientId, good), kForm, "grant_type=client_credentials", 200, ""},
        {agent.authorization(clientId, overUtf8), kForm, "grant_type=client_credentials", 401, "invalid_client"},
        {agent.authorization(clientId, otherKey), kForm, "grant_type=client_credentials", 401, "invalid_client"},
        {agent.authorization(otherConsole, agent.sign(*Utf16LeOf(otherConsole))), kForm,
         "grant_type=client_credentials", 401, "invalid_client"},
        {unknown.authorization(unknownId, unknown.sign(*Utf16LeOf(unknownId))), kForm, "grant_type=client_credentials",
         401, "invalid_client"},
        {"", kForm, "grant_type=client_credentials", 401, "invalid_client"},
        {agent.authorization("qv.site://h/x", good), kForm, "grant_type=client_credentials", 400, "invalid_client"},
        {agent.authorization(clientId, good), kForm, "grant_type=password", 400, "unsupported_grant_type"},
        {agent.authorization(clientId, good), "application/json", "grant_type=client_credentials", 400,
         "invalid_request"},
        {agent.authorization(clientId, good), kForm, "grant_type=client_credentials&grant_type=x", 400,
         "invalid_request"},
    };
    for (const auto& c : cases) {
        const auto answer = service.handle(c.authorization, c.contentType, c.body, 1000);
        EXPECT_EQ(answer.status, c.status) << c.authorization << " " << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.error) << answer.outcome;
        }
        // No refusal may carry a token, whatever its error is.
        EXPECT_EQ(answer.body.find("access_token") != std::string::npos, c.status == 200);
    }
}

TEST_F(ConsoleTokenService, AgentKeyFromACertificationRequestOrBase64Der) {
    // The request has no subject at all: setAgentKey takes the public key from it and is told the
    // agent's id separately.
    X509_REQ* request = X509_REQ_new();
    X509_REQ_set_pubkey(request, agent.key.get());
    X509_REQ_sign(request, agent.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, which is why it is given back with
    // OPENSSL_free after the copy.
    const int length = i2d_X509_REQ(request, &der);
    const std::string base64 = EncodeBase64(std::vector<uint8_t>(der, der + length));
    OPENSSL_free(der);
    X509_REQ_free(request);
    ASSERT_TRUE(service.setAgentKey(agent.id, base64));
    const std::string clientId = agent.clientId(kConsole);
    EXPECT_EQ(service
                  .handle(agent.authorization(clientId, agent.sign(*Utf16LeOf(clientId))), kForm,
                          "grant_type=client_credentials", 1000)
                  .status,
              200);
    EXPECT_FALSE(service.setAgentKey(agent.id, "not a certificate"));
    EXPECT_FALSE(service.setAgentKey(agent.id, base64 + "AAAA"));  // trailing bytes
}

// Looks at the entry itself and not at what a link points to, and keeps the twelve mode bits, so a
// set-user-id or sticky bit would also fail a comparison with 0600.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ConsoleStateFolder, PrivateFromTheFirstByte) {
    bxtest::TempDir temp;
    const fs::path path = temp.path() / "state";
    const StateFolder folder(path);
    EXPECT_EQ(modeOf(path), 0700u);
    // The second write replaces the first, and the mode is checked after the replacement, because
    // a file swapped in could bring another mode with it.
    folder.write("a", "one");
    folder.write("a", "two");
    EXPECT_EQ(modeOf(path / "a"), 0600u);
    EXPECT_EQ(folder.read("a"), "two");
    EXPECT_FALSE(folder.read("missing"));
    folder.append("log", "x");
    folder.append("log", "y");
    EXPECT_EQ(folder.read("log"), "x\ny\n");
    EXPECT_EQ(modeOf(path / "log"), 0600u);
    // The two entries are "a" and "log". A temporary file left behind by either write would make
    // it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 2);  // no temporary left

    // The link points to a good file in the same folder and is still refused, for reading as well
    // as appending: being a link is reason enough.
    fs::create_symlink(path / "a", path / "link");
    EXPECT_THROW(folder.read("link"), StateError);
    EXPECT_THROW(folder.append("link", "z"), StateError);
    ::chmod((path / "a").c_str(), 0644);
    // The file was written with 0600, and the wider mode set since then is enough to refuse it.
    EXPECT_THROW(folder.read("a"), StateError);
    // The log holds four bytes, "x\ny\n", and the limit is three. Too long a file is an error and
    // is not cut off.
    EXPECT_THROW(folder.read("log", 3), StateError);

    ::chmod(path.c_str(), 0755);
    // An existing folder open to others is refused and not tightened, since its contents may
    // already have been read or changed. The same goes for a link, even one to a folder with mode
    // 0700.
    EXPECT_THROW(StateFolder{path}, StateError);
    ::mkdir((temp.path() / "elsewhere").c_str(), 0700);
    fs::create_symlink(temp.path() / "elsewhere", temp.path() / "linked");
    EXPECT_THROW(StateFolder{temp.path() / "linked"}, StateError);
}

TEST(ConsolePkiTest, MakesItsIdentityOnceAndKeepsItPrivate) {
    bxtest::TempDir temp;
    const StateFolder folder(temp.path() / "state");
    // The id is kept outside the block, so the first ConsolePki is gone when the second one opens
    // the folder, and the second can only know the id from the files.
    std::string consoleId;
    {
        const ConsolePki pki(folder);
        consoleId = pki.consoleId();
        // The 36 characters are a GUID with its four hyphens; the N form has the 32 digits alone.
        EXPECT_EQ(consoleId.size(), 36u);
        EXPECT_EQ(pki.consoleIdN().size(), 32u);
        EXPECT_EQ(folder.read("console-id"), consoleId);
        EXPECT_EQ(folder.read("token.key")->size(), 32u);
    }
    for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "console.pem", "console-key.pem",
                             "console-id", "token.key"})
        EXPECT_EQ(modeOf(temp.path() / "state" / name), 0600u) << name;
    // Opening the same folder again must load what is there. A fresh identity would invalidate the
    // certificates and tokens already given out.
    const ConsolePki again(folder);
    EXPECT_EQ(again.consoleId(), consoleId);

    // The server certificate chains to the authority in "ca.pem" for localhost; the untrusted one does not.
    const auto readCert = [&](const std::string& name) {
        const std::string pem = *folder.read(name);
        // The BIO reads the text in place without copying it, so pem has to live until the BIO is
        // freed.
        BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return cert;
    };
    X509* ca = readCert("ca.pem");
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so ca is still ours to free at the end.
    X509_STORE_add_cert(store, ca);
    const auto verifies = [&](X509* leaf) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, leaf, nullptr);
        // Makes the host name part of the verification, so a certificate that chains properly but
        // names another host also fails. Length 0 tells OpenSSL to measure the text itself.
        X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
        const bool ok = X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        return ok;
    };
    EXPECT_TRUE(verifies(again.server().certificate.get()));
    EXPECT_FALSE(verifies(again.untrustedServer().certificate.get()));
    X509* consoleCert = readCert("console.pem");
    // Holds the 36 characters of the id with its terminator; the call would cut off a longer name
    // to fit.
    char name[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(consoleCert), NID_commonName, name, sizeof name);
    EXPECT_EQ(name, consoleId);
    X509_free(consoleCert);
    X509_STORE_free(store);
    X509_free(ca);
}

// A PKCS#10 request for the common name under the key, Base64 DER; `tamper` flips a bit of the signature.
std::string RequestFor(const std::string& commonName, EVP_PKEY* key, bool tamper = false) {
    // The subject is edited in place through the pointer the request owns, so there is no name to
    // free. Subject and key must both be set before signing, as the signature covers them.
    X509_REQ* request = X509_REQ_new();
    X509_NAME* name = X509_REQ_get_subject_name(request);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_REQ_set_pubkey(request, key);
    X509_REQ_sign(request, key, EVP_sha256());
    if (tamper) {
        const ASN1_BIT_STRING* signature = nullptr;
        X509_REQ_get0_signature(request, &signature, nullptr);
        // The bit is flipped after signing and within the signature, so the request still parses
        // with the same name and key and only the verification fails. This separates the "does not
        // verify" error from the "does not parse" one.
        const_cast<ASN1_BIT_STRING*>(signature)->data[0] ^= 1;
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509_REQ(request, &der);
    X509_REQ_free(request);
    const std::string text = EncodeBase64(std::vector<uint8_t>(der, der + size));
    OPENSSL_free(der);
    return text;
}

// Folder, PKI and service are built in this order because each is made from the one before. The
// key belongs to the agent; the service sees it only inside a request.
class ConsoleRegistrationTest : public ::testing::Test {
protected:
    ConsoleRegistrationTest() : folder(temp.path() / "state"), pki(folder), service(pki) {}

    nlohmann::json Body(const std::string& cookie, const std::string& agentId, const std::string& request) {
        return {{"agentId", agentId}, {"certRequest", request}, {"authorizationCookie", cookie}};
    }

    bxtest::TempDir temp;
    StateFolder folder;
    ConsolePki pki;
    RegistrationService service;
    testpki::Key key = testpki::rsaKey(2048);
};

TEST_F(ConsoleRegistrationTest, IssuesFromTheRequestWithTheSetValidity) {
    // The offsets count from the time given to registerAgent: with now = 1800000000 the
    // certificate runs from 1799999940 to 1800000120.
    ASSERT_EQ(service.configure(R"({"cookies":["c1"],"notBeforeSeconds":-60,"notAfterSeconds":120})"), "");
    const int64_t now = 1'800'000'000;
    const auto answer = service.registerAgent(Body("c1", "agent-1", RequestFor("agent-1", key.get())).dump(),
                                              "https://localhost:9", now);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto reply = nlohmann::json::parse(answer.body);
    EXPECT_EQ(reply["supportRPUri"], "https://localhost:9/");
    EXPECT_EQ(reply["supportStsUri"], "https://localhost:9/sts/token");
    EXPECT_EQ(reply["certChain"], Base64DerOf(pki.authority().certificate.get()));
    EXPECT_EQ(reply["consoleCert"], Base64DerOf(pki.console().certificate.get()));
    // The answer hands the caller the issued certificate as the agent's key, in the same Base64
    // text the agent receives.
    EXPECT_EQ(answer.agentKey, reply["certResponse"]);

    const auto der = *DecodeBase64(reply["certResponse"].get<std::string>());
    // d2i_X509 moves the pointer it is given, so it gets a copy and der keeps its own.
    const unsigned char* p = der.data();
    CertPtr issued(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(issued);
    EXPECT_EQ(X509_verify(issued.get(), pki.authority().key.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued.get()), key.get()), 1);
    // X509_cmp_time gives 1 for a certificate time later than the given one and -1 otherwise.
    // Start = now - 60 is later than now - 61 and earlier than now - 59, which pins it to the
    // second; the end is pinned between 119 and 121 in the same way.
    time_t before = time_t(now - 61), after = time_t(now - 59);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(issued.get()), &before), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(issued.get()), &after), -1);
    before = time_t(now + 119), after = time_t(now + 121);
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(issued.get()), &before), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(issued.get()), &after), -1);
}

TEST_F(ConsoleRegistrationTest, Refusals) {
    ASSERT_EQ(
        service.configure(
            R"({"cookies":["c1"],"passphrases":{"pw":{"policies":["P"],"currentSelection":0}},"issueCertificate":false})"),
        "");
    // One valid request for "a" serves nearly all cases, so a refusal comes from what the case
    // changed around it.
    const std::string good = RequestFor("a", key.get());
    nlohmann::json withPolicy = Body("pw", "a", good);
    withPolicy["policySelection"] = "P";
    nlohmann::json otherPolicy = withPolicy;
    otherPolicy["policySelection"] = "Q";
    nlohmann::json numberCookie = Body("c1", "a", good);
    numberCookie["authorizationCookie"] = 1;
    // A cookie needs no policy, but a passphrase needs one from its own list. An unknown secret is
    // the only 401 here; everything else wrong with the body is a 400. The last four rows go from
    // a wrong name over a broken signature to bytes that are no request and text that is no
    // Base64.
    const struct {
        std::string body;
        int status;
        std::string error;
    } cases[] = {
        {withPolicy.dump(), 200, ""},
        {Body("c1", "a", good).dump(), 200, ""},
        {"[]", 400, "the body is not a JSON object"},
        {numberCookie.dump(), 400, "authorizationCookie must be a string"},
        {Body("nope", "a", good).dump(), 401, "unknown passphrase or cookie"},
        {Body("pw", "a", good).dump(), 400, "a passphrase needs a policySelection"},
        {otherPolicy.dump(), 400, "the passphrase offers no such policy"},
        {Body("c1", "b", good).dump(), 400, "the request does not name the agent"},
        {Body("c1", "a", RequestFor("a", key.get(), true)).dump(), 400,
         "certificate request signature does not verify"},
        {Body("c1", "a", "AAAA").dump(), 400, "certificate request does not parse"},
        {Body("c1", "a", "not base64").dump(), 400, "certificate request is not Base64"},
    };
    for (const auto& c : cases) {
        const auto answer = service.registerAgent(c.body, "https://localhost:9", 1'800'000'000);
        EXPECT_EQ(answer.status, c.status) << c.body;
        if (c.status == 200) {
            const auto reply = nlohmann::json::parse(answer.body);
            EXPECT_FALSE(reply.contains("certResponse"));  // provisional: the request stays the agent's key
            // With issuing switched off there is no certificate to remember, so the request itself
            // is returned as the agent's key; the token service can take a key from either form.
            EXPECT_EQ(answer.agentKey, good);
        } else {
            EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.error);
            // The outcome is for the log, and a passphrase that was refused must not be found
            // there.
            EXPECT_EQ(answer.outcome.find("pw"), std::string::npos);
        }
    }
    // The policy list is for passphrases: a valid cookie gets 401, and a body without the member
    // gets 400.
    EXPECT_EQ(service.policies({{"authorizationCookie", "pw"}}).body, R"({"currentSelection":0,"policyNames":["P"]})");
    EXPECT_EQ(service.policies({{"authorizationCookie", "c1"}}).status, 401);
    EXPECT_EQ(service.policies({}).status, 400);
    EXPECT_NE(service.configure(R"({"cookies":"c1"})"), "");
    EXPECT_NE(service.configure("{"), "");
}

// The Base64 body of a PEM text: its DER bytes.
std::string DecodeBase64Pem(const std::string& pem) {
    // Drops the BEGIN and END lines and joins the rest. The result is still Base64 text and is not
    // decoded, which is the form the certificate member of a request takes.
    std::string body;
    std::istringstream in(pem);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("-----", 0) != 0) body += line;
    return body;
}

class ConsoleAgentSupportTest : public ::testing::Test {
protected:
    // Tokens are signed with the PKI's key and for its console id, so a token from this service is
    // accepted by the support service built beside it.
    ConsoleAgentSupportTest()
        : folder(temp.path() / "state"), pki(folder), tokens(pki.consoleIdN(), pki.tokenKey()), service(pki, tokens) {
        agent.id = "5c0ffee0-1d2e-4f30-8a41-b2c3d4e5f607";
    }

    // Each body is refused with its reason and assigns nothing: the next good assignment takes the serial after
    // `serial`, the last one assigned.
    template <typename Refused>
    void expectRefusedLeavingThePolicy(const Refused& refused, uint64_t serial) {
        for (const auto& c : refused) {
            SCOPED_TRACE(c.body);
            // The result starts out as null, and a refusal must leave it so; a half-filled one
            // would look like an assignment to the caller.
            nlohmann::json unchanged;
            EXPECT_EQ(service.assignPolicy(c.body, unchanged), c.error);
            EXPECT_TRUE(unchanged.is_null());
        }
        nlohmann::json result;
        ASSERT_EQ(service.assignPolicy(R"({"defaults":true})", result), "");
        // Had a refused body used up a serial, this would be serial + 2 or more. Agents tell new
        // policies by the serial, so a refusal that moved it would make them fetch again.
        EXPECT_EQ(result["serial"].get<uint64_t>(), serial + 1);
    }

    // Goes the agent's real way: the key is registered, the client id is signed and the token
    // service asked for the scope. Calling it again registers the same key once more, so earlier
    // tokens of this agent stay usable.
    std::string Token(const std::string& scope = "agent_support") {
        EXPECT_TRUE(tokens.setAgentKey(agent.id, agent.certificatePem()));
        const std::string clientId = agent.clientId(pki.consoleIdN());
        const auto answer =
            tokens.handle(agent.authorization(clientId, agent.sign(*Utf16LeOf(clientId))),
                          "application/x-www-form-urlencoded", "grant_type=client_credentials&scope=" + scope, kNow);
        EXPECT_EQ(answer.status, 200) << answer.outcome;
        return "Bearer " + nlohmann::json::parse(answer.body)["access_token"].get<std::string>();
    }
    // The body is turned into text first, so the service parses it as it would one from the
    // network. The agent id given here is the one from the address, which has to agree with the
    // token.
    SupportAnswer Call(SupportCall call, const nlohmann::json& body, const std::string& authorization) {
        return service.handle(call, pki.consoleIdN(), agent.id, authorization, body.dump(), kNow);
    }
    // A complete request that passes every check; tests copy it and spoil one member. The serials
    // 7 and 3 are unlike each other and unlike the defaults, so an echo of the wrong one shows.
    static nlohmann::json Synchronize() {
        return {{"reportOnly", false},
                {"policyAssignmentSerialNumber", 7u},
                {"credentialsSerialNumber", 3u},
                {"engineStatus", "AAE="},
                {"dnsDomain", "example.org"},
                {"fqdn", "host.example.org"},
                {"hostName", "host"},
                {"netBiosDomain", " "},
                {"agentVersion", "1.2.3"},
                {"hostPlatformInfo", nlohmann::json::object()},
                {"serviceCertificateThumbprint", ""}};
    }

    static constexpr int64_t kNow = 1'800'000'000;
    bxtest::TempDir temp;
    StateFolder folder;
    ConsolePki pki;
    TokenService tokens;
    AgentSupportService service;
    Agent agent;
};

TEST_F(ConsoleAgentSupportTest, SynchronizeEchoesTheSerialsWithWhatTheTestSet) {
    const std::string token = Token();
    auto answer = Call(SupportCall::Synchronize, Synchronize(), token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Nothing was assigned, so the reply repeats the agent's own serials, which tells it that it
    // is up to date.
    EXPECT_EQ(
        nlohmann::json::parse(answer.body),
        nlohmann::json::parse(R"({"uninstall":false,"policyAssignmentSerialNumber":7,"credentialsSerialNumber":3})"));

    // The configured members are laid over the usual reply: a null takes a member out, here
    // uninstall, and any other value is added or replaces what was there.
    ASSERT_EQ(service.configure(R"({"synchronize":{"uninstall":null,"latestPolicy":"AQID"}})"), "");
    answer = Call(SupportCall::Synchronize, Synchronize(), token);
    EXPECT_EQ(nlohmann::json::parse(answer.body),
              nlohmann::json::parse(
                  R"({"policyAssignmentSerialNumber":7,"credentialsSerialNumber":3,"latestPolicy":"AQID"})"));
    EXPECT_NE(service.configure(R"({"synchronize":[]})"), "");
    EXPECT_NE(service.configure(R"({"issueCertificate":1})"), "");
}

// Told to, the console asks every agent to uninstall until withdrawn; a test's own setting still wins.
TEST_F(ConsoleAgentSupportTest, SynchronizeAsksToUninstallOnceTold) {
    const std::string token = Token();
    // Reads the member with at(), so a reply that lacks it throws and fails the test instead of
    // counting as false.
    const auto uninstallAsked = [&] {
        const auto answer = Call(SupportCall::Synchronize, Synchronize(), token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        return nlohmann::json::parse(answer.body).at("uninstall").get<bool>();
    };
    nlohmann::json result;
    // After each refused body the reply is asked for again, to show that the refusal did not
    // switch anything on.
    for (const char* refused : {"[]", R"({"uninstall":"yes"})", R"({"uninstall":1})", "{"}) {
        EXPECT_NE(service.requestUninstall(refused, result), "") << refused;
        EXPECT_FALSE(uninstallAsked()) << refused;
    }
    // An empty object means yes; the member is needed only to withdraw the request.
    ASSERT_EQ(service.requestUninstall("{}", result), "");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"uninstall":true})"));
    const auto answer = Call(SupportCall::Synchronize, Synchronize(), token);
    EXPECT_EQ(
        nlohmann::json::parse(answer.body),
        nlohmann::json::parse(R"({"uninstall":true,"policyAssignmentSerialNumber":7,"credentialsSerialNumber":3})"));
    EXPECT_NE(answer.outcome.find("uninstall"), std::string::npos) << answer.outcome;
    EXPECT_TRUE(uninstallAsked());  // every synchronize, not only the next

    // The test's setting hides the standing request without ending it. Configuring with an empty
    // object drops the earlier settings altogether, and the request shows again.
    ASSERT_EQ(service.configure(R"({"synchronize":{"uninstall":false}})"), "");
    EXPECT_FALSE(uninstallAsked());
    ASSERT_EQ(service.configure("{}"), "");
    EXPECT_TRUE(uninstallAsked());
    ASSERT_EQ(service.requestUninstall(R"({"uninstall":false})", result), "");
    EXPECT_EQ(result, nlohmann::json::parse(R"({"uninstall":false})"));
    EXPECT_FALSE(uninstallAsked());
}

TEST_F(ConsoleAgentSupportTest, RefusesWhatIsNotTheAgentsOwnCall) {
    const std::string token = Token();
    // The same agent and the same key with a token that verifies: only the scope is wrong, so the
    // 401 can come from nothing else.
    const std::string otherScope = Token("other");
    nlohmann::json noHost = Synchronize();
    noHost.erase("hostName");
    nlohmann::json signedSerial = Synchronize();
    signedSerial["credentialsSerialNumber"] = -1;
    nlohmann::json badThumbprint = Synchronize();
    badThumbprint["serviceCertificateThumbprint"] = "A";
    // Authorization is judged before the body. The signed serial checks that -1 is refused and not
    // wrapped to a huge unsigned number, and the single "A" is no complete Base64 group.
    const struct {
        std::string authorization;
        nlohmann::json body;
        int status;
        std::string error;
    } cases[] = {
        {"", Synchronize(), 401, "no bearer token"},
        {"Bearer x.y.z", Synchronize(), 401, "token not valid"},
        {otherScope, Synchronize(), 401, "token of another scope"},
        {token, nlohmann::json::array(), 400, "the body is not a JSON object"},
        {token, noHost, 400, "hostName must be a string"},
        {token, signedSerial, 400, "credentialsSerialNumber must be an unsigned integer"},
        {token, badThumbprint, 400, "serviceCertificateThumbprint must be Base64"},
    };
    for (const auto& c : cases) {
        const auto answer = Call(SupportCall::Synchronize, c.body, c.authorization);
        EXPECT_EQ(answer.status, c.status) << c.error;
        EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], c.error);
    }
    // A valid token used under another agent's id is a 401, while an address naming another
    // console is a 404, even with a good token.
    EXPECT_EQ(
        service.handle(SupportCall::Synchronize, pki.consoleIdN(), "another", token, Synchronize().dump(), kNow).status,
        401);
    EXPECT_EQ(service
                  .handle(SupportCall::Synchronize, "00112233445566778899AABBCCDDEEFF", agent.id, token,
                          Synchronize().dump(), kNow)
                  .status,
              404);
    // The console id in either case.
    std::string upper = pki.consoleIdN();
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(service.handle(SupportCall::Synchronize, upper, agent.id, token, Synchronize().dump(), kNow).status, 200);
}

TEST_F(ConsoleAgentSupportTest, CertificateUpdateAndRequest) {
    const std::string token = Token();
    const std::string certificate = DecodeBase64Pem(agent.certificatePem());
    EXPECT_EQ(Call(SupportCall::UpdateCertificate,
                   {{"recertificationId", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}, {"certificate", certificate}}, token)
                  .status,
              200);
    // The first id has its 32 digits but no hyphens; the second body has a good id and bytes that
    // are no certificate. Either one is enough for a 400.
    for (const nlohmann::json& bad :
         {nlohmann::json{{"recertificationId", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"}, {"certificate", certificate}},
          nlohmann::json{{"recertificationId", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}, {"certificate", "AAAA"}}})
        EXPECT_EQ(Call(SupportCall::UpdateCertificate, bad, token).status, 400) << bad;

    // A positive notBefore makes a certificate that is not valid yet: it starts 900 seconds after
    // the call and ends at 7200. The checks at 899 and 901 pin the start to the second.
    ASSERT_EQ(service.configure(R"({"notBeforeSeconds":900,"notAfterSeconds":7200})"), "");
    auto answer =
        Call(SupportCall::RequestCertificate, {{"certificationRequest", RequestFor(agent.id, agent.key.get())}}, token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto reply = nlohmann::json::parse(answer.body);
    EXPECT_EQ(reply["certificateChain"], Base64DerOf(pki.authority().certificate.get()));
    const auto der = *DecodeBase64(reply["issuedCertificate"].get<std::string>());
    const unsigned char* p = der.data();
    CertPtr issued(d2i_X509(nullptr, &p, long(der.size())));
    ASSERT_TRUE(issued);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued.get()), agent.key.get()), 1);
    time_t before = time_t(kNow + 899), after = time_t(kNow + 901);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(issued.get()), &before), 1);
    EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(issued.get()), &after), -1);

    // Without issuing, the chain still comes but the certificate is left out. The request is
    // checked all the same: one naming somebody else is refused in this mode too.
    ASSERT_EQ(service.configure(R"({"issueCertificate":false})"), "");
    answer =
        Call(SupportCall::RequestCertificate, {{"certificationRequest", RequestFor(agent.id, agent.key.get())}}, token);
    reply = nlohmann::json::parse(answer.body);
    EXPECT_TRUE(reply.contains("certificateChain"));
    EXPECT_FALSE(reply.contains("issuedCertificate"));
    EXPECT_EQ(Call(SupportCall::RequestCertificate,
                   {{"certificationRequest", RequestFor("someone else", agent.key.get())}}, token)
                  .status,
              400);
    EXPECT_EQ(Call(SupportCall::RequestCertificate, {{"certificationRequest", 1}}, token).status, 400);
}

// What the console assigns goes with every synchronize until the agent's request shows it has it.
TEST_F(ConsoleAgentSupportTest, AssignedItemsAreSentUntilTheAgentHasThem) {
    const std::string token = Token();
    service.setSelf("https://localhost:4431", "mac:*:14.2.1:x64");
    nlohmann::json result;
    // An empty object assigns the default policy, and the first assignment gets serial 1.
    ASSERT_EQ(service.assignPolicy("{}", result), "");
    EXPECT_EQ(result["serial"], 1);
    nlohmann::json request = Synchronize();
    // The agent reports 0 for both serials, below anything assigned, so the console has to send
    // its items.
    request["policyAssignmentSerialNumber"] = 0u;
    request["credentialsSerialNumber"] = 0u;
    auto reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    EXPECT_EQ(reply["policyAssignmentSerialNumber"], 1);
    const auto container = DecodeBase64(reply["latestPolicy"].get<std::string>());
    ASSERT_TRUE(container && container->size() > 4);
    // A policy container is a zip archive, and "PK" are the first two bytes of one.
    EXPECT_EQ(bytesText({container->begin(), container->begin() + 2}), "PK");
    EXPECT_NE(service.assignPolicy(R"({"signer":"nobody"})", result), "");
    EXPECT_NE(service.assignPolicy("[]", result), "");

    // Credentials: an AES key sealed to the agent's key, each field under its own IV, UTF-16LE inside.
    ASSERT_EQ(
        service.assignCredentials(
            R"({"entries":[{"entityId":"e","userName":"zo\u00eb","password":"pw"}],"corrupt":"password"})", result),
        "");
    // Neither refused call may count as an assignment: the serial read further down is still 1.
    // One entry lacks its user name and password, the other body names a field that can't be
    // corrupted.
    EXPECT_NE(service.assignCredentials(R"({"entries":[{"entityId":"e"}]})", result), "");
    EXPECT_NE(service.assignCredentials(R"({"entries":[],"corrupt":"salt"})", result), "");
    reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    EXPECT_EQ(reply["credentialsSerialNumber"], 1);
    ASSERT_EQ(reply["credentials"].size(), 1u);
    const auto& sealed = reply["credentials"][0];
    EXPECT_EQ(sealed["entityId"], "e");
    const auto cipherKey = *DecodeBase64(sealed["encryptedKey"].get<std::string>());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(agent.key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    // The buffer is larger than the 256 bytes a 2048-bit key can yield. keySize goes in as the
    // room available and comes out as the length found, which must be 32 for AES-256.
    std::vector<uint8_t> aesKey(512);
    size_t keySize = aesKey.size();
    ASSERT_EQ(EVP_PKEY_decrypt(ctx, aesKey.data(), &keySize, cipherKey.data(), cipherKey.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    ASSERT_EQ(keySize, 32u);
    const auto iv = *DecodeBase64(sealed["userNameIV"].get<std::string>());
    const auto cipher = *DecodeBase64(sealed["encryptedUserName"].get<std::string>());
    std::vector<uint8_t> plain(cipher.size());
    int size = 0, last = 0;
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_DecryptInit_ex(aes, EVP_aes_256_cbc(), nullptr, aesKey.data(), iv.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(aes, plain.data(), &size, cipher.data(), int(cipher.size())), 1);
    // The last step removes the padding and fails if it is wrong, as it nearly always would be
    // with a wrong key. The plain length is the sum of both steps, so the vector is cut to it.
    ASSERT_EQ(EVP_DecryptFinal_ex(aes, plain.data() + size, &last), 1);
    EVP_CIPHER_CTX_free(aes);
    plain.resize(size_t(size + last));
    // Three characters in UTF-16LE are six bytes, with "ë" as 0xeb 0x00.
    EXPECT_EQ(plain, (std::vector<uint8_t>{'z', 0, 'o', 0, 0xeb, 0}));
    EXPECT_NE(sealed["passwordIV"], sealed["userNameIV"]);
    // CBC output comes in whole blocks of 16, so "pw" with its four bytes would fill one block; 15
    // bytes can't be decrypted, while the user name beside it stays good.
    EXPECT_EQ(DecodeBase64(sealed["encryptedPassword"].get<std::string>())->size(), 15u);  // corrupted on purpose

    // Attachments until acknowledged; a certificate-control body is CMS signed by the console certificate.
    ASSERT_EQ(service.addAttachments(
                  R"({"attachments":[{"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","type":3,"control":"AAFDQw=="}]})",
                  kNow, result),
              "");
    EXPECT_NE(service.addAttachments(R"({"attachments":[{"id":"x","type":3,"data":"AA=="}]})", kNow, result), "");
    EXPECT_NE(
        service.addAttachments(
            R"({"attachments":[{"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","type":3,"control":"AA==","signer":"previous"}]})",
            kNow, result),
        "");  // no replacement yet
    // Reporting serial 1 for both is how the agent shows it has the policy and the credentials.
    // They disappear from the reply, but the attachment has its own acknowledgement and stays.
    request["policyAssignmentSerialNumber"] = 1u;
    request["credentialsSerialNumber"] = 1u;
    reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    ASSERT_EQ(reply["attachments"].size(), 1u);
    EXPECT_FALSE(reply.contains("latestPolicy"));
    EXPECT_FALSE(reply.contains("credentials"));
    const auto message = *DecodeBase64(reply["attachments"][0]["data"].get<std::string>());
    const unsigned char* p = message.data();
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        d2i_CMS_ContentInfo(nullptr, &p, long(message.size())), CMS_ContentInfo_free);
    ASSERT_TRUE(cms);
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    ASSERT_EQ(sk_CMS_SignerInfo_num(infos), 1);
    // Compares issuer and serial number of the signer with the console certificate; 0 means they
    // match.
    EXPECT_EQ(CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(infos, 0), pki.console().certificate.get()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> content(BIO_new(BIO_s_mem()), BIO_free);
    // The signature is checked with the certificate carried in the message, but no chain is built,
    // as the signer was compared just above. CMS_BINARY keeps line ends in the content as they
    // are.
    ASSERT_EQ(CMS_verify(cms.get(), nullptr, nullptr, nullptr, content.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY),
              1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(content.get(), &data);
    // The length is given because the content starts with a zero byte, at which a plain C string
    // would end. The pointer belongs to the BIO, so the text is copied while that is alive.
    EXPECT_EQ(std::string(data, size_t(length)), std::string("\x00\x01\x43\x43", 4));
    // The id was added in small letters and is acknowledged in capitals: ids are compared without
    // regard to case.
    request["acknowledgedAttachments"] = {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"};
    reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    EXPECT_FALSE(reply.contains("attachments"));

    // A replacement console certificate is sent until the agent names it.
    EXPECT_NE(service.replaceConsoleCertificate(R"({"serial":"5"})", result), "");
    ASSERT_EQ(service.replaceConsoleCertificate(R"({"serial":"5a11"})", result), "");
    EXPECT_NE(result["certificate"], result["previous"]);
    // The certificate replaced is the one the PKI made, and the new one must differ from it, or
    // the agent could not tell them apart by thumbprint.
    EXPECT_EQ(result["previous"], Base64DerOf(pki.console().certificate.get()));
    reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    ASSERT_EQ(reply["latestServiceCertificate"], result["certificate"]);
    const auto der = *DecodeBase64(result["certificate"].get<std::string>());
    unsigned char digest[20];
    // The thumbprint is the SHA-1 of the certificate's DER bytes, 20 bytes sent as Base64. Once
    // the agent's request carries that of the new certificate, the console stops sending it.
    SHA1(der.data(), der.size(), digest);
    request["serviceCertificateThumbprint"] = EncodeBase64(std::vector<uint8_t>(digest, digest + 20));
    reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    EXPECT_FALSE(reply.contains("latestServiceCertificate"));

    // Scripted: the update makes the updated certificate the agent's key for the token service.
    ASSERT_EQ(service.configure(R"({"unauthorizedAfterUpdate":true})"), "");
    const std::string certificate = DecodeBase64Pem(agent.certificatePem());
    const auto update =
        Call(SupportCall::UpdateCertificate,
             {{"recertificationId", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}, {"certificate", certificate}}, token);
    EXPECT_EQ(update.status, 200);
    // The service does not reach into the token service; it returns the certificate as the agent's
    // key, in the Base64 text that came in, for the caller to register.
    EXPECT_EQ(update.agentKey, certificate);
}

// The default policy is a complete one: the updater engine, the task data of the built-in tasks and a check-in
// schedule of the interval asked for (a minute at least, as the agent's time trigger takes).
TEST_F(ConsoleAgentSupportTest, TheDefaultPolicyCarriesTheUpdaterItsTasksAndACheckInSchedule) {
    const std::string token = Token();
    service.setSelf("https://localhost:4431", "mac:*:14.2.1:x64");
    // 59 seconds is refused and 60 taken, so the limit itself is allowed. The same limit holds for
    // an interval given with a single policy, where 30 and a text are refused.
    EXPECT_NE(service.setCheckInInterval(59), "");
    ASSERT_EQ(service.setCheckInInterval(60), "");
    nlohmann::json result;
    EXPECT_NE(service.assignPolicy(R"({"checkInIntervalSeconds":30})", result), "");
    EXPECT_NE(service.assignPolicy(R"({"checkInIntervalSeconds":"hourly"})", result), "");
    ASSERT_EQ(service.assignPolicy(R"({"checkInIntervalSeconds":120})", result), "");
    nlohmann::json request = Synchronize();
    request["policyAssignmentSerialNumber"] = 0u;
    const auto reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    const auto container = DecodeBase64(reply["latestPolicy"].get<std::string>());
    ASSERT_TRUE(container);
    // Zip entry names are stored as they are.
    const std::string bytes(container->begin(), container->end());
    // The names are searched for in the raw archive, so the test needs no zip reader; it proves
    // that the parts are there, not what they contain.
    for (const char* part :
         {"engines.xml", "agentSettings.xml", "serializationInformation.xml", "schedules/Checkin_console.xml",
          "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt", "tasks/3B71457B-43E3-41F9-ABED-C7D44435DC0E.txt",
          "tasks/F6FE3FEC-61D1-48A3-BA0E-C2B7039FD4A9.txt"})
        EXPECT_NE(bytes.find(part), std::string::npos) << part;
}

// Parts given with "defaults" come on top of the default policy; given alone they replace it.
TEST_F(ConsoleAgentSupportTest, PartsAddToTheDefaultPolicyOnlyWhenItIsAskedFor) {
    const std::string token = Token();
    service.setSelf("https://localhost:4431", "mac:*:14.2.1:x64");
    // The check-in schedule serves as the mark of the default policy: it must be there in the
    // first case and missing in the second, while the added part is in both.
    const struct {
        const char* body;
        bool hasDefaults;
    } cases[] = {
        {R"({"defaults":true,"engines":"<engine id=\"E\"/>","parts":{"tasks/added-part.txt":"x"}})", true},
        {R"({"parts":{"tasks/added-part.txt":"x","engines.xml":"<engines/>"}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        nlohmann::json result;
        ASSERT_EQ(service.assignPolicy(c.body, result), "");
        // The serial is set back to 0 for each case, or the agent would seem to have the policy
        // already and none would be sent.
        nlohmann::json request = Synchronize();
        request["policyAssignmentSerialNumber"] = 0u;
        const auto reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
        const auto container = DecodeBase64(reply["latestPolicy"].get<std::string>());
        ASSERT_TRUE(container);
        const std::string bytes(container->begin(), container->end());
        EXPECT_NE(bytes.find("tasks/added-part.txt"), std::string::npos);
        EXPECT_EQ(bytes.find("schedules/Checkin_console.xml") != std::string::npos, c.hasDefaults);
    }
}

// Parts a JSON text cannot carry come as Base64, with or without the defaults; anything else is refused and
// leaves the policy as it was.
TEST_F(ConsoleAgentSupportTest, BinaryPartsComeAsBase64) {
    const std::string token = Token();
    service.setSelf("https://localhost:4431", "mac:*:14.2.1:x64");
    nlohmann::json result;
    // The first body adds the image to the default policy and the second to a policy made of its
    // own parts, so both ways of building a container are tried.
    for (const char* body :
         {R"({"defaults":true,"binaryParts":{"tasks/icon.png":"iVBORw0KGgo="}})",
          R"({"parts":{"engines.xml":"<engines/>"},"binaryParts":{"tasks/icon.png":"iVBORw0KGgo="}})"}) {
        SCOPED_TRACE(body);
        ASSERT_EQ(service.assignPolicy(body, result), "");
        nlohmann::json request = Synchronize();
        request["policyAssignmentSerialNumber"] = 0u;
        const auto reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
        const auto container = DecodeBase64(reply["latestPolicy"].get<std::string>());
        ASSERT_TRUE(container);
        EXPECT_NE(std::string(container->begin(), container->end()).find("tasks/icon.png"), std::string::npos);
    }
    // The reason names the part at fault, and a number is refused with the same words as a text
    // that is no Base64. A list is refused as a whole because a part needs a name.
    const struct {
        const char* body;
        const char* error;
    } refused[] = {
        {R"({"defaults":true,"binaryParts":{"tasks/icon.png":"not base64!"}})",
         "binaryParts: tasks/icon.png must be Base64"},
        {R"({"defaults":true,"binaryParts":{"tasks/icon.png":7}})", "binaryParts: tasks/icon.png must be Base64"},
        {R"({"defaults":true,"binaryParts":["iVBORw0KGgo="]})", "binaryParts must be an object"},
    };
    // Taken from the last good assignment and not written as a number, so adding a body above does
    // not upset the check.
    const uint64_t serial = result["serial"].get<uint64_t>();
    expectRefusedLeavingThePolicy(refused, serial);
}

// Engines named with their signer rules become engine elements of the platform's package; a maintenance
// window becomes its part. Both reach the policy container.
TEST_F(ConsoleAgentSupportTest, PoliciesNameEnginesWithSignerRulesAndAMaintenanceWindow) {
    // The first engine uses every member with characters that XML must escape; the second leaves
    // out description, prefix, operations and signers.
    const auto engines = nlohmann::json::parse(R"([
        {"id": "5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13", "description": "Sample <Queries>",
         "executionType": "CommandLine", "executionPrefix": "bin/sample", "manifestKey": "BXSAMPLE",
         "operations": [{"id": "4D7A2E91-B38C-4F05-A16E-0C8B5F3D9A72", "description": "Query"}],
         "signers": ["Brellix \"Dev\" Signing", "Second Signer"]},
        {"id": "7C19E4B2-0A5D-4E83-B6F1-93D2A8C5E407", "executionType": "Service", "manifestKey": "OTHER.1",
         "trustAnySigner": true}])");
    // "<" becomes &lt; and a quote inside an attribute &quot;. A missing description is written as
    // an empty attribute, but a missing executionPrefix is not written at all. trustAnySigner
    // stands alone with no signer elements, and missing operations still leave their empty
    // element.
    EXPECT_EQ(console::PolicyEngineElements(engines, "mac:*:14.2.1:x64"),
              "<engine id=\"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13\" description=\"Sample &lt;Queries&gt;\" "
              "executionType=\"CommandLine\" executionPrefix=\"bin/sample\"><packages><package "
              "platformId=\"mac:*:14.2.1:x64\" tag=\"BXSAMPLE\"/></packages><operations><engineOperation "
              "id=\"4D7A2E91-B38C-4F05-A16E-0C8B5F3D9A72\" description=\"Query\"/></operations><signerInfo "
              "trustAnySigner=\"false\"><signer subject=\"Brellix &quot;Dev&quot; Signing\"/><signer "
              "subject=\"Second Signer\"/></signerInfo></engine>"
              "<engine id=\"7C19E4B2-0A5D-4E83-B6F1-93D2A8C5E407\" description=\"\" executionType=\"Service\">"
              "<packages><package platformId=\"mac:*:14.2.1:x64\" tag=\"OTHER.1\"/></packages><operations></operations>"
              "<signerInfo trustAnySigner=\"true\"></signerInfo></engine>");
    // The numbers go into XML durations: 120 minutes become PT120M and every 1 day becomes P1D.
    // The body assigned further down has no everyDays, which is accepted too.
    EXPECT_EQ(console::MaintenanceWindowPart(
                  nlohmann::json::parse(R"({"start":"2030-06-01T01:00:00Z","lengthMinutes":120,"everyDays":1})")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<maintenanceWindow><maintenanceWindowPeriods>"
              "<maintenanceWindowPeriod length=\"PT120M\"><trigger><TimeTrigger><StartBoundary>2030-06-01T01:00:00Z"
              "</StartBoundary><Repetition><Interval>P1D</Interval></Repetition></TimeTrigger></trigger>"
              "</maintenanceWindowPeriod></maintenanceWindowPeriods></maintenanceWindow>\n");

    const std::string token = Token();
    service.setSelf("https://localhost:4431", "mac:*:14.2.1:x64");
    nlohmann::json body{{"defaults", true},
                        {"engineList", engines},
                        {"maintenanceWindow", {{"start", "2030-06-01T01:00:00Z"}, {"lengthMinutes", 60}}}};
    nlohmann::json result;
    ASSERT_EQ(service.assignPolicy(body.dump(), result), "");
    nlohmann::json request = Synchronize();
    request["policyAssignmentSerialNumber"] = 0u;
    const auto reply = nlohmann::json::parse(Call(SupportCall::Synchronize, request, token).body);
    const auto container = DecodeBase64(reply["latestPolicy"].get<std::string>());
    ASSERT_TRUE(container);
    EXPECT_NE(std::string(container->begin(), container->end()).find("maintenanceWindow.xml"), std::string::npos);
}

// Each wrong member is refused with its reason, and the policy stays as it was.
TEST_F(ConsoleAgentSupportTest, WrongEnginesOrMaintenanceWindowsAreRefused) {
    // The closing brace is left off on purpose, so a case can append members before closing the
    // object. When a case adds signers again, the JSON parser keeps the later of the two, and so
    // the good value is overridden.
    const std::string good = R"({"id":"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13","executionType":"RPCV1",)"
                             R"("manifestKey":"BXSAMPLE","signers":["S"])";
    // A complete engine without "defaults" is refused as well. Others sit at an edge of a rule: an
    // id of the right length ending in "G", 65 letters where 64 are allowed, a leading underscore,
    // a time with one digit of seconds, and a length of 0 where 1 to 10080 minutes (seven days)
    // are allowed.
    const struct {
        std::string body;
        std::string error;
    } refused[] = {
        {R"({"defaults":true,"engineList":{}})", "engineList must be an array"},
        {R"({"defaults":true,"engineList":[7]})", "engineList[0] must be an object"},
        {R"({"engineList":[)" + good + "}]}", "engineList needs \"defaults\": true"},
        {R"({"defaults":true,"engineList":[{"executionType":"RPCV1","manifestKey":"K","signers":["S"]}]})",
         "engineList[0]: id is missing"},
        {R"({"defaults":true,"engineList":[{"id":"not-a-guid","executionType":"RPCV1","manifestKey":"K",)"
         R"("signers":["S"]}]})",
         "engineList[0]: id must be a GUID"},
        {R"({"defaults":true,"engineList":[{"id":"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13","executionType":"Shell",)"
         R"("manifestKey":"K","signers":["S"]}]})",
         "engineList[0]: executionType must be \"CommandLine\", \"RPCV1\" or \"Service\""},
        {R"({"defaults":true,"engineList":[{"id":"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13","executionType":"RPCV1",)"
         R"("manifestKey":"../etc","signers":["S"]}]})",
         "engineList[0]: manifestKey must be 1 to 64 letters, digits, '_', '-' or '.'"},
        {R"({"defaults":true,"engineList":[{"id":"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A1G","executionType":"RPCV1",)"
         R"("manifestKey":"K","signers":["S"]}]})",
         "engineList[0]: id must be a GUID"},
        {R"({"defaults":true,"engineList":[{"id":"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13","executionType":"RPCV1",)"
         R"("manifestKey":"_K","signers":["S"]}]})",
         "engineList[0]: manifestKey must be 1 to 64 letters, digits, '_', '-' or '.'"},
        {R"({"defaults":true,"engineList":[{"id":"5A3D1E20-7B8C-4F61-9E0A-2C4B6D8F0A13","executionType":"RPCV1",)"
         R"("manifestKey":")" +
             std::string(65, 'K') + R"(","signers":["S"]}]})",
         "engineList[0]: manifestKey must be 1 to 64 letters, digits, '_', '-' or '.'"},
        {R"({"defaults":true,"engineList":[)" + good + R"(,"executionPrefix":"../../bin/sh"}]})",
         "engineList[0]: executionPrefix must stay inside the package"},
        {R"({"defaults":true,"engineList":[)" + good + R"(,"operations":[{"id":"x"}]}]})",
         "engineList[0]: an operation's id must be a GUID"},
        {R"({"defaults":true,"engineList":[)" + good + R"(,"signers":[""]}]})",
         "engineList[0]: a signer must be a subject text"},
        {R"({"defaults":true,"engineList":[)" + good + R"(,"signers":[]}]})",
         "engineList[0]: signers must name a subject unless trustAnySigner is true"},
        {R"({"defaults":true,"engineList":[)" + good + R"(,"trustAnySigner":"yes"}]})",
         "engineList[0]: trustAnySigner must be true or false"},
        {R"({"maintenanceWindow":[]})", "maintenanceWindow must be an object"},
        {R"({"maintenanceWindow":{"start":"tomorrow","lengthMinutes":60}})",
         "maintenanceWindow: start must be a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
        {R"({"maintenanceWindow":{"start":"2030-06-01 01:00:00Z","lengthMinutes":60}})",
         "maintenanceWindow: start must be a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
        {R"({"maintenanceWindow":{"start":"2030-06-01T01:00:0Z","lengthMinutes":60}})",
         "maintenanceWindow: start must be a UTC time (YYYY-MM-DDTHH:MM:SSZ)"},
        {R"({"maintenanceWindow":{"start":"2030-06-01T01:00:00Z","lengthMinutes":0}})",
         "maintenanceWindow: lengthMinutes must be a whole number from 1 to 10080"},
        {R"({"maintenanceWindow":{"start":"2030-06-01T01:00:00Z"}})",
         "maintenanceWindow: lengthMinutes must be a whole number from 1 to 10080"},
        {R"({"maintenanceWindow":{"start":"2030-06-01T01:00:00Z","lengthMinutes":60,"everyDays":-1}})",
         "maintenanceWindow: everyDays must be a whole number from 0 to 366"},
    };
    nlohmann::json result;
    // A good policy first, so that there is a serial the refusals could disturb.
    ASSERT_EQ(service.assignPolicy(R"({"defaults":true})", result), "");
    const uint64_t serial = result["serial"].get<uint64_t>();
    expectRefusedLeavingThePolicy(refused, serial);
}

TEST(ConsoleTelemetryIngestion, KeepsWhatTheAgentSendsAndNamesWhatItRefuses) {
    // A complete event; the variants below are copies with one thing wrong, so each refusal has a
    // single cause.
    const nlohmann::json event{
        {"iKey", "5b0e7c4e-2f6a-4d8e-9a3b-6c1d2e7f8a90"},
        {"time", "2026-12-15T01:02:03.1234567Z"},
        {"name", "Event"},
        {"tags", {{"ai.operation.name", "Agent Started"}}},
        {"data",
         {{"baseType", "EventData"},
          {"baseData", {{"name", "Agent Started"}, {"ver", "2"}, {"properties", {{"a", "b"}}}}}}}};
    nlohmann::json noKey = event;
    noKey["iKey"] = "";
    nlohmann::json noName = event;
    noName["data"]["baseData"].erase("name");
    nlohmann::json badProperties = event;
    badProperties["data"]["baseData"]["properties"] = "a=b";
    nlohmann::json deep = event;
    nlohmann::json nested = "x";
    // Wraps the text in ten arrays, one inside the other, which is deeper than the ingestion
    // takes.
    for (int i = 0; i < 10; ++i) nested = nlohmann::json::array({nested});
    deep["data"]["baseData"]["properties"]["a"] = nested;
    nlohmann::json large = event;
    // 70 * 1024 is 71680 characters in one property, so this event is refused for its size alone.
    large["data"]["baseData"]["properties"]["a"] = std::string(70 * 1024, 'x');
    // The status follows from the counts: 200 when nothing was refused, even for an empty list,
    // 206 when some were kept, and 400 when none were. A single event outside an array, text that
    // is no JSON and another content type are refused as a whole.
    const struct {
        std::string contentType;
        std::string body;
        int status;
        size_t kept;
    } cases[] = {
        {"application/json", nlohmann::json::array({event, event}).dump(), 200, 2},
        {"application/json; charset=utf-8", nlohmann::json::array({event}).dump(), 200, 1},
        {"application/json", "[]", 200, 0},
        {"application/json", nlohmann::json::array({event, noKey, noName, badProperties, 7}).dump(), 206, 1},
        {"application/json", nlohmann::json::array({deep, large, event}).dump(), 206, 1},
        {"application/json", nlohmann::json::array({noKey}).dump(), 400, 0},
        {"application/json", event.dump(), 400, 0},
        {"application/json", "[{", 400, 0},
        {"text/plain", nlohmann::json::array({event}).dump(), 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contentType + " " + c.body);
        // A new ingestion for each case, so that the events counted are its own.
        TelemetryIngestion ingestion;
        const IngestionAnswer answer = ingestion.accept(c.contentType, c.body);
        EXPECT_EQ(answer.status, c.status);
        // The parser is told not to throw, so a bad answer fails the check below with its text and
        // the other checks stay readable.
        const auto body = nlohmann::json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << answer.body;
        EXPECT_EQ(body["itemsAccepted"], c.kept);
        EXPECT_EQ(ingestion.events().size(), c.kept);
        if (c.status == 206) {
            // Each item is either kept or has an error: of five items one is kept and four are
            // listed, 4 + 1 = 5.
            EXPECT_EQ(body["errors"].size() + c.kept, body["itemsReceived"].get<size_t>());
        }
        // The log names counts, never an event's text.
        EXPECT_EQ(answer.outcome.find("Agent Started"), std::string::npos);
    }
    TelemetryIngestion bounded;
    const std::string one = nlohmann::json::array({event}).dump();
    // Two more than fit are sent, and the number kept must stop at the limit, so a long run can't
    // fill the memory.
    for (size_t i = 0; i < TelemetryIngestion::kMaxEvents + 2; ++i) bounded.accept("application/json", one);
    EXPECT_EQ(bounded.events().size(), TelemetryIngestion::kMaxEvents);
    bounded.clear();
    EXPECT_TRUE(bounded.events().empty());
}

TEST(ConsoleTelemetryIngestion, HostOfUrl) {
    // The port and the path are dropped, and a URL without a path works too. A scheme other than
    // https gives an empty text, which callers can take as no host.
    EXPECT_EQ(HostOfUrl("https://ingest.telemetry.example.com/v2/track"), "ingest.telemetry.example.com");
    EXPECT_EQ(HostOfUrl("https://h:8443/v2/track"), "h");
    EXPECT_EQ(HostOfUrl("https://h"), "h");
    EXPECT_EQ(HostOfUrl("http://h/v2/track"), "");
}

}  // namespace
}  // namespace console
