// The wire codec on its own: every value kind round trips, and malformed frames are refused.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Frameworks/XPC/XPCWire.h"

using ns::xpc::Message;
using ns::xpc::MessageKind;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the message most cases here start from. The id is not zero because a call that wants a
// reply is refused without one; a one-way case has to clear both the id and the flag.
Message call(ns::Array arguments) {
    Message m;
    m.kind = MessageKind::Call;
    m.id = 7;
    m.selector = "echo:withReply:";
    m.wantsReply = true;
    m.arguments = std::move(arguments);
    return m;
}

// Counts the innermost empty array as a level: nested(1) is [] and nested(3) is [[[]]]. The tests
// use 255 and 256 levels to stand on either side of the depth bound.
ns::Value nested(int levels) {
    ns::Value v = ns::Array{};
    for (int i = 1; i < levels; ++i) v = ns::Array{v};
    return v;
}

TEST(XPCWire, EveryValueKindRoundTrips) {
    ns::UUID::Bytes uuid{};
    // Gives sixteen different bytes, 0, 17, 34 up to 255, so a swapped or lost byte shows.
    for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = uint8_t(i * 17);
    // Covers the ends of the integer ranges, empty strings and containers, and text beyond ASCII.
    // The nil stands directly as an argument, where it is allowed; inside an array it is refused.
    const ns::Array values = {
        ns::Value(),
        ns::Null{},
        true,
        false,
        int64_t(0),
        int64_t(-1),
        std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::max(),
        std::numeric_limits<uint64_t>::max(),
        3.25,
        -0.0,
        std::numeric_limits<double>::infinity(),
        "",
        "Grüße, 世界 \xF0\x9F\x99\x82",
        ns::Data{0, 1, 2, 255},
        ns::Date::dateWithTimeIntervalSinceReferenceDate(-1234567.000001),
        ns::UUID(uuid),
        *ns::URL::URLWithString("https://example.com/a?b=c"),
        ns::Array{1, "two", ns::Array{}, ns::Dictionary{}},
        ns::Dictionary{{"a", 1}, {"b", ns::Dictionary{{"c", ns::Null{}}}}, {"", "empty key"}},
        ns::CodedObject{"NSError", ns::Dictionary{{"code", 4}, {"domain", "X"}}},
    };
    // Calls and replies carry the same arguments, so both go through the same list. The selector
    // and the reply flag are checked for calls only.
    for (MessageKind kind : {MessageKind::Call, MessageKind::Reply}) {
        Message m = call(values);
        m.kind = kind;
        std::string error;
        auto bytes = ns::xpc::encodeMessage(m, &error);
        // Stops the test here on failure, because the next step dereferences the bytes.
        ASSERT_TRUE(bytes) << error;
        auto back = ns::xpc::decodeMessage(*bytes, &error);
        ASSERT_TRUE(back) << error;
        EXPECT_EQ(back->kind, kind);
        EXPECT_EQ(back->id, 7u);
        ASSERT_EQ(back->arguments.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back->arguments[i], values[i]) << "argument " << i;
        if (kind == MessageKind::Call) {
            EXPECT_EQ(back->selector, "echo:withReply:");
            EXPECT_TRUE(back->wantsReply);
        }
    }
    // Kinds as the property-list mapping kept them: a small unsigned reads back signed, a large one unsigned.
    auto back =
        ns::xpc::decodeMessage(*ns::xpc::encodeMessage(call({uint64_t(5), std::numeric_limits<uint64_t>::max()})));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->arguments[0].isSigned());
    EXPECT_TRUE(back->arguments[1].isUnsigned());
    // A NaN survives as a NaN.
    back = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(call({std::nan("")})));
    ASSERT_TRUE(back);
    // A NaN is not equal to itself, so the equality check used for the other values could not pass
    // here.
    EXPECT_TRUE(std::isnan(*back->arguments[0].doubleValue()));
}

TEST(XPCWire, AcceptHelloErrorAndOneWayMessagesRoundTrip) {
    // These two kinds are sent with nothing but the kind set, and must be accepted that way.
    for (MessageKind kind : {MessageKind::Accept, MessageKind::Hello}) {
        Message m;
        m.kind = kind;
        auto a = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(m));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, kind);
    }

    Message error;
    error.kind = MessageKind::Error;
    // 2^40 does not fit in 32 bits, so an id cut short on the way would come back as 0.
    error.id = uint64_t(1) << 40;
    // Negative, so the sign has to survive as well.
    error.errorCode = -4101;
    error.errorText = "refused";
    auto e = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(error));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, uint64_t(1) << 40);
    EXPECT_EQ(e->errorCode, -4101);
    EXPECT_EQ(e->errorText, "refused");

    Message oneWay = call({"x"});
    // Id 0 is valid only together with a false reply flag; the malformed frames below include the
    // refused pairing.
    oneWay.id = 0;
    oneWay.wantsReply = false;
    auto o = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(oneWay));
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->wantsReply);
}

