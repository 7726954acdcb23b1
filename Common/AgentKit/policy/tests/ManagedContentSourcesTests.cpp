// Content-source documents through the factory: types, durations in ticks, placeholders (encoded in the
// URI, as they are in header values), headers that would inject others, and every refusal.
#include <gtest/gtest.h>

#include <vector>

#include "Common/AgentKit/policy/ManagedContentSources.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TraceLines.h"

// Named so that the file compiles with the other files of its test program in one unit.
namespace managed_content_sources_tests {

namespace {

using namespace ak::policy;

constexpr const char* kContent = "0a1b2c3d-0000-4000-8000-00000000abcd";
// The same id as kContent in upper case, the form in which warnings and error messages print it,
// whatever the case used in the document.
constexpr const char* kContentD = "0A1B2C3D-0000-4000-8000-00000000ABCD";
// One hour in ticks of 100 nanoseconds: 3,600 seconds times 10,000,000.
constexpr int64_t kHour = 36'000'000'000;

// The values hold a blank, a slash and an ampersand, characters that change when encoded for a
// URI, so the encoded and the raw use can be told apart. \"agent-7\" is the same in both.
const Placeholders kPlaceholders = {{"[policyId]", "policy 1/2"}, {"[agentId]", "agent-7"}, {"[tenantId]", "t&u"}};

CManagedContentSource Create(const std::string& document, const Placeholders& placeholders = kPlaceholders) {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    return ManagedContentSourceFactory::Create(reader, placeholders);
}

// Without children the source element is self-closed, so both shapes of the element are read
// across the tests.
std::string Source(const std::string& attributes, const std::string& children = "") {
    return "<sources><source " + attributes + (children.empty() ? "/>" : ">" + children + "</source>") + "</sources>";
}

// Supplies the attributes a source must have, so that a test names only the ones it varies.
std::string Attributes(const std::string& more) {
    return std::string("type=\"Http\" contentId=\"") + kContent + "\" uri=\"https://c.example.com/x\" " + more;
}

TEST(ManagedContentSourcesTest, TypesAndTheirTexts) {
    EXPECT_EQ(Create(Source(Attributes(""))).type, ManagedContentSourceType::Http);
    EXPECT_EQ(Create(Source(std::string("type=\"AzureBlob\" contentId=\"") + kContent + "\" uri=\"https://b/\"")).type,
              ManagedContentSourceType::AzureBlob);
    // These texts are not the ones the document uses: \"Http\" in the type attribute comes out as
    // \"HttpServer\", so the result cannot be used as a type attribute again.
    EXPECT_STREQ(ToString(ManagedContentSourceType::Http), "HttpServer");
    EXPECT_STREQ(ToString(ManagedContentSourceType::AzureBlob), "AzureBlobStorage");
    // Neither number belongs to an enumerator. The refusal reports the number itself as text,
    // since there is no name to show.
    for (int32_t value : {2, -1}) {
        try {
            ToString(static_cast<ManagedContentSourceType>(value));
            ADD_FAILURE() << value;
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "state");
            EXPECT_EQ(e.GetActualValue(), std::to_string(value));
        }
    }
    const auto source = Create(Source(Attributes("timeToLive=\"PT1H\" timeToDelete=\"P1D\"")));
    EXPECT_EQ(source.contentId, pk::CGuid(kContent));
    // Copies are values.
    CManagedContentSource copy = source;
    copy.timeToLive = 1;
    EXPECT_EQ(source.timeToLive, kHour);
    EXPECT_EQ(source.timeToDelete, 24 * kHour);
}

TEST(ManagedContentSourcesTest, Durations) {
    struct Case {
        const char* attributes;
        int64_t timeToLive;
        int64_t timeToDelete;
        size_t warnings;
    };
    // A missing timeToDelete takes the value of timeToLive, but not the reverse: with timeToDelete
    // alone, timeToLive stays 0. Each missing attribute brings one warning. A year counts as
    // 365.2425 days, or 31,556,952 seconds, and a month as a twelfth of it, 2,629,746 seconds.
    // 0.00019 seconds would be 1,900 ticks but reads as 0, so fractions are kept more coarsely
    // than in ticks.
    for (const Case& c : {Case{"timeToLive=\"PT1H\"", kHour, kHour, 1}, Case{"", 0, 0, 2},
                          Case{"timeToDelete=\"PT2H\"", 0, 2 * kHour, 1},
                          Case{"timeToDelete=\"PT2H\" timeToLive=\"P1D\"", 24 * kHour, 2 * kHour, 0},
                          Case{"timeToLive=\"P1Y\"", 315'569'520'000'000, 315'569'520'000'000, 1},
                          Case{"timeToLive=\"P1M\"", 26'297'460'000'000, 26'297'460'000'000, 1},
                          Case{"timeToLive=\"PT0.00019S\"", 0, 0, 1}}) {
        bxtest::TraceLines lines;
        const auto source = Create(Source(Attributes(c.attributes)));
        EXPECT_EQ(source.timeToLive, c.timeToLive) << c.attributes;
        EXPECT_EQ(source.timeToDelete, c.timeToDelete) << c.attributes;
        // The text breaks off after \"time-to-\" so that it matches the warnings for both
        // attributes, which lets one count cover the two.
        EXPECT_EQ(lines.CountContaining(std::string("Managed content source specification for ") + kContentD +
                                        " is missing time-to-"),
                  c.warnings)
            << c.attributes;
    }
    // An empty attribute is refused, although an absent one is allowed. The last text is well
    // formed but too large: a billion days are 8.64e20 ticks, while a signed 64-bit number ends
    // near 9.22e18.
    for (const char* text : {"P1W", "-PT1H", "3600", "P", "PT", "P1DT", "PT1,5S", "", "P1000000000D"}) {
        try {
            Create(Source(Attributes(std::string("timeToLive=\"") + text + "\"")));
            ADD_FAILURE() << text;
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(e.GetMessage(), std::string("Invalid duration format: '") + text + "'");
            EXPECT_EQ(e.GetErrorCode(), static_cast<int32_t>(0x80131509u));
        }
    }
}

TEST(ManagedContentSourcesTest, PlaceholdersAreEncodedInTheUriAndRawInHeaders) {
    const auto source =
        Create(Source(std::string("type=\"Http\" contentId=\"") + kContent +
                          "\" uri=\"https://c.example.com/[tenantId]/[policyId]?a=[agentId]&amp;u=agentId\"",
                      "<header>X-Policy:[policyId]</header><header>X-Tenant:[tenantId];[agentId]</header>"
                      "<header>[agentId]:1</header>"));
    // Only the bracketed forms are replaced, so the bare \"agentId\" at the end stays. The slash
    // inside the policy id becomes %2F and the ampersand of the tenant %26, so a value cannot add
    // a path segment or a query parameter.
    EXPECT_EQ(source.uri.ToString(), "https://c.example.com/t%26u/policy%201%2F2?a=agent-7&u=agentId");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Policy", "policy 1/2"}, {"X-Tenant", "t&u;agent-7"}, {"[agentId]", "1"}};
    // A name is not replaced, and "[agentId]" is no token.
    const std::vector<std::pair<std::string, std::string>> replaced(headers.begin(), headers.begin() + 2);
    EXPECT_EQ(source.headers, replaced);
}

TEST(ManagedContentSourcesTest, AReplacedValueWithAControlCharacterIsDropped) {
    bxtest::TraceLines lines;
    // The document itself is harmless here; the line break arrives through the placeholder. The
    // header therefore has to be checked after the replacement, not just when it is read.
    const auto source = Create(Source(Attributes(""), "<header>X-Agent:[agentId]</header><header>X-Ok:1</header>"),
                               {{"[agentId]", "a\r\nX-Injected 1"}});
    EXPECT_EQ(source.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Ok", "1"}}));
    EXPECT_EQ(lines.CountContaining("Header 'X-Agent' dropped"), 1u);
    // The trace may name the dropped header but must not repeat its value, or the line break would
    // carry foreign text into the log.
    EXPECT_EQ(lines.CountContaining("Injected"), 0u);
}

TEST(ManagedContentSourcesTest, Headers) {
    struct Case {
        std::string children;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Text is decoded before it is split, so \"X-B%3A2\" gives X-B with 2, and an entry needs
    // exactly one colon. \"X-D 2\" is written without a colon so that the line break, not a second
    // colon, is what gets that entry dropped. An empty header element is skipped without ending
    // the list, and the blank before 3 is kept.
    const Case cases[] = {
        {"<header>X-A:1</header><header>X-B%3A2</header><header>no colon</header><header>a:b:c</header>",
         {{"X-A", "1"}, {"X-B", "2"}}},
        {"<header>X-C:1%0D%0AX-D 2</header><header/><header>X-E: 3</header>", {{"X-E", " 3"}}},
        {"<header>X-F:1</header><header/>", {{"X-F", "1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Create(Source(Attributes(""), c.children)).headers, c.headers) << c.children;
}

TEST(ManagedContentSourcesTest, Refusals) {
    struct Case {
        std::string document;
        std::string failure;
        // nullptr means that the row makes no check on the trace, not that nothing may be traced.
        const char* logLine;
    };
    const std::string id = std::string("contentId=\"") + kContent + "\"";
    // Some rows lack several things at once and so fix the order of the checks. The row with type
    // \"http\" also has no uri, yet it is the type that gets reported; the row without a content
    // id shows the wording for that attribute alone.
    const Case cases[] = {
        {"<sources/>", "Invalid managed content source specification document",
         "Invalid managed content source specification document. Managed content sources will be skipped."},
        {Source(id + " uri=\"https://x/\""),
         "Invalid managed content source specification document, missing type attribute",
         "Invalid managed content source specification document. It is missing the 'type' attribute. Managed content "
         "sources will be skipped."},
        {Source("type=\"http\" " + id),
         "Invalid managed content source specification document: source type 'http' is not supported", nullptr},
        {Source("type=\"Http\" uri=\"https://x/\""),
         "Managed content source specification is missing content identifier", nullptr},
        {Source("type=\"Http\" " + id),
         std::string("Managed content specification for content id '") + kContentD + "' is missing URL", nullptr},
        // A bad duration fails before the checks.
        {Source("type=\"Http\" timeToLive=\"x\""), "Invalid duration format: 'x'", nullptr},
        {Source("type=\"Http\" contentId=\"zz\" uri=\"https://x/\""), "Invalid Guid format for argument value: 'zz'",
         nullptr},
        {"<source " + Attributes("") + "><header>X:1</header>", "Failed to read", nullptr},
    };
    for (const Case& c : cases) {
        bxtest::TraceLines lines;
        try {
            Create(c.document);
            ADD_FAILURE() << c.document;
        } catch (const pk::CException& e) {
            EXPECT_EQ(e.GetMessage(), c.failure) << c.document;
        }
        // Checked after the handler, since the line has to be written in addition to the exception
        // and not in place of it.
        if (c.logLine) {
            EXPECT_EQ(lines.Count(c.logLine), 1u) << c.document;
        }
    }
}

}  // namespace

}  // namespace managed_content_sources_tests
