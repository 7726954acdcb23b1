/*
 * Rewrites requests so that they fetch from one particular source: the base class returns them
 * unchanged, a distribution server puts in its own URL and credentials. File name, target location
 * and digest are kept, so results can be matched by name whichever source delivered.
 * CDownloadBackend::StartDownload runs the rewrite just before the operation.
 */
#include "Common/AgentKit/download/DownloadSource.h"

#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/download/MissingCredentialException.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Frameworks/Foundation/URLLoading.h"

namespace ak::download {

namespace {

DownloadSourceType TypeOf(const ak::policy::CDistributionServer& server) {
    return server.flat ? DownloadSourceType::FlatDistributionServer
                       : DownloadSourceType::HierarchicalDistributionServer;
}

// The request URL's folders below the server path, its last part replaced by the file name ("/a//b/c" with
// "x" gives "a//b/x"; empty parts are kept, as the server lays its tree out the same way).
std::string HierarchicalPath(const std::string& requestPath, const std::string& filename) {
    // Only one leading slash is dropped, because the caller's base path already ends in one:
    // "/repo/" and "a//b/x" join to "/repo/a//b/x".
    const std::string relative = requestPath.rfind('/', 0) == 0 ? requestPath.substr(1) : requestPath;
    std::vector<std::string> parts = pk::CString::Split(relative, "/", pk::StringComparison::Ordinal);
    parts.pop_back();
    parts.push_back(filename);
    return pk::CString::Join(parts, "/");
}

}  // namespace

std::vector<pk::CDownloadRequest> CDownloadSource::TransformRequests(
    const std::vector<pk::CDownloadRequest>& requests) const {
    return requests;
}

std::string CDownloadSource::GetExtendedName() const { return m_name; }

// The base class is initialised first, so the name and type are read before server is moved into
// m_server. A null credentials pointer selects the high-integrity store.
CDistributionServerDownloadSource::CDistributionServerDownloadSource(ak::policy::CDistributionServer server,
                                                                     pk::CConfigurationStore* credentials)
    : CDownloadSource(server.name, TypeOf(server)),
      m_server(std::move(server)),
      m_credentials(credentials ? *credentials : pk::CConfigurationStore::GetHighIntegrityStore()) {}

std::vector<pk::CDownloadRequest> CDistributionServerDownloadSource::TransformRequests(
    const std::vector<pk::CDownloadRequest>& requests) const {
    // Looked up once per batch and before the first rewrite, so a missing credential fails the
    // batch as a whole. It stays empty for a server without authentication, and the requests then
    // go out with blank credentials, whatever they carried before.
    qvstd::optional<pk::CCredential> credential;
    if (m_server.authenticate) {
        credential = ak::CCredentialStore::TryGet(m_server.readCredentialId, m_credentials);
        if (!credential) {
            throw CMissingCredentialException(m_server.readCredentialId, nullptr, "TransformRequests", __FILE__,
                                              __LINE__);
        }
    }
    std::string basePath = m_server.uri.GetPath();
    // Ensures a separator before the file part: "/repo" becomes "/repo/" and an empty path becomes
    // "/".
    if (basePath.empty() || basePath.back() != '/') basePath += '/';

    std::vector<pk::CDownloadRequest> transformed;
    transformed.reserve(requests.size());
    for (const auto& request : requests) {
        // Each request starts from a fresh copy of the server's URL and only the path is replaced,
        // so the request URL's own host and query are dropped. A flat server ignores the request's
        // folders too.
        pk::CUrl url = m_server.uri;
        url.SetPath(basePath + (m_server.flat ? request.filename
                                              : HierarchicalPath(request.downloadUrl.GetPath(), request.filename)));
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose)) {
            // The server's query is kept and may be signed.
            pk::CTrace::Trace('V', __FILE__, __LINE__, "Using %s distribution server '%s' with location '%s'.",
                              std::string(m_server.flat ? "flat" : "hierarchical"), GetName(),
                              ns::redactedURLText(url.ToString()));
        }
        // The URL is moved here, so the trace above has to come first.
        transformed.emplace_back(request.filename, std::move(url), request.downloadLocation, request.digest,
                                 credential ? credential->userName : qvstd::zeromemory_string(),
                                 credential ? credential->password : qvstd::zeromemory_string());
    }
    return transformed;
}

std::string CDistributionServerDownloadSource::GetExtendedName() const { return m_server.uri.ToString(); }

}  // namespace ak::download
