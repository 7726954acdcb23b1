// The framework's agent information, protected data and data store, both layers, against the daemon's
// version 1.0 serving class with agent services of the test's (a data folder, an index that lower-cases
// its keys as the secure store does, the credentials of an in-memory store).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/AgentInformation.h"
#include "bxEngineSDK/DataStore.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The tests release each output with one std::free of the outer pointer. Inner pointers such as
// bytes or strings[i] are never freed on their own.
struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
};
template <class T>
using Block = std::unique_ptr<T, FreeBlock>;

// Each access goes through lowered(), so two keys that differ only in the case of their letters
// name the same entry.
class LoweringIndex final : public EngineItemIndex {
public:
    std::optional<std::string> value(const std::string& key) override {
        const auto found = values.find(lowered(key));
        // The found text is wrapped in an optional by hand because nullopt and a plain string have
        // no common type for the conditional operator.
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    // A second value under the same lowered key replaces the first, and the answer is true in
    // either case.
    bool setValue(const std::string& value, const std::string& key) override {
        values[lowered(key)] = value;
        return true;
    }
    // Erasing a key that is not there does nothing, so removing twice is harmless.
    void remove(const std::string& key) override { values.erase(lowered(key)); }
    // Takes its own copy of the key and changes that in place. The lambda's parameter is unsigned
    // char because tolower is undefined for negative values, which bytes above 0x7F would be where
    // char is signed.
    static std::string lowered(std::string key) {
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        return key;
    }
    // Public so that a test can look at the keys themselves. They are held lowered, so a direct
    // count() must be given the lower-case form.
    std::map<std::string, std::string> values;
};

// An input text as the C interface takes it; the framework never writes to one.
QVNullTerminatedString in(const char* text) { return const_cast<char*>(text); }

// Error lines this process wrote to the C layer's log naming the function since the mark.
size_t errorLinesOf(const std::string& function, const bxtest::StoreMark& since) {
    size_t lines = 0;
    since.recordsSince([&](const oslog::Record& record) {
        // rfind with position 0 is a prefix test. The "uint32_t " in front keeps out lines that
        // start with another return type, and the "(" behind keeps one function's name from
        // matching a longer one that begins with it. The pid check drops records of other
        // processes.
        if (record.pid == ::getpid() && record.type == oslog::Type::Error &&
            record.message.rfind("uint32_t " + function + "(", 0) == 0 &&
            record.message.find(": error ") != std::string::npos)
            ++lines;
        return false;
    });
    return lines;
}

// The members are built in declaration order, each from those above it: the serving object takes
// services_, and the published name takes the serving object's delegate. The constructor body, and
// later the tests, then change what services_ points to, and the daemon side sees the change at
// its next call. A test can therefore swap one service halfway through.
class AgentData : public ::testing::Test {
protected:
    AgentData() {
        // The folder callbacks capture this and read the members when they are called, so
        // assigning or resetting dataFolder_ in a test takes effect at once.
        services_->dataFolder = [this]() -> std::optional<std::string> { return dataFolder_; };
        services_->logsFolder = [this]() -> std::optional<std::string> { return (data_ / "Logs").string(); };
        services_->agentId = [] { return std::string("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"); };
        services_->credential = [this](const std::string& id) { return ak::CCredentialStore::Get(id, store_.High()); };
        // Parts is filled from services_->dataFolder as it stands here, so that callback has to be
        // assigned before this line. An empty function would be handed over otherwise.
        services_->dataStore = std::make_shared<EngineDataStore>(
            EngineDataStore::Parts{services_->dataFolder, index_, std::make_shared<EncryptionContextStore>(),
                                   EngineDataStore::atomicWriter()});
        // The store id belongs to the process and not to the fixture, so each test starts from the
        // default whatever ran before it.
        bxEngineSDK::setDataStoreId(bxEngineSDK::kDefaultDataStoreId);
    }
    // Puts the default back for tests outside this fixture, since one test here leaves the id at
    // "Vendor".
    ~AgentData() override { bxEngineSDK::setDataStoreId(bxEngineSDK::kDefaultDataStoreId); }

