// The package manifest: fetched from the sources in order, accepted when its signer chain matches a trust
// rule of the policy and it is not older than the running agent, kept in the data folder for 30 minutes.
#include <chrono>
#include <mutex>
#include <optional>

#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/AgentKit/download/DownloadBackend.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/AgentManifestPath.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/VersionComparer.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"

namespace ak::download {

namespace {

using diagnostics::AgentStatus;
using diagnostics::DiaFailureType;

constexpr uint32_t kAccessDenied = 0xC0000022;
constexpr int64_t kFreshTicks = 18'000'000'000;  // 30 minutes

// Every caller stages under one file name and replaces one kept file.
std::mutex& ManifestLock() {
    static std::mutex lock;
    return lock;
}

pk::CUrl ManifestUrl(const policy::CAgentCommunications& communications) {
    return communications.manifestSettings.uri.IsEmpty() ? communications.manifestUri
                                                         : communications.manifestSettings.uri;
}

bool ValidateVersionContainer(const std::vector<pk::crypto::CCertificate>& chain,
                              const policy::CAgentCommunications& communications) {
    if (chain.empty()) return false;
    const std::vector<uint8_t> root = chain.back().GetRawData();
    const std::string name = CAgentDownload::SignerName(chain.front().GetSubjectName());
    writeTraceToLog(BXLogCategoryDownload, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                    "Comparing certificate %s", name);
    for (const auto& rule : communications.manifestSettings.trustRules) {
        if (rule.subject != name) continue;
        std::vector<uint8_t> ruleRoot;
        try {
            ruleRoot = pk::CConvert::FromBase64String(rule.issuerRootCert);
        } catch (const std::exception&) {
            continue;
        }
        if (ruleRoot == root) {
            writeTraceToLog(BXLogCategoryDownload, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                            "certificate  %s is considered valid", name);
            return true;
        }
    }
    writeTraceToLog(BXLogCategoryDownload, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                    "Certificate %s is not inchain", name);
    return false;
}

// The policy's settings as the caller read them: every read of the policy validates its container again.
std::optional<manifest::CManifest> GetManifestFromSignedVersionContainer(
    const std::string& path, bool reportFailure, const policy::CAgentCommunications* communications) {
    try {
        pk::packaging::CSignedVersionedContainer container(path, [communications](const auto& chain) {
            return communications ? ValidateVersionContainer(chain, *communications)
                                  : ValidateVersionContainer(chain, CAgentDownload::GetCommunicationSettings());
        });
        const std::string part = pk::io::CPath::RenameExtension(pk::io::CPath::GetFileName(path), ".xml");
        return manifest::CManifest::Create(container.GetPartBytes(part));
    } catch (const std::exception& e) {
        const std::string message =
            "Unable to open version container: '" + path + "' due to error '" + std::string(e.what()) + "'";
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", message);
        if (reportFailure) diagnostics::AddGenericUpdaterFailureEvent(message);
        return std::nullopt;
    }
}

std::string NowText() { return pk::CUtcDateTime::Now().ToDotNetRoundTripString(); }

std::optional<manifest::CManifest> DownloadManifestLocked() {
    const policy::CAgentCommunications communications = CAgentDownload::GetCommunicationSettings();
    pk::CUrl url = ManifestUrl(communications);
    if (communications.manifestSettings.trustRules.empty()) {
        const std::string message = "Could not download manifest. The policy does not have any manifest trust rules.";
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", message);
        diagnostics::AddGenericUpdaterFailureEvent(message);
        return std::nullopt;
    }
    const std::string keptPath =
        policy::AgentManifestPath(CAgentEnvironment::GetDefault()->dataDirectory, communications);
    const std::string keptName = pk::io::CPath::GetFileName(keptPath);
    if (pk::io::CPath::GetExtension(url.GetPath()) == ".cab")
        url.SetPath(pk::io::CPath::RenameExtension(url.GetPath(), ".zip"));

    const std::string staging =
        pk::io::CPath::Combine(CAgentEnvironment::GetDefault()->dataDirectory, "updater", "stage");
    pk::io::CDirectory::Create(staging);
    const std::string stagedPath = pk::io::CPath::Combine(staging, keptName);
    pk::io::CFile::Delete(stagedPath, false);
    const pk::CDownloadRequest request(keptName, url, staging, qvstd::optional<pk::crypto::CDigest>(),
                                       qvstd::zeromemory_string(), qvstd::zeromemory_string());

    DownloadSources sources = CAgentDownload::GetDownloadSources();
    AgentStatus::RemoveDiagnostics(
        {DiaFailureType::DIA_DSAUTH, DiaFailureType::DIA_MANIFEST_INVALID, DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC});
    std::string lastSource = "no download sources";
    const pk::CBrandingInfo branding = pk::CBrandingInfo::GetDefault();

    for (auto& source : sources) {
        const std::string name = source->GetExtendedName();
        if (source->GetType() == DownloadSourceType::Peer) {
            lastSource = name;
            continue;
        }
        lastSource.clear();
        DownloadSources one;
        one.push_back(std::move(source));
        const pk::CDownloadResult result = CAgentDownload::GetFiles({request}, one, false).front();
        std::optional<manifest::CManifest> manifest;
        if (result.errorCode == downloadresult::InvalidSource) {
            writeToLog(BXLogCategoryDownload, BXLogLevelWarning, __FILE__, __LINE__, __func__, "Invalid source %s",
                       name);
            lastSource = name;
        } else if (result.errorCode == kAccessDenied) {
            writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__, "Access denied for %s",
                       name);
            AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_DSAUTH, name);
        } else if (result.errorCode != 0) {
            const std::string message = "Could not download manifest: error code = " + std::to_string(result.errorCode);
            writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", message);
            diagnostics::AddGenericUpdaterFailureEvent(message);
            AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_DOWNLOAD, NowText());
        } else {
            manifest = GetManifestFromSignedVersionContainer(stagedPath, true, &communications);
            if (!manifest) {
                writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                           "Invalid manifest from %s", name);
                AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_INVALID, name);
            }
        }
        if (manifest) {
            AgentStatus::RemoveDiagnostics({DiaFailureType::DIA_MANIFEST_DOWNLOAD});
            const auto item = manifest->GetItem(branding.GetPlatformManifestKey());
            if (!item) {
                writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                           "Unable to get framework manifest item from %s manifest", name);
                AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC, name);
            } else if (pk::VersionComparer::IsOlder(branding.GetPlatformVersion(), item->version)) {
                writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                           "Manifest version out of sync from %s (current %s downloaded %s)", name,
                           branding.GetPlatformVersion(), item->version);
                AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC, name);
            } else {
                pk::io::CFile::SetModificationDate(stagedPath, pk::CUtcDateTime::Now());
                pk::io::CFile::Move(stagedPath, keptPath, true, false);
                return manifest;
            }
        }
        pk::io::CFile::Delete(stagedPath, false);
    }

    if (!lastSource.empty()) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Could not download manifest: no valid source found. Last source tried: %s", lastSource);
        AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_DOWNLOAD, NowText());
    }
    return std::nullopt;
}

}  // namespace

