// ns::Value: the one typed value model that stands in for the platform's object graph
// (numbers, strings, data, dates, UUIDs, URLs, arrays, dictionaries, NSNull and nil).
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ns {

using Data = std::vector<uint8_t>;

class Value;
using Array = std::vector<Value>;
// Keys stay sorted so that descriptions and encodings are deterministic; lookups take string_view.
using Dictionary = std::map<std::string, Value, std::less<>>;

// A point in time, kept as the platform keeps it: seconds since 2001-01-01 00:00:00 UTC.
class Date {
public:
    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double kTimeIntervalBetween1970AndReferenceDate = 978307200.0;

    constexpr Date() = default;
    static Date now();
    static constexpr Date dateWithTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
    static constexpr Date dateWithTimeIntervalSince1970(double seconds) {
        return Date(seconds - kTimeIntervalBetween1970AndReferenceDate);
    }
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    // The platform's far ends of time: 4001-01-01 00:00:00 UTC and 63114076800 s before the reference date.
    // Callers use them as "not set" and "long ago".
    static constexpr Date distantFuture() { return Date(63113904000.0); }
    static constexpr Date distantPast() { return Date(-63114076800.0); }

    constexpr double timeIntervalSinceReferenceDate() const { return seconds_; }
    constexpr double timeIntervalSince1970() const { return seconds_ + kTimeIntervalBetween1970AndReferenceDate; }
    double timeIntervalSinceDate(const Date& other) const { return seconds_ - other.seconds_; }
    double timeIntervalSinceNow() const;
    Date dateByAddingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }
    std::chrono::system_clock::time_point timePoint() const;

    // "2024-05-01 12:00:00 +0000", as the platform describes a date.
    std::string description() const;

    friend constexpr bool operator==(const Date&, const Date&) = default;
    friend constexpr auto operator<=>(const Date&, const Date&) = default;

private:
    constexpr explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

class UUID {
public:
    using Bytes = std::array<uint8_t, 16>;

    constexpr UUID() = default;  // the nil UUID, all zero
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}
    static UUID random();  // version 4
    // Accepts the 36-character hyphenated form in either case.
    static std::optional<UUID> fromString(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string UUIDString() const;  // upper case, hyphenated
    bool isNil() const { return bytes_ == Bytes{}; }

    friend constexpr bool operator==(const UUID&, const UUID&) = default;
    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

// Every %XX of a text replaced by its byte; nullopt when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text);

// A URL kept as its absolute text. File URLs are built from paths with percent-encoding.
class URL {
public:
    URL() = default;
    // nullopt for text that is not a URL (empty, or holding spaces, controls or non-ASCII bytes).
    static std::optional<URL> URLWithString(std::string_view text);
    static URL fileURLWithPath(std::string_view path);

    const std::string& absoluteString() const { return text_; }
    std::string scheme() const;  // lower case, empty when there is none
    bool isFileURL() const;
    // The percent-decoded path component ("/a b" of "file:///a%20b").
    std::string path() const;

    friend bool operator==(const URL&, const URL&) = default;
    friend auto operator<=>(const URL&, const URL&) = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// An object of a secure-coding class travelling by value: its class name and its coder keys.
// In a property list it is a dictionary whose reserved key "$class" (kClassNameKey) names the class.
struct CodedObject {
    std::string className;
    Dictionary fields;

    friend bool operator==(const CodedObject&, const CodedObject&);
};

inline constexpr std::string_view kClassNameKey = "$class";

// NSNull: a value that says "nothing" inside a collection.
struct Null {
    friend constexpr bool operator==(Null, Null) { return true; }
};

class Value {
public:
    enum class Kind {
        Empty,  // nil
        Null,   // NSNull
        Bool,
        Signed,    // int64_t
        Unsigned,  // uint64_t
        Real,      // double
        String,    // UTF-8
        Data,
        Date,
        UUID,
        URL,
        Array,
        Dictionary,
        Object,  // CodedObject
    };

    Value() = default;
    Value(Null) : v_(Null{}) {}
    Value(bool b) : v_(b) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i) : v_(static_cast<int64_t>(i)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    // A null pointer is nil, as a nil string is on the platform.
    Value(const char* s) {
        if (s) v_ = std::string(s);
    }
    Value(ns::Data d) : v_(std::move(d)) {}
    Value(ns::Date d) : v_(d) {}
    Value(ns::UUID u) : v_(u) {}
    Value(ns::URL u) : v_(std::move(u)) {}
    Value(ns::Array a) : v_(std::move(a)) {}
    Value(ns::Dictionary d) : v_(std::move(d)) {}
    Value(CodedObject o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isEmpty() const { return kind() == Kind::Empty; }
    explicit operator bool() const { return !isEmpty(); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isSigned() const { return kind() == Kind::Signed; }
    bool isUnsigned() const { return kind() == Kind::Unsigned; }
    bool isInteger() const { return isSigned() || isUnsigned(); }
    bool isReal() const { return kind() == Kind::Real; }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return kind() == Kind::String; }
    bool isData() const { return kind() == Kind::Data; }
    bool isDate() const { return kind() == Kind::Date; }
    bool isUUID() const { return kind() == Kind::UUID; }
    bool isURL() const { return kind() == Kind::URL; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isDictionary() const { return kind() == Kind::Dictionary; }
    bool isObject() const { return kind() == Kind::Object; }

    // Numbers convert among themselves as the platform's numbers do (bool is 0 or 1, reals are
    // truncated); nullopt when the value is not a number or does not fit the asked type.
    std::optional<bool> boolValue() const;
    std::optional<int64_t> int64Value() const;
    std::optional<uint64_t> uint64Value() const;
    std::optional<double> doubleValue() const;

    // Exact kinds: a pointer into the value, nullptr when it holds another kind.
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const ns::Data* data() const { return std::get_if<ns::Data>(&v_); }
    const ns::Date* date() const { return std::get_if<ns::Date>(&v_); }
    const ns::UUID* uuid() const { return std::get_if<ns::UUID>(&v_); }
    const ns::URL* url() const { return std::get_if<ns::URL>(&v_); }
    const ns::Array* array() const { return std::get_if<ns::Array>(&v_); }
    const ns::Dictionary* dictionary() const { return std::get_if<ns::Dictionary>(&v_); }
    const CodedObject* object() const { return std::get_if<CodedObject>(&v_); }
    std::string* string() { return std::get_if<std::string>(&v_); }
    ns::Data* data() { return std::get_if<ns::Data>(&v_); }
    ns::Array* array() { return std::get_if<ns::Array>(&v_); }
    ns::Dictionary* dictionary() { return std::get_if<ns::Dictionary>(&v_); }
    CodedObject* object() { return std::get_if<CodedObject>(&v_); }

    // Dictionary member (also the fields of a coded object); nullptr when absent or not a dictionary.
    const Value* find(std::string_view key) const;
    // Copies of a member of the wanted kind, else nullopt: the common "read a setting" step.
    std::optional<std::string> stringForKey(std::string_view key) const;
    std::optional<bool> boolForKey(std::string_view key) const;
    std::optional<int64_t> int64ForKey(std::string_view key) const;

    // The platform's description text: plain scalars, "( ... )" arrays, "{ key = value; }" dictionaries.
    std::string description() const;

    // Integers are equal when their values are, signed or not (a property list has one integer type);
    // every other kind must match exactly.
    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, Null, bool, int64_t, uint64_t, double, std::string, ns::Data, ns::Date, ns::UUID,
                 ns::URL, ns::Array, ns::Dictionary, CodedObject>
        v_;
};

}  // namespace ns
