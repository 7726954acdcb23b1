// Keychains and their items.
//
// A keychain is one file: a version header, then every item encrypted with AES-256-GCM under a key derived
// from the keychain's password. Every change rewrites the file beside it and renames it over, under a lock
// file that the password tool takes too, so a reader sees the old or the new keychain, never a mix. Items
// answer in the order they were added. The system keychain lives in a root-owned folder and unlocks
// without a password for root.
//
// Queries are dictionaries of the platform's keys (kSecClass, kSecAttrAccount, kSecMatchLimit, ...). Their
// values are plain values (text, data, numbers, booleans) or references (keychains, certificates, keys,
// identities); a value of the wrong kind, or a key that the class does not know, is errSecParam.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Security/SecBase.h"
#include "Frameworks/Security/SecCertificate.h"

namespace sec {

class SecKey;
class SecIdentity;
using SecKeyRef = std::shared_ptr<const SecKey>;
using SecIdentityRef = std::shared_ptr<const SecIdentity>;

// A query or result value: a plain value or a reference, or a list or dictionary of them.
class SecValue;
using SecArray = std::vector<SecValue>;
using SecDictionary = std::map<std::string, SecValue, std::less<>>;

class SecValue {
public:
    SecValue() = default;
    template <class T>
    requires std::constructible_from<ns::Value, T> SecValue(T&& value) : v_(ns::Value(std::forward<T>(value))) {}
    SecValue(SecKeychainRef keychain) : v_(std::move(keychain)) {}
    SecValue(SecCertificateRef certificate) : v_(std::move(certificate)) {}
    SecValue(SecKeyRef key) : v_(std::move(key)) {}
    SecValue(SecIdentityRef identity) : v_(std::move(identity)) {}
    SecValue(SecArray array) : v_(std::move(array)) {}
    SecValue(SecDictionary dictionary) : v_(std::move(dictionary)) {}

