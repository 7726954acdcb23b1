// Exact encodings of the service's DER writer, and the values it refuses.
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Keyhold/Encoding/NanoDER.h"
#include "Keyhold/Encoding/tests/Hex.h"

namespace {

using keyhold::test::hex;
using keyhold::test::join;
using Klass = NanoDER::Klass;
using Tag = NanoDER::Tag;

// Builds the time in whole seconds and only then adds `fraction`, so a fraction moves forward in
// time before 1970 too: 1969-12-31 23:59:59 is -1, and with 0.5 it becomes -0.5. No local time
// zone enters the sum.
ns::Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, double fraction = 0) {
    const auto day = date::sys_days(date::year(y) / m / d);
    const auto t =
        std::chrono::sys_seconds(day) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
    return ns::Date::dateWithTimeIntervalSince1970(double(t.time_since_epoch().count()) + fraction);
}

// The top bit of the first content byte is the sign. 128 therefore needs a leading 00, because 80
// alone reads as -128, and -129 needs FF 7F, because 7F alone reads as 127.
TEST(NanoDER, IntegerFromNumberIsMinimalTwosComplement) {
    struct Case {
        int64_t value;
        const char* der;
    };
    const Case cases[] = {
        {0, "02 01 00"},
        {2, "02 01 02"},
        {127, "02 01 7F"},
        {128, "02 02 00 80"},
        {256, "02 02 01 00"},
        {-1, "02 01 FF"},
        {-128, "02 01 80"},
        {-129, "02 02 FF 7F"},
        {std::numeric_limits<int64_t>::max(), "02 08 7F FF FF FF FF FF FF FF"},
        {std::numeric_limits<int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(NanoDER::int64(c.value).bytes, hex(c.der)) << c.value;
}

TEST(NanoDER, IntegerFromBytesKeepsMinimalBytesAndRefusesOthers) {
    // A leading 00 or FF is minimal only when the next byte's top bit would otherwise give the
    // wrong sign, as in "00 80" and "FF 7F". The samples are short, so one length byte is enough
    // in the expected value.
    for (const char* minimal : {"00", "FF", "00 80", "FF 7F", "01 00", "80", "00 FF FF"})
        EXPECT_EQ(NanoDER::integer(hex(minimal)).bytes, join({hex("02"), {uint8_t(hex(minimal).size())}, hex(minimal)}))
            << minimal;
    // An INTEGER needs at least one content byte, and a first byte that only repeats the sign is
    // redundant: "00 7F" is 7F, and "FF 80" is 80.
    for (const char* refused : {"", "00 00", "00 7F", "FF FF", "FF 80", "00 00 80"})
        EXPECT_THROW(NanoDER::integer(hex(refused)), NanoDER::Error) << refused;
}

// From 128 on, the first length byte is 80 plus the number of length bytes that follow. 300 is
// 0x012C and gives 82 01 2C; 65536 is the first length here to need three bytes, 83 01 00 00.
TEST(NanoDER, LengthUsesShortFormBelow128AndMinimalLongFormFrom128) {
    struct Case {
        size_t contentLength;
        const char* header;
    };
    const Case cases[] = {
        {0, "04 00"},           {1, "04 01"},
        {127, "04 7F"},         {128, "04 81 80"},
        {200, "04 81 C8"},      {255, "04 81 FF"},
        {256, "04 82 01 00"},   {300, "04 82 01 2C"},
        {65535, "04 82 FF FF"}, {65536, "04 83 01 00 00"},
    };
    for (const auto& c : cases) {
        ns::Data content(c.contentLength);
        // Neighbouring bytes differ and the pattern repeats only after 256, so a dropped or
        // shifted byte shows up in the comparison.
        for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
        const ns::Data der = NanoDER::octetString(content).bytes;
        EXPECT_EQ(der, join({hex(c.header), content})) << c.contentLength;
    }
}

TEST(NanoDER, ContentPartsAreConcatenatedUnderOneLength) {
    const ns::Data a(100, 0x11), b(100, 0x22);
    // The lengths add up to 100 + 0 + 100 = 200, hence 81 C8. The empty middle part must leave no
    // trace, neither a header nor a byte.
    const NanoDER element(Klass::contextSpecific, Tag(0), true, std::vector<ns::Data>{a, {}, b});
    EXPECT_EQ(element.bytes, join({hex("A0 81 C8"), a, b}));
}

// The class fills the top two bits, 0x20 marks a constructed element and the tag takes the low
// five: private use C0, constructed 20 and tag 30 (1E) give FE.
TEST(NanoDER, IdentifierByteCombinesClassConstructionAndTag) {
    struct Case {
        Klass klass;
        Tag tag;
        bool constructed;
        uint8_t identifier;
    };
    const Case cases[] = {
        {Klass::universal, Tag::sequence, true, 0x30}, {Klass::universal, Tag::set, true, 0x31},
        {Klass::universal, Tag::utcTime, false, 0x17}, {Klass::contextSpecific, Tag(0), true, 0xA0},
        {Klass::contextSpecific, Tag(3), true, 0xA3},  {Klass::contextSpecific, Tag(2), false, 0x82},
        {Klass::contextSpecific, Tag(0), false, 0x80}, {Klass::application, Tag(1), false, 0x41},
        {Klass::privateUse, Tag(30), true, 0xFE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NanoDER(c.klass, c.tag, c.constructed, std::vector<ns::Data>{{0x05}}).bytes,
                  (ns::Data{c.identifier, 0x01, 0x05}))
            << int(c.identifier);
    // 31 would announce the high-tag-number form.
    EXPECT_THROW(NanoDER(Klass::contextSpecific, Tag(31), false, std::vector<ns::Data>{}), NanoDER::Error);
}

TEST(NanoDER, ChildrenKeepTheirOrderAlsoInASet) {
    // Sorting by encoding would put 02 01 01 first. The writer does not sort, so a caller that
    // needs sorted members has to pass them sorted.
    EXPECT_EQ(NanoDER::set({NanoDER::int64(2), NanoDER::int64(1)}).bytes, hex("31 06 02 01 02 02 01 01"));
    EXPECT_EQ(NanoDER::sequence({NanoDER::null(), NanoDER::boolean(true)}).bytes, hex("30 05 05 00 01 01 FF"));
    EXPECT_EQ(NanoDER::sequence({}).bytes, hex("30 00"));
}

TEST(NanoDER, BitString) {
    // The first content byte counts the unused low bits of the last byte: A8 is 1010 1000, with
    // three unused. An empty string still carries that byte, as 00.
    EXPECT_EQ(NanoDER::bitString(hex("A8"), 3).bytes, hex("03 02 03 A8"));
    EXPECT_EQ(NanoDER::bitString({}, 0).bytes, hex("03 01 00"));
    EXPECT_EQ(NanoDER::bitString(hex("01 80"), 7).bytes, hex("03 03 07 01 80"));
    struct Refused {
        const char* bytes;
        int unusedBits;
    };
    // The count must lie in 0..7, must be 0 when there are no bytes, and the unused bits must be
    // zero. A9 with 3 fails on its lowest bit, C0 with 7 on its second highest.
    for (const Refused& r :
         {Refused{"", 1}, Refused{"A8", 8}, Refused{"A8", -1}, Refused{"A9", 3}, Refused{"01 C0", 7}})
        EXPECT_THROW(NanoDER::bitString(hex(r.bytes), r.unusedBits), NanoDER::Error)
            << r.bytes << " / " << r.unusedBits;
}

// The first two arcs share one number, 40 * first + second, so 1.2 is 42 (2A) and 2.999 is 1079,
// or 8 * 128 + 55, written 88 37. Every base-128 group but the last has its top bit set. With the
// largest arc the sum exceeds int64_t, so it cannot be formed in signed 64-bit arithmetic.
TEST(NanoDER, ObjectIdentifier) {
    struct Case {
        std::vector<int64_t> arcs;
        const char* der;
    };
    const Case cases[] = {
        {{1, 2, 840, 113549, 1, 1, 11}, "06 09 2A 86 48 86 F7 0D 01 01 0B"},
        {{1, 2, 0}, "06 02 2A 00"},
        {{1, 2, 127}, "06 02 2A 7F"},
        {{1, 2, 128}, "06 03 2A 81 00"},
        {{1, 2, 840}, "06 03 2A 86 48"},
        {{2, 5, 29, 15}, "06 03 55 1D 0F"},
        {{0, 39}, "06 01 27"},
        {{2, 47}, "06 01 7F"},
        {{2, 999}, "06 02 88 37"},
        // 80 + the largest arc: 2^63 + 79, ten groups of seven bits.
        {{2, std::numeric_limits<int64_t>::max()}, "06 0A 81 80 80 80 80 80 80 80 80 4F"},
    };
    for (const auto& c : cases) EXPECT_EQ(NanoDER::objectIdentifier(c.arcs).bytes, hex(c.der)) << c.der;

    // At least two arcs, a first arc of 0 to 2 and no negative arc are required. Under 0 and 1 the
    // second arc stops at 39, since 0.40 would otherwise give the same byte as 1.0.
    const std::vector<int64_t> refused[] = {{}, {1}, {3, 0}, {0, 40}, {1, 40}, {1, 2, -1}, {-1, 2}};
    for (const auto& arcs : refused) EXPECT_THROW(NanoDER::objectIdentifier(arcs), NanoDER::Error) << arcs.size();
}

TEST(NanoDER, UtcTimeCoversExactlyTheTwoDigitYears) {
    struct Case {
        ns::Date instant;
        const char* text;
    };
    const Case cases[] = {
        {utc(2049, 12, 31, 23, 59, 59), "491231235959Z"}, {utc(2049, 12, 31, 23, 59, 59, 0.999), "491231235959Z"},
        {utc(1950, 1, 1, 0, 0, 0), "500101000000Z"},      {utc(1969, 12, 31, 23, 59, 59, 0.5), "691231235959Z"},
        {utc(2000, 2, 29, 12, 34, 56), "000229123456Z"},  {utc(2026, 12, 14, 9, 5, 7, 0.25), "261214090507Z"},
    };
    for (const auto& c : cases) {
        const std::string text(c.text);
        EXPECT_EQ(NanoDER::utcTime(c.instant).bytes, join({hex("17 0D"), ns::Data(text.begin(), text.end())}))
            << c.text;
    }
    // The instant half a second before 1950 is refused as well, so the range check must not round
    // it up into 1950. NaN and infinity have no calendar date.
    const ns::Date refused[] = {
        utc(2050, 1, 1, 0, 0, 0),
        utc(1949, 12, 31, 23, 59, 59),
        utc(1949, 12, 31, 23, 59, 59, 0.5),
        utc(2100, 6, 1, 0, 0, 0),
        ns::Date::dateWithTimeIntervalSince1970(std::nan("")),
        ns::Date::dateWithTimeIntervalSince1970(std::numeric_limits<double>::infinity()),
    };
    for (const auto& instant : refused)
        EXPECT_THROW(NanoDER::utcTime(instant), NanoDER::Error) << instant.description();
}

TEST(NanoDER, ExtensionsAsWritten) {
    // Key usage and basic constraints carry the critical flag 01 01 FF. The other extensions leave
    // it out, because DER omits a default value of false. Each value is wrapped in an OCTET
    // STRING, so the subject key identifier shows two nested 04 headers.
    EXPECT_EQ(NanoDER::keyUsageExtension(), hex("30 0E 06 03 55 1D 0F 01 01 FF 04 04 03 02 03 A8"));
    EXPECT_EQ(NanoDER::basicConstraintsExtension(), hex("30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00"));
    EXPECT_EQ(NanoDER::subjectKeyIdentifierExtension(hex("01 02 03")),
              hex("30 0C 06 03 55 1D 0E 04 05 04 03 01 02 03"));
    EXPECT_EQ(NanoDER::authorityKeyIdentifierExtension(hex("01 02 03")),
              hex("30 0E 06 03 55 1D 23 04 07 30 05 80 03 01 02 03"));
    EXPECT_EQ(NanoDER::subjectAltNameExtension("a.b"), hex("30 0E 06 03 55 1D 11 04 07 30 05 82 03 61 2E 62"));
}

TEST(NanoPKI, DecomposedNameIsWrittenComposed) {
    // "Ame" + COMBINING ACUTE ACCENT + "lie" becomes "Am" + LATIN SMALL LETTER E WITH ACUTE + "lie".
    EXPECT_EQ(NanoPKI::commonName("Ame\xCC\x81lie").bytes,
              hex("31 10 30 0E 06 03 55 04 03 0C 07 41 6D C3 A9 6C 69 65"));
    // Both spellings of a name must give equal elements, otherwise one person could end up with
    // two different subjects.
    EXPECT_EQ(NanoPKI::commonName("Am\xC3\xA9lie"), NanoPKI::commonName("Ame\xCC\x81lie"));
    EXPECT_EQ(NanoPKI::organizationalUnit("QV Agent").bytes,
              hex("31 11 30 0F 06 03 55 04 0B 0C 08 51 56 20 41 67 65 6E 74"));
    // Each attribute sits in a SET of its own, and the order given is kept: the unit stays before
    // the common name.
    EXPECT_EQ(NanoPKI::name({NanoPKI::organizationalUnit("B"), NanoPKI::commonName("A")}).bytes,
              hex("30 18 31 0A 30 08 06 03 55 04 0B 0C 01 42 31 0A 30 08 06 03 55 04 03 0C 01 41"));
}

TEST(NanoPKI, TextThatIsNotUtf8IsRefused) {
    // The three samples are a byte that UTF-8 never uses, a two-byte sequence cut after its first
    // byte, and an encoded surrogate.
    for (const char* text : {"\xFF", "abc\xC3", "\xED\xA0\x80" /* a UTF-16 surrogate */})
        for (auto build : {&NanoPKI::commonName, &NanoPKI::organizationalUnit})
            EXPECT_THROW(build(text), NanoDER::Error);
}

}  // namespace
