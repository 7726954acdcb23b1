/*
 * Turns values into DER elements, with each element held as its finished bytes. Both constructors
 * go through element(), which writes identifier, length and content; the static builders check
 * their input first, prepare the content and mostly reach it through universal(). Structures
 * therefore grow from the inside out: a child is fully encoded before its parent can measure it.
 * The extension builders nest such elements and return bare bytes, which the two request functions
 * collect in a fixed order. No state is shared, and bad input throws before an element exists.
 */
#include "Keyhold/Encoding/NanoDER.h"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <locale>

namespace {

// Packs the class into the top two bits, the constructed flag into the next and the tag number
// into the low five. A constructed universal SEQUENCE gives 0 + 32 + 16 = 0x30; a primitive
// context-specific tag 2 gives 128 + 2 = 0x82.
uint8_t identifier(NanoDER::Klass klass, NanoDER::Tag tag, bool constructed) {
    const auto k = static_cast<uint8_t>(klass);
    const auto t = static_cast<uint8_t>(tag);
    // The enums have a fixed underlying type, so a cast can carry a number without a name in here.
    // A class above 3 would overflow the two bits meant for it.
    if (k > 3) throw NanoDER::Error("DER: class " + std::to_string(k) + " is not one of the four classes");
    // 31 would announce the high-tag-number form, which is not written.
    if (t > 30) throw NanoDER::Error("DER: tag number " + std::to_string(t) + " needs more than one identifier byte");
    return static_cast<uint8_t>(k * 64 + (constructed ? 32 : 0) + t);
}

// Lengths below 128 take one byte. Longer ones take a byte holding 0x80 plus the count of length
// bytes, then those bytes, most significant first: 128 becomes 81 80 and 300 becomes 82 01 2C.
void appendLength(ns::Data& out, size_t length) {
    if (length < 128) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    uint8_t bigEndian[sizeof(size_t)];
    size_t n = 0;
    // Collects the bytes from the least significant end and stops when nothing is left, so no
    // leading zero byte is produced; DER demands the shortest length form. Despite the array's
    // name, the order is only turned round when the bytes are written out.
    for (size_t rest = length; rest != 0; rest >>= 8) bigEndian[n++] = static_cast<uint8_t>(rest);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0) out.push_back(bigEndian[--n]);
}

// Shared by both constructors: bytesOf gives the encoded bytes of one part, be it a plain byte
// array or a child element. It makes two passes, since the total length must be written ahead of
// the content.
template <class Parts, class BytesOf>
ns::Data element(NanoDER::Klass klass, NanoDER::Tag tag, bool constructed, const Parts& parts, BytesOf bytesOf) {
    // Computed first, so that a bad class or tag throws before any output is built.
    const uint8_t id = identifier(klass, tag, constructed);
    size_t length = 0;
    for (const auto& part : parts) length += bytesOf(part).size();
    ns::Data out;
    // Room for one identifier byte and the longest length field: one count byte and eight length
    // bytes for a 64-bit size.
    out.reserve(1 + 9 + length);
    out.push_back(id);
    appendLength(out, length);
    for (const auto& part : parts) {
        const ns::Data& bytes = bytesOf(part);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Wraps content as a single primitive element of the universal class. The content must already be
// in its DER form, as nothing is checked here.
NanoDER universal(NanoDER::Tag tag, ns::Data content) {
    return NanoDER(NanoDER::Klass::universal, tag, false, std::vector<ns::Data>{std::move(content)});
}

// Base 128, most significant group first, the top bit set on every byte but the last.
void appendSubidentifier(ns::Data& out, uint64_t value) {
    // Ten groups of seven bits are enough for 64 bits.
    uint8_t groups[10];
    size_t n = 0;
    // A do loop, so that zero still yields one group and is written as 00. As an example, 840 = 6
    // * 128 + 72 is collected as 48, 06 and written as 86 48.
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    // The least significant group goes last and without the top bit, which tells a reader that the
    // number ends here.
    out.push_back(groups[0]);
}

// Writes SEQUENCE { identifier, critical, value }, with the value's whole encoding wrapped in an
// OCTET STRING.
ns::Data extension(const std::vector<int64_t>& id, bool critical, const NanoDER& value) {
    std::vector<NanoDER> fields{NanoDER::objectIdentifier(id)};
    // The flag is written only when true: its default is false, and DER leaves default values out.
    if (critical) fields.push_back(NanoDER::boolean(true));
    fields.push_back(NanoDER::octetString(value.bytes));
    return NanoDER::sequence(fields).bytes;
}

}  // namespace

// The lambda names a reference as its return type; without that it would return a copy of each
// byte array on every call.
NanoDER::NanoDER(Klass klass, Tag tag, bool constructed, const std::vector<ns::Data>& content)
    : bytes(element(klass, tag, constructed, content, [](const ns::Data& d) -> const ns::Data& { return d; })) {}

NanoDER::NanoDER(Klass klass, Tag tag, bool constructed, const std::vector<NanoDER>& children)
    : bytes(element(klass, tag, constructed, children, [](const NanoDER& c) -> const ns::Data& { return c.bytes; })) {}

NanoDER NanoDER::integer(const ns::Data& bytes) {
    if (bytes.empty()) throw Error("DER: an INTEGER needs at least one byte");
    // A leading 00 or FF is justified only when the next byte's top bit would otherwise give the
    // wrong sign. So 00 80 (128) and FF 7F (-129) pass, while 00 7F and FF 80 are refused.
    if (bytes.size() >= 2 && ((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))))
        throw Error("DER: the INTEGER bytes are not minimal (a redundant leading byte)");
    return universal(Tag::integer, bytes);
}

