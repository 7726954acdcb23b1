// The item operations: queries over the keychains' items in the order they were added.
#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Frameworks/Security/KeychainPrivate.h"
#include "Frameworks/Security/SecKey.h"
#include "Frameworks/Security/SecKeychain.h"
#include "Frameworks/Security/SecTrustSettings.h"
#include "Frameworks/Security/X509Der.h"

namespace sec {

namespace kf = keychainfile;
using kf::Item;
using kf::ItemClass;

// Returns null both for a missing key and for a value that is not a dictionary. The pointer leads
// into the dictionary and is valid only while that entry exists.
const SecValue* SecValue::find(std::string_view key) const {
    const SecDictionary* d = dictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

namespace {

// KeyClass is separate from Text because a key class may be given as a string or as a number;
// normalised brings both to the string.
enum class Kind { Text, Bytes, KeyClass };

struct AttributeRule {
    std::string_view name;
    Kind kind;
};

// The attributes each class knows, and their kind.
constexpr AttributeRule kPasswordAttributes[] = {{kSecAttrAccount, Kind::Text},
                                                 {kSecAttrService, Kind::Text},
                                                 {kSecAttrDescription, Kind::Text},
                                                 {kSecAttrLabel, Kind::Text}};
// Identities share this table, since an identity is looked up through its certificate.
constexpr AttributeRule kCertificateAttributes[] = {{kSecAttrLabel, Kind::Text},
                                                    {kSecAttrSerialNumber, Kind::Bytes},
                                                    {kSecAttrIssuer, Kind::Bytes},
                                                    {kSecAttrSubject, Kind::Bytes},
                                                    {kSecAttrPublicKeyHash, Kind::Bytes}};
constexpr AttributeRule kKeyAttributes[] = {
    {kSecAttrLabel, Kind::Text}, {kSecAttrKeyClass, Kind::KeyClass}, {kSecAttrApplicationLabel, Kind::Bytes}};

const AttributeRule* findRule(std::span<const AttributeRule> rules, std::string_view name) {
    for (const AttributeRule& rule : rules)
        if (rule.name == name) return &rule;
    return nullptr;
}

// An empty span means an unknown class, which parse turns into errSecParam. The spans refer to
// static tables, so rule pointers taken from them stay valid.
std::span<const AttributeRule> rulesOf(std::string_view itemClass) {
    if (itemClass == kSecClassGenericPassword) return kPasswordAttributes;
    if (itemClass == kSecClassCertificate || itemClass == kSecClassIdentity) return kCertificateAttributes;
    if (itemClass == kSecClassKey) return kKeyAttributes;
    return {};
}

// A serial number compares by value: leading zero bytes do not count.
ns::Data serialValue(ns::Data serial) {
    // A serial of 00 00 1A becomes 1A and one of zeros alone becomes empty, the same form
    // fillCertificate stores.
    const auto first = std::find_if(serial.begin(), serial.end(), [](uint8_t b) { return b != 0; });
    serial.erase(serial.begin(), first);
    return serial;
}

// The attribute value in its stored form, or nullopt when it has the wrong kind.
std::optional<ns::Value> normalised(const AttributeRule& rule, const ns::Value& value) {
    switch (rule.kind) {
        case Kind::Text:
            if (!value.string()) return std::nullopt;
            return value;
        case Kind::Bytes:
            if (!value.data()) return std::nullopt;
            // Without this step a serial given with its DER sign byte, such as 00 8F, would not
            // equal the stored 8F.
            if (rule.name == kSecAttrSerialNumber) return ns::Value(serialValue(*value.data()));
            return value;
        case Kind::KeyClass:
            if (const std::string* s = value.string();
                s && (*s == kSecAttrKeyClassPublic || *s == kSecAttrKeyClassPrivate))
                return value;
            // The numbers 0 and 1 stand for public and private. They are turned into the strings
            // because attributeEquals compares with strings only.
            if (auto n = value.int64Value(); n && value.isInteger() && (*n == 0 || *n == 1))
                return ns::Value(std::string(*n == 1 ? kSecAttrKeyClassPrivate : kSecAttrKeyClassPublic));
            return std::nullopt;
    }
    return std::nullopt;
}

// The parsed form of a query. ref and valueData point into the caller's dictionary, so a Query
// must not outlive it.
struct Query {
    std::string itemClass;
    std::vector<SecKeychainRef> keychains;
    ns::Dictionary match;
    const SecValue* ref = nullptr;
    const SecValue* valueData = nullptr;
    bool returnData = false, returnRef = false, returnAttributes = false;
    size_t limit = 1;  // 0: all
    // Tells an explicit limit of one from the default of one. SecItemDelete needs the difference,
    // as it removes all matches when no limit was given.
    bool limitGiven = false;
};

enum class Purpose { Search, Add, Update };

// Accepts a boolean or an integer and leaves out unchanged on failure.
OSStatus readBool(const SecValue& v, bool& out) {
    const ns::Value* value = v.value();
    if (!value || !(value->isBool() || value->isInteger())) return errSecParam;
    auto b = value->boolValue();
    if (!b) return errSecParam;
    out = *b;
    return errSecSuccess;
}

// Splits a query (or the attributes of an add) into its parts; errSecParam for a wrong kind or a key the
// class does not know.
OSStatus parse(const SecDictionary& dictionary, Purpose purpose, Query& q) {
    // The class is looked up before the loop because it decides which attribute names are allowed,
    // whatever order the dictionary yields its entries in.
    const SecValue* cls = nullptr;
    if (auto it = dictionary.find(kSecClass); it != dictionary.end()) cls = &it->second;
    const std::string* className = cls && cls->value() ? cls->value()->string() : nullptr;
    if (!className || rulesOf(*className).empty()) return errSecParam;
    q.itemClass = *className;
    const auto rules = rulesOf(q.itemClass);
    for (const auto& [name, value] : dictionary) {
        if (name == kSecClass) continue;
        // In an add this key falls through to the attribute rules, where no table knows it, and so
        // gives errSecParam. The match limit below behaves the same way.
        if (name == kSecMatchSearchList && purpose != Purpose::Add) {
            const SecArray* list = value.array();
            if (!list || list->empty()) return errSecParam;
            for (const SecValue& element : *list) {
                const SecKeychainRef* keychain = element.keychain();
                if (!keychain || !*keychain) return errSecParam;
                // The list order is kept and decides which keychain is searched first. A keychain
                // named twice is entered twice.
                q.keychains.push_back(*keychain);
            }
        } else if (name == kSecUseKeychain) {
            const SecKeychainRef* keychain = value.keychain();
            if (!keychain || !*keychain) return errSecParam;
            // A search uses this keychain only if none has been collected so far, while an add
            // replaces what is there, so it has one target.
            if (q.keychains.empty() || purpose == Purpose::Add) q.keychains.assign(1, *keychain);
        } else if (name == kSecMatchLimit && purpose != Purpose::Add) {
            const ns::Value* v = value.value();
            const std::string* text = v ? v->string() : nullptr;
            q.limitGiven = true;
            // Zero and negative numbers are refused, since 0 is the internal sign for no limit and
            // would otherwise turn into a request for everything.
            if (text && *text == kSecMatchLimitOne)
                q.limit = 1;
            else if (text && *text == kSecMatchLimitAll)
                q.limit = 0;
            else if (auto n = v && v->isInteger() ? v->int64Value() : std::nullopt; n && *n > 0)
                q.limit = static_cast<size_t>(*n);
            else
                return errSecParam;
        } else if (name == kSecReturnData) {
            if (readBool(value, q.returnData) != errSecSuccess) return errSecParam;
        } else if (name == kSecReturnRef) {
            if (readBool(value, q.returnRef) != errSecSuccess) return errSecParam;
        } else if (name == kSecReturnAttributes) {
            if (readBool(value, q.returnAttributes) != errSecSuccess) return errSecParam;
        } else if (name == kSecValueRef) {
            q.ref = &value;
        } else if (name == kSecValueData && purpose == Purpose::Add) {
            // In a search the value data falls through to the attribute rules and is refused, so
            // items cannot be looked up by their secret.
            q.valueData = &value;
        } else {
            const AttributeRule* rule = findRule(rules, name);
            if (!rule || !value.value()) return errSecParam;
            // Derived certificate attributes are not set by the caller.
            if (purpose == Purpose::Add && q.itemClass == kSecClassCertificate && rule->name != kSecAttrLabel)
                return errSecParam;
            auto v = normalised(*rule, *value.value());
            if (!v) return errSecParam;
            // Stored in normalised form, so matches can compare it directly with the item's
            // fields.
            q.match[name] = std::move(*v);
        }
    }
    // The search takes its keychains from the list, else from the reference it is given.
    if (q.keychains.empty() && q.ref) {
        // Certificates, and identities through their certificate, may know the keychain they came
        // from. No keychain is taken from a key reference, so a query by key has to name one.
        if (const SecCertificateRef* c = q.ref->certificate(); c && *c && (*c)->keychain())
            q.keychains.push_back((*c)->keychain());
        else if (const SecIdentityRef* i = q.ref->identity();
                 i && *i && (*i)->certificate() && (*i)->certificate()->keychain())
            q.keychains.push_back((*i)->certificate()->keychain());
    }
    // There is no fallback to a default keychain. Success therefore guarantees a non-empty list,
    // which SecItemAdd relies on when it takes the front.
    if (q.keychains.empty()) return errSecNoDefaultKeychain;
    return errSecSuccess;
}

std::string_view classOf(ItemClass c) {
    switch (c) {
        case ItemClass::GenericPassword:
            return kSecClassGenericPassword;
        case ItemClass::Certificate:
            return kSecClassCertificate;
        case ItemClass::Key:
            return kSecClassKey;
    }
    return {};
}

// The item's data is not among the attributes; resultOf adds it only when the caller asked for it.
ns::Dictionary attributesOf(const Item& item) {
    ns::Dictionary a;
    a[std::string(kSecClass)] = std::string(classOf(item.itemClass));
    a[std::string(kSecAttrLabel)] = item.label;
    switch (item.itemClass) {
        case ItemClass::GenericPassword:
            a[std::string(kSecAttrAccount)] = item.account;
            a[std::string(kSecAttrService)] = item.service;
            a[std::string(kSecAttrDescription)] = item.description;
            break;
        case ItemClass::Certificate:
            a[std::string(kSecAttrSerialNumber)] = item.serial;
            a[std::string(kSecAttrIssuer)] = item.issuer;
            a[std::string(kSecAttrSubject)] = item.subject;
            a[std::string(kSecAttrPublicKeyHash)] = item.publicKeyHash;
            break;
        case ItemClass::Key:
            a[std::string(kSecAttrKeyClass)] =
                std::string(item.privateKey ? kSecAttrKeyClassPrivate : kSecAttrKeyClassPublic);
            a[std::string(kSecAttrApplicationLabel)] = item.publicKeyHash;
            // A constant, because keyOf reads stored keys as RSA only.
            a[std::string(kSecAttrKeyType)] = std::string(kSecAttrKeyTypeRSA);
            break;
    }
    return a;
}

// The item's value of a queryable attribute, in the form queries hold; null for one it does not have.
// Compared in place: a query looks at every item of the keychain.
bool attributeEquals(const Item& item, std::string_view name, const ns::Value& value) {
    // A value of another kind than the field compares as unequal and is not an error.
    auto text = [&](const std::string& field) {
        const std::string* s = value.string();
        return s && *s == field;
    };
    auto bytes = [&](const ns::Data& field) {
        const ns::Data* d = value.data();
        return d && *d == field;
    };
    // Tested before the switch because the label is the one attribute that all three classes
    // share.
    if (name == kSecAttrLabel) return text(item.label);
    switch (item.itemClass) {
        case ItemClass::GenericPassword:
            if (name == kSecAttrAccount) return text(item.account);
            if (name == kSecAttrService) return text(item.service);
            if (name == kSecAttrDescription) return text(item.description);
            return false;
        case ItemClass::Certificate:
            if (name == kSecAttrSerialNumber) return bytes(item.serial);
            if (name == kSecAttrIssuer) return bytes(item.issuer);
            if (name == kSecAttrSubject) return bytes(item.subject);
            if (name == kSecAttrPublicKeyHash) return bytes(item.publicKeyHash);
            return false;
        case ItemClass::Key:
            if (name == kSecAttrKeyClass)
                return text(item.privateKey ? std::string(kSecAttrKeyClassPrivate)
                                            : std::string(kSecAttrKeyClassPublic));
            if (name == kSecAttrApplicationLabel) return bytes(item.publicKeyHash);
            return false;
    }
    return false;
}

// All conditions must hold. An empty dictionary matches every item, so a query with just a class
// selects the whole class.
bool matches(const Item& item, const ns::Dictionary& match) {
    for (const auto& [name, value] : match)
        if (!attributeEquals(item, name, value)) return false;
    return true;
}

// Encodes the public half even when given a private key, so both keys of a pair have the same
// hash. A null key or a failed encoding gives an empty result.
ns::Data publicKeyHashOf(const SecKeyRef& key) {
    unsigned char* der = nullptr;
    const int n = key && key->pkey() ? i2d_PublicKey(key->pkey(), &der) : -1;
    ns::Data hash;
    if (n > 0) {
        hash.resize(20);
        EVP_Digest(der, static_cast<size_t>(n), hash.data(), nullptr, EVP_sha1(), nullptr);
    }
    OPENSSL_free(der);
    return hash;
}

// Whether the item is the one the reference names (same certificate bytes, same key).
std::optional<bool> isReferenced(const Item& item, const SecValue& ref) {
    if (const SecCertificateRef* c = ref.certificate()) {
        if (!*c) return std::nullopt;
        return item.itemClass == ItemClass::Certificate && item.data == (*c)->data();
    }
    if (const SecIdentityRef* i = ref.identity()) {
        if (!*i || !(*i)->certificate()) return std::nullopt;
        // An identity reference is compared by its certificate alone; its key plays no part here.
        return item.itemClass == ItemClass::Certificate && item.data == (*i)->certificate()->data();
    }
    if (const SecKeyRef* k = ref.key()) {
        if (!*k) return std::nullopt;
        // Both keys of a pair share one hash, so isPrivate is needed to tell them apart.
        return item.itemClass == ItemClass::Key && item.privateKey == (*k)->isPrivate() &&
               item.publicKeyHash == publicKeyHashOf(*k);
    }
    return std::nullopt;
}

ItemClass storedClass(std::string_view itemClass) {
    if (itemClass == kSecClassGenericPassword) return ItemClass::GenericPassword;
    if (itemClass == kSecClassKey) return ItemClass::Key;
    return ItemClass::Certificate;  // certificates, and identities through their certificates
}

// A found item: its keychain, a copy of it, and for an identity its private key.
struct Found {
    SecKeychainRef keychain;
    Item item;
    std::optional<Item> privateKey;
};

// Appends to a list shared by the whole search, under the keychain's mutex from refresh to the
// last copy.
OSStatus findIn(const SecKeychainRef& keychain, const Query& q, std::vector<Found>& found) {
    std::lock_guard guard(keychain->mutex);
    // Must come before contents is read; when it fails, the search ends with its status and the
    // contents are not used.
    OSStatus status = detail::refresh(*keychain);
    if (status != errSecSuccess) return status;
    const auto& items = keychain->contents.items;
    const ItemClass wanted = storedClass(q.itemClass);
    for (const Item& item : items) {
        // Counts matches from earlier keychains too: with a limit of 3 and two found before, at
        // most one more is taken here.
        if (q.limit && found.size() >= q.limit) break;
        if (item.itemClass != wanted || !matches(item, q.match)) continue;
        if (q.ref) {
            auto referenced = isReferenced(item, *q.ref);
            // Reached only when an item already fits the class and attributes. If none does, an
            // unusable reference leads to no match instead of this error.
            if (!referenced) return errSecParam;
            if (!*referenced) continue;
        }
        Found f{keychain, item, std::nullopt};
        if (q.itemClass == kSecClassIdentity) {
            // The identity of a certificate is its pairing with the private key of its public key.
            auto key = std::find_if(items.begin(), items.end(), [&](const Item& k) {
                return k.itemClass == ItemClass::Key && k.privateKey && k.publicKeyHash == item.publicKeyHash;
            });
            if (key == items.end()) continue;
            f.privateKey = *key;
        }
        found.push_back(std::move(f));
    }
    return errSecSuccess;
}

// Visits keychains in query order and stops at the first error, even if earlier keychains gave
// matches.
OSStatus find(const Query& q, std::vector<Found>& found) {
    for (const SecKeychainRef& keychain : q.keychains) {
        const OSStatus status = findIn(keychain, q, found);
        if (status != errSecSuccess) return status;
        // Leaves before the next keychain is locked and refreshed, so a failure there cannot spoil
        // a search that is already satisfied.
        if (q.limit && found.size() >= q.limit) break;
    }
    return errSecSuccess;
}

SecKeyRef keyOf(const Item& item) {
    // The decoder moves the pointer it is given, so it gets a local copy. Private and public keys
    // are stored in different DER structures, hence the choice by privateKey; bytes that do not
    // parse give null.
    const unsigned char* p = item.data.data();
    EVP_PKEY* pkey = item.privateKey ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(item.data.size()))
                                     : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(item.data.size()));
    return pkey ? SecKey::make(pkey, item.privateKey) : nullptr;
}

OSStatus referenceOf(const Found& f, const Query& q, SecValue& out) {
    // A password has no reference object, so asking for one is a parameter error.
    if (q.itemClass == kSecClassGenericPassword) return errSecParam;
    if (q.itemClass == kSecClassKey) {
        SecKeyRef key = keyOf(f.item);
        if (!key) return errSecInvalidKeychain;
        out = key;
        return errSecSuccess;
    }
    // The certificate carries its keychain along, which lets a later query that holds just this
    // reference find where to search.
    auto certificate = std::make_shared<const SecCertificate>(f.item.data, f.keychain);
    if (q.itemClass == kSecClassCertificate) {
        out = SecCertificateRef(certificate);
        return errSecSuccess;
    }
    // Set for every identity result, because findIn drops certificates that have no private key.
    SecKeyRef key = keyOf(*f.privateKey);
    if (!key) return errSecInvalidKeychain;
    out = std::make_shared<const SecIdentity>(certificate, key);
    return errSecSuccess;
}

// A request without attributes yields a bare value; one with attributes yields a dictionary that
// also holds the data and reference if requested. trust is added only when it has a value.
OSStatus resultOf(const Found& f, const Query& q, const std::optional<uint32_t>& trust, SecValue& out) {
    SecValue data, ref;
    if (q.returnData) {
        // An identity is a certificate and a key together, so it has no single data value to
        // return.
        if (q.itemClass == kSecClassIdentity) return errSecParam;
        data = f.item.data;
    }
    if (q.returnRef) {
        const OSStatus status = referenceOf(f, q, ref);
        if (status != errSecSuccess) return status;
    }
    if (!q.returnAttributes) {
        // Data takes precedence over the reference when both were requested without attributes.
        // With neither requested, the result is an empty SecValue.
        out = q.returnData ? data : ref;
        return errSecSuccess;
    }
    SecDictionary attributes;
    for (auto& [name, value] : attributesOf(f.item)) attributes[name] = std::move(value);
    // The found item is the certificate, so attributesOf reported the certificate class; the
    // caller asked for an identity and gets that class back.
    if (q.itemClass == kSecClassIdentity) attributes[std::string(kSecClass)] = std::string(kSecClassIdentity);
    if (trust) attributes[std::string(kSecTrustSettingsResult)] = *trust;
    if (q.returnData) attributes[std::string(kSecValueData)] = std::move(data);
    if (q.returnRef) attributes[std::string(kSecValueRef)] = std::move(ref);
    out = std::move(attributes);
    return errSecSuccess;
}

}  // namespace

