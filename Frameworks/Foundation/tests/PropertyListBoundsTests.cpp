// The bounded check before libplist: hostile binary and XML property lists give errors, quickly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"

using ns::PropertyListSerialization;
using ns::Value;

namespace {

// A binary property list from raw objects (references one byte wide), the first object on top.
std::string bplist(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    for (const auto& o : objects) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        out += o;
    }
    const uint64_t table = out.size();
    const int offsetSize = table < 256 ? 1 : 4;
    for (uint32_t o : offsets)
        for (int shift = 8 * (offsetSize - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>(o >> shift));
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(1);  // reference size
    for (uint64_t v : {uint64_t{objects.size()}, uint64_t{0}, table})
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    return out;
}

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string refusal(const std::string& data) {
    ns::ErrorPtr error;
    auto v = PropertyListSerialization::propertyListWithBytes(data.data(), data.size(), &error);
    if (v) return "accepted";
    if (!error) return "no error";
    EXPECT_EQ(error->code(), ns::NSPropertyListReadCorruptError);
    return Value(error->userInfo()).stringForKey(ns::NSDebugDescriptionErrorKey).value_or("no reason");
}

// `levels` arrays, each holding the next one `fanOut` times; the last holds an 8-byte string. Each
// level multiplies what libplist would build by fanOut.
std::string sharedReferences(int levels, int fanOut) {
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i) {
        std::string a(1, static_cast<char>(0xA0 | fanOut));
        a.append(static_cast<size_t>(fanOut), static_cast<char>(i + 1));
        objects.push_back(a);
    }
    objects.push_back(bytes({0x58}) + std::string(8, 'x'));
    return bplist(objects);
}

}  // namespace

TEST(PropertyListBounds, HostileBinaryIsRefusedWithItsReason) {
    struct Case {
        const char* what;
        std::string data;
        const char* reason;
    };
    const Case cases[] = {
        // A dictionary key in UTF-16 holding U+0000: libplist asserts on it.
        {"UTF-16 key with U+0000", bplist({bytes({0xD1, 1, 2}), bytes({0x61, 0, 0}), bytes({0x08})}), "NUL"},
        {"ASCII string with NUL", bplist({bytes({0xA1, 1}), bytes({0x53, 'a', 0, 'b'})}), "NUL"},
        {"lone low surrogate", bplist({bytes({0x61, 0xDC, 0x00})}), "UTF-16"},
        {"high surrogate at the end", bplist({bytes({0x62, 0, 'a', 0xD8, 0x00})}), "UTF-16"},
        {"key that is not a string", bplist({bytes({0xD1, 1, 1}), bytes({0x10, 5})}), "key is not a string"},
        {"shared key that is an array", bplist({bytes({0xA2, 1, 2}), bytes({0xA0}), bytes({0xD1, 1, 1})}),
         "key is not a string"},
        {"reference out of range", bplist({bytes({0xA1, 7})}), "out of range"},
        {"string past its area", bplist({bytes({0x5F, 0x10, 200, 'a'})}), "past"},
        {"keyed-archive reference", bplist({bytes({0x80, 1})}), "unsupported"},
        {"set", bplist({bytes({0xC0})}), "unsupported"},
        {"cycle", bplist({bytes({0xA1, 0})}), "cycle"},
        {"4^20 copies", sharedReferences(20, 4), "expands too much"},
        {"3^12 copies", sharedReferences(12, 3), "expands too much"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(c.data.size(), 260u);
        EXPECT_NE(refusal(c.data).find(c.reason), std::string::npos) << refusal(c.data);
    }
}

TEST(PropertyListBounds, SharingWithinTheBudgetIsRead) {
    // What libplist's own writer makes: one string referenced by every element.
    std::string array = bytes({0xAF, 0x11, 0x03, 0xE8}) + std::string(1000, '\x01');
    auto data = bplist({array, bytes({0x53, 'a', 'b', 'c'})});
    auto v = PropertyListSerialization::propertyListWithBytes(data.data(), data.size());
    ASSERT_TRUE(v && v->array());
    ASSERT_EQ(v->array()->size(), 1000u);
    EXPECT_EQ((*v->array())[999], Value("abc"));
    // A little fan-out stays inside the budget.
    auto small = sharedReferences(4, 3);
    auto shared = PropertyListSerialization::propertyListWithBytes(small.data(), small.size());
    ASSERT_TRUE(shared);
}

TEST(PropertyListBounds, XMLWithNulIsRefused) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::string open = "<plist version=\"1.0\"><dict><key>k</key><string>";
    const std::string close = "</string></dict></plist>";
    const Case cases[] = {
        {open + "a&#0;b" + close, false},
        {open + "a&#x000;b" + close, false},
        {open + "a&#X0;b" + close, false},
        {open + std::string("a\0b", 3) + close, false},
        {"<plist version=\"1.0\"><dict><key>&#00;</key><true/></dict></plist>", false},
        {open + "a&#10;b&#x41;" + close, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string r = refusal(c.text);
        if (c.accepted)
            EXPECT_EQ(r, "accepted");
        else
            EXPECT_NE(r.find("NUL"), std::string::npos) << r;
    }
}

TEST(PropertyListBounds, LargeArraysDecodeInLinearTime) {
    // 100,000 references to one integer, made by hand (the writer is not what is measured).
    const std::string array = bytes({0xAF, 0x12, 0x00, 0x01, 0x86, 0xA0}) + std::string(100000, '\x01');
    const std::string data = bplist({array, bytes({0x10, 0x07})});
    const auto start = std::chrono::steady_clock::now();
    auto v = PropertyListSerialization::propertyListWithBytes(data.data(), data.size());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(v && v->array());
    EXPECT_EQ(v->array()->size(), 100000u);
    EXPECT_EQ(v->array()->back(), Value(int64_t{7}));
    // Index look-ups took over seven minutes for this many (uninstrumented); the walk takes a fraction of a
    // second, and seconds instrumented, where libplist's growing buffers are copied on each growth.
    EXPECT_LT(took, std::chrono::seconds(60));
}
