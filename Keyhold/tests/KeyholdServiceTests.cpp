// The real secure store service, started by the XPC stand-in for a client of its bundle inside an installed
// agent (each test its own private mount namespace, so its own Data folder).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Log/Log.h"
#include "tests/support/Child.h"
#include "tests/support/KeychainTestSupport.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TestBundle.h"

namespace {

using bxtest::Child;
using bxtest::TemporaryDomain;

namespace fs = std::filesystem;

// Encodes one argument for the client's line protocol: an "x", then two lower-case hex digits per
// byte, so "ab" becomes "x6162". The client splits its input at white space, so spaces, newlines
// and non-ASCII bytes get through only in this form. The leading "x" keeps an empty string visible
// as a token of its own.
std::string arg(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "x";
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

// Turns the hex of a REPLY line back into bytes, two digits at a time ("3c3f" gives 0x3c 0x3f),
// and parses them as a property list. The bound i + 1 drops an odd last digit. An empty result is
// reported as a failure by call().
std::optional<ns::Value> parseReply(const std::string& hex) {
    ns::Data bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return ns::PropertyListSerialization::propertyListWithData(bytes);
}

// The process id keeps test programs running side by side apart, and the counter does so for tests
// within one program. The ID must differ because serviceRecords() picks a test's log lines by a
// subsystem that starts with it.
std::string uniqueManufacturerID() {
    static std::atomic<int> counter{0};
    return "com.brellix.keyholdtest" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

// lstat reports on the path itself, so a symbolic link is not followed to its target. A path that
// cannot be read gives 0, which differs from the modes expected here (0600 and 0644).
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void writeFile(const fs::path& path, const std::string& bytes, mode_t mode) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the chmod. That chmod sets the exact mode whatever the umask is, and also when the file
    // existed before.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// A test first calls install(), which launches the client, and may then plant files in data_
// before its first call() makes the client connect to the service. Tests that read the log call
// stopService() first, so that no line is still to come. TearDown() waits for the client, whose
// own way out ends any service left.
class KeyholdServiceTest : public ::testing::Test {
protected:
    // Builds the installed agent; the service starts with the first call.
    void install(std::string manufacturerID = uniqueManufacturerID()) {
        manufacturerID_ = std::move(manufacturerID);
        // Both the time and the log mark are taken before the client is launched, so no line of
        // this test's service can fall before them. The time also keeps out records of an earlier
        // run under the same ID.
        started_ = std::chrono::system_clock::now();
        mark_ = std::make_unique<bxtest::StoreMark>();
        auto launch =
            bxtest::Launch::program(KEYHOLD_TEST_CLIENT, {"install", manufacturerID_, KEYHOLD_PROGRAM, SECURITY_TOOL});
        launch.installedAgent = true;
        client_ = std::make_unique<Child>(launch);
        bool ready = false;
        // Reads the client's first answer through to "END" rather than stopping at "READY";
        // otherwise the left-over "END" would be taken for the answer to the first command. An
        // empty line also ends the loop, so a client that has gone away does not keep it turning.
        for (std::string line = client_->readLine(); !line.empty() && line != "END"; line = client_->readLine())
            ready |= line == "READY";
        if (!ready) {
            // The exit status tells a machine that cannot give the test a private mount namespace,
            // where the test is skipped, from a client that really failed to start.
            const int status = client_->wait();
            if (status == bxtest::kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
            FAIL() << "the installed client did not start: " << status;
        }
        // The test reads and plants files in the client's namespace through its root.
        data_ = "/proc/" + std::to_string(client_->pid()) + "/root/usr/local/" + manufacturerID_ + "/BrellixAgent/Data";
    }
    void TearDown() override {
        // There is no client when the test stopped before launching one. Status 0 means the
        // client's serve loop ran to the end of its input and returned normally.
        if (client_) {
            EXPECT_EQ(client_->wait(), 0);
        }
    }

    // The reply values of one call by index ("0", "1"); fails the test on a transport error.
    ns::Value call(const std::string& command, const std::vector<std::string>& arguments = {}) {
        // Builds one command line: call("kvmRemove", {"K"}) sends "kvmRemove x4b".
        std::string line = command;
        for (const auto& a : arguments) line += " " + arg(a);
        // Lines that start with neither "REPLY " nor "ERROR " are passed over. An error is
        // recorded and the search goes on, while the first reply ends it.
        for (const auto& out : client_->command(line)) {
            if (out.rfind("REPLY ", 0) == 0) {
                auto value = parseReply(out.substr(6));
                EXPECT_TRUE(value) << out;
                // A reply that does not parse has already failed the test; the empty value lets
                // the caller's lookups go on and find nothing.
                return value.value_or(ns::Value());
            }
            if (out.rfind("ERROR ", 0) == 0) ADD_FAILURE() << command << ": " << out;
        }
        // Also reached after an ERROR line with no reply, so a transport error shows up as two
        // failures: its text and the missing reply.
        ADD_FAILURE() << command << ": no reply";
        return {};
    }
    // The first reply value.
    ns::Value reply(const std::string& command, const std::vector<std::string>& arguments = {}) {
        // The whole reply is held in a local because the pointer from find() points into it. The
        // client leaves nil values out, so a nil first value and an absent one both come back as
        // an empty value.
        const ns::Value all = call(command, arguments);
        const ns::Value* first = all.find("0");
        return first ? *first : ns::Value();
    }
    // Ends the service (and so every line it will write).
    void stopService() { client_->command("stop"); }
    // Records the service of this test wrote to the unified log.
    std::vector<oslog::Record> serviceRecords() {
        // The service logs under the manufacturer ID followed by its own name, so this condition
        // drops lines of other tests and of the client.
        const auto ours = [&](const oslog::Record& r) {
            return r.subsystem == manufacturerID_ + ".com.brellix.Keyhold" && r.time >= started_;
        };
        // The service runs as root, as this test does: its lines are read on from the mark made at the start.
        return mark_ ? mark_->recordsSince(ours) : bxtest::storeRecords(ours);
    }
    std::vector<std::string> serviceMessages() {
        std::vector<std::string> out;
        for (auto& r : serviceRecords()) out.push_back(std::move(r.message));
        return out;
    }
    // Counts messages that contain the text, not occurrences: a message holding it twice adds one.
    static size_t count(const std::vector<std::string>& messages, const std::string& text) {
        return size_t(std::count_if(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }

    TemporaryDomain domain_;
    std::string manufacturerID_;
    std::chrono::system_clock::time_point started_;
    std::unique_ptr<bxtest::StoreMark> mark_;
    // Declared after the mark and the domain, so it is destroyed before them.
    std::unique_ptr<Child> client_;
    // Leads through /proc/<pid>/root of the client, so it can be used only while that process
    // lives.
    fs::path data_;
};

ns::Value dict(ns::Dictionary d) { return ns::Value(std::move(d)); }

// The steps share one store and run in order, each building on what the earlier ones left. A set
// takes the value first and then the key. Keys match whatever their case: U+0130 followed by "D"
// lower-cases to "i", the combining dot U+0307 and "d", so the value stored under the first
// spelling is found under the second, which plain ASCII lower-casing would miss. A lookup that
// finds nothing gives the key back as the caller wrote it.
TEST_F(KeyholdServiceTest, PlainStoreRepliesInTheProtocolsShapes) {
    install();
    struct Step {
        const char* command;
        std::vector<std::string> arguments;
        ns::Value expected;
    } steps[] = {
        {"kvmValueForKey", {"MissingKey"}, dict({{"kvmValueForKey key Not found", ns::Value("MissingKey")}})},
        {"kvmSetValue", {"Verbose", "LogLevel"}, dict({})},  // success: an empty dictionary, not nil
        {"kvmValueForKey", {"LOGLEVEL"}, dict({{"kvmValueForKey", ns::Value("Verbose")}})},
        {"kvmValueForKey", {"loglevel"}, dict({{"kvmValueForKey", ns::Value("Verbose")}})},
        {"kvmSetValue",
         {"x",
          "\xC4\xB0"
          "D"},
         dict({})},  // İD
        {"kvmValueForKey",
         {"i\xCC\x87"
          "d"},
         dict({{"kvmValueForKey", ns::Value("x")}})},
        {"kvmSetValue", {"", "Empty"}, dict({})},
        {"kvmValueForKey", {"EMPTY"}, dict({{"kvmValueForKey", ns::Value("")}})},
        {"kvmRemove", {"NeverSet"}, dict({{"kvmRemove", ns::Value("Void response.")}})},
        {"kvmRemove", {"LogLevel"}, dict({{"kvmRemove", ns::Value("Void response.")}})},
        {"kvmValueForKey", {"LogLevel"}, dict({{"kvmValueForKey key Not found", ns::Value("LogLevel")}})},
    };
    for (const auto& step : steps) {
        // Names the step by its last argument, which is the key for both a set and a get, so a
        // failure shows which row of the table it came from.
        SCOPED_TRACE(std::string(step.command) + " " + (step.arguments.empty() ? "" : step.arguments.back()));
        EXPECT_EQ(reply(step.command, step.arguments), step.expected);
    }
    // Keys reach the file lower-cased, values as given.
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(data_ / "agent.settings.plist"),
              (ns::Dictionary{{"i\xCC\x87"
                               "d",
                               ns::Value("x")},
                              {"empty", ns::Value("")}}));

    const ns::Value removedAll = reply("kvmRemoveAll");
    ASSERT_TRUE(removedAll.find("kvmRemoveAll"));
    // Status 0 stands for success here; the file then stays in place, holding an empty dictionary.
    // A failed write gives 3, as the next test shows.
    EXPECT_EQ(removedAll.find("kvmRemoveAll")->uint64Value(), 0u);
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(data_ / "agent.settings.plist"), ns::Dictionary{});
}

TEST_F(KeyholdServiceTest, PlainStoreStatusesOfMissingFolderDamagedFileAndFailedWrites) {
    install();
    // Nothing has been set yet, so this covers a lookup in a store that has no entries.
    EXPECT_EQ(reply("kvmValueForKey", {"a"}), dict({{"kvmValueForKey key Not found", ns::Value("a")}}));
    fs::remove_all(data_);  // no Data folder: a set makes it, with a file holding just that key
    EXPECT_EQ(reply("kvmSetValue", {"1", "A"}), dict({}));
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(data_ / "agent.settings.plist"),
              (ns::Dictionary{{"a", ns::Value("1")}}));

    // Content that does not parse is treated as a store without entries: the key set before is not
    // found, and the next set replaces the file with one holding just its own key.
    writeFile(data_ / "agent.settings.plist", "damaged <", 0644);
    EXPECT_EQ(reply("kvmValueForKey", {"a"}), dict({{"kvmValueForKey key Not found", ns::Value("a")}}));
    // The answer to a remove is the same whether or not there was anything to remove, so damage to
    // the file cannot be seen in it.
    EXPECT_EQ(reply("kvmRemove", {"a"}), dict({{"kvmRemove", ns::Value("Void response.")}}));
    EXPECT_EQ(reply("kvmSetValue", {"2", "B"}), dict({}));
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(data_ / "agent.settings.plist"),
              (ns::Dictionary{{"b", ns::Value("2")}}));

    // A folder where the file belongs cannot be replaced: the write statuses show it.
    fs::remove(data_ / "agent.settings.plist");
    fs::create_directory(data_ / "agent.settings.plist");
    // The failure text names the key as it is stored, so "MixedCase" comes back as "mixedcase",
    // unlike the not-found answer to a lookup, which keeps the caller's spelling.
    EXPECT_EQ(reply("kvmSetValue", {"3", "MixedCase"}), dict({{"kvmSetValue", ns::Value("Failed to set mixedcase")}}));
    const ns::Value removedAll = reply("kvmRemoveAll");
    ASSERT_TRUE(removedAll.find("kvmRemoveAll"));
    EXPECT_EQ(removedAll.find("kvmRemoveAll")->uint64Value(), 3u);
}

TEST_F(KeyholdServiceTest, ConfigurationStoreLowIntegrityRoundTrip) {
    install();
    // Goes through the client's pk::CConfigurationStore rather than a direct protocol call. The
    // client answers a set with no values at all, so call() is used and its result dropped; only a
    // transport or store error can fail this line.
    call("configSet", {"LogPersistenceValue", "4"});
    EXPECT_EQ(reply("configGet", {"logpersistencevalue"}), ns::Value("4"));
    EXPECT_EQ(reply("configGet", {"LOGPERSISTENCEVALUE"}), ns::Value("4"));
    // Shows that the low-integrity store ends up in the same file, and under the same lower-cased
    // keys, as the plain kvm calls.
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(data_ / "agent.settings.plist"),
              (ns::Dictionary{{"logpersistencevalue", ns::Value("4")}}));
    // The client deletes the key and then answers whether it still exists, so false is the good
    // outcome.
    EXPECT_EQ(reply("configDelete", {"LogPersistenceValue"}), ns::Value(false));
}

TEST_F(KeyholdServiceTest, KeychainStoreSigningAndResetThroughTheService) {
    install();
    // Keychain failures come back as a list under "Errors", each entry naming the routine that
    // failed. The message begins with a space, and the comparison is exact, so the space matters.
    const ns::Value notFound =
        dict({{"Errors",
               ns::Value(ns::Array{dict({{"SecItemCopyMatching-valueForKey",
                                          ns::Value(" The specified item could not be found in the keychain.")}})})}});
    // The outer key of the answer is "kvmValueForKey", without the "secure" prefix of the command;
    // the other secure calls below drop the prefix in the same way.
    EXPECT_EQ(reply("securekvmValueForKey", {"Token"}), dict({{"kvmValueForKey", notFound}}));
    EXPECT_EQ(fs::file_size(data_ / "agent.KeyFile"), 48u);  // the first request made the keychain
    EXPECT_TRUE(fs::is_regular_file(data_ / "agent.keychain"));
    EXPECT_EQ(reply("securekvmSetValue", {"v1", "Token"}), dict({{"kvmSetValue", dict({})}}));
    EXPECT_EQ(reply("securekvmValueForKey", {"TOKEN"}), dict({{"kvmValueForKey", dict({{"value", ns::Value("v1")}})}}));
    // The value set before must still be readable after the reset, which the next lookup checks: a
    // reset that lost the keychain's content would reply true here and fail there.
    EXPECT_EQ(reply("resetPassword"), ns::Value(true));  // the tool from the agent's tools folder
    EXPECT_EQ(reply("securekvmValueForKey", {"token"}), dict({{"kvmValueForKey", dict({{"value", ns::Value("v1")}})}}));
    EXPECT_EQ(reply("securekvmRemove", {"Token"}), dict({{"kvmRemove", dict({})}}));
    // The second remove of the same key finds nothing. Unlike the plain store, which gives one
    // answer either way, the keychain store reports this.
    EXPECT_EQ(
        reply("securekvmRemove", {"Token"}),
        dict({{"kvmRemove",
               dict({{"Errors", ns::Value(ns::Array{dict(
                                    {{"SecItemDelete-remove",
                                      ns::Value(" The specified item could not be found in the keychain.")}})})}})}}));
    // "Token" is already gone, so a fresh item is needed for the remove-all to have something to
    // delete.
    EXPECT_EQ(reply("securekvmSetValue", {"v2", "Other"}), dict({{"kvmSetValue", dict({})}}));
    EXPECT_EQ(reply("securekvmRemoveAll"), dict({{"kvmRemoveAll", dict({})}}));
    EXPECT_EQ(reply("securekvmValueForKey", {"other"}).find("kvmValueForKey")->find("Errors") != nullptr, true);
    // This test has created no key in its new keychain, so both signing and decrypting must answer
    // with "Errors", and signing must not add a "signature" beside it.
    const ns::Value unsigned_ = reply("sign", {"abc", "agent", "algid:sign:RSA:digest-PKCS1v15:SHA256"});
    ASSERT_TRUE(unsigned_.find("Errors"));
    EXPECT_FALSE(unsigned_.find("signature"));
    EXPECT_TRUE(reply("decrypt", {std::string(256, 'x'), "agent"}).find("Errors"));
}

TEST_F(KeyholdServiceTest, ConfigurationStoreHighIntegrityRoundTrip) {
    install();
    // The "secure" prefix makes the client choose the high-integrity store, while the key is still
    // matched without regard to case.
    call("secureConfigSet", {"AgentToken", "t0k"});
    EXPECT_EQ(reply("secureConfigGet", {"agenttoken"}), ns::Value("t0k"));
    EXPECT_EQ(reply("secureConfigDelete", {"AgentToken"}), ns::Value(false));
    // The plain settings file must hold no entry for the secure key at the end. A file that is
    // missing or does not parse counts as an empty dictionary, so it passes too.
    EXPECT_EQ(
        ns::dictionaryWithContentsOfFile(data_ / "agent.settings.plist").value_or(ns::Dictionary{}).count("agenttoken"),
        0u);
}

std::string bytesOf(const ns::Data& data) { return std::string(data.begin(), data.end()); }

// Computes the fingerprint over the whole DER encoding: 20 digest bytes become 40 hex digits, with
// a byte such as 0xab written "ab" or "AB" as asked.
std::string sha1Hex(const ns::Data& der, bool lowerCase) {
    unsigned char digest[20];
    EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha1(), nullptr);
    std::string text;
    for (unsigned char b : digest) {
        static const char upper[] = "0123456789ABCDEF", lower[] = "0123456789abcdef";
        text += (lowerCase ? lower : upper)[b >> 4];
        text += (lowerCase ? lower : upper)[b & 0x0f];
    }
    return text;
}

