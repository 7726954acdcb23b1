// Version 1.0's agent information, policy, token, protection and data store calls, in process: the
// serving class with agent services whose sources are the platform's or the test's, an index that keeps
// its keys as the secure store does (lower-cased) and can refuse writes, and a data folder of the test's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Folds keys as the secure store does for ASCII, and the Kelvin sign onto "k" as its Unicode folding does.
class MemoryIndex final : public EngineItemIndex {
public:
    // Counts the lookup before searching, so hits and misses both raise reads. The key is folded
    // first: "GlobalK" finds what was stored as "globalk".
    std::optional<std::string> value(const std::string& key) override {
        ++reads;
        const auto found = values.find(lowered(key));
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    // A refusal leaves the previous value under the key as it was, which lets a test check that
    // the old item stays readable after a failed set.
    bool setValue(const std::string& value, const std::string& key) override {
        if (refuseWrites) return false;
        values[lowered(key)] = value;
        return true;
    }
    void remove(const std::string& key) override { values.erase(lowered(key)); }
    // Answers from the platform's index and not from lowered(), so the data store under test gets
    // the real answer about which keys have a predictable entry name. A key holding the Kelvin
    // sign gets nullopt here, although this index stores it under a folded name.
    std::optional<std::string> entryName(const std::string& key) const override {
        return EngineItemIndex::secureStore()->entryName(key);
    }

    // The Kelvin sign has to go first, because tolower works on single bytes and cannot recognise
    // the three-byte sequence. "Global" followed by the sign becomes "Globalk", then "globalk".
    // The loop ends because the replacement "k" cannot form the sequence again. The lambda takes
    // unsigned char because tolower is undefined for negative values other than EOF.
    static std::string lowered(std::string key) {
        for (size_t at; (at = key.find(kKelvin)) != std::string::npos;) key.replace(at, kKelvin.size(), "k");
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        return key;
    }
    // The UTF-8 bytes of U+212A, which looks like a capital K but is not ASCII.
    static inline const std::string kKelvin = "\xE2\x84\xAA";

    // Tests also read and plant entries here directly. That path bypasses lowered(), so they must
    // use the folded key themselves, such as "globalk" for store "Global" and key "k".
    std::map<std::string, std::string> values;
    bool refuseWrites = false;
    // Set back to zero by a test just before the call whose lookups it wants to count.
    int reads = 0;
};

// The placeholder turns a missing or differently typed value into an ordinary failed comparison
// with a readable message, where dereferencing the absent string would be undefined.
std::string text(const ns::Value& value) { return value.string() ? *value.string() : std::string("<not text>"); }

// Fixture that wires the version 1.0 serving class to a temporary data folder, an in-memory index
// and an in-memory credential store. Each test replaces just the service functions it cares about
// and then sends calls through call() or the helpers built on it.
class EngineAgentDataTest : public ::testing::Test {
public:
    // The functions capture this and look at the members when they are called, not now.
    // remakeDataStore comes last because it hands services_->dataFolder on to the data store, so
    // that function must already be the test's.
    EngineAgentDataTest() {
        services_->dataFolder = [this]() -> std::optional<std::string> { return data_.path().string(); };
        services_->logsFolder = [this]() -> std::optional<std::string> { return (data_ / "Logs").string(); };
        services_->credential = [this](const std::string& id) { return ak::CCredentialStore::Get(id, store_.High()); };
        remakeDataStore();
    }

    // Puts a new data store over the same index and data folder, as after a restart of the daemon.
    // Without an argument the context store is new too, so contexts handed out earlier can no
    // longer be resolved, and whatever the old data store remembered of its writes is gone.
    void remakeDataStore(std::shared_ptr<EncryptionContextStore> contexts = nullptr) {
        services_->dataStore = std::make_shared<EngineDataStore>(EngineDataStore::Parts{
            services_->dataFolder, index_, contexts ? contexts : std::make_shared<EncryptionContextStore>(),
            [this](const ns::Data& bytes, const fs::path& path) {
                // Read at each write, so a test can switch the failure on and off without building
                // the data store again.
                if (failWrites_) return false;
                // The mode is what StoredItemsReadBackUnderFreshContextsThatEachDecrypt later
                // finds on the stored file.
                return ns::writeDataToFileAtomically(bytes, path, nullptr, 0600);
            }});
    }

    // One call of the serving class; exactly one reply.
    template <class Call>
    ns::Dictionary call(Call&& send) {
        // The serving object lives for one call. Whatever must last from one call to the next,
        // such as contexts and stored items, therefore has to live in services_. The replies are
        // gathered in a local vector, so the reply must arrive before send returns.
        EngineSDKV1_0 service(nullptr, EngineSDKV1_0::Parts{}, services_);
        std::vector<ns::Dictionary> replies;
        send(service, [&](ns::Dictionary reply) { replies.push_back(std::move(reply)); });
        EXPECT_EQ(replies.size(), 1u);
        // With no reply the expectation above has already failed the test; the empty dictionary
        // avoids front() on an empty vector, which is undefined.
        return replies.empty() ? ns::Dictionary{} : replies.front();
    }

