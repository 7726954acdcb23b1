// Route documents through the factory: the three route types, their required attributes, verbs,
// placeholders, TTLs, headers (and those that would inject others) and every refusal.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TraceLines.h"

namespace {

using namespace ak::policy;

// Checks how CCustomResultRouteFactory turns an XML document into an Http, Mqtt or AzureBlob
// route, or refuses it. The builders put together the document, Create parses it with a set of
// file transfer settings, and the tests cast the result with ToConcreteType to read the fields of
// its own type. The settings matter for Http routes, which take their token services from them.
// Where log lines are counted, the TraceLines object is made before Create runs, so that it sees
// what the parsing writes.
constexpr const char* kDocument = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
// The same id in upper case: refusals print it this way even though the document has it in lower
// case.
constexpr const char* kDocumentD = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// Gives each token service its own relying party URL, so a test can tell whether a route's URL
// came from the document or from here.
CFileTransferSettings TwoTokenServices() {
    CFileTransferSettings settings;
    settings.relyingParties.emplace_back(pk::CUrl("https://results.example.com/"),
                                         pk::CUrl("https://sts1.example.com/"));
    settings.relyingParties.emplace_back(pk::CUrl("https://other.example.com/"), pk::CUrl("https://sts2.example.com/"));
    return settings;
}

// Makes a new reader for each call, so no read position carries over between documents.
std::unique_ptr<CCustomResultRoute> Create(const std::string& document,
                                           const CFileTransferSettings& settings = TwoTokenServices()) {
    const std::vector<uint8_t> bytes(document.begin(), document.end());
    pk::CXmlReader reader(bytes);
    return CCustomResultRouteFactory::Create(reader, settings);
}

// Without children the route is self-closed, otherwise it has a start and an end tag; the reader
// has to cope with both shapes.
std::string Route(const std::string& attributes, const std::string& children = "") {
    return "<?xml version=\"1.0\"?><routes><route " + attributes +
           (children.empty() ? "/>" : ">" + children + "</route>") + "</routes>";
}

// `more` is added after the fixed attributes and must not repeat one of them, since XML does not
// allow an attribute twice in a tag.
std::string HttpAttributes(const std::string& more = "") {
    return std::string("type=\"Http\" documentId=\"") + kDocument +
           "\" uri=\"https://r.example.com/in\" verb=\"Post\" " + more;
}

std::string FailureOf(const std::string& document) {
    try {
        Create(document);
    } catch (const pk::CException& e) {
        return e.GetMessage();
    }
    return "<none>";
}

TEST(CustomResultRoutesTest, AnHttpRoutePairsItsUrlWithEveryTokenService) {
    const auto route = Create(Route(HttpAttributes("topic=\"ignored\" extra=\"x\"")));
    ASSERT_EQ(route->type, ResultRouteType::Http);
    EXPECT_EQ(route->documentId, pk::CGuid(kDocument));
    const auto& http = route->ToConcreteType<CCustomUrlResultRoute>();
    // Guards the indexing below; two token services in the settings must give two pairs.
    ASSERT_EQ(http.relyingParties.size(), 2u);
    EXPECT_EQ(http.relyingParties[0].rpUri.ToString(), "https://r.example.com/in");
    EXPECT_EQ(http.relyingParties[0].stsUri.ToString(), "https://sts1.example.com/");
    EXPECT_EQ(http.relyingParties[1].rpUri.ToString(), "https://r.example.com/in");
    EXPECT_EQ(http.relyingParties[1].stsUri.ToString(), "https://sts2.example.com/");
    EXPECT_EQ(http.verb, pk::web::HTTPVerb::POST);
    EXPECT_TRUE(http.headers.empty());
    try {
        // The cast checks the route's type at run time, and a wrong one throws.
        route->ToConcreteType<CCustomMqttResultRoute>();
        ADD_FAILURE();
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), "Invalid concrete type for cast.");
    }
    // With no token services the route is still created, just with nothing to pair its URL with.
    EXPECT_TRUE(Create(Route(HttpAttributes()), CFileTransferSettings())
                    ->ToConcreteType<CCustomUrlResultRoute>()
                    .relyingParties.empty());
}

TEST(CustomResultRoutesTest, OnlyTheExactPostIsPost) {
    // The comparison is case-sensitive and has no error path: "POST", "GET" and even an empty verb
    // become PUT. Only a missing verb attribute is refused, as the Refusals test shows.
    for (const auto& [verb, expected] :
         std::vector<std::pair<const char*, pk::web::HTTPVerb>>{{"Post", pk::web::HTTPVerb::POST},
                                                                {"POST", pk::web::HTTPVerb::PUT},
                                                                {"post", pk::web::HTTPVerb::PUT},
                                                                {"Put", pk::web::HTTPVerb::PUT},
                                                                {"", pk::web::HTTPVerb::PUT},
                                                                {"GET", pk::web::HTTPVerb::PUT}}) {
        const auto route = Create(Route(std::string("type=\"Http\" documentId=\"") + kDocument +
                                        "\" uri=\"https://r.example.com/\" verb=\"" + verb + "\""));
        EXPECT_EQ(route->ToConcreteType<CCustomUrlResultRoute>().verb, expected) << verb;
    }
}