std::optional<manifest::CManifest> CAgentDownload::DownloadManifest() {
    const std::lock_guard<std::mutex> lock(ManifestLock());
    return DownloadManifestLocked();
}

std::optional<manifest::CManifest> CAgentDownload::UpdateAndGetManifest() {
    // Freshness is judged under the lock: a caller that waited for a download reads the file it kept.
    const std::lock_guard<std::mutex> lock(ManifestLock());
    std::string reason;
    std::string keptPath;
    // One read of the policy serves the path and the trust rules.
    std::optional<policy::CAgentCommunications> communications;
    try {
        if (policy::CPolicyStore::HasPolicy())
            communications = policy::CPolicyStore::GetPolicy()->agentSettings.agentCommunications;
        const auto environment = CAgentEnvironment::GetDefault();
        keptPath = communications ? policy::AgentManifestPath(environment->dataDirectory, *communications)
                                  : environment->GetAgentManifestPath();
        if (!pk::io::CFile::Exists(keptPath)) {
            reason = "file is missing";
        } else {
            const int64_t age =
                pk::CUtcDateTime::Now().GetTicks() - pk::io::CFile::GetModificationDate(keptPath).GetTicks();
            if (age > kFreshTicks) reason = "file is too old";
        }
    } catch (const std::exception& e) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error checking manifest file modification date: %s", std::string(e.what()));
        reason = "there was an error checking the file age";
    }
    if (reason.empty())
        return GetManifestFromSignedVersionContainer(keptPath, false, communications ? &*communications : nullptr);

    writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
               "Downloading manifest, because %s.", reason);
    try {
        return DownloadManifestLocked();
    } catch (const std::exception& e) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Could not download manifest: %s", std::string(e.what()));
        return std::nullopt;
    }
}

}  // namespace ak::download
