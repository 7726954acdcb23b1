/*
 * Checks that property lists survive the way from ns::Value to XML or binary bytes, into a file
 * and back, and that bad input and unwritable values end in an error with a definite code. The
 * file tests each work in a fresh temporary folder, while the serialization tests mainly compare
 * bytes and values in memory. Python's plistlib, libplist and xmllint act as independent readers
 * or writers, so that a mistake shared by our own reader and writer still shows. Permission tests
 * start a child body from this file through nstest::runUnprivileged and compare the error code it
 * prints. Malformed binary input is assembled byte by byte in helpers, since no regular writer
 * would produce it.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/tests/TestSupport.h"

using ns::PropertyListFormat;
using ns::PropertyListSerialization;
using ns::Value;
using Kind = ns::Value::Kind;

namespace {

const char* kFixtureScript = R"(
import plistlib, sys, datetime
value = {
    "name": "Brellix \u2019agent\u2019",
    "negative": -1,
    "big": 2**64 - 1,
    "small": 42,
    "ratio": 0.25,
    "on": True,
    "when": datetime.datetime(2024, 5, 1, 12, 30, 15),
    "blob": b"\x00\x01\xfe\xff",
    "nested": {"list": [1, "two", False]},
}
fmt = plistlib.FMT_BINARY if sys.argv[1].endswith(".bin") else plistlib.FMT_XML
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=fmt)
)";

// Compares a dictionary read from the Python fixture member by member. Kinds are checked as well
// as values, because a number could compare equal and still have come back as the wrong type.
void expectFixture(const ns::Dictionary& d) {
    Value v(d);
    EXPECT_EQ(v.stringForKey("name"), "Brellix \u2019agent\u2019");
    ASSERT_NE(v.find("negative"), nullptr);
    // The sign and size of an integer decide its kind: -1 must be Signed, while 2^64 - 1 does not
    // fit in 64 signed bits and must be Unsigned.
    EXPECT_EQ(v.find("negative")->kind(), Kind::Signed);
    EXPECT_EQ(v.find("negative")->int64Value(), -1);
    ASSERT_NE(v.find("big"), nullptr);
    EXPECT_EQ(v.find("big")->kind(), Kind::Unsigned);
    EXPECT_EQ(v.find("big")->uint64Value(), std::numeric_limits<uint64_t>::max());
    // A positive integer that fits in int64_t is Signed too; Unsigned is expected just for values
    // that need the top bit.
    EXPECT_EQ(v.find("small")->kind(), Kind::Signed);
    EXPECT_EQ(v.find("ratio")->kind(), Kind::Real);
    EXPECT_EQ(v.find("ratio")->doubleValue(), 0.25);
    EXPECT_EQ(v.find("on")->kind(), Kind::Bool);
    ASSERT_NE(v.find("when")->date(), nullptr);
    // Python's datetime carries no zone and plistlib writes its fields as they stand, so 12:30:15
    // has to come back as 12:30:15 in UTC whatever the machine's time zone is.
    EXPECT_EQ(v.find("when")->date()->description(), "2024-05-01 12:30:15 +0000");
    ASSERT_NE(v.find("blob")->data(), nullptr);
    EXPECT_EQ(*v.find("blob")->data(), (ns::Data{0x00, 0x01, 0xfe, 0xff}));
    EXPECT_EQ(*v.find("nested"), Value(ns::Dictionary{{"list", ns::Array{1, "two", false}}}));
}

}  // namespace

// Uses files that our own writer had no part in, so the reader is measured against a foreign
// encoding of both formats.
TEST(PropertyListFile, ReadsXMLAndBinaryWrittenByAnotherWriter) {
    bxtest::TempDir dir;
    // Only the ending differs between the two names, and the script chooses the format by it.
    for (const char* name : {"fixture.plist", "fixture.bin"}) {
        auto path = dir / name;
        ASSERT_TRUE(nstest::runPython(kFixtureScript, path)) << "python3 plistlib is needed for fixtures";
        ns::ErrorPtr error;
        auto d = ns::dictionaryWithContentsOfFile(path, &error);
        // The streamed message is evaluated only when the assertion fails, so error is not
        // dereferenced after a successful read.
        ASSERT_TRUE(d) << error->description();
        expectFixture(*d);

        // Reads the same file again as plain bytes, because the format is reported by the
        // serialization call and not by the dictionary function. The null error argument shows
        // that a caller may leave the error out.
        auto bytes = ns::dataWithContentsOfFile(path);
        ASSERT_TRUE(bytes);
        PropertyListFormat format{};
        ASSERT_TRUE(PropertyListSerialization::propertyListWithData(*bytes, nullptr, &format));
        EXPECT_EQ(format, std::string(name).ends_with(".bin") ? PropertyListFormat::Binary : PropertyListFormat::XML);
    }
}

// Each kind of broken file must give its own code, the full path and, where the table asks for it,
// a reason that tells it from the others with the same code.
TEST(PropertyListFile, ReadErrorsAreClear) {
    bxtest::TempDir dir;
    nstest::writeText(dir / "array.plist",
                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>");
    nstest::writeText(dir / "garbage.plist", "this is not a property list");
    nstest::writeText(dir / "truncated.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>");
    nstest::writeText(dir / "empty.plist", "");
    // These 12 bytes are the header and the start of a dictionary. A binary property list ends in
    // a 32-byte trailer, which cannot fit here, so there is nothing from which to find the
    // objects.
    nstest::writeText(dir / "badbinary.plist", std::string("bplist00\xd1\x01\x02\x51", 12));
    // A folder under the name of a file exists but cannot be read as one, which must give the
    // unknown read error and not "corrupt" or "no such file".
    std::filesystem::create_directory(dir / "folder.plist");

    // debugContains is a part of the expected debug description; null means that the row checks no
    // reason, as for files that could not be read at all.
    struct Case {
        const char* name;
        int64_t code;
        const char* debugContains;
    };
    const Case cases[] = {
        {"missing.plist", ns::NSFileReadNoSuchFileError, nullptr},
        {"array.plist", ns::NSFileReadCorruptFileError, "the root object is an array, not a dictionary"},
        {"garbage.plist", ns::NSFileReadCorruptFileError, "malformed"},
        {"truncated.plist", ns::NSFileReadCorruptFileError, "malformed"},
        {"empty.plist", ns::NSFileReadCorruptFileError, "empty"},
        {"badbinary.plist", ns::NSFileReadCorruptFileError, "malformed"},
        {"folder.plist", ns::NSFileReadUnknownError, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ns::ErrorPtr error;
        EXPECT_FALSE(ns::dictionaryWithContentsOfFile(dir / c.name, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), ns::NSCocoaErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        // The error must carry the whole path that was asked for, although the message for people
        // shows just the last component.
        EXPECT_EQ(Value(error->userInfo()).stringForKey(ns::NSFilePathErrorKey), (dir / c.name).string());
        if (c.debugContains) {
            auto debug = Value(error->userInfo()).stringForKey(ns::NSDebugDescriptionErrorKey);
            ASSERT_TRUE(debug);
            EXPECT_NE(debug->find(c.debugContains), std::string::npos) << *debug;
        }
    }

    // The wording is compared in full for one case, including the curly quotes and the apostrophe.
    // Behind the Cocoa error there must be exactly one underlying POSIX error, so that a caller
    // can still get at the errno value, ENOENT here.
    ns::ErrorPtr error;
    ns::dictionaryWithContentsOfFile(dir / "missing.plist", &error);
    EXPECT_EQ(error->localizedDescription(),
              "The file \u201Cmissing.plist\u201D couldn\u2019t be opened because there is no such file.");
    ASSERT_EQ(error->underlyingErrors().size(), 1u);
    EXPECT_EQ(error->underlyingErrors()[0]->domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(error->underlyingErrors()[0]->code(), ENOENT);

    // Any root is fine when no dictionary is asked for.
    auto any = ns::propertyListWithContentsOfFile(dir / "array.plist");
    // The same array.plist was refused above with "not a dictionary", so that refusal comes from
    // the wish for a dictionary and not from the parser.
    ASSERT_TRUE(any);
    EXPECT_EQ(*any, Value(ns::Array{"a"}));
}

// Reads the file; prints the error's code (-1 when it was read).
BX_TEST_CHILD(ReadPropertyList) {
    // Standard output is the only way back to the parent, so the code is printed as a number.
    // Testing !error before error->code() avoids a null dereference, which also means that a
    // failure without an error prints -1.
    ns::ErrorPtr error;
    std::cout << (ns::dictionaryWithContentsOfFile(arguments.at(0), &error) || !error ? -1 : error->code());
    return 0;
}

// Replaces the file; prints the error's code (-1 when it was written).
BX_TEST_CHILD(WritePropertyList) {
    // Writes v = 2, a value the parent never writes, so the parent can tell from the file whether
    // this write took effect. The result is printed as in ReadPropertyList.
    ns::ErrorPtr error;
    std::cout << (ns::writePropertyListToFile(ns::Dictionary{{"v", 2}}, arguments.at(0), &error) || !error
                      ? -1
                      : error->code());
    return 0;
}

// Root may read a file whatever its mode bits say, so the read has to happen in an unprivileged
// child.
TEST(PropertyListFile, UnreadableFileIsAPermissionError) {
    bxtest::TempDir dir;
    // The child needs search permission on the folder to reach the file. Without it the refusal
    // could come from the folder and would say nothing about the file.
    chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"a", 1}}, dir / "p.plist"));
    // The mode is taken away after the write, so the file holds a valid dictionary and permission
    // is the one thing that can make the read fail.
    chmod((dir / "p.plist").c_str(), 0);
    auto code = nstest::runUnprivileged("ReadPropertyList", {(dir / "p.plist").string()});
    EXPECT_EQ(code, ns::NSFileReadNoPermissionError);
}

// Covers a new file, the replacement of an existing one and a new file with a requested mode.
TEST(PropertyListFile, WriteIsReadableByAnotherReaderAndKeepsTheMode) {
    bxtest::TempDir dir;
    auto path = dir / "Config.plist";
    ns::Dictionary d{{"manufacturerID", "com.example"}, {"count", 7}, {"list", ns::Array{true, 1.5}}};
    ns::ErrorPtr error;
    ASSERT_TRUE(ns::writePropertyListToFile(d, path, &error)) << error->description();
    EXPECT_NE(nstest::readText(path).find("<?xml"), std::string::npos);  // XML, not binary
    // Python compares with typed literals and exits with 0 only on equality, so the string, the
    // integer, the boolean and the real must all arrive with their values.
    EXPECT_TRUE(
        nstest::runPython("import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
                          "sys.exit(0 if d=={'manufacturerID':'com.example','count':7,'list':[True,1.5]} else 1)",
                          path));

    // 0640 is set by hand to give the old file a mode of its own. A writer that puts a new file in
    // the old one's place must copy this mode, or the second write would change who may read the
    // file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    d["count"] = 8;
    ASSERT_TRUE(ns::writePropertyListToFile(d, path, &error));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and keeps the permission bits together with
    // setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(path), d);

    // No secret.plist exists yet, so there is no mode to keep and the 0600 passed by the caller
    // has to be the result.
    ASSERT_TRUE(ns::writePropertyListToFile(d, dir / "secret.plist", nullptr, 0600));
    ASSERT_EQ(stat((dir / "secret.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Nothing but the targets is left in the folder.
    int entries = 0;
    // A leading dot would mark a left-over working file. The count catches left-overs under other
    // names: after three writes there must be two entries, Config.plist and secret.plist.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    EXPECT_EQ(entries, 2);
}

// Refused writes must leave what was there before untouched and must not create missing folders.
TEST(PropertyListFile, FailedWriteLeavesTheOldFileWhole) {
    bxtest::TempDir dir;
    chmod(dir.path().c_str(), 0755);
    auto sub = dir / "locked";
    std::filesystem::create_directory(sub);
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"v", 1}}, sub / "s.plist"));
    // The folder is locked only after the first file is in it. With 0555 nobody but root can add
    // or rename entries there, while 0666 would still let the child open the file and overwrite
    // it. The write must therefore fail even though writing in place was possible, since that
    // could leave half a file behind.
    chmod(sub.c_str(), 0555);
    chmod((sub / "s.plist").c_str(), 0666);
    auto code = nstest::runUnprivileged("WritePropertyList", {(sub / "s.plist").string()});
    EXPECT_EQ(code, ns::NSFileWriteNoPermissionError);
    // The child tried to store 2, so reading 1 proves that the old content is still whole.
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(sub / "s.plist"), (ns::Dictionary{{"v", 1}}));

    ns::ErrorPtr error;
    // The parent folder does not exist, and the writer is expected to report that instead of
    // making it. Writing has its own code for this, different from the NSFileReadNoSuchFileError
    // of a read.
    EXPECT_FALSE(ns::writePropertyListToFile(ns::Dictionary{}, dir / "nofolder" / "x.plist", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSFileNoSuchFileError);
}

// A dictionary kept as its members' XML writes the bytes the dictionary itself writes.
TEST(PropertyListFile, MembersWrittenAsKeptGiveTheDictionarysBytes) {
    // Three routes must agree for each case: the whole dictionary, members turned into XML
    // beforehand, and members handed to a sink one at a time. The cases with nil members matter
    // because the routes must leave the same members out, down to a dictionary that ends up empty.
    bxtest::TempDir dir;
    const std::vector<std::pair<const char*, ns::Dictionary>> cases = {
        {"empty", {}},
        {"only nil members", {{"a", Value()}, {"b", Value()}}},
        {"mixed",
         {{"a & <b>", "x > y"},
          {"nil", Value()},
          {"record", ns::Dictionary{{"when", ns::Date::dateWithTimeIntervalSince1970(1700000000.5)},
                                    {"text", "caf\xC3\xA9"},
                                    {"list", ns::Array{1, -0.0, true, ns::Data{0, 1}}},
                                    {"none", ns::Null{}},
                                    {"empty", ns::Dictionary{}}}},
          {"z", ns::Value(uint64_t{UINT64_MAX})}}},
        {"large",
         [] {
             // 3000 values of 200 letters come to 600,000 bytes before any markup, so the output
             // is far larger than in the other cases.
             ns::Dictionary d;
             for (int i = 0; i < 3000; ++i) d.emplace("k" + std::to_string(i), std::string(200, 'a' + i % 26));
             return d;
         }()},
    };
    for (const auto& [name, d] : cases) {
        ns::XMLDictionaryMembers members;
        // value() throws when there is no result, so a nil member too must yield one here instead
        // of being treated as an error.
        for (const auto& [k, v] : d) members.emplace(k, ns::xmlDictionaryMember(k, v).value());
        ASSERT_TRUE(ns::writePropertyListToFile(d, dir / "whole.plist")) << name;
        ASSERT_TRUE(ns::writePropertyListToFile(members, dir / "members.plist", nullptr, 0600)) << name;
        EXPECT_EQ(nstest::readText(dir / "members.plist"), nstest::readText(dir / "whole.plist")) << name;
        // Hands the members over in the dictionary's own order, which the byte comparison depends
        // on. The init-capture gives the lambda an ordinary reference, since not every compiler
        // lets a lambda capture a structured binding directly.
        const auto handOver = [&d = d](const ns::XMLMemberSink& put) {
            for (const auto& [k, v] : d) put(k, v);
        };
        ASSERT_TRUE(ns::writePropertyListToFile(handOver, dir / "streamed.plist", nullptr, 0600)) << name;
        EXPECT_EQ(nstest::readText(dir / "streamed.plist"), nstest::readText(dir / "whole.plist")) << name;
    }

    // One member for each reason to refuse: a reserved key, a key that is not UTF-8, a string with
    // a NUL and an array holding nil. The length 10 is 3 + 1 + 6 characters; without it the string
    // would end at the NUL and be acceptable. A nil in an array cannot be left out like a nil
    // member, as the later elements would move up.
    const std::vector<std::pair<std::string, Value>> refused = {
        {"$class", Value("x")},
        {"bad key \xFF", Value("x")},
        {"k", Value(std::string("nul\0inside", 10))},
        {"k", Value(ns::Array{Value()})},
    };
    for (const auto& [key, value] : refused) {
        ns::ErrorPtr error;
        EXPECT_FALSE(ns::xmlDictionaryMember(key, value, &error)) << key;
        ASSERT_TRUE(error) << key;
        EXPECT_EQ(error->code(), ns::NSPropertyListWriteInvalidError) << key;
        // Handed over one at a time, the same member fails the write and leaves no file.
        const auto target = dir / "refused.plist";
        EXPECT_FALSE(ns::writePropertyListToFile([&k = key, &v = value](const ns::XMLMemberSink& put) { put(k, v); },
                                                 target, &error))
            << key;
        EXPECT_FALSE(std::filesystem::exists(target)) << key;
    }
}

// One thread replaces the file 200 times while another reads it without pause. Each read must find
// a complete dictionary, so there may be no moment when the path is missing, empty or half
// written.
TEST(PropertyListFile, ReadersNeverSeeATornFile) {
    bxtest::TempDir dir;
    auto path = dir / "state.plist";
    // The payload changes length with i, from 20,000 characters at i % 7 == 0 to 50,000 at 6, so
    // that mixing two generations or cutting one short would break the XML.
    auto content = [](int i) {
        return ns::Dictionary{{"generation", i},
                              {"payload", std::string(static_cast<size_t>(20000 + (i % 7) * 5000), 'x')}};
    };
    ASSERT_TRUE(ns::writePropertyListToFile(content(0), path));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, failures{0};
    std::thread reader([&] {
        while (!done) {
            ns::ErrorPtr error;
            auto d = ns::dictionaryWithContentsOfFile(path, &error);
            // A file that cannot be opened counts as a failure just like one that cannot be
            // parsed, and so does a dictionary without its generation.
            if (!d || !Value(*d).int64ForKey("generation")) ++failures;
            ++reads;
        }
    });
    for (int i = 1; i <= 200; ++i) ASSERT_TRUE(ns::writePropertyListToFile(content(i), path));
    // The flag has to be set before the join, because the reader loops until it sees it. The
    // counters are compared after the join, when they no longer change.
    done = true;
    reader.join();
    // If the reader had never run, zero failures would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Value(*ns::dictionaryWithContentsOfFile(path)).int64ForKey("generation"), 200);
}

// Writes a dictionary with a member for each kind of value and expects an equal one back from
// either format. That includes UUIDs, URLs, null and coded objects, which property lists have no
// type of their own for.
TEST(PropertyListSerialization, TypedRoundTripInBothFormats) {
    const uint64_t umax = std::numeric_limits<uint64_t>::max();
    const int64_t imin = std::numeric_limits<int64_t>::min();
    auto uuid = *ns::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    auto url = *ns::URL::URLWithString("https://console.example.test/api?x=1");
    // The integers sit at the ends of their ranges, and the dates lie on both sides of 1970. All
    // dates are whole seconds, because XML would drop a fraction and the comparison would fail for
    // that format alone.
    ns::Dictionary original{
        {"minusOne", -1},
        {"int64Min", imin},
        {"uint64Max", umax},
        {"smallUnsigned", 5u},
        {"real", 2.5},
        {"flag", false},
        {"text", "caf\u00e9"},
        {"emptyText", ""},
        {"bytes", ns::Data{0, 1, 2}},
        {"noBytes", ns::Data{}},
        {"date", ns::Date::dateWithTimeIntervalSinceReferenceDate(700000000)},
        {"farDate", ns::Date::dateWithTimeIntervalSince1970(64092211200.0)},  // 4001-01-01
        {"oldDate", ns::Date::dateWithTimeIntervalSince1970(-2208988800.0)},  // 1900-01-01
        {"uuid", uuid},
        {"url", url},
        {"fileURL", ns::URL::fileURLWithPath("/Library/a b")},
        {"null", ns::Null{}},
        {"object", ns::CodedObject{"OCPolicyItem", {{"identifier", "p1"}, {"version", 3}}}},
        {"list", ns::Array{ns::Array{}, ns::Dictionary{}, uuid}},
    };
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        SCOPED_TRACE(format == PropertyListFormat::Binary ? "binary" : "xml");
        ns::ErrorPtr error;
        auto bytes = PropertyListSerialization::dataWithPropertyList(original, format, &error);
        ASSERT_TRUE(bytes) << error->description();
        auto back = PropertyListSerialization::propertyListWithData(*bytes, &error);
        ASSERT_TRUE(back) << error->description();
        // Equality of the whole comes first; the lines after it check the kinds one by one, so
        // that a UUID or URL returned as something merely similar is noticed.
        EXPECT_EQ(*back, Value(original)) << back->description();
        EXPECT_EQ(back->find("minusOne")->kind(), Kind::Signed);
        EXPECT_EQ(back->find("int64Min")->int64Value(), imin);
        EXPECT_EQ(back->find("uint64Max")->kind(), Kind::Unsigned);
        EXPECT_EQ(back->find("smallUnsigned")->kind(), Kind::Signed);  // one integer type below 2^63
        EXPECT_EQ(back->find("uuid")->kind(), Kind::UUID);
        EXPECT_EQ(back->find("url")->kind(), Kind::URL);
        EXPECT_EQ(back->find("null")->kind(), Kind::Null);
        ASSERT_NE(back->find("object")->object(), nullptr);
        EXPECT_EQ(back->find("object")->object()->className, "OCPolicyItem");
    }
}

namespace {

// Builds a date from calendar fields in UTC; timegm ignores the local time zone, which mktime
// would apply. struct tm counts years from 1900 and months from 0, so the year 999 becomes -901.
// The fraction is added afterwards and may be negative: 2001-01-01 with -0.5 is half a second
// before midnight.
ns::Date utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, double fraction = 0) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ns::Date::dateWithTimeIntervalSince1970(static_cast<double>(timegm(&tm)) + fraction);
}

// Turns the bytes into a string so that they can be searched and printed on failure.
std::string text(const ns::Data& data) { return std::string(data.begin(), data.end()); }

}  // namespace

// XML dates have four year digits and whole seconds, rounded down; -0.0 keeps its sign. Python's plistlib
// reads what is written.
TEST(PropertyListSerialization, XMLDatesAndNegativeZeroAsOtherReadersReadThem) {
    // readBack is the date after a trip through XML, which differs from date wherever a fraction
    // is lost.
    struct Case {
        ns::Date date;
        const char* xml;
        ns::Date readBack;
    };
    // The row with -0.5 tells rounding down from cutting off. Counted from the start of 2001 the
    // date is -0.5 seconds: cut off toward zero it would become 2001-01-01T00:00:00, rounded down
    // it is the last second of 2000. Years 1 and 999 check the leading zeros, and 9999 is the last
    // year with four digits.
    const Case cases[] = {
        {utc(999, 1, 1), "0999-01-01T00:00:00Z", utc(999, 1, 1)},
        {utc(1, 1, 1), "0001-01-01T00:00:00Z", utc(1, 1, 1)},
        {utc(1999, 12, 31, 23, 59, 59, 0.25), "1999-12-31T23:59:59Z", utc(1999, 12, 31, 23, 59, 59)},
        {utc(2001, 1, 1, 0, 0, 0, -0.5), "2000-12-31T23:59:59Z", utc(2000, 12, 31, 23, 59, 59)},
        {utc(2024, 5, 1, 12, 30, 15, 0.75), "2024-05-01T12:30:15Z", utc(2024, 5, 1, 12, 30, 15)},
        {utc(9950, 6, 1), "9950-06-01T00:00:00Z", utc(9950, 6, 1)},
        {utc(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
    };
    // The two reals take the first two places, so cases[i] is found at index i + 2 from here on,
    // in the Python check as well.
    ns::Array values{-0.0, 1.5};
    for (const auto& c : cases) values.push_back(c.date);
    auto xml = PropertyListSerialization::dataWithPropertyList(values, PropertyListFormat::XML);
    ASSERT_TRUE(xml);
    EXPECT_NE(text(*xml).find("<real>-0.0</real>"), std::string::npos) << text(*xml);
    for (const auto& c : cases)
        EXPECT_NE(text(*xml).find(std::string("<date>") + c.xml + "</date>"), std::string::npos) << c.xml << "\n"
                                                                                                 << text(*xml);

    auto back = PropertyListSerialization::propertyListWithData(*xml);
    ASSERT_TRUE(back && back->array());
    const ns::Array& read = *back->array();
    ASSERT_EQ(read.size(), values.size());
    ASSERT_TRUE(read[0].doubleValue());
    // -0.0 == 0 holds, so the comparison alone would accept a lost sign; signbit is what tells the
    // two zeros apart.
    EXPECT_TRUE(*read[0].doubleValue() == 0 && std::signbit(*read[0].doubleValue()));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(read[i + 2], Value(cases[i].readBack)) << cases[i].xml;

    // Binary keeps every one of them exactly.
    auto binary = PropertyListSerialization::dataWithPropertyList(values, PropertyListFormat::Binary);
    // A binary date is a double, so fractions such as 0.25 and -0.5 survive and the result is
    // compared with the original values, not with readBack.
    ASSERT_TRUE(binary);
    auto exact = PropertyListSerialization::propertyListWithData(*binary);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, Value(values));

    bxtest::TempDir dir;
    ASSERT_TRUE(ns::writeDataToFileAtomically(*xml, dir / "dates.plist"));
    // The list `want` repeats the readBack column in the same order, so a row added to cases needs
    // an entry here. copysign finds the sign of zero, which == cannot see.
    const char* check = R"(
import math, plistlib, sys, datetime
with open(sys.argv[1], "rb") as f:
    v = plistlib.load(f)
D = datetime.datetime
want = [D(999, 1, 1), D(1, 1, 1), D(1999, 12, 31, 23, 59, 59), D(2000, 12, 31, 23, 59, 59),
        D(2024, 5, 1, 12, 30, 15), D(9950, 6, 1), D(9999, 12, 31, 23, 59, 59)]
sys.exit(0 if v[0] == 0 and math.copysign(1, v[0]) < 0 and v[1] == 1.5 and v[2:] == want else 1)
)";
    EXPECT_TRUE(nstest::runPython(check, dir / "dates.plist"));
}

// The year 12000 needs five digits, more than the XML form has. The writer must refuse it rather
// than store another date, while binary must keep it along with its half second.
TEST(PropertyListSerialization, DatesBeyondFourDigitYearsAreBinaryOnly) {
    const ns::Date far = utc(12000, 1, 1, 0, 0, 0, 0.5);
    ns::ErrorPtr error;
    EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(ns::Array{far}, PropertyListFormat::XML, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ns::NSPropertyListWriteInvalidError);
    auto binary = PropertyListSerialization::dataWithPropertyList(ns::Array{far}, PropertyListFormat::Binary);
    ASSERT_TRUE(binary);
    auto back = PropertyListSerialization::propertyListWithData(*binary);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(ns::Array{far}));
}

TEST(PropertyListSerialization, TextThatIsNotUtf8IsRefusedOnReading) {
    // A one-object binary property list: an ASCII string of four bytes, the last one Latin-1.
    std::string binary = "bplist00";
    // The literal is split because a hex escape takes every hex digit that follows: in "\x54caf"
    // the letters c, a and f would belong to the number. The explicit length 5 covers the marker
    // and its four characters.
    binary += std::string(
        "\x54"
        "caf\xe9",
        5);
    // The offset table has a single entry, 8, as the string starts right after the 8-byte header.
    binary += '\x08';
    binary += std::string(6, '\0') + "\x01\x01";
    // The trailer ends in three 64-bit numbers, highest byte first: one object, object 0 on top,
    // and the offset table at 13, which is 8 header bytes plus the 5 of the string.
    for (uint64_t field : {1u, 0u, 13u})
        for (int shift = 56; shift >= 0; shift -= 8) binary.push_back(static_cast<char>(field >> shift));
    const std::string inputs[] = {
        binary,
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>caf\xe9</string></plist>",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>\xe9</key><true/></dict></plist>",
    };
    for (const auto& input : inputs) {
        ns::ErrorPtr error;
        EXPECT_FALSE(PropertyListSerialization::propertyListWithBytes(input.data(), input.size(), &error)) << input;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ns::NSPropertyListReadCorruptError);
        // All corrupt input shares one code, so only the reason shows that the encoding was
        // refused, and not some slip in the bytes put together above.
        EXPECT_NE(Value(error->userInfo()).stringForKey(ns::NSDebugDescriptionErrorKey)->find("is not valid UTF-8"),
                  std::string::npos);
    }
}

// 0.125 is a power of two and exact in a double, so the dates can be compared for equality without
// a tolerance.
TEST(PropertyListSerialization, BinaryKeepsSubsecondDates) {
    auto date = ns::Date::dateWithTimeIntervalSinceReferenceDate(700000000.125);
    auto bytes = PropertyListSerialization::dataWithPropertyList(ns::Array{date}, PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    auto back = PropertyListSerialization::propertyListWithData(*bytes);
    ASSERT_TRUE(back && back->array());
    EXPECT_EQ((*back->array())[0], Value(date));
}

// Refusal at the time of writing matters because a file with such a value might be written without
// complaint and then be unreadable.
TEST(PropertyListSerialization, RefusesWhatCannotBeWritten) {
    struct Case {
        const char* what;
        Value value;
    };
    // The UTF-8 rows go beyond stray bytes: "\xed\xa0\x80" is the surrogate U+D800 put into three
    // bytes, and "\xc0\xaf" spells "/" in two bytes where one is enough. Both look like
    // well-formed sequences but are forbidden. Keys and the fields of coded objects are covered
    // too, as they could take a different path through the writer.
    const Case cases[] = {
        {"nil at the top", Value()},
        {"nil in an array", ns::Array{1, Value()}},
        {"reserved key", ns::Dictionary{{"$class", "x"}}},
        {"NUL in a string", std::string("a\0b", 3)},
        {"infinite date", ns::Date::dateWithTimeIntervalSinceReferenceDate(std::numeric_limits<double>::infinity())},
        // Bytes that are not UTF-8 would make a property list no reader takes.
        {"Latin-1 string", std::string("caf\xe9")},
        {"string starting with a Latin-1 byte", std::string("\xe9t\xe9")},
        {"lone continuation byte", std::string("a\x80")},
        {"encoded surrogate", std::string("\xed\xa0\x80")},
        {"overlong slash", std::string("\xc0\xaf")},
        {"Latin-1 key", ns::Dictionary{{"caf\xe9", 1}}},
        {"Latin-1 in a coded object's field", ns::CodedObject{"Item", {{"name", std::string("\xff")}}}},
    };
    // Both formats must refuse the same values. An infinite date would fit in the double of a
    // binary date, yet it is an error there as well.
    for (auto format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        for (const auto& c : cases) {
            ns::ErrorPtr error;
            EXPECT_FALSE(PropertyListSerialization::dataWithPropertyList(c.value, format, &error)) << c.what;
            ASSERT_TRUE(error) << c.what;
            EXPECT_EQ(error->code(), ns::NSPropertyListWriteInvalidError) << c.what;
        }
    }
    // nil dictionary members are simply left out, as the platform's dictionaries cannot hold them.
    auto bytes = PropertyListSerialization::dataWithPropertyList(ns::Dictionary{{"a", Value()}, {"b", 1}},
                                                                 PropertyListFormat::XML);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*PropertyListSerialization::propertyListWithData(*bytes), Value(ns::Dictionary{{"b", 1}}));
}

namespace {

// A binary property list of `count` one-element arrays, each holding the next (the last one empty),
// or, with `cycle`, one array that holds itself.
std::string nestedBinary(uint32_t count, bool cycle) {
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    // References and offsets are four bytes wide, highest byte first, because the tests ask for up
    // to 300,000 objects, more than two bytes can number.
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    for (uint32_t i = 0; i < count; ++i) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        // Object i refers to object i + 1. With count 3 and no cycle, 0 holds 1, 1 holds 2 and 2
        // is empty. With cycle the last one refers back to 0, so count 1 is an array that holds
        // itself and count 50 is a ring of fifty.
        bool last = i + 1 == count;
        if (last && !cycle) {
            out.push_back('\xA0');
        } else {
            out.push_back('\xA1');
            be32(last ? 0 : i + 1);
        }
    }
    // The table begins where the objects end. For 100 nested arrays that is 8 + 99 * 5 + 1 = 504,
    // as each array with an element takes a marker byte and a four-byte reference.
    uint32_t table = static_cast<uint32_t>(out.size());
    for (uint32_t o : offsets) be32(o);
    out.append(6, '\0');
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    // Object count, index of the top object and position of the offset table, each as 64 bits with
    // the highest byte first.
    for (uint64_t v : {uint64_t{count}, uint64_t{0}, uint64_t{table}})
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    return out;
}

}  // namespace

TEST(PropertyListSerialization, NestingIsBoundedBeforeParsing) {
    // Shallow enough: accepted, so the hand-made form is right.
    auto ok = PropertyListSerialization::propertyListWithData([] {
        auto s = nestedBinary(100, false);
        return ns::Data(s.begin(), s.end());
    }());
    ASSERT_TRUE(ok);
    int depth = 0;
    // Follows the first element down until an array is empty. Of the 100 arrays the innermost has
    // no element, hence 99 steps.
    for (const Value* v = &*ok; v->array() && !v->array()->empty(); v = &(*v->array())[0]) ++depth;
    EXPECT_EQ(depth, 99);

    // 200,000 open elements could exhaust the stack of a parser that recurses once per level, so
    // the depth has to be found out before such a parser sees the text.
    std::string deepXML = "<plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i) deepXML += "<array>";
    for (int i = 0; i < 200000; ++i) deepXML += "</array>";
    deepXML += "</plist>";
    // Self-closing containers do not nest.
    std::string wideXML = "<plist version=\"1.0\"><array>";
    // These 2000 containers lie side by side at one depth. A check that counted each opening tag
    // and overlooked the closing slash would take them for 2000 levels and refuse a valid list.
    for (int i = 0; i < 1000; ++i) wideXML += "<array/><dict/>";
    wideXML += "</array></plist>";
    EXPECT_TRUE(PropertyListSerialization::propertyListWithBytes(wideXML.data(), wideXML.size()));

    // The ring of 50 has fewer objects than the 100 arrays accepted above, so counting objects is
    // not enough: the check has to notice that following the references never ends.
    for (const std::string& bytes :
         {deepXML, nestedBinary(300000, false), nestedBinary(1, true), nestedBinary(50, true)}) {
        ns::ErrorPtr error;
        EXPECT_FALSE(PropertyListSerialization::propertyListWithBytes(bytes.data(), bytes.size(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ns::NSPropertyListReadCorruptError);
    }
}

TEST(PropertyListSerialization, HostileInputGivesErrors) {
    // 300 levels is modest compared with the test above, but must be refused as well.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<array>";
    for (int i = 0; i < 300; ++i) deep += "</array>";
    // The $class rows are well-formed XML whose content is wrong: a UUID without its bytes, a
    // class name that is a number, and a URL that does not parse. They must give a read error and
    // not fall back to a plain dictionary. The bare "bplist00" has a valid header with nothing
    // after it.
    const std::string cases[] = {
        "<plist version=\"1.0\">" + deep + "</plist>",
        "<plist version=\"1.0\"><dict><key>$class</key><string>NSUUID</string></dict></plist>",
        "<plist version=\"1.0\"><dict><key>$class</key><integer>1</integer></dict></plist>",
        "<plist version=\"1.0\"><dict><key>$class</key><string>NSURL</string>"
        "<key>NS.relative</key><string>not a url</string></dict></plist>",
        std::string("bplist00", 8),
        "\xff\xfe\x00garbage",
    };
    for (const auto& text : cases) {
        ns::ErrorPtr error;
        EXPECT_FALSE(PropertyListSerialization::propertyListWithBytes(text.data(), text.size(), &error)) << text;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), ns::NSPropertyListReadCorruptError);
    }
}

namespace {

// libplist's own XML for a value: our binary form (libplist's writer) read by libplist and written as XML.
std::string libplistXML(const Value& value) {
    // Failures are returned as text in place of the XML, so the caller's comparison fails and
    // shows the cause.
    auto binary = PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary);
    if (!binary) return "(no binary form)";
    plist_t node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(binary->data()), static_cast<uint32_t>(binary->size()), &node);
    if (!node) return "(libplist could not read it)";
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &out, &length);
    plist_free(node);
    // The text is copied out before its buffer is freed. A null out becomes an empty string, since
    // building a std::string from a null pointer is undefined.
    std::string xml(out ? out : "", out ? length : 0);
    std::free(out);
    return xml;
}

// `levels` arrays, one inside the other, around `inner`.
Value nested(int levels, Value inner) {
    // Wraps from the inside outwards: nested(2, x) is [[x]], and with 0 levels inner comes back
    // unchanged.
    for (int i = 0; i < levels; ++i) inner = ns::Array{std::move(inner)};
    return inner;
}

}  // namespace

// Our XML writer and libplist's write the same bytes (dates, -0.0 and a carriage return aside, which libplist
// gets wrong: it writes the return as is, and XML readers take it for a line feed), so a file reads the same
// whichever wrote it.
TEST(PropertyListSerialization, XMLIsWrittenByteForByteAsLibplistWritesIt) {
    ns::Data bytes(200);
    // Multiplying by 7 and keeping the low eight bits gives varied bytes: index 36 holds 252 and
    // index 37 holds 259 - 256 = 3. A swapped or missing piece of base64 would therefore show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    // Copies the first n bytes, with n at most 200. Lengths 1, 2 and 3 cover the three ways base64
    // can end: with "==", with "=" and without padding.
    auto slice = [&](size_t n) { return ns::Data(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)); };
    const auto uuid = *ns::UUID::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // readsBackEqual concerns only the last comparison; the bytes are compared with libplist's in
    // every case.
    const struct Case {
        const char* what;
        Value value;
        bool readsBackEqual = true;  // nil members are left out, NaN equals nothing
    } cases[] = {
        {"a text at the top", "top"},
        {"escapes and control characters",
         ns::Dictionary{{"k<&>\"'", "a<b>&c\"d'e\t\r\n]]>\x01\x1f caf\u00e9 \u2019"}, {"", ""}}},
        {"integers", ns::Array{0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, 5u}},
        {"reals",
         ns::Array{1.0, 0.1, 100.0, 1e17, 1e300, -2.5e-300, 5e-324, 123456789012345678.0, 0.0,
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), 2.5},
         false},
        {"booleans and empty containers",
         ns::Dictionary{{"t", true}, {"f", false}, {"a", ns::Array{}}, {"d", ns::Dictionary{}}, {"nil", Value()}},
         false},
        {"only nil members", ns::Array{ns::Dictionary{{"nil", Value()}}}, false},
        {"data at the top", slice(200)},
        {"data of every tail length",
         ns::Array{slice(0), slice(1), slice(2), slice(3), slice(51), slice(52), slice(53), slice(57), slice(200)}},
        {"data indented past eight levels", nested(11, ns::Array{slice(0), slice(57), slice(100), slice(200)})},
        {"data at each depth", ns::Array{nested(1, slice(120)), nested(3, slice(120)), nested(7, slice(120)),
                                         nested(8, slice(120)), nested(9, slice(120))}},
        {"kinds that travel as coded objects",
         ns::Dictionary{{"uuid", uuid},
                        {"url", *ns::URL::URLWithString("https://console.example.test/a?b=1&c=2")},
                        {"null", ns::Null{}},
                        {"object", ns::CodedObject{"OCPolicy<Item>", {{"identifier", "p1"}, {"nested", ns::Array{3}}}}},
                        {"emptyObject", ns::CodedObject{"OCEmpty", {}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ns::ErrorPtr error;
        auto xml = PropertyListSerialization::dataWithPropertyList(c.value, PropertyListFormat::XML, &error);
        ASSERT_TRUE(xml) << error->description();
        std::string expected = libplistXML(c.value);
        // Applies the one allowed difference to libplist's text, so the rest can still be compared
        // byte for byte. The search can go on from the same position, because the replacement
        // contains no carriage return itself.
        for (size_t at = 0; (at = expected.find('\r', at)) != std::string::npos;) expected.replace(at, 1, "&#13;");
        EXPECT_EQ(text(*xml), expected);
        // And libplist reads it back as the same value.
        auto back = PropertyListSerialization::propertyListWithData(*xml, &error);
        ASSERT_TRUE(back) << error->description();
        // Reading back must succeed for every case, even where the value cannot equal the
        // original.
        if (c.readsBackEqual) {
            EXPECT_EQ(*back, c.value) << back->description();
        }
    }
}

// A large history-sized document: the same bytes as libplist's, and read back whole.
TEST(PropertyListSerialization, LargeXMLDocumentsMatchLibplist) {
    ns::Dictionary root;
    // The members vary with i: texts that need escapes, reals such as 1 / 7.0 with many digits,
    // and data of 0 to 89 bytes, which passes through all base64 endings and several line counts.
    for (int i = 0; i < 2000; ++i)
        root.emplace("task-" + std::to_string(i),
                     ns::Dictionary{{"engine", "Check-in & <Engine>"},
                                    {"status", i % 3 ? "Succeeded" : "Failed"},
                                    {"attempt", i},
                                    {"ratio", i / 7.0},
                                    {"bytes", ns::Data(static_cast<size_t>(i % 90), 0xA5)}});
    auto xml = PropertyListSerialization::dataWithPropertyList(root, PropertyListFormat::XML);
    ASSERT_TRUE(xml);
    // No text here holds a carriage return, so libplist's output is compared without any
    // replacement.
    EXPECT_EQ(text(*xml), libplistXML(root));
    auto back = PropertyListSerialization::propertyListWithData(*xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Value(root));
}

// A carriage return written as is reaches conforming XML readers as a line feed (line ends are normalised
// before parsing); as a character reference every reader, this one included, keeps it.
TEST(PropertyListFile, CarriageReturnsReachOutsideReadersUnchanged) {
    bxtest::TempDir dir;
    const auto path = dir / "crlf.plist";
    // One carriage return stands before a line feed, the others alone at the start and the end of
    // a text, since a conforming reader would change both forms if they were written as is.
    const ns::Dictionary written{{"a", Value("first\r\nsecond")}, {"b", Value("\rlone\r")}};
    ns::ErrorPtr error;
    ASSERT_TRUE(ns::writePropertyListToFile(written, path, &error)) << (error ? error->description() : "");
    // Only the carriage return becomes a reference; the line feed after it stays a plain
    // character, as XML readers keep it.
    EXPECT_NE(nstest::readText(path).find("first&#13;\nsecond"), std::string::npos) << nstest::readText(path);

    auto read = ns::dictionaryWithContentsOfFile(path, &error);
    ASSERT_TRUE(read) << error->description();
    EXPECT_EQ(*read, written);

    // Python's reader.
    EXPECT_TRUE(
        nstest::runPython("import plistlib, sys\n"
                          "v = plistlib.load(open(sys.argv[1], 'rb'))\n"
                          "sys.exit(0 if v == {'a': 'first\\r\\nsecond', 'b': '\\rlone\\r'} else 1)\n",
                          path))
        << nstest::readText(path);
    // libxml2's.
    for (const auto& [key, expected] :
         std::vector<std::pair<std::string, std::string>>{{"a", "first\r\nsecond"}, {"b", "\rlone\r"}}) {
        // The expression finds the key element by its text and takes the first string after it,
        // which is its value because a dict alternates keys and values. string() makes xmllint
        // print the parsed text, with the references already resolved.
        const auto text = bxtest::run(bxtest::Launch::program(
            "/usr/bin/xmllint",
            {"--xpath", "string(/plist/dict/key[.='" + key + "']/following-sibling::string[1])", path.string()}));
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out, expected + "\n") << key;  // the tool ends its answer with a line feed
    }
}
