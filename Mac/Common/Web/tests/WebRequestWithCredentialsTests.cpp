/*
 * Calls the web client's status check, Retry-After parser and error mapping directly with
 * hand-built responses and errors, so no server or connection is involved. Most tests walk a
 * table: each row makes one call, the catch clause that is reached tells the failure's type, and
 * the row's kind and message are compared with it. An exception of a type without a clause escapes
 * the loop and fails the test, leaving the remaining rows unchecked. Expectations built from the
 * current time are ranges, since the clock runs on between building a date and parsing it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "Common/AgentKit/download/DownloadException.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Web/WebRequestWithCredentials.h"

namespace {

// An empty text yields data that is present but has no bytes, which differs from passing nullopt;
// the status table tries both.
ns::Data bytes(const std::string& text) { return ns::Data(text.begin(), text.end()); }

ns::NSHTTPURLResponse response(int64_t status, ns::Dictionary headers = {}) {
    return ns::NSHTTPURLResponse(ns::URL::URLWithString("https://h.example/"), status, std::move(headers));
}

// Formats a time in UTC. The result must fit into 63 characters plus the terminator, because
// strftime leaves the buffer unspecified when it does not.
std::string httpDate(std::time_t when, const char* format) {
    char text[64];
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

// Accepts statuses from both ends of the 2xx range, with and without a body, then checks the
// failures row by row.
TEST(ValidateNativeResponseTest, StatusTable) {
    EXPECT_NO_THROW(WebRequestWithCredentials::validateNativeResponse(response(200), std::nullopt));
    EXPECT_NO_THROW(WebRequestWithCredentials::validateNativeResponse(response(204), std::nullopt));
    EXPECT_NO_THROW(WebRequestWithCredentials::validateNativeResponse(response(299), bytes("x")));

    // The rows with status 400 show that the body decides: invalid_client becomes unauthorized,
    // while invalid_grant, or JSON that is no object such as [1], stays a plain REST failure
    // quoting the body. Empty and absent bodies both give 'Unknown error', and an absent response
    // counts as status 0.
    struct Case {
        std::optional<ns::NSHTTPURLResponse> response;
        std::optional<ns::Data> data;
        const char* kind;
        std::string message;
    } cases[] = {
        {response(401), std::nullopt, "unauthorized", "REST call Failed with error 'Unauthorized'"},
        {response(400), bytes("{\"error\":\"invalid_client\"}"), "unauthorized",
         "REST call Failed with error 'Unauthorized'"},
        {response(400), bytes("{\"error\":\"invalid_grant\"}"), "rest",
         "REST call Failed with status '400' and message '{\"error\":\"invalid_grant\"}'"},
        {response(400), bytes("[1]"), "rest", "REST call Failed with status '400' and message '[1]'"},
        {response(500), bytes(""), "rest", "REST call Failed with status '500' and message 'Unknown error'"},
        {response(500), std::nullopt, "rest", "REST call Failed with status '500' and message 'Unknown error'"},
        {response(404), bytes("not here"), "rest", "REST call Failed with status '404' and message 'not here'"},
        {std::nullopt, std::nullopt, "rest", "REST call Failed with status '0' and message 'Unknown error'"},
    };
    for (const auto& c : cases) {
        try {
            WebRequestWithCredentials::validateNativeResponse(c.response, c.data);
            // Reached only if the call returned, which is wrong for every row here.
            ADD_FAILURE() << "no failure for " << c.message;
        } catch (const pk::CRestHttpUnauthorizedException& e) {
            // The clause itself proves the type, so comparing the row's kind with a fixed word
            // checks that this was the type expected.
            EXPECT_STREQ(c.kind, "unauthorized");
            EXPECT_EQ(e.GetMessage(), c.message);
        } catch (const pk::CRestHttpException& e) {
            EXPECT_STREQ(c.kind, "rest");
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
}

TEST(ValidateNativeResponseTest, TooManyRequestsCarriesRetryAfter) {
    // The bounds are inclusive. Header names match in any case and blanks around the number are
    // ignored, as "retry-after" with " 7\t" gives 7. A date 10 seconds ahead may give 8 to 10. An
    // unreadable or missing header gives 0, yet the failure keeps its type.
    struct Case {
        ns::Dictionary headers;
        int32_t low, high;
    } cases[] = {
        {{{"Retry-After", ns::Value("120")}}, 120, 120},
        {{{"retry-after", ns::Value(" 7\t")}}, 7, 7},
        {{{"Retry-After", ns::Value(httpDate(std::time(nullptr) + 10, "%a, %d %b %Y %H:%M:%S GMT"))}}, 8, 10},
        {{{"Retry-After", ns::Value("soon")}}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        try {
            WebRequestWithCredentials::validateNativeResponse(response(429, c.headers), std::nullopt);
            ADD_FAILURE();
        } catch (const pk::CRestHttpTooManyRequestsException& e) {
            EXPECT_EQ(e.GetMessage(), "Too Many Requests");
            EXPECT_GE(e.GetRetryAfterSeconds(), c.low);
            EXPECT_LE(e.GetRetryAfterSeconds(), c.high);
        }
    }
}

TEST(ParseRetryAfterTest, NumbersAndDates) {
    EXPECT_EQ(WebRequestWithCredentials::parseRetryAfterValue(""), 0);
    EXPECT_EQ(WebRequestWithCredentials::parseRetryAfterValue("  42 "), 42);
    // A number too large for 32 bits is clamped to the maximum instead of wrapping round.
    EXPECT_EQ(WebRequestWithCredentials::parseRetryAfterValue("99999999999"), INT32_MAX);
    // A negative number of seconds becomes 0, unlike a date in the past, which gives a negative
    // wait further down.
    EXPECT_EQ(WebRequestWithCredentials::parseRetryAfterValue("-5"), 0);
    const std::time_t now = std::time(nullptr);
    // Covers the three HTTP date forms and two ISO 8601 spellings of UTC. All dates derive from
    // one reading of the clock, so each should parse to 100 seconds less the time elapsed since
    // then.
    for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y",
                               "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S+00:00"}) {
        int32_t seconds = WebRequestWithCredentials::parseRetryAfterValue(httpDate(now + 100, format));
        EXPECT_GE(seconds, 98) << format;
        EXPECT_LE(seconds, 100) << format;
    }
    // A past date is not raised to 0. This one is 784111777 in Unix time, so with a clock at
    // 1700000000 the result is -915888223, below the bound.
    EXPECT_LE(WebRequestWithCredentials::parseRetryAfterValue("Sun, 06 Nov 1994 08:49:37 GMT"), -900000000);
    // The same date with another zone name gives 0 and is not read as if it were GMT.
    EXPECT_EQ(WebRequestWithCredentials::parseRetryAfterValue("Sun, 06 Nov 1994 08:49:37 PST"), 0);
    // Dates whose seconds or offset cannot be read are refused, not computed from values never read.
    for (const char* text : {"Sun, 06 Nov 1994 08:49: GMT", "Sun, 06 Nov 1994 08:49:x7 GMT",
                             "Sun Nov  6 08:49:", "2024-01-01T12:30:", "2024-01-01T12:30:00-", "2024-01-01T12:30:00-x"})
        EXPECT_EQ(WebRequestWithCredentials::parseRetryAfterValue(text), 0) << text;
}

TEST(ThrowExceptionForErrorTest, MappingTable) {
    // Without a text the two-argument form is used, which lets the rows check the fallback words
    // that the mapping supplies for each group of codes.
    auto urlError = [](int64_t code, std::optional<std::string> text = std::nullopt) {
        return text ? ns::Error::make(ns::NSURLErrorDomain, code, *text) : ns::Error::make(ns::NSURLErrorDomain, code);
    };
    // For codes passed to the generic thrower the kind also holds the code in hexadecimal, so a
    // row checks both the route and the number. The last two rows show that the error's domain
    // counts too: the client's own error becomes a REST failure, a Cocoa error an invalid
    // operation.
    struct Case {
        ns::ErrorPtr error;
        std::string kind;
        std::string message;
    } cases[] = {
        {urlError(-1001, "The request timed out."), "timeout", "REST call timed out: The request timed out."},
        {urlError(-1001), "timeout", "REST call timed out: request timed out"},
        {urlError(-1205), "unauthorized", "REST call client certificate rejected: unknown reason"},
        {urlError(-1004, "no"), "generic C00D0006", "REST call connection error: no"},
        {urlError(-1007), "generic C00D0006", "REST call connection error: unknown reason"},
        {urlError(-1200, "tls"), "generic C00D0006", "REST call connection error: tls"},
        {urlError(-1103), "generic 000000DF", "REST call max. data length exceeded: max. data length exceeded"},
        {urlError(-999), "generic 80004005", "REST call failed with error: unknown error"},
        {ns::Error::make("Brellix", 1111, "No HTTP server response.  Check the log category FetchlingProtocol"), "rest",
         "REST call failed with error: No HTTP server response.  Check the log category FetchlingProtocol"},
        {ns::Error::make(ns::NSCocoaErrorDomain, 4099, "gone"), "invalid", "REST call failed: gone"},
    };
    for (const auto& c : cases) {
        try {
            // The function never returns, so a thrower passed to it has to throw. This one packs
            // code and text into a single string, divided by a bar, for the first clause below to
            // take apart.
            WebRequestWithCredentials::throwExceptionForError(
                c.error, "REST call", [](int32_t code, const std::string& text) {
                    char hex[16];
                    // The cast to unsigned suits the %X conversion, and padding to eight digits
                    // turns 0xDF into 000000DF as the table spells it.
                    std::snprintf(hex, sizeof hex, "%08X", static_cast<uint32_t>(code));
                    throw std::runtime_error(std::string("generic ") + hex + "|" + text);
                });
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            // Splits at the first bar, which is the one the thrower inserted, since the part
            // before it holds only the word and hexadecimal digits.
            EXPECT_EQ(what.substr(0, what.find('|')), c.kind);
            EXPECT_EQ(what.substr(what.find('|') + 1), c.message);
        } catch (const pk::CTimeoutException& e) {
            EXPECT_EQ(c.kind, "timeout");
            EXPECT_EQ(e.GetMessage(), c.message);
        } catch (const pk::CRestHttpUnauthorizedException& e) {
            EXPECT_EQ(c.kind, "unauthorized");
            EXPECT_EQ(e.GetMessage(), c.message);
        } catch (const pk::CRestHttpException& e) {
            EXPECT_EQ(c.kind, "rest");
            EXPECT_EQ(e.GetMessage(), c.message);
        } catch (const pk::CInvalidOperationException& e) {
            EXPECT_EQ(c.kind, "invalid");
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
}

// The code lies above the signed 32-bit maximum, so it is stored as a negative number and must be
// cast back to be compared.
TEST(DownloadExceptionTest, KeepsItsCode) {
    ak::download::CDownloadException e(static_cast<int32_t>(0xC00D0006u), "File download connection error: x", "f",
                                       "/a/b/c.cpp", 3);
    EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0xC00D0006u);
    EXPECT_EQ(e.GetMessage(), "File download connection error: x");
    // Of the path /a/b/c.cpp given above, only the last component is reported.
    EXPECT_EQ(e.GetSourceFileName(), "c.cpp");
}

}  // namespace
