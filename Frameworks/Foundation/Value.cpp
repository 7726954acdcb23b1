/*
 * Converts, compares and prints a tagged value that can hold numbers, text, data, dates, UUIDs,
 * URLs, containers and coded objects, and implements the date, UUID and URL types themselves. The
 * numeric getters switch on the stored kind and return nullopt when the value has no fitting form;
 * the keyed getters locate an entry with find and then apply those same conversions. Printing runs
 * through one recursive describe, which passes containers back to itself and leaves to their own
 * text functions. UUID and URL text is checked before an object is made from it.
 */
#include "Frameworks/Foundation/Value.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>

namespace ns {

// ---- Date -------------------------------------------------------------------------------

Date Date::now() { return fromTimePoint(std::chrono::system_clock::now()); }

// Finer clock ticks are dropped here, since the count is cut to whole microseconds before it
// becomes a double.
Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
    return dateWithTimeIntervalSince1970(static_cast<double>(us) / 1e6);
}

double Date::timeIntervalSinceNow() const { return timeIntervalSinceDate(now()); }

std::chrono::system_clock::time_point Date::timePoint() const {
    // Rounds to the nearest microsecond because the double may lie slightly below the intended
    // one, and truncation would then lose a microsecond on the way back from fromTimePoint.
    auto us = std::chrono::microseconds(static_cast<int64_t>(std::llround(timeIntervalSince1970() * 1e6)));
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(us));
}

std::string Date::description() const {
    // Floor picks the second that contains the instant before 1970 as well: -0.5 becomes -1 and
    // prints as 1969-12-31 23:59:59.
    double unix = std::floor(timeIntervalSince1970());
    // Must precede the cast, because converting NaN, an infinity or an oversized double to an
    // integer type is undefined.
    if (!std::isfinite(unix) || std::fabs(unix) > 1e15) return "(invalid date)";
    time_t t = static_cast<time_t>(unix);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "(invalid date)";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ---- UUID -------------------------------------------------------------------------------

UUID UUID::random() {
    Bytes b{};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the remainder. Any other failure throws, so a partly filled UUID is never returned.
    while (got < b.size()) {
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version to 4 and the variant bits to binary 10, as the UUID standard asks of random
    // UUIDs. A byte of 0xFF becomes 0x4F here and 0xBF on the next line; the other 122 bits stay
    // random.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return UUID(b);
}

namespace {
// Takes both letter cases. The -1 must be tested before the result is shifted or combined.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes b{};
    size_t byte = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Reading i + 1 stays in bounds because each group between hyphens has an even length. The
        // 32 digits left after the four hyphens fill exactly 16 bytes.
        int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(b);
}

std::string UUID::UUIDString() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before these bytes give the 8-4-4-4-12 grouping that fromString expects. Digits
        // come out in upper case, so lower-case input does not return in its original spelling.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[bytes_[i] >> 4]);
        s.push_back(kHex[bytes_[i] & 0xF]);
    }
    return s;
}

// ---- URL --------------------------------------------------------------------------------

std::optional<URL> URL::URLWithString(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Only the characters are checked, not the structure: "abc" is accepted and simply has no
    // scheme. Blanks, control characters and non-ASCII bytes must already be percent-encoded.
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return std::nullopt;
    }
    return URL(std::string(text));
}

URL URL::fileURLWithPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s = "file://";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            s.push_back(static_cast<char>(c));
        } else {
            s.push_back('%');
            s.push_back(kHex[c >> 4]);
            s.push_back(kHex[c & 0xF]);
        }
    }
    return URL(std::move(s));
}

std::string URL::scheme() const {
    auto colon = text_.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string s;
    for (size_t i = 0; i < colon; ++i) {
        char c = text_[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return {};
        s.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return s;
}

bool URL::isFileURL() const { return scheme() == "file"; }

// Stricter than the decoding in path(): one incomplete or malformed escape rejects the whole text.
// "a%2Fb" gives "a/b" and "100%" gives nullopt. A plus sign is left alone.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string URL::path() const {
    std::string_view rest = text_;
    std::string sch = scheme();
    // Lower-casing does not change the length, so the scheme's size plus one for the colon also
    // fits the original text.
    if (!sch.empty()) rest.remove_prefix(sch.size() + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // The query and fragment are cut off before decoding, so an escaped "%3F" remains part of the
    // path instead of ending it.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        // A malformed escape is kept literally, so "50%" stays "50%".
        if (rest[i] == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) >= 0 && hexDigit(rest[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexDigit(rest[i + 1]) << 4 | hexDigit(rest[i + 2])));
            i += 2;
        } else {
            out.push_back(rest[i]);
        }
    }
    return out;
}