    // Declared first and so destroyed last: the folder outlasts the objects below that may still
    // use it.
    bxtest::TempDir data_{"sdk-data"};
    // Needs data_ above it to be built already. Resetting it stands for a daemon without a
    // configured data folder.
    std::optional<std::string> dataFolder_ = data_.path().string();
    bxtest::MemoryConfigurationStore store_;
    std::shared_ptr<LoweringIndex> index_ = std::make_shared<LoweringIndex>();
    // Starts from the platform's services. Whatever neither the constructor nor a test replaces
    // keeps the platform's behaviour.
    std::shared_ptr<EngineAgentServices> services_ = EngineAgentServices::platform(bxtest::programContext());
    sdktest::Served<EngineSDKProtocolv1_0> served_{
        std::make_shared<EngineSDKV1_0>(nullptr, EngineSDKV1_0::Parts{}, services_), EngineSDKProtocolv1_0Interface()};
    // Declared last, so it is destroyed before the serving object whose delegate it was given.
    sdktest::PublishedServices published_{{{"EngineSDKProtocolv1_0", served_.delegate()}}};
};

// ---- agent information ----

TEST_F(AgentData, CertificatesAreDeniedWithoutAskingTheDaemon) {
    const bxtest::StoreMark mark;
    // An address that is never dereferenced, only compared afterwards: if it is unchanged, the
    // call did not write to its output.
    QVBlob* untouched = reinterpret_cast<QVBlob*>(0x1);
    EXPECT_EQ(GetAgentCertificate(&untouched), QV_E_ACCESSDENIED);
    // Null gives the same denial as a usable pointer, so the refusal does not depend on the output
    // argument.
    EXPECT_EQ(GetConsoleCertificate(nullptr), QV_E_ACCESSDENIED);
    EXPECT_EQ(untouched, reinterpret_cast<QVBlob*>(0x1));
    // The C++ layer reports the same denial as a dictionary, where 5 is the Win32 access-denied
    // code.
    for (const auto& reply : {bxEngineSDK::getAgentCertificate(), bxEngineSDK::getConsoleCertificate()})
        EXPECT_EQ(ns::Value(reply), ns::Value(ns::Dictionary{
                                        {"Error", 5}, {"Error Description", "Engine access to this value is denied"}}));
    EXPECT_EQ(served_.accepted(), 0);
    EXPECT_EQ(sdktest::failedCalls(mark), 0u);  // nor another service
}

TEST_F(AgentData, TextsAreCopiedOrTheirFailureLeavesTheOutputUntouched) {
    // The null output is refused before a connection is made, which the count of zero on the next
    // line shows.
    EXPECT_EQ(GetAgentId(nullptr), QV_E_POINTER);
    EXPECT_EQ(served_.accepted(), 0);
    QVNullTerminatedString id = nullptr;
    ASSERT_EQ(GetAgentId(&id), QV_SUCCESS);
    Block<char> idBlock(id);
    EXPECT_STREQ(id, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

    // Replaced while the daemon is already serving. The exception has to come back to the caller
    // as a failed call and must not end the process, which here holds both sides.
    services_->agentId = []() -> std::string { throw std::runtime_error("no environment"); };
    char sentinel = 0;
    QVNullTerminatedString untouched = &sentinel;
    EXPECT_EQ(GetAgentId(&untouched), QV_E_CALL_FAILED);
    EXPECT_EQ(untouched, &sentinel);
    // The daemon has no proxy credential id here.
    EXPECT_EQ(GetProxyCredentialId(&untouched), QV_E_CALL_FAILED);
    EXPECT_EQ(untouched, &sentinel);
}

TEST_F(AgentData, FoldersPassTheDaemonsCodeAndCopyUtf8Paths) {
    // Six characters in ten bytes: the two accented letters take two bytes each and the last sign
    // takes three. A conversion to another encoding on the way would change the bytes or the
    // length.
    const std::string path = (data_ / "D\xc3\xa4t\xc3\xa4 \xe2\x9c\x93").string();
    dataFolder_ = path;
    QVNullTerminatedString folder = nullptr;
    ASSERT_EQ(GetAgentDataDirectory(&folder), QV_SUCCESS);
    Block<char> folderBlock(folder);
    EXPECT_EQ(std::string(folder), path);
    EXPECT_EQ(std::strlen(folder), path.size());

    dataFolder_.reset();
    char sentinel = 0;
    QVNullTerminatedString untouched = &sentinel;
    // The missing folder has a code of its own that reaches the caller, unlike the general call
    // failure that the agent id gives.
    EXPECT_EQ(GetAgentDataDirectory(&untouched), QV_FOLDER_NOT_CONFIGURED);
    EXPECT_EQ(untouched, &sentinel);
    EXPECT_EQ(GetAgentLogDirectory(nullptr), QV_E_POINTER);

    QVNullTerminatedString logs = nullptr;
    ASSERT_EQ(GetAgentLogDirectory(&logs), QV_SUCCESS);
    Block<char> logsBlock(logs);
    // The test never creates this folder itself, so it must have been made while the call was
    // served.
    EXPECT_TRUE(fs::is_directory(logs));

    // Keeps the service stopped until the end of the scope. The exact failure code is left open
    // here; what counts is that the call fails and the output stays as it was.
    sdktest::PublishedServices::Stopped stopped(published_);
    EXPECT_NE(GetAgentDataDirectory(&untouched), QV_SUCCESS);
    EXPECT_EQ(untouched, &sentinel);
}

TEST_F(AgentData, PolicyPartsAndTheirFailures) {
    const std::map<std::string, std::vector<uint8_t>> parts{{"agentSettings.xml", {'<', '/', '>'}}, {"empty.xml", {}}};
    // A missing part and an empty one both come out as an empty vector, and only partExists tells
    // them apart. The lambda refers to the local map, so it must not be called after the test body
    // ends.
    services_->partBytes = [&](const std::string& name) {
        const auto found = parts.find(name);
        return found == parts.end() ? std::vector<uint8_t>{} : found->second;
    };
    services_->partExists = [&](const std::string& name) { return parts.count(name) != 0; };
    // Any section but "engines" yields an empty list, which the C call further down turns into a
    // failure and not into an array with count 0.
    services_->sectionPartNames = [](const std::string& section) {
        return section == "engines" ? std::vector<std::string>{"engines/a.xml", "engines/b.xml"}
                                    : std::vector<std::string>{};
    };
    services_->sectionNames = [](const std::string&) { return std::vector<std::string>{"engines"}; };

    QVBlob* bytes = nullptr;
    ASSERT_EQ(GetPolicyPartBytes(in("agentSettings.xml"), &bytes), QV_SUCCESS);
    Block<QVBlob> bytesBlock(bytes);
    // Built from pointer and length, since a blob is counted bytes and need not end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->bytes), bytes->length), "</>");
    QVBlob* untouched = reinterpret_cast<QVBlob*>(0x1);
    // For the byte call the empty part fails just like the missing one. A caller who needs the
    // difference has to ask GetPolicyPartExists, which answers 1 for the empty part.
    for (const char* name : {"missing.xml", "empty.xml"}) {
        EXPECT_EQ(GetPolicyPartBytes(in(name), &untouched), QV_E_CALL_FAILED) << name;
        EXPECT_EQ(untouched, reinterpret_cast<QVBlob*>(0x1));
    }
    EXPECT_EQ(GetPolicyPartBytes(nullptr, &bytes), QV_E_INVALIDARG);
    EXPECT_EQ(GetPolicyPartBytes(in("agentSettings.xml"), nullptr), QV_E_INVALIDARG);

    // 7 is neither answer, so a 1 or 0 afterwards must have been written by the call.
    QVBOOL exists = 7;
    EXPECT_EQ(GetPolicyPartExists(in("empty.xml"), &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(GetPolicyPartExists(in("missing.xml"), &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 0);

    QVNullTerminatedStringArray* names = nullptr;
    ASSERT_EQ(GetPolicyPartNames(in("engines"), &names), QV_SUCCESS);
    Block<QVNullTerminatedStringArray> namesBlock(names);
    ASSERT_EQ(names->count, 2u);
    EXPECT_STREQ(names->strings[1], "engines/b.xml");
    EXPECT_EQ(GetPolicyPartNames(in("engines"), nullptr), QV_E_INVALIDARG);
    QVNullTerminatedStringArray* noNames = nullptr;
    EXPECT_EQ(GetPolicyPartNames(in("packages"), &noNames), QV_E_CALL_FAILED);
    EXPECT_EQ(noNames, nullptr);
    QVNullTerminatedStringArray* sections = nullptr;
    // An empty section name is accepted here, unlike the empty keys that the data store calls
    // refuse.
    ASSERT_EQ(GetPolicySectionNames(in(""), &sections), QV_SUCCESS);
    Block<QVNullTerminatedStringArray> sectionsBlock(sections);
    EXPECT_EQ(sections->count, 1u);

    sdktest::PublishedServices::Stopped stopped(published_);
    // With the service stopped this call still succeeds and writes 0, so a caller cannot tell an
    // absent part from an unreachable daemon. The flag is set to 7 again to show that the 0 is
    // freshly written.
    exists = 7;
    EXPECT_EQ(GetPolicyPartExists(in("agentSettings.xml"), &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 0);
}

TEST_F(AgentData, RequestTokenSendsTheEmptyTextForANullScope) {
    services_->tokenServices = [] { return std::vector<pk::CUrl>{pk::CUrl("https://sts.example.test/")}; };
    std::vector<std::string> scopes;
    // Records each scope that gets this far, so the test sees both what was sent and how often the
    // token service was asked.
    services_->requestToken = [&](const pk::CUrl&, const std::string& scope) {
        scopes.push_back(scope);
        return std::string("token-text");
    };
    QVNullTerminatedString token = nullptr;
    ASSERT_EQ(RequestToken(in("https://sts.example.test/token"), nullptr, &token), QV_SUCCESS);
    Block<char> tokenBlock(token);
    EXPECT_STREQ(token, "token-text");
    EXPECT_EQ(scopes, std::vector<std::string>{""});
    char sentinel = 0;
    QVNullTerminatedString untouched = &sentinel;
    // This address does not belong to the one listed token service, so the request fails before
    // requestToken runs, as the count of one scope at the end confirms.
    EXPECT_EQ(RequestToken(in("https://elsewhere.test/token"), in("s"), &untouched), QV_E_CALL_FAILED);
    EXPECT_EQ(RequestToken(nullptr, in("s"), &untouched), QV_E_CALL_FAILED);
    EXPECT_EQ(untouched, &sentinel);
    EXPECT_EQ(scopes.size(), 1u);
}

// ---- protected data and the data store ----

TEST_F(AgentData, ProtectStoreReadAndUnprotectThroughTheCInterface) {
    const std::string secret = "correct horse battery staple";
    // QVBlob holds a pointer to non-const bytes even for input, hence the const_cast.
    const QVBlob plain{secret.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()))};
    QVProtectedData* protectedData = nullptr;
    ASSERT_EQ(ProtectData(&plain, &protectedData), QV_SUCCESS);
    Block<QVProtectedData> protectedBlock(protectedData);
    EXPECT_EQ(protectedData->contextLength, 16u);
    // The 28 bytes of plain text become 32, the next multiple of 16, so the data grows when it is
    // protected.
    EXPECT_EQ(protectedData->dataLength, 32u);
    ASSERT_EQ(DataStoreSetItem(in("Password"), protectedData), QV_SUCCESS);
    // "Global" without setDataStoreId, and an empty id keeps it.
    bxEngineSDK::setDataStoreId("");
    EXPECT_EQ(bxEngineSDK::dataStoreId(), "Global");
    // The index key is the store id followed directly by the item name, then lowered by the index:
    // "Global" and "Password" give "globalpassword".
    EXPECT_EQ(index_->values.count("globalpassword"), 1u);

    QVProtectedData* item = nullptr;
    ASSERT_EQ(DataStoreGetItem(in("Password"), &item), QV_SUCCESS);
    Block<QVProtectedData> itemBlock(item);
    QVBlob* back = nullptr;
    // Unprotects the item read back from the store and not the original block, so the data and its
    // context both have to survive the round trip.
    ASSERT_EQ(UnprotectData(item, &back), QV_SUCCESS);
    Block<QVBlob> backBlock(back);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->bytes), back->length), secret);

    QVBOOL exists = 0;
    EXPECT_EQ(DataStoreItemExists(in("Password"), &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(DataStoreClearData(in("Password")), QV_SUCCESS);
    EXPECT_EQ(DataStoreItemExists(in("Password"), &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 0);
    // Clearing must take the index entry away as well, not just make the item unreadable.
    EXPECT_TRUE(index_->values.empty());

    // The id takes effect from the next call on. It changes both the key's prefix and the folder
    // below the data folder, so equal item names in two stores do not collide.
    bxEngineSDK::setDataStoreId("Vendor");
    ASSERT_EQ(DataStoreSetItem(in("Password"), protectedData), QV_SUCCESS);
    EXPECT_EQ(index_->values.count("vendorpassword"), 1u);
    EXPECT_TRUE(fs::is_directory(data_ / "Vendor"));
}

TEST_F(AgentData, AMissingItemIsOneUnloggedAndBadInputsNeverReachTheDaemon) {
    const bxtest::StoreMark mark;
    QVProtectedData* untouched = reinterpret_cast<QVProtectedData*>(0x1);
    EXPECT_EQ(DataStoreGetItem(in("never-set"), &untouched), QV_FAILURE);
    EXPECT_EQ(untouched, reinterpret_cast<QVProtectedData*>(0x1));
    EXPECT_EQ(errorLinesOf("DataStoreGetItem", mark), 0u);
    QVBOOL exists = 1;
    EXPECT_EQ(DataStoreItemExists(in("never-set"), &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 0);

    // Taken after the valid calls above, which may connect. Comparing with it later shows that the
    // bad inputs in between made no connection.
    const int accepted = served_.accepted();
    EXPECT_EQ(DataStoreGetItem(in(""), &untouched), QV_INVALID_PARAMETER);
    EXPECT_EQ(DataStoreGetItem(nullptr, &untouched), QV_INVALID_PARAMETER);
    // A null key counts as an item that does not exist and succeeds with 0, while a null output on
    // the next call but one is a bad parameter.
    EXPECT_EQ(DataStoreItemExists(nullptr, &exists), QV_SUCCESS);
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(DataStoreItemExists(in("k"), nullptr), QV_INVALID_PARAMETER);
    EXPECT_EQ(DataStoreSetItem(in("k"), nullptr), QV_E_POINTER);
    // Here the marker address is passed as the input item, so the null key has to be noticed
    // before the item is read.
    EXPECT_EQ(DataStoreSetItem(nullptr, untouched), QV_E_POINTER);
    EXPECT_EQ(DataStoreClearData(nullptr), QV_INVALID_PARAMETER);
    const QVBlob empty{0, nullptr};
    EXPECT_EQ(ProtectData(&empty, &untouched), QV_INVALID_PARAMETER);
    EXPECT_EQ(untouched, reinterpret_cast<QVProtectedData*>(0x1));
    EXPECT_EQ(served_.accepted(), accepted);

    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::protectData({}, &error));
    ASSERT_TRUE(error);
    // 87 is the Win32 invalid-parameter code, which the C++ layer puts in the error object or, for
    // calls that return a dictionary, under "Error".
    EXPECT_EQ(error->code(), 87);
    EXPECT_EQ(error->localizedDescription(), "A bad parameter was supplied");
    EXPECT_EQ(ns::Value(bxEngineSDK::dataStoreGetCredential("")),
              ns::Value(ns::Dictionary{{"Error", 87}, {"Error Description", "A bad parameter was supplied"}}));
    // Data without a context cannot be unprotected and is refused in the framework, as the
    // unchanged connection count below shows.
    EXPECT_FALSE(bxEngineSDK::unprotectData(OCQVProtectedData{ns::Data{1}, ns::Data{}}, &error));
    EXPECT_EQ(error->code(), 87);
    EXPECT_EQ(served_.accepted(), accepted);
}

TEST_F(AgentData, DaemonRefusalsAreLoggedAndReturnedWithTheirCode) {
    const bxtest::StoreMark mark;
    // Both lengths are plausible, so the parameter checks let the value through and the refusal
    // comes from the daemon, which knows no key for this context.
    std::vector<uint8_t> cipher(16, 0xAB), context(16, 0x42);
    const QVProtectedData unknown{cipher.size(), cipher.data(), context.size(), context.data()};
    QVBlob* untouched = reinterpret_cast<QVBlob*>(0x1);
    EXPECT_EQ(UnprotectData(&unknown, &untouched), QV_FAILURE);
    EXPECT_EQ(untouched, reinterpret_cast<QVBlob*>(0x1));
    // Exactly one line, in contrast to a missing item, which returns the same QV_FAILURE but logs
    // nothing.
    EXPECT_EQ(errorLinesOf("UnprotectData", mark), 1u);

    ns::ErrorPtr error;
    EXPECT_FALSE(bxEngineSDK::unprotectData(OCQVProtectedData{cipher, context}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Encryption Key retrieval failed");
}

TEST_F(AgentData, CredentialsArriveAsTwoProtectedValues) {
    // Written to the same in-memory store that the fixture's credential callback reads from.
    ak::CCredentialStore::Add("proxy", pk::CCredential("svc-user", "hunter2!"), store_.High());
    QVProtectedData* user = nullptr;
    QVProtectedData* password = nullptr;
    ASSERT_EQ(DataStoreGetCredential(in("proxy"), &user, &password), QV_SUCCESS);
    Block<QVProtectedData> userBlock(user), passwordBlock(password);
    QVBlob* plainUser = nullptr;
    QVBlob* plainPassword = nullptr;
    // User and password are two independent protected values, each with its own block to free and
    // its own call to unprotect.
    ASSERT_EQ(UnprotectData(user, &plainUser), QV_SUCCESS);
    ASSERT_EQ(UnprotectData(password, &plainPassword), QV_SUCCESS);
    Block<QVBlob> a(plainUser), b(plainPassword);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plainUser->bytes), plainUser->length), "svc-user");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plainPassword->bytes), plainPassword->length), "hunter2!");

