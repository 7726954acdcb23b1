/*
 * Checks both directions of the GUID code: text in five written forms to sixteen bytes, and bytes
 * back to text. One byte array serves as input for printing and as expected result for parsing, so
 * the two directions are held to the same byte order. TryParse reports bad text with false, while
 * the constructor throws for the same text, and the tests drive both with one table. The last
 * tests cover generated identifiers: their version and variant digits, their uniqueness over a
 * long run, and their independence across a fork.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"

namespace {

// Each byte has a different high digit, so a swapped or lost byte changes the result, and each
// holds a letter, so wrong case shows in print. The bytes stand in reading order: the first group
// 0A1B2C3D is bytes 0 to 3, with no reordering by machine endianness.
const pk::CGuid::Bytes kExampleBytes = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x6A, 0x7B,
                                        0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3};

TEST(GuidTest, DefaultIsAllZero) {
    EXPECT_EQ(pk::CGuid().GetBytes(), pk::CGuid::Bytes{});
    EXPECT_EQ(pk::CGuid().ToString('D'), "00000000-0000-0000-0000-000000000000");
}

// The forms differ in punctuation and letter case only. Hex digits are taken in either case, and
// the X form may have a blank after its commas.
TEST(GuidTest, EveryAcceptedFormParsesToTheSameBytes) {
    const char* texts[] = {
        "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3",
        "0a1b2c3d4e5f6a7b8c9daebfc0d1e2f3",
        "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3",
        "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3",
        "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}",
        "(0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3)",
        "{0x0A1B2C3D,0x4E5F,0x6A7B,{0x8C,0x9D,0xAE,0xBF,0xC0,0xD1,0xE2,0xF3}}",
        "{0x0a1b2c3d, 0x4e5f, 0x6a7b, {0x8c, 0x9d, 0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3}}",
        // D accepts its four dashes anywhere within the 36 characters.
        "0A1B-2C3D4E5F6A7B-8C9DAEBF-C0D1E2F3-",
        "{--0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3--}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        pk::CGuid guid;
        // An assertion that ends the test, because the bytes compared next mean nothing after a
        // failed parse.
        ASSERT_TRUE(guid.TryParse(text));
        EXPECT_EQ(guid.GetBytes(), kExampleBytes);
        EXPECT_EQ(pk::CGuid(std::string(text)).GetBytes(), kExampleBytes);
    }
}

// The format letter may be in either case and picks the punctuation only; the digits come out in
// upper case for both. In the X form the "0x" prefix itself stays lower case.
TEST(GuidTest, EachFormPrintsInUpperCase) {
    const pk::CGuid guid(kExampleBytes);
    const std::pair<char, const char*> cases[] = {
        {'N', "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3"},
        {'n', "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3"},
        {'D', "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3"},
        {'d', "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3"},
        {'B', "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"},
        {'b', "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"},
        {'P', "(0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3)"},
        {'p', "(0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3)"},
        {'X', "{0x0A1B2C3D,0x4E5F,0x6A7B,{0x8C,0x9D,0xAE,0xBF,0xC0,0xD1,0xE2,0xF3}}"},
        {'x', "{0x0A1B2C3D,0x4E5F,0x6A7B,{0x8C,0x9D,0xAE,0xBF,0xC0,0xD1,0xE2,0xF3}}"},
    };
    for (const auto& [letter, expected] : cases) {
        SCOPED_TRACE(letter);
        const std::string text = guid.ToString(letter);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(pk::CGuid(text), guid);  // every printed form parses back
    }
}

// Each text breaks one rule of length, digit or bracket. The first padded one has 32 good digits,
// but its trailing blank makes 33 characters, and nothing is trimmed.
TEST(GuidTest, RefusedTexts) {
    const char* texts[] = {
        "",
        "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3 ",  // N takes no blanks
        " 0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3",
        "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F",       // 31 digits
        "0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3A4",    // 34 digits
        "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F",   // 35 characters
        "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2G3",  // not hexadecimal
        "0A1B2C3D-4E5F-6A7B-8C9D+AEBFC0D1E2F3",  // 36 characters, only three dashes
        "[0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3]",
        "{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3)",
        "{0X0A1B2C3D,0X4E5F,0X6A7B,{0X8C,0X9D,0XAE,0XBF,0XC0,0XD1,0XE2,0XF3}}",  // "0X" is not removed
        "{0x0A1B2C3D,0x4E5F,0x6A7B,{0x8C,0x9D,0xAE,0xBF,0xC0,0xD1,0xE2,0xF3}",   // 67 characters
        "not a guid at all",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        pk::CGuid guid;
        EXPECT_FALSE(guid.TryParse(text));
        try {
            pk::CGuid{std::string(text)};
            // Reached only when the constructor accepts the text; without it a missing exception
            // would go unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "'Invalid guid format': parameter name: 'value'");
            EXPECT_EQ(e.GetFunctionName(), "CGuid");
        }
    }
}

// Each refused text is valid in some other form, so a parser that fell back to trying all forms
// would fail here.
TEST(GuidTest, SingleFormParsersRefuseOtherForms) {
    pk::CGuid guid;
    EXPECT_FALSE(guid.ParseN("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3"));
    EXPECT_FALSE(guid.ParseD("{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"));
    EXPECT_FALSE(guid.ParseB("(0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3)"));
    EXPECT_FALSE(guid.ParseP("{0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3}"));
    EXPECT_FALSE(guid.ParseX("0A1B2C3D4E5F6A7B8C9DAEBFC0D1E2F3"));
    // Uses the object that has just been through five refusals, which shows that a failed parse
    // does not stop a later one from filling it.
    EXPECT_TRUE(guid.ParseP("(0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3)"));
    EXPECT_EQ(guid.GetBytes(), kExampleBytes);
}

TEST(GuidTest, UnknownFormatLetterThrows) {
    const pk::CGuid guid(kExampleBytes);
    // The zero character is refused like any unknown letter, so it does not select a default form.
    for (char letter : {'Q', 'G', '\0', 'y'}) {
        try {
            (void)guid.ToString(letter);
            ADD_FAILURE() << "no exception for " << letter;
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetErrorMessage(), "Invalid string format");
            EXPECT_EQ(e.GetFunctionName(), "ToString");
        }
    }
}

TEST(GuidTest, EqualityComparesAllBytes) {
    pk::CGuid::Bytes other = kExampleBytes;
    // Turns the last byte from 0xF3 into 0xF2. A comparison that stopped before byte 15 would call
    // the two equal.
    other[15] ^= 1;
    EXPECT_EQ(pk::CGuid(kExampleBytes), pk::CGuid(kExampleBytes));
    EXPECT_NE(pk::CGuid(kExampleBytes), pk::CGuid(other));
}

TEST(GuidTest, GeneratedIdentifiersAreRandomVersion4) {
    const pk::CGuid a = pk::CGuid::Generate();
    const pk::CGuid b = pk::CGuid::Generate();
    EXPECT_NE(a, b);
    for (const pk::CGuid& guid : {a, b}) {
        const std::string text = guid.ToString('D');
        // In the D form the third group starts at index 8 + 1 + 4 + 1 = 14 and its first digit is
        // the version. The fourth group starts five further on, at 19, where the two top bits must
        // be 10, hence 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;  // RFC 4122 variant
    }
}

TEST(GuidTest, ThousandsGeneratedAreDistinctAndVersion4) {
    // More than one page of pooled random bytes.
    std::set<std::string> texts;
    // 2000 identifiers of 16 bytes are 32000 bytes, nearly eight pages of 4096, so the run crosses
    // several refills.
    for (int i = 0; i < 2000; ++i) {
        const std::string text = pk::CGuid::Generate().ToString('D');
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        texts.insert(text);
    }
    // The set drops duplicates, so a single repeated identifier would leave fewer than 2000
    // entries.
    EXPECT_EQ(texts.size(), 2000u);
}

// A fork copies the parent's memory, unused random bytes included. Unless the generator notices
// the fork, parent and child hand out the same identifiers.
TEST(GuidTest, AForkedChildNeverRepeatsItsParentsNextIdentifiers) {
    (void)pk::CGuid::Generate();  // the pool holds unused bytes when the child is made
    for (int round = 0; round < 3; ++round) {
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit so that it neither returns into the test runner nor
        // flushes output buffers inherited from the parent.
        if (child == 0) {
            std::string texts;
            for (int i = 0; i < 4; ++i) texts += pk::CGuid::Generate().ToString('N');
            const ssize_t put = ::write(pipeEnds[1], texts.data(), texts.size());
            ::_exit(put == static_cast<ssize_t>(texts.size()) ? 0 : 1);
        }
        ::close(pipeEnds[1]);
        std::string fromChild(4 * 32, '\0');
        size_t got = 0;
        // A read may return fewer bytes than asked for, so it repeats until 4 * 32 = 128
        // characters are in. The parent has already closed its write end; otherwise a child that
        // died early would leave this read waiting for ever.
        while (got < fromChild.size()) {
            const ssize_t n = ::read(pipeEnds[0], fromChild.data() + got, fromChild.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(pipeEnds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(got, fromChild.size());
        // The parent draws as many identifiers as the child did, from the state both had at the
        // fork. Searching the whole joined text also finds a repeat that came out in a different
        // order.
        for (int i = 0; i < 4; ++i) {
            const std::string mine = pk::CGuid::Generate().ToString('N');
            EXPECT_EQ(fromChild.find(mine), std::string::npos) << "the child repeated " << mine;
        }
    }
}

}  // namespace