// Takes bytes from the low end until only the sign is left, then adds a sign byte if the last one
// reads with the wrong sign. 128 gives 80, leaves 0 and gains 00, so the content is 00 80; -129
// gives 7F, leaves -1 and gains FF, so it is FF 7F; -1 is the single byte FF.
NanoDER NanoDER::int64(int64_t value) {
    ns::Data littleEndian;
    int64_t rest = value;
    do {
        littleEndian.push_back(static_cast<uint8_t>(rest & 0xFF));
        rest >>= 8;  // arithmetic: a negative number ends at -1
    } while (rest != 0 && rest != -1);
    if (rest == 0 && (littleEndian.back() & 0x80)) littleEndian.push_back(0x00);
    if (rest == -1 && !(littleEndian.back() & 0x80)) littleEndian.push_back(0xFF);
    std::reverse(littleEndian.begin(), littleEndian.end());
    return universal(Tag::integer, std::move(littleEndian));
}

NanoDER NanoDER::bitString(const ns::Data& bytes, int unusedBits) {
    if (unusedBits < 0 || unusedBits > 7)
        throw Error("DER: a BIT STRING's unused-bit count must be 0 to 7, not " + std::to_string(unusedBits));
    if (bytes.empty() && unusedBits != 0) throw Error("DER: an empty BIT STRING must have no unused bits");
    // The mask covers the unused low bits: with 3 unused it is 0x07, so A8 passes and A9 is
    // refused.
    if (!bytes.empty() && (bytes.back() & ((1u << unusedBits) - 1)) != 0)
        throw Error("DER: a BIT STRING's unused bits must be zero");
    ns::Data content;
    content.reserve(1 + bytes.size());
    // The first content byte is the count of unused bits, so even an empty bit string has the one
    // content byte 00.
    content.push_back(static_cast<uint8_t>(unusedBits));
    content.insert(content.end(), bytes.begin(), bytes.end());
    return universal(Tag::bitString, std::move(content));
}

NanoDER NanoDER::objectIdentifier(const std::vector<int64_t>& arcs) {
    if (arcs.size() < 2) throw Error("DER: an OBJECT IDENTIFIER needs at least two arcs");
    // Must come before the arcs are cast to unsigned below, where a negative arc would turn into a
    // huge positive one.
    if (std::any_of(arcs.begin(), arcs.end(), [](int64_t arc) { return arc < 0; }))
        throw Error("DER: an OBJECT IDENTIFIER arc is negative");
    if (arcs[0] > 2) throw Error("DER: an OBJECT IDENTIFIER's first arc must be 0, 1 or 2");
    // The first two arcs share one number, 40 * first + second. The limit keeps that reversible:
    // 1.39 becomes 79 and 2.0 becomes 80, whereas 1.40 would collide with 2.0.
    if (arcs[0] < 2 && arcs[1] > 39)
        throw Error("DER: an OBJECT IDENTIFIER's second arc must be at most 39 under 0 or 1");
    ns::Data content;
    // Unsigned: under 2 the second arc may be as large as an arc gets, and 80 more still fits.
    appendSubidentifier(content, static_cast<uint64_t>(arcs[0]) * 40 + static_cast<uint64_t>(arcs[1]));
    for (size_t i = 2; i < arcs.size(); ++i) appendSubidentifier(content, static_cast<uint64_t>(arcs[i]));
    return universal(Tag::objectIdentifier, std::move(content));
}

