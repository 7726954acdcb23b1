/*
 * These tests check requests, responses and header lists without sending anything. They set values
 * through the public methods and read the platform objects behind GetImpl(), or fill a response's
 * implementation by hand as a transport would and read it through the getters. Further tests cover
 * the encoding of the URL-loading classes and the destruction of a moved-from web client.
 */
#include <gtest/gtest.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/web/WebImpl.h"
#include "Common/PlatformKit/web/WebRequest.h"
#include "Common/PlatformKit/web/WebResponse.h"

using namespace pk::web;

namespace {

std::string BodyText(const CWebRequest& request) {
    const auto& body = request.GetImpl().request.HTTPBody();
    return body ? std::string(body->begin(), body->end()) : std::string("<none>");
}

// The same marker separates a missing header from one that is present with an empty value, which
// is what RemoveHeaderValue leaves behind.
std::string Header(const CWebRequest& request, const std::string& name) {
    auto value = CWebRequestImpl::GetHeaderValue(request.GetImpl().request, name);
    return value ? *value : std::string("<none>");
}

TEST(HttpVerbTest, TextsBothWays) {
    const std::pair<HTTPVerb, const char*> table[] = {{HTTPVerb::GET, "GET"},
                                                      {HTTPVerb::POST, "POST"},
                                                      {HTTPVerb::PUT, "PUT"},
                                                      {HTTPVerb::DELETE, "DELETE"},
                                                      {HTTPVerb::HEAD, "HEAD"}};
    for (const auto& [verb, text] : table) {
        EXPECT_EQ(HttpVerbToString(verb).value(), text);
        EXPECT_EQ(StringToHttpVerb(text).value(), verb);
    }
    EXPECT_EQ(StringToHttpVerb("delete").value(), HTTPVerb::DELETE);
    EXPECT_EQ(StringToHttpVerb("get").value(), HTTPVerb::GET);
    EXPECT_FALSE(StringToHttpVerb("PATCH").has_value());
    EXPECT_FALSE(StringToHttpVerb("").has_value());
    // HEAD is 4, so 5 is the first value past the end of the enumeration.
    EXPECT_FALSE(HttpVerbToString(static_cast<HTTPVerb>(5)).has_value());
}

TEST(WebRequestTest, UnknownVerbIsAnArgumentError) {
    try {
        CWebRequest request(static_cast<HTTPVerb>(7), pk::CUrl("https://a.example/x"));
        // Reached only if the constructor accepted the verb; without it a missing exception would
        // pass unnoticed.
        FAIL() << "no exception";
    } catch (const pk::CArgumentOutOfRangeException& e) {
        EXPECT_EQ(e.GetParameterName(), "verb");
        EXPECT_EQ(e.GetActualValue(), "7");
        // Only the beginning of the message is compared, so the exception may add details after
        // it.
        EXPECT_EQ(e.GetMessage().rfind("Unknown HTTP Verb", 0), 0u);
        EXPECT_EQ(e.GetFunctionName(), "ConvertVerb");
    }
    CWebRequest request;
    // Covers the lower bound, and shows that SetVerb makes the same check as the constructor.
    EXPECT_THROW(request.SetVerb(static_cast<HTTPVerb>(-1)), pk::CArgumentOutOfRangeException);
}

TEST(WebRequestTest, NewRequestAndUrl) {
    CWebRequest empty;
    EXPECT_EQ(empty.GetImpl().request.HTTPMethod(), "GET");
    EXPECT_FALSE(empty.GetImpl().request.URL().has_value());
    // No URL was set, so the getter must give the text of a default CUrl.
    EXPECT_EQ(empty.GetUrl().ToString(), pk::CUrl().ToString());

    CWebRequest request(HTTPVerb::POST, pk::CUrl("https://console.example:8443/api/v1?x=1"));
    EXPECT_EQ(request.GetImpl().request.HTTPMethod(), "POST");
    EXPECT_EQ(request.GetUrl().ToString(), "https://console.example:8443/api/v1?x=1");
    request.SetVerb(HTTPVerb::PUT);
    EXPECT_EQ(request.GetImpl().request.HTTPMethod(), "PUT");
}

TEST(WebRequestTest, HeadersAreCaseInsensitiveAndLaterWins) {
    CWebRequest request;
    // "Accept" and "accept" are one field, so three pairs become two fields and the later value
    // "b" remains.
    request.SetHeaders({{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}});
    EXPECT_EQ(Header(request, "ACCEPT"), "b");
    EXPECT_TRUE(request.HasHeaderValue("x-one"));
    EXPECT_EQ(request.GetImpl().request.allHTTPHeaderFields().size(), 2u);
    request.SetHeaderValue("X-ONE", "2");
    EXPECT_EQ(Header(request, "x-one"), "2");
    request.RemoveHeaderValue("x-one");
    EXPECT_EQ(Header(request, "X-One"), "");
    // The new list replaces the old fields as a whole, so Accept, which it does not name, is gone.
    request.SetHeaders({{"Y", "1"}});
    EXPECT_FALSE(request.HasHeaderValue("Accept"));
}

TEST(WebRequestTest, BodySettersKeepACallersContentType) {
    CWebRequest request;
    // Set before the body, so the body setter finds a content type and must not put its own
    // default in place.
    request.SetHeaderValue("Content-Type", "application/xml");
    request.SetBodyFromString("<a/>");
    EXPECT_EQ(Header(request, "content-type"), "application/xml");
    EXPECT_EQ(BodyText(request), "<a/>");

    // Each case runs one body setter and names the body text and default content type it should
    // leave. The JSON object case also shows the serializer writing "/" as "\/".
    struct Case {
        std::function<void(CWebRequest&)> set;
        const char* body;
        const char* contentType;
    } cases[] = {
        {[](CWebRequest& r) { r.SetBodyFromString("h\xC3\xA9"); }, "h\xC3\xA9", "text/plain; charset=utf-8"},
        {[](CWebRequest& r) {
             // The expected literal starts with a zero byte, so as a C string it would read as
             // empty. The loop therefore skips the body check for this case, and the bytes are
             // compared separately after it.
             r.SetBodyFromBinary({0, 1, 2});
         },
         "\0\1\2", "application/octet-stream"},
        {[](CWebRequest& r) { r.SetBodyFromJson(pk::CJsonObject()); }, "{}", "application/json"},
        {[](CWebRequest& r) { r.SetBodyFromJson(pk::CJsonValue(pk::CJsonObject("{\"a\":\"/\"}"))); }, "{\"a\":\"\\/\"}",
         "application/json"},
        {[](CWebRequest& r) {
             pk::CJsonArray a;
             a.Add("1");
             // Wrapping the array in a CJsonValue sends it through the overload that chooses by
             // JSON type.
             r.SetBodyFromJson(pk::CJsonValue(a));
         },
         "[\"1\"]", "application/json"},
    };
    for (const auto& c : cases) {
        // A new request for each case, because the content type set by one case would suppress the
        // default of the next.
        CWebRequest r;
        c.set(r);
        EXPECT_EQ(Header(r, "Content-Type"), c.contentType);
        if (std::string(c.contentType) != "application/octet-stream") {
            EXPECT_EQ(BodyText(r), c.body);
        }
    }
    CWebRequest binary;
    binary.SetBodyFromBinary({0, 1, 2});
    // Compared as bytes, so the leading zero counts.
    EXPECT_EQ(binary.GetImpl().request.HTTPBody().value(), (ns::Data{0, 1, 2}));
}

TEST(WebRequestTest, JsonBodyOfAScalarThrows) {
    CWebRequest request;
    try {
        request.SetBodyFromJson(pk::CJsonValue(5));
        FAIL() << "no exception";
    } catch (const pk::CArgumentNullException& e) {
        EXPECT_EQ(e.GetParameterName(), "body");
        EXPECT_EQ(e.GetMessage(), "Unsupported JSON type");
    }
    // The scalar is refused before anything is written, so no body is left behind.
    EXPECT_FALSE(request.GetImpl().request.HTTPBody().has_value());
}

TEST(WebRequestTest, MoveHandsTheRequestOver) {
    CWebRequest a(HTTPVerb::DELETE, pk::CUrl("https://h.example/a"));
    CWebRequest b;
    // The target already owns an implementation of its own, which the assignment replaces; only b
    // is read afterwards.
    b = std::move(a);
    EXPECT_EQ(b.GetImpl().request.HTTPMethod(), "DELETE");
    EXPECT_EQ(b.GetUrl().ToString(), "https://h.example/a");
}

TEST(WebResponseTest, FreshResponseThrowsAndHasNoHeaders) {
    CWebResponse response;
    try {
        response.GetResponseCode();
        FAIL();
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), "URLResponse is not set. (GetResponseCode)");
    }
    try {
        response.GetResponseBodyAsString();
        FAIL();
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), "URLResponse is not set. (GetResponseBodyAsString)");
    }
    // Asking for headers is allowed before a response is attached and gives an empty list.
    EXPECT_TRUE(response.GetResponseHeaders().empty());
}