OSStatus SecItemCopyMatching(const SecDictionary& query, SecValue* result) {
    Query q;
    OSStatus status = parse(query, Purpose::Search, q);
    if (status != errSecSuccess) return status;
    std::vector<Found> found;
    status = find(q, found);
    if (status != errSecSuccess) return status;
    if (found.empty()) return errSecItemNotFound;
    // A null result turns the call into an existence test: the matches are found but no values are
    // built.
    if (!result) return errSecSuccess;
    // The trust settings are read once per query.
    std::optional<detail::TrustResults> settings;
    // Leaves certificates and identities, the two classes whose results can carry a trust setting.
    if (q.returnAttributes && q.itemClass != kSecClassGenericPassword && q.itemClass != kSecClassKey)
        settings = detail::loadTrustResults();
    SecArray all;
    for (const Found& f : found) {
        SecValue one;
        std::optional<uint32_t> trust;
        // The settings are keyed by the SHA-1 of the whole certificate in hex, not by its public
        // key hash. A certificate without an entry gets no trust attribute.
        if (settings)
            if (auto it = settings->find(detail::sha1Hex(f.item.data)); it != settings->end()) trust = it->second;
        status = resultOf(f, q, trust, one);
        if (status != errSecSuccess) return status;
        all.push_back(std::move(one));
    }
    // The shape follows the limit, not the number of matches: a limit of 5 with one match still
    // gives an array of one. The front exists because an empty search returned earlier.
    if (q.limit == 1)
        *result = std::move(all.front());
    else
        *result = std::move(all);
    return errSecSuccess;
}