NanoDER NanoDER::utcTime(const ns::Date& instant) {
    using namespace std::chrono;
    // The years a two-digit year can express.
    constexpr auto first = sys_seconds(date::sys_days(date::year(1950) / 1 / 1));
    // An exclusive bound, so fractions of the last second of 2049 are still accepted.
    constexpr auto end = sys_seconds(date::sys_days(date::year(2050) / 1 / 1));
    const double seconds = instant.timeIntervalSince1970();
    // Written so that NaN is refused too.
    if (!(seconds >= double(first.time_since_epoch().count()) && seconds < double(end.time_since_epoch().count())))
        throw Error("DER: a UTCTime can only hold an instant from 1950 to 2049, not " + instant.description());
    // floor, not a plain cast, because a cast rounds towards zero: -0.25 must become -1, which is
    // 23:59:59 on the last day of 1969, and not 0. The range check above makes the conversion to
    // an integer well defined.
    const sys_seconds whole{std::chrono::seconds(static_cast<int64_t>(std::floor(seconds)))};
    // The classic locale: digits and nothing else, whatever the process locale is.
    const std::string text = date::format(std::locale::classic(), "%y%m%d%H%M%SZ", whole);
    // Six fields of two digits and the Z make 13 characters.
    if (text.size() != 13) throw Error("DER: a UTCTime text must have 13 characters, not \"" + text + "\"");
    return universal(Tag::utcTime, ns::Data(text.begin(), text.end()));
}

// DER allows only FF for true, although BER accepts any nonzero byte.
NanoDER NanoDER::boolean(bool value) { return universal(Tag::boolean, {value ? uint8_t(0xFF) : uint8_t(0x00)}); }

NanoDER NanoDER::octetString(const ns::Data& bytes) { return universal(Tag::octetString, bytes); }

// Empty content gives the two bytes 05 00.
NanoDER NanoDER::null() { return universal(Tag::null, {}); }

NanoDER NanoDER::utf8String(const std::string& text) {
    return universal(Tag::utf8String, ns::Data(text.begin(), text.end()));
}

NanoDER NanoDER::sequence(const std::vector<NanoDER>& children) {
    return NanoDER(Klass::universal, Tag::sequence, true, children);
}

// DER wants the members of a SET OF in ascending order of their encodings, so a caller with
// several children has to pass them that way.
NanoDER NanoDER::set(const std::vector<NanoDER>& children) {
    return NanoDER(Klass::universal, Tag::set, true, children);
}

// digitalSignature (bit 0), keyEncipherment (bit 2), keyAgreement (bit 4): 1010 1000, three trailing zero
// bits unused.
ns::Data NanoDER::keyUsageExtension() { return extension({2, 5, 29, 15}, true, bitString({0xA8}, 3)); }

// An empty SEQUENCE: not a certificate authority, no path length.
ns::Data NanoDER::basicConstraintsExtension() { return extension({2, 5, 29, 19}, true, sequence({})); }

// The purposes are written in this order, client first; the critical flag is the only thing a
// caller can vary.
ns::Data NanoDER::extendedKeyUsageExtension(bool critical) {
    return extension({2, 5, 29, 37}, critical,
                     sequence({objectIdentifier({1, 3, 6, 1, 5, 5, 7, 3, 2}),  // client authentication
                               objectIdentifier({1, 3, 6, 1, 5, 5, 7, 3, 1}),  // server authentication
                               objectIdentifier({1, 3, 6, 1, 4, 1, 48861, 10, 3})}));
}

ns::Data NanoDER::subjectAltNameExtension(const std::string& dnsName) {
    // Context-specific tag 2 selects the dNSName form of a GeneralName. The tag is implicit: it
    // replaces the string type's own tag, and the text's bytes follow unchanged.
    const NanoDER dns(Klass::contextSpecific, Tag(2), false,
                      std::vector<ns::Data>{ns::Data(dnsName.begin(), dnsName.end())});
    return extension({2, 5, 29, 17}, false, sequence({dns}));
}

// The identifier ends up in two OCTET STRINGs, this one and the one extension() adds. For a
// 20-byte identifier that part reads 04 16 04 14, then the 20 bytes.
ns::Data NanoDER::subjectKeyIdentifierExtension(const ns::Data& keyIdentifier) {
    return extension({2, 5, 29, 14}, false, octetString(keyIdentifier));
}

ns::Data NanoDER::authorityKeyIdentifierExtension(const ns::Data& keyIdentifier) {
    // Tag 0 is the keyIdentifier field. It is implicit, so it stands in place of the OCTET STRING
    // tag and the raw identifier follows directly, unlike in the subject key identifier.
    const NanoDER keyId(Klass::contextSpecific, Tag(0), false, std::vector<ns::Data>{keyIdentifier});
    return extension({2, 5, 29, 35}, false, sequence({keyId}));
}

std::vector<ns::Data> NanoDER::extensionsRequest(const std::string& subjectAltName, const ns::Data& keyIdentifier) {
    return {keyUsageExtension(),
            basicConstraintsExtension(),
            extendedKeyUsageExtension(true),
            subjectAltNameExtension(subjectAltName),
            subjectKeyIdentifierExtension(keyIdentifier),
            authorityKeyIdentifierExtension(keyIdentifier)};
}

std::vector<ns::Data> NanoDER::csrExtensionsRequest(const std::string& subjectAltName, const ns::Data& keyIdentifier) {
    return {keyUsageExtension(), subjectKeyIdentifierExtension(keyIdentifier), subjectAltNameExtension(subjectAltName),
            extendedKeyUsageExtension(false)};
}
