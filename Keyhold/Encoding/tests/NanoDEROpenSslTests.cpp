// OpenSSL as the outside judge: what the encoder writes must read back, through OpenSSL's own DER
// parsers, as the values that were meant, with every byte consumed.
#include <date/date.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

#include "Frameworks/Security/OpenSslPointers.h"
#include "Keyhold/Encoding/NanoDER.h"
#include "Keyhold/Encoding/tests/Hex.h"

namespace {

using keyhold::test::hex;

// Takes OpenSSL's free function as a template argument, so the deleter is a type of its own and
// each pointer below releases its object with the matching function.
template <class T, void (*F)(T*)>
using Free = sec::openssl::Deleter<T, F>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using UtcTimePtr = std::unique_ptr<ASN1_UTCTIME, Free<ASN1_UTCTIME, ASN1_UTCTIME_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using KeyIdPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;
// A stack needs a second argument, the function that frees its elements, so it does not fit the
// one-argument form above. pop_free releases the elements and then the stack.
struct ExtendedKeyUsageFree {
    void operator()(EXTENDED_KEY_USAGE* p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
};
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, ExtendedKeyUsageFree>;
// The same for a stack of extensions, whose elements are freed along with it.
struct ExtensionsFree {
    void operator()(X509_EXTENSIONS* p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
};
using ExtensionsPtr = std::unique_ptr<X509_EXTENSIONS, ExtensionsFree>;

// OpenSSL's d2i over the whole of `der`: null unless it parses and uses every byte.
template <class Ptr, class Parse>
Ptr parseAll(const ns::Data& der, Parse parse) {
    // The d2i functions move this pointer past what they consumed, so it has to be a copy;
    // comparing it with the end of the data afterwards shows whether bytes were left over.
    const unsigned char* p = der.data();
    Ptr parsed(parse(nullptr, &p, static_cast<long>(der.size())));
    // A valid element followed by extra bytes counts as a failure; reset frees the parsed object
    // and the caller sees null.
    if (parsed && p != der.data() + der.size()) parsed.reset();
    return parsed;
}

std::string dotted(const ASN1_OBJECT* object) {
    char text[256];
    // The final 1 asks for the dotted number even where OpenSSL knows a name. The result is the
    // length the full text needs, so a value at or above the buffer size means the text was cut
    // off.
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    return n > 0 && size_t(n) < sizeof text ? std::string(text, size_t(n)) : "(unreadable)";
}

std::vector<int64_t> arcsOf(const std::string& text) {
    std::vector<int64_t> arcs;
    std::istringstream in(text);
    for (std::string arc; std::getline(in, arc, '.');) arcs.push_back(std::stoll(arc));
    return arcs;
}

// Copies the content, so the result stays valid after the OpenSSL object is freed.
ns::Data bytesOf(const ASN1_STRING* s) {
    const unsigned char* data = ASN1_STRING_get0_data(s);
    return ns::Data(data, data + ASN1_STRING_length(s));
}

TEST(NanoDEROpenSsl, IntegersReadBackAsTheirValues) {
    // The minimum is listed by itself because its negation does not fit in an int64_t, so the loop
    // below could not produce it.
    std::vector<int64_t> values{0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    // Takes each power of two and its neighbours with both signs, which covers the places where
    // the encoding grows by a byte, such as 127 and 128 or -128 and -129. k stops at 62 because 2
    // to the 63rd would overflow.
    for (int k = 0; k < 63; ++k) {
        const int64_t power = int64_t(1) << k;
        for (int64_t v : {power - 1, power, power + 1}) {
            values.push_back(v);
            values.push_back(-v);
        }
    }
    for (int64_t value : values) {
        // OpenSSL refuses a redundant leading byte, so this also judges minimality.
        const auto parsed = parseAll<IntegerPtr>(NanoDER::int64(value).bytes, d2i_ASN1_INTEGER);
        ASSERT_TRUE(parsed) << value;
        int64_t read = 0;
        // Returns 1 only if the number fits in an int64_t, so a wrongly added byte that changes
        // the magnitude cannot pass unnoticed.
        ASSERT_EQ(ASN1_INTEGER_get_int64(&read, parsed.get()), 1) << value;
        EXPECT_EQ(read, value);
    }
}

TEST(NanoDEROpenSsl, ObjectIdentifiersReadBackAsTheirArcs) {
    // Chosen around the limits: 2.47 gives 80 + 47 = 127, the last one-byte value, and 2.48 gives
    // 128, the first that needs two. 128, 16384 and 2097152 each need one group more than the
    // number before them. The last entry plus 80 exceeds an int64_t and works only in unsigned
    // arithmetic.
    for (const std::string text : {"1.2.840.113549.1.1.11", "2.5.29.37", "1.3.6.1.4.1.48861.10.3", "0.0", "0.39",
                                   "1.39.0.127.128.16383.16384.2097151.2097152", "2.47", "2.48", "2.999.3",
                                   "1.2.9223372036854775807", "2.9223372036854775807"}) {
        const auto parsed = parseAll<ObjectPtr>(NanoDER::objectIdentifier(arcsOf(text)).bytes, d2i_ASN1_OBJECT);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(dotted(parsed.get()), text);
    }
}

TEST(NanoDEROpenSsl, UtcTimesReadBackInTheirCentury) {
    using namespace std::chrono;
    // The first and last years that are allowed, a date before 1970 with negative seconds, the
    // turn of the century and a leap day.
    for (const auto day : {date::sys_days(date::year(1950) / 1 / 1), date::sys_days(date::year(1969) / 12 / 31),
                           date::sys_days(date::year(1999) / 12 / 31), date::sys_days(date::year(2000) / 2 / 29),
                           date::sys_days(date::year(2049) / 12 / 31)}) {
        const sys_seconds instant = sys_seconds(day) + hours(23) + minutes(59) + seconds(59);
        const auto secondsSinceEpoch = instant.time_since_epoch().count();
        // The added 0.75 must be dropped, not rounded up. For the last day of 1969 the count is
        // -1, so the encoder gets -0.75 + 0.5 = -0.25 and has to come back to -1.
        const auto parsed = parseAll<UtcTimePtr>(
            NanoDER::utcTime(ns::Date::dateWithTimeIntervalSince1970(double(secondsSinceEpoch) + 0.75)).bytes,
            d2i_ASN1_UTCTIME);
        ASSERT_TRUE(parsed) << secondsSinceEpoch;
        struct tm tm {};
        ASSERT_EQ(ASN1_TIME_to_tm(parsed.get(), &tm), 1);
        // timegm reads the fields as UTC; mktime would make the result depend on the machine's
        // time zone.
        EXPECT_EQ(timegm(&tm), secondsSinceEpoch);
    }
}

// The input spells the accented letter as e plus a combining accent and the Korean syllable as
// three separate letters, so the test fails if the text is written as it came.
TEST(NanoDEROpenSsl, NameReadsBackComposedAsUtf8Strings) {
    const ns::Data der = NanoPKI::name({NanoPKI::commonName("Ame\xCC\x81lie \xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"),
                                        NanoPKI::organizationalUnit("QV Agent")})
                             .bytes;
    const auto name = parseAll<NamePtr>(der, d2i_X509_NAME);
    ASSERT_TRUE(name);
    // Fatal on purpose, since both entries are fetched by index below.
    ASSERT_EQ(X509_NAME_entry_count(name.get()), 2);

    const X509_NAME_ENTRY* cn = X509_NAME_get_entry(name.get(), 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_UTF8STRING);
    // The accent and the Hangul syllable, each composed into one code point.
    const std::string composed = "Am\xC3\xA9lie \xED\x95\x9C";
    EXPECT_EQ(bytesOf(X509_NAME_ENTRY_get_data(cn)), ns::Data(composed.begin(), composed.end()));

    const X509_NAME_ENTRY* ou = X509_NAME_get_entry(name.get(), 1);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(ou)), NID_organizationalUnitName);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(ou)), V_ASN1_UTF8STRING);
    // The plain ASCII text QV Agent, which composition must leave unchanged.
    EXPECT_EQ(bytesOf(X509_NAME_ENTRY_get_data(ou)), hex("51 56 20 41 67 65 6E 74"));
}

