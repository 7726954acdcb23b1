/*
 * Carries out one HTTP(S) request on a libcurl easy handle and turns the outcome into a response,
 * an error or both. runTransfer refuses unusable requests first, then sets up the handle around a
 * State on its own stack, which libcurl's callbacks fill while curl_easy_perform runs: header
 * lines go to ResponseHeaders, body bytes to the caller's BodySink and the server's certificates
 * to verifyServer. A callback can stop a transfer only with a general failure, so it leaves the
 * reason as a flag in State, and mapCurlError reads those flags before libcurl's code. The State,
 * the error buffer, the header list and the request's body must outlive the perform call, as the
 * handle keeps pointers to them.
 */
#include "Fetchling/Service/Transfer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Common/PlatformKit/curl/Curl.h"
#include "Fetchling/Service/ResponseHeaders.h"
#include "Frameworks/Security/X509Der.h"
#include "Mac/Common/Logging/BXLog.h"

namespace fetchling {

namespace {

// A long, because curl_easy_setopt is variadic and reads a long for this option. The 17th redirect
// ends the transfer with CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirects = 16;

// A code without a case of its own, NSURLErrorUnknown among them, gets the last text, so the
// result is never null.
const char* urlErrorText(int64_t code) {
    switch (code) {
        case ns::NSURLErrorCancelled:
            return "cancelled";
        case ns::NSURLErrorBadURL:
            return "bad URL";
        case ns::NSURLErrorTimedOut:
            return "The request timed out.";
        case ns::NSURLErrorUnsupportedURL:
            return "unsupported URL";
        case ns::NSURLErrorCannotFindHost:
            return "A server with the specified hostname could not be found.";
        case ns::NSURLErrorCannotConnectToHost:
            return "Could not connect to the server.";
        case ns::NSURLErrorNetworkConnectionLost:
            return "The network connection was lost.";
        case ns::NSURLErrorDNSLookupFailed:
            return "The DNS lookup failed.";
        case ns::NSURLErrorHTTPTooManyRedirects:
            return "too many HTTP redirects";
        case ns::NSURLErrorNotConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case ns::NSURLErrorDataLengthExceedsMaximum:
            return "resource exceeds maximum size";
        case ns::NSURLErrorSecureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case ns::NSURLErrorServerCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case ns::NSURLErrorClientCertificateRejected:
            return "The server rejected the client certificate.";
        case ns::NSURLErrorCannotCreateFile:
            return "The file could not be created.";
        default:
            return "An unknown error occurred.";
    }
}

// CR and LF end a line of an HTTP/1 request, and NUL would cut the text short where c_str() hands
// it to libcurl. Other control characters, such as a tab, pass.
bool hasControlCharacters(const std::string& text) {
    for (unsigned char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// What the callbacks of one transfer share with runTransfer, passed to each of them as its user
// pointer. It needs no lock, since libcurl makes these calls on the thread that is inside
// curl_easy_perform.
struct State {
    // Null when the caller has no handler; verifyServer then keeps the default answer.
    NetworkAuth* auth = nullptr;
    BodySink* sink = nullptr;
    std::string host;
    // Set by the trust callback.
    bool trustCancelled = false;
    bool trustFailed = false;
    // Body and header bookkeeping.
    bool bodyTooLarge = false;
    bool writeFailed = false;
    int64_t bodyBytes = 0;
    // The body's length as the response announces it, -1 while unknown.
    int64_t expected = -1;
    // Set by the first chunk, so that a response without a body, such as a 204, is reported as
    // having none rather than an empty one.
    bool sawBody = false;
    ResponseHeaders headers;
    bool headersTooLarge = false;
    // Borrowed from runTransfer, for onBody to ask for the content length.
    CURL* curl = nullptr;
};

// libcurl takes a return value other than the length it passed as a failure and ends the transfer
// with CURLE_WRITE_ERROR. The flag lets mapCurlError report the size bound instead of an unknown
// error.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
    auto* st = static_cast<State*>(userdata);
    const size_t length = size * count;
    if (!st->headers.addLine(std::string_view(data, length))) {
        st->headersTooLarge = true;
        return 0;
    }
    return length;
}

// Stores one chunk in memory when the sink has no descriptor, otherwise in its file. Returning 0
// ends the transfer as in onHeader, and bodyTooLarge or writeFailed tells which of the two went
// wrong.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* st = static_cast<State*>(userdata);
    const size_t length = size * count;
    st->sawBody = true;
    BodySink& sink = *st->sink;
    if (sink.fd < 0) {
        // Checked before the insert, so the buffer does not grow past the bound: a body of exactly
        // 16777216 bytes is kept, while one more byte is refused and the chunks before it stay in
        // the sink.
        if (sink.memory.size() + length > BodySink::kMaxMemoryBody) {
            st->bodyTooLarge = true;
            return 0;
        }
        sink.memory.insert(sink.memory.end(), data, data + length);
    } else {
        size_t written = 0;
        // write may take only part of the chunk, so the loop goes on behind what was taken: if
        // 10000 of 16384 bytes went out, the next call gets the other 6384.
        while (written < length) {
            ssize_t n = ::write(sink.fd, data + written, length - written);
            // A signal arrived before a byte was written, which is no failure; the same range is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as a failure too, or the loop could spin without getting on.
            if (n <= 0) {
                st->writeFailed = true;
                return 0;
            }
            written += static_cast<size_t>(n);
        }
    }
    // Counted after the whole chunk is stored, so progress does not report bytes that were lost.
    st->bodyBytes += static_cast<int64_t>(length);
    if (sink.progress) {
        // Asked again with each chunk while unknown, because libcurl gives -1 when the server
        // announced no length, as with chunked encoding. Once known, the value is kept for the
        // rest of the body.
        if (st->expected < 0) {
            curl_off_t expected = -1;
            if (curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) == CURLE_OK && expected >= 0)
                st->expected = expected;
        }
        sink.progress(static_cast<int64_t>(length), st->bodyBytes, st->expected);
    }
    return length;
}

// A null certificate gives a default-constructed result, so verifyServer can pass on what OpenSSL
// returns without a check.
ChainCertificate describe(X509* cert) {
    ChainCertificate out;
    if (!cert) return out;
    // With a null buffer OpenSSL allocates the text, in a form like /CN=Test Intermediate, and the
    // caller has to release it with OPENSSL_free.
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    if (subject) {
        out.longDescription = subject;
        OPENSSL_free(subject);
    }
    // The integer's magnitude bytes, highest first, so serial 0x01A0 becomes the two bytes 01 and
    // A0. The pointer belongs to the certificate and is not freed.
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial)
        out.serialNumber.assign(ASN1_STRING_get0_data(serial),
                                ASN1_STRING_get0_data(serial) + ASN1_STRING_length(serial));
    out.der = sec::certificateDer(cert);
    return out;
}