    // A value that is not an integer reads as -1, a code that no test here expects, so it cannot
    // pass for success.
    static int64_t code(const ns::Dictionary& reply) { return reply.at(RDK_Error).int64Value().value_or(-1); }
    static std::string description(const ns::Dictionary& reply) { return text(reply.at(RDK_Description)); }
    // Dereferences without a check, so the entry must hold data. Look at code() first where the
    // call may fail.
    static ns::Data data(const ns::Dictionary& reply, const char* key) { return *reply.at(key).data(); }

    // A ciphertext and the context that names its key. They have to stay together: the cipher
    // cannot be decrypted through another value's context.
    struct Protected {
        ns::Data cipher;
        ns::Data context;
    };
    // Goes through the serving class, so the key ends up in the context store of the current data
    // store. The result stops being usable for unprotect or set once remakeDataStore has replaced
    // that context store.
    Protected protect(const ns::Data& plain) {
        const auto reply = call([&](auto& s, auto r) { s.protectData(plain, r); });
        EXPECT_EQ(code(reply), 0);
        return {data(reply, RDK_ProtectedDataValue), data(reply, RDK_EncContext)};
    }
    ns::Dictionary unprotect(const Protected& value) {
        return call([&](auto& s, auto r) { s.unprotectData(value.cipher, value.context, r); });
    }
    ns::Dictionary set(const std::string& store, const std::string& key, const Protected& value) {
        return call([&](auto& s, auto r) { s.storeSetData(store, key, value.cipher, value.context, r); });
    }
    ns::Dictionary get(const std::string& store, const std::string& key) {
        return call([&](auto& s, auto r) { s.storeGetData(store, key, r); });
    }
    ns::Dictionary remove(const std::string& store, const std::string& key) {
        return call([&](auto& s, auto r) { s.storeDeleteData(store, key, r); });
    }
    // The plain text stored under store and key, read the way an engine reads it.
    std::optional<std::string> readBack(const std::string& store, const std::string& key) {
        // Takes both steps an engine takes: get returns the stored cipher with a context, and
        // unprotect turns that pair into plain text. A failure of either gives nullopt, which
        // compares unequal to any expected text.
        const auto got = get(store, key);
        if (code(got) != 0) return std::nullopt;
        const auto plain = unprotect({data(got, RDK_ProtectedDataValue), data(got, RDK_EncContext)});
        if (code(plain) != 0) return std::nullopt;
        const ns::Data bytes = data(plain, RDK_DataValue);
        return std::string(bytes.begin(), bytes.end());
    }
    Protected protectText(const std::string& value) { return protect(ns::Data(value.begin(), value.end())); }
    // The error_code form makes a missing folder an empty list instead of an exception. Subfolders
    // and links are listed as well, and the order is unspecified, so comparing two lists is
    // dependable just for folders with at most one entry.
    std::vector<fs::path> filesIn(const fs::path& folder) {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) files.push_back(entry.path());
        return files;
    }

    // Members are destroyed in reverse order of declaration, so services_, whose functions point
    // back into this fixture, goes before the folder, the stores and the flag those functions use.
    bxtest::TempDir data_{"engine-data"};
    bxtest::MemoryConfigurationStore store_;
    std::shared_ptr<MemoryIndex> index_ = std::make_shared<MemoryIndex>();
    bool failWrites_ = false;
    // Starts out with the platform's sources; the constructor and the tests overwrite individual
    // functions. Anything a test leaves alone still answers from the platform.
    std::shared_ptr<EngineAgentServices> services_ = EngineAgentServices::platform(bxtest::programContext());
};

// ---- agent information, policy parts and tokens ----