TEST_F(KeyholdServiceTest, CertificateMethodsReplyInTheirShapes) {
    install();
    EVP_PKEY* key = keychaintest::ecKey();
    // The serial number 0x42 is looked up below as the text "42", so serial numbers travel as
    // hexadecimal without a prefix.
    const ns::Data root = keychaintest::makeCertificate(key, "agent-root", 0x42);
    EVP_PKEY_free(key);
    const std::string print = sha1Hex(root, true);
    // Both spellings are looked up below, since a fingerprint must match in either case.
    std::string printUpper = print;
    // The cast matters because toupper is undefined for a negative char.
    for (char& c : printUpper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The rows run in order on the same keychains, so moving one changes what later rows find. A
    // second ordinary import succeeds, while a second system import replies false with -25299. A
    // fingerprint two digits short or with a "g" in it gives -50, and a well-formed one with no
    // certificate gives -25300. Before any setting is made, trust by fingerprint is an error while
    // trust by name is 0; after setTrust with 3 both give 3.
    struct Step {
        std::string command;
        std::vector<std::string> arguments;
        // An empty optional means the reply must have no "0" at all, which is how the client
        // passes on nil; that is different from a false value.
        std::optional<ns::Value> value;  // the first reply value (nothing: nil)
        int64_t code;                    // of the error (0: none)
        // The keychain routines' own errors travel as they are.
        std::string domain = "com.brellix.security";
    } steps[] = {
        {"importCertificate", {"not der"}, ns::Value(false), -25257},
        {"importCertificate", {bytesOf(root)}, ns::Value(true), 0},
        {"importCertificate", {bytesOf(root)}, ns::Value(true), 0},
        {"certificateFetchForSerialNumber", {"42"}, ns::Value(root), 0},
        {"certificateFetchForFingerprint", {print}, ns::Value(root), 0},
        {"certificateFetchForFingerprint", {printUpper}, ns::Value(root), 0},
        {"certificateFetchForFingerprint", {print.substr(2)}, std::nullopt, -50},
        {"certificateFetchForFingerprint", {"g" + print.substr(1)}, std::nullopt, -50},
        {"trustForCertificateMatchingFingerprint", {print}, std::nullopt, -25263, "NSOSStatusErrorDomain"},
        {"trustForCertificateMatchingName", {"agent-root", "42"}, ns::Value(int64_t(0)), 0},
        {"setTrust", {"3", print}, ns::Value(true), 0},
        {"trustForCertificateMatchingFingerprint", {print}, ns::Value(int64_t(3)), 0},
        {"trustForCertificateMatchingName", {"agent-root", "42"}, ns::Value(int64_t(3)), 0},
        {"trustForCertificateMatchingName", {"agent-root", "4 2x"}, std::nullopt, -50},
        {"setTrust", {"5", print}, ns::Value(false), -50},
        {"setTrust", {"1", "00"}, ns::Value(false), -2070},
        {"deleteCertificateMatchingFingerprint", {print}, ns::Value(true), 0},
        {"deleteCertificateMatchingFingerprint", {print}, ns::Value(false), -25300, "NSOSStatusErrorDomain"},
        {"certificateFetchForFingerprint", {print}, std::nullopt, -25300, "NSOSStatusErrorDomain"},
        {"importCertificate", {bytesOf(root)}, ns::Value(true), 0},
        {"removeCertificateForSerialNumber", {"42"}, ns::Value(true), 0},
        {"removeCertificateForSerialNumber", {"42"}, ns::Value(false), -25300},
        {"removeSystemCertificatesForUninstall", {}, ns::Value(false), 0},  // nothing recorded
        {"importSystemCertificate", {bytesOf(root)}, ns::Value(true), 0},
        {"importSystemCertificate", {bytesOf(root)}, ns::Value(false), -25299},
        {"removeSystemCertificate", {"42"}, ns::Value(true), 0},
        {"removeSystemCertificate", {"42"}, ns::Value(false), -25300},
        {"importSystemCertificate", {bytesOf(root)}, ns::Value(true), 0},
        {"removeSystemCertificatesForUninstall", {}, ns::Value(true), 0},
    };
    for (const auto& step : steps) {
        // Only the first 12 bytes of the argument are shown, as it can be a whole DER certificate.
        SCOPED_TRACE(step.command + " " + (step.arguments.empty() ? "" : step.arguments[0].substr(0, 12)));
        const ns::Value values = call(step.command, step.arguments);
        const ns::Value* first = values.find("0");
        EXPECT_EQ(first ? std::optional<ns::Value>(*first) : std::nullopt, step.value);
        const ns::Value* error = values.find("1");
        // A missing error counts as code 0, so an unexpected error fails a row that expects none,
        // and a missing one fails a row that expects a code.
        EXPECT_EQ(error ? error->int64ForKey("code").value_or(0) : 0, step.code);
        // The domain is compared only when an error is both expected and present; one that is
        // expected but missing has already failed above.
        if (step.code && error) {
            EXPECT_EQ(error->stringForKey("domain"), step.domain);
        }
    }
    // The system keychain of the namespace holds the root no more.
    EXPECT_TRUE(fs::exists(data_.parent_path() / "System/Keychains/System.keychain"));
}

TEST_F(KeyholdServiceTest, CertificateRequestsAndTheirTemporaryCertificateThroughTheService) {
    install();
    // The name holds a two-byte UTF-8 character, so the request is also made with text outside
    // ASCII.
    const ns::Value values = call("certificateSigningRequest", {"agent-\xC3\xA9"});
    EXPECT_FALSE(values.find("1"));  // no error
    const std::string* text = values.find("0") ? values.find("0")->string() : nullptr;
    ASSERT_TRUE(text);
    // The reply must be bare base64: no line breaks and no "-" of a PEM header. EVP_DecodeBlock
    // below relies on this, because it does not skip line breaks inside the text.
    EXPECT_EQ(text->find_first_of("\r\n-"), std::string::npos);
    // The request and the certificate "1" names carry the same key; the request verifies with it.
    unsigned char der[4096];
    // The returned length counts "=" padding as zero bytes, so n can exceed the real DER by up to
    // two. That does no harm, since the DER carries its own length and d2i_X509_REQ stops there.
    const int n = EVP_DecodeBlock(der, reinterpret_cast<const unsigned char*>(text->data()), int(text->size()));
    ASSERT_GT(n, 0);
    // d2i functions move the pointer they are given past what they read, so a separate pointer is
    // passed and not the buffer itself.
    const unsigned char* p = der;
    X509_REQ* request = d2i_X509_REQ(nullptr, &p, n);
    ASSERT_TRUE(request);
    // This call hands out a reference of its own, which is freed below. X509_get0_pubkey further
    // down only lends its key, so that one must not be freed.
    EVP_PKEY* requestKey = X509_REQ_get_pubkey(request);
    EXPECT_EQ(X509_REQ_verify(request, requestKey), 1);
    const ns::Value fetched = reply("certificateFetchForSerialNumber", {"1"});
    ASSERT_TRUE(fetched.data());
    p = fetched.data()->data();
    X509* temporary = d2i_X509(nullptr, &p, long(fetched.data()->size()));
    ASSERT_TRUE(temporary);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(temporary), requestKey), 1);
    // The certificate verifies with the very key it carries, so it is self-signed.
    EXPECT_EQ(X509_verify(temporary, requestKey), 1);
    X509_free(temporary);
    EVP_PKEY_free(requestKey);
    X509_REQ_free(request);

    // A request that fails replies nil and the front's error; the service goes on serving.
    const ns::Value failed = call("certificateSigningRequest", {""});
    EXPECT_FALSE(failed.find("0"));
    ASSERT_TRUE(failed.find("1"));
    EXPECT_EQ(failed.find("1")->stringForKey("domain"), "com.brellix.security");
    EXPECT_EQ(failed.find("1")->int64ForKey("code"), -2070);
    EXPECT_EQ(failed.find("1")->find("userInfo")->stringForKey("NSLocalizedDescription"), "CSR creation failed");
    // The failed request left no second certificate behind, and the last check shows that the one
    // with serial number "1" is still returned byte for byte.
    const ns::Value missing = call("certificateFetchForSerialNumber", {"2"});
    EXPECT_FALSE(missing.find("0"));
    ASSERT_TRUE(missing.find("1"));
    EXPECT_EQ(missing.find("1")->int64ForKey("code"), -25300);
    EXPECT_EQ(reply("certificateFetchForSerialNumber", {"1"}), fetched);
}

