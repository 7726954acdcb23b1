// The package manifest: fetched from the sources in order, accepted when its signer chain matches a trust
// rule of the policy and it is not older than the running agent, kept in the data folder for 30 minutes.
#include <sys/stat.h>

#include <chrono>
#include <memory>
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

// Matched against the error code of a download, so that a refusal is reported against the named
// source and not as a general download failure.
constexpr uint32_t kAccessDenied = 0xC0000022;
// Ticks are 100 ns each: 30 x 60 s x 10,000,000 = 18,000,000,000. The age must exceed this to
// count as old, so a file of exactly 30 minutes still serves.
constexpr int64_t kFreshTicks = 18'000'000'000;  // 30 minutes

// Every caller stages under one file name and replaces one kept file.
std::mutex& ManifestLock() {
    // Built on first use. The mutex is not recursive: code that already holds it must call
    // DownloadManifestLocked, since DownloadManifest would lock it a second time.
    static std::mutex lock;
    return lock;
}

// What a stat tells apart: a file replaced (another inode or device) or changed in place (its size, its
// modification time, or its change time, which no caller can set back).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;

    bool operator==(const FileIdentity&) const = default;
};

// None when the stat fails, for example because the file is missing. Callers treat that as "cannot
// be compared" and validate or parse again.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds become one number, so 2 s and 5 ns give 2,000,000,005. The seconds
    // are widened to 64 bits before the multiplication so that it does not overflow a narrower
    // type.
    const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Compares the texts position by position. The same rules in another order count as different,
// which costs one more parse but never lets a parse serve under rules that did not accept it.
bool SameRules(const std::vector<policy::CManifestTrust>& a, const std::vector<policy::CManifestTrust>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].subject != b[i].subject || a[i].issuerRootCert != b[i].issuerRootCert) return false;
    return true;
}

// What UpdateAndGetManifest validated last, guarded by the manifest lock. Each entry is taken with the file's
// identity read before the file was opened, so a file replaced meanwhile never matches it afterwards.
struct ValidatedState {
    // The committed policy container that passed validation, and the model read then: while neither
    // changes, the policy is not validated again.
    std::optional<FileIdentity> policyFile;
    // Holding the model keeps its address from being reused, so an equal pointer later means the
    // very same model and not a new one at the old place.
    std::shared_ptr<const policy::CPolicy> policyModel;
    // The kept manifest as parsed from a container that passed the trust rules.
    std::string keptPath;
    FileIdentity keptFile;
    // A copy, because the policy they came from may be replaced while the parsed manifest is still
    // remembered.
    std::vector<policy::CManifestTrust> keptRules;
    std::optional<manifest::CManifest> kept;
};

// The caller must hold the manifest lock for as long as it uses the reference.
ValidatedState& Validated() {
    static ValidatedState state;
    return state;
}

// CPolicyStore::HasPolicy, validated again only when the committed container or the model changed.
bool HasPolicyLocked() {
    ValidatedState& state = Validated();
    const auto file = IdentityOf(CAgentEnvironment::GetDefault()->GetAgentPolicyPath());
    // The file must exist now as well: two absent identities would compare equal and let a model
    // pass without its container.
    if (file && state.policyModel && state.policyFile == file) {
        try {
            // A policy that can no longer be read is no error here; control falls through to the
            // full validation below.
            if (policy::CPolicyStore::GetPolicy() == state.policyModel) return true;
        } catch (const std::exception&) {
        }
    }
    // Forgotten before validating, so that a refusal or an exception leaves no earlier success to
    // be matched by the next call.
    state.policyFile.reset();
    state.policyModel.reset();
    if (!policy::CPolicyStore::HasPolicy()) return false;
    state.policyModel = policy::CPolicyStore::GetPolicy();
    state.policyFile = file;
    return true;
}

// The URI of the manifest settings wins; the general manifest URI serves only when that one is
// empty.
pk::CUrl ManifestUrl(const policy::CAgentCommunications& communications) {
    return communications.manifestSettings.uri.IsEmpty() ? communications.manifestUri
                                                         : communications.manifestSettings.uri;
}

