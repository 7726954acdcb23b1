/*
 * Wraps keychain calls so that a caller gets either a value or an exception. Each routine builds a
 * query, runs it, and passes a status other than success to SecThrowError, which logs it and
 * throws a SecError. A search that matches nothing therefore throws too, with errSecItemNotFound.
 * The two trust lookups share trustOf to read the setting from a certificate's attributes, but
 * differ in what they do when there is none.
 */
#include "Keyhold/Service/SecurityUtilities.h"

#include <string>

#include "Frameworks/Security/SecBase.h"
#include "Frameworks/Security/SecKeychain.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

std::string utilityKey(std::string_view k) { return std::string(k); }

}  // namespace

// The base class is built before the members, so the error's text is read before the error is
// moved into error_. Without an error object the text is the number, such as "error -25300".
SecError::SecError(OSStatus status, ns::ErrorPtr error)
    : std::runtime_error(error ? error->localizedDescription() : "error " + std::to_string(status)),
      status_(status),
      error_(std::move(error)) {}

void SecThrowError(OSStatus status, std::string_view routine) {
    std::string message = sec::SecCopyErrorMessageString(status);
    // This is taken before message gets its fallback. When the system has no text for a status,
    // the log shows the number while the thrown error says "unknown error"; status() still gives
    // the number.
    const std::string logged = message.empty() ? "error " + std::to_string(status) : message;
    if (message.empty()) message = "unknown error";
    // File, line and function here are those of SecThrowError itself, so the routine's name is
    // what tells the failing call apart in the log.
    writeToLog(BXLogCategoryKeychain, BXLogLevelError, __FILE__, __LINE__, __func__, "%s failed: %s",
               std::string(routine), logged);
    throw SecError(status, ns::Error::make(ns::NSOSStatusErrorDomain, status, message));
}

SecKeyPair SecKeyGeneratePair(const sec::SecDictionary& parameters) {
    SecKeyPair pair;
    const OSStatus status = sec::SecKeyGeneratePair(parameters, &pair.publicKey, &pair.privateKey);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecKeyGeneratePair");
    return pair;
}

