/*
 * Turns the policy's communication settings into an ordered list of sources and walks a batch of
 * requests along it, handing each source only the files that no earlier one delivered. Order is
 * priority, and one backend, chosen from the types of the whole list, serves all sources of a
 * call. A file asked for by manifest key becomes a batch of one request that carries the
 * manifest's digest and takes the same path. The daemon's service at the end is a thin layer that
 * passes calls on and turns source objects and strategies into plain values and back.
 */
#include "Common/AgentKit/download/AgentDownloads.h"

#include <algorithm>
#include <map>

#include "Common/AgentKit/download/DownloadBackendFactory.h"
#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackend.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/IPAddress.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"

namespace ak::download {

namespace {

constexpr uint32_t kNoDownloadSources = 0x8000FFFF;
constexpr uint32_t kEmptyDownloadUrl = 0x80004005;
// Compared for an extra log line only; a file refused this way stays pending for the next source
// like one that failed otherwise.
constexpr uint32_t kAccessDenied = 0xC0000022;

// An id the policy cannot resolve adds nothing, so it costs that one server and not the rest of
// the list.
void AppendServer(DownloadSources& sources, const policy::CAgentCommunications& communications, int32_t id) {
    policy::CDistributionServer server;
    // The policy logs an unknown id itself.
    if (communications.GetDistributionServer(server, id))
        sources.push_back(std::make_unique<CDistributionServerDownloadSource>(std::move(server)));
}

// Both ends belong to the range, so equal bounds hold exactly one address and swapped bounds hold
// none.
bool InRange(const pk::net::CIPAddress& address, const pk::net::CIPAddress& lower, const pk::net::CIPAddress& upper) {
    return lower <= address && address <= upper;
}

// The order of the push_back calls is the order in which GetFiles asks the sources. The list may
// come back empty, for example with peers off, no servers and neither vendor flag set; callers
// have to handle that.
DownloadSources SourcesOf(const policy::CAgentCommunications& communications, const pk::CEnvironment& environment) {
    DownloadSources sources;
    const bool peerClient = communications.peerDownload == policy::PeerDownloadControl::ClientOnly ||
                            communications.peerDownload == policy::PeerDownloadControl::ClientAndServer;
    // The policy and the peer backend's own switch must both agree; either one alone leaves the
    // peers out.
    if (peerClient && CDownloadBackendFactory::HasPeerDownloadSupport())
        sources.push_back(std::make_unique<CPeerDownloadSource>());

    // The machine's addresses are read and parsed only when the policy defines ranges, so without
    // ranges an unparsable one cannot throw here.
    if (!communications.ipRanges.empty()) {
        std::vector<pk::net::CIPAddress> addresses;
        for (const std::string& text : environment.GetIpAddresses())
            addresses.push_back(pk::net::CIPAddress::Parse(text));
        // Points into the caller's settings, which must stay alive until the server ids have been
        // read below.
        const policy::CIPRange* chosen = nullptr;
        // The policy's range order decides, not the order of the machine's addresses: if the first
        // address lies in range 2 and the second in range 1, range 1 is chosen.
        for (const policy::CIPRange& range : communications.ipRanges) {
            const auto lower = pk::net::CIPAddress::Parse(range.lower);
            const auto upper = pk::net::CIPAddress::Parse(range.upper);
            for (const auto& address : addresses)
                if (InRange(address, lower, upper)) chosen = &range;
            // Ranges after the chosen one are not parsed, so a malformed bound there goes
            // unnoticed while an earlier range matches.
            if (chosen) break;
        }
        // Lying outside the ranges is no error: the ordered servers and the vendor below still
        // apply.
        if (!chosen) {
            writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
                       "Machine not found in any defined IP range.");
        } else {
            writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
                       "Machine found in IP range with %zu servers.", chosen->serverIds.size());
            for (int32_t id : chosen->serverIds) AppendServer(sources, communications, id);
        }
    }

    writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
               "Adding %zu servers without IP range.", communications.orderedDistributionServers.size());
    // Nothing removes duplicates: a server that is also in the chosen range appears twice and is
    // asked again for files it did not deliver the first time.
    for (int32_t id : communications.orderedDistributionServers) AppendServer(sources, communications, id);

    // Added last, so the vendor is asked only for files that nothing before it delivered.
    if (communications.vendorOnly || communications.vendorAsBackup)
        sources.push_back(std::make_unique<CVendorDownloadSource>());
    else
        writeToLog(BXLogCategoryDownload, BXLogLevelInfo, __FILE__, __LINE__, __func__, "No vendor usage or backup.");
    return sources;
}

// The nonzero code is what marks a file as still to be fetched in GetFiles; the path is empty
// because there is no file.
pk::CDownloadResult Failed(const std::string& name, const pk::CUrl& url, uint32_t code) {
    return pk::CDownloadResult(name, url, std::string(), code, 0);
}

}  // namespace

