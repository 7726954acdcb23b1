/*
 * Runs a single libcurl transfer into a temporary file and turns its outcome into a result code.
 * The constructor opens the output and sets up the handle, giving libcurl the object's own
 * address; during Download libcurl calls back through the two C functions below, which pass the
 * bytes to WriteStream and ask the abort check. Once the transfer ends, the libcurl code, HTTP
 * status, file close and digest are judged in that order, and the first failure returns before the
 * target is replaced.
 */
#include "Common/PlatformKit/net/CurlFileDownloader.h"

#include <cstring>
#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/curl/Curl.h"
#include "Common/PlatformKit/curl/CurlLibrary.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/Path.h"
#include "Frameworks/Foundation/URLLoading.h"

namespace pk {

namespace {

// Called only once a handle exists, i.e. with libcurl loaded.
const curl::Library& Curl() { return *curl::LoadedLibrary(); }

constexpr const char* kAllowedProtocols = "http,https,smb,smbs";

// Returning fewer bytes than were offered makes libcurl stop with a write error, so a failed disk
// write ends the transfer and Download reports Failed.
size_t CurlWriteFunction(char* data, size_t size, size_t count, void* user) {
    auto* downloader = static_cast<CCurlFileDownloader*>(user);
    const size_t length = size * count;
    return downloader->WriteStream(data, length) ? length : 0;
}

// A nonzero return makes libcurl abort, and easy_perform then returns an error code that Download
// treats like any other failed transfer.
int CurlProgressFunction(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* shouldAbort = static_cast<const std::function<bool()>*>(user);
    return (*shouldAbort)() ? 1 : 0;
}

}  // namespace

CCurlFileDownloader::CCurlFileDownloader(const CDownloadRequest& request) : m_digest(request.digest) {
    CUrl url = request.downloadUrl;
    // The file scheme is not in kAllowedProtocols, so libcurl would refuse the URL without this
    // change.
    if (url.GetScheme() == "file") url.SetScheme("smb");
    m_url = url.ToString();

    // Checked before the folder is created, so a refused name leaves nothing on disk.
    if (!IsPlainFileName(request.filename)) {
        throw CArgumentException("filename",
                                 CString::Format("The file name '%s' is not a plain file name", request.filename),
                                 "CCurlFileDownloader", __FILE__, __LINE__);
    }
    io::CDirectory::Create(request.downloadLocation);
    const std::string target = io::CPath::Combine(request.downloadLocation, request.filename);
    if (!m_file.Create(target)) {
        throw CInvalidOperationException(CString::Format("Failed to create output file '%s'", target),
                                         "CCurlFileDownloader", __FILE__, __LINE__);
    }
    CURL* handle = curl::NewEasyHandle();
    if (!handle) {
        throw CInvalidOperationException("Failed to create download handle", "CCurlFileDownloader", __FILE__, __LINE__);
    }
    m_handle = handle;
    Curl().easy_setopt(handle, CURLOPT_URL, m_url.c_str());
    Curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    Curl().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    // libcurl keeps this raw pointer for the life of the handle, so the object must stay at its
    // address; the deleted copy operations see to that.
    Curl().easy_setopt(handle, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlWriteFunction);
    // Basic is not among the methods, so the password itself is not sent to an HTTP server that
    // offers nothing else.
    Curl().easy_setopt(handle, CURLOPT_HTTPAUTH,
                       static_cast<long>(CURLAUTH_DIGEST | CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    // A server that stops sending must not hold the caller forever.
    Curl().easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above, under 1 byte per second for 300 seconds ends the transfer
    // with a timeout. A slow transfer that keeps moving is not cut off by these two options,
    // however long it takes.
    Curl().easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 300L);
    curl::ConfigureTLS(handle);
    if (!request.username.empty()) {
        Curl().easy_setopt(handle, CURLOPT_USERNAME, request.username.c_str());
        // A password is used only along with a user name; on its own it is ignored.
        if (!request.password.empty()) Curl().easy_setopt(handle, CURLOPT_PASSWORD, request.password.c_str());
    }
}

CCurlFileDownloader::~CCurlFileDownloader() {
    if (m_handle) Curl().easy_cleanup(static_cast<CURL*>(m_handle));
}

void CCurlFileDownloader::SetAbortCheck(std::function<bool()> shouldAbort) {
    m_shouldAbort = std::move(shouldAbort);
    CURL* handle = static_cast<CURL*>(m_handle);
    // Calling an empty std::function throws, and that would happen inside libcurl's callback, so
    // an empty check switches the callback off instead.
    if (!m_shouldAbort) {
        Curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
        return;
    }
    Curl().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CurlProgressFunction);
    // libcurl gets the address of the member, not of the parameter, which is gone when this method
    // returns.
    Curl().easy_setopt(handle, CURLOPT_XFERINFODATA, &m_shouldAbort);
    // libcurl calls the progress function only while NOPROGRESS is 0; its default is 1.
    Curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

bool CCurlFileDownloader::WriteStream(const char* data, size_t length) {
    if (!m_file.Write(data, length)) {
        if (CTrace::ShouldTrace(TraceLevel::Error)) CTrace::Trace('E', __FILE__, __LINE__, "Unable to write to disk.");
        return false;
    }
    return true;
}

bool CCurlFileDownloader::VerifyFileDigest(const std::string& path, const std::vector<uint8_t>& expected,
                                           crypto::SignatureHashAlgorithm algorithm) {
    const std::vector<unsigned char> actual = crypto::Hash::ComputeFromFile(path, algorithm);
    // Sizes are compared first so that memcmp stays within both buffers: a 20-byte expected value
    // against a 32-byte digest is a mismatch, not a prefix match.
    return actual.size() == expected.size() && std::memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

CDownloadResult CCurlFileDownloader::Download() {
    CURL* handle = static_cast<CURL*>(m_handle);
    const CURLcode code = Curl().easy_perform(handle);
    const std::string target = m_file.GetTargetPath();
    const std::string fileName = io::CPath::GetFileName(target);
    // Closed before any check, since the digest is later read back from the temporary file by its
    // path. The outcome is kept and judged only after the transfer and the status, so the log
    // names the earlier cause.
    const bool stored = m_file.Close();
    auto result = [&](uint32_t errorCode) { return CDownloadResult(fileName, CUrl(m_url), target, errorCode, 0); };

    if (code != CURLE_OK) {
        if (CTrace::ShouldTrace(TraceLevel::Error)) {
            CTrace::Trace('E', __FILE__, __LINE__, "Unable to download file '%s' from '%s', due to error %d: %s.",
                          fileName, ns::redactedURLText(m_url), static_cast<int>(code), Curl().easy_strerror(code));
        }
        return result(downloadresult::Failed);
    }
    const char* scheme = nullptr;
    Curl().easy_getinfo(handle, CURLINFO_SCHEME, &scheme);
    // Only HTTP has a status to judge; an smb transfer skips this block. The comparison ignores
    // case because libcurl may report the scheme in capitals.
    if (scheme && (CString::RawCaseInsensitiveCompare(scheme, "http") == 0 ||
                   CString::RawCaseInsensitiveCompare(scheme, "https") == 0)) {
        long status = 0;
        Curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // By default libcurl counts a completed 404 answer as CURLE_OK, and its error page would
        // be stored as the file. Other 2xx codes fail too: 204 carries no body and 206 only part
        // of one.
        if (status != 200) {
            if (CTrace::ShouldTrace(TraceLevel::Error)) {
                CTrace::Trace('E', __FILE__, __LINE__,
                              "Unable to download file '%s' from '%s', due to HTTP status %ld.", fileName,
                              ns::redactedURLText(m_url), status);
            }
            return result(downloadresult::Failed);
        }
    }
    if (!stored) {
        // The last bytes may not have reached the disk: a truncated file must never take the target's place.
        if (CTrace::ShouldTrace(TraceLevel::Error)) {
            CTrace::Trace('E', __FILE__, __LINE__,
                          "Unable to download file '%s' from '%s': the file could not be written.", fileName,
                          ns::redactedURLText(m_url));
        }
        return result(downloadresult::Failed);
    }
    if (CTrace::ShouldTrace(TraceLevel::Info)) {
        CTrace::Trace('I', __FILE__, __LINE__, "Successfully downloaded file '%s'.", fileName);
    }
    if (m_digest) {
        // The temporary file is checked, not the target, so on a mismatch whatever stood at the
        // target stays as it was. A request without a digest goes on to the move with just a
        // warning.
        if (!VerifyFileDigest(m_file.GetTempPath(), m_digest->value, m_digest->algorithm)) {
            if (CTrace::ShouldTrace(TraceLevel::Error)) {
                CTrace::Trace('E', __FILE__, __LINE__, "Downloaded file '%s' failed digest verification.", fileName);
            }
            return result(downloadresult::DigestMismatch);
        }
    } else if (CTrace::ShouldTrace(TraceLevel::Warning)) {
        CTrace::Trace('W', __FILE__, __LINE__, "Skipping digest verification for file '%s'. Digest not supplied.",
                      fileName);
    }
    m_file.MoveTempToRealFile();
    return result(downloadresult::Success);
}

}  // namespace pk
