/*
 * Describes CUrl as its callers see it: how text is parsed, how the parts are read and changed,
 * and what text comes out again. Getters for host and path give decoded values, while ToString and
 * the query keep their escapes. Many checks build a second CUrl from ToString and compare, since a
 * setter must not leave text that parses differently. Input that cannot be used is mostly ignored
 * by setters and replaced by a placeholder in the constructor.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Common/PlatformKit/core/Url.h"

using pk::CUrl;

TEST(Url, DefaultIsAnEmptyHttpsUrl) {
    CUrl url;
    // With no host set, the text is only the scheme and "://". Port -1 means that none was given;
    // the scheme's usual port is not filled in.
    EXPECT_EQ(url.ToString(), "https://");
    EXPECT_EQ(url.GetScheme(), "https");
    EXPECT_TRUE(url.IsEmpty());
    EXPECT_EQ(url.GetPort(), -1);
    EXPECT_FALSE(url.HasCredentials());
    EXPECT_FALSE(url.GetUserName().has_value());
    EXPECT_FALSE(url.GetPassword().has_value());
}

TEST(Url, ParseAndPrint) {
    struct Row {
        const char* text;
        const char* printed;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
        const char* query;
    } rows[] = {
        {"https://example.com/api/v1?a=1&b=2", "https://example.com/api/v1?a=1&b=2", "https", "example.com", -1,
         "/api/v1", "a=1&b=2"},
        {"http://example.com:8080", "http://example.com:8080", "http", "example.com", 8080, "", ""},
        // No "://": read as https:// followed by the text.
        {"example.com:8443/a", "https://example.com:8443/a", "https", "example.com", 8443, "/a", ""},
        {"example.com/api", "https://example.com/api", "https", "example.com", -1, "/api", ""},
        // A host that starts with a digit cannot be mistaken for a scheme.
        {"127.0.0.1:8443", "https://127.0.0.1:8443", "https", "127.0.0.1", 8443, "", ""},
        {"10.20.30.40:443/base?x=1", "https://10.20.30.40:443/base?x=1", "https", "10.20.30.40", 443, "/base", "x=1"},
        {"", "https://", "https", "", -1, "", ""},
        // Escapes are decoded by the getters and kept in the text.
        {"https://h/a%20b/%C3%BC", "https://h/a%20b/%C3%BC", "https", "h", -1, "/a b/\xC3\xBC", ""},
        {"https://ex%41mple/", "https://ex%41mple/", "https", "exAmple", -1, "/", ""},
        // Credentials and fragments are not held.
        {"https://user:pw@h/p#frag", "https://h/p", "https", "h", -1, "/p", ""},
        {"https://[::1]:443/x", "https://[::1]:443/x", "https", "[::1]", 443, "/x", ""},
        {"file:///tmp/x", "file:///tmp/x", "file", "", -1, "/tmp/x", ""},
        {"HTTPS://Host/P", "HTTPS://Host/P", "HTTPS", "Host", -1, "/P", ""},
        {"https://h/?", "https://h/?", "https", "h", -1, "/", ""},
        {"https://h:/", "https://h/", "https", "h", -1, "/", ""},
    };
    for (const auto& row : rows) {
        CUrl url(row.text);
        EXPECT_EQ(url.ToString(), row.printed) << row.text;
        EXPECT_EQ(url.GetScheme(), row.scheme) << row.text;
        EXPECT_EQ(url.GetHostName(), row.host) << row.text;
        EXPECT_EQ(url.GetPort(), row.port) << row.text;
        EXPECT_EQ(url.GetPath(), row.path) << row.text;
        // Unlike host and path, the query is returned undecoded, because decoding it first would
        // make an escaped "&" look like a separator.
        EXPECT_EQ(url.GetQueryString(), row.query) << row.text;
    }
}

TEST(Url, TextThatIsNoUrlBecomesThePlaceholder) {
    // Reasons for refusal include a space in the host, a bad escape, a port above 65535 or with
    // letters, raw non-ASCII bytes and an unclosed bracket. "1a:b" is no URL by itself because a
    // scheme cannot start with a digit.
    const char* texts[] = {"http://exa mple.com", "https://h/%zz", "https://h:99999/", "https://h:8a/", "1a:b",
                           "https://h/\xC3\xBC",  "https://[::1/", "https://a b@h/"};
    for (const char* text : texts) {
        CUrl url(text);
        EXPECT_EQ(url.GetScheme(), "https") << text;
        EXPECT_EQ(url.GetHostName(), "invalid") << text;
        EXPECT_EQ(url.ToString(), "https://invalid") << text;
        // The placeholder has a host, so IsEmpty is false. Callers that want to detect bad text
        // have to look for the host "invalid".
        EXPECT_FALSE(url.IsEmpty()) << text;
    }
}

TEST(Url, PrefixedTextThatStillDoesNotParseHoldsNoComponents) {
    // "a:b" parses (scheme a), but "https://a:b" has a port that is no number.
    CUrl url("a:b");
    // This state differs from the placeholder: there are no parts at all, and the getters return
    // empty text or -1.
    EXPECT_FALSE(url.HasComponents());
    EXPECT_EQ(url.ToString(), "");
    EXPECT_EQ(url.GetScheme(), "");
    EXPECT_EQ(url.GetHostName(), "");
    EXPECT_EQ(url.GetPort(), -1);
    EXPECT_EQ(url.GetPath(), "");
    EXPECT_TRUE(url.IsEmpty());
    // Setters other than SetScheme have nothing to change.
    url.SetPath("/x");
    url.SetPort(80);
    url.AddQueryParameter("a", "1", false);
    EXPECT_EQ(url.ToString(), "");
    // SetScheme rebuilds from scheme + "://" + the (empty) text.
    url.SetScheme("http");
    EXPECT_EQ(url.ToString(), "http://");
}

TEST(Url, CopiesAreIndependent) {
    CUrl source("https://h/p");
    CUrl copy(source);
    copy.SetPath("/q");
    EXPECT_EQ(source.GetPath(), "/p");
    CUrl assigned;
    assigned = source;
    assigned.SetHostName("other");
    EXPECT_EQ(source.GetHostName(), "h");
    // Moving carries the changed host along; source still has its own.
    CUrl moved(std::move(assigned));
    EXPECT_EQ(moved.ToString(), "https://other/p");
    assigned = source;  // a moved-from URL can be assigned to
    EXPECT_EQ(assigned.ToString(), "https://h/p");
}

TEST(Url, Setters) {
    CUrl url("https://h");
    // Zero and negative ports are ignored, not stored. For the same reason SetPort(-1) below does
    // not remove a port that is already set.
    url.SetPort(0);
    url.SetPort(-5);
    EXPECT_EQ(url.GetPort(), -1);
    url.SetPort(443);
    EXPECT_EQ(url.ToString(), "https://h:443");
    url.SetPort(-1);
    EXPECT_EQ(url.GetPort(), 443);
    // Found by fuzzing: a port past 65535 made text that no longer parsed.
    url.SetPort(523186079);
    EXPECT_EQ(url.GetPort(), 443);
    // Parsing the printed text must give an equal URL. Ignoring the oversized port is what keeps
    // this true.
    EXPECT_TRUE(CUrl(url.ToString()) == url);

    url.SetHostName("a b");
    EXPECT_EQ(url.GetHostName(), "a b");
    EXPECT_EQ(url.ToString(), "https://a%20b:443");
    // A bracketed IP literal is written as it is; escaping its brackets or colons would stop it
    // from being read as an address.
    url.SetHostName("[fe80::1]");
    EXPECT_EQ(url.ToString(), "https://[fe80::1]:443");
    // Found by fuzzing: bracketed text the parser would not read back as an IP literal is refused.
    for (const char* refused : {"[%55]", "[]", "[a]b]", "[a/b]"}) {
        url.SetHostName(refused);
        EXPECT_EQ(url.ToString(), "https://[fe80::1]:443") << refused;
        EXPECT_TRUE(CUrl(url.ToString()) == url);
    }

    // "?" and "#" are escaped because they would otherwise end the path and start a query or
    // fragment when the text is read back.
    url.SetPath("/a b?c#d");
    EXPECT_EQ(url.GetPath(), "/a b?c#d");
    EXPECT_EQ(url.ToString(), "https://[fe80::1]:443/a%20b%3Fc%23d");
    // This URL has a host, so a leading slash is added; without it the path would run into the
    // port.
    url.SetPath("noslash");
    EXPECT_EQ(url.GetPath(), "/noslash");

    url.SetScheme("http");
    EXPECT_EQ(url.GetScheme(), "http");
    // A scheme cannot contain a space, so the call changes nothing and "http" stays.
    url.SetScheme("ht tp");
    EXPECT_EQ(url.GetScheme(), "http");

    // SetQueryString expects text that is already escaped and stores it unchanged. A raw space
    // makes it invalid and the old query is kept, whereas empty text removes the query along with
    // its "?".
    url.SetQueryString("x=%20y");
    EXPECT_EQ(url.GetQueryString(), "x=%20y");
    url.SetQueryString("bad value");
    EXPECT_EQ(url.GetQueryString(), "x=%20y");
    url.SetQueryString("");
    EXPECT_EQ(url.GetQueryString(), "");
    EXPECT_EQ(url.ToString(), "http://[fe80::1]:443/noslash");
}

// Found by fuzzing: a host given to a URL whose path has no leading "/" ran into the path.
TEST(Url, HostBeforeARelativePath) {
    CUrl url("p:rel/x?q=://");
    ASSERT_EQ(url.GetHostName(), "");
    url.SetHostName("h");
    EXPECT_EQ(url.ToString(), "p://h/rel/x?q=://");
    EXPECT_TRUE(CUrl(url.ToString()) == url);
}

// Found by fuzzing: without a host, a path could read back as a scheme or an authority.
TEST(Url, PathWithoutAHostReadsBackAsAPath) {
    // Uses the same "://" in the query to get a URL without a scheme, which the constructor would
    // otherwise supply.
    CUrl url("rel?q=://");  // no scheme, no host
    ASSERT_EQ(url.GetHostName(), "");
    url.SetPath("a:b/c:d");
    // Only the colon in the first segment is escaped, because "a:" at the start would read as a
    // scheme. The one after the slash is harmless and stays.
    EXPECT_EQ(url.ToString(), "a%3Ab/c:d?q=://");
    EXPECT_EQ(url.GetPath(), "a:b/c:d");
    EXPECT_TRUE(CUrl(url.ToString()) == url);
    url.SetPath("//x/y");
    // A path that starts with "//" would read back as a host, "x" here, so the second slash is
    // escaped. GetPath decodes it again.
    EXPECT_EQ(url.ToString(), "/%2Fx/y?q=://");
    EXPECT_EQ(url.GetPath(), "//x/y");
    EXPECT_TRUE(CUrl(url.ToString()) == url);
}

TEST(Url, AppendPath) {
    // Path and component are joined by exactly one slash. Runs of slashes collapse and those at
    // the end go: "//api//" with "//a//b//" gives "/api/a/b". An empty component adds nothing.
    struct Row {
        const char* start;
        const char* component;
        const char* path;
    } rows[] = {
        {"https://h", "items", "/items"},
        {"https://h/api", "items", "/api/items"},
        {"https://h/api/", "/items/", "/api/items"},
        {"https://h//api//", "//a//b//", "/api/a/b"},
        {"https://h/api", "a b", "/api/a b"},
        {"https://h/", "", "/"},
    };
    for (const auto& row : rows) {
        CUrl url(row.start);
        url.AppendPath(row.component);
        EXPECT_EQ(url.GetPath(), row.path) << row.start << " + " << row.component;
    }
    CUrl url("https://h/api?x=1");
    url.AppendPath("q?");
    // The component is path text and not URL text, so its "?" is escaped and the existing query
    // stays where it was.
    EXPECT_EQ(url.ToString(), "https://h/api/q%3F?x=1");
}

TEST(Url, QueryParameters) {
    CUrl url("https://h/p");
    // The last argument asks for replacement. With false a new item is always appended, even if an
    // equal one exists.
    url.AddQueryParameter("a", "1", false);
    url.AddQueryParameter("a", "1", false);
    EXPECT_EQ(url.GetQueryString(), "a=1&a=1");
    url.AddQueryParameter("a", "2", true);
    // Replacement changes the first item with that name and leaves later ones alone; if there is
    // none, as with "b" next, the item is appended.
    EXPECT_EQ(url.GetQueryString(), "a=2&a=1");
    url.AddQueryParameter("b", "x", true);
    EXPECT_EQ(url.GetQueryString(), "a=2&a=1&b=x");
    url.AddQueryParameter("A", "3", true);  // names compare case-sensitively
    EXPECT_EQ(url.GetQueryString(), "a=2&a=1&b=x&A=3");

    CUrl special("https://h");
    special.AddQueryParameter("k&=", "v&w=x+y z/?\xC3\xBC", false);
    // Characters that would split the query or be misread, such as "&", "=", "+" and the space,
    // are escaped. "/" and "?" are allowed in a query and stay.
    EXPECT_EQ(special.GetQueryString(), "k%26%3D=v%26w%3Dx%2By%20z/?%C3%BC");
    auto items = CUrl::SplitQuery(special.GetQueryString());
    ASSERT_EQ(items.size(), 1u);
    // SplitQuery returns names and values still escaped, so the caller decodes each one after the
    // split.
    EXPECT_EQ(CUrl::UrlDecode(items.begin()->first), "k&=");
    EXPECT_EQ(CUrl::UrlDecode(items.begin()->second), "v&w=x+y z/?\xC3\xBC");

    // An encoded name is matched by its decoded form; the other items keep their encoding.
    CUrl encoded("https://h?a%20b=1&c=%2B");
    encoded.AddQueryParameter("a b", "2", true);
    EXPECT_EQ(encoded.GetQueryString(), "a%20b=2&c=%2B");
}

TEST(Url, TextFunctions) {
    // UrlEncode also escapes reserved characters such as "/", which suits a single component.
    // UrlEscape leaves them, which suits text that already has URL structure.
    EXPECT_EQ(CUrl::UrlEncode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
    EXPECT_EQ(CUrl::UrlEscape("a b/\xC3\xBC"), "a%20b/%C3%BC");
    // "+" is not turned into a space: form encoding is not applied here.
    EXPECT_EQ(CUrl::UrlDecode("a%20b+c"), "a b+c");
    EXPECT_EQ(CUrl::UrlEncode("-._~%"), "-._~%25");
    // Encoding is not idempotent: "%" becomes "%25" and then "%2525", so text must be encoded
    // exactly once.
    EXPECT_EQ(CUrl::UrlEncode(CUrl::UrlEncode("%")), "%2525");
    EXPECT_EQ(CUrl::UrlEscape(":/?#[]@!$&'()*+,;=%"), ":/?#[]@!$&'()*+,;=%25");
    EXPECT_EQ(CUrl::UrlDecode("%c3%bc"), "\xC3\xBC");
    // Malformed escapes and results that are not UTF-8 give the input back.
    for (const char* text : {"%", "%2", "%zz", "a%FFb", "%C3"}) EXPECT_EQ(CUrl::UrlDecode(text), text);
    // Encoding works byte by byte and does not need valid UTF-8. UrlDecode will not turn "%FF"
    // back into that byte, so the two are inverse only for UTF-8 text.
    EXPECT_EQ(CUrl::UrlEncode("\xFF"), "%FF");
}

TEST(Url, SplitQuery) {
    // The last value of a repeated name wins, a name without "=" gets an empty value, and an item
    // with an empty name is dropped. In the next check only the first "=" separates, so "x=1=2"
    // gives "1=2".
    EXPECT_EQ(CUrl::SplitQuery("a=1&b&=x&a=2"), (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}}));
    EXPECT_EQ(CUrl::SplitQuery("k=a%20b&x=1=2"), (std::map<std::string, std::string>{{"k", "a%20b"}, {"x", "1=2"}}));
    // A raw space makes the whole query invalid, and the result is then empty instead of partial.
    EXPECT_TRUE(CUrl::SplitQuery("a b=1").empty());
    EXPECT_TRUE(CUrl::SplitQuery("").empty());
}

TEST(Url, Equality) {
    EXPECT_TRUE(CUrl("https://h/p") == CUrl("h/p"));
    EXPECT_FALSE(CUrl("https://h/p") == CUrl("HTTPS://h/p"));
    EXPECT_FALSE(CUrl("https://h/p") == CUrl("https://h/P"));
}

TEST(Url, IsEmptyMeansNoHost) {
    // A file URL has a path and still counts as empty, because only the host is looked at.
    EXPECT_TRUE(CUrl("file:///tmp/x").IsEmpty());
    EXPECT_TRUE(CUrl("https://").IsEmpty());
    EXPECT_FALSE(CUrl("https://h").IsEmpty());
}