// Returns the settings by value, so a caller works on its own copy.
policy::CAgentCommunications CAgentDownload::GetCommunicationSettings() {
    if (!policy::CPolicyStore::HasPolicy())
        throw pk::CInvalidOperationException("The agent does not have a policy", __func__, __FILE__, __LINE__);
    return policy::CPolicyStore::GetPolicy()->agentSettings.agentCommunications;
}

DownloadSources CAgentDownload::GetDownloadSources() { return GetDownloadSources(pk::CEnvironment()); }

DownloadSources CAgentDownload::GetDownloadSources(const pk::CEnvironment& environment) {
    return SourcesOf(GetCommunicationSettings(), environment);
}

// Keeps the latest result of each file name in a table and makes one pass per source over the
// names whose code is still nonzero. With requests a and b, if the first source delivers only a,
// the second is asked for b alone, and once b arrives the loop ends before the third.
std::vector<pk::CDownloadResult> CAgentDownload::GetFiles(const std::vector<pk::CDownloadRequest>& requests,
                                                          const DownloadSources& sources, bool useDownloadCache) {
    if (sources.empty())
        throw pk::CArgumentException("downloadSources", "No download sources.", __func__, __FILE__, __LINE__);
    std::vector<DownloadSourceType> types;
    types.reserve(sources.size());
    for (const auto& source : sources) types.push_back(source->GetType());
    // Chosen once for the whole list, so a single hierarchical server decides the backend for the
    // other sources too. Sources that this backend does not serve are skipped in the loop.
    const std::unique_ptr<CDownloadBackend> backend = CDownloadBackendFactory::Create(types);

    // Each name starts as failed, which makes it pending for the first source and leaves it a
    // result even if no source is ever asked.
    std::map<std::string, pk::CDownloadResult> table;
    for (const auto& request : requests)
        table.insert_or_assign(request.filename,
                               Failed(request.filename, request.downloadUrl, downloadresult::InvalidSource));

    // Counts the sources really asked, not positions in the list. With an unsupported peer source,
    // then server A, then the vendor, a file the vendor delivers after A failed ends with a count
    // of 2 and index 1.
    uint64_t attempted = 0;
    for (const auto& source : sources) {
        if (!backend->IsDownloadSourceSupported(*source)) {
            writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
                       "Ignoring '%s' download source - it is not supported by %s.", source->GetName(),
                       backend->GetName());
            continue;
        }
        std::vector<pk::CDownloadRequest> pending;
        for (const auto& request : requests) {
            // Two requests of one name are one entry: the first of them is fetched.
            const bool listed = std::any_of(pending.begin(), pending.end(), [&](const pk::CDownloadRequest& r) {
                return r.filename == request.filename;
            });
            if (!listed && table.at(request.filename).errorCode != 0) pending.push_back(request);
        }
        if (pending.empty()) break;
        writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
                   "Using '%s' download source.", source->GetName());
        // Waits until the source has finished the batch. A new failure replaces the older one, so
        // a file that nobody delivers reports the code of the last source that answered for it.
        for (auto& result : backend->GetFiles(pending, *source, useDownloadCache)) {
            if (result.errorCode == kAccessDenied)
                writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                           "Unable to download file. Access denied");
            // The key is copied first so that it does not refer into the object being moved from.
            const std::string name = result.requestedFilename;
            table.insert_or_assign(name, std::move(result));
        }
        ++attempted;
    }

    std::vector<pk::CDownloadResult> results;
    results.reserve(requests.size());
    // Runs over the requests and not the table, which is sorted by name, to keep request order;
    // two requests of one name get the same result twice.
    for (const auto& request : requests) {
        const auto found = table.find(request.filename);
        // Each name was entered above and no entry is erased, so this only guards that rule.
        if (found == table.end())
            throw pk::CInvalidOperationException("No download result for file " + request.filename, __func__, __FILE__,
                                                 __LINE__);
        // With one request the loop stops after the source that delivered, so the last source
        // asked is the right index. With several, the count says nothing about a particular file,
        // and the results keep the index they came with.
        results.push_back(found->second);
        // Nothing attempted keeps index 0.
        if (requests.size() == 1 && attempted > 0) results.back().downloadSourceIndex = attempted - 1;
    }
    return results;
}

// Builds the source list from the policy anew on each call and allows the download cache. An empty
// list throws here, whereas the download by manifest key answers it with a failed result.
std::vector<pk::CDownloadResult> CAgentDownload::GetFiles(const std::vector<pk::CDownloadRequest>& requests) {
    return GetFiles(requests, GetDownloadSources(), true);
}

void CAgentDownload::CleanExpiredCacheFiles() { CDownloadBackendFactory::CleanExpiredCacheFiles(); }

