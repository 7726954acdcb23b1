// The one rule every downloader applies to a request's file name.
#include <gtest/gtest.h>

#include <string>

#include "Common/PlatformKit/net/DownloadRequest.h"

namespace {

TEST(PlainFileName, OnlyNamesThatStayInsideTheFolder) {
    // The explicit length 3 keeps the NUL and the "b" in the last name; built from the bare
    // literal, the string would stop at "a" and the embedded NUL would go untested.
    const std::pair<std::string, bool> cases[] = {
        {"agent.dmg", true}, {"..x", true},   {"x..", true},   {".hidden", true}, {"a b", true},
        {"", false},         {".", false},    {"..", false},   {"../x", false},   {"a/b", false},
        {"/abs", false},     {"dir/", false}, {"a\\b", false}, {"..\\x", false},  {std::string("a\0b", 3), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(pk::IsPlainFileName(name), plain) << name;
}

}  // namespace