namespace detail {

// Stores an item in the keychain (unlocked), refusing a duplicate.
OSStatus addItem(const SecKeychainRef& keychain, Item item) {
    // Held across the duplicate test and the insertion, so two adds of the same item cannot both
    // pass the test.
    std::lock_guard guard(keychain->mutex);
    return change(*keychain, [&](kf::Contents& contents) {
        for (const Item& other : contents.items) {
            if (other.itemClass != item.itemClass) continue;
            // Sameness depends on the class: account and service for a password, issuer and serial
            // for a certificate, hash and half for a key. The label and data do not count, so a
            // password with a new secret but the same account and service is refused, while both
            // keys of a pair can be stored.
            const bool same = item.itemClass == ItemClass::GenericPassword
                                  ? other.account == item.account && other.service == item.service
                              : item.itemClass == ItemClass::Certificate
                                  ? other.issuer == item.issuer && other.serial == item.serial
                                  : other.publicKeyHash == item.publicKeyHash && other.privateKey == item.privateKey;
            if (same) return errSecDuplicateItem;
        }
        contents.items.push_back(item);
        return errSecSuccess;
    });
}

}  // namespace detail

OSStatus SecItemAdd(const SecDictionary& attributes, SecValue* result) {
    Query q;
    OSStatus status = parse(attributes, Purpose::Add, q);
    if (status != errSecSuccess) return status;
    Item item;
    item.itemClass = storedClass(q.itemClass);
    // Used for text attributes only. parse has checked their kind, so the string pointer is not
    // null here; an absent attribute reads as empty.
    auto text = [&](std::string_view name) {
        auto it = q.match.find(name);
        return it == q.match.end() ? std::string() : *it->second.string();
    };
    item.label = text(kSecAttrLabel);
    if (q.itemClass == kSecClassGenericPassword) {
        if (q.ref) return errSecParam;
        item.account = text(kSecAttrAccount);
        item.service = text(kSecAttrService);
        item.description = text(kSecAttrDescription);
        // A password may be added without value data. It is stored with empty data, which is a
        // valid item in the file format.
        if (q.valueData) {
            const ns::Value* v = q.valueData->value();
            if (!v || !v->data()) return errSecParam;
            item.data = *v->data();
        }
    } else if (q.itemClass == kSecClassCertificate) {
        // The bytes must come from a certificate reference; raw value data is refused, even
        // alongside one.
        const SecCertificateRef* certificate = q.ref ? q.ref->certificate() : nullptr;
        if (!certificate || !*certificate || q.valueData) return errSecParam;
        item.data = (*certificate)->data();
        // Fills issuer, subject, serial and hash from the certificate itself. Without them the
        // duplicate test would compare empty fields, and the stored item would lack what look-ups
        // need.
        if (!kf::fillCertificate(item)) return errSecParam;
        // Tests whether the label was given, not whether it is empty, so an explicit empty label
        // is kept and not replaced by the common name.
        if (!q.match.contains(kSecAttrLabel)) {
            std::string commonName;
            if (SecCertificateCopyCommonName(*certificate, &commonName) == errSecSuccess) item.label = commonName;
        }
    } else {
        // Keys come from SecKeyGeneratePair; identities are made of what is stored.
        return errSecParam;
    }
    status = detail::addItem(q.keychains.front(), item);
    if (status != errSecSuccess || !result) return status;
    Found f{q.keychains.front(), item, std::nullopt};
    // A caller who passes a result but names no form gets the attributes.
    q.returnAttributes = q.returnAttributes || (!q.returnData && !q.returnRef);
    std::optional<uint32_t> trust;
    if (item.itemClass == ItemClass::Certificate) trust = adminTrustResult(item.data);
    return resultOf(f, q, trust, *result);
}