// Evaluates the server's chain (host name included) against the trust store, then lets the call's
// NetworkAuth answer the server-trust challenge.
int verifyServer(X509_STORE_CTX* ctx, void* arg) {
    auto* st = static_cast<State*>(arg);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Addresses and names are matched against different entries of a certificate. set1_ip_asc
    // fails for text that is not an address, such as localhost, and the text is then set as a
    // name. This has to happen before X509_verify_cert, which makes the comparison.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, st->host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, st->host.c_str(), 0);
    // 1 means verified, 0 that the chain or the host did not pass, and a negative value that the
    // check itself could not be carried out.
    const int verified = X509_verify_cert(ctx);

    ServerTrust trust;
    // A chain that merely fails still has status 0: only the result separates it from a good one.
    // Status -1 is kept for a check that could not run, whose result is a trust failure as well.
    trust.status = verified < 0 ? -1 : 0;
    trust.result = verified == 1 ? TrustResult::Unspecified : TrustResult::RecoverableTrustFailure;
    if (verified != 1) {
        const int err = X509_STORE_CTX_get_error(ctx);
        // The depth says which certificate the error is about: 0 is the server's own, 1 its
        // issuer, and so on upwards.
        trust.details = std::string(X509_verify_cert_error_string(err)) + " (depth " +
                        std::to_string(X509_STORE_CTX_get_error_depth(ctx)) + ")";
    }
    // The chain as far as OpenSSL could build it, leaf first, so its last entry is the highest
    // certificate found. The get0 calls lend their objects; nothing here is freed.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    if (chain && sk_X509_num(chain) > 0) {
        for (int i = 0; i < sk_X509_num(chain); ++i) trust.certificates.push_back(describe(sk_X509_value(chain, i)));
    } else {
        // Without a built chain the handler still gets what the server sent, leaf first. The sent
        // list may contain the leaf too, so that one is skipped by its pointer to keep it from
        // appearing twice.
        trust.certificates.push_back(describe(X509_STORE_CTX_get0_cert(ctx)));
        if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx))
            for (int i = 0; i < sk_X509_num(sent); ++i)
                if (sk_X509_value(sent, i) != X509_STORE_CTX_get0_cert(ctx))
                    trust.certificates.push_back(describe(sk_X509_value(sent, i)));
    }

    ChallengeAnswer answer;
    // Asked for a chain that verified as well, so the handler can turn down any server. The 0 is
    // the number of earlier failures.
    if (st->auth) answer = st->auth->didReceiveChallenge({AuthenticationMethod::ServerTrust, &trust, 0});
    if (answer.disposition == AuthChallengeDisposition::CancelAuthenticationChallenge) {
        // A cancel wins over the verification result. Returning 0 fails the handshake just as an
        // untrusted chain does, and only this flag makes the error NSURLErrorCancelled instead of
        // NSURLErrorServerCertificateUntrusted.
        st->trustCancelled = true;
        return 0;
    }
    // Default handling: the platform's own evaluation against the same store decides.
    if (verified != 1) {
        st->trustFailed = true;
        return 0;
    }
    return 1;
}