pk::CDownloadResult CAgentDownload::DownloadAgentManagedFile(const std::string& manifestKey,
                                                             const manifest::CManifest& manifest,
                                                             DownloadStrategy strategy, const std::string& targetFolder,
                                                             const std::string& targetFileName) {
    const DownloadSources sources = GetDownloadSources();
    // Caught before the shared path, because GetFiles throws on an empty list and callers of this
    // overload get a result instead.
    if (sources.empty()) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Could not download agent managed file '%s': no download sources", manifestKey);
        // The item is not looked up on this path, so the result carries targetFileName as given,
        // even when empty, and a blank URL.
        return Failed(targetFileName, pk::CUrl(), kNoDownloadSources);
    }
    return DownloadAgentManagedFile(manifestKey, manifest, strategy, targetFolder, sources, targetFileName);
}

pk::CDownloadResult CAgentDownload::DownloadAgentManagedFile(const std::string& manifestKey,
                                                             const manifest::CManifest& manifest,
                                                             DownloadStrategy strategy, const std::string& targetFolder,
                                                             const DownloadSources& sources,
                                                             const std::string& targetFileName) {
    const auto item = manifest.GetItem(manifestKey);
    if (!item)
        throw pk::CArgumentException("manifestKey", "The key '" + manifestKey + "' does not exist in the manifest",
                                     __func__, __FILE__, __LINE__);
    // Needed by both the reuse check and the request. It throws when the item has no usable
    // digest, so nothing is reused or fetched without one.
    const pk::crypto::CDigest digest = SelectHighestDigest(item->digests);
    const std::string fileName = targetFileName.empty() ? item->name : targetFileName;
    // The manifest names the file: it must not leave the target folder.
    if (!pk::IsPlainFileName(fileName))
        throw pk::CArgumentException("fileName", "Not a plain file name: '" + fileName + "'", __func__, __FILE__,
                                     __LINE__);

    if (strategy == DownloadStrategy::ReuseExistingFile) {
        const std::string path = pk::io::CPath::Combine(targetFolder, fileName);
        // A file counts as present only if its content hashes to the manifest's digest; one that
        // was changed or cut short falls through to a new download.
        if (pk::io::CFile::Exists(path) && pk::crypto::Hash::ComputeFromFile(path, digest.algorithm) == digest.value)
            return pk::CDownloadResult(fileName, item->downloadUri, path, 0, 0);
    }
    // Checked after the reuse step, so a matching file on disk is returned even for an item
    // without a URL.
    if (item->downloadUri.IsEmpty()) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Could not download agent managed file '%s': empty download URL", manifestKey);
        return Failed(fileName, item->downloadUri, kEmptyDownloadUrl);
    }
    // The last two arguments are user name and password. They start blank, and a distribution
    // server that needs credentials fills in its own when it rewrites the request.
    const std::vector<pk::CDownloadRequest> request{pk::CDownloadRequest(
        fileName, item->downloadUri, targetFolder, digest, qvstd::zeromemory_string(), qvstd::zeromemory_string())};
    // AlwaysDownload turns off the download cache as well as the reuse of the target file. Taking
    // front() is sound because GetFiles returns one result per request and throws when there are
    // no sources.
    return GetFiles(request, sources, strategy != DownloadStrategy::AlwaysDownload).front();
}

// ---- the daemon's service ----

std::vector<DownloadSource> AgentDownloadService::GetDownloadSources() {
    // Copies name and type out, since the source objects end with the loop; kind is the numeric
    // value of the source type.
    std::vector<DownloadSource> answer;
    for (const auto& source : CAgentDownload::GetDownloadSources())
        answer.push_back(DownloadSource{source->GetName(), static_cast<int32_t>(source->GetType())});
    return answer;
}

std::vector<pk::CDownloadResult> AgentDownloadService::GetFiles(const std::vector<pk::CDownloadRequest>& requests) {
    return CAgentDownload::GetFiles(requests);
}

std::optional<manifest::CManifest> AgentDownloadService::UpdateAndGetManifest() {
    return CAgentDownload::UpdateAndGetManifest();
}

std::optional<manifest::CManifest> AgentDownloadService::DownloadManifest() {
    return CAgentDownload::DownloadManifest();
}

pk::CDownloadResult AgentDownloadService::DownloadAgentManagedFile(const std::string& manifestKey,
                                                                   const manifest::CManifest& manifest,
                                                                   int32_t strategy, const std::string& targetFolder,
                                                                   const std::string& targetFileName) {
    // Any value but 0 keeps a valid file in place: the safer reading of an unknown strategy.
    const DownloadStrategy chosen =
        strategy == 0 ? DownloadStrategy::AlwaysDownload : DownloadStrategy::ReuseExistingFile;
    return CAgentDownload::DownloadAgentManagedFile(manifestKey, manifest, chosen, targetFolder, targetFileName);
}

void AgentDownloadService::CleanExpiredCacheFiles() { CAgentDownload::CleanExpiredCacheFiles(); }

// Asks the peer backend directly, with no source list or policy lookup in this layer.
std::optional<zqdownload::CZQPeerServiceSettings> AgentDownloadService::GetPeerDownloadServiceSettings() {
    return zqdownload::CZQDownloadBackend::GetPeerDownloadServiceSettings();
}

}  // namespace ak::download