TEST(XPCWire, EncodingRefusesWhatThePropertyListPathRefused) {
    // Strings holding a NUL are given an explicit length, since the constructor would otherwise
    // stop at it and leave a valid "a". Of the bad encodings, C3 28 lacks a continuation byte, C0
    // AF spells "/" in two bytes instead of one, and ED A0 80 is the surrogate U+D800.
    const std::vector<std::pair<const char*, ns::Value>> cases = {
        {"nil in an array", ns::Array{1, ns::Value(), 2}},
        {"NUL in a string", std::string("a\0b", 3)},
        {"NUL in a key", ns::Dictionary{{std::string("k\0", 2), 1}}},
        {"invalid UTF-8", std::string("\xC3\x28")},
        {"overlong UTF-8", std::string("\xC0\xAF")},
        {"UTF-16 surrogate", std::string("\xED\xA0\x80")},
        {"reserved class key", ns::Dictionary{{"$class", "NSNull"}}},
        {"reserved key in an object", ns::CodedObject{"Thing", ns::Dictionary{{"$class", 1}}}},
        {"object without a class", ns::CodedObject{"", {}}},
        {"nesting past 256", nested(256)},
    };
    // Each value is the sole argument of an otherwise valid call, so the refusal can only come
    // from the value. The encoder must also say why.
    for (const auto& [what, value] : cases) {
        std::string error;
        EXPECT_FALSE(ns::xpc::encodeMessage(call({value}), &error)) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
    EXPECT_TRUE(ns::xpc::encodeMessage(call({nested(255)})));  // the deepest an argument may be
    // Past the frame bound.
    EXPECT_FALSE(ns::xpc::encodeMessage(call({ns::Data(ns::xpc::kMaxMessageSize, 0)})));
    // Nil dictionary members are left out, as before.
    auto back = ns::xpc::decodeMessage(*ns::xpc::encodeMessage(call({ns::Dictionary{{"a", ns::Value()}, {"b", 1}}})));
    ASSERT_TRUE(back);
    // Leaving out a nil member keeps the other keys as they were, whereas leaving one out of an
    // array would shift its neighbours, which is why the array case above is refused.
    EXPECT_EQ(back->arguments[0], (ns::Value(ns::Dictionary{{"b", 1}})));
}

TEST(XPCWire, MalformedFramesAreRefused) {
    // A valid call with one string argument: kind, id, selector, flag, count, tag, length, text.
    const Bytes good = {1, 1, 1, 's', 1, 1, 7, 2, 'h', 'i'};
    // Proves the base frame valid first; otherwise the variants of it below could fail for some
    // reason other than the one they name.
    ASSERT_TRUE(ns::xpc::decodeMessage(good));
    // Frames starting with 2 are replies: kind, id, argument count, then tagged values. Lengths
    // and counts are varints, seven bits a byte with the lowest first, so four 0x80 and 0x08 give
    // 8 << 28, or 2^31. Nine 0x80 and 0x01 give 2^63, while a final 0x02 would need a 65th bit.
    // Some cases are readable but not in the one accepted form, such as unsorted keys or a small
    // number under the unsigned tag.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"unknown kind", {5}},
        {"trailing byte", {1, 1, 1, 's', 1, 1, 7, 2, 'h', 'i', 0}},
        {"reply flag not 0 or 1", {1, 1, 1, 's', 2, 0}},
        {"reply wanted without id", {1, 0, 1, 's', 1, 0}},
        {"empty selector", {1, 1, 0, 1, 0}},
        {"too many arguments", {2, 1, 65}},
        {"argument count past the end", {2, 1, 3, 1}},
        {"unknown tag", {2, 1, 1, 99}},
        {"nil in an array", {2, 1, 1, 12, 1, 0}},
        {"string length past the end", {2, 1, 1, 7, 0x80, 0x80, 0x80, 0x80, 0x08}},
        {"data length of 2^63", {2, 1, 1, 8, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {"varint of 11 bytes", {2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0}},
        {"varint past 64 bits", {2, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0}},
        {"array count of 2^32 with no members", {2, 1, 1, 12, 0x80, 0x80, 0x80, 0x80, 0x10}},
        {"NUL in a string", {2, 1, 1, 7, 3, 'a', 0, 'b'}},
        {"invalid UTF-8", {2, 1, 1, 7, 2, 0xC3, 0x28}},
        {"truncated UTF-8", {2, 1, 1, 7, 1, 0xE2}},
        {"reserved class key", {2, 1, 1, 13, 1, 6, '$', 'c', 'l', 'a', 's', 's', 1}},
        {"keys out of order", {2, 1, 1, 13, 2, 1, 'b', 1, 1, 'a', 1}},
        {"duplicate keys", {2, 1, 1, 13, 2, 1, 'a', 1, 1, 'a', 1}},
        {"object without a class", {2, 1, 1, 14, 0, 0}},
        {"NSUUID object without its bytes", {2, 1, 1, 14, 6, 'N', 'S', 'U', 'U', 'I', 'D', 0}},
        {"invalid URL", {2, 1, 1, 11, 3, 'a', ' ', 'b'}},
        {"unsigned in the signed range", {2, 1, 1, 5, 1}},
        {"truncated real", {2, 1, 1, 6, 0, 0, 0}},
        {"truncated UUID", {2, 1, 1, 10, 1, 2, 3}},
        {"truncated error text", {3, 1, 2, 5, 'a'}},
    };
    for (const auto& [what, bytes] : cases) {
        std::string error;
        // Several cases announce far more data than they hold, so the decoder has to compare a
        // length with the bytes left before it relies on it.
        EXPECT_FALSE(ns::xpc::decodeMessage(bytes, &error)) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
    // Every truncation of a valid frame is refused.
    auto full = *ns::xpc::encodeMessage(call({ns::Dictionary{{"k", ns::Array{1, 2.5, "x"}}}, ns::Data{1, 2}}));
    // Runs from 0 to one byte short of the whole. The buffer still holds the rest of the frame, so
    // the decoder must go by the length it is given.
    for (size_t n = 0; n < full.size(); ++n)
        EXPECT_FALSE(ns::xpc::decodeMessage(full.data(), n)) << "truncated to " << n;
}

TEST(XPCWire, NestingPast256IsRefusedWithoutRecursingFurther) {
    // 100 000 array openings: refused at the bound, long before the stack would end.
    Bytes deep = {2, 1, 1};
    // Two bytes for each level, after the reply's kind, id and argument count.
    deep.insert(deep.end(), 100000 * 2, 0);
    // Starts behind the three header bytes and writes one array tag with a count of 1 for each
    // level, so every array claims to hold the next one.
    for (size_t i = 3; i < deep.size(); i += 2) {
        deep[i] = 12;
        deep[i + 1] = 1;
    }
    std::string error;
    EXPECT_FALSE(ns::xpc::decodeMessage(deep, &error));
    // The innermost array announces a member that is not there, so the frame would be refused in
    // any case. The wording shows that the depth bound stopped it and not the end of the data.
    EXPECT_NE(error.find("nested"), std::string::npos) << error;
}

TEST(XPCWire, ACollectionCountingPastTheValuesLimitIsRefusedBeforeItsMembers) {
    // Members that would each fail on their own (an unknown tag): the count alone must refuse the frame,
    // or a flood of such frames costs the decoding of every member up to the limit.
    const size_t count = ns::xpc::kMaxValuesPerMessage + 1;
    for (const uint8_t tag : {uint8_t(12), uint8_t(13)}) {  // array, dictionary
        Bytes frame = {2, 1, 1, tag};
        size_t n = count;
        // Writes the count as a varint: the low seven bits first, with the high bit set while more
        // follow. 300, for example, becomes 0xAC 0x02.
        for (; n >= 0x80; n >>= 7) frame.push_back(uint8_t((n & 0x7f) | 0x80));
        frame.push_back(uint8_t(n));
        // Two bytes for each announced member, enough for a dictionary's key length and value tag,
        // so the count cannot be refused merely for running past the end of the frame.
        frame.insert(frame.end(), 2 * count, 99);
        std::string error;
        EXPECT_FALSE(ns::xpc::decodeMessage(frame, &error)) << int(tag);
        // The text tells this refusal from the unknown-tag error that decoding the first member
        // would give.
        EXPECT_NE(error.find("too many values"), std::string::npos) << int(tag) << ": " << error;
    }
}

TEST(XPCWire, LargeArraysDecodeInLinearTime) {
    // 100 k members and 100 k dictionary keys: the property-list walk took 30 s for the array.
    ns::Array items;
    ns::Dictionary keyed;
    for (int i = 0; i < 100000; ++i) {
        items.emplace_back(i);
        char key[16];
        // Zero padding makes text order match number order: 00000009 sorts before 00000010, while
        // "9" would sort after "10". Eight digits and the terminator fit the buffer.
        std::snprintf(key, sizeof key, "%08d", i);
        keyed.emplace(key, i);
    }
    // Encoded before the clock starts, so only decoding is measured.
    auto bytes = *ns::xpc::encodeMessage(call({items, keyed}));
    // This thread's CPU time, so that a busy machine does not count: linear is milliseconds, quadratic minutes.
    auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        // Joins whole seconds and nanoseconds: 2 s and 500000000 ns give 2.5.
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    double start = cpu();
    auto back = ns::xpc::decodeMessage(bytes);
    // Taken before the comparisons below, which walk both large collections and would add to the
    // time.
    double elapsed = cpu() - start;
    ASSERT_TRUE(back);
    EXPECT_EQ(back->arguments[0], ns::Value(items));
    EXPECT_EQ(back->arguments[1], ns::Value(keyed));
    EXPECT_LT(elapsed, 3.0);
}

}  // namespace