// Applies one set of changes to all matching items in each listed keychain. A match limit in the
// query is accepted but does not narrow the update.
OSStatus SecItemUpdate(const SecDictionary& query, const SecDictionary& attributesToUpdate) {
    Query q;
    OSStatus status = parse(query, Purpose::Search, q);
    if (status != errSecSuccess) return status;
    if (q.itemClass == kSecClassIdentity) return errSecParam;
    // The changes: the class's own attributes (a certificate's label only) and the value data.
    const auto rules = rulesOf(q.itemClass);
    ns::Dictionary changes;
    std::optional<ns::Data> newData;
    for (const auto& [name, value] : attributesToUpdate) {
        // The class may be repeated among the changes but cannot be altered: another value is an
        // error, and the same value changes nothing.
        if (name == kSecClass) {
            if (!value.value() || value.value()->string() == nullptr || *value.value()->string() != q.itemClass)
                return errSecParam;
            continue;
        }
        // Only a password's data can be replaced. For certificates and keys the name falls through
        // to the rules, which do not list it, so it is refused.
        if (name == kSecValueData && q.itemClass == kSecClassGenericPassword) {
            if (!value.value() || !value.value()->data()) return errSecParam;
            newData = *value.value()->data();
            continue;
        }
        const AttributeRule* rule = findRule(rules, name);
        // Requiring text shuts out a certificate's derived fields as well as a key's class and
        // hash, which must keep agreeing with the stored bytes.
        if (!rule || rule->kind != Kind::Text || !value.value() || !value.value()->string()) return errSecParam;
        changes[name] = *value.value();
    }
    // Becomes true once one keychain was changed, so keychains without a match do not turn the
    // whole call into an error.
    bool any = false;
    for (const SecKeychainRef& keychain : q.keychains) {
        std::lock_guard guard(keychain->mutex);
        // Matching and editing happen in one callback under the mutex. The edits come before the
        // collision test, and the callback reports a collision through its status.
        status = detail::change(*keychain, [&](kf::Contents& contents) {
            const ItemClass wanted = storedClass(q.itemClass);
            bool changed = false;
            for (Item& item : contents.items) {
                if (item.itemClass != wanted || !matches(item, q.match)) continue;
                if (q.ref) {
                    auto referenced = isReferenced(item, *q.ref);
                    if (!referenced) return errSecParam;
                    if (!*referenced) continue;
                }
                for (const auto& [name, value] : changes) {
                    const std::string& text = *value.string();
                    if (name == kSecAttrLabel)
                        item.label = text;
                    else if (name == kSecAttrAccount)
                        item.account = text;
                    else if (name == kSecAttrService)
                        item.service = text;
                    else if (name == kSecAttrDescription)
                        item.description = text;
                }
                if (newData) item.data = *newData;
                changed = true;
            }
            // Returned before the pair comparison, so a keychain with no matching item is passed
            // over without that work.
            if (!changed) return errSecItemNotFound;
            // A changed account or service may not collide with another password.
            for (size_t i = 0; i < contents.items.size(); ++i)
                for (size_t j = i + 1; j < contents.items.size(); ++j) {
                    const Item& a = contents.items[i];
                    const Item& b = contents.items[j];
                    if (a.itemClass == ItemClass::GenericPassword && b.itemClass == ItemClass::GenericPassword &&
                        a.account == b.account && a.service == b.service)
                        return errSecDuplicateItem;
                }
            return errSecSuccess;
        });
        if (status == errSecItemNotFound) continue;
        if (status != errSecSuccess) return status;
        any = true;
    }
    return any ? errSecSuccess : errSecItemNotFound;
}