// ---- CodedObject ------------------------------------------------------------------------

bool operator==(const CodedObject& a, const CodedObject& b) {
    return a.className == b.className && a.fields == b.fields;
}

// ---- Value ------------------------------------------------------------------------------

std::optional<bool> Value::boolValue() const {
    // Text is not interpreted here. A NaN counts as true, because it compares unequal to zero.
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_);
        case Kind::Signed:
            return std::get<int64_t>(v_) != 0;
        case Kind::Unsigned:
            return std::get<uint64_t>(v_) != 0;
        case Kind::Real:
            return std::get<double>(v_) != 0;
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> Value::int64Value() const {
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Kind::Signed:
            return std::get<int64_t>(v_);
        case Kind::Unsigned: {
            uint64_t u = std::get<uint64_t>(v_);
            // A larger value would turn negative in the cast.
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        case Kind::Real: {
            // The fraction is dropped toward zero, so 2.9 gives 2 and -2.9 gives -2. The range
            // test is written as a negation so that NaN, which fails both comparisons, is refused
            // as well.
            double d = std::trunc(std::get<double>(v_));
            // 2^63 is exactly representable; anything at or beyond it does not fit.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
            return static_cast<int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<uint64_t> Value::uint64Value() const {
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_) ? 1u : 0u;
        case Kind::Signed: {
            int64_t i = std::get<int64_t>(v_);
            if (i < 0) return std::nullopt;
            return static_cast<uint64_t>(i);
        }
        case Kind::Unsigned:
            return std::get<uint64_t>(v_);
        case Kind::Real: {
            // Truncating first turns -0.5 into negative zero, which passes the test and gives 0,
            // while -1 is refused. The upper bound is 2^64, the first real that does not fit.
            double d = std::trunc(std::get<double>(v_));
            if (!(d >= 0 && d < 18446744073709551616.0)) return std::nullopt;
            return static_cast<uint64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> Value::doubleValue() const {
    switch (kind()) {
        case Kind::Bool:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Kind::Signed:
            // Integers beyond 2^53 in magnitude may be rounded, since a double cannot hold all of
            // them exactly.
            return static_cast<double>(std::get<int64_t>(v_));
        case Kind::Unsigned:
            return static_cast<double>(std::get<uint64_t>(v_));
        case Kind::Real:
            return std::get<double>(v_);
        default:
            return std::nullopt;
    }
}

// Searches a dictionary or the fields of a coded object; any other kind gives null, the same
// answer as an absent key. The pointer leads into the container itself, so it must not be used
// after that container is changed or destroyed.
const Value* Value::find(std::string_view key) const {
    const Dictionary* d = dictionary();
    if (!d) {
        if (const CodedObject* o = object()) d = &o->fields;
    }
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

// Numbers are not turned into text here, unlike in UserDefaults::stringForKey.
std::optional<std::string> Value::stringForKey(std::string_view key) const {
    const Value* v = find(key);
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

std::optional<bool> Value::boolForKey(std::string_view key) const {
    const Value* v = find(key);
    return v ? v->boolValue() : std::nullopt;
}

std::optional<int64_t> Value::int64ForKey(std::string_view key) const {
    const Value* v = find(key);
    return v ? v->int64Value() : std::nullopt;
}

// Integers compare by value even when one is stored signed and the other unsigned; the variant
// alone would call them different because it also compares which alternative is held. A negative
// number has no unsigned form, so it differs from every unsigned one. A stored real NaN is not
// equal even to itself.
bool operator==(const Value& a, const Value& b) {
    if (a.isInteger() && b.isInteger()) {
        if (a.isSigned() && b.isSigned()) return std::get<int64_t>(a.v_) == std::get<int64_t>(b.v_);
        if (a.isUnsigned() && b.isUnsigned()) return std::get<uint64_t>(a.v_) == std::get<uint64_t>(b.v_);
        auto ua = a.uint64Value(), ub = b.uint64Value();
        return ua && ub && *ua == *ub;
    }
    return a.v_ == b.v_;
}

namespace {

// Old-style property-list text leaves these unquoted.
bool needsQuotes(const std::string& s) {
    // Without quotes an empty text would leave nothing visible between "=" and ";".
    if (s.empty()) return true;
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '$' || c == '.' || c == '/' || c == ':' || c == '-' || c == '+';
        if (!plain) return true;
    }
    return false;
}

// Bytes outside the plain set force quotes, but only the five characters handled below are
// escaped. Others, including UTF-8 bytes, are copied unchanged.
void appendQuoted(std::string& out, const std::string& s) {
    if (!needsQuotes(s)) {
        out += s;
        return;
    }
    out.push_back('"');
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string realText(double d) {
    // NaN and the infinities are handled first to fix their spelling, so the sign of a NaN is not
    // shown.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 gives "0.1" and 2.0 gives "2". That text is far shorter than the
    // buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string dataText(const Data& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "{length = " + std::to_string(d.size()) + ", bytes = 0x";
    auto hex = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (i != from && i % 4 == 0) s.push_back(' ');
            s.push_back(kHex[d[i] >> 4]);
            s.push_back(kHex[d[i] & 0xF]);
        }
    };
    // Data of up to 24 bytes is shown whole, otherwise the first 16 and last 8. The two ranges
    // cannot overlap: at 25 bytes they are 0 to 15 and 17 to 24, hiding only byte 16.
    if (d.size() <= 24) {
        hex(0, d.size());
    } else {
        hex(0, 16);
        s += " ... ";
        hex(d.size() - 8, d.size());
    }
    s.push_back('}');
    return s;
}

// Declared ahead because describe and describeDictionary call each other. nested is false only for
// the outermost value, so a text printed alone appears bare, while inside a container it is quoted
// where needed.
void describe(std::string& out, const Value& v, int indent, bool nested);

void newlineIndent(std::string& out, int indent) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * 4, ' ');
}

// indent is the level of the closing brace, and entries sit one level deeper. The opening brace
// follows whatever is already on the line, such as "key = ".
void describeDictionary(std::string& out, const Dictionary& d, int indent) {
    out.push_back('{');
    for (const auto& [k, v] : d) {
        newlineIndent(out, indent + 1);
        appendQuoted(out, k);
        out += " = ";
        describe(out, v, indent + 1, true);
        out.push_back(';');
    }
    newlineIndent(out, indent);
    out.push_back('}');
}

void describe(std::string& out, const Value& v, int indent, bool nested) {
    switch (v.kind()) {
        case Value::Kind::Empty:
            out += "(null)";
            break;
        case Value::Kind::Null:
            out += nested ? "\"<null>\"" : "<null>";
            break;
        case Value::Kind::Bool:
            // The numeric getters cannot return nullopt in these cases, because the switch has
            // already fixed the kind.
            out += *v.boolValue() ? "1" : "0";
            break;
        case Value::Kind::Signed:
            out += std::to_string(*v.int64Value());
            break;
        case Value::Kind::Unsigned:
            out += std::to_string(*v.uint64Value());
            break;
        case Value::Kind::Real:
            out += realText(*v.doubleValue());
            break;
        case Value::Kind::String:
            if (nested)
                appendQuoted(out, *v.string());
            else
                out += *v.string();
            break;
        case Value::Kind::Data:
            out += dataText(*v.data());
            break;
        case Value::Kind::Date: {
            std::string d = v.date()->description();
            if (nested)
                appendQuoted(out, d);
            else
                out += d;
            break;
        }
        case Value::Kind::UUID:
            out += v.uuid()->UUIDString();
            break;
        case Value::Kind::URL:
            out += v.url()->absoluteString();
            break;
        case Value::Kind::Array: {
            out.push_back('(');
            const Array& a = *v.array();
            for (size_t i = 0; i < a.size(); ++i) {
                newlineIndent(out, indent + 1);
                describe(out, a[i], indent + 1, true);
                // The comma separates elements and is left out after the last, whereas dictionary
                // entries each end in a semicolon.
                if (i + 1 < a.size()) out.push_back(',');
            }
            newlineIndent(out, indent);
            out.push_back(')');
            break;
        }
        case Value::Kind::Dictionary:
            describeDictionary(out, *v.dictionary(), indent);
            break;
        case Value::Kind::Object:
            out += "<" + v.object()->className + ": ";
            describeDictionary(out, v.object()->fields, indent);
            out += ">";
            break;
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(out, *this, 0, false);
    return out;
}

}  // namespace ns
