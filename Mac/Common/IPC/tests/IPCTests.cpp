/*
 * Runs a client program from a test bundle in a child process and checks, from the lines it
 * prints, how key-value storage, signing and decryption over IPC behave. A test first starts the
 * client, then sends it text commands and compares the answers; printed log lines and the settings
 * file on disk show what the answer alone does not. Some tests leave the service out of the bundle
 * to see what the client makes of a connection that fails. The last test needs no child: it builds
 * class rules directly and checks values against them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "tests/support/TestBundle.h"

namespace {

namespace fs = std::filesystem;
using bxtest::Child;

// A bundle with the client program and (unless told otherwise) the secure store service.
class KeyValueClientTest : public ::testing::Test {
protected:
    // Has to run before any command, since client_ is null until launch. The environment is
    // prepared before launch() so that a child inheriting it sees the values. The last argument of
    // setenv overwrites, so a preferences folder left by an earlier test is replaced.
    void start(bool withService = true, bool trace = false) {
        bundle_ = std::make_unique<bxtest::TestBundle>(IPC_TEST_CLIENT, "client", false);
        if (withService) bundle_->addSecureStoreService();
        // The test configuration's own Data folder, which the service keeps its settings file in.
        settings_ = bundle_->configurationHome() /
                    "Brellix Tests/com.brellix.agentframework.debug/BrellixAgent/Data/agent.settings.plist";
        ::setenv("BX_PREFERENCES_DIR", (bundle_->root() / "prefs").c_str(), 1);
        if (trace) ::setenv("IPC_TEST_TRACE", "1", 1);
        client_ = std::make_unique<Child>(bundle_->launch());
    }
    // Clears the trace switch so that it does not carry over to the next test in this process,
    // then requires the client to end with status 0.
    void TearDown() override {
        ::unsetenv("IPC_TEST_TRACE");
        // The pointer is still null if the test never got as far as launching the client.
        if (client_) {
            EXPECT_EQ(client_->wait(), 0);
        }
    }

    // The command's output lines (log lines start with "LOG <category> ").
    std::vector<std::string> run(const std::string& command) { return client_->command(command); }
    // Gives the first line that is not a log line, or an empty text if there is none, so a silent
    // command fails the comparison instead of crashing. Further lines are dropped; tests that also
    // look at the log keep the full output of run().
    std::string result(const std::string& command) {
        for (const auto& line : run(command))
            if (line.rfind("LOG ", 0) != 0) return line;
        return "";
    }
    static std::vector<std::string> logs(const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.rfind("LOG ", 0) == 0) out.push_back(line);
        return out;
    }

    // Declared before client_ because members are destroyed in reverse order: the child handle
    // goes before the bundle it was launched from.
    std::unique_ptr<bxtest::TestBundle> bundle_;
    fs::path settings_;
    std::unique_ptr<Child> client_;
};

// Searches anywhere in a line and does not skip log lines, so the text passed in should be
// distinctive.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// A log line of the category whose message holds the text.
bool logged(const std::vector<std::string>& lines, const std::string& category, const std::string& text) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The blank
    // after the category keeps "Default" from matching a longer category name.
    for (const auto& line : lines)
        if (line.rfind("LOG " + category + " ", 0) == 0 && line.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(KeyValueClientTest, CommonStoreRoundTripKeepsKeysLowerCasedInAnXmlSettingsFile) {
    start();
    EXPECT_TRUE(logs(run("set 0 LogLevel Verbose")).empty());
    std::ifstream file(settings_);
    std::string head;
    std::getline(file, head);
    // If the file is missing, head stays empty and rfind gives npos, so the check fails here.
    EXPECT_EQ(head.rfind("<?xml", 0), 0u);
    auto stored = ns::dictionaryWithContentsOfFile(settings_);
    ASSERT_TRUE(stored);
    // Compares the whole dictionary: "LogLevel" must be stored as "loglevel", with no other entry
    // beside it.
    EXPECT_EQ(*stored, (ns::Dictionary{{"loglevel", ns::Value("Verbose")}}));

    EXPECT_EQ(result("get 0 LOGLEVEL"), "VALUE Verbose");
    EXPECT_EQ(result("exists 0 loglevel"), "YES");
    EXPECT_EQ(result("exists 1 loglevel"), "NO");  // the stores are separate
    run("set 0 empty");
    EXPECT_EQ(result("exists 0 empty"), "YES");  // an empty text is a value
    run("remove 0 LogLevel");
    EXPECT_EQ(result("get 0 loglevel"), "NIL");
    EXPECT_EQ(result("getd 0 loglevel fallback"), "VALUE fallback");
    run("remove 0 loglevel");  // removing what is not there changes nothing
    EXPECT_EQ(result("exists 0 empty"), "YES");
}

TEST_F(KeyValueClientTest, SecureStoreIsSeparateAndItsValuesNeverReachTheLog) {
    // The trace switch is the second parameter, so the service flag has to be spelled out too.
    start(true, /*trace=*/true);
    run("set 1 Token s3cr3t");
    auto lines = run("get 1 token");
    EXPECT_TRUE(contains(lines, "VALUE s3cr3t"));
    // The trace names only the type of the value, <NSDictionary>. The absent key below logs a line
    // of the same form, so the log does not tell whether an entry exists.
    EXPECT_TRUE(logged(lines, "Keychain", "Get secure key: token: {|    \"kvmValueForKey\": <NSDictionary>;|}"));
    // Only log lines are searched, because the VALUE line rightly holds the secret.
    for (const auto& line : logs(lines)) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(result("get 2 token"), "VALUE s3cr3t");  // every store but 0 is the secure store
    EXPECT_EQ(result("get -1 TOKEN"), "VALUE s3cr3t");
    EXPECT_EQ(result("get 0 token"), "NIL");
    auto missing = run("get 1 absent");
    EXPECT_TRUE(contains(missing, "NIL"));
    EXPECT_TRUE(logged(missing, "Keychain", "Get secure key: absent: {|    \"kvmValueForKey\": <NSDictionary>;|}"));
    run("remove 1 token");
    EXPECT_EQ(result("exists 1 token"), "NO");
}

