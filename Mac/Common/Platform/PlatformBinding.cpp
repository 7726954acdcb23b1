/*
 * Supplies the factories and accessors through which the portable kit reaches the platform:
 * timers, zip reading, configuration values, cache, branding, cryptography, downloads and web
 * requests. Most are thin adapters that build a platform object or hand the call on. Those that
 * depend on the running program fetch its context at the moment of the call, so main has to create
 * the context before they are used. The configuration backend and web transport are single shared
 * objects without state of their own, while the timer, crypto and certificate store factories
 * return a new object for each call.
 */
#include "Mac/Common/Platform/PlatformBinding.h"

#include <optional>
#include <string>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/config/ConfigurationBackend.h"
#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/crypto/CryptoServices.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"
#include "Common/PlatformKit/net/PlatformDownload.h"
#include "Common/PlatformKit/web/WebTransport.h"
#include "Common/PlatformKit/zip/ZipArchiveReader.h"
#include "Mac/Common/Bridge/Conversions.h"
#include "Mac/Common/Certificates/CertificateStoreServicesClient.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Crypto/CryptoServicesClient.h"
#include "Mac/Common/Download/ManagedContentDownloadImplMac.h"
#include "Mac/Common/Download/URLFileDownloader.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "Mac/Common/Utility/TimerRunner.h"
#include "Mac/Common/Web/WebRequestWithCredentials.h"
#include "Mac/Common/Zip/ZipArchiveReaderFactory.h"

namespace {

// A key or value that is not valid UTF-8 has no platform string: the client then sees nil.
std::optional<std::string> toPlatform(const std::string& text) {
    // The converted value has to stay alive in a local, because string() gives a pointer to its
    // text; the text is copied out before the value goes away.
    ns::Value value = convertXToNative(text);
    if (const std::string* s = value.string()) return *s;
    return std::nullopt;
}

// Converts keys before each request. A key that cannot be converted behaves like one that is not
// there: reads find nothing or give the default, and writes and deletes do nothing.
class KeyValueBackend final : public pk::IConfigurationBackend {
public:
    bool ValueExists(const std::string& key, int32_t store) override {
        auto platformKey = toPlatform(key);
        // The short circuit keeps an empty optional from being dereferenced.
        return platformKey && KeyValueIPCManager::valueForKeyExists(*platformKey, store);
    }
    void SetValue(const std::string& key, const std::string& value, int32_t store) override {
        auto platformKey = toPlatform(key);
        if (!platformKey) return;
        // Only the key is checked beforehand. A value that cannot be converted is passed on as an
        // empty optional, so the request is still made.
        KeyValueIPCManager::setValue(toPlatform(value), *platformKey, store);
    }
    std::optional<std::string> GetValue(const std::string& key, int32_t store) override {
        auto platformKey = toPlatform(key);
        if (!platformKey) return std::nullopt;
        // An empty result can mean either that the client returned none or that the key was not
        // convertible; callers cannot tell the two apart.
        return KeyValueIPCManager::valueForKey(*platformKey, store);
    }
    std::string GetValue(const std::string& key, int32_t store, const std::string& defaultValue) override {
        auto platformKey = toPlatform(key);
        // The caller's default is returned as it is, without asking the client.
        if (!platformKey) return defaultValue;
        return KeyValueIPCManager::valueForKey(*platformKey, store, defaultValue);
    }
    void DeleteValue(const std::string& key, int32_t store) override {
        auto platformKey = toPlatform(key);
        if (!platformKey) return;
        KeyValueIPCManager::remove(*platformKey, store);
    }
};

// Authentication travels in the request's own header fields, never as a transport credential.
class RestServiceTransport final : public pk::web::IWebTransport {
public:
    pk::web::CWebResponse SendRequest(const pk::web::CWebRequest& request) override {
        return WebRequestWithCredentials::sendRequest(request, std::nullopt, 0);
    }
};

}  // namespace

AgentContext& programContext() {
    // The reference belongs to the context's owner, so callers should fetch it again for each use
    // instead of storing it.
    AgentContext* context = AgentContext::current();
    if (!context) throw std::logic_error("no program context: main makes one right after the program object");
    return *context;
}

// Unset texts become empty strings, so the record cannot show whether a field was missing or
// empty. The first three arguments are all strings, and swapping them would still compile, so
// their order needs care.
pk::CBrandingInfo brandingInfoFromConfiguration(const AgentConfiguration& configuration) {
    return pk::CBrandingInfo(
        configuration.platformManifestKey().value_or(""), configuration.platformVersion().value_or(""),
        configuration.platformDescription().value_or(""), configuration.useRegistrationUriFallback());
}

namespace pk {

std::shared_ptr<ITimerRunner> CreatePlatformTimerRunner() { return std::make_shared<TimerRunner>(); }

std::unique_ptr<IZipArchiveReader> OpenPlatformZipArchiveReader(const std::string& path, std::string& error) {
    return openZipArchiveReader(path, error);
}

IConfigurationBackend& PlatformConfigurationBackend() {
    // Lives from the first call to the end of the process, which lets callers keep the reference.
    static KeyValueBackend backend;
    return backend;
}

// Every cache type is the one telemetry file.
IDataCacheBackend& PlatformDataCacheBackend(DataCacheType) { return programContext().telemetryQueue(); }

// Built anew from the current configuration on each call, and fails with std::logic_error when
// there is no context.
CBrandingInfo PlatformBrandingInfo() { return brandingInfoFromConfiguration(programContext().configuration()); }

std::string build::PlatformEngineSdkProtocolVersion() {
    const ns::Dictionary description = enginesdk::EngineSDKProtocolv1_7();
    const auto it = description.find(enginesdk::kVersionKey);
    // A missing version entry and one that is not a string both give an empty text. The iterator
    // test must come first, as the end iterator may not be dereferenced.
    return it != description.end() && it->second.string() ? *it->second.string() : "";
}

std::unique_ptr<crypto::ICryptoServices> crypto::CreatePlatformCryptoServices() {
    return std::make_unique<CryptoServicesClient>();
}

std::unique_ptr<crypto::ICertificateStoreServices> crypto::CreatePlatformCertificateStoreServices() {
    // Unlike the crypto services above, this client needs the certificate cache of the context, so
    // creating it without a context throws.
    return std::make_unique<CertificateStoreServicesClient>(programContext().certificateCache());
}

std::string crypto::PlatformAgentId() { return ak::CAgentEnvironment::GetDefault()->agentId; }

CDownloadResult DownloadPlatformUrlFile(const CDownloadRequest& request) {
    // The downloader is a temporary that lives until the end of this statement, so download() has
    // to be finished with it when it returns its result.
    return URLFileDownloader(request).download();
}

web::IWebTransport& web::PlatformWebTransport() {
    // One transport is shared by all callers; per-request data belongs in the request, not in a
    // member here.
    static RestServiceTransport transport;
    return transport;
}

}  // namespace pk

std::unique_ptr<ak::ManagedContent::CManagedContentDownloadImpl>
ak::ManagedContent::CManagedContentDownloadImpl::CreateDefault() {
    // The manufacturer ID is read when the object is created, so a context must exist by then.
    return std::make_unique<CManagedContentDownloadImplMac>(programContext().configuration().manufacturerID());
}
