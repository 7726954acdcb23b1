/*
 * Pins down how ns::Value and the Foundation types it carries behave: which kind a constructor
 * picks, which conversions are refused, what counts as equal and how values print. Dates, UUIDs
 * and URLs are then checked on their own, mainly by converting them to text or numbers and back.
 * Two sets of readings appear here and must not be mixed up: Value's own accessors refuse to parse
 * text, while the free functions in the last test do parse it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Foundation/ValueReading.h"

using ns::Value;
using Kind = ns::Value::Kind;

TEST(Value, ConstructorsPickTheKind) {
    struct Case {
        Value value;
        Kind kind;
    };
    // For integers the C++ type decides, not the number: int64_t{7} is Signed while uint8_t{200}
    // is Unsigned. A null C string becomes Empty, which is a different kind from an explicit
    // ns::Null.
    const Case cases[] = {
        {Value(), Kind::Empty},
        {Value(ns::Null{}), Kind::Null},
        {Value(true), Kind::Bool},
        {Value(-3), Kind::Signed},
        {Value(int64_t{7}), Kind::Signed},
        {Value(3u), Kind::Unsigned},
        {Value(uint8_t{200}), Kind::Unsigned},
        {Value(size_t{9}), Kind::Unsigned},
        {Value(1.5), Kind::Real},
        {Value("text"), Kind::String},  // a literal must not turn into a bool
        {Value(std::string("s")), Kind::String},
        {Value(static_cast<const char*>(nullptr)), Kind::Empty},
        {Value(ns::Data{1, 2}), Kind::Data},
        {Value(ns::Date::now()), Kind::Date},
        {Value(ns::UUID::random()), Kind::UUID},
        {Value(ns::URL::fileURLWithPath("/tmp")), Kind::URL},
        {Value(ns::Array{1, "a"}), Kind::Array},
        {Value(ns::Dictionary{{"k", 1}}), Kind::Dictionary},
        {Value(ns::CodedObject{"OCThing", {}}), Kind::Object},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.kind(), c.kind) << c.value.description();
}

TEST(Value, NumbersConvertOnlyWhereTheyFit) {
    const uint64_t big = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(Value(big).int64Value(), std::nullopt);
    EXPECT_EQ(Value(big).uint64Value(), big);
    EXPECT_EQ(Value(-1).uint64Value(), std::nullopt);
    EXPECT_EQ(Value(-1).int64Value(), -1);
    // Reals are cut towards zero before the range matters, so 2.9 gives 2 and -0.5 fits an
    // unsigned as 0, while 1e300 lies beyond the range and gives nothing.
    EXPECT_EQ(Value(2.9).int64Value(), 2);
    EXPECT_EQ(Value(1e300).int64Value(), std::nullopt);
    EXPECT_EQ(Value(-0.5).uint64Value(), 0u);
    EXPECT_EQ(Value(true).int64Value(), 1);
    EXPECT_EQ(Value(0).boolValue(), false);
    EXPECT_EQ(Value("1").boolValue(), std::nullopt);
    EXPECT_EQ(Value("1").int64Value(), std::nullopt);
    EXPECT_EQ(Value().doubleValue(), std::nullopt);
}

TEST(Value, TypedAccessorsGiveNullForOtherKinds) {
    Value s("x");
    ASSERT_NE(s.string(), nullptr);
    EXPECT_EQ(*s.string(), "x");
    EXPECT_EQ(s.data(), nullptr);
    EXPECT_EQ(s.dictionary(), nullptr);
    EXPECT_EQ(s.find("k"), nullptr);

    Value d(ns::Dictionary{{"name", "n"}, {"count", 3u}, {"on", true}});
    EXPECT_EQ(d.stringForKey("name"), "n");
    // A present key of another kind reads like a missing one: the number 3 is not turned into
    // text. The unsigned 3 still reads as an int64 because it fits.
    EXPECT_EQ(d.stringForKey("count"), std::nullopt);
    EXPECT_EQ(d.int64ForKey("count"), 3);
    EXPECT_EQ(d.boolForKey("on"), true);
    EXPECT_EQ(d.boolForKey("missing"), std::nullopt);
}

TEST(Value, EqualityKeepsKindsApartButNotIntegerSignedness) {
    EXPECT_EQ(Value(5), Value(5u));
    // Both hold the same 64 bits, so a comparison that ignored the sign would wrongly call them
    // equal.
    EXPECT_NE(Value(-1), Value(std::numeric_limits<uint64_t>::max()));
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_NE(Value(), Value(ns::Null{}));
    // The signedness rule has to hold inside nested containers too, not just at the top level.
    EXPECT_EQ(Value(ns::Array{1, ns::Dictionary{{"a", 2u}}}), Value(ns::Array{1u, ns::Dictionary{{"a", 2}}}));
    EXPECT_NE(Value(ns::Dictionary{{"a", 1}}), Value(ns::Dictionary{{"b", 1}}));
}

TEST(Value, DescriptionFollowsThePlatformLayout) {
    Value v(ns::Dictionary{
        {"name", "two words"},
        {"count", 3},
        {"list", ns::Array{1, "x", ns::Null{}}},
        {"empty", ns::Dictionary{}},
        {"flag", true},
        {"bytes", ns::Data{0xde, 0xad, 0xbe, 0xef, 0x01}},
    });
    // Keys come out in sorted order, not in the order given above. Inside a container, text with a
    // space or angle brackets is quoted while x stays bare; a string on its own, as in the next
    // check, is not quoted even with a space. Bytes are grouped in fours, so five bytes print as
    // one group and a single byte.
    EXPECT_EQ(v.description(),
              "{\n"
              "    bytes = {length = 5, bytes = 0xdeadbeef 01};\n"
              "    count = 3;\n"
              "    empty = {\n"
              "    };\n"
              "    flag = 1;\n"
              "    list = (\n"
              "        1,\n"
              "        x,\n"
              "        \"<null>\"\n"
              "    );\n"
              "    name = \"two words\";\n"
              "}");
    EXPECT_EQ(Value("plain text").description(), "plain text");
    EXPECT_EQ(Value().description(), "(null)");
    EXPECT_EQ(Value(0.1).description(), "0.1");
    EXPECT_EQ(Value(ns::Date::dateWithTimeIntervalSinceReferenceDate(0)).description(), "2001-01-01 00:00:00 +0000");
    // Long data is shortened to its first 16 and last 8 bytes; the length still tells the full 40.
    EXPECT_EQ(Value(ns::Data(40, 0xab)).description(),
              "{length = 40, bytes = 0xabababab abababab abababab abababab ... abababab abababab}");
}

TEST(Value, DatesConvert) {
    auto d = ns::Date::dateWithTimeIntervalSince1970(0);
    // The reference date is the start of 2001, which is 11323 days of 86400 seconds after 1970.
    EXPECT_EQ(d.timeIntervalSinceReferenceDate(), -978307200.0);
    EXPECT_EQ(d.description(), "1970-01-01 00:00:00 +0000");
    // A quarter of a second is exact in binary, so the round trip can be compared for equality.
    // The description drops the fraction.
    auto later = ns::Date::dateWithTimeIntervalSince1970(1700000000.25);
    EXPECT_EQ(ns::Date::fromTimePoint(later.timePoint()), later);
    EXPECT_EQ(later.description(), "2023-11-14 22:13:20 +0000");
    EXPECT_LT(d, later);
}

TEST(Value, DistantDatesAreThePlatformsValues) {
    EXPECT_EQ(ns::Date::distantFuture().timeIntervalSinceReferenceDate(), 63113904000.0);
    EXPECT_EQ(ns::Date::distantFuture().description(), "4001-01-01 00:00:00 +0000");
    // This is two days (172800 seconds) further from the reference date than distantFuture, so
    // neither value can be derived by negating the other.
    EXPECT_EQ(ns::Date::distantPast().timeIntervalSinceReferenceDate(), -63114076800.0);
    EXPECT_LT(ns::Date::distantPast(), ns::Date::dateWithTimeIntervalSince1970(0));
}

TEST(Value, UUIDTextRoundTrip) {
    auto u = ns::UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->UUIDString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(ns::UUID::fromString(u->UUIDString()), u);
    // In turn: empty, without hyphens, one digit short, a non-hex digit, and one digit too many.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
                            "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0"})
        EXPECT_FALSE(ns::UUID::fromString(bad)) << bad;
    auto r1 = ns::UUID::random(), r2 = ns::UUID::random();
    EXPECT_NE(r1, r2);
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a random UUID carries
    // its version, 4.
    EXPECT_EQ(r1.UUIDString()[14], '4');
}

TEST(Value, URLs) {
    // The percent sign in the name must itself be escaped as %25, or reading the path back would
    // take it for the start of an escape.
    auto f = ns::URL::fileURLWithPath("/Library/My Folder/a%b.plist");
    EXPECT_EQ(f.absoluteString(), "file:///Library/My%20Folder/a%25b.plist");
    EXPECT_TRUE(f.isFileURL());
    EXPECT_EQ(f.path(), "/Library/My Folder/a%b.plist");
    auto h = ns::URL::URLWithString("HTTPS://example.test:8443/x/y?q=1#f");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->scheme(), "https");
    EXPECT_FALSE(h->isFileURL());
    EXPECT_EQ(h->path(), "/x/y");
    EXPECT_FALSE(ns::URL::URLWithString(""));
    EXPECT_FALSE(ns::URL::URLWithString("has space"));
    EXPECT_FALSE(ns::URL::URLWithString("line\nbreak"));
}

// The readings settings take: numbers as numbers, texts from their start, other kinds not at all.
TEST(Value, ObjectReadingsOfNumbersAndTexts) {
    struct Case {
        Value value;
        std::optional<bool> asBool;
        std::optional<int64_t> asLongLong;
    };
    // An unsigned value above the int64 range keeps its bits, so the largest one reads as -1,
    // whereas text that overflows is held at the nearest limit. -0.5 is true although its integer
    // is 0, so the bool is not taken from the truncated number. Texts with a leading sign are
    // false here even where the integer is -9 or 12.
    const Case cases[] = {
        {Value(false), false, 0},
        {Value(uint64_t{18446744073709551615u}), true, -1},
        {Value(-0.5), true, 0},
        {Value("true"), true, 0},
        {Value("YES"), true, 0},
        {Value("1"), true, 1},
        {Value(" \t\n30"), true, 30},
        {Value("yes please"), true, 0},
        {Value("0"), false, 0},
        {Value("false"), false, 0},
        {Value(""), false, 0},
        {Value("-9"), false, -9},
        {Value("+12x"), false, 12},
        {Value("99999999999999999999"), true, std::numeric_limits<int64_t>::max()},
        {Value("-99999999999999999999"), false, std::numeric_limits<int64_t>::min()},
        {Value(ns::Date::now()), std::nullopt, std::nullopt},
        {Value(ns::Data{1}), std::nullopt, std::nullopt},
        {Value(), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(ns::objectBoolValue(c.value), c.asBool);
        EXPECT_EQ(ns::longLongValue(c.value), c.asLongLong);
    }
}