TEST_F(KeyValueClientTest, RepliesAreNotTracedWhenTracingIsOff) {
    start();
    EXPECT_TRUE(logs(run("get 1 token")).empty());
    EXPECT_TRUE(logs(run("set 0 a b")).empty());
}

TEST_F(KeyValueClientTest, NilValuesAreRefusedBeforeAnythingIsSent) {
    start();
    auto common = logs(run("setnil 0 key"));
    ASSERT_EQ(common.size(), 1u);
    EXPECT_TRUE(logged(common, "Default", "Cannot set NULL values in common store"));
    auto secure = logs(run("setnil 1 key"));
    ASSERT_EQ(secure.size(), 1u);
    EXPECT_TRUE(logged(secure, "Default", "Cannot set NULL values in secure store"));
    // A stored common value would be in this file, as the round-trip test shows, so its absence
    // confirms that nothing was written.
    EXPECT_FALSE(fs::exists(settings_));
}

TEST_F(KeyValueClientTest, UnreachableServiceReadsAsNoValue) {
    // Without the service a read gives the same answers as for an absent key: NIL, the caller's
    // default or NO. Only the logged error tells the two cases apart.
    start(/*withService=*/false);
    auto lines = run("get 0 key");
    EXPECT_TRUE(contains(lines, "NIL"));
    EXPECT_TRUE(logged(lines, "XPCListeners", "Error: "));
    EXPECT_EQ(result("getd 1 key dflt"), "VALUE dflt");
    EXPECT_EQ(result("exists 0 key"), "NO");
}

TEST_F(KeyValueClientTest, TrySetTellsAcceptedWritesFromRefusedOnes) {
    start();
    EXPECT_EQ(result("tryset 0 Level Verbose"), "ACCEPTED");
    EXPECT_EQ(result("get 0 level"), "VALUE Verbose");
    EXPECT_EQ(result("tryset 1 Entry v1"), "ACCEPTED");
    EXPECT_EQ(result("get 1 entry"), "VALUE v1");
    // A refused write must leave the earlier value in place, which the next read checks.
    EXPECT_EQ(result("trysetnil 1 Entry x"), "REFUSED");
    EXPECT_EQ(result("get 1 entry"), "VALUE v1");

    // The common store cannot replace its file by a folder; the keychain cannot be unlocked without its key file.
    fs::remove(settings_);
    // The folder takes the path of the settings file, so the file has to be removed first.
    fs::create_directory(settings_);
    EXPECT_EQ(result("tryset 0 Level Debug"), "REFUSED");
    const fs::path keyFile = settings_.parent_path() / "agent.KeyFile";
    // resize_file throws on a missing file, so the test stops here with a clear message instead.
    ASSERT_TRUE(fs::is_regular_file(keyFile));
    fs::resize_file(keyFile, 0);
    EXPECT_EQ(result("tryset 1 Entry v2"), "REFUSED");
    EXPECT_EQ(result("get 1 entry"), "NIL");
}

