/*
 * Turns DER bytes into a parsed certificate form and keeps such forms for reuse by the same bytes.
 * The constructor stores the bytes, then loadCertificateFromDERData parses them with OpenSSL and
 * fills the optional fields through the helpers in the unnamed namespace; a part the certificate
 * lacks leaves its field nullopt. NativeCertificateCache looks a form up by the full DER bytes
 * under one mutex and hands it out as a shared pointer to const, so a form outlives the call for
 * as long as a caller holds it.
 */
#include "Common/PlatformKit/crypto/NativeCertificate.h"

#include <arpa/inet.h>

#include <cstdio>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Frameworks/Security/X509Der.h"

namespace pk::crypto {

void X509Deleter::operator()(x509_st* cert) const { X509_free(cert); }

X509Ref ParseCertificate(const uint8_t* der, size_t length) { return X509Ref(sec::parseCertificateDer(der, length)); }

std::vector<uint8_t> CertificateDer(x509_st* cert) { return sec::certificateDer(cert); }

namespace {

std::optional<std::string> utf8Of(const ASN1_STRING* value) {
    if (!value) return std::nullopt;
    unsigned char* out = nullptr;
    // OpenSSL allocates the buffer and reports a failed conversion as a negative length. The text
    // is copied by length, so a zero byte inside it does not cut it, and the buffer then has to go
    // back through OPENSSL_free.
    const int length = ASN1_STRING_to_UTF8(&out, value);
    if (length < 0) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return text;
}

std::optional<std::string> firstCommonName(const X509_NAME* name) {
    if (!name) return std::nullopt;
    // The search begins after index -1, that is at the first entry, so of several common names the
    // first in encoded order wins.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return std::nullopt;
    return utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// Decides which attributes a summary shows: for a null result summaryOf leaves the attribute out,
// so a new case here changes the subject and issuer texts.
const char* shortNameOf(int nid) {
    switch (nid) {
        case NID_commonName:
            return "CN";
        case NID_countryName:
            return "C";
        case NID_localityName:
            return "L";
        case NID_stateOrProvinceName:
            return "ST";
        case NID_organizationName:
            return "O";
        case NID_organizationalUnitName:
            return "OU";
        case NID_pkcs9_emailAddress:
            return "E";
        default:
            return nullptr;
    }
}

// Joins the known attributes in encoded order: C=DE, serialNumber=42, CN=Agent 1 gives
// "/C=DE/CN=Agent 1", because serialNumber has no short name. A name without a known attribute
// gives an empty string, while a null name gives nullopt.
std::optional<std::string> summaryOf(const X509_NAME* name) {
    if (!name) return std::nullopt;
    std::string summary;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const char* shortName = shortNameOf(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        if (!shortName) continue;
        auto value = utf8Of(X509_NAME_ENTRY_get_data(entry));
        if (!value) continue;
        summary += "/";
        summary += shortName;
        summary += "=";
        summary += *value;
    }
    return summary;
}

// The content octets of the serial number INTEGER as they stand in the DER (OpenSSL's own value drops
// the leading 00 byte of a serial whose high bit is set).
std::optional<std::vector<uint8_t>> serialContentOctets(const std::vector<uint8_t>& der) {
    const unsigned char* p = der.data();
    const unsigned char* const end = der.data() + der.size();
    long length = 0;
    int tag = 0, xclass = 0;
    // Reads one tag and length and leaves p on the first content byte. Calling it again after a
    // SEQUENCE therefore steps into that sequence, not past it. ASN1_get_object signals a bad
    // header with bit 0x80.
    auto next = [&]() {
        if (p >= end) return false;
        const int ret = ASN1_get_object(&p, &length, &tag, &xclass, end - p);
        return (ret & 0x80) == 0;
    };
    if (!next() || tag != V_ASN1_SEQUENCE) return std::nullopt;  // Certificate
    if (!next() || tag != V_ASN1_SEQUENCE) return std::nullopt;  // TBSCertificate
    if (!next()) return std::nullopt;
    // The version is optional in DER, as version 1 is the default and is left out. When it is
    // there, its content is skipped as a whole: for A0 03 02 01 02 the three bytes after the
    // length are passed over, and the next header is that of the serial number.
    if (xclass == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // [0] version
        if (length > end - p) return std::nullopt;
        p += length;
        if (!next()) return std::nullopt;
    }
    if (xclass != V_ASN1_UNIVERSAL || tag != V_ASN1_INTEGER || length > end - p) return std::nullopt;
    return std::vector<uint8_t>(p, p + length);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that the leap day falls at the end of a year; January and
    // February belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
    // doe 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<pk::CUtcDateTime> dateOf(const ASN1_TIME* time) {
    struct tm parts {};
    // The null check has to come first, because ASN1_TIME_to_tm fills in the current time when it
    // is given a null pointer.
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // struct tm counts years from 1900 and months from 0, whereas daysFromCivil expects the full
    // year and months 1 to 12.
    const int64_t days = daysFromCivil(parts.tm_year + 1900LL, static_cast<unsigned>(parts.tm_mon + 1),
                                       static_cast<unsigned>(parts.tm_mday));
    const int64_t seconds = days * 86400 + parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
    return pk::CUtcDateTime(seconds * pk::CUtcDateTime::TicksPerSecond);
}

std::optional<std::string> altNameText(const GENERAL_NAME* name) {
    int type = 0;
    void* value = GENERAL_NAME_get0_value(name, &type);
    switch (type) {
        case GEN_EMAIL:
        case GEN_DNS:
        case GEN_URI: {
            const auto* text = static_cast<const ASN1_IA5STRING*>(value);
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                               static_cast<size_t>(ASN1_STRING_length(text)));
        }
        case GEN_IPADD: {
            const auto* bytes = static_cast<const ASN1_OCTET_STRING*>(value);
            char text[INET6_ADDRSTRLEN] = {};
            const int length = ASN1_STRING_length(bytes);
            // The octet count alone tells the address family: 4 is IPv4, 16 is IPv6. With another
            // length, family is 0 and the entry has no text.
            const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
            if (family && inet_ntop(family, ASN1_STRING_get0_data(bytes), text, sizeof text)) return std::string(text);
            return std::nullopt;
        }
        case GEN_DIRNAME:
            return summaryOf(static_cast<const X509_NAME*>(value));
        case GEN_RID: {
            char text[256] = {};
            // The final 1 asks for dotted digits even when OpenSSL knows a name for the object
            // identifier.
            if (OBJ_obj2txt(text, sizeof text, static_cast<const ASN1_OBJECT*>(value), 1) > 0) return std::string(text);
            return std::nullopt;
        }
        default:
            return std::nullopt;  // other names, X.400 and EDI party names have no text form
    }
}

}  // namespace

NativeCCertificate::NativeCCertificate(std::vector<uint8_t> der) : derData(std::move(der)) {
    loadCertificateFromDERData();
}

X509Ref NativeCCertificate::getCertificateRef() const { return ParseCertificate(derData.data(), derData.size()); }

std::string NativeCCertificate::helperFormSerialNumberString(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

void NativeCCertificate::loadCertificateFromDERData() {
    m_certificate = getCertificateRef();
    x509_st* const cert = m_certificate.get();
    // Bytes that do not parse are no error here: the form keeps derData, the optional fields stay
    // nullopt and certificate() returns null.
    if (!cert) return;
    const X509_NAME* subject = X509_get_subject_name(cert);
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    subjectName = firstCommonName(subject);
    issuerName = firstCommonName(issuer);
    if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert))
        subjectKeyIdentifier =
            std::vector<uint8_t>(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    subjectSummary = summaryOf(subject);
    issuerSummary = summaryOf(issuer);
    // The flag rests on the two names being equal; no signature is checked for it.
    isSelfSigned = subject && issuer && X509_NAME_cmp(subject, issuer) == 0;
    if (auto serial = serialContentOctets(derData)) serialNumber = helperFormSerialNumberString(*serial);
    int critical = -1;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr));
    // critical stays negative when the extension is not found and becomes 0 or 1 when it is. An
    // extension that is present but does not decode thus gives an empty list, while an absent one
    // leaves nullopt.
    if (names || critical >= 0) {
        std::vector<std::string> list;
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
            if (auto text = altNameText(sk_GENERAL_NAME_value(names, i))) list.push_back(std::move(*text));
        subjectAltNames = std::move(list);
    }
    // The list belongs to this function, and the texts taken from it are copies, so it can be
    // released here.
    GENERAL_NAMES_free(names);
    notBeforeDate = dateOf(X509_get0_notBefore(cert));
    notAfterDate = dateOf(X509_get0_notAfter(cert));
}

NativeCertificateCache& NativeCertificateCache::shared() {
    static NativeCertificateCache instance;
    return instance;
}

std::shared_ptr<const NativeCCertificate> NativeCertificateCache::getCachedCertificate(
    const std::vector<uint8_t>& der) {
    // Parsing inside the lock makes concurrent first uses of one blob parse it once.
    std::lock_guard lock(m_mutex);
    // A blob that failed to parse is kept and found like a good one, so it is not parsed again
    // either.
    if (auto hit = m_cache.find(der); hit != m_cache.end()) return hit->second;
    auto parsed = std::make_shared<const NativeCCertificate>(der);
    if (m_cache.size() < kMaxEntries) m_cache.emplace(der, parsed);
    return parsed;
}

}  // namespace pk::crypto
