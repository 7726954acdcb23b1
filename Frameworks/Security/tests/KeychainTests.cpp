/*
 * Drives the keychain, item, key and trust calls against real files under a per-test folder tree,
 * and checks statuses, item order, file bytes and, for keys and signatures, what OpenSSL makes of
 * the results. The base fixture owns the folders and the path that its helpers create, open and
 * query; a derived fixture adds a keychain that holds RSA keys, certificates and identities. A
 * handle has to be unlocked before items can be added or read, and a second handle on the same
 * path is the usual proof that a change reached the file. Child entry points run this program
 * again as another process or user for what one process cannot show: refused privileges,
 * concurrent writers and a writer killed while it works.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Frameworks/Security/KeychainFile.h"
#include "Frameworks/Security/SecKey.h"
#include "Frameworks/Security/SecKeyAlgorithm.h"
#include "Frameworks/Security/SecKeychain.h"
#include "Frameworks/Security/SecTrustSettings.h"
#include "Frameworks/Security/TrustStore.h"
#include "tests/support/Child.h"
#include "tests/support/KeychainTestSupport.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace keychain_tests {

namespace {

using namespace sec;
using keychaintest::Folders;
namespace fs = std::filesystem;

// The child entry points unlock with this constant instead of taking a password argument, so a
// keychain handed to them must have been created with the default password.
const std::string kPassword = "6F1C2E4A-9B7D-4C3E-8A2F-1D0E5B6C7A89";
// Goes on every item that addPassword adds without a description of its own. Tests rely on it to
// select these items as a group, for example when deleting all of them.
const std::string kStoreDescription = "Brellix Agent Secure Store";

// Returns the whole file as one string, so that two reads can be compared byte for byte. A file
// that cannot be opened gives an empty string, just as an empty file does.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content in place. The temporary stream is closed at the end of the statement, so
// the bytes are in the file before the next call opens it.
void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// GoogleTest builds a new fixture object for each test, so every test starts with its own folders
// and with no file at the path. The helpers are static where they need neither, which lets child
// processes use them without a fixture.
class KeychainTest : public ::testing::Test {
protected:
    Folders folders;
    // Built from folders, so it must stay declared after it: members are initialized in
    // declaration order.
    std::string path = (folders.root() / "agent.keychain").string();

    // Creates the keychain file and returns its handle, which is already unlocked. It succeeds
    // once per path, because a second creation is answered with errSecDuplicateKeychain.
    SecKeychainRef create(const std::string& password = kPassword) {
        SecKeychainRef keychain;
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns a handle. Callers that need the handle check it
        // themselves.
        EXPECT_EQ(
            SecKeychainCreate(path, static_cast<uint32_t>(password.size()), password.data(), false, nullptr, &keychain),
            errSecSuccess);
        return keychain;
    }
    // Makes a separate handle to a keychain that must already exist at the path. Tests use it to
    // see the file as another user of it would, apart from the state of the handle that made the
    // changes.
    SecKeychainRef openUnlocked(const std::string& password = kPassword) {
        SecKeychainRef keychain;
        EXPECT_EQ(SecKeychainOpen(path, &keychain), errSecSuccess);
        // The last argument says that a password is supplied. With false the call has to do
        // without one, which an ordinary keychain refuses and the system keychain accepts from
        // root.
        EXPECT_EQ(SecKeychainUnlock(keychain, static_cast<uint32_t>(password.size()), password.data(), true),
                  errSecSuccess);
        return keychain;
    }
    // Hands the status back instead of checking it, unlike openUnlocked, so that tests can expect
    // a failure.
    static OSStatus unlock(const SecKeychainRef& keychain, const std::string& password) {
        return SecKeychainUnlock(keychain, static_cast<uint32_t>(password.size()), password.data(), true);
    }
    // Adds an item without a service, so two calls with the same account collide and the second
    // one gets errSecDuplicateItem, whatever its value or description.
    static OSStatus addPassword(const SecKeychainRef& keychain, const std::string& account, const std::string& value,
                                const std::string& description = kStoreDescription) {
        return SecItemAdd({{std::string(kSecClass), kSecClassGenericPassword},
                           {std::string(kSecUseKeychain), keychain},
                           {std::string(kSecAttrAccount), account},
                           {std::string(kSecAttrDescription), description},
                           {std::string(kSecValueData), ns::Data(value.begin(), value.end())}},
                          nullptr);
    }
    // Looks up by account alone, so with several items of that account it reads the oldest. A
    // locked keychain, a missing item and a result without data all come back as nullopt; pass
    // status to tell them apart.
    static std::optional<std::string> readPassword(const SecKeychainRef& keychain, const std::string& account,
                                                   OSStatus* status = nullptr) {
        SecValue result;
        const OSStatus s = SecItemCopyMatching({{std::string(kSecClass), kSecClassGenericPassword},
                                                {std::string(kSecMatchSearchList), SecArray{keychain}},
                                                {std::string(kSecAttrAccount), account},
                                                {std::string(kSecMatchLimit), kSecMatchLimitOne},
                                                {std::string(kSecReturnData), true}},
                                               &result);
        if (status) *status = s;
        // The order matters: the result is looked into once the call has succeeded, and its data
        // is asked for once there is a value.
        if (s != errSecSuccess || !result.value() || !result.value()->data()) return std::nullopt;
        return std::string(result.value()->data()->begin(), result.value()->data()->end());
    }
    // Lists the accounts in the order the query answers, which the tests expect to be oldest
    // first. Any failure gives an empty list, so an empty list alone does not show that the
    // keychain was readable.
    static std::vector<std::string> accounts(const SecKeychainRef& keychain) {
        SecValue result;
        std::vector<std::string> out;
        if (SecItemCopyMatching({{std::string(kSecClass), kSecClassGenericPassword},
                                 {std::string(kSecMatchSearchList), SecArray{keychain}},
                                 {std::string(kSecMatchLimit), kSecMatchLimitAll},
                                 {std::string(kSecReturnAttributes), true}},
                                &result) != errSecSuccess)
            return out;
        // A limit of "all" answers with an array even for a single item. Each item must carry a
        // text account, since the lookup is dereferenced unchecked.
        for (const SecValue& item : *result.array()) out.push_back(*item.find(kSecAttrAccount)->value()->string());
        return out;
    }
    // Passes neither a format nor a type, so the import has to recognize the bytes by itself.
    static OSStatus importCertificate(const SecKeychainRef& keychain, const ns::Data& bytes) {
        return SecItemImport(bytes, nullptr, nullptr, 0, nullptr, keychain, nullptr);
    }
};

// ---- keychain files ----

TEST_F(KeychainTest, LifecycleStatuses) {
    // This handle is made before the file exists and is used again after the creation below, to
    // show that a handle finds its file when it is used and not when it is opened.
    SecKeychainRef missing;
    ASSERT_EQ(SecKeychainOpen(path, &missing), errSecSuccess);  // opening never fails for a path
    SecKeychainStatus status = 0;
    EXPECT_EQ(SecKeychainGetStatus(missing, &status), errSecNoSuchKeychain);
    EXPECT_EQ(unlock(missing, kPassword), errSecNoSuchKeychain);

    SecKeychainRef keychain = create();
    ASSERT_TRUE(keychain);
    ASSERT_EQ(SecKeychainGetStatus(keychain, &status), errSecSuccess);
    // The status is a set of bits: a new keychain is unlocked, readable and writable at once, with
    // no separate unlock after the creation.
    EXPECT_EQ(status, kSecUnlockStateStatus | kSecReadPermStatus | kSecWritePermStatus);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so this demands
    // exactly read and write for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    SecKeychainRef again;
    // The refusal must also leave the file alone. The next line shows that, because the original
    // password still unlocks it and "abc" did not take its place.
    EXPECT_EQ(SecKeychainCreate(path, 3, "abc", false, nullptr, &again), errSecDuplicateKeychain);
    EXPECT_EQ(unlock(missing, kPassword), errSecSuccess);  // the earlier handle now finds the file

    const std::string before = readAll(path);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A file replaced by renaming a new one over it gets another inode even when the bytes are
    // equal, so the inode is compared along with the content.
    const auto inode = st.st_ino;
    EXPECT_EQ(SecKeychainLock(keychain), errSecSuccess);
    ASSERT_EQ(SecKeychainGetStatus(keychain, &status), errSecSuccess);
    // Locking clears the unlock bit alone; the permission bits describe the file and stay set.
    EXPECT_EQ(status, kSecReadPermStatus | kSecWritePermStatus);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);  // lock never rewrites
    EXPECT_EQ(readAll(path), before);

    EXPECT_EQ(unlock(keychain, "wrong"), errSecAuthFailed);
    // Without a password the call would have to ask the user, and there is nobody to ask. That is
    // a different status from a wrong password.
    EXPECT_EQ(SecKeychainUnlock(keychain, 0, nullptr, false), errSecInteractionNotAllowed);
    EXPECT_EQ(addPassword(keychain, "k", "v"), errSecInteractionNotAllowed);  // still locked
    // Forbidding interaction must not get in the way of an unlock that brings its password, nor of
    // the add that follows it.
    EXPECT_EQ(SecKeychainSetUserInteractionAllowed(false), errSecSuccess);
    EXPECT_EQ(unlock(keychain, kPassword), errSecSuccess);
    EXPECT_EQ(addPassword(keychain, "k", "v"), errSecSuccess);
}

TEST_F(KeychainTest, ReadOnlyFileShowsInStatus) {
    // Root passes the permission check whatever the mode says, so the write bit would still be
    // reported and the expectation below would not hold.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    SecKeychainRef keychain = create();
    // The mode changes after the handle was made and unlocked, so the status has to look at the
    // file anew. The unlock bit stays, because only writing was taken away.
    chmod(path.c_str(), 0400);
    SecKeychainStatus status = 0;
    ASSERT_EQ(SecKeychainGetStatus(keychain, &status), errSecSuccess);
    EXPECT_EQ(status, kSecUnlockStateStatus | kSecReadPermStatus);
}

TEST_F(KeychainTest, DamagedFilesAreStatusesNeverPartialReads) {
    {
        // The inner scope lets go of this handle before the file is read and overwritten, so each
        // later result comes from a newly opened handle.
        SecKeychainRef keychain = create();
        ASSERT_EQ(addPassword(keychain, "a", "secret"), errSecSuccess);
    }
    const std::string good = readAll(path);
    std::string otherVersion = good;
    // The case needs the good file to hold something other than 2 at this offset; otherwise the
    // bytes would be the good ones and the unlock would succeed.
    otherVersion[11] = 2;
    std::string flippedBody = good;
    // One flipped bit keeps the length as it was, so the size gives nothing away and the damage
    // has to be noticed from the content. The index is the fourth byte after the header.
    flippedBody[keychainfile::kHeaderSize + 3] ^= 1;
    std::string flippedTag = good;
    // The case takes the last byte of the file to belong to the tag, so anything appended to the
    // format after the tag would make this test something else.
    flippedTag.back() ^= 0x80;
    std::string flippedNonce = good;
    // A fixed offset into the header: if the header layout changes, this index has to be moved
    // with it to keep hitting the nonce.
    flippedNonce[50] ^= 1;
    // Each case is a whole replacement for the file. They cover missing bytes, one byte too many,
    // single changed bits at the full length, and content that never was a keychain.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", good.substr(0, keychainfile::kHeaderSize)},
        {"torn", good.substr(0, good.size() - 5)},
        {"longer", good + "x"},
        {"other version", otherVersion},
        {"body bit", flippedBody},
        {"tag bit", flippedTag},
        {"nonce bit", flippedNonce},
        {"foreign", std::string(200, 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(path, c.bytes);
        SecKeychainRef keychain;
        ASSERT_EQ(SecKeychainOpen(path, &keychain), errSecSuccess);
        // The password is the right one, so the status must blame the file. errSecAuthFailed here
        // would send a caller looking for another password.
        EXPECT_EQ(unlock(keychain, kPassword), errSecInvalidKeychain);
        SecKeychainStatus status = 0;
        ASSERT_EQ(SecKeychainGetStatus(keychain, &status), errSecSuccess);
        // A failed unlock must leave the handle locked, with the file still reported as present;
        // the read below then gets nothing, not even an undamaged part.
        EXPECT_EQ(status & kSecUnlockStateStatus, 0u);
        EXPECT_FALSE(readPassword(keychain, "a"));
    }
    // With the good bytes back everything works again, which shows that the damage alone caused
    // the failures. It also gives the counterpart: an intact file with a wrong password is
    // errSecAuthFailed.
    writeAll(path, good);
    SecKeychainRef keychain;
    ASSERT_EQ(SecKeychainOpen(path, &keychain), errSecSuccess);
    EXPECT_EQ(unlock(keychain, "not the password"), errSecAuthFailed);
    EXPECT_EQ(unlock(keychain, kPassword), errSecSuccess);
    EXPECT_EQ(readPassword(keychain, "a"), "secret");
}

TEST_F(KeychainTest, LinksAndOtherFileTypesAtThePathAreRefused) {
    // The link's target is a valid keychain with the same password, so in that case the link
    // itself is the sole ground for refusing.
    const std::string real = (folders.root() / "real.keychain").string();
    {
        SecKeychainRef keychain;
        ASSERT_EQ(SecKeychainCreate(real, static_cast<uint32_t>(kPassword.size()), kPassword.data(), false, nullptr,
                                    &keychain),
                  errSecSuccess);
    }
    // Each function puts one kind of thing at the path. They run one after the other on the same
    // path, so each must find it free.
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"link to a keychain", [&] { symlink(real.c_str(), path.c_str()); }},
        {"folder", [&] { mkdir(path.c_str(), 0700); }},
        {"fifo", [&] { mkfifo(path.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        SecKeychainRef keychain;
        ASSERT_EQ(SecKeychainOpen(path, &keychain), errSecSuccess);
        // Opening a FIFO to read normally waits for a writer, and none ever comes here. The call
        // therefore has to find out the file type without blocking, or the test hangs at this
        // line.
        EXPECT_EQ(unlock(keychain, kPassword), errSecInvalidKeychain);
        SecKeychainRef created;
        // Creation must not follow the link, go into the folder or replace what is there: an
        // occupied path counts as a duplicate whatever occupies it.
        EXPECT_EQ(SecKeychainCreate(path, 3, "abc", false, nullptr, &created), errSecDuplicateKeychain);
        // Frees the path for the next case. For the link this removes the link and not its target,
        // and the folder can be removed because it is empty.
        fs::remove(path);
    }
}

// ---- generic passwords ----

TEST_F(KeychainTest, GenericPasswordOperations) {
    SecKeychainRef keychain = create();
    ASSERT_EQ(addPassword(keychain, "alpha", "1"), errSecSuccess);
    ASSERT_EQ(addPassword(keychain, "beta", "2"), errSecSuccess);
    // Has another description than its neighbours, so it has to survive the delete by description
    // at the end of the test.
    ASSERT_EQ(addPassword(keychain, "gamma", "3", "another part"), errSecSuccess);
    EXPECT_EQ(addPassword(keychain, "alpha", "again"), errSecDuplicateItem);
    // Unique by account and service: the same account under a service is another item.
    EXPECT_EQ(SecItemAdd({{std::string(kSecClass), kSecClassGenericPassword},
                          {std::string(kSecUseKeychain), keychain},
                          {std::string(kSecAttrAccount), "alpha"},
                          {std::string(kSecAttrService), "svc"},
                          {std::string(kSecValueData), ns::Data{9}}},
                         nullptr),
              errSecSuccess);

    EXPECT_EQ(readPassword(keychain, "beta"), "2");
    OSStatus status = 0;
    // readPassword gives nullopt for every failure, so the status is needed to show that the item
    // is missing and the keychain is not locked.
    EXPECT_FALSE(readPassword(keychain, "delta", &status));
    EXPECT_EQ(status, errSecItemNotFound);

    // The description is part of the query on purpose. The item under a service was added without
    // one, so the update and the delete below reach just the first alpha.
    const SecDictionary alpha{{std::string(kSecClass), kSecClassGenericPassword},
                              {std::string(kSecMatchSearchList), SecArray{keychain}},
                              {std::string(kSecAttrAccount), "alpha"},
                              {std::string(kSecAttrDescription), kStoreDescription}};
    EXPECT_EQ(SecItemUpdate(alpha, {{std::string(kSecValueData), ns::Data{'n', 'e', 'w'}}}), errSecSuccess);
    EXPECT_EQ(readPassword(keychain, "alpha"), "new");
    // A copy that differs in the account alone. Updating or deleting nothing has to be reported as
    // not found and not as a success.
    SecDictionary missing = alpha;
    missing[std::string(kSecAttrAccount)] = "delta";
    EXPECT_EQ(SecItemUpdate(missing, {{std::string(kSecValueData), ns::Data{1}}}), errSecItemNotFound);
    EXPECT_EQ(SecItemDelete(missing), errSecItemNotFound);

    // Attributes come back with the value when both are asked for.
    SecValue result;
    // Asking for the data alone answers with bare data, as readPassword relies on. Asking for
    // attributes as well turns the answer into a dictionary with the value under its own key.
    SecDictionary withAll = alpha;
    withAll[std::string(kSecReturnAttributes)] = true;
    withAll[std::string(kSecReturnData)] = true;
    ASSERT_EQ(SecItemCopyMatching(withAll, &result), errSecSuccess);
    ASSERT_TRUE(result.dictionary());
    EXPECT_EQ(*result.find(kSecAttrDescription)->value()->string(), kStoreDescription);
    EXPECT_EQ(*result.find(kSecValueData)->value()->data(), (ns::Data{'n', 'e', 'w'}));

    EXPECT_EQ(SecItemDelete(alpha), errSecSuccess);
    // The lookup by account now falls through to the item added with the single byte 9. Until the
    // delete the older alpha was found first and hid it.
    EXPECT_EQ(readPassword(keychain, "alpha"), std::string(1, '\x09'));  // the one under a service is left
    // The alpha listed here is the one under a service. It was added after gamma, so it comes
    // last.
    EXPECT_EQ(accounts(keychain), (std::vector<std::string>{"beta", "gamma", "alpha"}));

    // Delete-all by description takes the store's items and leaves every other item.
    ASSERT_EQ(addPassword(keychain, "epsilon", "5"), errSecSuccess);
    // Before this call the list is beta, gamma, alpha, epsilon. Of these beta and epsilon carry
    // the store's description and go; gamma has another one and alpha has none.
    EXPECT_EQ(SecItemDelete({{std::string(kSecClass), kSecClassGenericPassword},
                             {std::string(kSecMatchSearchList), SecArray{keychain}},
                             {std::string(kSecAttrDescription), kStoreDescription},
                             {std::string(kSecMatchLimit), kSecMatchLimitAll}}),
              errSecSuccess);
    EXPECT_EQ(accounts(keychain), (std::vector<std::string>{"gamma", "alpha"}));
    EXPECT_EQ(readPassword(keychain, "gamma"), "3");
}

TEST_F(KeychainTest, QueriesAnswerOldestFirst) {
    SecKeychainRef keychain = create();
    // The accounts are added out of alphabetical order, so a result sorted by name would not pass
    // for one sorted by age.
    for (const char* account : {"zulu", "alpha", "mike"})
        ASSERT_EQ(addPassword(keychain, account, account), errSecSuccess);
    EXPECT_EQ(accounts(keychain), (std::vector<std::string>{"zulu", "alpha", "mike"}));
    SecValue first;
    // The query sets no limit, which means one match. The answer is therefore a single dictionary
    // and not an array, and it must be the oldest of the three that match.
    ASSERT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassGenericPassword},
                                   {std::string(kSecMatchSearchList), SecArray{keychain}},
                                   {std::string(kSecAttrDescription), kStoreDescription},
                                   {std::string(kSecReturnAttributes), true}},
                                  &first),
              errSecSuccess);
    EXPECT_EQ(*first.find(kSecAttrAccount)->value()->string(), "zulu");
    // An update keeps the item's place.
    ASSERT_EQ(SecItemUpdate({{std::string(kSecClass), kSecClassGenericPassword},
                             {std::string(kSecMatchSearchList), SecArray{keychain}},
                             {std::string(kSecAttrAccount), "zulu"}},
                            {{std::string(kSecValueData), ns::Data{1}}}),
              errSecSuccess);
    // Had the update been stored as a delete and an add, zulu would now be at the end.
    EXPECT_EQ(accounts(keychain), (std::vector<std::string>{"zulu", "alpha", "mike"}));
    // A second handle sees the same order after the first one's changes.
    EXPECT_EQ(accounts(openUnlocked()), (std::vector<std::string>{"zulu", "alpha", "mike"}));
}

TEST_F(KeychainTest, AttributesOfTheWrongKindAreParameterErrors) {
    SecKeychainRef keychain = create();
    ASSERT_EQ(addPassword(keychain, "alpha", "1"), errSecSuccess);
    // On its own this query matches the item "alpha", so each case below fails because of the one
    // entry it adds or replaces.
    const SecDictionary base{{std::string(kSecClass), kSecClassGenericPassword},
                             {std::string(kSecMatchSearchList), SecArray{keychain}}};
    // The cases mix wrong kinds of value, values out of range, keys that belong to another class
    // and a misspelled key. An unknown key is an error because ignoring it would widen the query
    // without a sign.
    const struct {
        const char* name;
        std::string key;
        SecValue value;
    } cases[] = {
        {"account as data", std::string(kSecAttrAccount), ns::Data{1}},
        {"limit as a boolean", std::string(kSecMatchLimit), true},
        {"limit of zero", std::string(kSecMatchLimit), 0},
        {"return data as text", std::string(kSecReturnData), "yes"},
        {"search list of texts", std::string(kSecMatchSearchList), SecArray{SecValue("x")}},
        {"search list not a list", std::string(kSecMatchSearchList), SecValue(keychain)},
        {"class unknown", std::string(kSecClass), "nope"},
        {"class a number", std::string(kSecClass), 3},
        {"attribute of another class", std::string(kSecAttrSerialNumber), ns::Data{1}},
        {"unknown key", "acount", "alpha"},
        {"reference of no item", std::string(kSecValueRef), "alpha"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecDictionary query = base;
        // Replaces the entry when the base already has the key, as for the class and the search
        // list, and adds it otherwise.
        query[c.key] = c.value;
        SecValue result;
        EXPECT_EQ(SecItemCopyMatching(query, &result), errSecParam);
        // Deleting must apply the same checks before it touches anything. If the misspelled
        // "acount" were skipped, the rest of the query would match "alpha" and delete it.
        EXPECT_EQ(SecItemDelete(query), errSecParam);
    }
    SecDictionary noKeychain{{std::string(kSecClass), kSecClassGenericPassword}};
    // Nothing names a keychain here and there is no default one to fall back on, which is a status
    // of its own and not a parameter error.
    EXPECT_EQ(SecItemCopyMatching(noKeychain, nullptr), errSecNoDefaultKeychain);
    EXPECT_EQ(SecItemAdd({{std::string(kSecClass), kSecClassGenericPassword},
                          {std::string(kSecUseKeychain), keychain},
                          {std::string(kSecAttrAccount), "b"},
                          {std::string(kSecValueData), "text, not data"}},
                         nullptr),
              errSecParam);
    EXPECT_EQ(accounts(keychain), (std::vector<std::string>{"alpha"}));  // nothing was deleted on the way
}

// ---- certificates ----

TEST_F(KeychainTest, CertificatesAreUniqueByIssuerAndSerialNumberInEitherKeychain) {
    // Two keys are needed so that certificates can agree in issuer and serial number and still
    // differ in content.
    EVP_PKEY* key = keychaintest::ecKey();
    EVP_PKEY* other = keychaintest::ecKey();
    const ns::Data first = keychaintest::makeCertificate(key, "agent-1", 0x80);
    // Another certificate (another key) with the same issuer and serial number.
    const ns::Data twin = keychaintest::makeCertificate(other, "agent-1", 0x80);
    const ns::Data second = keychaintest::makeCertificate(other, "agent-1", 0x81);
    SecKeychainRef system;
    ASSERT_EQ(SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &system), errSecSuccess);
    ASSERT_EQ(SecKeychainUnlock(system, 0, nullptr, false), errSecSuccess);
    // The same certificates go through both keychains in turn. The second round can import them
    // again because uniqueness holds within one keychain and not across them.
    for (const SecKeychainRef& keychain : {create(), system}) {
        SCOPED_TRACE(SecKeychainGetPath(keychain));
        // The format goes in as well as out: unknown asks for detection, and the call writes back
        // what it found.
        SecExternalFormat format = kSecFormatUnknown;
        SecExternalItemType type = kSecItemTypeUnknown;
        SecArray imported;
        ASSERT_EQ(SecItemImport(first, &format, &type, 0, nullptr, keychain, &imported), errSecSuccess);
        EXPECT_EQ(format, kSecFormatX509Cert);
        EXPECT_EQ(type, kSecItemTypeCertificate);
        ASSERT_EQ(imported.size(), 1u);
        EXPECT_EQ((*imported[0].certificate())->data(), first);
        EXPECT_EQ(importCertificate(keychain, first), errSecDuplicateItem);
        // The twin has another key and other bytes, so a comparison of whole certificates would
        // let it in. Issuer and serial number alone decide.
        EXPECT_EQ(importCertificate(keychain, twin), errSecDuplicateItem);
        // Adding by reference is another way into the keychain and has to keep the same rule as
        // the import.
        EXPECT_EQ(SecItemAdd({{std::string(kSecClass), kSecClassCertificate},
                              {std::string(kSecUseKeychain), keychain},
                              {std::string(kSecValueRef), SecCertificateCreateWithData(twin)}},
                             nullptr),
                  errSecDuplicateItem);
        const std::string pem = keychaintest::pemOf(second);
        // Reset because the first import left its own answer here, which would otherwise go in as
        // a demand for that format.
        format = kSecFormatUnknown;
        EXPECT_EQ(SecItemImport(ns::Data(pem.begin(), pem.end()), &format, nullptr, 0, nullptr, keychain, nullptr),
                  errSecSuccess);
        EXPECT_EQ(format, kSecFormatPEMSequence);
        // The bytes start like DER, a sequence of three bytes, but hold no certificate. Such input
        // must be refused and not stored.
        EXPECT_EQ(importCertificate(keychain, ns::Data{0x30, 0x03, 1, 2, 3}), errSecUnknownFormat);

        SecValue all;
        ASSERT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassCertificate},
                                       {std::string(kSecMatchSearchList), SecArray{keychain}},
                                       {std::string(kSecMatchLimit), kSecMatchLimitAll},
                                       {std::string(kSecReturnRef), true}},
                                      &all),
                  errSecSuccess);
        // Two, because the refused imports and the refused add must have left nothing behind. The
        // order below is that of the imports.
        ASSERT_EQ(all.array()->size(), 2u);
        EXPECT_EQ((*(*all.array())[0].certificate())->data(), first);
        EXPECT_EQ((*(*all.array())[1].certificate())->data(), second);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

TEST_F(KeychainTest, CertificateAttributesAndSerialNumbersByValue) {
    EVP_PKEY* key = keychaintest::ecKey();
    // The two serial numbers differ in their leading bit: 0x71FF has it clear and 0x80 has it set,
    // which decides how many bytes DER needs for them.
    const ns::Data der = keychaintest::makeCertificate(key, "agent-7", 0x71FF);
    const ns::Data highBit = keychaintest::makeCertificate(key, "agent-8", 0x80);
    SecKeychainRef keychain = create();
    ASSERT_EQ(importCertificate(keychain, der), errSecSuccess);
    ASSERT_EQ(importCertificate(keychain, highBit), errSecSuccess);

    SecCertificateRef certificate = SecCertificateCreateWithData(highBit);
    EXPECT_EQ(SecCertificateCopyData(certificate), highBit);
    std::string cn;
    ASSERT_EQ(SecCertificateCopyCommonName(certificate, &cn), errSecSuccess);
    EXPECT_EQ(cn, "agent-8");
    ns::ErrorPtr error;
    // A DER integer is signed, so 0x80 alone would read as negative and gets a zero byte in front.
    // 0x71FF below needs none and stays at two bytes.
    EXPECT_EQ(SecCertificateCopySerialNumberData(certificate, &error), (ns::Data{0x00, 0x80}));  // DER content octets
    EXPECT_EQ(SecCertificateCopySerialNumberData(SecCertificateCreateWithData(der), &error), (ns::Data{0x71, 0xFF}));

    // Serial numbers match by value: with or without the leading zero byte.
    for (const ns::Data& serial : {ns::Data{0x80}, ns::Data{0x00, 0x80}, ns::Data{0x00, 0x00, 0x80}}) {
        // The three forms all stand for 128. The bare 80 and the one with two zero bytes are not
        // how the certificate writes it, so a comparison of bytes would miss them.
        SecValue result;
        ASSERT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassCertificate},
                                       {std::string(kSecMatchSearchList), SecArray{keychain}},
                                       {std::string(kSecAttrSerialNumber), serial},
                                       {std::string(kSecReturnAttributes), true},
                                       {std::string(kSecReturnRef), true}},
                                      &result),
                  errSecSuccess);
        EXPECT_EQ(*result.find(kSecAttrLabel)->value()->string(), "agent-8");  // label: the subject's common name
        EXPECT_EQ((*result.find(kSecValueRef)->certificate())->data(), highBit);
        // 20 bytes is the length of a SHA-1 digest.
        EXPECT_EQ(result.find(kSecAttrPublicKeyHash)->value()->data()->size(), 20u);
        // Without a trust setting the key is absent altogether. Callers have to test for it and
        // cannot expect a zero.
        EXPECT_FALSE(result.find(kSecTrustSettingsResult));
    }
    // Delete by reference (the item's own keychain), then it is gone.
    SecValue found;
    // The import gave no label, so this finds the certificate by the common name that was taken
    // over as its label.
    ASSERT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassCertificate},
                                   {std::string(kSecMatchSearchList), SecArray{keychain}},
                                   {std::string(kSecAttrLabel), "agent-7"},
                                   {std::string(kSecReturnRef), true}},
                                  &found),
              errSecSuccess);
    // No search list is given, and that is allowed here because the reference leads to the
    // keychain it came from.
    EXPECT_EQ(SecItemDelete({{std::string(kSecClass), kSecClassCertificate}, {std::string(kSecValueRef), found}}),
              errSecSuccess);
    // The reference is still held after its item is gone, and using it again must be reported as
    // not found.
    EXPECT_EQ(SecItemDelete({{std::string(kSecClass), kSecClassCertificate}, {std::string(kSecValueRef), found}}),
              errSecItemNotFound);
    EVP_PKEY_free(key);
}

// ---- keys and identities ----

class KeyTest : public KeychainTest {
protected:
    // Runs after the base fixture is built, so the folders and the path are ready. Every test of
    // this class starts with an unlocked, empty keychain.
    SecKeychainRef keychain = create();

    // Makes a 2048-bit RSA pair. Being permanent and given a keychain, both halves are stored
    // there under the label as well as returned.
    std::pair<SecKeyRef, SecKeyRef> generate(const std::string& label) {
        SecKeyRef publicKey, privateKey;
        EXPECT_EQ(SecKeyGeneratePair({{std::string(kSecAttrKeyType), kSecAttrKeyTypeRSA},
                                      {std::string(kSecAttrKeySizeInBits), 2048},
                                      {std::string(kSecAttrIsPermanent), true},
                                      {std::string(kSecAttrLabel), label},
                                      {std::string(kSecUseKeychain), keychain}},
                                     &publicKey, &privateKey),
                  errSecSuccess);
        return {publicKey, privateKey};
    }
    // A self-signed certificate of a generated key, stored under `label`.
    ns::Data storeCertificate(const SecKeyRef& privateKey, const std::string& cn, long serial,
                              const std::string& label) {
        // Made with the generated key itself, so the certificate's public key belongs to a private
        // key in the keychain. That is what turns the two into an identity.
        const ns::Data der = keychaintest::makeCertificate(privateKey->pkey(), cn, serial);
        // The label is given explicitly and so does not depend on the common name, unlike that of
        // an imported certificate.
        EXPECT_EQ(SecItemAdd({{std::string(kSecClass), kSecClassCertificate},
                              {std::string(kSecUseKeychain), keychain},
                              {std::string(kSecValueRef), SecCertificateCreateWithData(der)},
                              {std::string(kSecAttrLabel), label}},
                             nullptr),
                  errSecSuccess);
        return der;
    }
    // The limit decides the shape of the answer: "all" gives an array, "one" gives a bare
    // identity. It expects a match, so a query that should find nothing has to be made directly.
    SecValue identities(const std::string& label, std::string_view limit) {
        SecValue result;
        EXPECT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassIdentity},
                                       {std::string(kSecMatchSearchList), SecArray{keychain}},
                                       {std::string(kSecAttrLabel), label},
                                       {std::string(kSecMatchLimit), limit},
                                       {std::string(kSecReturnRef), true}},
                                      &result),
                  errSecSuccess);
        return result;
    }
};

TEST_F(KeyTest, IdentitiesPairCertificatesWithTheirKeysInOrder) {
    // Both pairs get the same label, so the label cannot tell which key goes with which
    // certificate; the pairing has to come from the keys.
    auto [public1, private1] = generate("agent");
    auto [public2, private2] = generate("agent");
    // A certificate without a key of the keychain is no identity.
    EVP_PKEY* stray = keychaintest::ecKey();
    // This certificate shares the name and is stored before the others. If it counted as an
    // identity it would come first in the results and make three of them.
    ASSERT_EQ(importCertificate(keychain, keychaintest::makeCertificate(stray, "agent", 5)), errSecSuccess);
    EVP_PKEY_free(stray);
    // Stored second key's certificate first: identities follow the certificates' order.
    const ns::Data second = storeCertificate(private2, "agent", 2, "agent");
    // The certificates are stored in the reverse order of the keys, so results in key order would
    // put this one first and fail the checks below.
    const ns::Data first = storeCertificate(private1, "agent", 1, "agent");

    SecValue all = identities("agent", kSecMatchLimitAll);
    ASSERT_TRUE(all.array());
    ASSERT_EQ(all.array()->size(), 2u);
    const SecIdentityRef a = *(*all.array())[0].identity();
    const SecIdentityRef b = *(*all.array())[1].identity();
    EXPECT_EQ(a->certificate()->data(), second);
    EXPECT_EQ(b->certificate()->data(), first);
    SecKeyRef key;
    // The private key must be the one made for this certificate. The exported bytes are compared
    // because the returned reference need not be the same object.
    ASSERT_EQ(SecIdentityCopyPrivateKey(b, &key), errSecSuccess);
    ns::ErrorPtr error;
    EXPECT_EQ(SecKeyCopyExternalRepresentation(key, &error), SecKeyCopyExternalRepresentation(private1, &error));
    // With a limit of one the choice is not arbitrary: it is the first identity of the full list.
    SecValue one = identities("agent", kSecMatchLimitOne);
    ASSERT_TRUE(one.identity());
    EXPECT_EQ((*one.identity())->certificate()->data(), second);

    SecValue result;
    EXPECT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassIdentity},
                                   {std::string(kSecMatchSearchList), SecArray{keychain}},
                                   {std::string(kSecAttrLabel), "nobody"},
                                   {std::string(kSecReturnRef), true}},
                                  &result),
              errSecItemNotFound);
}

TEST_F(KeyTest, KeyExportsAndParameters) {
    auto [publicKey, privateKey] = generate("export");
    ns::ErrorPtr error;
    auto pkcs1 = SecKeyCopyExternalRepresentation(publicKey, &error);
    ASSERT_TRUE(pkcs1);
    // OpenSSL's d2i functions move the pointer past what they read, so they get this copy. It has
    // to be set anew before the second parse.
    const unsigned char* p = pkcs1->data();
    // The type is passed in because a PKCS#1 key holds just the modulus and the exponent and does
    // not say that it is an RSA key.
    EVP_PKEY* fromPkcs1 = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1->size()));
    ASSERT_TRUE(fromPkcs1) << "PKCS#1 RSAPublicKey";
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when it
    // cannot compare, so testing for nonzero would accept an error.
    EXPECT_EQ(EVP_PKEY_eq(fromPkcs1, publicKey->pkey()), 1);
    EVP_PKEY_free(fromPkcs1);
    ns::Data spki;
    // The item export wraps the same public key in a SubjectPublicKeyInfo, which names its
    // algorithm, while the external representation above is the bare key. The two outputs are not
    // interchangeable.
    ASSERT_EQ(SecItemExport(SecValue(publicKey), kSecFormatOpenSSL, 0, nullptr, &spki), errSecSuccess);
    p = spki.data();
    EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_TRUE(parsed) << "SubjectPublicKeyInfo";
    EXPECT_EQ(EVP_PKEY_eq(parsed, publicKey->pkey()), 1);
    EVP_PKEY_free(parsed);
    // The block size is in bytes: 2048 bits / 8 = 256.
    EXPECT_EQ(SecKeyGetBlockSize(privateKey), 256u);

    // Both halves are stored, labelled; the private one is found by class.
    SecValue found;
    // Both halves carry the label "export", so the key class is what singles out the private one.
    ASSERT_EQ(SecItemCopyMatching({{std::string(kSecClass), kSecClassKey},
                                   {std::string(kSecMatchSearchList), SecArray{keychain}},
                                   {std::string(kSecAttrLabel), "export"},
                                   {std::string(kSecAttrKeyClass), kSecAttrKeyClassPrivate},
                                   {std::string(kSecReturnRef), true}},
                                  &found),
              errSecSuccess);
    ASSERT_TRUE(found.key());
    EXPECT_TRUE((*found.key())->isPrivate());
    EXPECT_EQ(EVP_PKEY_eq((*found.key())->pkey(), privateKey->pkey()), 1);

    // The size case uses a valid type with 1024 bits and has a status of its own. The others are
    // plain parameter errors, among them a permanent key with no keychain to put it in.
    const struct {
        const char* name;
        SecDictionary parameters;
        OSStatus status;
    } cases[] = {
        {"size",
         {{std::string(kSecAttrKeyType), kSecAttrKeyTypeRSA}, {std::string(kSecAttrKeySizeInBits), 1024}},
         errSecKeySizeNotAllowed},
        {"type", {{std::string(kSecAttrKeyType), "73"}, {std::string(kSecAttrKeySizeInBits), 2048}}, errSecParam},
        {"size as text",
         {{std::string(kSecAttrKeyType), kSecAttrKeyTypeRSA}, {std::string(kSecAttrKeySizeInBits), "2048"}},
         errSecParam},
        {"permanent without keychain",
         {{std::string(kSecAttrKeyType), kSecAttrKeyTypeRSA},
          {std::string(kSecAttrKeySizeInBits), 2048},
          {std::string(kSecAttrIsPermanent), true}},
         errSecParam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SecKeyRef a, b;
        EXPECT_EQ(SecKeyGeneratePair(c.parameters, &a, &b), c.status);
    }
}

TEST_F(KeyTest, SigningOverMessagesDigestsAndReadyDigests) {
    auto [publicKey, privateKey] = generate("signer");
    const ns::Data abc{'a', 'b', 'c'};
    // Each row ties the two names of one algorithm, over the message and over a ready digest, to
    // the OpenSSL digest that must lie between them.
    const struct {
        std::string_view message, digest;
        const EVP_MD* md;
    } algorithms[] = {
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1, EVP_sha1()},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA224,
         EVP_sha224()},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256,
         EVP_sha256()},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384,
         EVP_sha384()},
        {kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512,
         EVP_sha512()},
    };
    for (const auto& a : algorithms) {
        SCOPED_TRACE(std::string(a.message));
        EXPECT_TRUE(SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeSign, a.digest));
        // Support depends on the key as well as on the name: the public half cannot sign with an
        // algorithm that the private half supports.
        EXPECT_FALSE(SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeSign, a.digest));
        // EVP_Digest writes the full digest into this buffer, so it must have the exact size
        // beforehand: 20 bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
        ns::Data digest(EVP_MD_get_size(a.md));
        EVP_Digest(abc.data(), abc.size(), digest.data(), nullptr, a.md, nullptr);
        ns::ErrorPtr error;
        auto overMessage = SecKeyCreateSignature(privateKey, a.message, abc, &error);
        auto overDigest = SecKeyCreateSignature(privateKey, a.digest, digest, &error);
        ASSERT_TRUE(overMessage && overDigest);
        // PKCS#1 v1.5 is deterministic: both forms give the same bytes, which OpenSSL verifies.
        EXPECT_EQ(*overMessage, *overDigest);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, a.md, nullptr, publicKey->pkey()), 1);
        // Verified with OpenSSL directly, so a mistake made alike in signing and verifying here
        // could not cancel itself out. The library's own check follows.
        EXPECT_EQ(EVP_DigestVerify(ctx, overMessage->data(), overMessage->size(), abc.data(), abc.size()), 1);
        EVP_MD_CTX_free(ctx);
        EXPECT_TRUE(SecKeyVerifySignature(publicKey, a.message, abc, *overMessage, &error));
        // A "digest" input of the wrong length is refused, not signed.
        EXPECT_FALSE(SecKeyCreateSignature(privateKey, a.digest, abc, &error));
        // The input "abc" has 3 bytes and the shortest digest in the table has 20, so the length
        // is wrong for every row.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), errSecParam);
    }
    ns::ErrorPtr error;
    // A known algorithm of the wrong purpose, and below it a name in the right style with a digest
    // that is not offered. Both must fail instead of falling back to another algorithm.
    EXPECT_FALSE(SecKeyCreateSignature(privateKey, kSecKeyAlgorithmRSAEncryptionPKCS1, abc, &error));
    EXPECT_FALSE(SecKeyCreateSignature(privateKey, "algid:sign:RSA:digest-PKCS1v15:MD5", abc, &error));
    EXPECT_FALSE(SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeSign, "unknown"));
}

TEST_F(KeyTest, DecryptionChecksTheBlockSize) {
    auto [publicKey, privateKey] = generate("decrypter");
    EXPECT_TRUE(
        SecKeyIsAlgorithmSupported(privateKey, kSecKeyOperationTypeDecrypt, kSecKeyAlgorithmRSAEncryptionPKCS1));
    EXPECT_FALSE(
        SecKeyIsAlgorithmSupported(publicKey, kSecKeyOperationTypeDecrypt, kSecKeyAlgorithmRSAEncryptionPKCS1));
    ns::ErrorPtr error;
    const ns::Data secret{'s', 'e', 'c', 'r', 'e', 't'};
    // PKCS#1 v1.5 encryption pads with random bytes, so the ciphertext differs from run to run.
    // The test checks the round trip and not fixed bytes.
    auto cipher = SecKeyCreateEncryptedData(publicKey, kSecKeyAlgorithmRSAEncryptionPKCS1, secret, &error);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(SecKeyCreateDecryptedData(privateKey, kSecKeyAlgorithmRSAEncryptionPKCS1, *cipher, &error), secret);

    // One byte short of the 256-byte block of a 2048-bit key.
    const ns::Data shortBlock(255, 1);
    EXPECT_FALSE(SecKeyCreateDecryptedData(privateKey, kSecKeyAlgorithmRSAEncryptionPKCS1, shortBlock, &error));
    ns::Data foreign = *cipher;
    // The length stays right, so here the refusal has to come from the decryption itself and not
    // from the size check.
    foreign[10] ^= 0x55;
    EXPECT_FALSE(SecKeyCreateDecryptedData(privateKey, kSecKeyAlgorithmRSAEncryptionPKCS1, foreign, &error));
    ASSERT_TRUE(error);
    EXPECT_FALSE(SecKeyCreateDecryptedData(publicKey, kSecKeyAlgorithmRSAEncryptionPKCS1, *cipher, &error));
}

// ---- trust settings ----

// The fixture's helpers for the child entry points, which run outside any test.
struct KeychainHelpers : KeychainTest {
    using KeychainTest::addPassword;
    using KeychainTest::unlock;
};

// Runs the entry point as the unprivileged user "nobody" when the test runs as root; its exit status.
int asUnprivilegedUser(const std::string& name, std::vector<std::string> arguments = {}) {
    // Starts this same test program again, directed to the named entry point in place of the
    // tests.
    auto launch = bxtest::Launch::self(name, std::move(arguments));
    // The user changes only when root runs the tests. Anyone else is already unprivileged, and
    // could not switch to another user.
    if (geteuid() == 0) launch.as(65534);
    const auto child = bxtest::run(launch);
    // The child's error output goes into the failure, since its exit status alone says little
    // about what went wrong.
    if (child.status != 0) ADD_FAILURE() << child.err;
    return child.status;
}

// Does what readAll does but gives the type that the certificate calls take. An unreadable file
// gives empty data.
ns::Data readData(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ns::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tries to set the admin trust of the root (argument 0, a DER file) and the leaf (argument 1): 0 when
// both are refused.
BX_TEST_CHILD(SetTrustAsUser) {
    auto set = [](const ns::Data& der, int64_t n) {
        return SecTrustSettingsSetTrustSettings(SecCertificateCreateWithData(der), kSecTrustSettingsDomainAdmin,
                                                SecDictionary{{std::string(kSecTrustSettingsResult), n}});
    };
    // These are results that root may set on these two certificates, so nothing but the missing
    // privilege can be the ground for refusing. The test that starts this child sets the same
    // values itself.
    return set(readData(arguments.at(0)), 3) == errAuthorizationDenied &&
                   set(readData(arguments.at(1)), 2) == errAuthorizationDenied
               ? 0
               : 1;
}

// Opens the system keychain and unlocks it without a password: 0 when the unlock is refused.
BX_TEST_CHILD(UnlockSystemKeychain) {
    SecKeychainRef k;
    // A status of its own, so that failing to get the keychain at all is not mistaken for an
    // unlock that was wrongly allowed.
    if (SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &k) != errSecSuccess) return 2;
    return SecKeychainUnlock(k, 0, nullptr, false) == errSecAuthFailed ? 0 : 1;
}

// Adds passwords "w<writer>-0" … to the keychain: arguments path, writer, count.
BX_TEST_CHILD(AddPasswords) {
    SecKeychainRef keychain;
    // The status is not looked at because opening does not fail for a path; a missing or damaged
    // file shows in the unlock below.
    SecKeychainOpen(arguments.at(0), &keychain);
    if (KeychainHelpers::unlock(keychain, kPassword) != errSecSuccess) return 1;
    // Each pass is a separate change to the file, which gives the other writer a chance to come in
    // between any two of them.
    for (int i = 0; i < std::stoi(arguments.at(2)); ++i)
        if (KeychainHelpers::addPassword(keychain, "w" + arguments.at(1) + "-" + std::to_string(i), "v") !=
            errSecSuccess)
            return 2;
    return 0;
}

// Adds passwords "r<round>-0" … to the keychain (arguments path, round) until killed; says "w" after the first.
BX_TEST_CHILD(AddPasswordsUntilKilled) {
    SecKeychainRef keychain;
    SecKeychainOpen(arguments.at(0), &keychain);
    if (KeychainHelpers::unlock(keychain, kPassword) != errSecSuccess) return 1;
    // The loop has no end of its own. The process leaves by the signal, or with 2 when an add
    // fails, which the parent can tell apart.
    for (int i = 0;; ++i) {
        if (KeychainHelpers::addPassword(keychain, "r" + arguments.at(1) + "-" + std::to_string(i),
                                         std::string(256, 'y')) != errSecSuccess)
            return 2;
        // Printed after the first add has returned, so the parent may insist on finding that item.
        // The endl flushes, without which the line would sit in the pipe's buffer and the parent
        // would go on waiting.
        if (i == 0) std::cout << "w" << std::endl;
    }
}

// Compares the whole DER encoding, so another certificate with the same name or key does not count
// as this anchor.
bool isAnchor(const ns::Data& der) {
    const auto anchors = TrustStore::anchorCertificates();
    return std::find(anchors.begin(), anchors.end(), der) != anchors.end();
}

TEST_F(KeychainTest, AdminTrustSettingsMakeAndRemoveAnchors) {
    EVP_PKEY* rootKey = keychaintest::ecKey();
    // Without root the refusal is all that can be checked. The key is freed in this branch because
    // the skip leaves the test at once.
    if (geteuid() != 0) {
        const ns::Data own = keychaintest::makeCertificate(rootKey, "Own Root", 1);
        EXPECT_EQ(SecTrustSettingsSetTrustSettings(SecCertificateCreateWithData(own), kSecTrustSettingsDomainAdmin,
                                                   SecDictionary{{std::string(kSecTrustSettingsResult), 1}}),
                  errAuthorizationDenied);
        EXPECT_FALSE(isAnchor(own));
        EVP_PKEY_free(rootKey);
        GTEST_SKIP() << "the rest needs root";
    }
    EVP_PKEY* leafKey = keychaintest::ecKey();
    const ns::Data root = keychaintest::makeCertificate(rootKey, "Test Root", 1);
    // Signed by the root's key with the root's name as issuer, so it is not self-signed. The
    // difference between the two kinds of trust below depends on that.
    const ns::Data leaf = keychaintest::makeCertificate(leafKey, "leaf", 2, rootKey, "Test Root");
    SecKeychainRef system;
    ASSERT_EQ(SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &system), errSecSuccess);
    ASSERT_EQ(SecKeychainUnlock(system, 0, nullptr, false), errSecSuccess);
    SecKeychainRef keychain = create();
    // Both certificates go into both keychains, so the test can tell whether trust belongs to the
    // certificate or to one stored copy of it.
    for (const ns::Data& der : {root, leaf}) {
        ASSERT_EQ(importCertificate(system, der), errSecSuccess);
        ASSERT_EQ(importCertificate(keychain, der), errSecSuccess);
    }
    // Has three kinds of answer: -1 when the certificate is not found, nullopt when it is there
    // without a trust setting, and otherwise the setting's number.
    auto trustOf = [&](const SecKeychainRef& k, const std::string& label) -> std::optional<int64_t> {
        SecValue result;
        if (SecItemCopyMatching({{std::string(kSecClass), kSecClassCertificate},
                                 {std::string(kSecMatchSearchList), SecArray{k}},
                                 {std::string(kSecAttrLabel), label},
                                 {std::string(kSecReturnAttributes), true}},
                                &result) != errSecSuccess)
            return -1;
        const SecValue* trust = result.find(kSecTrustSettingsResult);
        if (!trust) return std::nullopt;
        return trust->value()->int64Value();
    };
    auto set = [](const ns::Data& der, SecValue settings) {
        return SecTrustSettingsSetTrustSettings(SecCertificateCreateWithData(der), kSecTrustSettingsDomainAdmin,
                                                settings);
    };
    auto result = [](int64_t n) { return SecDictionary{{std::string(kSecTrustSettingsResult), n}}; };

    EXPECT_FALSE(isAnchor(root));
    ASSERT_EQ(set(root, result(1)), errSecSuccess);
    EXPECT_TRUE(isAnchor(root));
    EXPECT_EQ(trustOf(system, "Test Root"), 1);
    // The setting shows on the copy in the other keychain too, because it goes with the
    // certificate and not with the item.
    EXPECT_EQ(trustOf(keychain, "Test Root"), 1);
    EXPECT_EQ(trustOf(keychain, "leaf"), std::nullopt);
    EXPECT_EQ(adminTrustResult(root), 1u);

    // Trust root is for self-signed roots only; the service then asks for trust as root.
    EXPECT_EQ(set(leaf, result(1)), errSecParam);
    EXPECT_FALSE(isAnchor(leaf));
    ASSERT_EQ(set(leaf, result(2)), errSecSuccess);
    EXPECT_TRUE(isAnchor(leaf));
    EXPECT_EQ(trustOf(system, "leaf"), 2);
    // An iterator without a folder marks the end, so the distance counts the entries: one for the
    // root and one for the leaf.
    EXPECT_EQ(std::distance(fs::directory_iterator(folders.anchors()), fs::directory_iterator()), 2);

    // Results outside the known range and results given as text are refused. The root must keep
    // its setting through this, since these calls are not meant to change anything.
    EXPECT_EQ(set(root, result(5)), errSecParam);
    EXPECT_EQ(set(root, SecDictionary{{std::string(kSecTrustSettingsResult), "1"}}), errSecParam);
    EXPECT_EQ(
        SecTrustSettingsSetTrustSettings(SecCertificateCreateWithData(root), kSecTrustSettingsDomainUser, result(1)),
        errSecUnimplemented);

    // Deny takes the root out; unspecified is kept as a setting but trusts nothing.
    ASSERT_EQ(set(root, result(3)), errSecSuccess);
    EXPECT_FALSE(isAnchor(root));
    // A denied certificate is no anchor but its setting is still reported, so a denial can be told
    // from never having been trusted.
    EXPECT_EQ(trustOf(keychain, "Test Root"), 3);
    ASSERT_EQ(set(root, result(4)), errSecSuccess);
    EXPECT_FALSE(isAnchor(root));
    // A result of 0 removes the setting, so the attribute is gone afterwards. That differs from 4,
    // which stays recorded without giving trust.
    ASSERT_EQ(set(root, result(0)), errSecSuccess);
    EXPECT_EQ(trustOf(keychain, "Test Root"), std::nullopt);

    // Deleting the certificate takes its trust with it.
    ASSERT_EQ(SecItemDelete({{std::string(kSecClass), kSecClassCertificate},
                             {std::string(kSecMatchSearchList), SecArray{system}},
                             {std::string(kSecAttrLabel), "leaf"}}),
              errSecSuccess);
    EXPECT_FALSE(isAnchor(leaf));
    // The leaf was deleted from the system keychain alone and its copy here is still found.
    // Therefore the answer is nullopt for no trust, and not the -1 of a missing certificate.
    EXPECT_EQ(trustOf(keychain, "leaf"), std::nullopt);
    // The folder is empty because the root lost its place through the denial and the leaf through
    // the deletion.
    EXPECT_EQ(std::distance(fs::directory_iterator(folders.anchors()), fs::directory_iterator()), 0);

    // Anyone but root is refused, and changes nothing.
    ASSERT_EQ(set(root, result(1)), errSecSuccess);
    // The child runs as another user and has to be able to pass through this folder to read the
    // two files.
    fs::permissions(folders.root(), fs::perms(0755));
    std::ofstream(folders.root() / "root.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
    std::ofstream(folders.root() / "leaf.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(leaf.data()), static_cast<std::streamsize>(leaf.size()));
    EXPECT_EQ(asUnprivilegedUser("SetTrustAsUser",
                                 {(folders.root() / "root.der").string(), (folders.root() / "leaf.der").string()}),
              0);
    // The child tried to deny this root, so the anchor and the result of 1 show that the attempt
    // was refused and also left nothing behind.
    EXPECT_TRUE(isAnchor(root));
    EXPECT_EQ(adminTrustResult(root), 1u);
    EVP_PKEY_free(rootKey);
    EVP_PKEY_free(leafKey);
}

TEST_F(KeychainTest, SystemKeychainUnlocksWithoutPasswordOnlyForRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "the system keychain belongs to root";
    SecKeychainRef system;
    ASSERT_EQ(SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &system), errSecSuccess);
    // The system keychain must lie inside the test's own folder. This guards against the test
    // working on the one of the machine.
    EXPECT_EQ(SecKeychainGetPath(system), (folders.root() / "system" / "System.keychain").string());
    ASSERT_EQ(SecKeychainUnlock(system, 0, nullptr, false), errSecSuccess);
    ASSERT_EQ(addPassword(system, "machine", "m"), errSecSuccess);
    SecKeychainRef again;
    ASSERT_EQ(SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &again), errSecSuccess);
    // Unlocking belongs to the handle, so the second one needs its own. Reading the item through
    // it shows that the first handle's add reached the file.
    ASSERT_EQ(SecKeychainUnlock(again, 0, nullptr, false), errSecSuccess);
    EXPECT_EQ(readPassword(again, "machine"), "m");
    EXPECT_EQ(SecKeychainCopyDomainDefault(kSecPreferencesDomainUser, &again), errSecNoDefaultKeychain);
    // The exit status 0 means that the unlock was refused, as the entry point turns the expected
    // failure into success.
    EXPECT_EQ(asUnprivilegedUser("UnlockSystemKeychain"), 0);
    // A store folder that others may write is not the system's.
    chmod((folders.root() / "system").c_str(), 0777);
    EXPECT_EQ(SecKeychainCopyDomainDefault(kSecPreferencesDomainSystem, &again), errSecNoDefaultKeychain);
}

// ---- passwords and writers ----

TEST_F(KeychainTest, HandleUnlockedBeforeAPasswordChangeNeverWritesUnderTheOldPassword) {
    SecKeychainRef keychain = create();
    ASSERT_EQ(addPassword(keychain, "before", "1"), errSecSuccess);
    // Unlocked while the old password still holds. The test is about what this handle may do once
    // the other one has changed the password.
    SecKeychainRef stale = openUnlocked();
    const std::string newPassword = "0A1B2C3D-0000-4000-8000-123456789ABC";
    // A wrong current password changes nothing: the call below still succeeds with the old one.
    // The 5 is the length of "wrong".
    EXPECT_EQ(
        SecKeychainChangePassword(keychain, 5, "wrong", static_cast<uint32_t>(newPassword.size()), newPassword.data()),
        errSecAuthFailed);
    ASSERT_EQ(SecKeychainChangePassword(keychain, static_cast<uint32_t>(kPassword.size()), kPassword.data(),
                                        static_cast<uint32_t>(newPassword.size()), newPassword.data()),
              errSecSuccess);
    const std::string changed = readAll(path);
    // The handle still counts as unlocked at this point, so the write itself has to notice that
    // its password no longer fits the file. Otherwise it would put the keychain back under the old
    // password.
    EXPECT_EQ(addPassword(stale, "after", "2"), errSecAuthFailed);
    EXPECT_EQ(readAll(path), changed);
    SecKeychainStatus status = 0;
    ASSERT_EQ(SecKeychainGetStatus(stale, &status), errSecSuccess);
    // The refused write also locked the handle, so it cannot go on serving items from before the
    // change.
    EXPECT_EQ(status & kSecUnlockStateStatus, 0u);
    EXPECT_FALSE(readPassword(stale, "before"));

    SecKeychainRef fresh;
    ASSERT_EQ(SecKeychainOpen(path, &fresh), errSecSuccess);
    EXPECT_EQ(unlock(fresh, kPassword), errSecAuthFailed);
    ASSERT_EQ(unlock(fresh, newPassword), errSecSuccess);
    EXPECT_EQ(readPassword(fresh, "before"), "1");
    EXPECT_EQ(addPassword(keychain, "after", "2"), errSecSuccess);  // the changing handle goes on
    // This handle was unlocked before the item was added through the other one, so reads have to
    // take in later changes of the file.
    EXPECT_EQ(readPassword(fresh, "after"), "2");
}

TEST_F(KeychainTest, TwoHandlesKeepEachOthersChanges) {
    SecKeychainRef a = create();
    // Unlocked before the first add. If it wrote back just what it knew at that time, "from-a"
    // would be lost with the second add.
    SecKeychainRef b = openUnlocked();
    ASSERT_EQ(addPassword(a, "from-a", "1"), errSecSuccess);
    ASSERT_EQ(addPassword(b, "from-b", "2"), errSecSuccess);
    // Read through the first handle, which has to pick up the other one's item too. The order is
    // that of the adds across both handles.
    EXPECT_EQ(accounts(a), (std::vector<std::string>{"from-a", "from-b"}));
}

TEST_F(KeychainTest, WritersInTwoProcessesKeepEveryChange) {
    // The returned handle is dropped at once; all that is wanted is the file for the two children
    // to open.
    create();
    constexpr int kEach = 15;
    std::vector<std::unique_ptr<bxtest::Child>> writers;
    for (int w = 0; w < 2; ++w)
        writers.push_back(std::make_unique<bxtest::Child>(
            bxtest::Launch::self("AddPasswords", {path, std::to_string(w), std::to_string(kEach)})));
    // Waiting starts once both children are running. Waiting inside the loop above would run them
    // one after the other and test nothing.
    for (auto& writer : writers) EXPECT_EQ(writer->wait(), 0);
    const auto items = accounts(openUnlocked());
    // Two writers with 15 items each must leave 30; a smaller number means that one of them
    // overwrote a change of the other.
    EXPECT_EQ(items.size(), 2u * kEach);
    // Each writer's items keep their own order.
    for (int w = 0; w < 2; ++w) {
        // The writers may interleave in any way, but the list is oldest first, so the numbers of
        // one writer must run 0, 1, 2 and so on once the other's items are passed over. The rfind
        // from position 0 is a test for the prefix.
        int next = 0;
        for (const auto& account : items)
            if (account.rfind("w" + std::to_string(w) + "-", 0) == 0) {
                EXPECT_EQ(account, "w" + std::to_string(w) + "-" + std::to_string(next++));
            }
    }
}

TEST_F(KeychainTest, KilledWriterLeavesTheOldOrTheNewKeychain) {
    {
        SecKeychainRef keychain = create();
        // The first item of every later list. Finding it at the front each round shows that old
        // content survives the kills.
        ASSERT_EQ(addPassword(keychain, "item-0", std::string(4096, 'x')), errSecSuccess);
    }
    std::mt19937 random(std::random_device{}());
    // The number of items known to be in the file, which is also the index at which the next
    // round's first item must appear.
    size_t previous = 1;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        bxtest::Child writer(bxtest::Launch::self("AddPasswordsUntilKilled", {path, std::to_string(round)}));
        // Once this line arrives the round's first add is complete, so the kill can no longer come
        // before it.
        ASSERT_EQ(writer.readLine(), "w") << "the writer did not start";
        // The kill lands at a random point of the next writes.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
        // Spins instead of sleeping, because a sleep may overrun by more than the delay, which is
        // under 3 milliseconds.
        while (std::chrono::steady_clock::now() < until) {
        }
        writer.signal(SIGKILL);
        // A child ended by a signal reports the negative signal number. A result of 1 or 2 would
        // mean that it failed before the kill, and the round would have shown nothing.
        ASSERT_EQ(writer.wait(), -SIGKILL) << "the writer ended by itself";

        SecKeychainRef reader;
        ASSERT_EQ(SecKeychainOpen(path, &reader), errSecSuccess);
        // The main check: wherever the kill landed, the file must still be a whole keychain that
        // opens with its password.
        ASSERT_EQ(unlock(reader, kPassword), errSecSuccess);
        const auto items = accounts(reader);
        // Every write of earlier rounds is kept, and the round's first write had completed.
        ASSERT_GE(items.size(), previous + 1);
        EXPECT_EQ(items.front(), "item-0");
        // For example, if round 0 leaves item-0, r0-0 and r0-1, then previous becomes 3 and r1-0
        // must be at index 3 after round 1. An item lost or put out of order would shift it.
        EXPECT_EQ(items[previous], "r" + std::to_string(round) + "-0");
        previous = items.size();
    }
}

}  // namespace

}  // namespace keychain_tests