TEST_F(KeyValueClientTest, TrySetWithoutTheServiceIsRefused) {
    start(/*withService=*/false);
    // REFUSED also covers a write that never reached a service, so a caller can take ACCEPTED as
    // the service's own answer.
    EXPECT_EQ(result("tryset 0 key value"), "REFUSED");
    EXPECT_EQ(result("tryset 1 key value"), "REFUSED");
}

TEST_F(KeyValueClientTest, DatesRoundTripToTheTickAndTextThatIsNoDateGivesNil) {
    start();
    run("setdate 0 LastCheckin 1714566896.1234567");
    auto stored = ns::dictionaryWithContentsOfFile(settings_);
    ASSERT_TRUE(stored);
    // The platform's date is a double: the instant survives to the tick within its precision.
    auto text = stored->at("lastcheckin").string();
    ASSERT_TRUE(text);
    // Compares 26 characters, up to the sixth decimal. Doubles near 1.7e9 lie 2^-22, about 2.4e-7,
    // apart, so the seventh decimal cannot be relied on.
    EXPECT_EQ(text->substr(0, 26), "2024-05-01T12:34:56.123456") << *text;
    EXPECT_EQ(text->back(), 'Z');
    auto date = result("getdate 0 lastcheckin");
    ASSERT_EQ(date.rfind("DATE ", 0), 0u);
    // The tolerance is just above one step between neighbouring doubles of this size, about
    // 2.4e-7.
    EXPECT_NEAR(std::stod(date.substr(5)), 1714566896.1234567, 2.5e-7);

    run("set 0 notadate yesterday");
    auto lines = run("getdate 0 notadate");
    EXPECT_TRUE(contains(lines, "NIL"));
    auto errors = logs(lines);
    // A failed conversion reads as NIL, like an absent key, but leaves exactly one log line naming
    // the key and the text.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Error converting notadate 'yesterday' to a date value"), std::string::npos);
}

// The public key of a DER certificate given as hexadecimal, encrypting with PKCS#1 v1.5.
std::string encryptHex(const std::string& certificateHex, const std::string& plainHex) {
    // Reads two digits per byte, so "0a0b0c" gives 0a, 0b, 0c. An odd last digit is dropped.
    auto bytes = [](const std::string& hex) {
        std::vector<unsigned char> out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    };
    const auto der = bytes(certificateHex), plain = bytes(plainHex);
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets this copy rather
    // than the buffer's own pointer.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (!cert) return "";
    // The key returned by X509_get0_pubkey still belongs to the certificate and must not be freed
    // here.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
    // Holds the output of keys up to 4096 bits. length goes in as the room available and comes
    // back as the bytes written, 256 for a 2048-bit key.
    std::vector<unsigned char> cipher(512);
    size_t length = cipher.size();
    // The padding can be set only after the init call; the chain stops at the first step that
    // fails.
    const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(ctx, cipher.data(), &length, plain.data(), plain.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    X509_free(cert);
    if (!ok) return "";
    std::string out;
    // Two digits and the terminating null.
    char b[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof(b), "%02x", cipher[i]);
        out += b;
    }
    return out;
}