// What one extension must read back as, through OpenSSL's own decoder of its value.
void expectExtension(const ns::Data& der, int nid, bool critical, const std::string& subjectAltName,
                     const ns::Data& keyIdentifier) {
    const auto extension = parseAll<ExtensionPtr>(der, d2i_X509_EXTENSION);
    ASSERT_TRUE(extension) << nid;
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension.get())), nid);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension.get()), critical ? 1 : 0) << nid;
    // Returns an object the caller owns, whose type depends on the extension. Each case below
    // therefore casts it to the type for its nid and puts it straight into the owning pointer with
    // the matching deleter.
    void* value = X509V3_EXT_d2i(extension.get());
    ASSERT_NE(value, nullptr) << nid;
    switch (nid) {
        case NID_key_usage: {
            // The loop below runs over 16 bits although one byte is written; OpenSSL reports 0 for
            // bits beyond the end, so a stray extra usage in a second byte would show up too.
            BitStringPtr usage(static_cast<ASN1_BIT_STRING*>(value));
            // digitalSignature, keyEncipherment and keyAgreement; nothing else.
            for (int bit = 0; bit < 16; ++bit)
                EXPECT_EQ(ASN1_BIT_STRING_get_bit(usage.get(), bit), bit == 0 || bit == 2 || bit == 4 ? 1 : 0) << bit;
            break;
        }
        case NID_basic_constraints: {
            BasicConstraintsPtr constraints(static_cast<BASIC_CONSTRAINTS*>(value));
            // The empty SEQUENCE holds neither field: OpenSSL fills in the default, false, for ca
            // and leaves pathlen null.
            EXPECT_EQ(constraints->ca, 0);
            EXPECT_EQ(constraints->pathlen, nullptr);
            break;
        }
        case NID_ext_key_usage: {
            ExtendedKeyUsagePtr usage(static_cast<EXTENDED_KEY_USAGE*>(value));
            std::vector<std::string> purposes;
            for (int i = 0; i < sk_ASN1_OBJECT_num(usage.get()); ++i)
                purposes.push_back(dotted(sk_ASN1_OBJECT_value(usage.get(), i)));
            // Compares the whole list, so a missing, extra or reordered purpose fails.
            EXPECT_EQ(purposes,
                      (std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1", "1.3.6.1.4.1.48861.10.3"}));
            break;
        }
        case NID_subject_alt_name: {
            GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(value));
            ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
            // The name is a union selected by type, so the type has to be confirmed before dNSName
            // is read.
            ASSERT_EQ(name->type, GEN_DNS);
            EXPECT_EQ(bytesOf(name->d.dNSName), ns::Data(subjectAltName.begin(), subjectAltName.end()));
            break;
        }
        case NID_subject_key_identifier: {
            KeyIdPtr keyId(static_cast<ASN1_OCTET_STRING*>(value));
            EXPECT_EQ(bytesOf(keyId.get()), keyIdentifier);
            break;
        }
        case NID_authority_key_identifier: {
            AuthorityKeyIdPtr authority(static_cast<AUTHORITY_KEYID*>(value));
            // keyid is an optional field and null when absent, so it is checked before its bytes
            // are read.
            ASSERT_NE(authority->keyid, nullptr);
            EXPECT_EQ(bytesOf(authority->keyid), keyIdentifier);
            // Only the key identifier is written; the optional issuer and serial must be absent.
            EXPECT_EQ(authority->issuer, nullptr);
            EXPECT_EQ(authority->serial, nullptr);
            break;
        }
        default:
            ADD_FAILURE() << "unexpected extension " << nid;
    }
}

