/*
 * Generates an RSA key pair in a keychain, stores a one-day certificate for it there, and returns
 * a signed certificate request for the same key. NanoCSRMaker::makeRequest sets the order: key
 * pair, key identifier, certificate with its identity check, then the request. The certificate and
 * the request are both finished by signedStructure, which signs bytes that are already encoded.
 * Nothing is kept in memory between calls; the keychain holds the lasting state.
 */
#include "Keyhold/Service/NanoIssuer.h"

#include "Frameworks/Security/SecBase.h"
#include "Keyhold/Service/CryptoServices.h"

namespace {

using Klass = NanoDER::Klass;
using Tag = NanoDER::Tag;

std::string issuerKey(std::string_view k) { return std::string(k); }

// A SEQUENCE of elements that are already encoded.
NanoDER sequenceOf(const std::vector<ns::Data>& encoded) {
    return NanoDER(Klass::universal, Tag::sequence, true, encoded);
}

// The serial number as the keychain compares it: its value's bytes without the sign byte.
ns::Data serialValue(int64_t serialNumber) {
    // The value 128 encodes as 02 02 00 80: dropping the two header bytes leaves 00 80, and the
    // loop strips the leading zero to give 80. The loop keeps the last byte, so 0 stays a single
    // 00.
    const ns::Data der = NanoDER::int64(serialNumber).bytes;
    // A 64-bit integer has at most eight value bytes, so its length fits in one byte and the value
    // starts at offset 2.
    ns::Data value(der.begin() + 2, der.end());  // one identifier byte, one length byte
    while (value.size() > 1 && value.front() == 0) value.erase(value.begin());
    return value;
}

}  // namespace

NanoCAValidity NanoCAValidity::oneDayFrom(const ns::Date& now) {
    return {now, now.dateByAddingTimeInterval(kTemporaryLifetime)};
}

NanoDER NanoCAValidity::der() const {
    return NanoDER::sequence({NanoDER::utcTime(notBefore), NanoDER::utcTime(notAfter)});
}

SecKeyPair makeKeyPair(const std::string& label, int64_t keySize, const sec::SecKeychainRef& keychain) {
    // Being permanent, the pair is stored in this keychain as it is generated, before any
    // certificate for it exists.
    return SecKeyGeneratePair({{issuerKey(sec::kSecAttrKeyType), issuerKey(sec::kSecAttrKeyTypeRSA)},
                               {issuerKey(sec::kSecUseKeychain), keychain},
                               {issuerKey(sec::kSecAttrKeySizeInBits), keySize},
                               {issuerKey(sec::kSecAttrIsPermanent), true},
                               {issuerKey(sec::kSecAttrLabel), label}});
}

NanoDER sha256WithRSAEncryption() {
    // The NULL parameter belongs to the identifier of RSA signatures. A certificate carries this
    // structure twice, inside the signed part and beside the signature, and the two must be equal,
    // so both come from here.
    return NanoDER::sequence({NanoDER::objectIdentifier({1, 2, 840, 113549, 1, 1, 11}), NanoDER::null()});
}

NanoDER signedStructure(const NanoDER& toBeSigned, const sec::SecKeyRef& privateKey) {
    // The digest covers the whole encoding, tag and length included, and the same bytes go into
    // the result below. Changing or re-encoding them in between would invalidate the signature.
    const ns::Data digest = SecCreateDigest(kSecDigestSHA256, toBeSigned.bytes);
    const ns::Data signature = SecKeyCreateDigestSignature(digest, privateKey, kSecDigestSHA256);
    // A signature is whole bytes, so the bit string has 0 unused bits.
    return NanoDER::sequence({toBeSigned, sha256WithRSAEncryption(), NanoDER::bitString(signature, 0)});
}

ns::Data subjectPublicKeyInfo(const sec::SecKeyRef& publicKey) {
    ns::Data exported;
    // For a public key this format already includes the algorithm identifier, so callers insert
    // the result as a finished element.
    const OSStatus status = sec::SecItemExport(publicKey, sec::kSecFormatOpenSSL, 0, nullptr, &exported);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemExport");
    return exported;
}

