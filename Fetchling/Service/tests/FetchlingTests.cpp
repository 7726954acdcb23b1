/*
 * Exercises the service from the client's side: send and download pass a request to a new
 * Fetchling, block until its reply block has run and return the reply as a struct. The other end
 * is a test server on this machine, whose certificates come from the fixture's Pki and whose
 * handlers note what really arrived. The fixture points the trust folder, the download folder and
 * the defaults at a temporary folder through environment variables, so these must be set before
 * the service is used. The last tests call NetworkAuth, the hex text and DownloadFileDelegate
 * directly, without a network.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "Fetchling/Service/DownloadFileDelegate.h"
#include "Fetchling/Service/Fetchling.h"
#include "Fetchling/Service/NetworkAuth.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TestHttpsServer.h"

// The service's configuration in the test program's context.
static fetchling::Fetchling::Configuration testFetchlingConfiguration() {
    const AgentConfiguration& configuration = bxtest::programContext().configuration();
    return {configuration.manufacturerID(), configuration.dataFolder()};
}

using namespace std::chrono_literals;
using fetchling::AuthChallengeDisposition;
using fetchling::AuthenticationMethod;

namespace {

// The arguments of the reply block, kept so that a test can look at them after the service is
// gone.
struct RequestReply {
    std::optional<ns::Data> data;
    std::optional<ns::NSHTTPURLResponse> response;
    ns::ErrorPtr error;
    // Gives the same text for no data and for empty data; a test that cares about the difference
    // looks at data itself.
    std::string body() const { return data ? std::string(data->begin(), data->end()) : std::string(); }
    // 0 stands for no error, so comparing with an expected code also shows that there was an
    // error.
    int64_t code() const { return error ? error->code() : 0; }
};

// On success the file is a value holding a file URL; on failure it is an empty value.
struct DownloadReply {
    ns::Value file;
    std::optional<ns::NSHTTPURLResponse> response;
    ns::ErrorPtr error;
};

ns::NSURLRequest makeRequest(const std::string& url, const std::string& method = "GET") {
    ns::NSURLRequest request(ns::URL::URLWithString(url));
    request.setHTTPMethod(method);
    return request;
}

// How long a test waits for the service's reply: past the transfer's own default idle time (60 s), so a
// reply that never comes is a clear failure rather than a test that hangs until the runner's time-out.
constexpr auto kReplyWait = 90s;

// Makes the asynchronous call look synchronous. Each call builds its own service, so nothing a
// test sees in a second reply can come from state kept in the first service object.
RequestReply send(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential = std::nullopt,
                  ns::Value options = {}) {
    // Shared with the reply block, which may still run after a wait that gave up.
    auto promise = std::make_shared<std::promise<RequestReply>>();
    auto future = promise->get_future();
    fetchling::Fetchling service(testFetchlingConfiguration());
    service.sendRequest(std::move(request), std::move(credential), std::move(options),
                        [promise](std::optional<ns::Data> d, std::optional<ns::NSHTTPURLResponse> r, ns::ErrorPtr e) {
                            // A promise takes one value, so a second reply to the same request
                            // would throw here.
                            promise->set_value({std::move(d), std::move(r), std::move(e)});
                        });
    // The failure is recorded and an error returned in place of a reply, so a test that checks the
    // error first stops there with a clear message instead of waiting in get().
    if (future.wait_for(kReplyWait) != std::future_status::ready) {
        ADD_FAILURE() << "no reply from the service within " << kReplyWait.count() << " s";
        return {std::nullopt, std::nullopt, fetchling::makeURLError(ns::NSURLErrorUnknown, "no reply")};
    }
    return future.get();
}

// The counterpart of send for downloads. The options are left empty, so the time-outs come from
// the defaults.
DownloadReply download(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential = std::nullopt) {
    auto promise = std::make_shared<std::promise<DownloadReply>>();
    auto future = promise->get_future();
    fetchling::Fetchling service(testFetchlingConfiguration());
    service.downloadFile(std::move(request), std::move(credential), {},
                         [promise](ns::Value f, std::optional<ns::NSHTTPURLResponse> r, ns::ErrorPtr e) {
                             promise->set_value({std::move(f), std::move(r), std::move(e)});
                         });
    if (future.wait_for(kReplyWait) != std::future_status::ready) {
        ADD_FAILURE() << "no reply from the service within " << kReplyWait.count() << " s";
        return {ns::Value(), std::nullopt, fetchling::makeURLError(ns::NSURLErrorUnknown, "no reply")};
    }
    return future.get();
}

// Collects the lines of the FetchlingProtocol category.
class LogCapture {
public:
    // Turns on trace logging and takes over the log's output for as long as the object lives. Both
    // belong to the program context shared by the tests, so two captures must not overlap.
    LogCapture() {
        bxtest::programContext().log().setTraceLoggingEnabled(true);
        bxtest::programContext().log().setCustomLoggingFacility([this](uint8_t, std::optional<std::string_view>,
                                                                       std::optional<std::string_view>,
                                                                       std::string_view message) {
            // Lines may arrive on another thread while the test reads the text, so both sides take
            // the lock.
            std::lock_guard lock(mutex_);
            text_ += std::string(message) + "\n";
        });
    }
    ~LogCapture() {
        // The facility holds a pointer to this object and has to be gone before the members are.
        bxtest::programContext().log().setCustomLoggingFacility({});
        bxtest::programContext().log().setTraceLoggingEnabled(false);
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Gives each test a certificate authority of its own, trusted at the start, and empty folders for
// what the service reads and writes.
class FetchlingTest : public ::testing::Test {
protected:
    // The variables belong to the process and stay set after the test; each test overwrites them
    // with its own folder before it makes a request.
    void SetUp() override {
        trusted_ = temp_.path() / "trusted";
        downloads_ = temp_.path() / "downloads";
        pki_.trustRootIn(trusted_);
        ::setenv("BX_ADMIN_TRUST_DIR", trusted_.c_str(), 1);
        ::setenv("BX_FETCHLING_TEMP_DIR", downloads_.c_str(), 1);
        // The defaults' file of this test alone: tests running beside it change their own.
        std::filesystem::create_directories(temp_.path() / "prefs");
        ::setenv(ns::UserDefaults::kFolderOverrideVariable, (temp_.path() / "prefs").c_str(), 1);
    }
    // Servers with a certificate from pki_ no longer verify after this. It is called before the
    // first request, so that no earlier evaluation is involved.
    void untrustRoot() { std::filesystem::remove(trusted_ / "root.pem"); }

    httpstest::TempFolder temp_;
    std::filesystem::path trusted_, downloads_;
    httpstest::Pki pki_;
};

// Follows one POST to the server and back, then checks how error statuses and missing bodies are
// reported.
TEST_F(FetchlingTest, RequestComesBackWithBodyHeadersAndStatus) {
    httpstest::Server server(pki_);
    // The handler returns the request's fields as response fields, since only the server can tell
    // what was really sent.
    server.http().Post("/echo", [](const bxtest::http::Request& req, bxtest::http::Response& res) {
        res.set_header("X-Auth", req.get_header_value("Authorization"));
        res.set_header("X-Type", req.get_header_value("Content-Type"));
        res.set_header("Set-Cookie", "a=1");
        res.set_content(req.body, "text/plain");
    });
    server.http().Get("/missing", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.status = 404;
        res.set_content("nothing here", "text/plain");
    });
    server.http().Get("/empty", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.status = 204; });
    server.start();

    // The query and the Authorization field hold values that must not show up in the log, which is
    // checked further down.
    auto request = makeRequest(server.url("/echo?sig=secret"), "POST");
    request.setValueForHTTPHeaderField("Bearer token", "Authorization");
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    std::string body = "{\"a\":1}";
    request.setHTTPBody(ns::Data(body.begin(), body.end()));
    LogCapture log;
    auto reply = send(request);
    ASSERT_FALSE(reply.error) << reply.error->description();
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->statusCode(), 200);
    EXPECT_EQ(reply.body(), body);
    // Asked for in lower case although the server sent X-Auth, because field names are compared
    // without regard to case.
    EXPECT_EQ(reply.response->valueForHTTPHeaderField("x-auth").value(), "Bearer token");
    EXPECT_EQ(reply.response->valueForHTTPHeaderField("X-Type").value(), "application/json");
    // Trace lines show neither the signature nor the token.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
    EXPECT_EQ(log.text().find("Bearer"), std::string::npos);
    // Shows that the URL was logged at all. Without this the two checks above would also pass on
    // an empty log.
    EXPECT_NE(log.text().find("sig=<redacted>"), std::string::npos);

    // HTTP error statuses are responses, not failures.
    auto missing = send(makeRequest(server.url("/missing")));
    EXPECT_FALSE(missing.error);
    EXPECT_EQ(missing.response->statusCode(), 404);
    EXPECT_EQ(missing.body(), "nothing here");
    auto empty = send(makeRequest(server.url("/empty")));
    EXPECT_FALSE(empty.error);
    EXPECT_EQ(empty.response->statusCode(), 204);
    // No chunk came, so the data is absent and not merely empty.
    EXPECT_FALSE(empty.data.has_value());
}

// Each call is a session of its own: a new connection (so no TLS session either) and no cookie of the
// call before, as the server sees them.
TEST_F(FetchlingTest, EveryCallHasAFreshConnectionAndNoCookies) {
    httpstest::Server server(pki_);
    // The handler runs on the server's side, so what it collects is guarded.
    std::mutex mutex;
    std::set<int> ports;
    std::vector<std::string> cookies;
    server.http().Get("/count", [&](const bxtest::http::Request& req, bxtest::http::Response& res) {
        std::lock_guard lock(mutex);
        // Two connections from one client come from different ports, so the number of distinct
        // ports is the number of connections.
        ports.insert(req.remote_port);
        cookies.push_back(req.get_header_value("Cookie"));
        res.set_header("Set-Cookie", "session=1");
        // The server offers to keep the connection open, so a second one is the client's own
        // doing.
        res.set_header("Connection", "keep-alive");
        res.set_content("counted", "text/plain");
    });
    server.start();
    for (int i = 0; i < 2; ++i) {
        auto reply = send(makeRequest(server.url("/count")));
        ASSERT_FALSE(reply.error) << reply.error->description();
        EXPECT_EQ(reply.body(), "counted");
    }
    // Once the server has stopped, no handler can still be writing, and the two collections are
    // read without the lock.
    server.stop();
    EXPECT_EQ(ports.size(), 2u);
    EXPECT_EQ(cookies, (std::vector<std::string>{"", ""}));
}

// Field values are bytes: one in ISO Latin-1 comes back as the same text in UTF-8, so that the response
// still travels (as a property list) to the client.
TEST_F(FetchlingTest, HeaderValuesThatAreNotUtf8AreReadAsLatin1) {
    httpstest::Server server(pki_);
    server.http().Get("/latin", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        // The single byte E9 is é in Latin-1 but not valid UTF-8, and has to come back as C3 A9.
        // The second field is valid UTF-8 already and must stay as it is: converted once more it
        // would read C3 83 C2 A9.
        res.set_header("X-Latin", "caf\xe9");
        res.set_header("X-Utf8", "caf\xc3\xa9");
        res.set_content("ok", "text/plain");
    });
    server.start();
    auto reply = send(makeRequest(server.url("/latin")));
    ASSERT_FALSE(reply.error) << reply.error->description();
    ASSERT_TRUE(reply.response);
    EXPECT_EQ(reply.response->valueForHTTPHeaderField("X-Latin"), "caf\xc3\xa9");
    EXPECT_EQ(reply.response->valueForHTTPHeaderField("X-Utf8"), "caf\xc3\xa9");
    ns::ErrorPtr error;
    EXPECT_TRUE(ns::PropertyListSerialization::dataWithPropertyList(reply.response->encode(),
                                                                    ns::PropertyListFormat::Binary, &error))
        << error->description();
}

// Covers both kinds of caller: a request, whose handler cancels and records a certificate, and a
// download without a credential, which has no handler.
TEST_F(FetchlingTest, UntrustedServerIsCancelledWithTheLastCertificateOfItsChain) {
    untrustRoot();
    httpstest::Server server(pki_);
    // Stays 0 because the handshake fails before a request is sent.
    int served = 0;
    server.http().Get("/", [&](const bxtest::http::Request&, bxtest::http::Response& res) {
        ++served;
        res.set_content("x", "text/plain");
    });
    server.start();
    LogCapture log;
    auto reply = send(makeRequest(server.url("/")));
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(reply.error->domain(), ns::NSURLErrorDomain);
    // The handler's cancel gives this code. The same server gives the download below
    // NSURLErrorServerCertificateUntrusted, as nobody cancels there.
    EXPECT_EQ(reply.error->code(), ns::NSURLErrorCancelled);
    EXPECT_FALSE(reply.response);
    // With the root gone from the trusted folder the chain ends at the intermediate, and this last
    // certificate is returned as the data of the failed request.
    EXPECT_EQ(reply.data.value(), pki_.intermediate->der());
    EXPECT_EQ(served, 0);
    const std::string text = log.text();
    // The chain is logged leaf first and numbered from 1, so the intermediate is number 2. Its
    // serial is written as hexadecimal digits.
    EXPECT_NE(text.find("Server trust certificate chain:\n1: "), std::string::npos) << text;
    EXPECT_NE(text.find("2: /CN=Test Intermediate, serialNumber: 01A0, sha256 fingerprint: "), std::string::npos)
        << text;
    EXPECT_NE(text.find("recorded server cert"), std::string::npos);

    // A download without a credential has no handler: the default evaluation fails, nothing is recorded.
    auto file = download(makeRequest(server.url("/")));
    ASSERT_TRUE(file.error);
    EXPECT_EQ(file.error->code(), ns::NSURLErrorServerCertificateUntrusted);
    EXPECT_TRUE(file.file.isEmpty());
    // is_empty throws for a folder that does not exist, so this shows that the folder was made and
    // that no partial file stayed behind.
    EXPECT_TRUE(std::filesystem::is_empty(downloads_));
}

// The root is left trusted, so the chain verifies and the host name alone decides.
TEST_F(FetchlingTest, HostNameIsPartOfTheEvaluation) {
    httpstest::Server server(pki_, true);
    server.http().Get(
        "/", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_content("x", "text/plain"); });
    server.start();
    // The same server, asked for by a name that its certificate does not cover.
    auto reply = send(makeRequest(server.url("/", "localhost")));
    EXPECT_EQ(reply.code(), ns::NSURLErrorCancelled);
    // The chain itself is complete here, so its last certificate is the root.
    EXPECT_EQ(reply.data.value(), pki_.root->der());
}

TEST_F(FetchlingTest, RequestTimeoutIsTheIdleTime) {
    // The slow reply is held until the client gave up (or 30 s, past every time-out the test allows).
    std::promise<void> release;
    // A copy goes into the handler, which can wait on it without touching the promise on the
    // test's stack.
    std::shared_future<void> released = release.get_future().share();
    httpstest::Server server(pki_);
    // Declared after the server: lets the held handler go before the server's stop waits for it.
    struct Release {
        // Fulfilled in a destructor so that it also happens when an ASSERT leaves the test early.
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } letGo{release};
    server.http().Get("/slow", [released](const bxtest::http::Request&, bxtest::http::Response& res) {
        // No byte of the response is sent before this wait ends, so to the client the connection
        // looks idle.
        released.wait_for(30s);
        res.set_content("late", "text/plain");
    });
    server.http().Get(
        "/fast", [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_content("x", "text/plain"); });
    server.start();
    // The first request also starts the service (slow under sanitizers on a loaded machine): keep that out of
    // the measured time.
    ASSERT_FALSE(send(makeRequest(server.url("/fast"))).error);
    const auto start = std::chrono::steady_clock::now();
    // One second by way of the options, where the default would be 60.
    auto reply = send(makeRequest(server.url("/slow")), std::nullopt,
                      ns::Value(ns::Dictionary{{"RequestTimeout", ns::Value(1.0)}}));
    EXPECT_EQ(reply.code(), ns::NSURLErrorTimedOut);
    // Far below the default, so the option must have been in effect, and far above one second, so
    // a slow machine still passes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Checks Basic credentials and counts the requests that carried any.
struct BasicRealm {
    int requests = 0;
    int withAuthorization = 0;
    void install(bxtest::http::Routes& http) {
        http.Get("/basic", [this](const bxtest::http::Request& req, bxtest::http::Response& res) {
            ++requests;
            if (req.has_header("Authorization")) ++withAuthorization;
            // Any other value, that of a wrong password included, falls through to the 401 and its
            // challenge.
            if (req.get_header_value("Authorization") == std::string("Basic dXNlcjpwYTU1")) {
                res.set_content("welcome", "text/plain");
                return;
            }
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"test\"");
        });
    }
};

// The same page over https and plain http. The credential is identical, so the scheme makes the
// difference.
TEST_F(FetchlingTest, BasicCredentialAnswersTheChallengeOverHttpsOnly) {
    httpstest::Server https(pki_);
    BasicRealm secure;
    secure.install(https.http());
    https.start();
    auto ok = send(makeRequest(https.url("/basic")), ns::NSURLCredential("user", "pa55"));
    ASSERT_FALSE(ok.error);
    EXPECT_EQ(ok.response->statusCode(), 200);
    // The first request goes out bare because several methods are allowed and libcurl waits to see
    // which one the server names. The second answers the Basic challenge.
    EXPECT_EQ(secure.requests, 2);  // asked first, answered once
    auto wrong = send(makeRequest(https.url("/basic")), ns::NSURLCredential("user", "bad"));
    // A refused password ends as an ordinary 401 response, with no further rounds of the same
    // credential.
    EXPECT_EQ(wrong.response->statusCode(), 401);

    // Built without certificates, this server speaks plain http.
    httpstest::Server plain;
    BasicRealm open;
    open.install(plain.http());
    plain.start();
    auto refused = send(makeRequest(plain.url("/basic")), ns::NSURLCredential("user", "pa55"));
    ASSERT_FALSE(refused.error);
    EXPECT_EQ(refused.response->statusCode(), 401);
    // Basic is not among the methods allowed here, so libcurl finds no challenge it can answer and
    // the password stays on the client.
    EXPECT_EQ(open.withAuthorization, 0);
}

// MD5 fills 16 bytes of the buffer, which makes 32 digits. toHexString writes them in upper case,
// so the Digest test lowers them before they go into another hash.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    return fetchling::toHexString(ns::Data(digest, digest + length), "");
}

// Picks one parameter out of a Digest header and returns an empty text when it is absent. The
// first match counts, so nonce has to stand before cnonce, as it does in the header libcurl
// writes.
std::string digestParam(const std::string& header, const std::string& name) {
    auto at = header.find(name + "=");
    if (at == std::string::npos) return {};
    at += name.size() + 1;
    // A quoted value ends at the next quote. In nonce="n0nce" the opening quote is at 6 and the
    // closing one at 12, so 12 - 6 - 1 = 5 characters are taken. An unquoted value, such as that
    // of nc, runs to the next comma or to the end.
    if (header[at] == '"') return header.substr(at + 1, header.find('"', at + 1) - at - 1);
    return header.substr(at, header.find(',', at) - at);
}

// The server works out the expected answer itself from the password it knows, so the test passes
// only if the client's hash is right in every part.
TEST_F(FetchlingTest, DigestCredentialAnswersTheChallenge) {
    httpstest::Server server(pki_);
    server.http().Get("/digest", [](const bxtest::http::Request& req, bxtest::http::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Digest ", 0) == 0) {
            // Digest hashes the hexadecimal text of the inner hashes, where the case of the
            // letters changes the result.
            auto lower = [](std::string s) {
                for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                return s;
            };
            // The first hash covers user, realm and password, the second the method and the
            // address; the answer ties both to the nonces and the counter of this request.
            const std::string ha1 = lower(md5Hex("user:test:pa55"));
            const std::string ha2 = lower(md5Hex("GET:" + digestParam(auth, "uri")));
            const std::string expected =
                lower(md5Hex(ha1 + ":" + digestParam(auth, "nonce") + ":" + digestParam(auth, "nc") + ":" +
                             digestParam(auth, "cnonce") + ":" + digestParam(auth, "qop") + ":" + ha2));
            // The nonce is compared too, so an answer made for some other challenge does not
            // count.
            if (digestParam(auth, "response") == expected && digestParam(auth, "nonce") == "n0nce") {
                res.set_content("digest ok", "text/plain");
                return;
            }
        }
        res.status = 401;
        // qop and algorithm are named because they settle which formula the client has to use; the
        // calculation above is the one for auth and MD5.
        res.set_header("WWW-Authenticate", "Digest realm=\"test\", qop=\"auth\", nonce=\"n0nce\", algorithm=MD5");
    });
    server.start();
    auto reply = send(makeRequest(server.url("/digest")), ns::NSURLCredential("user", "pa55"));
    ASSERT_FALSE(reply.error);
    EXPECT_EQ(reply.response->statusCode(), 200);
    EXPECT_EQ(reply.body(), "digest ok");
}

// The two schemes end differently: an NTLM challenge without a credential is a failure, a
// Negotiate challenge an ordinary 401 response.
TEST_F(FetchlingTest, NtlmWithoutCredentialIsCancelledAndNegotiateIsNeverAnswered) {
    httpstest::Server server(pki_);
    server.http().Get("/ntlm", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "NTLM");
    });
    // Counts the requests that tried to answer; it must stay 0 even though a credential is at
    // hand.
    int negotiateAnswers = 0;
    server.http().Get("/negotiate", [&](const bxtest::http::Request& req, bxtest::http::Response& res) {
        if (req.has_header("Authorization")) ++negotiateAnswers;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Negotiate");
    });
    server.start();
    // libcurl has nothing to answer with, so the 401 comes back and unansweredChallenges passes
    // NTLM on with no earlier failures. The handler without a credential cancels it, and that
    // becomes the call's error.
    EXPECT_EQ(send(makeRequest(server.url("/ntlm"))).code(), ns::NSURLErrorCancelled);
    auto negotiate = send(makeRequest(server.url("/negotiate")), ns::NSURLCredential("user", "pa55"));
    ASSERT_FALSE(negotiate.error);
    // Negotiate is not among the methods given to libcurl and is not passed to the handler
    // afterwards either, so the response stands.
    EXPECT_EQ(negotiate.response->statusCode(), 401);
    EXPECT_EQ(negotiateAnswers, 0);
}

// /loop sends the client back to itself without end, /ftp leaves http, and /hop is a plain
// redirect that has to work.
TEST_F(FetchlingTest, RedirectsAreLimitedToHttpAndAFixedCount) {
    httpstest::Server server(pki_);
    server.http().Get("/loop",
                      [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_redirect("/loop"); });
    server.http().Get("/ftp", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_redirect("ftp://127.0.0.1/x");
    });
    server.http().Get("/hop",
                      [](const bxtest::http::Request&, bxtest::http::Response& res) { res.set_redirect("/end"); });
    server.http().Get("/end", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content("end", "text/plain");
    });
    server.start();
    // The client gives up after 16 redirects, as the server would go on for ever.
    EXPECT_EQ(send(makeRequest(server.url("/loop"))).code(), ns::NSURLErrorHTTPTooManyRedirects);
    // Two ways to the same code: here libcurl refuses the redirect's scheme, while the next
    // request is refused before a transfer starts.
    EXPECT_EQ(send(makeRequest(server.url("/ftp"))).code(), ns::NSURLErrorUnsupportedURL);
    EXPECT_EQ(send(makeRequest("ftp://127.0.0.1/x")).code(), ns::NSURLErrorUnsupportedURL);
    auto hop = send(makeRequest(server.url("/hop")));
    EXPECT_EQ(hop.body(), "end");
    // The response carries the address that was reached, not the one that was asked for.
    EXPECT_EQ(hop.response->URL()->absoluteString(), server.url("/end"));
}

TEST_F(FetchlingTest, ConnectionFailuresMapToUrlErrors) {
    httpstest::Server server(pki_);
    server.start();
    // The server was started only to get a port. Once it has stopped, nothing listens there and
    // the connection is refused.
    const std::string url = server.url("/");
    server.stop();
    EXPECT_EQ(send(makeRequest(url)).code(), ns::NSURLErrorCannotConnectToHost);
    // The top-level name invalid is reserved and does not resolve.
    EXPECT_EQ(send(makeRequest("https://no-such-host.invalid/")).code(), ns::NSURLErrorCannotFindHost);
    // The server behind this address is already down, so a bad URL rather than a failed connection
    // shows that the field is refused before connecting.
    auto injected = makeRequest(url);
    injected.setValueForHTTPHeaderField("a\r\nX-Evil: 1", "X-Test");
    EXPECT_EQ(send(injected).code(), ns::NSURLErrorBadURL);
}

// Sends methods and fields that would change the shape of the request, and counts on the server's
// side that none of them got through.
TEST_F(FetchlingTest, RequestsThatWouldSplitTheRequestLineOrHeadersNeverReachTheServer) {
    httpstest::Server server(pki_);
    // Changed by the server's handler and read by the test, hence atomic.
    std::atomic<int> requests{0};
    server.http().Get("/x", [&](const bxtest::http::Request&, bxtest::http::Response& res) {
        ++requests;
        res.set_content("x", "text/plain");
    });
    server.start();
    using namespace std::string_literals;
    // A null field means that only the method is put to the test. The literal with the suffix s is
    // a std::string of four characters; as a plain C string it would end at the NUL and read GE.
    struct Case {
        std::string method;
        const char* field;
        const char* value;
    } cases[] = {
        {"GET\r\nX-Evil: 1", nullptr, nullptr},
        {"GE\0T"s, nullptr, nullptr},
        {"GET", "X-Name:Colon", "1"},
        {"GET", "X-Test", "a\nX-Evil: 1"},
        {"GET", "", "1"},
    };
    for (const Case& c : cases) {
        auto request = makeRequest(server.url("/x"), c.method);
        if (c.field) request.setValueForHTTPHeaderField(c.value, c.field);
        const auto reply = send(request);
        EXPECT_EQ(reply.code(), ns::NSURLErrorBadURL)
            << testing::PrintToString(c.method) << " " << (c.field ? c.field : "");
        // No response either, so the error did not come from an answer of the server.
        EXPECT_FALSE(reply.response);
    }
    EXPECT_EQ(requests.load(), 0);
    // The same server answers a plain request: the refusals were the client's own.
    EXPECT_EQ(send(makeRequest(server.url("/x"))).body(), "x");
    // Shows that the counter works; the 0 above would mean little if the handler could not be
    // reached.
    EXPECT_EQ(requests.load(), 1);
}

// Looks at the file the service leaves behind: its place, name, permissions and size.
TEST_F(FetchlingTest, DownloadWritesAPrivateTemporaryFile) {
    httpstest::Server server(pki_);
    // libcurl hands over at most 16384 bytes at a time by default, so this body takes at least 19
    // chunks and the file is written piece by piece.
    const std::string content(300000, 'z');
    server.http().Get("/file", [&](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content(content, "application/octet-stream");
    });
    server.http().Get("/gone", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    server.start();

    auto first = download(makeRequest(server.url("/file")));
    auto second = download(makeRequest(server.url("/file")));
    ASSERT_FALSE(first.error) << first.error->description();
    ASSERT_TRUE(first.file.url());
    const std::string path = first.file.url()->path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), downloads_);
    // rfind with position 0 can match only at the start, so this asks whether the name begins with
    // the prefix.
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind("tmp_downloadfile_", 0), 0u);
    // The same URL twice gives two files; a second download does not overwrite the first.
    EXPECT_NE(path, second.file.url()->path());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 lets the owner read and
    // write and gives the others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size());
    EXPECT_EQ(first.response->statusCode(), 200);

    // An error status still gives the file (the client removes it); a URL-less request gets an error at once.
    auto gone = download(makeRequest(server.url("/gone")));
    EXPECT_FALSE(gone.error);
    EXPECT_EQ(gone.response->statusCode(), 404);
    // The body of the 404 was saved like any other, so the status is what tells the client not to
    // use the file.
    EXPECT_TRUE(gone.file.url());
    auto none = download(ns::NSURLRequest());
    EXPECT_TRUE(none.error);
    EXPECT_TRUE(none.file.isEmpty());
    EXPECT_FALSE(none.response);
}

// Checks the order of precedence for both time-outs: the call's option, then the stored defaults,
// then the built-in value.
TEST_F(FetchlingTest, TimeoutsComeFromOptionsThenDefaults) {
    auto defaults = fetchling::Fetchling::userDefaults(bxtest::programContext().configuration().manufacturerID());
    ASSERT_TRUE(defaults);
    // Both keys are cleared first, so the cases without a stored value really get the built-in
    // one.
    defaults->removeObjectForKey(fetchling::kTimeoutForRequestsKey);
    defaults->removeObjectForKey(fetchling::kTimeoutForResourcesKey);
    // An option of 30 wins over a stored 5. An option of 0 does not count as set, so the stored 5
    // applies. The text "60" is not taken for a number, so the resource time-out stays at 604800
    // seconds, while 120.5 is used with its fraction.
    struct Case {
        ns::Value options;
        std::optional<double> defaultsRequest;
        double request, resource;
    } cases[] = {
        {ns::Value(), std::nullopt, 60, 7 * 24 * 3600},
        {ns::Value(ns::Dictionary{{"RequestTimeout", ns::Value(30)}}), 5.0, 30, 7 * 24 * 3600},
        {ns::Value(ns::Dictionary{{"RequestTimeout", ns::Value(0)}}), 5.0, 5, 7 * 24 * 3600},
        {ns::Value(ns::Dictionary{{"ResourceTimeout", ns::Value("60")}}), std::nullopt, 60, 7 * 24 * 3600},
        {ns::Value(ns::Dictionary{{"ResourceTimeout", ns::Value(120.5)}}), std::nullopt, 60, 120.5},
    };
    for (const auto& c : cases) {
        if (c.defaultsRequest)
            defaults->setObject(ns::Value(*c.defaultsRequest), fetchling::kTimeoutForRequestsKey);
        else
            defaults->removeObjectForKey(fetchling::kTimeoutForRequestsKey);
        fetchling::SessionConfiguration config;
        // A new service for each case, made after the stored value was changed, so it works with
        // the current defaults.
        fetchling::Fetchling(testFetchlingConfiguration()).configureTimeouts(config, c.options);
        EXPECT_EQ(config.timeoutIntervalForRequest, c.request);
        EXPECT_EQ(config.timeoutIntervalForResource, c.resource);
    }
    defaults->removeObjectForKey(fetchling::kTimeoutForRequestsKey);
}

// The defaults are kept between calls, and read again once their file changed.
TEST_F(FetchlingTest, DefaultsAreReadAgainWhenTheirFileChanges) {
    auto defaults = fetchling::Fetchling::userDefaults(bxtest::programContext().configuration().manufacturerID());
    ASSERT_TRUE(defaults);
    // Builds a new service each time, so a value that is still known at the next call is kept
    // outside the service object.
    auto requestTimeout = [] {
        fetchling::SessionConfiguration config;
        fetchling::Fetchling(testFetchlingConfiguration()).configureTimeouts(config, ns::Value());
        return config.timeoutIntervalForRequest;
    };
    // Written long ago, as far as the file's time says: what is read of it may be kept.
    auto age = [&] {
        // UTIME_OMIT leaves the access time alone; the second entry sets the modification time to
        // 1000 seconds after the start of 1970.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, defaults->path().c_str(), times, 0), 0);
    };
    ASSERT_TRUE(defaults->setObject(ns::Value(5), fetchling::kTimeoutForRequestsKey));
    age();
    EXPECT_EQ(requestTimeout(), 5);
    // Nothing has changed in between, so the kept value and a fresh read must agree.
    EXPECT_EQ(requestTimeout(), 5);
    // The call to age gives the file the same modification time it had with the 5, so that time
    // alone cannot show that the value is now 7.
    ASSERT_TRUE(defaults->setObject(ns::Value(7), fetchling::kTimeoutForRequestsKey));
    age();
    EXPECT_EQ(requestTimeout(), 7);
    ASSERT_TRUE(defaults->removeObjectForKey(fetchling::kTimeoutForRequestsKey));
    // With the key gone the built-in 60 applies again, and the kept 7 must not survive.
    EXPECT_EQ(requestTimeout(), fetchling::SessionConfiguration::kDefaultTimeoutForRequest);
}

// Puts challenges to two handlers, one with a credential and one without, and then checks what
// they do with a server's chain.
TEST(NetworkAuthTest, ChallengeAnswers) {
    fetchling::NetworkAuth withCredential(ns::NSURLCredential("u", "p"));
    fetchling::NetworkAuth without(std::nullopt);
    using D = AuthChallengeDisposition;
    // Each row gives a challenge, the number of earlier failures and the answer expected; task
    // selects which of the two entry points is called. A credential is offered only while the
    // count is 0, since after a failure it would be the same one again. Without a credential NTLM
    // is cancelled, but Basic gets default handling and so ends as a 401 response.
    struct Case {
        fetchling::NetworkAuth* auth;
        AuthenticationMethod method;
        int64_t failures;
        bool task;
        D expected;
        bool credential;
    } cases[] = {
        {&withCredential, AuthenticationMethod::Negotiate, 0, false, D::RejectProtectionSpace, false},
        {&without, AuthenticationMethod::NTLM, 0, false, D::CancelAuthenticationChallenge, false},
        {&withCredential, AuthenticationMethod::NTLM, 0, false, D::UseCredential, true},
        {&withCredential, AuthenticationMethod::NTLM, 1, false, D::PerformDefaultHandling, false},
        {&withCredential, AuthenticationMethod::HTTPBasic, 0, true, D::UseCredential, true},
        {&withCredential, AuthenticationMethod::HTTPDigest, 0, true, D::UseCredential, true},
        {&withCredential, AuthenticationMethod::HTTPBasic, 1, true, D::PerformDefaultHandling, false},
        {&without, AuthenticationMethod::HTTPBasic, 0, true, D::PerformDefaultHandling, false},
        {&withCredential, AuthenticationMethod::Other, 0, true, D::PerformDefaultHandling, false},
    };
    for (const auto& c : cases) {
        fetchling::Challenge challenge{c.method, nullptr, c.failures};
        auto answer = c.task ? c.auth->didReceiveTaskChallenge(challenge) : c.auth->didReceiveChallenge(challenge);
        EXPECT_EQ(answer.disposition, c.expected) << fetchling::authenticationMethodName(c.method);
        // The answer carries a credential just in the cases that tell the caller to use one.
        EXPECT_EQ(answer.credential != nullptr, c.credential);
    }

    fetchling::ServerTrust trust;
    trust.result = fetchling::TrustResult::Unspecified;
    // Each entry is a description, a serial number and the encoded certificate, leaf first. The
    // encodings differ so that the test can tell which one was recorded.
    trust.certificates = {{"leaf", {1}, {1, 2}}, {"mid", {2}, {3}}, {"root", {3}, {4, 5}}};
    fetchling::Challenge serverTrust{AuthenticationMethod::ServerTrust, &trust, 0};
    EXPECT_EQ(without.didReceiveChallenge(serverTrust).disposition, D::PerformDefaultHandling);
    // A chain that verified leaves no record behind.
    EXPECT_FALSE(without.serverCert());
    trust.result = fetchling::TrustResult::RecoverableTrustFailure;
    EXPECT_EQ(without.didReceiveChallenge(serverTrust).disposition, D::CancelAuthenticationChallenge);
    // The last certificate of the failed chain is kept, here the bytes 4 and 5 of the root.
    EXPECT_EQ(without.serverCert().value(), (ns::Data{4, 5}));
    const std::string chain = fetchling::getCertificateChainInformation(trust);
    // A heading and three certificates make four lines, with three line ends between them and none
    // after the last.
    EXPECT_EQ(std::count(chain.begin(), chain.end(), '\n'), 3);
    EXPECT_NE(chain.find("3: root, serialNumber: 03, sha256 fingerprint: "), std::string::npos) << chain;
}

// Two upper-case digits for each byte, with leading zeros kept, and the separator between bytes
// but not after the last.
TEST(NetworkAuthTest, HexText) {
    EXPECT_EQ(fetchling::toHexString({0x01, 0xA0}, ""), "01A0");
    EXPECT_EQ(fetchling::toHexString({0x0A, 0xFF, 0x00}, " "), "0A FF 00");
    EXPECT_EQ(fetchling::toHexString({}, " "), "");
}

// Runs the delegate on a clock that the test moves by hand, so the rates in the log come out
// exactly.
TEST(DownloadFileDelegateTest, ProgressLinesAndIdentifiers) {
    // The time in seconds. The delegates read it through a reference, so a change here is what
    // they see next.
    double now = 100;
    LogCapture log;
    std::optional<std::string> replied;
    fetchling::DownloadFileDelegate quiet(
        false, true, "https://h.example/f?sig=s", nullptr,
        [&](ns::Value, std::optional<ns::NSHTTPURLResponse>, ns::ErrorPtr) { replied = "yes"; }, [&] { return now; });
    fetchling::DownloadFileDelegate next(false, true, "https://h.example/g", nullptr, {}, [&] { return now; });
    // Identifiers count up across delegates, so this holds only while nothing else creates one
    // between the two lines above.
    EXPECT_EQ(next.identifier(), quiet.identifier() + 1);
    // 3000000 bytes over the two seconds that follow are 1500000 bytes a second, logged as 1.50
    // MB/sec: the units are decimal, not powers of 1024.
    quiet.didWriteData(3000000, 3000000, 3000000);
    now += 2;
    quiet.didCompleteWithError(std::nullopt, nullptr);
    EXPECT_TRUE(replied);
    const std::string id = std::to_string(quiet.identifier());
    EXPECT_NE(log.text().find("[" + id + "]: downloaded 3000000 of 3000000 bytes (rate: 1.50 MB/sec)"),
              std::string::npos)
        << log.text();
    // The URL's query holds a signature, which must not reach the log.
    EXPECT_EQ(log.text().find("sig=s"), std::string::npos);

    // Traced progress: nothing within a second, then one line; exclusive thresholds.
    fetchling::DownloadFileDelegate traced(true, true, "https://h.example/t", nullptr, {}, [&] { return now; });
    // Half a second after the start is too early for a line.
    now += 0.5;
    traced.didWriteData(10, 10, -1);
    EXPECT_EQ(log.text().find("[" + std::to_string(traced.identifier()) + "]: downloaded"), std::string::npos);
    // Now 1.0000001 seconds have passed, just over the one that is needed. 1000000 bytes in that
    // time are about 999999.9 a second, still below the step to MB, so the line says 1000.00
    // kB/sec.
    now += 0.5000001;
    traced.didWriteData(1000000 - 10, 1000000, -1);
    EXPECT_NE(log.text().find("downloaded 1000000 bytes (rate: 1000.00 kB/sec, total: 1000000 out of -1 bytes)"),
              std::string::npos)
        << log.text();
    // Exactly one second after the last line, which is not yet more than one.
    now += 1;
    traced.didWriteData(1000, 1001000, -1);
    now += 0.0000001;
    // 1000 bytes in 1.0000001 seconds are just under 1000 a second, so the rate stays in plain
    // bytes and is rounded to 1000.00.
    traced.showProgress(1001000, -1, true);
    EXPECT_NE(log.text().find("rate: 1000.00 bytes/sec"), std::string::npos) << log.text();
}

}  // namespace