TEST(CustomResultRoutesTest, TheInstanceIdPlaceholderIsKeptEncoded) {
    struct Case {
        const char* uri;
        const char* url;
    };
    // "[" becomes %5B and "]" becomes %5D, at each place the placeholder occurs, in the path as
    // well as in the query.
    for (const Case& c :
         {Case{"https://r.example.com/results/[instanceId]", "https://r.example.com/results/%5BinstanceId%5D"},
          Case{"https://r.example.com/[instanceId]/x?id=[instanceId]",
               "https://r.example.com/%5BinstanceId%5D/x?id=%5BinstanceId%5D"},
          // Only the exact text is replaced: brackets left in a URL make it no URL.
          Case{"https://r.example.com/[InstanceId]", "https://invalid"}}) {
        const auto azure =
            Create(Route(std::string("type=\"AzureBlob\" documentId=\"") + kDocument + "\" uri=\"" + c.uri + "\""));
        EXPECT_EQ(azure->ToConcreteType<CCustomAzureResultRoute>().url.ToString(), c.url) << c.uri;
    }
}

TEST(CustomResultRoutesTest, MqttTopicsAndTtls) {
    struct Case {
        const char* ttl;
        int64_t seconds;  // -1: refused
    };
    // A ttl is an XML duration cut down to whole seconds: PT1.999S gives 1, PT0.5S gives 0, and
    // P1D gives 24 * 3600 = 86400. A bare number, a "PT" with nothing after it and an empty value
    // are refused.
    for (const Case& c : {Case{"PT1H", 3600}, Case{"PT0.5S", 0}, Case{"PT1.999S", 1}, Case{"P1D", 86400},
                          Case{"3600", -1}, Case{"1H", -1}, Case{"PT", -1}, Case{"", -1}}) {
        // The verb and uri are not needed by an Mqtt route and must not disturb it.
        const std::string document =
            Route(std::string("type=\"Mqtt\" documentId=\"") + kDocument +
                  "\" topic=\"results/[instanceId]\" verb=\"Post\" uri=\"x\" ttl=\"" + c.ttl + "\"");
        if (c.seconds < 0) {
            EXPECT_EQ(FailureOf(document), "Invalid ttl format.") << c.ttl;
            continue;
        }
        const auto route = Create(document);
        ASSERT_EQ(route->type, ResultRouteType::Mqtt);
        const auto& mqtt = route->ToConcreteType<CCustomMqttResultRoute>();
        // Unlike in a URL, the placeholder stays in the topic unencoded.
        EXPECT_EQ(mqtt.topic, "results/[instanceId]");
        EXPECT_EQ(mqtt.ttl, c.seconds) << c.ttl;
    }
}