TEST(WebResponseTest, AttachedResponse) {
    CWebResponse response;
    // The keys are given out of order and two differ only in case. In code point order "A" (0x41)
    // comes before "a" (0x61) and "b" (0x62), and both spellings stay as separate entries.
    response.GetImpl().SetUrlResponse(
        ns::NSHTTPURLResponse(ns::URL::URLWithString("https://h.example/"), 204,
                              ns::Dictionary{{"b", ns::Value("3")}, {"A", ns::Value("1")}, {"a", ns::Value("2")}}));
    EXPECT_EQ(response.GetResponseCode(), 204);
    // No body was assigned, which gives empty text and not an exception, because the status is
    // set.
    EXPECT_EQ(response.GetResponseBodyAsString(), "");
    HeaderList expected{{"A", "1"}, {"a", "2"}, {"b", "3"}};
    EXPECT_EQ(response.GetResponseHeaders(), expected);
    EXPECT_EQ(response.GetResponseHeaders(), expected);  // from the cache

    // Attaching a response again clears the cache.
    response.GetImpl().SetUrlResponse(
        ns::NSHTTPURLResponse(std::nullopt, 200, ns::Dictionary{{"Content-Type", ns::Value("application/json")}}));
    std::string json = "{\"error\":\"x\"}";
    // The body is assigned apart from the response, since SetUrlResponse carries only status and
    // header fields.
    response.GetImpl().body = ns::Data(json.begin(), json.end());
    EXPECT_EQ(response.GetResponseHeaders(), (HeaderList{{"Content-Type", "application/json"}}));
    EXPECT_EQ(response.GetResponseBodyAsJson().at("error").as_string(), "x");
    // The lookup finds "Retry-After" by its lower-case name, unlike the list above, where case
    // makes separate entries.
    EXPECT_EQ(
        CWebResponseImpl::GetHeaderValue(
            ns::NSHTTPURLResponse(std::nullopt, 200, ns::Dictionary{{"Retry-After", ns::Value("5")}}), "retry-after")
            .value(),
        "5");
}