sec::SecIdentityRef SecItemCopyIdentityMatchingPublicKeyHash(const ns::Data& publicKeyHash,
                                                             const sec::SecKeychainRef& keychain) {
    // The query fetches every identity and the hash is compared in the loop. Both attributes and
    // references are requested because the loop tests the one and returns the other.
    const sec::SecDictionary query{{utilityKey(sec::kSecClass), utilityKey(sec::kSecClassIdentity)},
                                   {utilityKey(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                   {utilityKey(sec::kSecMatchLimit), utilityKey(sec::kSecMatchLimitAll)},
                                   {utilityKey(sec::kSecReturnAttributes), true},
                                   {utilityKey(sec::kSecReturnRef), true}};
    sec::SecValue result;
    const OSStatus status = sec::SecItemCopyMatching(query, &result);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemCopyIdentityMatchingPublicKeyHash");
    if (const sec::SecArray* identities = result.array())
        for (const sec::SecValue& identity : *identities) {
            const sec::SecValue* hash = identity.find(sec::kSecAttrPublicKeyHash);
            const sec::SecValue* ref = identity.find(sec::kSecValueRef);
            // The order of the tests guards each dereference. An entry without a hash or without a
            // usable reference is passed over, and the search goes on.
            if (hash && hash->value() && hash->value()->data() && *hash->value()->data() == publicKeyHash && ref &&
                ref->identity() && *ref->identity())
                return *ref->identity();
        }
    // Identities without a matching hash give the same status as a keychain with no identities.
    // SecThrowError does not return, so the function needs no return value here.
    SecThrowError(sec::errSecItemNotFound, "SecItemCopyIdentityMatchingPublicKeyHash");
}

sec::SecArray SecItemCopyAllCertificates(const sec::SecKeychainRef& keychain) {
    const sec::SecDictionary query{{utilityKey(sec::kSecClass), utilityKey(sec::kSecClassCertificate)},
                                   {utilityKey(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                   {utilityKey(sec::kSecMatchLimit), utilityKey(sec::kSecMatchLimitAll)},
                                   {utilityKey(sec::kSecReturnRef), true}};
    sec::SecValue result;
    const OSStatus status = sec::SecItemCopyMatching(query, &result);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemCopyAllCertificates");
    // A successful answer that is not a list becomes an empty array.
    return result.array() ? *result.array() : sec::SecArray{};
}

// The class is fixed, so this deletes certificates only. An item that is already gone counts as a
// failure, whereas NanoIssuer::save accepts errSecItemNotFound from its own delete.
void SecItemDeleteItem(const sec::SecValue& item, const sec::SecKeychainRef& keychain) {
    const sec::SecDictionary query{{utilityKey(sec::kSecClass), utilityKey(sec::kSecClassCertificate)},
                                   {utilityKey(sec::kSecUseKeychain), keychain},
                                   {utilityKey(sec::kSecValueRef), item}};
    const OSStatus status = sec::SecItemDelete(query);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemDeleteItem");
}

namespace {

// Gives no value when the attribute is missing, is not a number or does not fit 32 bits. The range
// is checked before the cast because 4294967296 would otherwise wrap to 0 and read as ".invalid".
std::optional<uint32_t> trustOf(const sec::SecValue& attributes) {
    const sec::SecValue* result = attributes.find(sec::kSecTrustSettingsResult);
    const ns::Value* number = result ? result->value() : nullptr;
    const auto n = number ? number->uint64Value() : std::nullopt;
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return uint32_t(*n);
}

}  // namespace

TrustSetting SecItemCopyTrustMatching(const std::string& label, const std::vector<uint8_t>& serialNumber,
                                      const sec::SecKeychainRef& keychain) {
    traceEnter([&] { return "label: " + label; }, BXLogCategoryKeychain);
    // Every match, so that the newest answers, as the fetch by serial number does.
    const sec::SecDictionary query{
        {utilityKey(sec::kSecClass), utilityKey(sec::kSecClassCertificate)},
        {utilityKey(sec::kSecMatchSearchList), sec::SecArray{keychain}},
        {utilityKey(sec::kSecAttrLabel), label},
        {utilityKey(sec::kSecAttrSerialNumber), ns::Data(serialNumber.begin(), serialNumber.end())},
        {utilityKey(sec::kSecMatchLimit), utilityKey(sec::kSecMatchLimitAll)},
        {utilityKey(sec::kSecReturnAttributes), true}};
    sec::SecValue result;
    const OSStatus status = sec::SecItemCopyMatching(query, &result);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemCopyTrustMatching");
    const sec::SecArray* all = result.array();
    // The last element is taken as the newest. An empty answer, an answer that is no list and a
    // certificate without a readable setting all become 0, where SecItemCopyTrust throws for a
    // missing setting.
    const uint32_t setting = all && !all->empty() ? trustOf(all->back()).value_or(0) : 0;
    traceExit([&] { return trustSettingDescription(setting); }, BXLogCategoryKeychain);
    return TrustSetting(setting);
}

TrustSetting SecItemCopyTrust(const sec::SecValue& item) {
    traceEnter(BXLogCategoryKeychain);
    const sec::SecDictionary query{{utilityKey(sec::kSecClass), utilityKey(sec::kSecClassCertificate)},
                                   {utilityKey(sec::kSecValueRef), item},
                                   {utilityKey(sec::kSecReturnAttributes), true}};
    sec::SecValue result;
    // The query names one item and sets no match limit, so the attributes are read straight from
    // the result and not from a list.
    const OSStatus status = sec::SecItemCopyMatching(query, &result);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemCopyAttributes");
    const auto setting = trustOf(result);
    // The lookup failure above is logged as SecItemCopyAttributes and a missing setting as
    // SecItemCopyTrust, which keeps the two apart in the log.
    if (!setting) SecThrowError(sec::errSecNoTrustSettings, "SecItemCopyTrust");
    traceExit([&] { return trustSettingDescription(*setting); }, BXLogCategoryKeychain);
    return TrustSetting(*setting);
}

std::string trustSettingDescription(uint32_t setting) {
    // The setting is the index, so the order of the names must follow the numbers: 1 gives
    // ".trustRoot" and 5 gives "unknown<5>". The bound below must change together with the table.
    static const char* const names[] = {".invalid", ".trustRoot", ".trustAsRoot", ".deny", ".unspecified"};
    return setting < 5 ? names[setting] : "unknown<" + std::to_string(setting) + ">";
}
