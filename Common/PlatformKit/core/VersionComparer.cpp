/*
 * Orders two version texts by cutting each into epoch, upstream and revision and walking matching
 * parts token by token until a pair differs. Compare parses both texts and lets the first unequal
 * part decide, so a later part is read only when the earlier ones are identical text. The
 * tokenizer holds the only state, one per side and part, and both sides advance in step.
 */
#include "Common/PlatformKit/core/VersionComparer.h"

#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

enum class TokenKind { End = 0, Separator = 1, Tilde = 2, Letters = 3, Number = 4 };

struct Token {
    // Empty for the end, for a separator and for a number made only of zeros, so these three
    // compare as equal.
    std::string text;
    TokenKind kind;
};

bool IsVersionDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the tokens of one part from its front. The rest is kept reversed, so reading takes from the back.
class ParseSegment {
public:
    explicit ParseSegment(const std::string& text) : m_rest(text.rbegin(), text.rend()) {}

    Token next() {
        Token token{"", TokenKind::End};
        if (m_rest.empty()) {
            // nothing left
        } else if (IsVersionDigit(m_rest.back())) {
            bool leading = true;
            while (!m_rest.empty() && IsVersionDigit(m_rest.back())) {
                const char c = m_rest.back();
                m_rest.pop_back();
                // Dropping leading zeros lets "007" match "7" and makes the digit count a measure
                // of size; "0" leaves no text.
                if (leading && c == '0') continue;
                leading = false;
                token.text += c;
            }
            token.kind = TokenKind::Number;
        } else if (IsLetter(m_rest.back())) {
            while (!m_rest.empty() && IsLetter(m_rest.back())) {
                token.text += m_rest.back();
                m_rest.pop_back();
            }
            token.kind = TokenKind::Letters;
        } else if (m_rest.back() == '~') {
            m_rest.pop_back();
            token = {"~", TokenKind::Tilde};
        } else {
            m_rest.pop_back();
            token.kind = TokenKind::Separator;
        }
        return token;
    }

private:
    std::string m_rest;
};

}  // namespace

bool VersionComparer::IsOlder(const std::string& first, const std::string& second) {
    return Compare(first, second) > 0;
}

int VersionComparer::Compare(const std::string& first, const std::string& second) {
    const ParsedVersion a = ParseVersionString(first);
    const ParsedVersion b = ParseVersionString(second);
    int result = SegmentCompare(a.epoch, b.epoch);
    if (result == 0) result = SegmentCompare(a.upstream, b.upstream);
    if (result == 0) result = SegmentCompare(a.revision, b.revision);
    return result;
}

VersionComparer::ParsedVersion VersionComparer::ParseVersionString(const std::string& text) {
    ParsedVersion parsed;
    size_t digits = 0;
    while (digits < text.size() && IsVersionDigit(text[digits])) ++digits;
    std::string rest = text;
    if (digits < text.size() && text[digits] == ':') {
        parsed.epoch = digits == 0 ? "0" : text.substr(0, digits);
        rest = text.substr(digits + 1);
    }
    // The last dash splits, so "1:2.0-3-4" gives epoch "1", upstream "2.0-3" and revision "4".
    const size_t dash = rest.rfind('-');
    if (dash == std::string::npos) {
        parsed.upstream = rest;
    } else {
        parsed.upstream = rest.substr(0, dash);
        parsed.revision = rest.substr(dash + 1);
    }
    return parsed;
}

int VersionComparer::SegmentCompare(const std::string& a, const std::string& b) {
    // Identical parts must leave here, because running out of tokens below ends in the throw.
    if (a == b) return 0;
    ParseSegment left(a);
    ParseSegment right(b);
    for (;;) {
        const Token x = left.next();
        const Token y = right.next();
        if (x.kind == TokenKind::End && y.kind == TokenKind::End) break;
        if (x.text == y.text) continue;
        // Tested before the tilde, so a part that has ended sorts below one that goes on with "~".
        if (x.text.empty()) return -1;
        if (y.text.empty()) return 1;
        if (x.text == "~") return -1;
        if (y.text == "~") return 1;
        if (x.kind != y.kind) return x.kind == TokenKind::Number ? 1 : -1;
        // Without leading zeros the longer number is the larger, so "10" beats "9" with no
        // conversion that could overflow. Letters follow the same rule: "rc" sorts before "beta".
        if (x.text.size() != y.text.size()) return x.text.size() < y.text.size() ? -1 : 1;
        return x.text.compare(y.text) < 0 ? -1 : 1;
    }
    throw CVersionException(CString::Format("Version segment comparison failed: %s == %s", a, b), "SegmentCompare",
                            __FILE__, __LINE__);
}

}  // namespace pk