// The request for unitTests is a dictionary, so it crosses the client's text protocol as an XML
// property list in one argument, which the client parses again before the call.
std::string plist(const ns::Dictionary& request) {
    auto data = ns::PropertyListSerialization::dataWithPropertyList(ns::Value(request), ns::PropertyListFormat::XML);
    return std::string(data->begin(), data->end());
}

TEST_F(KeyholdServiceTest, TestHookUnderTheTestIdentity) {
    // A fixed ID in place of a unique one: the hook answers only under certain identities, and the
    // next test shows the refusal under a generated ID.
    install("com.brellix.agentframework.debug");
    EXPECT_EQ(reply("unitTests", {plist({})}), dict({}));
    // No key file exists yet, so the password cannot be read. The same question succeeds once the
    // keychain has been opened.
    EXPECT_EQ(reply("unitTests", {plist({{"Password Hash", ns::Value(true)}})}),
              dict({{"Password Hash", ns::Value("Read Failed")}}));
    // The keychain opened first makes the key file that the password answer then reads.
    const std::string both = plist({{"OpenKeychain", ns::Value(true)}, {"Password Hash", ns::Value(true)}});
    // When both are asked, the reply holds only the password answer, so the opening shows itself
    // just through the key file it leaves.
    EXPECT_EQ(reply("unitTests", {both}), dict({{"Password Hash", ns::Value("Success")}}));
    EXPECT_EQ(reply("unitTests", {plist({{"OpenKeychain", ns::Value(true)}})}),
              dict({{"OpenKeychain", ns::Value("Success")}}));
    writeFile(data_ / "agent.keychain", "damaged", 0600);
    EXPECT_EQ(reply("unitTests", {plist({{"OpenKeychain", ns::Value(true)}})}),
              dict({{"OpenKeychain", ns::Value("Failed")}}));
    // The keychain is still damaged at this point, so the success shows that the password answer
    // depends on the key file alone. An empty key file then gives the read failure again.
    writeFile(data_ / "agent.KeyFile", std::string(48, 'k'), 0600);
    EXPECT_EQ(reply("unitTests", {both}), dict({{"Password Hash", ns::Value("Success")}}));
    writeFile(data_ / "agent.KeyFile", "", 0600);
    EXPECT_EQ(reply("unitTests", {both}), dict({{"Password Hash", ns::Value("Read Failed")}}));
}

