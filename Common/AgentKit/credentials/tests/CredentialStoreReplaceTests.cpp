// The credential store's whole replacement, in process on an in-memory configuration store that counts the
// writes of the store's value.
#include <gtest/gtest.h>

#include "Common/AgentKit/credentials/CredentialStore.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace ak {
namespace {

// Counts the writes of "c_store" and passes every call on to the in-memory store.
class CountingCredentialBackend final : public pk::IConfigurationBackend {
public:
    pk::CConfigurationStore& High() { return high_; }

    bool ValueExists(const std::string& key, int32_t store) override {
        return !failReads && memory_.ValueExists(key, store);
    }
    void SetValue(const std::string& key, const std::string& value, int32_t store) override {
        writes += key == CCredentialStore::s_credentialDataName;
        memory_.SetValue(key, value, store);
    }
    std::optional<std::string> GetValue(const std::string& key, int32_t store) override {
        if (failReads) return std::nullopt;
        return memory_.GetValue(key, store);
    }
    std::string GetValue(const std::string& key, int32_t store, const std::string& defaultValue) override {
        return GetValue(key, store).value_or(defaultValue);
    }
    void DeleteValue(const std::string& key, int32_t store) override {
        writes += key == CCredentialStore::s_credentialDataName;
        memory_.DeleteValue(key, store);
    }

    int writes = 0;
    bool failReads = false;  // reads answer "no value", as the client does when the service fails

private:
    bxtest::MemoryConfigurationStore memory_;
    pk::CConfigurationStore high_{*this, pk::CConfigurationStore::kHighIntegrity};
};

pk::CCredential ReplaceCredential(const char* user, const char* password) {
    return pk::CCredential(qvstd::zeromemory_string(user), qvstd::zeromemory_string(password));
}

std::string ReplaceText(const pk::CCredential& credential) {
    return std::string(credential.userName.begin(), credential.userName.end()) + ":" +
           std::string(credential.password.begin(), credential.password.end());
}

TEST(CredentialStoreReplace, OneWriteTheLastOfARepeatedIdAtTheEnd) {
    CountingCredentialBackend backend;
    CCredentialStore::Add("old", ReplaceCredential("olga", "o"), backend.High());
    backend.writes = 0;
    CCredentialStore::Replace({{"a", ReplaceCredential("alice", "1")},
                               {"b", ReplaceCredential("bob", "2")},
                               {"a", ReplaceCredential("carol", "3")}},
                              backend.High());
    EXPECT_EQ(backend.writes, 1);
    EXPECT_EQ(CCredentialStore::GetCredentialIds(backend.High()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(ReplaceText(CCredentialStore::Get("a", backend.High())), "carol:3");
    EXPECT_EQ(ReplaceText(CCredentialStore::Get("b", backend.High())), "bob:2");
    EXPECT_FALSE(CCredentialStore::TryGet("old", backend.High()));

    backend.writes = 0;
    CCredentialStore::Replace({}, backend.High());
    EXPECT_EQ(backend.writes, 1);
    EXPECT_TRUE(CCredentialStore::GetCredentialIds(backend.High()).empty());
}

// A read that shows no value writes nothing: the value may be there all the same.
TEST(CredentialStoreReplace, AValueThatCannotBeReadIsNeverRemoved) {
    CountingCredentialBackend backend;
    CCredentialStore::Add("a", ReplaceCredential("alice", "1"), backend.High());
    backend.writes = 0;
    backend.failReads = true;
    EXPECT_TRUE(CCredentialStore::GetCredentialIds(backend.High()).empty());
    EXPECT_FALSE(CCredentialStore::TryGet("a", backend.High()));
    EXPECT_EQ(backend.writes, 0);
    backend.failReads = false;
    EXPECT_EQ(ReplaceText(CCredentialStore::Get("a", backend.High())), "alice:1");

    // Nothing stored: nothing written either.
    CountingCredentialBackend empty;
    EXPECT_TRUE(CCredentialStore::GetCredentialIds(empty.High()).empty());
    EXPECT_EQ(empty.writes, 0);
}

}  // namespace
}  // namespace ak