// libcurl calls this for each TLS context it creates, before the handshake. A failure here ends
// the transfer, and as mapCurlError has no case for CURLE_SSL_CACERT_BADFILE it comes out as
// NSURLErrorUnknown.
CURLcode onSslContext(CURL*, void* sslContext, void* userdata) {
    auto* ctx = static_cast<SSL_CTX*>(sslContext);
    if (!pk::curl::ApplyTrust(ctx)) return CURLE_SSL_CACERT_BADFILE;
    // This replaces OpenSSL's built-in chain verification altogether, so the chain is checked
    // because verifyServer itself calls X509_verify_cert.
    SSL_CTX_set_cert_verify_callback(ctx, verifyServer, userdata);
    return CURLE_OK;
}

// The flags come first because libcurl knows only of a failed handshake or a refused write. A body
// past the memory bound, for example, arrives as CURLE_WRITE_ERROR and would otherwise end as
// NSURLErrorUnknown. osErrno matters for CURLE_COULDNT_CONNECT alone.
int64_t mapCurlError(CURLcode code, const State& st, long osErrno) {
    if (st.trustCancelled) return ns::NSURLErrorCancelled;
    if (st.trustFailed) return ns::NSURLErrorServerCertificateUntrusted;
    if (st.bodyTooLarge || st.headersTooLarge) return ns::NSURLErrorDataLengthExceedsMaximum;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return ns::NSURLErrorTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return ns::NSURLErrorCannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ns::NSURLErrorDNSLookupFailed;
        case CURLE_COULDNT_CONNECT:
            // The system's error separates a machine without a network from a server that does not
            // accept: ENETUNREACH counts as offline, ECONNREFUSED as a host that cannot be
            // connected to.
            return osErrno == ENETUNREACH || osErrno == ENETDOWN ? ns::NSURLErrorNotConnectedToInternet
                                                                 : ns::NSURLErrorCannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return ns::NSURLErrorNetworkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS:
            return ns::NSURLErrorHTTPTooManyRedirects;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ns::NSURLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT:
            return ns::NSURLErrorBadURL;
        case CURLE_FILESIZE_EXCEEDED:
            return ns::NSURLErrorDataLengthExceedsMaximum;
        case CURLE_PEER_FAILED_VERIFICATION:
            return ns::NSURLErrorServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return ns::NSURLErrorSecureConnectionFailed;
        case CURLE_ABORTED_BY_CALLBACK:
            return ns::NSURLErrorCancelled;
        // The size bounds were dealt with above, so what is left is a failed write to the sink's
        // file or a cause no flag explains.
        case CURLE_WRITE_ERROR:
            return st.writeFailed ? ns::NSURLErrorCannotCreateFile : ns::NSURLErrorUnknown;
        default:
            return ns::NSURLErrorUnknown;
    }
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

// The detail follows the fixed text in parentheses: NSURLErrorBadURL with "invalid method" reads
// "bad URL (invalid method)".
ns::ErrorPtr makeURLError(int64_t code, const std::string& detail) {
    std::string text = urlErrorText(code);
    if (!detail.empty()) text += " (" + detail + ")";
    return ns::Error::make(ns::NSURLErrorDomain, code, text);
}