// Removes matching items and afterwards reports the deleted certificates to the trust settings.
// Identities are refused, as they are a pairing of two items and not an item themselves.
OSStatus SecItemDelete(const SecDictionary& query) {
    Query q;
    OSStatus status = parse(query, Purpose::Search, q);
    if (status != errSecSuccess) return status;
    if (q.itemClass == kSecClassIdentity) return errSecParam;
    // The parsed default of one suits a search; here 0, meaning all, takes its place unless the
    // caller set a limit.
    if (!q.limitGiven) q.limit = 0;
    size_t deleted = 0;
    std::vector<ns::Data> certificates;
    for (const SecKeychainRef& keychain : q.keychains) {
        if (q.limit && deleted >= q.limit) break;
        std::lock_guard guard(keychain->mutex);
        // Collects certificate bytes for this keychain only, and is merged into the overall list
        // once the change has succeeded.
        std::vector<ns::Data> gone;
        status = detail::change(*keychain, [&](kf::Contents& contents) {
            const ItemClass wanted = storedClass(q.itemClass);
            size_t here = 0;
            std::vector<Item> kept;
            gone.clear();
            for (Item& item : contents.items) {
                // The limit spans keychains: with a limit of 3, two deleted earlier and one here,
                // 2 + 1 reaches 3 and the next match is kept.
                bool drop =
                    item.itemClass == wanted && matches(item, q.match) && !(q.limit && deleted + here >= q.limit);
                if (drop && q.ref) {
                    auto referenced = isReferenced(item, *q.ref);
                    // The callback returns before contents.items is replaced by the kept list and
                    // before the total is raised.
                    if (!referenced) return errSecParam;
                    drop = *referenced;
                }
                if (drop) {
                    ++here;
                    if (item.itemClass == ItemClass::Certificate) gone.push_back(item.data);
                } else {
                    // Moved only after all tests on the item are done. Kept items stay in their
                    // original order, which is the order queries return them in.
                    kept.push_back(std::move(item));
                }
            }
            // When nothing matched, the callback leaves before the list is assigned, and the loop
            // goes on to the next keychain.
            if (!here) return errSecItemNotFound;
            contents.items = std::move(kept);
            deleted += here;
            return errSecSuccess;
        });
        if (status == errSecItemNotFound) continue;
        if (status != errSecSuccess) return status;
        // Passed on after the loop, when this function no longer holds a keychain's mutex.
        certificates.insert(certificates.end(), gone.begin(), gone.end());
    }
    if (!deleted) return errSecItemNotFound;
    // A deleted certificate is no longer trusted as a root.
    if (!certificates.empty()) detail::certificatesDeleted(certificates);
    return errSecSuccess;
}