TEST_F(EngineAgentDataTest, CertificatesAnswerTheirBytesOrCodeOneWithTheirOwnText) {
    std::map<std::string, ns::Data> slots{{"Certificate-Console", {0x30, 0x82, 0x01}}};
    // Captures slots by reference, so the entry added further down is seen by the next call. The
    // error given for an empty slot has its own code and text, and the reply must show neither of
    // them.
    services_->certificate = [&](const std::string& usage, ns::ErrorPtr* error) -> std::optional<ns::Data> {
        const auto found = slots.find(usage);
        if (found != slots.end()) return found->second;
        if (error) *error = ns::Error::make("com.brellix.security", -25300, "The slot is empty");
        return std::nullopt;
    };
    const auto agent = call([](auto& s, auto r) { s.getAgentCertificate(r); });
    // Compares the whole dictionary with literal keys. This pins the names that engines see, which
    // a comparison through the RDK constants would not, and shows that a failure carries no
    // further entry.
    EXPECT_EQ(ns::Value(agent),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Agent certificate not found"}}));
    const auto console = call([](auto& s, auto r) { s.getConsoleCertificate(r); });
    EXPECT_EQ(code(console), 0);
    EXPECT_EQ(description(console), "Console certificate");
    EXPECT_EQ(data(console, RDK_DataValue), (ns::Data{0x30, 0x82, 0x01}));

    // Empty bytes are no certificate either.
    slots["Certificate-Agent"] = {};
    EXPECT_EQ(code(call([](auto& s, auto r) { s.getAgentCertificate(r); })), 1);
}

TEST_F(EngineAgentDataTest, FoldersAnswerThreeWhenNotConfiguredAndTheLogFolderIsMadeAgain) {
    const auto dataReply = call([](auto& s, auto r) { s.getAgentDataDirectory(r); });
    EXPECT_EQ(code(dataReply), 0);
    EXPECT_EQ(text(dataReply.at(RDK_StringValue)), data_.path().string());

    // Neither "deep" nor "Logs" exists yet, so the call has to make the parent folder as well.
    const fs::path logs = data_ / "deep" / "Logs";
    services_->logsFolder = [&]() -> std::optional<std::string> { return logs.string(); };
    const auto logReply = call([](auto& s, auto r) { s.getAgentLogDirectory(r); });
    EXPECT_EQ(ns::Value(logReply),
              ns::Value(ns::Dictionary{
                  {"Error", 0}, {"Error Description", "Log directory"}, {"String Value", logs.string()}}));
    EXPECT_TRUE(fs::is_directory(logs));

    // A file where a parent folder should be: the folder cannot be made.
    const fs::path blocked = data_ / "file" / "Logs";
    ASSERT_TRUE(ns::writeDataToFileAtomically({1}, data_ / "file"));
    services_->logsFolder = [&]() -> std::optional<std::string> { return blocked.string(); };
    const auto failed = call([](auto& s, auto r) { s.getAgentLogDirectory(r); });
    // The code is expected as a positive 64-bit number, 2147500037. Sign-extending it from 32 bits
    // would give a negative number and fail here.
    EXPECT_EQ(code(failed), 0x80004005);
    // rfind with position 0 is a prefix test. What follows the prefix depends on the system's
    // error text and is left open.
    EXPECT_EQ(description(failed).rfind("Error creating log directory: ", 0), 0u) << description(failed);

    // A source that returns nullopt means that no folder is configured, which is code 3. That is
    // kept apart from a configured folder that cannot be made, as above.
    services_->dataFolder = [] { return std::optional<std::string>(); };
    services_->logsFolder = [] { return std::optional<std::string>(); };
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.getAgentDataDirectory(r); })),
              ns::Value(ns::Dictionary{{"Error", 3}, {"Error Description", "Data directory not found"}}));
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.getAgentLogDirectory(r); })),
              ns::Value(ns::Dictionary{{"Error", 3}, {"Error Description", "Log directory not found"}}));
}

TEST_F(EngineAgentDataTest, AgentIdIsAnsweredAsItIsEvenWhenEmpty) {
    // An empty id is still a success with an empty string value. This differs from certificates,
    // policy parts and tokens, where an empty result is answered with code 1.
    for (const std::string id : {"5D3C1C1E-4C1B-4E7A-9C55-0F1A2B3C4D5E", ""}) {
        services_->agentId = [id] { return id; };
        const auto reply = call([](auto& s, auto r) { s.getAgentId(r); });
        EXPECT_EQ(ns::Value(reply),
                  ns::Value(ns::Dictionary{{"Error", 0}, {"Error Description", "Agent Id"}, {"String Value", id}}));
    }
}

TEST_F(EngineAgentDataTest, PolicyCallsAnswerTheStoresValuesPresetFailuresOrItsError) {
    const std::map<std::string, std::vector<uint8_t>> parts{{"agentSettings.xml", {'<', 'a', '/', '>'}},
                                                            {"engines/a.xml", {'x'}}};
    // The source has no way to report a missing part other than empty bytes, and the reply for
    // "missing.xml" turns that emptiness into code 1.
    services_->partBytes = [&](const std::string& name) {
        const auto found = parts.find(name);
        return found == parts.end() ? std::vector<uint8_t>{} : found->second;
    };
    services_->partExists = [&](const std::string& name) { return parts.count(name) != 0; };
    services_->sectionPartNames = [&](const std::string& section) {
        // "packages" is a known section without parts, so the test sees that an empty list of
        // names is answered as a failure and not as an empty array.
        return section == "engines" ? std::vector<std::string>{"engines/a.xml"} : std::vector<std::string>{};
    };
    // In this source the empty section name stands for the top level, and "engines" has no
    // sections below it.
    services_->sectionNames = [&](const std::string& section) {
        return section.empty() ? std::vector<std::string>{"engines", "packages"} : std::vector<std::string>{};
    };
    EXPECT_EQ(data(call([](auto& s, auto r) { s.getPolicyPartBytes("agentSettings.xml", r); }), RDK_DataValue),
              (ns::Data{'<', 'a', '/', '>'}));
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.getPolicyPartBytes("missing.xml", r); })),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Part bytes not found"}}));
    // Absence is a valid answer to this question, so the code is 0 and the value false, while
    // asking for the bytes of the same part fails with 1.
    EXPECT_EQ(
        ns::Value(call([](auto& s, auto r) { s.getPolicyPartExists("missing.xml", r); })),
        ns::Value(ns::Dictionary{{"Error", 0}, {"Error Description", "Does part exist?"}, {"bool_value", false}}));
    EXPECT_EQ(call([](auto& s, auto r) { s.getPolicyPartExists("engines/a.xml", r); }).at(RDK_BoolValue),
              ns::Value(true));
    EXPECT_EQ(call([](auto& s, auto r) { s.getPolicyPartNames("engines", r); }).at(RDK_ArrayValue),
              ns::Value(ns::Array{ns::Value("engines/a.xml")}));
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.getPolicyPartNames("packages", r); })),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "No matching part names were found"}}));
    EXPECT_EQ(call([](auto& s, auto r) { s.getPolicySectionNames("", r); }).at(RDK_ArrayValue),
              ns::Value(ns::Array{ns::Value("engines"), ns::Value("packages")}));
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.getPolicySectionNames("engines", r); })),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Section names not found"}}));
}

