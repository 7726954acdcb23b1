/*
 * Uploads a local file to an HTTP URL, with further attempts when proxies are configured.
 * UploadFileOnce makes one attempt with its own file, handle and header list, and UploadFile
 * repeats it. The split between return and throw steers the loop: a libcurl failure is returned as
 * a nonzero code and may be tried again, while a bad header, an unreadable file or a refusing HTTP
 * status throws and ends the upload at once. Attempts are linked through CProxyConfig, which is
 * told of the proxy that failed before the next attempt asks it for one.
 */
#include "Common/PlatformKit/net/CurlFileUploader.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/HttpHeaderField.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/curl/Curl.h"
#include "Common/PlatformKit/curl/CurlLibrary.h"
#include "Common/PlatformKit/net/ProxyConfig.h"

namespace pk::curl {

namespace {

// Called only once a handle exists, i.e. with libcurl loaded.
const curl::Library& Curl() { return *curl::LoadedLibrary(); }

// These deleters release the file, handle and list on each return and throw below. unique_ptr does
// not call them for null, so fclose is not reached when fopen failed.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
struct HandleCleanup {
    void operator()(CURL* handle) const { Curl().easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};

// The answer's body is not wanted; libcurl's default would write it to the process's standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int CCurlFileUploader::UploadFileOnce(const std::string& url, const Headers& headers, const std::string& path) {
    // libcurl sends each field as given: a CR LF inside one would start a header of the caller's making.
    for (const auto& [name, value] : headers) {
        if (!http::IsSafeHeaderField(name, value)) {
            // The name is URL-encoded for the message, so a line break in it shows as %0D%0A and
            // cannot split a log line.
            throw CArgumentException("headers",
                                     CString::Format("Invalid request header field '%s'", CUrl::UrlEncode(name)),
                                     "UploadFileOnce", __FILE__, __LINE__);
        }
    }
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        throw CInvalidOperationException(CString::Format("Failed to upload file %s", path), "UploadFileOnce", __FILE__,
                                         __LINE__);
    }
    struct stat info {};
    // The size is taken from the open descriptor, not the path, so it belongs to the file being
    // read even if the path is replaced in between.
    if (::fstat(::fileno(file.get()), &info) != 0) {
        throw CInvalidOperationException(CString::Format("Failed to retrieve info of file %s", path), "UploadFileOnce",
                                         __FILE__, __LINE__);
    }
    // Declared after the file, so it is destroyed first: libcurl holds the FILE pointer until the
    // handle is cleaned up.
    std::unique_ptr<CURL, HandleCleanup> handle(NewEasyHandle());
    if (!handle) {
        throw CInvalidOperationException("Failed to create download handle", "UploadFileOnce", __FILE__, __LINE__);
    }
    ConfigureTLS(handle.get());

    std::unique_ptr<curl_slist, ListFree> list;
    for (const auto& [name, value] : headers) {
        curl_slist* appended = Curl().slist_append(list.get(), (name + ": " + value).c_str());
        if (!appended) {
            throw CInvalidOperationException("Failed to build the request headers", "UploadFileOnce", __FILE__,
                                             __LINE__);
        }
        // On success slist_append returns the head of the list, which from the second header on is
        // the pointer already held. A reset without this release would free the list just
        // extended. On failure the old list is still owned and is freed by the throw.
        list.release();
        list.reset(appended);
    }
    CURL* h = handle.get();
    // libcurl does not copy the list, so it has to live until easy_perform returns. With no
    // headers the pointer is null, which adds none.
    Curl().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    Curl().easy_setopt(h, CURLOPT_URL, url.c_str());
    // The URL comes from a server's answer: it may only ever reach a web server, never a local file.
    Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // No read function is set here, so libcurl's default one reads from this FILE pointer with
    // fread.
    Curl().easy_setopt(h, CURLOPT_READDATA, file.get());
    // Announces the length up front; with an unknown size libcurl would have to send an HTTP/1.1
    // body in chunks.
    Curl().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(info.st_size));
    Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, DiscardBody);
    Curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    Curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
    qvstd::optional<std::string> proxy;
    if (CProxyConfig::IsImplemented()) {
        proxy = CProxyConfig().GetProxy(CUrl(url));
        // The empty text makes the connection direct.
        Curl().easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        // An empty list overrides a no_proxy environment variable, so the choice made above holds
        // for each host. Without a proxy implementation neither option is set here.
        Curl().easy_setopt(h, CURLOPT_NOPROXY, "");
    }

    const CURLcode code = Curl().easy_perform(h);
    if (code != CURLE_OK) {
        if (CTrace::ShouldTrace(TraceLevel::Error)) {
            CTrace::Trace('E', __FILE__, __LINE__, "curl_easy_perform() failed: %s", Curl().easy_strerror(code));
        }
        if (CProxyConfig::IsImplemented() && proxy) {
            // Stays 0 when no proxy answered a CONNECT request, and then there is no code to log.
            long connectCode = 0;
            Curl().easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
            if (connectCode != 0 && CTrace::ShouldTrace(TraceLevel::Error)) {
                CTrace::Trace('E', __FILE__, __LINE__, "Proxy request failed with code: %ld", connectCode);
            }
            // The proxy is reported for any libcurl failure, not only when it refused the CONNECT.
            CProxyConfig().ReportBadState(*proxy);
        }
        return static_cast<int>(code);
    }
    const char* scheme = nullptr;
    Curl().easy_getinfo(h, CURLINFO_SCHEME, &scheme);
    if (scheme && (CString::RawCaseInsensitiveCompare(scheme, "http") == 0 ||
                   CString::RawCaseInsensitiveCompare(scheme, "https") == 0)) {
        long status = 0;
        Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Any 2xx will do, since an upload is often answered with 201 or 204; a redirect such as
        // 302 counts as a failure.
        if (status < 200 || status > 299) {
            if (CTrace::ShouldTrace(TraceLevel::Error)) {
                CTrace::Trace('E', __FILE__, __LINE__, "Unable to upload file, due to HTTP status %ld.", status);
            }
            throw CUploadFailedException(CString::Format("UploadFile failed with status %ld", status), status,
                                         "UploadFileOnce", __FILE__, __LINE__);
        }
        if (CTrace::ShouldTrace(TraceLevel::Verbose)) {
            CTrace::Trace('V', __FILE__, __LINE__, "Upload file returned status %ld.", status);
        }
    }
    return 0;
}

void CCurlFileUploader::UploadFile(const std::string& url, const Headers& headers, const std::string& path) {
    // One attempt more than there are proxies: with two proxies, three attempts. Without a proxy
    // implementation there is exactly one.
    const size_t attempts = 1 + (CProxyConfig::IsImplemented() ? CProxyConfig().GetProxyCount() : 0);
    int code = 0;
    for (size_t attempt = 0; attempt < attempts; ++attempt) {
        code = UploadFileOnce(url, headers, path);
        if (code == 0) return;
    }
    // Reports the code of the last attempt, with 0 as the status because no HTTP status was
    // judged. Curl() can be used here: an attempt that returned a code had a handle, so libcurl is
    // loaded.
    throw CUploadFailedException(
        CString::Format("UploadFile error %d: %s", code, Curl().easy_strerror(static_cast<CURLcode>(code))), 0,
        "UploadFile", __FILE__, __LINE__);
}

}  // namespace pk::curl