// Expects the signer's certificate first and the root last; with a single certificate both are the
// same one. A chain passes when one rule matches both the signer's name and the root, so a name
// from one rule and a root from another do not add up to a match.
bool ValidateVersionContainer(const std::vector<pk::crypto::CCertificate>& chain,
                              const policy::CAgentCommunications& communications) {
    if (chain.empty()) return false;
    const std::vector<uint8_t> root = chain.back().GetRawData();
    // The rule's subject is compared with the bare name: "CN=Agent Signing, O=Example" is looked
    // up as "Agent Signing".
    const std::string name = CAgentDownload::SignerName(chain.front().GetSubjectName());
    writeTraceToLog(BXLogCategoryDownload, BXTraceFunctionMarkerInside, __FILE__, __LINE__, __func__,
                    "Comparing certificate %s", name);
    for (const auto& rule : communications.manifestSettings.trustRules) {
        if (rule.subject != name) continue;
        std::vector<uint8_t> ruleRoot;
        try {
            ruleRoot = pk::CConvert::FromBase64String(rule.issuerRootCert);
        } catch (const std::exception&) {
            // A rule whose root does not decode can match nothing, but the rules after it still
            // get their turn.
            continue;
        }
        // The whole certificate is compared byte by byte, so another root that merely carries the
        // same name does not match.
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
    // Whatever goes wrong, from opening the container to parsing the manifest, ends as no manifest
    // plus a log line; callers need not tell the causes apart.
    try {
        // With null communications the check reads the communication settings itself. Otherwise
        // the pointer must stay valid while the container is in use, which holds here because the
        // container is local to this call.
        pk::packaging::CSignedVersionedContainer container(path, [communications](const auto& chain) {
            return communications ? ValidateVersionContainer(chain, *communications)
                                  : ValidateVersionContainer(chain, CAgentDownload::GetCommunicationSettings());
        });
        // The part is named after the container: "manifest.zip" must hold "manifest.xml". A
        // download therefore has to be staged under the name of the kept file, or the part would
        // not be found.
        const std::string part = pk::io::CPath::RenameExtension(pk::io::CPath::GetFileName(path), ".xml");
        return manifest::CManifest::Create(container.GetPartBytes(part));
    } catch (const std::exception& e) {
        const std::string message =
            "Unable to open version container: '" + path + "' due to error '" + std::string(e.what()) + "'";
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", message);
        // A downloaded file that fails is also raised as an event; a kept file that fails is only
        // logged.
        if (reportFailure) diagnostics::AddGenericUpdaterFailureEvent(message);
        return std::nullopt;
    }
}

std::string NowText() { return pk::CUtcDateTime::Now().ToDotNetRoundTripString(); }

// Needs the manifest lock. Goes through the sources until one delivers a manifest that passes
// every check, and replaces the kept file only then, so a failed run leaves the earlier manifest
// in place. Exceptions are not caught here.
std::optional<manifest::CManifest> DownloadManifestLocked() {
    const policy::CAgentCommunications communications = CAgentDownload::GetCommunicationSettings();
    pk::CUrl url = ManifestUrl(communications);
    // Without a rule no signer chain could pass, so the call ends before it touches the network,
    // the staged file or the diagnostics.
    if (communications.manifestSettings.trustRules.empty()) {
        const std::string message = "Could not download manifest. The policy does not have any manifest trust rules.";
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__, "%s", message);
        diagnostics::AddGenericUpdaterFailureEvent(message);
        return std::nullopt;
    }
    const std::string keptPath =
        policy::AgentManifestPath(CAgentEnvironment::GetDefault()->dataDirectory, communications);
    const std::string keptName = pk::io::CPath::GetFileName(keptPath);
    // The container is asked for as a zip: a policy path "/agent/manifest.cab" is requested as
    // "/agent/manifest.zip".
    if (pk::io::CPath::GetExtension(url.GetPath()) == ".cab")
        url.SetPath(pk::io::CPath::RenameExtension(url.GetPath(), ".zip"));

    const std::string staging =
        pk::io::CPath::Combine(CAgentEnvironment::GetDefault()->dataDirectory, "updater", "stage");
    pk::io::CDirectory::Create(staging);
    const std::string stagedPath = pk::io::CPath::Combine(staging, keptName);
    // Leftovers of an interrupted run go first, so that what is parsed below can only come from
    // this run.
    pk::io::CFile::Delete(stagedPath, false);
    // The request carries no digest, since none is known before the manifest is read; acceptance
    // rests on the signer chain checked after the download.
    const pk::CDownloadRequest request(keptName, url, staging, qvstd::optional<pk::crypto::CDigest>(),
                                       qvstd::zeromemory_string(), qvstd::zeromemory_string());

    DownloadSources sources = CAgentDownload::GetDownloadSources();
    // Cleared before the first source so that these three describe this run alone.
    // DIA_MANIFEST_DOWNLOAD is not among them: it stays until a manifest has been opened.
    AgentStatus::RemoveDiagnostics(
        {DiaFailureType::DIA_DSAUTH, DiaFailureType::DIA_MANIFEST_INVALID, DiaFailureType::DIA_MANIFEST_OUT_OF_SYNC});
    // Text for the closing message. It is empty once the latest source gave an answer of its own,
    // and a name when that source was skipped or invalid. A vendor source that refuses access
    // leaves it empty; a list of peers alone ends with "peer"; an empty list keeps the initial
    // text.
    std::string lastSource = "no download sources";
    const pk::CBrandingInfo branding = pk::CBrandingInfo::GetDefault();

    for (auto& source : sources) {
        // Taken now, because the source is moved away below while its name is still needed for
        // messages and diagnostics.
        const std::string name = source->GetExtendedName();
        if (source->GetType() == DownloadSourceType::Peer) {
            lastSource = name;
            continue;
        }
        lastSource.clear();
        // Each source is handed over in a list of its own. A source can then deliver a file that
        // is rejected here and the next one still gets its turn, and each result belongs to a
        // known source.
        DownloadSources one;
        one.push_back(std::move(source));
        const pk::CDownloadResult result = CAgentDownload::GetFiles({request}, one, false).front();
        std::optional<manifest::CManifest> manifest;
        // An invalid source counts as not tried: it sets no diagnostic itself, and its name is
        // kept for the closing message.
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
            // This diagnostic carries the time of the failure, while those for refused access and
            // for invalid or outdated manifests carry the source's name.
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
            // The download itself worked, so its diagnostic goes even when the version check below
            // turns the manifest down.
            AgentStatus::RemoveDiagnostics({DiaFailureType::DIA_MANIFEST_DOWNLOAD});
            // A correctly signed manifest may still be unusable: it must have an item for this
            // platform, and that item must not be older than the running agent. Otherwise a server
            // that lags behind could offer the agent a step back. Either case moves on to the next
            // source.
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
                // Freshness is counted from the modification date, so it must be the time of the
                // download and not a date from the server. It is set before the move, so that the
                // kept file does not appear with an old date and get fetched again.
                pk::io::CFile::SetModificationDate(stagedPath, pk::CUtcDateTime::Now());
                pk::io::CFile::Move(stagedPath, keptPath, true, false);
                return manifest;
            }
        }
        // A rejected or partial file must not be there when the next source writes to the same
        // path.
        pk::io::CFile::Delete(stagedPath, false);
    }

    // A name left here means that the last source gave no answer of its own, so this failure has
    // not been recorded for it yet.
    if (!lastSource.empty()) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Could not download manifest: no valid source found. Last source tried: %s", lastSource);
        AgentStatus::UpdateDiagnostics(DiaFailureType::DIA_MANIFEST_DOWNLOAD, NowText());
    }
    return std::nullopt;
}

}  // namespace

