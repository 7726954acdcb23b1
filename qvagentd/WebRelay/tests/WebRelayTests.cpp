/*
 * Exercises the relay without a web server, by passing request heads as plain strings. The parsing
 * tests look at the request built from a head, and the relay tests register lambdas as handlers
 * and compare the raw response text. Several of them end by checking that no response stays
 * cached, since a leftover entry would accumulate in a long-running process. The last test covers
 * the form of a head that goes into the log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/PlatformKit/web/WebImpl.h"
#include "qvagentd/WebRelay/WebRelay.h"
#include "tests/support/TraceLines.h"

namespace {

std::string relayText(const ns::Data& data) { return std::string(data.begin(), data.end()); }

const ns::UUID kRelayListener = *ns::UUID::fromString("0B7C3F0E-6A53-4A2B-9D0E-3C1F5E2A7B10");

// Gives a missing URL a visible text, so the table can expect it like any other value.
std::string relayUrl(const pk::web::CWebRequest& request) {
    const auto& url = request.GetImpl().request.URL();
    return url ? url->absoluteString() : "(none)";
}

}  // namespace

TEST(WebRelay, HeadBecomesRequest) {
    struct Case {
        const char* head;
        const char* method;
        const char* url;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Where the verb is missing or unknown, the expected "GET" is the method of a request on which
    // none was set. The lower-case rows show that verbs are accepted in either case and reported
    // in capitals.
    const Case cases[] = {
        // A host with a port has two colons: its line is left out.
        {"GET /status HTTP/1.1\r\nAccept: text/plain\r\nHost: localhost:8080\r\n\r\n",
         "GET",
         "http://localhost/status",
         {{"Accept", " text/plain"}}},
        {"get /a?b=c HTTP/1.1\r\n\r\n", "GET", "http://localhost/a?b=c", {}},
        {"delete /item/7 HTTP/1.0\r\nX-Id:42\r\nno colon here\r\n",
         "DELETE",
         "http://localhost/item/7",
         {{"X-Id", "42"}}},
        {"POST / HTTP/1.1", "POST", "http://localhost/", {}},
        // Too few parts: neither verb nor URL.
        {"POST /\r\nAccept: */*\r\n", "GET", "(none)", {{"Accept", " */*"}}},
        {"FETCH /x HTTP/1.1\r\n", "GET", "(none)", {}},
        {"", "GET", "(none)", {}},
        // A target that is no path would move the URL away from this host.
        {"GET @evil.example/x HTTP/1.1\r\n", "GET", "(none)", {}},
        {"GET http://other.example/ HTTP/1.1\r\n", "GET", "(none)", {}},
    };
    for (const auto& c : cases) {
        const auto request = WebRelay::requestFromHead(c.head, kRelayListener);
        const auto& platform = request->GetImpl().request;
        EXPECT_EQ(platform.HTTPMethod(), c.method) << c.head;
        EXPECT_EQ(relayUrl(*request), c.url) << c.head;
        EXPECT_EQ(platform.allHTTPHeaderFields(), c.headers) << c.head;
        // Holds for the whole table because the only Host line in it carries a port and is
        // therefore dropped.
        EXPECT_FALSE(platform.valueForHTTPHeaderField("Host")) << c.head;
        EXPECT_FALSE(WebRelay::requestIdentifier(*request).isNil()) << c.head;
    }
    // Each request gets its own identifier.
    EXPECT_NE(WebRelay::requestIdentifier(*WebRelay::requestFromHead("GET / HTTP/1.1", kRelayListener)),
              WebRelay::requestIdentifier(*WebRelay::requestFromHead("GET / HTTP/1.1", kRelayListener)));
}

TEST(WebRelay, UnknownVerbIsLogged) {
    // Has to exist before the call, so that it is there to catch the line.
    bxtest::TraceLines lines;
    WebRelay::requestFromHead("FETCH /x HTTP/1.1", kRelayListener);
    EXPECT_EQ(lines.Count("Received invalid verb 'FETCH' from listener " + kRelayListener.UUIDString()), 1u);
}

// A well-formed head and one with too few parts end in the same response. The expected text is
// written out in full, so a change to the body must change the length too: 29 characters plus CR
// and LF make 31.
TEST(WebRelay, NoHandlerAnswersTheFallback) {
    WebRelay relay;
    const std::string expected =
        "HTTP/1.1 500\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\n\r\n"
        "No handler found for request.\r\n";
    EXPECT_EQ(relayText(relay.listenerRequest("GET /status HTTP/1.1\r\n\r\n", kRelayListener)), expected);
    EXPECT_EQ(relayText(relay.listenerRequest("GET /\r\n", kRelayListener)), expected);
    EXPECT_EQ(relayText(WebRelay::fallbackResponse()), expected);
    EXPECT_EQ(relay.cachedResponseCount(), 0u);
}

// Four handlers cover the ways through the loop: one returns without answering, one throws, one
// answers, and one is registered too late to be asked.
TEST(WebRelay, FirstHandlerThatAnswersWins) {
    WebRelay relay;
    // Collects the handlers' names in call order, which shows both who was asked and who was not.
    std::vector<std::string> offered;
    relay.addHandler([&](std::shared_ptr<pk::web::CWebRequest>) { offered.push_back("silent"); });
    relay.addHandler([&](std::shared_ptr<pk::web::CWebRequest>) {
        offered.push_back("throws");
        // The relay catches and logs this, and the next handler still gets its turn.
        throw std::runtime_error("broken component");
    });
    relay.addHandler([&](std::shared_ptr<pk::web::CWebRequest> request) {
        offered.push_back("answers");
        const std::string body = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        relay.cacheResponse(WebRelay::requestIdentifier(*request), ns::Data(body.begin(), body.end()));
    });
    relay.addHandler([&](std::shared_ptr<pk::web::CWebRequest>) { offered.push_back("late"); });

    EXPECT_EQ(relayText(relay.listenerRequest("GET /x HTTP/1.1\r\n", kRelayListener)),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // "late" must be missing, because the loop ends at the first answer.
    EXPECT_EQ(offered, (std::vector<std::string>{"silent", "throws", "answers"}));
    EXPECT_EQ(relay.cachedResponseCount(), 0u);
}

// Each concurrent request gets the answer its handler left for it, and none stays cached.
TEST(WebRelay, ConcurrentRequestsGetTheirOwnAnswers) {
    WebRelay relay;
    // The answer is built from the request's own URL, so a response delivered to the wrong caller
    // is recognisable by its path.
    relay.addHandler([&](std::shared_ptr<pk::web::CWebRequest> request) {
        const std::string path = relayUrl(*request);
        // Gives other threads a chance to run between reading the request and caching its answer,
        // where a mix-up would show.
        std::this_thread::yield();
        const std::string response = "HTTP/1.1 200 OK\r\n\r\n" + path;
        relay.cacheResponse(WebRelay::requestIdentifier(*request), ns::Data(response.begin(), response.end()));
    });
    constexpr int kRequests = 16;
    std::vector<std::string> answers(kRequests);
    // A starting gate: each thread raises the count and spins until all 16 have arrived, so that
    // their requests overlap instead of running one after another.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kRequests) std::this_thread::yield();
            // Twenty rounds in each of 16 threads make 320 requests through one relay.
            for (int round = 0; round < 20; ++round) {
                const auto answer =
                    relayText(relay.listenerRequest("GET /r" + std::to_string(i) + " HTTP/1.1\r\n", kRelayListener));
                if (answer != "HTTP/1.1 200 OK\r\n\r\nhttp://localhost/r" + std::to_string(i)) {
                    // Each thread writes only its own element and the vector is never resized, so
                    // no lock is needed; the main thread reads them after the joins.
                    answers[i] = answer;
                    return;
                }
            }
            answers[i] = "ok";
        });
    for (auto& thread : threads) thread.join();
    // Compared as text, so a failure shows the wrong answer that was received and the thread that
    // got it.
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answers[i], "ok") << i;
    EXPECT_EQ(relay.cachedResponseCount(), 0u);
}

// The lower-case "cookie" is hidden like "Authorization", while Accept passes unchanged. Line ends
// are kept, including the empty line that closes the head.
TEST(WebRelay, LoggedHeadHidesCredentials) {
    EXPECT_EQ(WebRelay::loggableHead("GET /a?token=s3cret HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n"
                                     "cookie: id=s3cret\r\nAccept: text/plain\r\n\r\n"),
              "GET /a?<hidden> HTTP/1.1\r\nAuthorization: <hidden>\r\ncookie: <hidden>\r\nAccept: text/plain\r\n\r\n");
    // With no space after the query, everything up to the end of the line is hidden.
    EXPECT_EQ(WebRelay::loggableHead("GET /a?x"), "GET /a?<hidden>");
}