namespace {

// The DER certificates of PEM text (any number) or of one DER certificate.
std::optional<std::vector<ns::Data>> certificatesIn(const ns::Data& bytes, SecExternalFormat& format) {
    std::vector<ns::Data> out;
    // The size cap also keeps the conversion to int for the memory BIO in range.
    if (bytes.empty() || bytes.size() > kf::kMaxFileSize) return std::nullopt;
    if (X509* cert = parseCertificateDer(bytes)) {
        X509_free(cert);
        format = kSecFormatX509Cert;
        out.push_back(bytes);
        return out;
    }
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    // Reads until no further certificate can be read, be it the end of the text or a damaged
    // block; those read before are kept. PEM blocks of other types are skipped by the reader.
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        // PEM certificates are encoded again as DER, so both input forms lead to the same kind of
        // stored data.
        ns::Data der = certificateDer(cert);
        if (!der.empty()) out.push_back(std::move(der));
        X509_free(cert);
    }
    BIO_free(bio);
    if (out.empty()) return std::nullopt;
    format = kSecFormatPEMSequence;
    return out;
}

}  // namespace

// format and itemType are both input and output: on entry they restrict what is accepted, and once
// the bytes are recognised they receive what was found. Either may be null.
OSStatus SecItemImport(const ns::Data& bytes, SecExternalFormat* format, SecExternalItemType* itemType,
                       uint32_t /*flags*/, const void* keyParams, const SecKeychainRef& keychain, SecArray* outItems) {
    if (!keychain || keyParams) return errSecParam;
    if (itemType && *itemType != kSecItemTypeUnknown && *itemType != kSecItemTypeCertificate)
        return errSecUnknownFormat;
    SecExternalFormat found = kSecFormatUnknown;
    auto certificates = certificatesIn(bytes, found);
    if (!certificates) return errSecUnknownFormat;
    if (format && *format != kSecFormatUnknown && *format != found) return errSecUnknownFormat;
    if (format) *format = found;
    if (itemType) *itemType = kSecItemTypeCertificate;
    // Cleared before the first addition, so after this point the list holds just the references of
    // certificates this call stored.
    if (outItems) outItems->clear();
    OSStatus result = errSecSuccess;
    for (ns::Data& der : *certificates) {
        Item item;
        item.itemClass = ItemClass::Certificate;
        item.data = std::move(der);
        if (!kf::fillCertificate(item)) return errSecUnknownFormat;
        std::string commonName;
        // Built before the item is added because the common name, which becomes the label, is read
        // from it. It also carries the keychain for later queries.
        auto reference = std::make_shared<const SecCertificate>(item.data, keychain);
        if (SecCertificateCopyCommonName(reference, &commonName) == errSecSuccess) item.label = commonName;
        const OSStatus status = detail::addItem(keychain, item);
        if (status == errSecSuccess && outItems) outItems->push_back(SecCertificateRef(reference));
        // Remembers the first failure, and a duplicate does not stop the loop. If the second of
        // three certificates is already stored, the first and third are added and listed, and the
        // call returns errSecDuplicateItem.
        if (status != errSecSuccess && result == errSecSuccess) result = status;
        if (status != errSecSuccess && status != errSecDuplicateItem) return status;
    }
    return result;
}

OSStatus SecItemExport(const SecValue& item, SecExternalFormat format, uint32_t /*flags*/, const void* keyParams,
                       ns::Data* exported) {
    if (!exported || keyParams) return errSecParam;
    // Public keys leave as SubjectPublicKeyInfo, which names the algorithm, unlike the bare form
    // in which keyOf reads them. A private key fails this test and ends at errSecUnimplemented.
    if (const SecKeyRef* key = item.key(); key && *key && format == kSecFormatOpenSSL && !(*key)->isPrivate()) {
        unsigned char* der = nullptr;
        const int n = i2d_PUBKEY((*key)->pkey(), &der);
        if (n <= 0) return errSecInternalComponent;
        exported->assign(der, der + n);
        OPENSSL_free(der);
        return errSecSuccess;
    }
    // An unknown format is taken as DER for a certificate, so the stored bytes are copied out
    // unchanged.
    if (const SecCertificateRef* c = item.certificate();
        c && *c && (format == kSecFormatX509Cert || format == kSecFormatUnknown)) {
        *exported = (*c)->data();
        return errSecSuccess;
    }
    return errSecUnimplemented;
}

}  // namespace sec