TEST_F(EngineAgentDataTest, WithoutAPolicyTheFourPolicyCallsAnswerOneWithTheStoresError) {
    // The platform's policy store, with no committed container in this process's data folder.
    const auto platform = EngineAgentServices::platform(bxtest::programContext());
    services_->partBytes = platform->partBytes;
    services_->partExists = platform->partExists;
    services_->sectionPartNames = platform->sectionPartNames;
    services_->sectionNames = platform->sectionNames;
    using Send = std::function<void(EngineSDKV1_0&, EngineSDKProtocolv1_0::DictionaryReply)>;
    // Each generic lambda has its own type; wrapping them in one function type lets a single loop
    // put the four calls through the same checks.
    const std::vector<std::pair<std::string, Send>> calls{
        {"bytes", [](auto& s, auto r) { s.getPolicyPartBytes("agentSettings.xml", r); }},
        {"exists", [](auto& s, auto r) { s.getPolicyPartExists("agentSettings.xml", r); }},
        {"part names", [](auto& s, auto r) { s.getPolicyPartNames("engines", r); }},
        {"section names", [](auto& s, auto r) { s.getPolicySectionNames("", r); }},
    };
    for (const auto& [name, send] : calls) {
        SCOPED_TRACE(name);
        const auto reply = call(send);
        EXPECT_EQ(code(reply), 1);
        // The text comes from the policy store, so the test asks just that there is one. The size
        // check after it makes sure no value entry comes along with the error.
        EXPECT_FALSE(description(reply).empty());
        EXPECT_EQ(reply.size(), 2u);
    }
}

TEST_F(EngineAgentDataTest, ProxyCredentialIdAnswersTheEnvironmentsNotImplemented) {
    // The environment is built with empty strings, which is why the expected text begins with an
    // empty name in quotes. The code 2147500033 is 0x80004001 written as a positive number.
    services_->proxyCredentialId = [] {
        const ak::CAgentEnvironment environment("", "", "", "", pk::CUrl(), pk::CUrl(), "/", pk::CBrandingInfo());
        return environment.GetProxyCredentialId();
    };
    // The code is the bridge's for a method that is not implemented; the text is the environment's own.
    EXPECT_EQ(
        ns::Value(call([](auto& s, auto r) { s.getProxyCredentialId(r); })),
        ns::Value(ns::Dictionary{{"Error", int64_t(2147500033)},
                                 {"Error Description", "'': the method 'GetProxyCredentialId' is not implemented"}}));
}

TEST_F(EngineAgentDataTest, TokensComeOnlyFromTheAgentsOwnTokenServices) {
    // Two services, one on the default https port and one on 8443, so that the cases below can
    // vary scheme, host, port and path separately.
    services_->tokenServices = [] {
        return std::vector<pk::CUrl>{pk::CUrl("https://sts.example.test/token"), pk::CUrl("https://other.test:8443/")};
    };
    // Records what reached the token source, which shows whether a refused address was turned away
    // before a request went out.
    std::vector<std::pair<std::string, std::string>> sent;
    services_->requestToken = [&](const pk::CUrl& url, const std::string& scope) {
        sent.emplace_back(url.ToString(), scope);
        return std::string("eyJ.token.sig");
    };
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://sts.example.test/token", true},
        {"https://STS.example.test:443/other/path", true},
        {"https://other.test:8443/x", true},
        {"https://other.test/x", false},
        {"http://sts.example.test/token", false},
        {"https://sts.example.test.evil.test/token", false},
        {"https://evil.test/?https://sts.example.test/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Without this the count checked below would include requests from earlier cases.
        sent.clear();
        const auto reply = call([&](auto& s, auto r) { s.requestToken(c.url, "agent_support", r); });
        if (c.allowed) {
            EXPECT_EQ(ns::Value(reply),
                      ns::Value(ns::Dictionary{
                          {"Error", 0}, {"Error Description", "Token"}, {"String Value", "eyJ.token.sig"}}));
            ASSERT_EQ(sent.size(), 1u);
            // The scope has to reach the token source unchanged.
            EXPECT_EQ(sent[0].second, "agent_support");
        } else {
            EXPECT_EQ(ns::Value(reply),
                      ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Token service not allowed"}}));
            EXPECT_TRUE(sent.empty());
        }
    }
}

TEST_F(EngineAgentDataTest, TokenFailuresFollowTheCodeRule) {
    services_->tokenServices = [] { return std::vector<pk::CUrl>{pk::CUrl("https://sts.example.test/")}; };
    // The source calls whatever outcome holds at that moment, so one service function can play
    // each failure in turn.
    std::function<std::string()> outcome;
    services_->requestToken = [&](const pk::CUrl&, const std::string&) { return outcome(); };
    outcome = [] { return std::string(); };
    // An empty token is treated as none: code 1 with a fixed text.
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.requestToken("https://sts.example.test/", "", r); })),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Token not found"}}));
    // An exception of the platform kit brings its own code into the reply. Here it is 2147942487,
    // which is 0x80070057 as a positive number.
    outcome = []() -> std::string { throw pk::CArgumentException("scope", "bad scope", __func__, __FILE__, __LINE__); };
    EXPECT_EQ(code(call([](auto& s, auto r) { s.requestToken("https://sts.example.test/", "", r); })), 2147942487);
    // A standard exception has no such code, so the reply falls back to 1 and the exception's
    // message is found in the description.
    outcome = []() -> std::string { throw std::runtime_error("connection refused"); };
    const auto plain = call([](auto& s, auto r) { s.requestToken("https://sts.example.test/", "", r); });
    EXPECT_EQ(code(plain), 1);
    EXPECT_NE(description(plain).find("connection refused"), std::string::npos) << description(plain);
}

