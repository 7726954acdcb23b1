// The one UTF-8 check every layer uses for bytes from outside.
#include <gtest/gtest.h>

#include <string>

#include "Frameworks/Foundation/Text.h"

namespace {

struct Case {
    const char* what;
    std::string bytes;
    bool valid;
};

TEST(Text, IsValidUTF8AcceptsWellFormedTextOnly) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII with NUL", "a\0b"s, true},
        {"two bytes, lowest", "\xC2\x80", true},
        {"two bytes, highest", "\xDF\xBF", true},
        {"three bytes, lowest", "\xE0\xA0\x80", true},
        {"last before the surrogates", "\xED\x9F\xBF", true},
        {"first after the surrogates", "\xEE\x80\x80", true},
        {"four bytes, lowest", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"mixed", "k\xC3\xA9y \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"overlong two bytes (C0)", "\xC0\x80", false},
        {"overlong two bytes (C1)", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"lead FF", "\xFF", false},
        {"lone continuation", "\x80", false},
        {"cut two bytes", "\xC3", false},
        {"cut four bytes", "\xF0\x9F\x98", false},
        {"continuation missing inside", "\xE2\x28\xA1", false},
        {"third byte not a continuation", "\xF0\x9F\xC3\xA9", false},
        {"Latin-1 byte after ASCII", "caf\xE9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ns::isValidUTF8(c.bytes), c.valid) << c.what;
}

// Long ASCII runs are checked eight bytes at a time: a sequence at any place within, across or after such
// a run is judged as alone.
TEST(Text, IsValidUTF8JudgesSequencesAtEveryPlaceInALongText) {
    const struct {
        const char* what;
        std::string sequence;
        bool valid;
    } sequences[] = {
        {"three bytes", "\xE2\x82\xAC", true}, {"four bytes", "\xF0\x9F\x98\x80", true},
        {"lone continuation", "\x80", false},  {"Latin-1 byte", "\xE9", false},
        {"surrogate", "\xED\xA0\x80", false},  {"third byte not a continuation", "\xE2\x82(", false},
    };
    for (const auto& sequence : sequences) {
        for (size_t at = 0; at <= 24; ++at) {
            const std::string text = std::string(at, 'a') + sequence.sequence + std::string(24 - at, 'b');
            EXPECT_EQ(ns::isValidUTF8(text), sequence.valid) << sequence.what << " after " << at << " bytes";
        }
        // Cut by the end of the text after a run of whole words (a one-byte sequence leaves plain ASCII).
        const std::string cut = std::string(16, 'a') + sequence.sequence.substr(0, sequence.sequence.size() - 1);
        EXPECT_EQ(ns::isValidUTF8(cut), sequence.sequence.size() == 1) << sequence.what << " cut";
    }
    EXPECT_TRUE(ns::isValidUTF8(std::string(1 << 20, 'x')));
    EXPECT_FALSE(ns::isValidUTF8(std::string(1 << 20, 'x') + "\xC3"));
}

// A clean text is valid UTF-8 without a NUL, checked in the same pass: a NUL or a bad sequence at any place
// of a long run (inside a 32-byte step, an 8-byte step or the bytes after them) is found, and the text
// without it is taken.
TEST(Text, IsCleanTextRefusesANulOrABadSequenceAtEveryPlace) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string sequence;
        bool clean;
        bool utf8;
    } sequences[] = {
        {"NUL", "\0"s, false, true},
        {"NUL after two bytes", "\xC3\xA9\0"s, false, true},
        {"three bytes", "\xE2\x82\xAC", true, true},
        {"0x01", "\x01", true, true},
        {"0x7F", "\x7F", true, true},
        {"Latin-1 byte", "\xE9", false, false},
        {"surrogate", "\xED\xA0\x80", false, false},
    };
    for (const auto& sequence : sequences) {
        for (size_t at = 0; at <= 80; ++at) {
            const std::string text = std::string(at, 'a') + sequence.sequence + std::string(80 - at, 'b');
            EXPECT_EQ(ns::isCleanText(text), sequence.clean) << sequence.what << " after " << at << " bytes";
            EXPECT_EQ(ns::isValidUTF8(text), sequence.utf8) << sequence.what << " after " << at << " bytes";
        }
    }
    EXPECT_TRUE(ns::isCleanText(""));
    EXPECT_TRUE(ns::isCleanText(std::string(1 << 20, 'x')));
    EXPECT_FALSE(ns::isCleanText(std::string(1 << 20, 'x') + "\0"s + "x"));
    // Bytes whose word arithmetic borrows (0x80 before 0x00, 0x01 after 0x00) are judged byte by byte.
    EXPECT_FALSE(ns::isCleanText("abcdefg\0\x01"s + "bcdefgh"));
    EXPECT_TRUE(ns::isCleanText(std::string(31, '\x01') + "\xC2\x80" + std::string(40, '\x01')));
}

}  // namespace
