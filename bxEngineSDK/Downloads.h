// Downloads for engines: the agent downloads a URL or a manifest item into the engine's download sandbox
// (a folder of the agent's data folder named for the engine) and answers the file's path and the index of
// the source that delivered it. OCDownload speaks version 1.7 (digests, a preferred source); the
// dictionary functions speak version 1.0. File bytes never cross the connection: the agent writes the file.
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

class BXSDK_EXPORT OCDownload {
public:
    // The URL into "<sandbox>/<relativePath>", or "<sandbox>/<the URL's last path component>" when the path
    // is empty. nullopt with the error (the daemon's, or the connection's, which wins).
    static std::optional<OCDownloadResult> downloadFileFrom(const ns::URL& url, const std::string& relativePath,
                                                            const std::optional<OCDigest>& digest,
                                                            const std::optional<ns::Dictionary>& source,
                                                            ns::ErrorPtr* error);
    // The manifest item into the sandbox under `relativePath` (none: the item's own name). force downloads
    // again (strategy 0); otherwise a valid file already there is kept (strategy 1).
    static std::optional<OCDownloadResult> downloadFileForManifestKey(const std::string& manifestKey,
                                                                      const std::optional<std::string>& relativePath,
                                                                      const std::optional<ns::Dictionary>& source,
                                                                      bool force, ns::ErrorPtr* error);

    // The main bundle's "ManifestKey", else the process name.
    static std::string downloadSandboxName();
    // The same rule for a bundle and a program path.
    static std::string downloadSandboxNameOf(const ns::Bundle& bundle, const std::string& programPath);
};

// Over version 1.0; reply dictionaries. A failed connection leaves the preset in place: {-6265, "Communication
// with the agent via XPC failed"} for the sources, {17, "Error communicating with agent"} for the downloads.
BXSDK_EXPORT ns::Dictionary getDownloadSources();
BXSDK_EXPORT ns::Dictionary downloadFile(const std::string& url, const std::string& relativePath);
// The folder sent is the sandbox, joined with `folder` when one is given; the file name goes unchanged.
BXSDK_EXPORT ns::Dictionary downloadFileForManifestKey(const std::string& manifestKey,
                                                       const std::optional<std::string>& folder,
                                                       const std::optional<std::string>& fileName, bool force);

}  // namespace bxEngineSDK
