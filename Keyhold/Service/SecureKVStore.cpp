/*
 * Writes, reads and deletes text values as generic-password items of one keychain. Each operation
 * opens a KeychainManager, returns its report at once if there is no keychain, and otherwise hands
 * the status of its keychain call to checkAndReportError. Except for adds, the calls start from
 * storeQuery, which limits them to the store's own items, and then narrow it by account or widen
 * it to all matches.
 */
#include "Keyhold/Service/SecureKVStore.h"

#include "Frameworks/Foundation/Text.h"
#include "Keyhold/Service/KeychainManager.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

// The keychain's own status for a keychain file that went missing under it.
constexpr OSStatus kKeychainMissing = 100002;

std::string storeKey(std::string_view k) { return std::string(k); }

// The items of the store in the manager's keychain: class, search list and description.
sec::SecDictionary storeQuery(const sec::SecKeychainRef& keychain) {
    // The description sets the store's items apart from other generic passwords in the same
    // keychain. Without it removeAll() would match those as well.
    return {{storeKey(sec::kSecClass), storeKey(sec::kSecClassGenericPassword)},
            {storeKey(sec::kSecMatchSearchList), sec::SecArray{keychain}},
            {storeKey(sec::kSecAttrDescription), storeKey(SecureKVStore::kDescription)}};
}

}  // namespace

SecureKVStore::SecureKVStore(KeychainManagerCore::Environment environment) : environment_(std::move(environment)) {}

ns::Dictionary SecureKVStore::setValue(const std::string& value, const std::string& k) {
    KeychainManager manager(environment_);
    if (!manager.keychainRef()) return manager.replyResults();
    const ns::Data data(value.begin(), value.end());
    // An add names its target with kSecUseKeychain, while the lookups name the same keychain in a
    // search list. The description must equal the one in storeQuery, or the item could not be
    // found again.
    const sec::SecDictionary attributes{{storeKey(sec::kSecClass), storeKey(sec::kSecClassGenericPassword)},
                                        {storeKey(sec::kSecUseKeychain), manager.keychainRef()},
                                        {storeKey(sec::kSecAttrAccount), k},
                                        {storeKey(sec::kSecAttrDescription), storeKey(kDescription)},
                                        {storeKey(sec::kSecValueData), data}};
    const OSStatus status = sec::SecItemAdd(attributes, nullptr);
    // A duplicate means the item already exists, so its data is replaced in place. The duplicate
    // status itself is not reported; the update's status decides the result.
    if (status == sec::errSecDuplicateItem) {
        sec::SecDictionary query = storeQuery(manager.keychainRef());
        // Without the account the update would match every item of the store.
        query[storeKey(sec::kSecAttrAccount)] = k;
        manager.checkAndReportError(sec::SecItemUpdate(query, {{storeKey(sec::kSecValueData), data}}),
                                    "SecItemUpdate-setValue");
    } else {
        manager.checkAndReportError(status, "SecItemAdd-setValue");
        // The status is reported first so that the logged results already include it.
        if (status == kKeychainMissing)
            writeStringToLog(BXLogCategoryKeychain, BXLogLevelError, __FILE__, __LINE__, __func__,
                             "Keychain reported as missing: " + ns::Value(manager.replyResults()).description());
    }
    return manager.replyResults();
}

ns::Dictionary SecureKVStore::valueForKey(const std::string& k) {
    KeychainManager manager(environment_);
    if (!manager.keychainRef()) return manager.replyResults();
    sec::SecDictionary query = storeQuery(manager.keychainRef());
    query[storeKey(sec::kSecAttrAccount)] = k;
    query[storeKey(sec::kSecMatchLimit)] = storeKey(sec::kSecMatchLimitOne);
    // With one match and only its data requested, the answer is a bare data value, not a list or a
    // dictionary of attributes.
    query[storeKey(sec::kSecReturnData)] = true;
    sec::SecValue result;
    if (!manager.checkAndReportError(sec::SecItemCopyMatching(query, &result), "SecItemCopyMatching-valueForKey"))
        return manager.replyResults();
    const ns::Value* value = result.value();
    // Stays null when the answer holds no value or a value that is not data.
    const ns::Data* data = value ? value->data() : nullptr;
    // The store writes only text; anything else is answered as an error, never as text.
    if (!data || !ns::isValidUTF8(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
        // The lookup itself succeeded, so the decode error has to be reported here for the results
        // to show a failure.
        manager.checkAndReportError(sec::errSecDecode, "SecItemCopyMatching-valueForKey");
        return manager.replyResults();
    }
    return {{"value", ns::Value(std::string(data->begin(), data->end()))}};
}

ns::Dictionary SecureKVStore::remove(const std::string& k) {
    KeychainManager manager(environment_);
    if (!manager.keychainRef()) return manager.replyResults();
    sec::SecDictionary query = storeQuery(manager.keychainRef());
    query[storeKey(sec::kSecAttrAccount)] = k;
    manager.checkAndReportError(sec::SecItemDelete(query), "SecItemDelete-remove");
    return manager.replyResults();
}

ns::Dictionary SecureKVStore::removeAll() {
    KeychainManager manager(environment_);
    if (!manager.keychainRef()) return manager.replyResults();
    sec::SecDictionary query = storeQuery(manager.keychainRef());
    // No account is set, so the description alone selects the items, and the limit extends the
    // delete to all of them.
    query[storeKey(sec::kSecMatchLimit)] = storeKey(sec::kSecMatchLimitAll);
    manager.checkAndReportError(sec::SecItemDelete(query), "SecItemDelete-removeAll");
    return manager.replyResults();
}