namespace {

// A request no transfer is started for: no URL, a scheme other than http(s), or a method that would
// split the request line.
ns::ErrorPtr refusal(const ns::NSURLRequest& request) {
    // Has to come first, as the next step dereferences the URL.
    if (!request.URL()) return makeURLError(ns::NSURLErrorBadURL);
    const std::string scheme = request.URL()->scheme();
    if (scheme != "http" && scheme != "https") return makeURLError(ns::NSURLErrorUnsupportedURL);
    // libcurl puts a custom method on the request line as it is, so "GET\r\nX-Evil: 1" would add a
    // header line. The header fields get the same check later, in headerList.
    if (hasControlCharacters(request.HTTPMethod())) return makeURLError(ns::NSURLErrorBadURL, "invalid method");
    return nullptr;
}

// The URL's host as the server's certificate names it (an IPv6 literal without its brackets); empty when
// the URL has none.
std::string hostOf(const std::string& url) {
    std::string result;
    CURLU* parsed = curl_url();
    char* host = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        result = host;
        // libcurl returns an IPv6 host in brackets, which set1_ip_asc does not read as an address:
        // [::1] becomes ::1.
        if (result.size() > 2 && result.front() == '[' && result.back() == ']')
            result = result.substr(1, result.size() - 2);
    }
    // Both calls accept null, so a URL that does not parse needs no path of its own.
    curl_free(host);
    curl_url_cleanup(parsed);
    return result;
}

// Protocols, redirects, the callbacks that fill the state, and the trust evaluation.
void setHandlers(CURL* c, State& st, char* errorBuffer) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // refusal sees only the first URL. This list stops a redirect to another scheme, such as ftp,
    // which libcurl then reports as CURLE_UNSUPPORTED_PROTOCOL.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    // The agent's trust store on every TLS context, and our own evaluation of the server on top of it.
    pk::curl::ConfigureTLS(c);
    // An option keeps the value set last, so these two follow ConfigureTLS: whatever it sets,
    // onSslContext is the context function in force.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &st);
}

// The request time-out is the longest wait for the next bytes (connecting included), the resource
// time-out bounds the whole transfer.
void setTimeouts(CURL* c, const SessionConfiguration& config) {
    // Zero, a negative number and NaN all fail this comparison and give the default, so 0 means 60
    // seconds and not "no limit".
    const double idle = config.timeoutIntervalForRequest > 0 ? config.timeoutIntervalForRequest
                                                             : SessionConfiguration::kDefaultTimeoutForRequest;
    const double whole = config.timeoutIntervalForResource > 0 ? config.timeoutIntervalForResource
                                                               : SessionConfiguration::kDefaultTimeoutForResource;
    // The cap bounds the value before the cast, since casting a double that is out of range is
    // undefined: 2e6 seconds are 2e9 milliseconds, which even a 32-bit long holds.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(idle, 2e6) * 1000));
    // Less than one byte a second over the time set next ends the transfer with
    // CURLE_OPERATION_TIMEDOUT. That time is in whole seconds and 0 would turn the check off, so
    // fractions are rounded up: 0.2 becomes 1 and 1.5 becomes 2.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(1.0, std::ceil(std::min(idle, 2e9)))));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min(whole, 9e15 / 1000) * 1000));
}

// A GET without a body needs no option, being libcurl's default. HEAD must go through NOBODY: with
// only the method's name changed, libcurl would wait for a body that does not come. A body set on
// a HEAD request is not sent.
void setMethodAndBody(CURL* c, const ns::NSURLRequest& request) {
    const std::string& method = request.HTTPMethod();
    const auto& body = request.HTTPBody();
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || body) {
        // Setting POSTFIELDS below makes the request a POST, so the other methods need their name
        // put back: a GET with a body still says GET. A DELETE without a body gets the name and
        // nothing else.
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body || method == "POST" || method == "PUT") {
            // The size is given because the body may contain NUL bytes, at which libcurl would
            // otherwise stop counting. A POST or PUT without a body announces length 0. libcurl
            // does not copy the bytes, so the request has to stay alive during the transfer.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                             body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : "");
        }
    }
}

// The request's header fields as libcurl's list (an empty value removes the header); false for a field
// that would split the request.
bool headerList(const ns::NSURLRequest& request, std::unique_ptr<curl_slist, SlistDeleter>& headers) {
    auto append = [&](const std::string& line) {
        // Returns the list's head, which changes only with the first entry, or null when memory
        // runs out, in which case the old list stays valid and owned.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            // The old pointer was released first because it is usually the same as next, and reset
            // would then free the very list it had just taken over.
            headers.reset(next);
        }
    };
    for (const auto& [name, value] : request.allHTTPHeaderFields()) {
        // A colon would end the name early: X-Name:Colon would go out as the field X-Name with a
        // value that begins with Colon.
        if (name.empty() || hasControlCharacters(name) || hasControlCharacters(value) ||
            name.find(':') != std::string::npos)
            return false;
        append(value.empty() ? name + ":" : name + ": " + value);
    }
    // For larger bodies libcurl may add "Expect: 100-continue" and wait for an interim reply
    // before it sends the body. The bare name turns that off unless the request sets the field
    // itself.
    if (!request.valueForHTTPHeaderField("Expect")) append("Expect:");
    return true;
}