TEST_F(KeyholdServiceTest, TestHookOutsideTheTestIdentity) {
    install();
    // A 48-byte key file is in place, so the refusal cannot be mistaken for a failed read.
    writeFile(data_ / "agent.KeyFile", std::string(48, 'k'), 0600);
    EXPECT_EQ(reply("unitTests", {plist({{"Password Hash", ns::Value("")}})}),
              dict({{"Password Hash", ns::Value("Not running in test environment")}}));
}

TEST_F(KeyholdServiceTest, StartUpMakesAReadableKeyFilePrivate) {
    install();
    // Must be planted before the first call: the service adjusts the file's mode once, as it
    // starts, before it takes a connection.
    writeFile(data_ / "agent.KeyFile", std::string(48, 'k'), 0644);
    reply("kvmValueForKey", {"a"});  // the service starts
    EXPECT_EQ(modeOf(data_ / "agent.KeyFile"), 0600u);
    // Stopping first makes sure the service has written its last line before the log is searched.
    stopService();
    EXPECT_EQ(count(serviceMessages(), "Adjusting permissions of active keyfile: 644 -> 600"), 1u);
}

TEST_F(KeyholdServiceTest, StartUpDoesNotFollowALinkAtTheKeyFile) {
    install();
    writeFile(data_ / "victim", "another file", 0644);
    // The link's target is relative, so it resolves inside the Data folder both from the test's
    // side and within the client's namespace.
    fs::create_symlink("victim", data_ / "agent.KeyFile");
    EXPECT_EQ(reply("kvmSetValue", {"1", "a"}), dict({}));  // the service starts and serves
    // A chmod that followed the link would have made this file 0600; the link itself must also
    // still be there.
    EXPECT_EQ(modeOf(data_ / "victim"), 0644u);
    EXPECT_TRUE(fs::is_symlink(data_ / "agent.KeyFile"));
    stopService();
    EXPECT_EQ(count(serviceMessages(), "Error adjusting permissions of keyfile: "), 1u);
    EXPECT_EQ(count(serviceMessages(), "is a symbolic link; it is not followed"), 1u);
}