TEST_F(KeyValueClientTest, CryptoClientReturnsTheEntryAndLogsOnlyWhatItMay) {
    start();
    ASSERT_EQ(result("csr Agent").rfind("VALUE ", 0), 0u);  // the service now holds the identity "Agent"
    auto signing = run("sign Agent 010203");
    ASSERT_TRUE(contains(signing, "DATA "));
    for (const auto& line : signing) {
        if (line.rfind("DATA ", 0) == 0) {
            // Five characters for "DATA " and two digits for each of the 256 bytes, 517 in all.
            EXPECT_EQ(line.size(), 5u + 2 * 256);  // a 2048-bit RSA signature
        }
    }
    EXPECT_TRUE(logged(signing, "CryptoServices", "Sign data response: "));

    const std::string certificate = result("fetch 1");
    ASSERT_EQ(certificate.rfind("DATA ", 0), 0u);
    // substr(5) cuts off "DATA " and leaves the certificate's hexadecimal text. The round trip
    // works only if this certificate carries the key of the identity "Agent".
    const std::string cipher = encryptHex(certificate.substr(5), "0a0b0c");
    ASSERT_FALSE(cipher.empty());
    auto decrypting = run("decrypt Agent " + cipher);
    EXPECT_TRUE(contains(decrypting, "DATA 0a0b0c"));
    EXPECT_TRUE(logs(decrypting).empty());  // plain text never reaches the log

    // 512 digits are 256 bytes, a full block for a 2048-bit key, so the length is not what makes
    // this fail. A DATA answer is expected here, while the unknown identity below gives NIL.
    auto failed = run("decrypt Agent " + std::string(512, '1'));  // not what the key encrypted
    EXPECT_TRUE(contains(failed, "DATA "));
    EXPECT_FALSE(contains(failed, "DATA 1"));
    EXPECT_TRUE(logged(failed, "CryptoServices", "Decrypt data: no decrypted data returned. Response: "));

    auto unknown = run("decrypt Nobody 0a");
    EXPECT_TRUE(contains(unknown, "NIL"));
    EXPECT_TRUE(logged(unknown, "CryptoServices", "Decrypt data: no decrypted data returned. Response: "));
    EXPECT_EQ(result("sign Nobody 01"), "NIL");
}

TEST_F(KeyValueClientTest, ServiceWrapperLogsAndKeepsFailuresAndClosesQuietly) {
    start();
    auto missing = run("missing");
    EXPECT_TRUE(contains(missing, "REPLIED 0 ERROR 4099 VENDED 0"));
    // A failed connection leaves two traces: the error itself and a line naming the service that
    // could not be reached.
    EXPECT_TRUE(logged(missing, "XPCListeners", "Error: "));
    EXPECT_TRUE(logged(missing, "XPCListeners", "com.brellix.Missing connection failed"));
    EXPECT_TRUE(logs(run("closeafter")).empty());
}

TEST(IPCCustomClassParamTest, RulesBuildTheAllowedClassSets) {
    EXPECT_EQ(IPCCustomClassParam::paramWithArrayOfClass("X", 0, "s", false).allowedClasses,
              (ns::ClassSet{"NSArray", "X"}));
    auto dict = IPCCustomClassParam::paramWithDictOfClass("X", 1, "sel:withReply:", true);
    // Without a key class the dictionary rule adds NSString for the keys; the overload checked
    // below takes NSUUID in its place.
    EXPECT_EQ(dict.allowedClasses, (ns::ClassSet{"NSDictionary", "X", "NSString"}));
    EXPECT_EQ(dict.argumentIndex, 1u);
    EXPECT_TRUE(dict.isReplyParam);
    EXPECT_EQ(IPCCustomClassParam::paramWithDictOfClass("X", "NSUUID", 0, "s", false).allowedClasses,
              (ns::ClassSet{"NSDictionary", "X", "NSUUID"}));

    ns::registerSecureCodingClass("X");
    ns::Value thing(ns::CodedObject{"X", {{"n", ns::Value(1)}}});
    // The check goes into containers. A text key with an X passes, the number 1 fails as a value
    // because NSNumber is not in the set, and the array fails as the outer container although its
    // element is allowed.
    EXPECT_TRUE(ns::valueConformsToClasses(ns::Value(ns::Dictionary{{"k", thing}}), dict.allowedClasses));
    EXPECT_FALSE(ns::valueConformsToClasses(ns::Value(ns::Dictionary{{"k", ns::Value(1)}}), dict.allowedClasses));
    EXPECT_FALSE(ns::valueConformsToClasses(ns::Value(ns::Array{thing}), dict.allowedClasses));

    auto interface = KeyholdProtocolInterface();
    IPCCustomClassParam::configureInterface(
        *interface, {IPCCustomClassParam::paramWithDictOfClass("X", 0, "unitTests:withReply:", false)});
    // The rule changes argument 0 only. Reply parameter 0 shares the index but is kept apart by
    // the last flag, so it still has the default classes.
    EXPECT_EQ(interface->classesForSelector("unitTests:withReply:", 0, false), dict.allowedClasses);
    EXPECT_EQ(interface->classesForSelector("unitTests:withReply:", 0, true), ns::foundationValueClasses());
}

}  // namespace
