/*
 * Builds the control protocol's replies about packages, downloads and configuration, apart from
 * the connection that carries them. Most answers are dictionaries with a status, 0 for success and
 * 1 for failure, and a description that may be a text, an array or a dictionary. The policy's keys
 * come through a callable and the downloads through an interface, both passed in by the caller.
 * Exceptions from reading the policy or downloading are turned into failure replies here.
 */
#include "qvagentd/CtlHandlers/AgentCtlPackages.h"

#include <cstdio>
#include <exception>

#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

#define PACKAGES_LOG(level, ...) \
    writeToLog(BXLogCategoryAgentCtlProtocol, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace agentctl {

namespace {

ns::Dictionary reply(int32_t status, ns::Value description) {
    return ns::Dictionary{{"status", status}, {"description", std::move(description)}};
}

}  // namespace

// No committed policy gives nullopt, while a policy without engines gives an empty list. The reply
// built from the keys depends on the difference: the first is a failure, the second a success with
// its own text.
std::optional<std::vector<std::string>> committedPolicyManifestKeys() {
    if (!ak::policy::CPolicyStore::HasPolicy()) return std::nullopt;
    const auto policy = ak::policy::CPolicyStore::GetPolicy();
    std::vector<std::string> keys;
    for (const auto& engine : policy->engines.engines) keys.push_back(engine.manifestKey);
    return keys;
}

ns::Dictionary manifestKeysReply(const PolicyManifestKeys& policyKeys) {
    // Shared by a reader that throws and one that finds no policy; the caller sees the same text
    // for both, and only the exception is logged.
    const ns::Dictionary failed = reply(1, "Accessing policy failed.");
    std::optional<std::vector<std::string>> keys;
    try {
        keys = policyKeys();
    } catch (const std::exception& e) {
        PACKAGES_LOG(BXLogLevelError, "Reading the policy's packages failed: %s", e.what());
        return failed;
    }
    if (!keys) return failed;
    if (keys->empty()) return reply(0, "No packages were found for this platform");
    ns::Array array;
    for (auto& key : *keys) array.emplace_back(std::move(key));
    return reply(0, std::move(array));
}

ns::Dictionary downloadByManifestKeyReply(ak::download::IAgentDownload& download, const std::string& manifestKey,
                                          const ns::Value& destination, const std::string& dataFolder) {
    const ns::Dictionary unavailable = reply(1, "Failed to download the file because the manifest was not available.");
    try {
        const auto manifest = download.UpdateAndGetManifest();
        if (!manifest) return unavailable;
        const std::string* given = destination.string();
        // A destination that is not a text, or is an empty one, falls back to the data folder. The
        // success reply names the folder actually used, so the caller can find the file.
        const std::string folder = given && !given->empty() ? *given : dataFolder;
        const auto result = download.DownloadAgentManagedFile(manifestKey, *manifest, 1, folder, std::string());
        if (result.errorCode != 0) {
            // Sixteen characters are ample for a 32-bit code, at most eight hexadecimal digits and
            // the terminator. A code of 404 is shown as 0x194.
            char code[16];
            std::snprintf(code, sizeof code, "%x", result.errorCode);
            return reply(
                1, "Failed to download " + result.requestedFilename + " because an error (0x" + code + ") occurred.");
        }
        return reply(0, ns::Dictionary{{"key", manifestKey}, {"destination", folder}});
    } catch (const pk::CArgumentException& e) {
        // Handlers are tried in order, so this narrower one stands before the general one. Any
        // argument exception from the block is answered as a key the manifest lacks.
        PACKAGES_LOG(BXLogLevelError, "Download by manifest key failed: %s", e.what());
        return reply(
            1, "Failed to download the file because the key '" + manifestKey + "' does not exist in the manifest.");
    } catch (const std::exception& e) {
        PACKAGES_LOG(BXLogLevelError, "Download by manifest key failed: %s", e.what());
        return reply(1, "Failed to download the file because an unknown error occurred.");
    }
}

ns::Dictionary configurationReply(const AgentConfiguration& configuration) {
    return reply(0, configuration.description());
}

PeerSettingsReply peerDownloadServiceSettingsReply(ak::download::IAgentDownload& download) {
    PeerSettingsReply out;
    // The wrapper runs the lambda and hands back an exception as an error object, so the failure
    // travels in the reply's error field.
    out.error = __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
        BXLogCategoryDownload, "getPeerDownloadServiceSettings", [&] {
            out.settings = download.GetPeerDownloadServiceSettings();
            out.present = out.settings.has_value();
        });
    // An error is never paired with settings, even if the lambda had already filled them in.
    if (out.error) {
        out.settings.reset();
        out.present = false;
    }
    return out;
}

}  // namespace agentctl
