#pragma once
// The daemon's updater: its stateless steps on engine and agent packages. A package arrives as a disk image
// whose resource fork carries a JSON description (the disk image details); the details are read, compared
// with the manifest item asked for, and the record that travels on to the signature check is filled.

#include <optional>
#include <string>
#include <string_view>

#include "Common/AgentKit/policy/Engines.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/SignatureValidation/EngineUpdatePackageDetails.h"

class Updater {
public:
    Updater() = delete;

    // Readers never take more of the details' JSON than this.
    static constexpr size_t kMaxDetailsLength = 64 * 1024;

    // The details of the image at the file URL: resource fork "CTRO", first element's "Data", parsed as a
    // JSON object. None for a file that is no image, or whose property list or details are missing, of
    // another kind or too large. Only the trailer and the property list are read.
    static std::optional<ns::Dictionary> extractDiskImageDetails(const ns::URL& fileURL);

    // {"TrustAnySigner": "YES"}, or {"TrustAnySigner": "NO", "TrustedSigners": [names in order]}.
    static ns::Dictionary extractSignerInfo(const ak::policy::CSignerInfo& signerInfo);

    // The engine's execution prefix without a ".exe" extension of any letter case.
    static std::string helperFormEngineName(const ak::policy::CEngine& engine);

    // Both texts present, not empty and equal character for character; each failure logged.
    static bool validatePackageCompareHelper(const ns::Value& manifestValue, const ns::Value& diskImageValue,
                                             std::string_view paramName);

    // The details' "ManifestKey" and "Version" against the record's; both compared, each failure logged.
    static bool validatePackage(const std::optional<ns::Dictionary>& diskImageDetails,
                                const EngineUpdatePackageDetails& details);
};