// ---- protected data ----

TEST_F(EngineAgentDataTest, ProtectedValuesRoundTripAndHaveTheCipherLength) {
    // The lengths sit on both sides of the 16-byte block boundary, plus empty data and a longer
    // run of whole blocks.
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 1024u}) {
        SCOPED_TRACE(length);
        ns::Data plain(length);
        // A fixed pattern keeps failures repeatable while neighbouring bytes differ, so lost or
        // shifted bytes show up. The cast wraps past 255: index 37 gives 262, stored as 6.
        for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
        const auto value = protect(plain);
        // Integer division rounds down to whole blocks and one more block is added for padding. 15
        // bytes give 0 + 16 = 16, while 16 bytes give 16 + 16 = 32, because a full last block
        // still needs a padding block. Empty data gives 16.
        EXPECT_EQ(value.cipher.size(), length / 16 * 16 + 16);
        EXPECT_EQ(value.context.size(), 16u);
        const auto back = unprotect(value);
        EXPECT_EQ(ns::Value(back), ns::Value(ns::Dictionary{
                                       {"Error", 0}, {"Error Description", "Item Retrieved"}, {"Data Value", plain}}));
    }
}

TEST_F(EngineAgentDataTest, UnprotectRefusesUnknownContextsAndForeignCiphertext) {
    const auto value = protectText("secret");
    // The fixed seed makes the unknown context the same in each run.
    std::mt19937 random(42);
    ns::Data unknown(16);
    for (auto& byte : unknown) byte = static_cast<uint8_t>(random());
    EXPECT_EQ(ns::Value(unprotect({value.cipher, unknown})),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Encryption Key retrieval failed"}}));
    // One byte short of a context. It is refused like an unknown one, although the 15 bytes are
    // the beginning of a context that exists.
    EXPECT_EQ(description(unprotect({value.cipher, ns::Data(value.context.begin(), value.context.begin() + 15)})),
              "Encryption Key retrieval failed");
    // Another value's key cannot decrypt it; neither can an empty or cut ciphertext.
    const auto other = protectText("other secret value");
    // The three ciphers are one made under another key, an empty one, and one cut from 16 to 15
    // bytes, which is no longer a whole number of blocks.
    for (const ns::Data& cipher : {other.cipher, ns::Data{}, ns::Data(value.cipher.begin(), value.cipher.end() - 1)}) {
        const auto reply = unprotect({cipher, value.context});
        // Decrypting with the wrong key can end in valid padding by chance and so report success.
        // The test therefore accepts either outcome, as long as the plain text does not come out.
        if (code(reply) == 0) {
            EXPECT_NE(data(reply, RDK_DataValue), (ns::Data{'s', 'e', 'c', 'r', 'e', 't'}));
        } else {
            EXPECT_EQ(ns::Value(reply),
                      ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Data decryption failed"}}));
        }
    }
}

TEST_F(EngineAgentDataTest, ContextStoreDropsTheOldestBeyondItsBound) {
    // Room for three keys, so the fourth one added below has to push one out.
    EncryptionContextStore contexts(3);
    const EncryptionContextStore::KeyText a("A"), b("B"), c("C"), d("D");
    const ns::Data first = contexts.addEncryptionKey(a);
    const ns::Data second = contexts.addEncryptionKey(b);
    contexts.addEncryptionKey(c);
    // The first key is looked up just before the fourth is added and is dropped all the same. Age
    // counts from adding; a lookup does not keep a key alive.
    EXPECT_EQ(*contexts.retrieveEncryptionKey(first), a);
    const ns::Data fourth = contexts.addEncryptionKey(d);
    EXPECT_FALSE(contexts.retrieveEncryptionKey(first));
    EXPECT_EQ(*contexts.retrieveEncryptionKey(second), b);
    EXPECT_EQ(*contexts.retrieveEncryptionKey(fourth), d);
    EXPECT_EQ(contexts.size(), 3u);
    // The first 16 bytes name the context; more are ignored.
    ns::Data longer = fourth;
    // 17 bytes still resolve to the same key, whereas a context of 15 bytes is refused in the test
    // before this one.
    longer.push_back(0xff);
    EXPECT_EQ(*contexts.retrieveEncryptionKey(longer), d);
}

TEST_F(EngineAgentDataTest, CredentialsArriveProtectedAndUnknownOnesAnswerTheStoresError) {
    // The backslash and the two-byte UTF-8 letter check that user name and password come back byte
    // for byte.
    ak::CCredentialStore::Add("proxy", pk::CCredential("DOMAIN\\user", "p@ss w\xc3\xb6rd"), store_.High());
    // A credential with an empty password exists in the store, yet the call below answers it as a
    // failure and not with half a credential.
    ak::CCredentialStore::Add("half", pk::CCredential("user", ""), store_.High());
    const auto reply = call([](auto& s, auto r) { s.storeGetCredential("proxy", r); });
    ASSERT_EQ(code(reply), 0) << description(reply);
    EXPECT_EQ(description(reply), "Found credential");
    // Code and description, then a cipher and a context for the user name and the same pair for
    // the password.
    EXPECT_EQ(reply.size(), 6u);
    const auto user = unprotect({data(reply, RDK_ProtectedUserNameData), data(reply, RDK_ProtectedUserNameContext)});
    const auto password =
        unprotect({data(reply, RDK_ProtectedPasswordData), data(reply, RDK_ProtectedPasswordContext)});
    const std::string userText = "DOMAIN\\user", passwordText = "p@ss w\xc3\xb6rd";
    EXPECT_EQ(data(user, RDK_DataValue), ns::Data(userText.begin(), userText.end()));
    EXPECT_EQ(data(password, RDK_DataValue), ns::Data(passwordText.begin(), passwordText.end()));

    const auto unknown = call([](auto& s, auto r) { s.storeGetCredential("nobody", r); });
    // The same code as the argument exception in the token test, here coming from the credential
    // store's own error.
    EXPECT_EQ(code(unknown), 2147942487);
    EXPECT_NE(description(unknown).find("Credential with id 'nobody' does not exist"), std::string::npos)
        << description(unknown);
    EXPECT_EQ(ns::Value(call([](auto& s, auto r) { s.storeGetCredential("half", r); })),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Failed to get credentials"}}));
}

// ---- the data store ----

TEST_F(EngineAgentDataTest, StoredItemsReadBackUnderFreshContextsThatEachDecrypt) {
    EXPECT_EQ(ns::Value(set("Global", "token", protectText("value one"))),
              ns::Value(ns::Dictionary{{"Error", 0}, {"Error Description", "Item Stored"}}));
    const auto first = get("Global", "token");
    const auto second = get("Global", "token");
    ASSERT_EQ(code(first), 0);
    EXPECT_EQ(description(first), "Item retrieved");
    // Both replies carry the same stored cipher, while each get hands out a new context for its
    // key. Contexts must therefore not be used to tell whether two replies mean the same item.
    EXPECT_EQ(data(first, RDK_ProtectedDataValue), data(second, RDK_ProtectedDataValue));
    EXPECT_NE(data(first, RDK_EncContext), data(second, RDK_EncContext));
    for (const auto* reply : {&first, &second})
        EXPECT_EQ(data(unprotect({data(*reply, RDK_ProtectedDataValue), data(*reply, RDK_EncContext)}), RDK_DataValue),
                  (ns::Data{'v', 'a', 'l', 'u', 'e', ' ', 'o', 'n', 'e'}));

    // The item outlives the daemon's contexts: a new context store still reads it.
    remakeDataStore();
    // Works because the key is kept with the index entry and not just in the context store, so get
    // can register it again under a new context.
    EXPECT_EQ(readBack("Global", "token"), "value one");
    const auto file = filesIn(data_ / "Global");
    ASSERT_EQ(file.size(), 1u);
    struct stat info {};
    // lstat looks at the entry itself and would not follow a link. The mask then drops the file
    // type bits and leaves the permissions.
    ASSERT_EQ(::lstat(file[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EngineAgentDataTest, SettingTwiceLeavesOneEntryAndOneFile) {
    ASSERT_EQ(code(set("Global", "k", protectText("one"))), 0);
    ASSERT_EQ(code(set("Global", "k", protectText("two"))), 0);
    // The second set replaces the entry and also removes the file of the first; a leftover file
    // would show in the count on the next line.
    EXPECT_EQ(index_->values.size(), 1u);
    EXPECT_EQ(filesIn(data_ / "Global").size(), 1u);
    EXPECT_EQ(readBack("Global", "k"), "two");
    // The index key is store name and item key joined without a separator and then folded:
    // "Global" + "k" gives "globalk".
    const auto entry = index_->values.at("globalk");
    const auto parts = EngineDataStore::splitEntry(entry);
    ASSERT_TRUE(parts);
    // An entry has two parts joined by " @ ". The first must read as a UUID and the second is the
    // bare name of the file in the store's folder.
    EXPECT_TRUE(ns::UUID::fromString(parts->first));
    EXPECT_EQ(parts->second, filesIn(data_ / "Global")[0].filename().string());
}

TEST(EngineItemIndexTest, TheSecureStoresEntryNamesFoldOnlyAscii) {
    const auto index = EngineItemIndex::secureStore();
    EXPECT_EQ(index->entryName("GlobalToken"), "globaltoken");
    EXPECT_EQ(index->entryName("a/B-9_Z"), "a/b-9_z");
    EXPECT_EQ(index->entryName(""), "");
    EXPECT_EQ(index->entryName("Global\xE2\x84\xAA"), std::nullopt);  // the Kelvin sign folds onto "k"
    // This letter does not fold onto an ASCII one, but it is outside ASCII all the same, so no
    // entry name is predicted for it.
    EXPECT_EQ(index->entryName("Caf\xC3\xA9"), std::nullopt);
}

// A set reads the entry it replaces only when this store did not write it; what it wrote stays right when the
// entry changes behind it.
TEST_F(EngineAgentDataTest, ASetReadsTheOldEntryOnlyWhenItDidNotWriteIt) {
    ASSERT_EQ(code(set("Global", "k", protectText("one"))), 0);
    // The first set may have looked the entry up, so counting starts after it.
    index_->reads = 0;
    // The key differs in case but has the same entry name, "globalk". The store must recognise its
    // own earlier write through that name: it reads nothing and still removes the old file.
    ASSERT_EQ(code(set("Global", "K", protectText("two"))), 0);
    EXPECT_EQ(index_->reads, 0);
    EXPECT_EQ(filesIn(data_ / "Global").size(), 1u);

    // A refused write and a delete leave the entry unknown: the next set reads it.
    index_->refuseWrites = true;
    EXPECT_EQ(code(set("Global", "k", protectText("refused"))), 1);
    index_->refuseWrites = false;
    index_->reads = 0;
    ASSERT_EQ(code(set("Global", "k", protectText("three"))), 0);
    // Exactly one lookup: after the refusal the store no longer relies on its memory and asks the
    // index which file is being replaced.
    EXPECT_EQ(index_->reads, 1);
    ASSERT_EQ(code(remove("Global", "k")), 0);
    // Plants an entry this store did not write, together with its file. After the delete the next
    // set has to read the entry to learn of "OTHER"; if it did not, two files would be left.
    index_->values["globalk"] = "00000000-0000-0000-0000-000000000000 @ OTHER";
    ASSERT_TRUE(ns::writeDataToFileAtomically({1}, data_ / "Global" / "OTHER"));
    ASSERT_EQ(code(set("Global", "k", protectText("four"))), 0);
    EXPECT_EQ(filesIn(data_ / "Global").size(), 1u);
    EXPECT_EQ(readBack("Global", "k"), "four");

    // The index lost its entries (a new keychain): the file this store wrote still goes.
    index_->values.clear();
    ASSERT_EQ(code(set("Global", "k", protectText("five"))), 0);
    EXPECT_EQ(filesIn(data_ / "Global").size(), 1u);
    EXPECT_EQ(readBack("Global", "k"), "five");
}

// The Kelvin key has no predictable entry name, yet the index files it under "globalk", the entry
// already written for "k". The third set shows the risk: the store's memory of "k" dates from the
// first set, and relying on it would leave the file of "two" behind.
TEST_F(EngineAgentDataTest, AKeyTheIndexFoldsBeyondAsciiLeavesNoFileBehind) {
    const std::string kelvin = MemoryIndex::kKelvin;
    ASSERT_EQ(code(set("Global", "k", protectText("one"))), 0);
    ASSERT_EQ(code(set("Global", kelvin, protectText("two"))), 0);  // the same entry
    EXPECT_EQ(filesIn(data_ / "Global").size(), 1u);
    ASSERT_EQ(code(set("Global", "k", protectText("three"))), 0);
    EXPECT_EQ(filesIn(data_ / "Global").size(), 1u);
    EXPECT_EQ(readBack("Global", kelvin), "three");
}

TEST_F(EngineAgentDataTest, TheIndexKeyIsThePlainConcatenation) {
    // The joined key is "abc", which "a" + "bc" gives too. The file, however, lies in the folder
    // "ab".
    ASSERT_EQ(code(set("ab", "c", protectText("x"))), 0);
    // "a" + "bc" finds the same entry; its file lies in the other store's folder.
    EXPECT_EQ(description(get("a", "bc")), "No data found");
    // The index key is folded and finds the entry, but the store name also names the folder and
    // keeps its case there. On the next line just the item key differs in case, so the item is
    // found.
    EXPECT_EQ(description(get("AB", "C")), "No data found");
    EXPECT_EQ(readBack("ab", "C"), "x");
    // The delete fails because the folder "a" holds no such file, but it drops the shared entry
    // anyway. That is why the item of store "ab" is gone on the next line.
    EXPECT_EQ(code(remove("a", "bc")), 1);
    EXPECT_EQ(description(get("ab", "c")), "No such item");
}

TEST_F(EngineAgentDataTest, DeleteRemovesEntryAndFileOrSaysWhyNot) {
    EXPECT_EQ(ns::Value(remove("Global", "missing")),
              ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "No such item"}}));
    ASSERT_EQ(code(set("Global", "k", protectText("v"))), 0);
    EXPECT_EQ(ns::Value(remove("Global", "k")),
              ns::Value(ns::Dictionary{{"Error", 0}, {"Error Description", "Data item removed"}}));
    // Success means that both halves are gone, the index entry and the file.
    EXPECT_TRUE(index_->values.empty());
    EXPECT_TRUE(filesIn(data_ / "Global").empty());

    // A malformed entry: get says so, delete drops the entry and says so.
    for (const std::string entry : {"no separator", "a @ b @ c"}) {
        SCOPED_TRACE(entry);
        // Planted anew for each case, because the remove below drops the entry even though it
        // answers with an error.
        index_->values["globalbad"] = entry;
        EXPECT_EQ(ns::Value(get("Global", "bad")),
                  ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "Unexpected error"}}));
        EXPECT_EQ(description(remove("Global", "bad")), "Unexpected error");
        EXPECT_EQ(index_->values.count("globalbad"), 0u);
    }
}