// Downloads whatever the age of the kept file. Unlike UpdateAndGetManifest, it lets exceptions
// reach the caller.
std::optional<manifest::CManifest> CAgentDownload::DownloadManifest() {
    const std::lock_guard<std::mutex> lock(ManifestLock());
    return DownloadManifestLocked();
}

std::optional<manifest::CManifest> CAgentDownload::UpdateAndGetManifest() {
    // Freshness is judged under the lock: a caller that waited for a download reads the file it kept.
    const std::lock_guard<std::mutex> lock(ManifestLock());
    // Stays empty while the kept file may serve; any text in it leads to a download and is logged
    // as the cause.
    std::string reason;
    std::string keptPath;
    // One read of the policy serves the path and the trust rules.
    std::optional<policy::CAgentCommunications> communications;
    try {
        if (HasPolicyLocked()) communications = policy::CPolicyStore::GetPolicy()->agentSettings.agentCommunications;
        const auto environment = CAgentEnvironment::GetDefault();
        // Without a policy the environment's default path is used, as there are no settings to
        // derive one from.
        keptPath = communications ? policy::AgentManifestPath(environment->dataDirectory, *communications)
                                  : environment->GetAgentManifestPath();
        if (!pk::io::CFile::Exists(keptPath)) {
            reason = "file is missing";
        } else {
            const int64_t age =
                pk::CUtcDateTime::Now().GetTicks() - pk::io::CFile::GetModificationDate(keptPath).GetTicks();
            // A file of 29 minutes (17,400,000,000 ticks) is used; one of 31 minutes
            // (18,600,000,000) is downloaded again.
            if (age > kFreshTicks) reason = "file is too old";
        }
    } catch (const std::exception& e) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error checking manifest file modification date: %s", std::string(e.what()));
        // An age that cannot be determined counts as stale, so an error here costs a download and
        // not the manifest.
        reason = "there was an error checking the file age";
    }
    if (reason.empty()) {
        // Without a policy there are no rules to compare later, so this parse is not remembered;
        // the container check reads the settings itself.
        if (!communications) return GetManifestFromSignedVersionContainer(keptPath, false, nullptr);
        // The parse of a kept file serves while the file and the trust rules that accepted it stay the same.
        ValidatedState& state = Validated();
        const auto identity = IdentityOf(keptPath);
        const auto& rules = communications->manifestSettings.trustRules;
        // All four must hold. New trust rules alone force the kept file through the check again,
        // even though its bytes have not changed.
        if (identity && state.kept && state.keptPath == keptPath && state.keptFile == *identity &&
            SameRules(state.keptRules, rules))
            return state.kept;
        // Dropped before parsing, so that a file that now fails leaves no earlier manifest behind.
        state.kept.reset();
        auto manifest = GetManifestFromSignedVersionContainer(keptPath, false, &*communications);
        // Without an identity a later change of the file could not be noticed, so the manifest is
        // returned but not remembered.
        if (manifest && identity) {
            state.keptPath = keptPath;
            state.keptFile = *identity;
            state.keptRules = rules;
            state.kept = manifest;
        }
        return manifest;
    }

    writeToLog(BXLogCategoryDownload, BXLogLevelVerbose, __FILE__, __LINE__, __func__,
               "Downloading manifest, because %s.", reason);
    // Callers of this method see a failed download as no manifest, never as an exception of a
    // standard type.
    try {
        return DownloadManifestLocked();
    } catch (const std::exception& e) {
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Could not download manifest: %s", std::string(e.what()));
        return std::nullopt;
    }
}

}  // namespace ak::download
