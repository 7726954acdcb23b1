/*
 * Turns a download request into native values once, in the constructor, so that the later calls
 * work on the object's own copies. A text or URL that does not convert is stored as absent rather
 * than empty, and destinationPath() builds on that to refuse incomplete requests.
 * VerifyFileDigest() hashes the file at that path, so it belongs after a derived class has stored
 * the download there.
 */
#include "Mac/Common/Download/FileDownloader.h"

#include <algorithm>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Frameworks/Foundation/FileManager.h"
#include "Mac/Common/Bridge/Conversions.h"
#include "Mac/Common/Bridge/UrlConversions.h"

namespace {

// The conversion yields a value that is not a string when the text cannot be represented, which
// becomes nullopt here.
std::optional<std::string> utf8(const std::string& text) {
    const ns::Value value = convertXToNative(text);
    if (const std::string* s = value.string()) return *s;
    return std::nullopt;
}

}  // namespace

FileDownloader::FileDownloader(const pk::CDownloadRequest& request)
    : m_downloadLocation(utf8(request.downloadLocation)),
      m_localFileName(utf8(request.filename)),
      m_username(request.username),
      m_password(request.password) {
    const ns::Value url = convertXToNative(request.downloadUrl);
    // The pointer refers into the local value url, so the URL is copied into the member.
    if (const ns::URL* u = url.url()) m_downloadUrl = *u;
    // Without a digest the expected bytes stay empty, which VerifyFileDigest() reads as nothing to
    // check.
    if (request.digest) {
        m_expectedDigest = request.digest->value;
        m_algorithm = static_cast<int32_t>(request.digest->algorithm);
    }
}

FileDownloader::~FileDownloader() = default;

// The result names only the path part of the URL, without host or query.
pk::CDownloadResult FileDownloader::download() {
    const std::string path = m_downloadUrl ? m_downloadUrl->path() : std::string();
    return pk::CDownloadResult(m_localFileName.value_or(""), pk::CUrl(path), m_downloadLocation.value_or(""),
                               downloadcode::Failed, 0);
}

// "/tmp/in" and "/tmp/in/" both give "/tmp/in/a.pkg" for the name "a.pkg". The test for an empty
// location also guards back(), which is undefined on an empty string.
std::optional<std::string> FileDownloader::destinationPath() const {
    if (!m_downloadLocation || m_downloadLocation->empty() || !m_localFileName ||
        !pk::IsPlainFileName(*m_localFileName))
        return std::nullopt;
    std::string path = *m_downloadLocation;
    if (path.back() != '/') path += '/';
    return path + *m_localFileName;
}

std::string FileDownloader::downloadUrlText() const { return m_downloadUrl ? m_downloadUrl->absoluteString() : ""; }

bool FileDownloader::VerifyFileDigest() {
    const std::string name = m_localFileName.value_or("");
    if (m_expectedDigest.empty()) {
        writeToLog(BXLogCategoryDownload, BXLogLevelWarning, __FILE__, __LINE__, __func__,
                   "Skipping digest verification for file '%@'. Digest not supplied.", name);
        return true;
    }
    // Without a plain name this path names no file of the location, and opening it fails.
    const std::string path = destinationPath().value_or("");
    const std::vector<unsigned char> actual =
        pk::crypto::Hash::ComputeFromFile(path, static_cast<pk::crypto::SignatureHashAlgorithm>(m_algorithm));
    // The sizes are compared first because std::equal reads as many bytes from the second range as
    // the first one has.
    if (actual.size() == m_expectedDigest.size() && std::equal(actual.begin(), actual.end(), m_expectedDigest.begin()))
        return true;
    ns::FileManager::removeItemAtPath(path, nullptr);
    writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
               "Downloaded file '%@' failed digest verification.", name);
    return false;
}