TEST(WebResponseTest, BodyThatIsNotUtf8GivesEmptyText) {
    CWebResponse response;
    response.GetImpl().SetUrlResponse(ns::NSHTTPURLResponse(std::nullopt, 200, {}));
    // The byte 0xff cannot occur in UTF-8, so the whole body has no text, even though it ends in a
    // plain letter.
    response.GetImpl().body = ns::Data{0xff, 0xfe, 'a'};
    EXPECT_EQ(response.GetResponseBodyAsString(), "");
    // The empty text goes on to the parser, which refuses it, so the caller sees a JSON error.
    EXPECT_THROW(response.GetResponseBodyAsJson(), pk::CJsonException);
}

TEST(HttpHeadersTest, AddAndReplace) {
    HttpHeaders headers;
    headers.AddHeader("X", "1");
    headers.AddHeader("Y", "2");
    // The replacement matches "X" in spite of the case, removes it and appends the new pair, so
    // "x" now follows "Y".
    headers.AddOrReplaceHeader("x", "3");
    EXPECT_EQ(headers.GetHeaders(), (HeaderList{{"Y", "2"}, {"x", "3"}}));
    EXPECT_EQ(headers.GetHeaderValue("X").value(), "3");
    headers.AddHeader("Y", "4");
    // Two entries named Y exist by now, and the earlier one answers.
    EXPECT_EQ(headers.GetHeaderValue("y").value(), "2");
    EXPECT_FALSE(headers.GetHeaderValue("Z").has_value());
}

