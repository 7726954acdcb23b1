/*
 * Checks the JSON wrapper from parsing through typed access to serialized text. Objects, arrays
 * and values act as handles to shared containers, so a write through one handle shows up in the
 * parent and in its output, and many tests depend on that. Lookups come in two kinds: find and At
 * report a miss in a flag, while at throws. Two helpers run a lambda and return the message or the
 * function name of the exception, so a test that checks both runs its lambda twice.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"

using pk::CJsonArray;
using pk::CJsonException;
using pk::CJsonObject;
using pk::CJsonValue;
using Type = pk::CJsonValue::ValueType;
using Kind = pk::CJsonValue::NumberKind;

namespace {

// Returns the message of the exception that f throws and checks that its error code is 0. When
// nothing is thrown it records a failure and returns an empty text; an exception of another type
// passes through to the test runner.
template <typename F>
std::string JsonError(F&& f) {
    try {
        f();
    } catch (const CJsonException& e) {
        EXPECT_EQ(e.GetErrorCode(), 0);
        return e.GetErrorMessage();
    }
    ADD_FAILURE() << "no CJsonException";
    return {};
}

// Records no failure of its own when nothing is thrown: the empty result then fails the caller's
// comparison with a function name.
template <typename F>
std::string JsonFunction(F&& f) {
    try {
        f();
    } catch (const CJsonException& e) {
        return e.GetFunctionName();
    }
    return {};
}

}  // namespace

TEST(JsonParse, MembersGetTheirTypes) {
    CJsonObject o(R"({"a":1,"b":-1,"c":1.5,"d":true,"e":null,"f":"x","g":[1],"h":{}})");
    EXPECT_EQ(o.Size(), 8u);
    struct Row {
        const char* name;
        Type type;
        Kind kind;
    } rows[] = {
        {"a", Type::Number, Kind::Int64},  {"b", Type::Number, Kind::Int64}, {"c", Type::Number, Kind::Double},
        {"d", Type::Boolean, Kind::Int64}, {"e", Type::Null, Kind::Int64},   {"f", Type::String, Kind::Int64},
        {"g", Type::Array, Kind::Int64},   {"h", Type::Object, Kind::Int64},
    };
    for (const auto& row : rows) {
        auto [found, value] = o.find(row.name);
        ASSERT_TRUE(found) << row.name;
        EXPECT_EQ(value.type(), row.type) << row.name;
        // The number kind is compared for numbers only; in the other rows the Int64 entry merely
        // fills the field.
        if (row.type == Type::Number) {
            EXPECT_EQ(value.number_kind(), row.kind) << row.name;
        }
    }
    EXPECT_EQ(o.at("a").as_int32(), 1);
    EXPECT_EQ(o.at("b").as_int32(), -1);
    EXPECT_DOUBLE_EQ(o.at("c").as_double(), 1.5);
    EXPECT_TRUE(o.at("d").as_bool());
    EXPECT_EQ(o.at("f").as_string(), "x");
    EXPECT_EQ(o.at("g").as_array().at(0).as_int32(), 1);
    EXPECT_EQ(o.at("h").as_object().Size(), 0u);
}

TEST(JsonParse, NumberTyping) {
    struct Row {
        const char* text;
        Kind kind;
        // The value expected from as_uint64, whatever the kind. A negative number wraps: -2.9 is
        // cut to -2 and reads as 2^64 - 2.
        uint64_t bits;
    } rows[] = {
        {"0", Kind::Int64, 0},
        {"-0", Kind::Int64, 0},
        {"9223372036854775807", Kind::Int64, 9223372036854775807ULL},
        {"-9223372036854775808", Kind::Int64, 0x8000000000000000ULL},
        {"9223372036854775808", Kind::UInt64, 9223372036854775808ULL},
        {"18446744073709551615", Kind::UInt64, 18446744073709551615ULL},
        {"18446744073709551616", Kind::Double, 18446744073709551615ULL},  // saturates when read back
        {"1.0", Kind::Double, 1},
        {"1e2", Kind::Double, 100},
        {"-2.9", Kind::Double, static_cast<uint64_t>(-2)},
    };
    for (const auto& row : rows) {
        CJsonObject o(std::string(R"({"n":)") + row.text + "}");
        CJsonValue n = o.at("n");
        ASSERT_EQ(n.type(), Type::Number) << row.text;
        EXPECT_EQ(n.number_kind(), row.kind) << row.text;
        EXPECT_EQ(n.as_uint64(), row.bits) << row.text;
    }
}

// The top level must be one object and nothing may follow it, so both an array and a second object
// after the first are refused. Rows that give only the prefix leave the detail of the message
// open.
TEST(JsonParse, Errors) {
    struct Row {
        const char* text;
        const char* contains;
    } rows[] = {
        {"", "Construction from string error: "},
        {"not json", "Construction from string error: "},
        {"[1,2]", "Construction from string error: top-level value is not an object"},
        {"\"text\"", "Construction from string error: top-level value is not an object"},
        {"42", "Construction from string error: top-level value is not an object"},
        {"{\"a\":1", "Construction from string error: "},
        {"{\"a\":1}{}", "Construction from string error: "},
        {"{\"a\":1e400}", "Construction from string error: number overflow"},
        {"{\"a\":\"\xff\"}", "Construction from string error: "},
        {"{\"a\":tru}", "Construction from string error: "},
    };
    for (const auto& row : rows) {
        std::string message = JsonError([&] { CJsonObject o{std::string(row.text)}; });
        EXPECT_NE(message.find(row.contains), std::string::npos) << row.text << " -> " << message;
        // The function name is that of the inner class doing the parsing, not of the CJsonObject
        // constructor called here.
        EXPECT_EQ(JsonFunction([&] { CJsonObject o{std::string(row.text)}; }), "CJsonCoreObjectImpl");
    }
}

// Input may hold private data and bytes that are not valid UTF-8, so the message must not carry
// any of it into a log.
TEST(JsonParse, ErrorTextDoesNotQuoteTheInput) {
    std::string message = JsonError([] { CJsonObject o{std::string("{\"a\":secret\xff}")}; });
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find('\xff'), std::string::npos);
    // Numbers too large for a double, one of them 100 KB long.
    for (const std::string& number : {std::string("1e400"), std::string("-1e400"), "7" + std::string(100000, '7')}) {
        message = JsonError([&] { CJsonObject o{"{\"a\":" + number + "}"}; });
        // Comparing the whole message, not a part, proves that no digit of the number is appended.
        // Only the first 200 characters are shown on failure, in case a message does hold the long
        // number.
        EXPECT_EQ(message, "Construction from string error: number overflow") << message.substr(0, 200);
    }
}

// 500 arrays inside the object must parse, and 100000 must give an ordinary exception, not exhaust
// the stack. The exact limit between the two is not fixed here.
TEST(JsonParse, NestingDepthIsBounded) {
    std::string ok = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_NO_THROW(CJsonObject{ok});
    std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_NE(JsonError([&] { CJsonObject o{deep}; }).find("too many nested"), std::string::npos);
}

TEST(JsonParse, DuplicateNameKeepsTheLastValue) {
    CJsonObject o(R"({"k":1,"k":2})");
    // The repeated name takes no second entry: the size stays 1 and the later value 2 replaces 1.
    EXPECT_EQ(o.Size(), 1u);
    EXPECT_EQ(o.at("k").as_int32(), 2);
}

TEST(JsonValue, ConversionErrors) {
    CJsonObject object;
    CJsonArray array;
    // Each row pairs a value with an accessor for a different type; strings, booleans and null are
    // not turned into numbers or the reverse. The last row shows that at on a value first converts
    // it to an object, so null gives a conversion error and not "Value not found".
    struct Row {
        CJsonValue value;
        std::function<void(const CJsonValue&)> convert;
        const char* message;
    } rows[] = {
        {CJsonValue("s"), [](const CJsonValue& v) { v.as_bool(); }, "Exception converting string to boolean"},
        {CJsonValue(true), [](const CJsonValue& v) { v.as_int32(); }, "Exception converting boolean to number"},
        {CJsonValue(), [](const CJsonValue& v) { v.as_double(); }, "Exception converting null to number"},
        {CJsonValue(1), [](const CJsonValue& v) { v.as_string(); }, "Exception converting number to string"},
        {CJsonValue(array), [](const CJsonValue& v) { v.as_object(); }, "Exception converting array to object"},
        {CJsonValue(object), [](const CJsonValue& v) { v.as_array(); }, "Exception converting object to array"},
        {CJsonValue(object), [](const CJsonValue& v) { v.as_uint64(); }, "Exception converting object to number"},
        {CJsonValue(), [](const CJsonValue& v) { v.at("x"); }, "Exception converting null to object"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(JsonError([&] { row.convert(row.value); }), row.message);
        // The conversions share one throwing function, so the reported name is that function and
        // not the accessor that was called.
        EXPECT_EQ(JsonFunction([&] { row.convert(row.value); }), "JsonThrowConversionError");
    }
}

TEST(JsonValue, NumberConversions) {
    // Narrowing keeps the low 32 bits: 4294967297 is 2^32 + 1 and gives 1. Doubles are cut towards
    // zero, so -2.9 gives -2 and not -3.
    EXPECT_EQ(CJsonValue(4294967297ULL).as_int32(), 1);
    EXPECT_EQ(CJsonValue(-2.9).as_int32(), -2);
    EXPECT_EQ(CJsonValue(2.9).as_int32(), 2);
    EXPECT_EQ(CJsonValue(-1).as_uint64(), std::numeric_limits<uint64_t>::max());
    // 1e19 exceeds the signed maximum of about 9.2e18 but is below 2^64, so it must not pass
    // through a signed integer on the way. 1e300 is beyond both and stops at the largest value.
    EXPECT_EQ(CJsonValue(1e19).as_uint64(), 10000000000000000000ULL);
    EXPECT_EQ(CJsonValue(-3.5).as_uint64(), static_cast<uint64_t>(-3));
    EXPECT_EQ(CJsonValue(1e300).as_uint64(), std::numeric_limits<uint64_t>::max());
    EXPECT_DOUBLE_EQ(CJsonValue(-7).as_double(), -7.0);
    EXPECT_DOUBLE_EQ(CJsonValue(7u).as_double(), 7.0);
}

// The stored kind matters as well as the value: 1.0 and an unsigned 5 would fit but are refused.
// 2147483647 is the largest value accepted.
TEST(JsonValue, IsInt32) {
    EXPECT_TRUE(CJsonValue(2147483647LL).is_int32());
    EXPECT_TRUE(CJsonValue(-5000000000LL).is_int32());
    EXPECT_FALSE(CJsonValue(2147483648LL).is_int32());
    EXPECT_FALSE(CJsonValue(1.0).is_int32());
    EXPECT_FALSE(CJsonValue(5u).is_int32());
    EXPECT_FALSE(CJsonValue(true).is_int32());
}

TEST(JsonValue, DefaultIsNull) {
    CJsonValue v;
    EXPECT_EQ(v.type(), Type::Null);
    // find on a value that is no object reports a miss, whereas at on the same null value throws.
    auto [found, value] = v.find("x");
    EXPECT_FALSE(found);
    EXPECT_EQ(value.type(), Type::Null);
    EXPECT_STREQ(CJsonValue::TypeName(static_cast<Type>(9)), "");
}

// A text literal is a pointer, which C++ would rather convert to bool than to std::string. The
// value and Add must therefore take character pointers explicitly, or "x" would be stored as true.
TEST(JsonValue, TextLiteralIsAString) {
    EXPECT_EQ(CJsonValue("x").type(), Type::String);
    CJsonObject o;
    o.Add("k", "text");
    EXPECT_EQ(o.at("k").as_string(), "text");
}

// A miss returns a null value with a false flag, so the flag is what separates an absent member
// from one that is present and null.
TEST(JsonObject, MissingMember) {
    CJsonObject o(R"({"a":1})");
    auto [found, value] = o.find("b");
    EXPECT_FALSE(found);
    EXPECT_EQ(value.type(), Type::Null);
    EXPECT_EQ(JsonError([&] { o.at("b"); }), "Value not found");
    EXPECT_EQ(JsonFunction([&] { o.at("b"); }), "at");
    EXPECT_EQ(JsonError([&] { CJsonValue(o).at("b"); }), "Value not found");
}

TEST(JsonArray, IndexOutOfRange) {
    CJsonArray a;
    a.Add("x");
    EXPECT_EQ(a.at(0).as_string(), "x");
    EXPECT_EQ(JsonError([&] { a.at(1); }), "Index out of range");
    EXPECT_EQ(JsonFunction([&] { a.at(1); }), "at");
    // At differs from at only by the capital: it returns a pair whose first part tells whether the
    // index exists, and does not throw.
    EXPECT_FALSE(a.At(1).first);
}

TEST(JsonSharing, CopiesShareOneObject) {
    CJsonObject inner;
    CJsonValue first(inner);
    CJsonValue second = first;
    // The handle returned by as_object is a temporary, yet the new member outlives it because it
    // is written to the shared container.
    second.as_object().Add("m", true);
    EXPECT_TRUE(first.at("m").as_bool());
    EXPECT_TRUE(inner.at("m").as_bool());
}

TEST(JsonSharing, LaterChangesToAnAddedObjectAreSerialized) {
    CJsonObject outer;
    CJsonObject inner;
    outer.Add("inner", inner);
    // Added after inner was placed in outer. Storing a snapshot in Add would print an empty object
    // here.
    inner.Add("late", 7);
    EXPECT_EQ(outer.Serialize(), R"({"inner":{"late":7}})");
}

// Writes through handles to containers that came from parsing reach the parent and its text.
TEST(JsonSharing, WritesThroughParsedNestedObject) {
    CJsonObject root(R"({"o":{"a":1},"list":[{"x":1}]})");
    CJsonObject nested = root.at("o").as_object();
    nested.Add("b", 2);
    // Replacing a member keeps its place, which is why "a" still comes before "b" in the text
    // below.
    nested.Add("a", "replaced");
    EXPECT_EQ(root.at("o").at("b").as_int32(), 2);
    EXPECT_EQ(root.at("o").at("a").as_string(), "replaced");

    CJsonObject element = root.at("list").as_array().at(0).as_object();
    element.Add("y", false);
    EXPECT_FALSE(root.at("list").as_array().at(0).at("y").as_bool());

    EXPECT_EQ(root.Serialize(), R"({"o":{"a":"replaced","b":2},"list":[{"x":1,"y":false}]})");
}

TEST(JsonSharing, WritesThroughParsedNestedArray) {
    CJsonObject root(R"({"list":["a"]})");
    CJsonArray list = root.at("list").as_array();
    list.Add("b");
    CJsonObject added;
    list.Add(added);
    // The object was empty when it joined the list, so its member reaches the text only if the
    // parsed array holds the object itself.
    added.Add("z", 1);
    // A fresh handle from the root, so the count cannot come from state kept in the first handle.
    CJsonArray again = root.at("list").as_array();
    ASSERT_EQ(again.Size(), 3u);
    EXPECT_EQ(again.at(1).as_string(), "b");
    EXPECT_EQ(root.Serialize(), R"({"list":["a","b",{"z":1}]})");
}

TEST(JsonObject, AddReplacesAndKeepsTypes) {
    CJsonObject o;
    o.Add("k", true);
    o.Add("n", 5);
    EXPECT_EQ(o.Serialize(), R"({"k":true,"n":5})");
    // Replaces a boolean by a string: the type changes with the value, and the size remains 2.
    o.Add("k", std::string("second"));
    EXPECT_EQ(o.Size(), 2u);
    EXPECT_EQ(o.at("k").as_string(), "second");

    // The two extremes need all 64 bits. Passing through a double, with its 53 bits of precision,
    // would keep the smallest signed value but not the largest unsigned one.
    o.Add("u", std::numeric_limits<uint64_t>::max());
    o.Add("s", std::numeric_limits<int64_t>::min());
    EXPECT_EQ(o.at("u").number_kind(), Kind::UInt64);
    EXPECT_EQ(o.at("s").number_kind(), Kind::Int64);
    CJsonObject back(o.Serialize());
    EXPECT_EQ(back.at("u").as_uint64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(back.at("s").number_kind(), Kind::Int64);
}

TEST(JsonSerialize, Escapes) {
    struct Row {
        std::string value;
        const char* text;
    } rows[] = {
        {"a/b", R"({"v":"a\/b"})"},
        {"q\"b\\", R"({"v":"q\"b\\"})"},
        {"\n\t\x01", R"({"v":"\n\t\u0001"})"},
        {"\xC3\xBC", "{\"v\":\"\xC3\xBC\"}"},
        {"", R"({"v":""})"},
    };
    for (const auto& row : rows) {
        CJsonObject o;
        o.Add("v", row.value);
        EXPECT_EQ(o.Serialize(), row.text);
        // Parsing the output must give the original string, so the escapes lose nothing.
        EXPECT_EQ(CJsonObject(o.Serialize()).at("v").as_string(), row.value);
    }
    CJsonObject named;
    // Member names go through the same escaping as values.
    named.Add("a/b", 1);
    EXPECT_EQ(named.Serialize(), R"({"a\/b":1})");
}

TEST(JsonSerialize, ParsedDocumentRoundTrips) {
    // Written without blanks and with 3.25, which a double holds exactly, so equal text is a fair
    // demand. It also proves that members keep their order.
    const std::string text = R"({"a":[1,-2,3.25,true,null,"s",{"b":{}}],"c":[]})";
    EXPECT_EQ(CJsonObject(text).Serialize(), text);
}

TEST(JsonSerialize, Errors) {
    CJsonObject bad;
    // Add accepts bytes that are not valid UTF-8; they are refused only when the text is made.
    bad.Add("v", std::string("\xff"));
    EXPECT_NE(JsonError([&] { bad.Serialize(); }).find("Serialization error: "), std::string::npos);
    EXPECT_EQ(JsonFunction([&] { bad.Serialize(); }), "Serialize");

    CJsonObject loop;
    CJsonArray list;
    loop.Add("list", list);
    // Closes the loop: the object holds the list and the list holds the object. Following it
    // without a check would never end.
    list.Add(loop);
    EXPECT_EQ(JsonError([&] { loop.Serialize(); }), "Serialization error: a container holds itself");
    // Break the cycle so the containers are freed.
    loop.Add("list", false);

    // The same object twice is not a cycle.
    CJsonObject shared;
    // The check must look at the containers currently open above a value, not at those already
    // written; otherwise the second use of the shared object would be refused.
    CJsonObject twice;
    twice.Add("a", shared);
    twice.Add("b", shared);
    EXPECT_EQ(twice.Serialize(), R"({"a":{},"b":{}})");
}

TEST(JsonArray, SerializeAndValue) {
    CJsonArray a;
    a.Add("x/y");
    CJsonObject o;
    o.Add("n", 1);
    a.Add(o);
    EXPECT_EQ(a.Serialize(), R"(["x\/y",{"n":1}])");
    // Wrapping the array in a value keeps its type and gives access to the same two elements.
    CJsonValue v(a);
    EXPECT_EQ(v.type(), Type::Array);
    EXPECT_EQ(v.as_array().Size(), 2u);
}