// ---- the temporary certificate ----

NanoDER NanoIssuer::tbsCertificateFor(const NanoDER& subject, const NanoDER& issuer, const NanoCAValidity& validity,
                                      const std::vector<ns::Data>& extensions, int64_t serialNumber,
                                      const ns::Data& subjectPublicKeyInfo) {
    // Versions count from 0, so 2 means version 3, the one that allows extensions. The [0] tag
    // wraps the integer instead of replacing its tag.
    const NanoDER version(Klass::contextSpecific, Tag(0), true, std::vector<NanoDER>{NanoDER::int64(2)});
    const NanoDER extensionList(Klass::contextSpecific, Tag(3), true, std::vector<NanoDER>{sequenceOf(extensions)});
    // X.509 fixes this order. The issuer comes before the validity and the subject after it,
    // unlike the order of the parameters.
    return sequenceOf({version.bytes, NanoDER::int64(serialNumber).bytes, sha256WithRSAEncryption().bytes, issuer.bytes,
                       validity.der().bytes, subject.bytes, subjectPublicKeyInfo, extensionList.bytes});
}

std::optional<ns::Data> NanoIssuer::publicKeyHashOf(const sec::SecValue& addResult) {
    const sec::SecValue* attributes = &addResult;
    if (const sec::SecArray* list = addResult.array()) {
        if (list->empty()) return std::nullopt;
        attributes = &list->front();
    }
    const sec::SecValue* hash = attributes->find(sec::kSecAttrPublicKeyHash);
    // A missing attribute, one without a value and one that is not data all end as a null pointer
    // here, and the next line treats an empty hash the same way.
    const ns::Data* bytes = hash && hash->value() ? hash->value()->data() : nullptr;
    if (!bytes || bytes->empty()) return std::nullopt;
    return *bytes;
}