TEST_F(EngineAgentDataTest, EntriesNamingNoRegularFileInTheStoreFolderAreNotRead) {
    // A readable file beside the store folder. An entry that got through to it would produce data
    // instead of "No data found".
    ASSERT_TRUE(ns::writeDataToFileAtomically({1, 2, 3}, data_ / "outside"));
    fs::create_directories(data_ / "Global");
    fs::create_symlink(data_ / "outside", data_ / "Global" / "LINK");
    fs::create_directories(data_ / "Global" / "DIR");
    const std::string key = "00000000-0000-0000-0000-000000000000";
    // The cases are a path that climbs out, a link to an existing file, a folder, two names that
    // mean the store folder itself, and a file that does not exist. Each gets the same answer, so
    // a reply does not tell which it was.
    for (const std::string name : {"../outside", "LINK", "DIR", "", ".", "MISSING"}) {
        SCOPED_TRACE(name);
        index_->values["globalk"] = key + " @ " + name;
        EXPECT_EQ(ns::Value(get("Global", "k")),
                  ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", "No data found"}}));
        // The entry existed, so the text differs from "No such item"; it says that there was no
        // file the store was willing to remove.
        EXPECT_EQ(description(remove("Global", "k")), "Failed to remove data item");
    }
    // Neither the file outside nor the link that points to it may have been removed by the deletes
    // above.
    EXPECT_TRUE(fs::exists(data_ / "outside"));
    EXPECT_TRUE(fs::is_symlink(data_ / "Global" / "LINK"));
}

TEST_F(EngineAgentDataTest, StoreNamesThatLeaveTheirFolderAreRefusedBeforeAnyAccess) {
    // The context is valid throughout, so the refusals below can come just from the store name.
    const auto value = protectText("v");
    // Covers absolute paths, the empty name, "." and "..", doubled and trailing slashes, and
    // climbing out. "a/../b" is refused although it would resolve to a folder inside, because the
    // components themselves are judged.
    for (const std::string store : {"/x", "a/../b", "", ".", "..", "a//b", "a/", "../Global"}) {
        SCOPED_TRACE(store);
        EXPECT_EQ(ns::Value(set(store, "k", value)),
                  ns::Value(ns::Dictionary{{"Error", 1},
                                           {"Error Description", "Engine data store folder could not be created"}}));
        EXPECT_EQ(description(get(store, "k")), "No such item");
        EXPECT_EQ(description(remove(store, "k")), "No such item");
    }
    EXPECT_TRUE(index_->values.empty());
    // The listing includes folders, so an empty one shows that not even part of a refused store's
    // path was made.
    EXPECT_TRUE(filesIn(data_.path()).empty());
    // Nested plain components are a store of their own.
    EXPECT_EQ(code(set("Vendor/Engine", "k", value)), 0);
    EXPECT_EQ(readBack("Vendor/Engine", "k"), "v");
}

TEST_F(EngineAgentDataTest, AFailedSetKeepsTheOldItemReadable) {
    ASSERT_EQ(code(set("Global", "k", protectText("old"))), 0);
    // Holds a single path, so comparing it later checks that the old file kept its name and that
    // the failed set left no second file.
    const auto before = filesIn(data_ / "Global");

    const struct {
        const char* name;
        // Each fault receives the fixture, so it can flip a flag or replace the data store just
        // before the set under test.
        std::function<void(EngineAgentDataTest&)> fault;
        const char* answer;
    } faults[] = {
        {"file write fails", [](EngineAgentDataTest& t) { t.failWrites_ = true; }, "Write encrypted data failed"},
        {"index refuses", [](EngineAgentDataTest& t) { t.index_->refuseWrites = true; }, "Write encrypted data failed"},
        {"unknown context",
         [](EngineAgentDataTest& t) {
             // A context from before a restart: the next set's context is unknown to a new store.
             t.remakeDataStore(std::make_shared<EncryptionContextStore>());
         },
         "Encryption Key retrieval failed"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        // Must come before the fault: the last case depends on a context issued by the store that
        // the fault then replaces.
        const auto value = protectText("new");
        f.fault(*this);
        EXPECT_EQ(ns::Value(set("Global", "k", value)),
                  ns::Value(ns::Dictionary{{"Error", 1}, {"Error Description", f.answer}}));
        // Faults are undone before reading back and before the next case. The replaced data store
        // stays, which does no harm since the old item's key is in the index.
        failWrites_ = false;
        index_->refuseWrites = false;
        EXPECT_EQ(readBack("Global", "k"), "old");
        EXPECT_EQ(filesIn(data_ / "Global"), before);
    }
    // A store folder that cannot be made (a file in its place).
    ASSERT_TRUE(ns::writeDataToFileAtomically({1}, data_ / "Blocked"));
    EXPECT_EQ(description(set("Blocked", "k", protectText("v"))), "Engine data store folder could not be created");
}

}  // namespace