    // A pointer to the held kind, or null when it holds another.
    const ns::Value* value() const { return std::get_if<ns::Value>(&v_); }
    const SecKeychainRef* keychain() const { return std::get_if<SecKeychainRef>(&v_); }
    const SecCertificateRef* certificate() const { return std::get_if<SecCertificateRef>(&v_); }
    const SecKeyRef* key() const { return std::get_if<SecKeyRef>(&v_); }
    const SecIdentityRef* identity() const { return std::get_if<SecIdentityRef>(&v_); }
    const SecArray* array() const { return std::get_if<SecArray>(&v_); }
    const SecDictionary* dictionary() const { return std::get_if<SecDictionary>(&v_); }
    // A member of a dictionary value, or null.
    const SecValue* find(std::string_view key) const;

private:
    std::variant<ns::Value, SecKeychainRef, SecCertificateRef, SecKeyRef, SecIdentityRef, SecArray, SecDictionary> v_;
};

// ---- keychains ----

using SecKeychainStatus = uint32_t;
inline constexpr SecKeychainStatus kSecUnlockStateStatus = 1;
inline constexpr SecKeychainStatus kSecReadPermStatus = 2;
inline constexpr SecKeychainStatus kSecWritePermStatus = 4;

enum SecPreferencesDomain : int { kSecPreferencesDomainUser = 0, kSecPreferencesDomainSystem = 1 };

// A handle of the keychain file at `path`. Always succeeds for a path: a missing file shows at
// SecKeychainGetStatus (errSecNoSuchKeychain).
OSStatus SecKeychainOpen(std::string_view path, SecKeychainRef* keychain);
// A new keychain file with that password, unlocked. errSecDuplicateKeychain when something is at the path.
// A prompt and an initial access are not supported: promptUser must be false, initialAccess null.
OSStatus SecKeychainCreate(std::string_view path, uint32_t passwordLength, const void* password, bool promptUser,
                           const void* initialAccess, SecKeychainRef* keychain);
// kSecUnlockStateStatus while unlocked; read and write permission from the file's (and its folder's)
// real access for this process. errSecNoSuchKeychain when no file is there.
OSStatus SecKeychainGetStatus(const SecKeychainRef& keychain, SecKeychainStatus* status);
// errSecAuthFailed for a wrong password; errSecInvalidKeychain for a damaged, foreign, other-version or
// unreadable file, or for a link or non-regular file at the path. Without a password (usePassword false)
// only the system keychain unlocks, and only for a process that may read its key (root).
OSStatus SecKeychainUnlock(const SecKeychainRef& keychain, uint32_t passwordLength, const void* password,
                           bool usePassword);
// Forgets the key and what was read. Never writes the file.
OSStatus SecKeychainLock(const SecKeychainRef& keychain);
// No keychain call ever prompts, so the flag only records the caller's wish.
OSStatus SecKeychainSetUserInteractionAllowed(bool allowed);
// The system domain's keychain (kSecPreferencesDomainSystem): "System.keychain" in systemKeychainFolder().
// Other domains have no keychain here (errSecNoDefaultKeychain).
OSStatus SecKeychainCopyDomainDefault(SecPreferencesDomain domain, SecKeychainRef* keychain);
// Re-encrypts the keychain under a new password, atomically. errSecAuthFailed when the old password is
// wrong. Every other handle that was unlocked under the old password fails from then on instead of
// writing under it.
OSStatus SecKeychainChangePassword(const SecKeychainRef& keychain, uint32_t oldPasswordLength, const void* oldPassword,
                                   uint32_t newPasswordLength, const void* newPassword);
// The path of the keychain's file.
std::string SecKeychainGetPath(const SecKeychainRef& keychain);

// `$BX_SYSTEM_KEYCHAIN_DIR` (ignored in set-id programs), else /Library/Keychains. The folder counts only
// when it belongs to root or to this process's user and no one else may write it.
std::string systemKeychainFolder();

// ---- items ----

inline constexpr std::string_view kSecClass = "class";
inline constexpr std::string_view kSecClassGenericPassword = "genp";
inline constexpr std::string_view kSecClassCertificate = "cert";
inline constexpr std::string_view kSecClassKey = "keys";
inline constexpr std::string_view kSecClassIdentity = "idnt";

inline constexpr std::string_view kSecAttrAccount = "acct";
inline constexpr std::string_view kSecAttrService = "svce";
inline constexpr std::string_view kSecAttrDescription = "desc";
inline constexpr std::string_view kSecAttrLabel = "labl";
inline constexpr std::string_view kSecAttrSerialNumber = "slnr";
inline constexpr std::string_view kSecAttrIssuer = "issr";
inline constexpr std::string_view kSecAttrSubject = "subj";
inline constexpr std::string_view kSecAttrPublicKeyHash = "pkhh";
inline constexpr std::string_view kSecAttrApplicationLabel = "klbl";
inline constexpr std::string_view kSecAttrKeyClass = "kcls";
inline constexpr std::string_view kSecAttrKeyClassPublic = "0";
inline constexpr std::string_view kSecAttrKeyClassPrivate = "1";
inline constexpr std::string_view kSecAttrKeyType = "type";
inline constexpr std::string_view kSecAttrKeyTypeRSA = "42";
inline constexpr std::string_view kSecAttrKeySizeInBits = "bsiz";
inline constexpr std::string_view kSecAttrIsPermanent = "perm";
// The certificate's administrator trust setting (a number 1-4), among a certificate's attributes.
inline constexpr std::string_view kSecTrustSettingsResult = "kSecTrustSettingsResult";

inline constexpr std::string_view kSecValueData = "v_Data";
inline constexpr std::string_view kSecValueRef = "v_Ref";
inline constexpr std::string_view kSecReturnData = "r_Data";
inline constexpr std::string_view kSecReturnRef = "r_Ref";
inline constexpr std::string_view kSecReturnAttributes = "r_Attributes";
inline constexpr std::string_view kSecMatchLimit = "m_Limit";
inline constexpr std::string_view kSecMatchLimitOne = "m_LimitOne";
inline constexpr std::string_view kSecMatchLimitAll = "m_LimitAll";
inline constexpr std::string_view kSecMatchSearchList = "m_SearchList";
inline constexpr std::string_view kSecUseKeychain = "u_Keychain";

// Adds a generic password (account, service, description, label, value data; unique by account and
// service) or a certificate (kSecValueRef; label by default the subject's common name; unique by issuer
// and serial number) to kSecUseKeychain. errSecDuplicateItem when the keychain already holds it.
// With kSecReturnAttributes, *result is the new item's attributes.
OSStatus SecItemAdd(const SecDictionary& attributes, SecValue* result);
// Items of kSecClass in the kSecMatchSearchList keychains (or the kSecValueRef item's own keychain) that
// match every given attribute, oldest first, up to kSecMatchLimit (one by default). With one kind of
// return asked, each result is that (data, a reference, attributes); with attributes and more, a
// dictionary holding them under kSecValueData / kSecValueRef too. A limit of one gives the value itself,
// any other limit an array. errSecItemNotFound when nothing matches.
OSStatus SecItemCopyMatching(const SecDictionary& query, SecValue* result);
// Sets the given attributes (and kSecValueData) on every matching item.
OSStatus SecItemUpdate(const SecDictionary& query, const SecDictionary& attributesToUpdate);
// Deletes the matching items: every one, or the oldest with kSecMatchLimitOne.
OSStatus SecItemDelete(const SecDictionary& query);

// Import of certificates (DER, or PEM with one or more certificates).
enum SecExternalFormat : uint32_t {
    kSecFormatUnknown = 0,
    kSecFormatOpenSSL = 1,
    kSecFormatX509Cert = 9,
    kSecFormatPEMSequence = 10
};
enum SecExternalItemType : uint32_t {
    kSecItemTypeUnknown = 0,
    kSecItemTypePrivateKey = 1,
    kSecItemTypePublicKey = 2,
    kSecItemTypeCertificate = 4
};
// Imports the certificates of the bytes into the keychain (format and item type may be unknown; on
// return they say what was found). errSecUnknownFormat for anything else; errSecDuplicateItem when a
// certificate is already there (the others are still imported). *outItems lists the imported ones.
OSStatus SecItemImport(const ns::Data& bytes, SecExternalFormat* format, SecExternalItemType* itemType, uint32_t flags,
                       const void* keyParams, const SecKeychainRef& keychain, SecArray* outItems);
// kSecFormatOpenSSL of a public key: its SubjectPublicKeyInfo DER.
OSStatus SecItemExport(const SecValue& item, SecExternalFormat format, uint32_t flags, const void* keyParams,
                       ns::Data* exported);

}  // namespace sec