    // Two different marker addresses, so that a swap of the outputs would show as well as a write.
    QVProtectedData* untouchedUser = reinterpret_cast<QVProtectedData*>(0x1);
    QVProtectedData* untouchedPassword = reinterpret_cast<QVProtectedData*>(0x2);
    // This is the HRESULT form of Win32 code 87: 0x80070000 plus 0x57. The code is passed on
    // wrapped, not replaced by a general failure.
    EXPECT_EQ(DataStoreGetCredential(in("nobody"), &untouchedUser, &untouchedPassword), 0x80070057u);
    EXPECT_EQ(untouchedUser, reinterpret_cast<QVProtectedData*>(0x1));
    EXPECT_EQ(untouchedPassword, reinterpret_cast<QVProtectedData*>(0x2));
    EXPECT_EQ(DataStoreGetCredential(in("proxy"), nullptr, &untouchedPassword), QV_E_POINTER);
}

TEST_F(AgentData, EachLayerIsTimedUnderItsPrototype) {
    // With no token services RequestToken is bound to fail, yet it must still be counted: timing
    // does not depend on success.
    services_->tokenServices = [] { return std::vector<pk::CUrl>{}; };
    QVNullTerminatedString text = nullptr;
    QVBOOL flag = 0;
    QVProtectedData* item = nullptr;
    const QVBlob one{1, reinterpret_cast<uint8_t*>(const_cast<char*>("x"))};
    // Each case pairs a call with the prototype texts it is counted under, the C function first
    // and then the C++ function it goes through. The texts are the collector's map keys, so they
    // must match to the character.
    const struct {
        std::function<void()> call;
        std::vector<std::string> names;
    } cases[] = {
        {[&] { GetAgentId(&text); },
         {"uint32_t GetAgentId(QVNullTerminatedString *)", "NSDictionary * _Nonnull getAgentId(void)"}},
        {[&] { GetPolicyPartExists(in("a.xml"), &flag); },
         {"uint32_t GetPolicyPartExists(QVNullTerminatedString, QVBOOL *)",
          "NSDictionary * _Nonnull policyPartExists(NSString *__strong _Nonnull)"}},
        {[&] { RequestToken(in("https://x.test/"), in("s"), &text); },
         {"uint32_t RequestToken(QVNullTerminatedString, QVNullTerminatedString, QVNullTerminatedString *)",
          "NSDictionary * _Nonnull requestToken(NSString *__strong _Nonnull, NSString *__strong _Nonnull)"}},
        {[&] {
             // Frees its own output because the loop below releases only text. item starts out
             // null, so the free is harmless even if the call fails.
             ProtectData(&one, &item);
             std::free(item);
         },
         {"uint32_t ProtectData(const QVBlob *, QVProtectedData **)",
          "OCQVProtectedData * _Nullable protectData(NSData * _Nonnull __strong, NSError *__autoreleasing * "
          "_Nullable)"}},
        {[&] { DataStoreClearData(in("k")); },
         {"uint32_t DataStoreClearData(QVNullTerminatedString)",
          "NSDictionary * _Nonnull dataStoreDeleteData(NSString *__strong _Nonnull)"}},
    };
    auto& collector = bxEngineSDK::TelemetryCollector::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0]);
        // The collector is shared by the whole process and may already hold counts from other
        // tests, so the check is for a rise of one and not for a fixed number. A name not seen yet
        // counts as 0.
        std::vector<int64_t> before;
        for (const auto& name : c.names) {
            const auto counts = collector.apiCount();
            const auto found = counts.find(name);
            before.push_back(found == counts.end() ? 0 : found->second.callCounter);
        }
        c.call();
        // Some of the calls never set text. Setting it back to null after the free keeps the next
        // round from freeing the same block twice.
        std::free(text);
        text = nullptr;
        const auto counts = collector.apiCount();
        for (size_t i = 0; i < c.names.size(); ++i) {
            const auto found = counts.find(c.names[i]);
            ASSERT_NE(found, counts.end()) << c.names[i];
            EXPECT_EQ(found->second.callCounter, before[i] + 1) << c.names[i];
        }
    }
    // The denied certificates are not timed.
    const auto counts = collector.apiCount();
    GetAgentCertificate(nullptr);
    EXPECT_EQ(collector.apiCount().size(), counts.size());
}

// Uses no fixture on purpose of its subject: nothing is published under the daemon's names, so
// each call meets a connection that cannot be served.
TEST(AgentDataWithoutDaemon, CallsAnswerTheConnectionsFailure) {
    sdktest::PublishedServices none({});
    // The connection's failure replaces the missing reply: the agent id has none of its own.
    const auto id = bxEngineSDK::getAgentId();
    ASSERT_TRUE(id);
    EXPECT_NE(id->at("Error"), ns::Value(0));
    QVNullTerminatedString untouched = nullptr;
    // The C call reduces the connection's failure to the general code and leaves the null output
    // as it was.
    EXPECT_EQ(GetAgentId(&untouched), QV_E_CALL_FAILED);
    EXPECT_EQ(untouched, nullptr);
    const auto reply = bxEngineSDK::getAgentDataDirectory();
    EXPECT_NE(reply.at("Error"), ns::Value(0));
    const std::string secret = "x";
    const QVBlob plain{1, reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()))};
    QVProtectedData* out = nullptr;
    // Only failure is required, since the code comes from the connection. The input is valid, so
    // it is not the parameter check that stops the call.
    EXPECT_NE(ProtectData(&plain, &out), QV_SUCCESS);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