// Credentials answer the first Basic, Digest or NTLM challenge; Negotiate is never offered. With more
// than one method allowed, libcurl waits for the server's challenge instead of sending a credential
// unasked. Basic would show the password on plain http, so there it is not allowed.
void setCredential(CURL* c, const ns::NSURLCredential& credential, const std::string& scheme) {
    unsigned long methods = CURLAUTH_DIGEST | CURLAUTH_NTLM;
    if (scheme == "https") methods |= CURLAUTH_BASIC;
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, methods);
    // libcurl copies these strings, so the credential need not outlive the call.
    curl_easy_setopt(c, CURLOPT_USERNAME, credential.user().c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, credential.password().c_str());
}

// The last response's status, final URL and header fields (repeated fields joined with ", "); none when
// no response came, or the server was not trusted.
std::optional<ns::NSHTTPURLResponse> responseOf(CURL* c, const State& st, const ns::NSURLRequest& request) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The status is 0 while no status line has come. A transfer that breaks off in mid-body has
    // one, so a response can be returned along with an error.
    if (status <= 0 || st.trustCancelled || st.trustFailed) return std::nullopt;
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    ns::Dictionary fields = st.headers.dictionary();
    // The address reached after redirects, or the request's own URL if that text does not parse.
    // libcurl's pointer is valid only as long as the handle, so it is turned into a URL here.
    std::optional<ns::URL> finalUrl = effective ? ns::URL::URLWithString(effective) : std::nullopt;
    return ns::NSHTTPURLResponse(finalUrl ? finalUrl : request.URL(), status, std::move(fields));
}

// The session-level and task-level challenges of a 401 that libcurl did not answer: an NTLM challenge
// the call's handler cancels ends the call as cancelled.
ns::ErrorPtr unansweredChallenges(const State& st, NetworkAuth* auth, bool haveCredential) {
    if (!auth) return nullptr;
    for (AuthenticationMethod method : st.headers.offeredChallenges()) {
        if (method != AuthenticationMethod::NTLM) continue;
        // With a credential set, libcurl has had its try and the server still said 401, so one
        // failure is reported; without one there was no attempt and the count is 0.
        ChallengeAnswer answer = auth->didReceiveChallenge({method, nullptr, haveCredential ? 1 : 0});
        if (answer.disposition == AuthChallengeDisposition::CancelAuthenticationChallenge)
            return makeURLError(ns::NSURLErrorCancelled);
    }
    return nullptr;
}

}  // namespace

TransferResult runTransfer(const ns::NSURLRequest& request, NetworkAuth* auth, const SessionConfiguration& config,
                           BodySink& sink) {
    TransferResult result;
    // A null error means the request may go ahead.
    if ((result.error = refusal(request))) return result;
    std::unique_ptr<CURL, CurlDeleter> curl(pk::curl::NewEasyHandle());
    if (!curl) {
        result.error = makeURLError(ns::NSURLErrorUnknown, "no transfer context");
        return result;
    }
    CURL* c = curl.get();
    const std::string url = request.URL()->absoluteString();
    State st;
    st.auth = auth;
    st.sink = &sink;
    st.curl = c;
    st.host = hostOf(url);
    // libcurl requires a buffer of this size. It starts empty so that a failure without a message
    // of its own can be told apart and described by curl_easy_strerror.
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    setHandlers(c, st, errorBuffer);
    setTimeouts(c, config);
    setMethodAndBody(c, request);
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // Leaves before anything is sent. A field is refused as a whole rather than dropped, so the
    // caller learns of it.
    if (!headerList(request, headers)) {
        result.error = makeURLError(ns::NSURLErrorBadURL, "invalid header field");
        return result;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    const std::optional<ns::NSURLCredential>* credential = auth ? &auth->cred() : nullptr;
    const bool haveCredential = credential && credential->has_value();
    if (haveCredential) setCredential(c, **credential, request.URL()->scheme());

    const CURLcode code = curl_easy_perform(c);

    // Collected before the result code is looked at, because a failed transfer may have received a
    // status and fields. It also has to happen while the handle exists.
    result.response = responseOf(c, st, request);
    result.hasBody = st.sawBody;
    if (code != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
        result.error =
            makeURLError(mapCurlError(code, st, osErrno), errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        return result;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Reached only when the transfer itself succeeded. The 401 response stays in the result beside
    // an error from here, and a null error leaves it as a plain response.
    if (status == 401) result.error = unansweredChallenges(st, auth, haveCredential);
    return result;
}

}  // namespace fetchling