TEST(CustomResultRoutesTest, Headers) {
    struct Case {
        std::string children;
        // Compared as a list, so the order of the headers in the document counts too.
        std::vector<std::pair<std::string, std::string>> headers;
        // Dropped headers that are logged, per route; those skipped silently are not counted.
        size_t warnings;
    };
    // The text is percent-decoded first and split at ":" afterwards, so "X-B%3Avalue" gives X-B
    // with "value", and the blank after "X-A:" stays in the value. Text without a separator, empty
    // elements and CDATA are passed over without a warning. The case with five warnings has a NUL
    // and a tab in values, then a space, nothing at all and a line feed in names.
    const Case cases[] = {
        {"<header>x-ms-blob-type:BlockBlob</header><header>X-A: spaced</header>",
         {{"x-ms-blob-type", "BlockBlob"}, {"X-A", " spaced"}},
         0},
        // A value with its own ":" gives no header; an encoded ":" separates.
        {"<header>Location:https://x.example.com/</header><header>X-B%3Avalue</header>", {{"X-B", "value"}}, 0},
        {"<header>no separator</header><header/><header><!-- c --></header><header><![CDATA[X-C:1]]></header>"
         "<header>X-D:1</header>",
         {{"X-D", "1"}},
         0},
        // An encoded CR LF would start a header of the document's making: dropped, the route kept.
        {"<header>X-E:1%0D%0AX-Injected 1</header><header>X-F:2</header>", {{"X-F", "2"}}, 1},
        {"<header>X-G:a%00b</header><header>X-H:a%09b</header><header>X%20I:1</header><header>:1</header>"
         "<header>X-J%0A:1</header>",
         {},
         5},
        {"<header>X-K:</header><other><header>X-L:1</header></other>", {{"X-K", ""}, {"X-L", "1"}}, 0},
        // A self-closed last header does not step over the route's end tag.
        {"<header>X-M:1</header><header/>", {{"X-M", "1"}}, 0},
    };
    for (const Case& c : cases) {
        // Made anew for each case, so the counts below start from zero.
        bxtest::TraceLines lines;
        const auto http = Create(Route(HttpAttributes(), c.children));
        EXPECT_EQ(http->ToConcreteType<CCustomUrlResultRoute>().headers, c.headers) << c.children;
        // Reads the same children through the second route type, since both must treat headers
        // alike.
        const auto azure = Create(
            Route(std::string("type=\"AzureBlob\" documentId=\"") + kDocument + "\" uri=\"https://b.example.com/c\"",
                  c.children));
        EXPECT_EQ(azure->ToConcreteType<CCustomAzureResultRoute>().headers, c.headers) << c.children;
        // Two routes were parsed from the same children, hence the factor: five bad headers give
        // ten lines.
        EXPECT_EQ(lines.CountContaining("dropped: its name is not an HTTP token or it holds a control character."),
                  2 * c.warnings)
            << c.children;
        // The warning must not repeat the dropped text, or the encoded line break could forge
        // lines in the log as well.
        EXPECT_EQ(lines.CountContaining("Injected"), 0u);
    }
}

TEST(CustomResultRoutesTest, Refusals) {
    struct Case {
        std::string document;
        // Compared with the whole message, so a changed word in the factory fails the case.
        std::string failure;
        const char* logLine;  // nullptr: none
    };
    const std::string id = std::string("documentId=\"") + kDocument + "\"";
    const std::string forType =
        std::string("Custom route specification for document type '") + kDocumentD + "' is missing ";
    // Route types are matched exactly, so "http" is unsupported. The cases with a missing
    // attribute leave out just one, so they do not depend on the order in which attributes are
    // checked. The last document ends before its route is closed and must fail as a read error,
    // even though a complete header was already read.
    const Case cases[] = {
        {"<routes><other/></routes>", "Invalid custom route specification document",
         "Invalid custom route specification document. Routes will be skipped."},
        {Route(id), "Invalid custom route specification document, missing type attribute",
         "Invalid custom route specification document. It is missing the 'type' attribute. Routes will be skipped."},
        {Route("type=\"http\" " + id), "Unsupported result type", "Unsupported result route."},
        {Route("type=\"Http\" uri=\"https://x/\" verb=\"Post\""), "Custom route specification is missing document type",
         nullptr},
        {Route("type=\"Http\" " + id + " verb=\"Post\""), forType + "URL", nullptr},
        {Route("type=\"Http\" " + id + " uri=\"https://x/\""), forType + "HTTP verb", nullptr},
        {Route("type=\"Mqtt\" ttl=\"PT1H\" topic=\"t\""), "Custom route specification is missing document type",
         nullptr},
        {Route("type=\"Mqtt\" " + id + " ttl=\"PT1H\""), forType + "topic", nullptr},
        {Route("type=\"Mqtt\" " + id + " topic=\"t\""), forType + "ttl", nullptr},
        {Route("type=\"AzureBlob\" " + id), forType + "URL", nullptr},
        {Route("type=\"AzureBlob\" uri=\"https://x/\""), "Custom route specification is missing document type",
         nullptr},
        {Route("type=\"Http\" documentId=\"nope\" uri=\"https://x/\" verb=\"Post\""),
         "Invalid Guid format for argument value: 'nope'", nullptr},
        {"<route " + HttpAttributes() + "><header>X:1</header>", "Failed to read", nullptr},
    };
    for (const Case& c : cases) {
        bxtest::TraceLines lines;
        try {
            Create(c.document);
            ADD_FAILURE() << c.document;
        } catch (const pk::CInvalidOperationException& e) {
            // This type has its own handler ahead of the general one because only its error code
            // is checked.
            EXPECT_EQ(e.GetMessage(), c.failure) << c.document;
            // The literal is too large for int32_t and would be unsigned; the cast gives it the
            // signed type of the error code.
            EXPECT_EQ(e.GetErrorCode(), static_cast<int32_t>(0x80131509u));
        } catch (const pk::CException& e) {
            EXPECT_EQ(e.GetMessage(), c.failure) << c.document;
        }
        if (c.logLine) {
            EXPECT_EQ(lines.Count(c.logLine), 1u) << c.document;
        }
    }
}

}  // namespace