ns::Data NanoIssuer::save(const ns::Data& certificate, const NanoDER& issuer, int64_t serialNumber,
                          const sec::SecKeychainRef& keychain) {
    // Parsing comes before the delete, so bytes that are no certificate are refused while the
    // earlier certificate is still in place.
    const sec::SecCertificateRef reference = sec::SecCertificateCreateWithData(certificate);
    if (!reference) SecThrowError(sec::errSecUnknownFormat, "SecCertificateCreateWithData");
    // The keychain holds one certificate per issuer and serial number, and every temporary certificate of a
    // subject has the same pair: an earlier request's would refuse this one for good.
    const OSStatus removed = sec::SecItemDelete({{issuerKey(sec::kSecClass), issuerKey(sec::kSecClassCertificate)},
                                                 {issuerKey(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                                 {issuerKey(sec::kSecAttrIssuer), issuer.bytes},
                                                 {issuerKey(sec::kSecAttrSerialNumber), serialValue(serialNumber)},
                                                 {issuerKey(sec::kSecMatchLimit), issuerKey(sec::kSecMatchLimitAll)}});
    // Finding nothing to delete is normal, for instance on the first request for a name.
    if (removed != sec::errSecSuccess && removed != sec::errSecItemNotFound) SecThrowError(removed, "SecItemDelete");
    // The add is asked for the stored item's attributes because the hash among them is what
    // makeIdentity searches by.
    sec::SecValue added;
    const OSStatus status = sec::SecItemAdd({{issuerKey(sec::kSecClass), issuerKey(sec::kSecClassCertificate)},
                                             {issuerKey(sec::kSecUseKeychain), keychain},
                                             {issuerKey(sec::kSecValueRef), reference},
                                             {issuerKey(sec::kSecReturnAttributes), true}},
                                            &added);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemAdd");
    // Without the hash the identity cannot be looked for: the request fails rather than go on unchecked.
    auto hash = publicKeyHashOf(added);
    if (!hash) SecThrowError(sec::errSecItemNotFound, "SecItemCopyIdentityMatchingPublicKeyHash");
    return *hash;
}

void NanoIssuer::makeIdentity(const NanoDER& subject, const NanoDER& issuer, const NanoCAValidity& validity,
                              const std::vector<ns::Data>& extensions, int64_t serialNumber,
                              const sec::SecKeyRef& publicKey, const sec::SecKeyRef& privateKey,
                              const sec::SecKeychainRef& keychain) {
    // This runs before anything is signed or stored. It also keeps serialValue unambiguous: -1
    // encodes as 02 01 FF and 255 as 02 02 00 FF, and both would reduce to FF.
    if (serialNumber <= 0) throw NanoDER::Error("a certificate's serial number must be greater than 0");
    const NanoDER tbs =
        tbsCertificateFor(subject, issuer, validity, extensions, serialNumber, subjectPublicKeyInfo(publicKey));
    const NanoDER certificate = signedStructure(tbs, privateKey);
    const ns::Data hash = save(certificate.bytes, issuer, serialNumber, keychain);
    // Found later by its label; here only its existence counts.
    SecItemCopyIdentityMatchingPublicKeyHash(hash, keychain);
}

// ---- the request ----

NanoDER NanoCSRMaker::certificateRequestInfoFor(const NanoDER& name, const ns::Data& subjectPublicKeyInfo,
                                                const std::vector<ns::Data>& extensions) {
    // An attribute is an identifier followed by a SET of values; here the set holds one value, the
    // whole extension list.
    const NanoDER extensionRequest = NanoDER::sequence(
        {NanoDER::objectIdentifier({1, 2, 840, 113549, 1, 9, 14}), NanoDER::set({sequenceOf(extensions)})});
    // In a request the [0] tag replaces the SET tag of the attributes, so the attribute sits
    // directly inside it with no SET between.
    const NanoDER attributes(Klass::contextSpecific, Tag(0), true, std::vector<NanoDER>{extensionRequest});
    // The leading 0 is the request's version, which means version 1.
    return sequenceOf({NanoDER::int64(0).bytes, name.bytes, subjectPublicKeyInfo, attributes.bytes});
}

ns::Data NanoCSRMaker::makeRequest(const NanoDER& name, int64_t keySize, const std::string& keyLabel,
                                   const std::string& subjectAltName, const sec::SecKeychainRef& keychain,
                                   const ns::Date& now) {
    const SecKeyPair keys = makeKeyPair(keyLabel, keySize, keychain);
    ns::ErrorPtr error;
    const auto external = sec::SecKeyCopyExternalRepresentation(keys.publicKey, &error);
    if (!external) SecThrowError(sec::errSecInternalComponent, "SecKeyCopyExternalRepresentation");
    // The external form of an RSA public key is the bare key without an algorithm identifier, so
    // this hash differs from one taken over subjectPublicKeyInfo().
    const ns::Data keyIdentifier = SecCreateDigest(kSecDigestSHA1, *external);
    const NanoCAValidity validity = NanoCAValidity::oneDayFrom(now);
    // The same name is subject and issuer and the pair signs its own public key, which makes the
    // certificate self-signed. The serial number is 1 on each request, so save() replaces the last
    // certificate issued under this name.
    NanoIssuer::makeIdentity(name, name, validity, NanoDER::extensionsRequest(subjectAltName, keyIdentifier), 1,
                             keys.publicKey, keys.privateKey, keychain);
    // The unqualified extensionsRequest is this class's own member, which calls
    // NanoDER::csrExtensionsRequest. The certificate above uses NanoDER::extensionsRequest, so the
    // two lists come from different functions.
    const NanoDER info = certificateRequestInfoFor(name, subjectPublicKeyInfo(keys.publicKey),
                                                   extensionsRequest(subjectAltName, keyIdentifier));
    return signedStructure(info, keys.privateKey).bytes;
}