// What one position of an extension list must hold.
struct Expected {
    int nid;
    bool critical;
};

const std::string subjectAltName = "QVA-7f3c2e10.agents.example";
// Twenty bytes, the length of a SHA-1 digest. It is parsed during static initialisation, before
// any test runs.
const ns::Data keyIdentifier = hex("5A 0B 44 E1 90 7C 3D 28 11 F6 A2 09 CC 4E 71 B8 D3 62 0F 95");

// Checks each extension alone, then all of them together inside one SEQUENCE. The first pass
// judges content, the second shows that the pieces can be joined and keep their order.
void expectExtensionSet(const std::vector<ns::Data>& set, const std::vector<Expected>& expected) {
    // Returns from this function when the sizes differ, so the indexing below stays within both
    // lists.
    ASSERT_EQ(set.size(), expected.size());
    for (size_t i = 0; i < set.size(); ++i) {
        // Adds the position to any failure reported inside expectExtension. A fatal failure there
        // ends only that call, so the loop goes on to the next extension.
        SCOPED_TRACE(i);
        expectExtension(set[i], expected[i].nid, expected[i].critical, subjectAltName, keyIdentifier);
    }
    // As a certificate or a request carries them: one SEQUENCE OF Extension.
    const auto all = parseAll<ExtensionsPtr>(
        NanoDER(NanoDER::Klass::universal, NanoDER::Tag::sequence, true, set).bytes, d2i_X509_EXTENSIONS);
    ASSERT_TRUE(all);
    // A count that differs would make the lookups by index below meaningless, so it stops here.
    ASSERT_EQ(sk_X509_EXTENSION_num(all.get()), int(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(sk_X509_EXTENSION_value(all.get(), int(i)))), expected[i].nid);
}

// The expected list is positional: the same extensions in another order would fail.
TEST(NanoDEROpenSsl, CertificateExtensionsReadBackInOrder) {
    expectExtensionSet(NanoDER::extensionsRequest(subjectAltName, keyIdentifier),
                       {{NID_key_usage, true},
                        {NID_basic_constraints, true},
                        {NID_ext_key_usage, true},
                        {NID_subject_alt_name, false},
                        {NID_subject_key_identifier, false},
                        {NID_authority_key_identifier, false}});
}

// Unlike the certificate, the request carries no basic constraints and no authority key
// identifier, and its extended key usage is not critical.
TEST(NanoDEROpenSsl, RequestExtensionsReadBackInOrder) {
    expectExtensionSet(NanoDER::csrExtensionsRequest(subjectAltName, keyIdentifier),
                       {{NID_key_usage, true},
                        {NID_subject_key_identifier, false},
                        {NID_subject_alt_name, false},
                        {NID_ext_key_usage, false}});
}

}  // namespace