TEST(HttpHeadersTest, RemoveTakesEveryEntryOfTheNameInAnyCase) {
    HttpHeaders headers;
    headers.AddHeader("Authorization", "a");
    headers.AddHeader("Y", "2");
    headers.AddHeader("AUTHORIZATION", "b");
    // Shares its beginning with the removed name and must survive, which shows that whole names
    // are compared.
    headers.AddHeader("authorization-x", "c");
    headers.RemoveHeaderValue("authorization");
    EXPECT_EQ(headers.GetHeaders(), (HeaderList{{"Y", "2"}, {"authorization-x", "c"}}));
    // Removing a name that is not in the list changes nothing.
    headers.RemoveHeaderValue("Z");
    EXPECT_EQ(headers.GetHeaders().size(), 2u);
}

TEST(UrlLoadingTest, RequestResponseAndCredentialSurviveEncoding) {
    ns::NSURLRequest request(ns::URL::URLWithString("https://h.example/p?q=1"));
    request.setHTTPMethod("POST");
    request.setValueForHTTPHeaderField("Bearer x", "Authorization");
    request.setValueForHTTPHeaderField("1", "X-B");
    request.setHTTPBody(ns::Data{1, 2});
    // Encoding and decoding must preserve URL, method, header fields and body, each compared
    // below.
    auto decoded = ns::NSURLRequest::decode(request.encode());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->URL()->absoluteString(), "https://h.example/p?q=1");
    EXPECT_EQ(decoded->HTTPMethod(), "POST");
    EXPECT_EQ(decoded->allHTTPHeaderFields(), request.allHTTPHeaderFields());
    EXPECT_EQ(decoded->HTTPBody(), request.HTTPBody());
    // The description must not contain the authorization value, so that a request can be described
    // in a log without revealing it.
    EXPECT_EQ(request.description().find("Bearer"), std::string::npos);

    // Built without a URL, which must not keep the response from being decoded.
    ns::NSHTTPURLResponse response(std::nullopt, 404, ns::Dictionary{{"A", ns::Value("1")}});
    auto r = ns::NSHTTPURLResponse::decode(response.encode());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusCode(), 404);
    EXPECT_EQ(r->valueForHTTPHeaderField("a").value(), "1");

    auto c = ns::NSURLCredential::decode(ns::NSURLCredential("u", "p").encode());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->user(), "u");
    EXPECT_EQ(c->password(), "p");

    // Malformed objects are refused.
    EXPECT_FALSE(ns::NSURLRequest::decode(ns::Value(ns::CodedObject{"NSURLRequest", {{"HTTPMethod", ns::Value(1)}}})));
    // A negative status code makes the decoder refuse the object, just as a method that is a
    // number does for the request.
    EXPECT_FALSE(ns::NSHTTPURLResponse::decode(
        ns::Value(ns::CodedObject{"NSHTTPURLResponse", {{"statusCode", ns::Value(-5)}}})));
    // A plain string is not a coded object at all and is refused too.
    EXPECT_FALSE(ns::NSURLCredential::decode(ns::Value("x")));
}

}  // namespace

#include "Common/PlatformKit/web/WebClient.h"

namespace {

TEST(WebClientTest, MovedFromClientIsDestroyedWithoutEffect) {
    auto first = std::make_unique<CWebClient>();
    CWebClient second(std::move(*first));
    // Destroys the client whose implementation pointer was moved away while the second client is
    // still alive; getting past this line is the whole check.
    first.reset();
    SUCCEED();
}

}  // namespace