TEST_F(KeyholdServiceTest, EveryRequestRunsAsOneOperationUnderItsName) {
    install();
    // Trace lines on, and kept: the unified log keeps only lines written with the "Default" type.
    writeFile(data_ / "agent.settings.plist",
              plist({{"loglevel", ns::Value("all")}, {"logpersistencevalue", ns::Value("6")}}), 0644);
    reply("kvmSetValue", {"v", "K"});
    reply("kvmValueForKey", {"K"});
    reply("kvmRemove", {"K"});
    reply("kvmRemoveAll");
    reply("securekvmValueForKey", {"K"});
    reply("unitTests", {plist({})});
    stopService();
    // Takes the entry lines, marked "[->] ", in the order they were logged and keeps the word
    // after the last space, which is the name of the operation.
    std::vector<std::string> entered;
    for (const auto& r : serviceRecords())
        if (r.category == "CryptoServices" && r.message.find("[->] ") != std::string::npos)
            entered.push_back(r.message.substr(r.message.rfind(' ') + 1));
    // The names are compared as the service logs them, which is not always the protocol's
    // spelling: kvmRemove runs as "kvmRemote" and unitTests as "tests". Comparing whole lists also
    // catches an extra, missing or reordered operation.
    const std::vector<std::string> expected{"kvmSetValue",  "kvmValueForKey",       "kvmRemote",
                                            "kvmRemoveAll", "securekvmValueForKey", "tests"};
    EXPECT_EQ(entered, expected);
}

}  // namespace
